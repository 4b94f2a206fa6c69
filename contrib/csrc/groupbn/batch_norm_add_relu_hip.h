// NHWC batch norm launch class `NhwcBatchNormAddRelu`: batch norm followed by
// the addition of a residual input z and a ReLU, whose outcome the training
// forward saves as a bitmask (`relu_mask`) for the backward.  Same call
// sequence as NhwcBatchNorm (batch_norm_hip.h).
#pragma once

#include "contrib/csrc/groupbn/nhwc_batch_norm_launch.h"

namespace groupbn {

class NhwcBatchNormAddRelu {
 public:
  NhwcBatchNormAddRelu() : name_("nhwc_batchnormaddrelu") {}

  void setInputOutputPointers(void* x, void* dx, void* y, void* dy, void* z, void* dz) {
    x_ = static_cast<uint16_t*>(x);
    dx_ = static_cast<uint16_t*>(dx);
    y_ = static_cast<uint16_t*>(y);
    dy_ = static_cast<uint16_t*>(dy);
    z_ = static_cast<uint16_t*>(z);
    dz_ = static_cast<uint16_t*>(dz);
  }
  void setWeightPointers(void* scale, void* bias, void* dscale, void* dbias) {
    scale_ = static_cast<float*>(scale);
    bias_ = static_cast<float*>(bias);
    dscale_ = static_cast<float*>(dscale);
    dbias_ = static_cast<float*>(dbias);
  }
  void setParameterPointers(void* running_mean, void* running_var) {
    running_mean_ = static_cast<float*>(running_mean);
    running_var_ = static_cast<float*>(running_var);
  }
  void setSize(int m, int c) {
    m_ = m;
    c_ = c;
  }
  void setCounts(float inv_count, float inv_count_unbiased) {
    inv_count_ = inv_count;
    inv_count_unbiased_ = inv_count_unbiased;
  }
  void setConstants(double momentum, double epsilon) {
    momentum_ = momentum;
    epsilon_ = epsilon;
  }

  // Words of relu_mask per channel block: 16 bytes per pixel, m rounded up
  // to a multiple of 4.
  int maskWordsPerChannelBlock() const { return (2 * m_ + 6) & ~7; }

  std::vector<size_t> numWorkspaceBytes() const {
    TORCH_CHECK(c_ > 0, name_, ": the channel count must be positive");
    if (c_ > kMaxAssumedChannels) LOG(INFO) << "GPU capabilities exceeds assumptions.";
    const int cb = channelBlocks();
    const int px = (m_ + kPixelsPerBlock - 1) / kPixelsPerBlock;
    return {uint64_t(4) * uint64_t(c_),
            uint64_t(4) * uint64_t(c_),
            size_t(int64_t(maskWordsPerChannelBlock() * cb) * 8),
            size_t(kRetiredCtaBytes),
            size_t(int64_t(px * cb * 256) * 4),
            size_t(int64_t(px * cb) * 4)};
  }

  void setWorkspacePointers(const std::vector<void*>& workspace,
                            const std::vector<size_t>& num_workspace_bytes) {
    TORCH_CHECK(workspace.size() == 6 && num_workspace_bytes.size() == 6,
                name_, ": 6 workspace entries expected");
    batch_mean_ = static_cast<float*>(workspace[0]);
    batch_inv_var_ = static_cast<float*>(workspace[1]);
    relu_mask_ = static_cast<uint64_t*>(workspace[2]);
    ret_cta_ = static_cast<int*>(workspace[3]);
    partial_sums_ = static_cast<float*>(workspace[4]);
    partial_counts_ = static_cast<int*>(workspace[5]);
  }

  dim3 calc_fwd_grid(int* outer_iterations, int max_grid_x) const {
    return statistics_grid(m_, channelBlocks(), max_grid_x, outer_iterations);
  }
  dim3 calc_bwd_grid(int* outer_iterations, int max_grid_x) const {
    return statistics_grid(m_, channelBlocks(), max_grid_x, outer_iterations);
  }

  void checkLaunch(bool backward, int occupancy, int max_grid_x, bool cooperative) const {
    TORCH_CHECK(max_grid_x >= 1, name_, ": max_grid_x must be at least 1, got ", max_grid_x);
    int outer = 0;
    const dim3 grid = calc_fwd_grid(&outer, max_grid_x);
    const std::string what = name_ + (backward ? " bwd" : " fwd");
    if (backward) {
      check_statistics_launch(bwdKernel(outer == 1, occupancy), grid, cooperative, what);
    } else {
      check_statistics_launch(fwdKernel(outer == 1, occupancy), grid, cooperative, what);
    }
  }

  void fwd(hipStream_t stream, void* own_buffer, void* peer_buffer_1, void* peer_buffer_2,
           void* peer_buffer_3, int group_size, int generation, int occupancy, int max_grid_x,
           bool cooperative) {
    const bool complete = scale_ && bias_ && batch_mean_ && batch_inv_var_ && running_mean_ &&
                          running_var_ && x_ && y_ && z_ && relu_mask_ && partial_sums_ &&
                          partial_counts_ && ret_cta_;
    TORCH_CHECK(complete, "batchnormaddrelu not initialized");
    NhwcBatchNormFwdParams params{};
    _setFwdParams(&params);
    int outer = 0;
    const dim3 grid = calc_fwd_grid(&outer, max_grid_x);
    params.outer_iterations = outer;
    params.own_buffer = own_buffer;
    params.peer_buffers[0] = peer_buffer_1;
    params.peer_buffers[1] = peer_buffer_2;
    params.peer_buffers[2] = peer_buffer_3;
    params.peer_buffers[3] = nullptr;
    params.generation = generation;
    params.exchange_stages = exchange_stages_of(group_size);
    _fwdKernelLauncher(stream, params, grid, outer, occupancy, cooperative);
  }

  void dgrad(hipStream_t stream, void* own_buffer, void* peer_buffer_1, void* peer_buffer_2,
             void* peer_buffer_3, int group_size, int generation, int occupancy, int max_grid_x,
             bool cooperative) {
    const bool complete = scale_ && bias_ && batch_mean_ && batch_inv_var_ && relu_mask_ && x_ &&
                          dx_ && dy_ && dz_ && dscale_ && dbias_ && ret_cta_ && partial_sums_;
    TORCH_CHECK(complete, "batchnormaddrelu not initialized");
    NhwcBatchNormBwdParams params{};
    _setBwdParams(&params);
    int outer = 0;
    const dim3 grid = calc_bwd_grid(&outer, max_grid_x);
    params.outer_iterations = outer;
    params.own_buffer = own_buffer;
    params.peer_buffers[0] = peer_buffer_1;
    params.peer_buffers[1] = peer_buffer_2;
    params.peer_buffers[2] = peer_buffer_3;
    params.peer_buffers[3] = nullptr;
    params.generation = generation;
    params.exchange_stages = exchange_stages_of(group_size);
    params.group_grad_scale = float(1.0 / double(group_size));
    _bwdKernelLauncher(stream, params, grid, outer, occupancy, cooperative);
  }

  void fwdInference(hipStream_t stream) {
    const bool complete = scale_ && bias_ && running_mean_ && running_var_ && x_ && y_ && z_ &&
                          partial_sums_ && partial_counts_;
    TORCH_CHECK(complete, "batchnormaddrelu not initialized");
    NhwcBatchNormFwdInferenceParams params{};
    params.x = x_;
    params.y = y_;
    params.z = z_;
    params.running_mean = running_mean_;
    params.running_var = running_var_;
    params.bias = bias_;
    params.scale = scale_;
    params.nhw = m_;
    params.c = c_;
    params.epsilon = float(epsilon_);
    const dim3 grid(unsigned((m_ + kInferencePixelsPerBlock - 1) / kInferencePixelsPerBlock),
                    unsigned(channelBlocks()), 1);
    const dim3 block(kThreadsPerBlock, 1, 1);
    hipLaunchKernelGGL(HIP_KERNEL_NAME(nhwc_batch_norm_fwd_inference<false, true>), grid, block, 0,
                       stream, params);
    check_hip_status(name_ + " fwd_inference-relu kernel");
  }

  int channelBlocks() const { return (c_ + kChannelsPerBlock - 1) / kChannelsPerBlock; }

 private:
  void _setFwdParams(NhwcBatchNormFwdParams* params) const {
    params->x = x_;
    params->y = y_;
    params->z = z_;
    params->bias = bias_;
    params->scale = scale_;
    params->running_mean = running_mean_;
    params->running_var = running_var_;
    params->batch_mean = batch_mean_;
    params->batch_inv_var = batch_inv_var_;
    params->relu_mask = relu_mask_;
    params->nhw = m_;
    params->c = c_;
    params->inv_count = inv_count_;
    params->inv_count_unbiased = inv_count_unbiased_;
    params->partial_sums = partial_sums_;
    params->partial_counts = partial_counts_;
    params->ret_cta = ret_cta_;
    params->epsilon = float(epsilon_);
    params->outer_iterations = 0;
    params->momentum = float(momentum_);
    params->channel_blocks = channelBlocks();
  }

  void _setBwdParams(NhwcBatchNormBwdParams* params) const {
    params->x = x_;
    params->dy = dy_;
    params->dx = dx_;
    params->dz = dz_;
    params->dscale = dscale_;
    params->dbias = dbias_;
    params->scale = scale_;
    params->bias = bias_;
    params->batch_mean = batch_mean_;
    params->batch_inv_var = batch_inv_var_;
    params->relu_mask = relu_mask_;
    params->nhw = m_;
    params->c = c_;
    params->inv_count = inv_count_;
    params->partial_sums = partial_sums_;
    params->ret_cta = ret_cta_;
    params->outer_iterations = 0;
    params->channel_blocks = channelBlocks();
  }

  static void (*fwdKernel(bool single_pass, int occupancy))(NhwcBatchNormFwdParams) {
    return single_pass ? fwd_kernel<true, false, true>(occupancy)
                       : fwd_kernel<false, false, true>(occupancy);
  }

  static void (*bwdKernel(bool single_pass, int occupancy))(NhwcBatchNormBwdParams) {
    const bool occ2 = occupancy >= 2;
    if (single_pass)
      return occ2 ? &nhwc_batch_norm_bwd_add_relu<true, 2> : &nhwc_batch_norm_bwd_add_relu<true, 1>;
    return occ2 ? &nhwc_batch_norm_bwd_add_relu<false, 2> : &nhwc_batch_norm_bwd_add_relu<false, 1>;
  }

  void _fwdKernelLauncher(hipStream_t stream, const NhwcBatchNormFwdParams& params, dim3 grid,
                          int outer_iterations, int occupancy, bool cooperative) {
    launch_statistics_kernel(fwdKernel(outer_iterations == 1, occupancy), params, grid, occupancy,
                             cooperative, stream, name_ + " fwd ser coop kernel");
  }

  void _bwdKernelLauncher(hipStream_t stream, const NhwcBatchNormBwdParams& params, dim3 grid,
                          int outer_iterations, int occupancy, bool cooperative) {
    launch_statistics_kernel(bwdKernel(outer_iterations == 1, occupancy), params, grid, occupancy,
                             cooperative, stream, name_ + " bwd-add-relu coop serial kernel");
  }

  std::string name_;
  uint16_t* x_ = nullptr;
  uint16_t* y_ = nullptr;
  uint16_t* dx_ = nullptr;
  uint16_t* dy_ = nullptr;
  uint16_t* z_ = nullptr;
  uint16_t* dz_ = nullptr;
  float* scale_ = nullptr;
  float* bias_ = nullptr;
  float* dscale_ = nullptr;
  float* dbias_ = nullptr;
  float* running_mean_ = nullptr;
  float* running_var_ = nullptr;
  float* batch_mean_ = nullptr;
  float* batch_inv_var_ = nullptr;
  uint64_t* relu_mask_ = nullptr;
  int* ret_cta_ = nullptr;
  float* partial_sums_ = nullptr;
  int* partial_counts_ = nullptr;
  int m_ = 0;
  int c_ = 0;
  float inv_count_ = 0.f;
  float inv_count_unbiased_ = 0.f;
  double momentum_ = 0.0;
  double epsilon_ = 0.0;
};

}  // namespace groupbn
