// NHWC batch norm launch class `NhwcBatchNorm`: batch norm, optionally
// followed by a ReLU.
//
// One object serves one call: the frontend sets the sizes, the addresses and
// the scalars, asks numWorkspaceBytes, hands over the workspace addresses,
// checks the launch (checkLaunch) and calls exactly one of fwd, dgrad and
// fwdInference.  The common parts live in NhwcBatchNormBase.
#pragma once

#include "contrib/csrc/groupbn/nhwc_batch_norm_base.h"

namespace groupbn {

class NhwcBatchNorm : public NhwcBatchNormBase {
 public:
  // The name begins every error and launch message, for example "nhwc_batchnorm fwd ser coop
  // kernel".
  NhwcBatchNorm() : NhwcBatchNormBase("nhwc_batchnorm") {}

  // This class has no z or dz input, so the forward and backward parameters get nullptr for them.
  void setInputOutputPointers(void* x, void* dx, void* y, void* dy) {
    setCommonInputOutputPointers(x, dx, y, dy);
  }

  // Returns five sizes in the order setWorkspacePointers reads them: the batch mean and the batch
  // inverse variance (4 bytes per channel), the retired-CTA counters, the partial sums (256 floats
  // per pixel block and channel block) and the partial counts (one int each). With 3 pixel blocks
  // and 2 channel blocks, the partial sums take 3*2*256*4 = 6144 bytes and the counts take 24.
  // checkedPixelBlocks raises first when c_ is not positive.
  std::vector<size_t> numWorkspaceBytes() const {
    const int px = checkedPixelBlocks();
    // This is only logged, and the sizes are still returned.
    if (c_ > kMaxAssumedChannels) LOG(INFO) << "GPU capabilities exceeds assumptions.";
    const int cb = channelBlocks();
    return {uint64_t(4) * uint64_t(c_), uint64_t(4) * uint64_t(c_), size_t(kRetiredCtaBytes),
            size_t(int64_t(px * cb * 256) * 4), size_t(int64_t(px * cb) * 4)};
  }

  void setWorkspacePointers(const std::vector<void*>& workspace,
                            const std::vector<size_t>& num_workspace_bytes) {
    // Entries 0 and 1 become the batch statistics, and entries 2 to 4 the counters, the partial
    // sums and the partial counts. Only the number of entries (5) is checked, not their sizes.
    setStatisticsWorkspace(workspace, num_workspace_bytes, 5);
  }

  // Refuses (raises) a training or backward launch that could not run;
  // nothing has been written yet.
  void checkLaunch(bool backward, bool with_relu, int occupancy, int max_grid_x,
                   bool cooperative) const {
    // The grid comes from the same statistics_grid that fwd and dgrad use. So the pass count, and
    // with it the kernel that is checked, matches what those calls would launch for this
    // max_grid_x and occupancy.
    checkStatisticsLaunch(
        backward, max_grid_x, cooperative,
        [&](bool single_pass) { return fwdKernel(with_relu, single_pass, occupancy); },
        [&](bool single_pass) { return bwdKernel(with_relu, single_pass, occupancy); });
  }

  void fwd(hipStream_t stream, bool with_relu, void* own_buffer, void* peer_buffer_1,
           void* peer_buffer_2, void* peer_buffer_3, int group_size, int generation,
           int occupancy, int max_grid_x, bool cooperative) {
    const bool complete = scale_ && bias_ && batch_mean_ && batch_inv_var_ && running_mean_ &&
                          running_var_ && x_ && y_ && partial_sums_ && partial_counts_ && ret_cta_;
    TORCH_CHECK(complete, "batchnorm not initialized");
    NhwcBatchNormFwdParams params{};
    setFwdParams(&params, nullptr, nullptr);
    const dim3 grid = trainingGrid(&params, max_grid_x, own_buffer, peer_buffer_1, peer_buffer_2,
                                   peer_buffer_3, group_size, generation);
    // A single outer iteration selects the single-pass kernel instantiation; more iterations need
    // the multi-pass one.
    const bool single_pass = params.outer_iterations == 1;
    launch_statistics_kernel(fwdKernel(with_relu, single_pass, occupancy), params, grid,
                             occupancy, cooperative, stream, name_ + " fwd ser coop kernel");
  }

  void dgrad(hipStream_t stream, bool with_relu, void* own_buffer, void* peer_buffer_1,
             void* peer_buffer_2, void* peer_buffer_3, int group_size, int generation,
             int occupancy, int max_grid_x, bool cooperative) {
    // The bias is required only when the ReLU is applied; the partial counts and the running
    // statistics are not required here.
    const bool complete = scale_ && batch_mean_ && batch_inv_var_ && x_ && dx_ && dy_ &&
                          dscale_ && dbias_ && (bias_ || !with_relu) && partial_sums_ && ret_cta_;
    TORCH_CHECK(complete, "batchnorm not initialized");
    NhwcBatchNormBwdParams params{};
    setBwdParams(&params, nullptr, nullptr);
    const dim3 grid = trainingGrid(&params, max_grid_x, own_buffer, peer_buffer_1, peer_buffer_2,
                                   peer_buffer_3, group_size, generation);
    const bool single_pass = params.outer_iterations == 1;
    // Gradients are scaled by the reciprocal of the group size, so group_size 4 gives 0.25; the
    // value is computed in double and then narrowed to float.
    params.group_grad_scale = float(1.0 / double(group_size));
    const std::string text = name_ + (with_relu ? " bwd-relu coop serial kernel" : " bwd coop serial kernel");
    launch_statistics_kernel(bwdKernel(with_relu, single_pass, occupancy), params, grid,
                             occupancy, cooperative, stream, text);
  }

  void fwdInference(hipStream_t stream, bool with_relu) {
    // No batch statistics or counters are needed, but the partial sums and counts must be set, so
    // setWorkspacePointers must run before inference too.
    const bool complete = scale_ && bias_ && running_mean_ && running_var_ && x_ && y_ &&
                          partial_sums_ && partial_counts_;
    TORCH_CHECK(complete, "batchnorm not initialized");
    NhwcBatchNormFwdInferenceParams params{};
    setFwdInferenceParams(&params, nullptr);
    // One grid column covers each kInferencePixelsPerBlock pixels and one row each channel block;
    // there is no group exchange and there are no outer iterations.
    const dim3 grid = inferenceGrid();
    const dim3 block(kThreadsPerBlock, 1, 1);
    if (with_relu) {
      hipLaunchKernelGGL(HIP_KERNEL_NAME(nhwc_batch_norm_fwd_inference<true, false>), grid, block,
                         0, stream, params);
      check_hip_status(name_ + " fwd_inference-relu kernel");
    } else {
      hipLaunchKernelGGL(HIP_KERNEL_NAME(nhwc_batch_norm_fwd_inference<false, false>), grid, block,
                         0, stream, params);
      check_hip_status(name_ + " fwd_inference kernel");
    }
  }

 private:
  // The first template argument picks single pass and the second picks ReLU; the occupancy is
  // passed on to fwd_kernel.
  static void (*fwdKernel(bool with_relu, bool single_pass, int occupancy))(NhwcBatchNormFwdParams) {
    if (with_relu)
      return single_pass ? fwd_kernel<true, true, false>(occupancy)
                         : fwd_kernel<false, true, false>(occupancy);
    return single_pass ? fwd_kernel<true, false, false>(occupancy)
                       : fwd_kernel<false, false, false>(occupancy);
  }

  static void (*bwdKernel(bool with_relu, bool single_pass, int occupancy))(NhwcBatchNormBwdParams) {
    // An occupancy of 2 or more picks the instantiation for 2; anything lower, including 0, picks
    // the one for 1.
    const bool occ2 = occupancy >= 2;
    if (with_relu) {
      if (single_pass) return occ2 ? &nhwc_batch_norm_bwd_relu<true, 2> : &nhwc_batch_norm_bwd_relu<true, 1>;
      return occ2 ? &nhwc_batch_norm_bwd_relu<false, 2> : &nhwc_batch_norm_bwd_relu<false, 1>;
    }
    if (single_pass) return occ2 ? &nhwc_batch_norm_bwd<true, 2> : &nhwc_batch_norm_bwd<true, 1>;
    return occ2 ? &nhwc_batch_norm_bwd<false, 2> : &nhwc_batch_norm_bwd<false, 1>;
  }
};

}  // namespace groupbn
