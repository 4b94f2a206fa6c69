// Launchers of the test-only module's kernels.
#pragma once

#include <hip/hip_runtime_api.h>

#include <cstdint>

namespace hiphost_testing {

// Threads per block of vector_add.
constexpr int kVectorAddThreads = 256;

// out[i] = a[i] + b[i] for i < n on `stream`, by a grid of `blocks` blocks
// (grid-stride; 0: as many as fill every CU, at most one element per
// thread); returns the launch's error.
hipError_t vector_add(const float* a, const float* b, float* out, int64_t n, int64_t blocks,
                      hipStream_t stream);

// Blocks of vector_add that one CU holds at once (the occupancy query).
hipError_t vector_add_blocks_per_cu(int* blocks);

// A grid barrier of volatile loads: every block of `threads` threads adds 1
// to a counter in device memory, then thread 0 polls it with volatile loads
// until it reaches `blocks`.  `*arrived`: the counter at the end.
hipError_t volatile_grid_barrier(int64_t blocks, int threads, int* arrived);

}  // namespace hiphost_testing
