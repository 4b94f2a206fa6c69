// NhwcBatchNormBase: what the two NHWC batch norm launch classes
// (NhwcBatchNorm, batch_norm_hip.h, and NhwcBatchNormAddRelu,
// batch_norm_add_relu_hip.h) have in common: the addresses, sizes and scalars
// of one call, the statistics grid, the launch check, the group-exchange part
// of the training parameters and the filling of the kernel parameters.  The
// derived classes add their own inputs (z, dz, relu_mask), workspace layout and
// kernel choice.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "contrib/csrc/groupbn/nhwc_batch_norm_launch.h"

namespace groupbn {

class NhwcBatchNormBase {
 public:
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

  dim3 calc_fwd_grid(int* outer_iterations, int max_grid_x) const {
    return statistics_grid(m_, channelBlocks(), max_grid_x, outer_iterations);
  }
  dim3 calc_bwd_grid(int* outer_iterations, int max_grid_x) const {
    return statistics_grid(m_, channelBlocks(), max_grid_x, outer_iterations);
  }

  int channelBlocks() const { return (c_ + kChannelsPerBlock - 1) / kChannelsPerBlock; }

 protected:
  explicit NhwcBatchNormBase(std::string name) : name_(std::move(name)) {}

  void setCommonInputOutputPointers(void* x, void* dx, void* y, void* dy) {
    x_ = static_cast<uint16_t*>(x);
    dx_ = static_cast<uint16_t*>(dx);
    y_ = static_cast<uint16_t*>(y);
    dy_ = static_cast<uint16_t*>(dy);
  }

  // The check before any workspace size; returns the number of pixel blocks.
  // (The informational line on many channels stays with each launch class,
  // so that the log names its own header.)
  int checkedPixelBlocks() const {
    TORCH_CHECK(c_ > 0, name_, ": the channel count must be positive");
    return (m_ + kPixelsPerBlock - 1) / kPixelsPerBlock;
  }

  // Refuses (raises) a training or backward launch that could not run;
  // nothing has been written yet.  fwd_kernel_of / bwd_kernel_of give the
  // kernel for a single pass (true) or several (false).
  template <typename FwdKernelOf, typename BwdKernelOf>
  void checkStatisticsLaunch(bool backward, int max_grid_x, bool cooperative,
                             FwdKernelOf fwd_kernel_of, BwdKernelOf bwd_kernel_of) const {
    TORCH_CHECK(max_grid_x >= 1, name_, ": max_grid_x must be at least 1, got ", max_grid_x);
    int outer = 0;
    const dim3 grid = calc_fwd_grid(&outer, max_grid_x);
    const std::string what = name_ + (backward ? " bwd" : " fwd");
    if (backward) {
      check_statistics_launch(bwd_kernel_of(outer == 1), grid, cooperative, what);
    } else {
      check_statistics_launch(fwd_kernel_of(outer == 1), grid, cooperative, what);
    }
  }

  // The workspace entries both classes have: the batch statistics first, the
  // retired-CTA counters and the partial sums and counts last.
  void setStatisticsWorkspace(const std::vector<void*>& workspace,
                              const std::vector<size_t>& num_workspace_bytes, size_t entries) {
    TORCH_CHECK(workspace.size() == entries && num_workspace_bytes.size() == entries,
                name_, ": ", entries, " workspace entries expected");
    batch_mean_ = static_cast<float*>(workspace[0]);
    batch_inv_var_ = static_cast<float*>(workspace[1]);
    ret_cta_ = static_cast<int*>(workspace[entries - 3]);
    partial_sums_ = static_cast<float*>(workspace[entries - 2]);
    partial_counts_ = static_cast<int*>(workspace[entries - 1]);
  }

  // The grid of a training launch; sets the pass count and the group-exchange
  // fields of its parameters (NhwcBatchNormFwdParams or NhwcBatchNormBwdParams).
  template <typename Params>
  dim3 trainingGrid(Params* params, int max_grid_x, void* own_buffer, void* peer_buffer_1,
                    void* peer_buffer_2, void* peer_buffer_3, int group_size,
                    int generation) const {
    int outer = 0;
    const dim3 grid = statistics_grid(m_, channelBlocks(), max_grid_x, &outer);
    params->outer_iterations = outer;
    params->own_buffer = own_buffer;
    params->peer_buffers[0] = peer_buffer_1;
    params->peer_buffers[1] = peer_buffer_2;
    params->peer_buffers[2] = peer_buffer_3;
    params->peer_buffers[3] = nullptr;
    params->generation = generation;
    params->exchange_stages = exchange_stages_of(group_size);
    return grid;
  }

  // The fields the forward and backward statistics parameters share.
  template <typename Params>
  void setStatisticsParams(Params* params, uint64_t* relu_mask) const {
    params->x = x_;
    params->bias = bias_;
    params->scale = scale_;
    params->batch_mean = batch_mean_;
    params->batch_inv_var = batch_inv_var_;
    params->relu_mask = relu_mask;
    params->nhw = m_;
    params->c = c_;
    params->inv_count = inv_count_;
    params->partial_sums = partial_sums_;
    params->ret_cta = ret_cta_;
    params->outer_iterations = 0;
    params->channel_blocks = channelBlocks();
  }

  void setFwdParams(NhwcBatchNormFwdParams* params, uint16_t* z, uint64_t* relu_mask) const {
    setStatisticsParams(params, relu_mask);
    params->y = y_;
    params->z = z;
    params->running_mean = running_mean_;
    params->running_var = running_var_;
    params->inv_count_unbiased = inv_count_unbiased_;
    params->partial_counts = partial_counts_;
    params->epsilon = float(epsilon_);
    params->momentum = float(momentum_);
  }

  void setBwdParams(NhwcBatchNormBwdParams* params, uint16_t* dz, uint64_t* relu_mask) const {
    setStatisticsParams(params, relu_mask);
    params->dy = dy_;
    params->dx = dx_;
    params->dz = dz;
    params->dscale = dscale_;
    params->dbias = dbias_;
  }

  void setFwdInferenceParams(NhwcBatchNormFwdInferenceParams* params, uint16_t* z) const {
    params->x = x_;
    params->y = y_;
    params->z = z;
    params->running_mean = running_mean_;
    params->running_var = running_var_;
    params->bias = bias_;
    params->scale = scale_;
    params->nhw = m_;
    params->c = c_;
    params->epsilon = float(epsilon_);
  }

  dim3 inferenceGrid() const {
    return dim3(unsigned((m_ + kInferencePixelsPerBlock - 1) / kInferencePixelsPerBlock),
                unsigned(channelBlocks()), 1);
  }

  std::string name_;
  uint16_t* x_ = nullptr;
  uint16_t* y_ = nullptr;
  uint16_t* dx_ = nullptr;
  uint16_t* dy_ = nullptr;
  float* scale_ = nullptr;
  float* bias_ = nullptr;
  float* dscale_ = nullptr;
  float* dbias_ = nullptr;
  float* running_mean_ = nullptr;
  float* running_var_ = nullptr;
  float* batch_mean_ = nullptr;
  float* batch_inv_var_ = nullptr;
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
