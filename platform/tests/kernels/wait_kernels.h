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
  kSpinLock = 6,          // thread 0 takes a spin lock by atomicCAS (held while the flag is 0), then
                          // gives it back
  kExchangeLock = 7,      // the same spin lock by atomicExch (exchanging 0 into a lock held at 0)
  kLockReleasedByStore = 8,  // thread 0 takes a lock of its own (polls[gridDim.x]) by atomicCAS,
                             // reads the flag (volatile) and gives the lock back by a volatile store
};
// Loops with plain loads of memory that an atomic writes: races, for the
// race detector.
inline bool reads_plainly(int loop) { return loop != kCountWithAtomics && loop != kAtomicLoads; }

// Every block but `setter` waits until *flag is not zero, in loop `loop`
// (polls[blockIdx.x] counts the looks; polls has gridDim.x + 1 elements);
// thread 0 of block `setter` sets it (no block does when `setter` is
// outside the grid).  Blocks of one wavefront.
__global__ void flag_wait_kernel(int* flag, int* polls, int setter, int loop);

// Loops that work with atomics that find what their own block left, or an
// input nothing changes: no wait, however long they run.
enum WorkLoop : int {
  kLoadThenCas = 0,  // an atomic load, then compare-and-swap of one more, into one of four words
  kStoreSame = 1,    // atomic stores and exchanges of 1 over `data` (all 1), grid-stride
  kOrSetBit = 2,     // atomicOr of bit 0, already set, into one of four words
  kLoadInput = 3,    // atomic loads of the elements of `data` (read-only, all 1) among compute
};

// Every thread runs loop `loop` until `ticks` of wall_clock64 have passed
// since it started, then adds its operations to done[0] and, for
// kLoadInput, the sum of what it loaded to done[1].  `data` has `n`
// elements (odd: each thread goes over all of them, grid-stride, before it
// reads one again).
__global__ void working_kernel(int loop, unsigned* words, unsigned* data, int n, long long ticks,
                               unsigned long long* done);

// Compute in registers, no atomic: thread 0 of every block runs `work`
// steps, in `rounds` rounds that the block passes a barrier between (none
// when `rounds` is 0); thread 0 of every block whose index is a multiple of
// `slow_every` also computes for `slow_ticks` of wall_clock64 in its first
// round.  out[block] gets the result.
__global__ void compute_kernel(float* out, int rounds, int work, int slow_every, long long slow_ticks);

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
