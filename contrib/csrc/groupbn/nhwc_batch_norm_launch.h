// The launch steps both NHWC batch-norm classes share: the scratch
// `Workspace` of one call, the grid of the training and backward kernels,
// the instance choice, the residency check, and the launch with its check.
#pragma once

#include <ATen/core/Tensor.h>
#include <ATen/ops/empty.h>
#include <c10/util/Exception.h>
#include <glog/logging.h>
#include <hip/hip_runtime.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bridge/torch_hip.h"
#include "contrib/csrc/groupbn/nhwc_batch_norm_kernel.h"

namespace groupbn {

constexpr size_t kWorkspaceAlignment = 512;
// Above this many channels (1024 channel blocks) the kernels' sizing
// assumptions no longer hold for every device; the call goes on.
constexpr int kMaxAssumedChannels = 131072;

// One scratch allocation from PyTorch's caching allocator, for one call, on
// the current device: the frontends make it only once the current device is
// their tensors' (batch_norm_frontend.h).
class Workspace {
 public:
  explicit Workspace(size_t size) : size(size) {
    storage = at::empty({int64_t(size)}, at::TensorOptions()
                                             .dtype(at::kByte)
                                             .device(torch_hip::current_torch_device()));
    data = storage.data_ptr();
  }
  size_t size;
  void* data;

 private:
  at::Tensor storage;
};

// Places the scratch entries (from index `first`) one after the other in one
// Workspace, each at an offset rounded up to kWorkspaceAlignment.
inline size_t carve_workspace(const std::vector<size_t>& sizes, size_t first,
                              std::vector<size_t>* offsets) {
  size_t offset = 0;
  for (size_t i = first; i < sizes.size(); ++i) {
    offset = (offset + kWorkspaceAlignment - 1) / kWorkspaceAlignment * kWorkspaceAlignment;
    offsets->push_back(offset);
    offset += sizes[i];
  }
  return offset;
}

// exchange_stages from the group size: 1 -> 0, 2 -> 1, 4 -> 2, 8 -> 3.
inline int exchange_stages_of(int group_size) { return group_size == 8 ? 3 : group_size >> 1; }

// Grid of the training and backward kernels (calc_fwd_grid, calc_bwd_grid).
inline dim3 statistics_grid(int m, int channel_blocks, int max_grid_x, int* outer_iterations) {
  const unsigned px = unsigned((m + kPixelsPerBlock - 1) / kPixelsPerBlock);
  dim3 grid(1, 1, 1);
  if (px > unsigned(max_grid_x)) {
    grid.x = unsigned(max_grid_x);
    *outer_iterations = (m + kPixelsPerBlock * max_grid_x - 1) / (kPixelsPerBlock * max_grid_x);
  } else {
    grid.x = px;
    *outer_iterations = 1;
    const unsigned q = unsigned(max_grid_x) / px;
    grid.y = q < 2 ? 1u : (unsigned(channel_blocks) < q ? unsigned(channel_blocks) : q);
  }
  return grid;
}

// Blocks of `kernel` (512 threads, no dynamic shared memory) one compute
// unit of the current device holds at once.
template <class Kernel>
inline int blocks_per_compute_unit(Kernel kernel) {
  int per_cu = 0;
  const hipError_t status =
      hipOccupancyMaxActiveBlocksPerMultiprocessor(&per_cu, kernel, kThreadsPerBlock, 0);
  (void)hipGetLastError();
  TORCH_CHECK(status == hipSuccess, "occupancy query failed: ", hipGetErrorString(status));
  return per_cu;
}

// Blocks of `kernel` (512 threads, no dynamic shared memory) the current
// device holds at once: its compute units, read when asked, so that a
// check after the frontend's device checks counts the call's device.
template <class Kernel>
inline int64_t resident_blocks(Kernel kernel) {
  return int64_t(blocks_per_compute_unit(kernel)) *
         int64_t(torch_hip::current_device_properties()->multiProcessorCount);
}

// What the occupancy queries return: min(shared memory per compute unit /
// 4096, 2), and no more blocks per compute unit than the runtime's
// calculation for the occupancy-2 instances `kernels` gives (registers), so
// that a grid sized from the answer fits.  (A calculation of no block at all
// comes from shared memory alone, where the first rule stands: the launch
// bounds let at least one block in by registers.)
template <class... Kernels>
inline int statistics_occupancy(Kernels... kernels) {
  const int smem = int(torch_hip::current_device_properties()->maxSharedMemoryPerMultiProcessor);
  int occupancy = smem / 4096 < 2 ? smem / 4096 : 2;
  for (const int per_cu : {blocks_per_compute_unit(kernels)...})
    if (per_cu >= 1 && per_cu < occupancy) occupancy = per_cu;
  return occupancy;
}

// Read and clear the last error; a failure is a fatal log line.
inline void check_hip_status(const std::string& text) {
  const hipError_t status = hipGetLastError();
  if (status != hipSuccess) LOG(FATAL) << text << " " << hipGetErrorString(status);
}

// The launch of a training or backward kernel: the carve-out for the
// occupancy-2 instances, then a cooperative or an ordinary launch.
template <class Params>
inline void launch_statistics_kernel(void (*kernel)(Params), const Params& params, dim3 grid,
                                     int occupancy, bool cooperative, hipStream_t stream,
                                     const std::string& text) {
  if (occupancy >= 2) {
    (void)hipFuncSetAttribute(reinterpret_cast<const void*>(kernel),
                              hipFuncAttributePreferredSharedMemoryCarveout, 100);
    check_hip_status(text + " (hipFuncSetAttribute carveout)");
  }
  const dim3 block(kThreadsPerBlock, 1, 1);
  if (cooperative) {
    Params copy = params;
    void* args[] = {&copy};
    (void)hipLaunchCooperativeKernel(kernel, grid, block, args, 0, stream);
  } else {
    hipLaunchKernelGGL(kernel, grid, block, 0, stream, params);
  }
  check_hip_status(text);
}

// Refusals that must come before anything is written: grid.y below
// MAX_GBN_BLOCK_Y, and an ordinary launch whose blocks cannot all be
// resident (its blocks wait for each other, so it would never complete).
template <class Kernel>
inline void check_statistics_launch(Kernel kernel, dim3 grid, bool cooperative,
                                    const std::string& what) {
  TORCH_CHECK(grid.y < unsigned(MAX_GBN_BLOCK_Y), what,
              ": grid_dim.y<MAX_GBN_BLOCK_Y does not hold (grid.y = ", grid.y,
              "); lower max_grid_x");
  const int64_t resident = resident_blocks(kernel);
  if (!cooperative) {
    const int64_t blocks = int64_t(grid.x) * int64_t(grid.y);
    TORCH_CHECK(blocks <= resident, what, ": an ordinary launch of ", blocks, " blocks (",
                grid.x, " x ", grid.y, ") needs every block resident at once, but the device holds ",
                resident, "; lower max_grid_x or launch cooperatively");
  }
}

template <bool kSinglePass, bool kRelu, bool kAddRelu>
inline void (*fwd_kernel(int occupancy))(NhwcBatchNormFwdParams) {
  if (occupancy >= 2) return &nhwc_batch_norm_fwd<kSinglePass, kRelu, kAddRelu, 2>;
  return &nhwc_batch_norm_fwd<kSinglePass, kRelu, kAddRelu, 1>;
}

}  // namespace groupbn
