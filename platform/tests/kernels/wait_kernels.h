// Kernels whose blocks wait on each other in memory, as blocks resident
// together may on a GPU: the scheduler's tests.  Plain HIP: the device build
// compiles them for the GPU targets as well.
#pragma once

#include <hip/hip_runtime.h>

namespace wait_kernels {

// What a waiting thread does between two looks at a flag.
enum WaitLoop : int {
  kCountWithAtomics = 0,  // every thread polls with an atomic and adds 1 to its block's counter
  kVolatileLoads = 1,     // thread 0 reads with volatile loads, counting in plain memory
  kBarriers = 2,          // thread 0 reads (volatile) and hands the value round a barrier
  kShuffles = 3,          // lane 0 reads (volatile) and hands the value on with a shuffle
  kSleeps = 4,            // thread 0 reads (volatile) and sleeps (s_sleep)
  kAtomicLoads = 5,       // thread 0 reads with __hip_atomic_load
};
// Loops with plain loads of memory that an atomic writes: races, for the
// race detector.
inline bool reads_plainly(int loop) { return loop != kCountWithAtomics && loop != kAtomicLoads; }

// Every block but `setter` waits until *flag is not zero, in loop `loop`
// (polls[blockIdx.x] counts the looks); thread 0 of block `setter` sets it
// (no block does when `setter` is outside the grid).  Blocks of one
// wavefront.
__global__ void flag_wait_kernel(int* flag, int* polls, int setter, int loop);

// Thread 0 of block b > 0 waits until done[b - 1] is set (atomic loads),
// then sets done[b]: a chain in block order.
__global__ void block_chain_kernel(int* done);

// A grid barrier of volatile loads: thread 0 of every block adds 1 to
// *arrived, then waits in a loop of volatile loads until it reaches the
// grid's block count; the rest of the block waits at a barrier.
__global__ void volatile_grid_barrier_kernel(int* arrived);

// Every block but the last goes `depth` calls deep (each call's frame holds
// a few hundred bytes) and waits there in a loop of volatile loads until
// *flag is not zero; thread 0 of the last block sets it.  Block b notes the
// addresses of the kernel's locals in frames[2b] and of its deepest
// frame's in frames[2b + 1].  One thread a block.
__global__ void deep_flag_wait_kernel(int* flag, unsigned long long* frames, int depth);

}  // namespace wait_kernels
