// Host platform layer: the grid and block groups of cooperative groups.
#pragma once

#include "hip/hip_runtime.h"

namespace cooperative_groups {

// Holds no state: every member reads the calling fiber's built-in indices, so a thread_block
// answers only on a GPU thread, and sync forwards the caller's file and line so that the block's
// threads must meet at one call site.
class thread_block {
 public:
  void sync(HIPHOST_SITE) const { __syncthreads(HIPHOST_PASS_SITE); }
  unsigned long long size() const {
    return (unsigned long long)blockDim.x * blockDim.y * blockDim.z;
  }
  unsigned long long thread_rank() const { return ::hiphost::this_thread()->linear_id; }
  dim3 group_index() const { return dim3(blockIdx.x, blockIdx.y, blockIdx.z); }
  dim3 thread_index() const { return dim3(threadIdx.x, threadIdx.y, threadIdx.z); }
  dim3 group_dim() const { return dim3(blockDim.x, blockDim.y, blockDim.z); }
};

// Valid only inside a cooperative launch; `sync()` elsewhere aborts.
class grid_group {
 public:
  void sync(HIPHOST_SITE) const { ::hiphost::grid_sync(HIPHOST_AT_SITE); }
  unsigned long long size() const {
    return (unsigned long long)gridDim.x * gridDim.y * gridDim.z * blockDim.x * blockDim.y *
           blockDim.z;
  }
  // The block's linear index (x fastest, then y, then z) times the threads per block, plus the
  // thread's linear id within its block; e.g. block (1,0,0) with blocks of 64 threads gives 64 +
  // linear_id.
  unsigned long long thread_rank() const {
    unsigned long long block =
        blockIdx.x + (unsigned long long)gridDim.x * (blockIdx.y + (unsigned long long)gridDim.y * blockIdx.z);
    return block * blockDim.x * blockDim.y * blockDim.z + ::hiphost::this_thread()->linear_id;
  }
  bool is_valid() const;
};

inline thread_block this_thread_block() { return thread_block(); }
inline grid_group this_grid() { return grid_group(); }

}  // namespace cooperative_groups
