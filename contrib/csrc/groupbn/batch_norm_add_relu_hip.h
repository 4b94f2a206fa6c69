// NHWC batch norm launch class `NhwcBatchNormAddRelu`: batch norm followed by
// the addition of a residual input z and a ReLU, whose outcome the training
// forward saves as a bitmask (`relu_mask`) for the backward.  Same call
// sequence as NhwcBatchNorm (batch_norm_hip.h); the common parts live in
// NhwcBatchNormBase.
#pragma once

#include "contrib/csrc/groupbn/nhwc_batch_norm_base.h"

namespace groupbn {

class NhwcBatchNormAddRelu : public NhwcBatchNormBase {
 public:
  NhwcBatchNormAddRelu() : NhwcBatchNormBase("nhwc_batchnormaddrelu") {}

  // Stores z and dz as raw 16-bit element pointers; the common x, dx, y, dy pointers go to the
  // base class. fwd and fwdInference refuse to run while z_ is null, and dgrad while dz_ is null.
  void setInputOutputPointers(void* x, void* dx, void* y, void* dy, void* z, void* dz) {
    setCommonInputOutputPointers(x, dx, y, dy);
    z_ = static_cast<uint16_t*>(z);
    dz_ = static_cast<uint16_t*>(dz);
  }

  // Words of relu_mask per channel block: 16 bytes per pixel, m rounded up
  // to a multiple of 4.
  int maskWordsPerChannelBlock() const { return (2 * m_ + 6) & ~7; }

  // Six sizes, in the order setWorkspacePointers reads them: two of 4*C bytes, the relu mask
  // (index 2), the retired-CTA counters, then partial sums and counts per pixel block and channel
  // block. Example: m_ = 5 gives (10 + 6) & ~7 = 16 mask words per channel block, so 128 bytes per
  // block.
  std::vector<size_t> numWorkspaceBytes() const {
    const int px = checkedPixelBlocks();
    if (c_ > kMaxAssumedChannels) LOG(INFO) << "GPU capabilities exceeds assumptions.";
    const int cb = channelBlocks();
    return {uint64_t(4) * uint64_t(c_),
            uint64_t(4) * uint64_t(c_),
            size_t(int64_t(maskWordsPerChannelBlock() * cb) * 8),
            size_t(kRetiredCtaBytes),
            size_t(int64_t(px * cb * 256) * 4),
            size_t(int64_t(px * cb) * 4)};
  }

  // Six must match the entry count of numWorkspaceBytes; relu_mask_ takes entry 2, the mask size
  // computed there.
  void setWorkspacePointers(const std::vector<void*>& workspace,
                            const std::vector<size_t>& num_workspace_bytes) {
    setStatisticsWorkspace(workspace, num_workspace_bytes, 6);
    relu_mask_ = static_cast<uint64_t*>(workspace[2]);
  }

  // Refuses (raises) a training or backward launch that could not run;
  // nothing has been written yet.
  void checkLaunch(bool backward, int occupancy, int max_grid_x, bool cooperative) const {
    // Passes the kernel choosers as callbacks, so the check sees the same kernel, for either pass
    // count, that fwd or dgrad would later launch.
    checkStatisticsLaunch(
        backward, max_grid_x, cooperative,
        [&](bool single_pass) { return fwdKernel(single_pass, occupancy); },
        [&](bool single_pass) { return bwdKernel(single_pass, occupancy); });
  }

  void fwd(hipStream_t stream, void* own_buffer, void* peer_buffer_1, void* peer_buffer_2,
           void* peer_buffer_3, int group_size, int generation, int occupancy, int max_grid_x,
           bool cooperative) {
    // Every pointer the training forward touches must already be set by the pointer and workspace
    // setters; a missing one raises before any launch.
    const bool complete = scale_ && bias_ && batch_mean_ && batch_inv_var_ && running_mean_ &&
                          running_var_ && x_ && y_ && z_ && relu_mask_ && partial_sums_ &&
                          partial_counts_ && ret_cta_;
    TORCH_CHECK(complete, "batchnormaddrelu not initialized");
    NhwcBatchNormFwdParams params{};
    setFwdParams(&params, z_, relu_mask_);
    const dim3 grid = trainingGrid(&params, max_grid_x, own_buffer, peer_buffer_1, peer_buffer_2,
                                   peer_buffer_3, group_size, generation);
    // trainingGrid fills outer_iterations, so the kernel variant is picked only after the grid is
    // known.
    const bool single_pass = params.outer_iterations == 1;
    launch_statistics_kernel(fwdKernel(single_pass, occupancy), params, grid, occupancy,
                             cooperative, stream, name_ + " fwd ser coop kernel");
  }

  void dgrad(hipStream_t stream, void* own_buffer, void* peer_buffer_1, void* peer_buffer_2,
             void* peer_buffer_3, int group_size, int generation, int occupancy, int max_grid_x,
             bool cooperative) {
    // dgrad needs relu_mask_ from a preceding training forward over the same workspace, as well as
    // dz_.
    const bool complete = scale_ && bias_ && batch_mean_ && batch_inv_var_ && relu_mask_ && x_ &&
                          dx_ && dy_ && dz_ && dscale_ && dbias_ && ret_cta_ && partial_sums_;
    TORCH_CHECK(complete, "batchnormaddrelu not initialized");
    NhwcBatchNormBwdParams params{};
    setBwdParams(&params, dz_, relu_mask_);
    const dim3 grid = trainingGrid(&params, max_grid_x, own_buffer, peer_buffer_1, peer_buffer_2,
                                   peer_buffer_3, group_size, generation);
    const bool single_pass = params.outer_iterations == 1;
    // Each GPU of the group scales its gradient share by the group size; group_size 4 gives 0.25.
    params.group_grad_scale = float(1.0 / double(group_size));
    launch_statistics_kernel(bwdKernel(single_pass, occupancy), params, grid, occupancy,
                             cooperative, stream, name_ + " bwd-add-relu coop serial kernel");
  }

  // Inference reads the running statistics and writes no relu mask, so relu_mask_ is not required
  // here.
  void fwdInference(hipStream_t stream) {
    const bool complete = scale_ && bias_ && running_mean_ && running_var_ && x_ && y_ && z_ &&
                          partial_sums_ && partial_counts_;
    TORCH_CHECK(complete, "batchnormaddrelu not initialized");
    NhwcBatchNormFwdInferenceParams params{};
    setFwdInferenceParams(&params, z_);
    const dim3 grid = inferenceGrid();
    const dim3 block(kThreadsPerBlock, 1, 1);
    hipLaunchKernelGGL(HIP_KERNEL_NAME(nhwc_batch_norm_fwd_inference<false, true>), grid, block, 0,
                       stream, params);
    check_hip_status(name_ + " fwd_inference-relu kernel");
  }

 private:
  // single_pass selects the first template argument; occupancy is passed through to fwd_kernel
  // unchanged.
  static void (*fwdKernel(bool single_pass, int occupancy))(NhwcBatchNormFwdParams) {
    return single_pass ? fwd_kernel<true, false, true>(occupancy)
                       : fwd_kernel<false, false, true>(occupancy);
  }

  static void (*bwdKernel(bool single_pass, int occupancy))(NhwcBatchNormBwdParams) {
    // Any occupancy of 2 or more uses the 2 instantiation; for example, 3 also maps to 2, and 0 or
    // 1 map to 1.
    const bool occ2 = occupancy >= 2;
    if (single_pass)
      return occ2 ? &nhwc_batch_norm_bwd_add_relu<true, 2> : &nhwc_batch_norm_bwd_add_relu<true, 1>;
    return occ2 ? &nhwc_batch_norm_bwd_add_relu<false, 2> : &nhwc_batch_norm_bwd_add_relu<false, 1>;
  }

  // Null until setInputOutputPointers; the launch methods test these pointers before launching.
  uint16_t* z_ = nullptr;
  uint16_t* dz_ = nullptr;
  // Points into workspace entry 2; it is written by the training forward and read by dgrad.
  uint64_t* relu_mask_ = nullptr;
};

}  // namespace groupbn
