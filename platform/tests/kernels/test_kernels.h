// Small kernels that exercise one feature of the HIP runtime and kernel
// language each.  Plain HIP: the host build runs them in the platform tests,
// the device build compiles them for the GPU targets.
#pragma once

#include <hip/hip_runtime.h>

#include <cstdint>

namespace test_kernels {

// ---- indices ---------------------------------------------------------------

struct ThreadCoords {
  unsigned thread[3];
  unsigned block[3];
  unsigned block_dim[3];
  unsigned grid_dim[3];
};

// out[linear block * threads per block + linear thread] = the thread's view.
__global__ void coords_kernel(ThreadCoords* out);

// data[i] += 1 for every thread i of a one-dimensional grid with i < n.
__global__ void add_one_kernel(int* data, int n);

// out[i] = value + N for the first gridDim.x * blockDim.x elements.
template <class T, int N>
__global__ void fill_kernel(T* out, T value);

// ---- warp operations ---------------------------------------------------------

enum ShuffleKind : int { kShuffleIdx = 0, kShuffleUp = 1, kShuffleDown = 2, kShuffleXor = 3 };

// Per thread t of the grid (linear): exit_at[t] 1 leaves before the first
// shuffle, 2 between the two.  The first shuffle moves in[t] into first[t],
// the second moves that result into second[t]; the lane argument is
// arg + arg_step * lane.
template <class T>
__global__ void shuffle_kernel(const T* in, T* first, T* second, const int* exit_at, int kind,
                               int arg, int arg_step, int width);

// __ballot, __any and __all of predicate[t] over the active lanes; threads
// with exited[t] leave first.
__global__ void vote_kernel(const int* predicate, const int* exited, unsigned long long* ballot,
                            int* any, int* all);

// ---- barriers and shared memory ------------------------------------------------

// `rounds` rounds of: write a slot in shared memory, barrier, read the slot
// of a partner, barrier.  Thread t leaves at point exit_at[t]: 2r before
// round r, 2r + 1 between its barriers; it writes the sum of what it read to
// out[t] when it leaves or ends.
__global__ void barrier_exit_kernel(const int* exit_at, long long* out, int rounds);

// Round r: __syncthreads_count/and/or of predicate[r * total + t] by the
// threads still running (thread t leaves before round exit_round[t]).
// out[(r * total + t) * 3 + {0,1,2}] = count, and, or.
__global__ void barrier_reduce_kernel(const int* predicate, const int* exit_round, int* out,
                                      int rounds);

// Static __shared__ storage of 256 ints, rotated `rotations` times through
// barriers; out[t] = the block's tile entry after the rotations, or -1 if the
// block's tag was overwritten.  Blocks of 256 threads.
__global__ void static_shared_kernel(int* out, int rotations);

// Block 0 writes out[t] = t + 1.  Bounded by their __launch_bounds__: a
// template's dependent bound (instantiated for 192 threads), and a bound
// written before the return type with an occupancy argument (320 threads).
template <int kThreads>
__global__ void __launch_bounds__(kThreads) template_bounded_kernel(int* out);
__global__ __launch_bounds__(320, 2) void bounded_kernel(int* out);

// The same with dynamic shared memory of `count` ints (count >= blockDim.x);
// out[block * count + i] = the entry i after the rotations.
__global__ void dynamic_shared_kernel(int* out, int count, int rotations);

// Writes a block-specific pattern to all its dynamic shared memory and the
// static tile, meets every other block at a grid barrier, and checks that
// its pattern is intact: errors counts the mismatches.  Cooperative launch.
__global__ void cooperative_shared_kernel(int* errors, int dynamic_ints);

// Address of the dynamic shared memory modulo 16 (thread 0 of block 0).
__global__ void dynamic_shared_alignment_kernel(unsigned long long* out);

// Thread 0 of each block publishes `value` in shared memory; every thread
// reads it into out[block * blockDim.x + thread].  Without `barrier` the
// reads race with the write.
__global__ void publish_kernel(int* out, int value, int barrier);

// After a ballot of every lane, lane 63 of each wavefront publishes the
// ballot's popcount in shared memory and every lane reads it into
// out[thread], without a barrier: a race that only the order in which the
// lanes go on after the ballot decides.  One block.
__global__ void publish_after_ballot_kernel(int* out);

// Each thread bumps a plain shared counter, fences, and writes to out[t]
// how many other threads bumped it in between.  One block.
__global__ void fence_interleaving_kernel(int* out);

// Access patterns for the race detector, ordered or not.  `data` holds
// 1 + gridDim.x ints, `out` gridDim.x * blockDim.x; all zero at the start.
enum RacePattern : int {
  kBlocksWriteOneWord,        // thread 0 of every block writes data[0]: a race
  kBlocksAddAtomically,       // every thread adds 1 to data[0] atomically
  kAtomicThenPlainRead,       // block 0 adds to data[0] atomically, the others read it: a race
  kLastBlockWithFences,       // each block publishes data[1 + b], fences and counts in
                              // data[0]; the last to count fences and sums them in out[0]
  kLastBlockWithoutItsFence,  // ... the last reads without its fence: a race
  kLanesAfterShuffle,         // thread 0 writes shared memory, a shuffle, thread 5 reads
  kWavesAfterShuffle,         // ... thread 64 reads: a race (another wavefront)
  kExitedWriter,              // thread 0 writes shared memory and exits; the rest pass a
                              // barrier and read it into out
  kNeighbourBytes,            // each thread writes a byte of shared memory, a barrier, each
                              // reads its neighbour's into out
};
__global__ void race_pattern_kernel(int* data, int* out, int pattern);

// Each thread adds 1 to counters[thread % 2] (two halves of one 32-bit word)
// with a 16-bit scoped compare-and-swap loop.
__global__ void half_word_cas_kernel(unsigned short* counters);

// What each thread reads from shared memory that nobody wrote in this
// block: static float and int arrays of blockDim.x entries, and dynamic
// shared memory at float index threadIdx.x + dynamic_offset.  Every thread
// then overwrites what it read with 42, which a block that inherited the
// storage would read.  Outputs are indexed by block * blockDim.x + thread.
__global__ void unwritten_shared_kernel(float* static_float, int* static_int,
                                        float* dynamic_float, int dynamic_offset);

// Odd and even threads reach two different __syncthreads.
__global__ void divergent_barrier_kernel(int* out);

// Lanes below 32 reach a __shfl_xor, the others a __shfl_down.
__global__ void divergent_shuffle_kernel(float* out);

// ---- atomics --------------------------------------------------------------------

struct AtomicTotals {
  int add_int;
  unsigned add_unsigned;
  unsigned long long add_ull;
  float add_float;
  double add_double;
  int cas_int;
  unsigned long long cas_ull;
  int exch_int;
  int max_int;
  int min_int;
  unsigned max_unsigned;
  unsigned min_unsigned;
  unsigned long long max_ull;
  unsigned long long min_ull;
};

// Every thread of the grid updates every field of *totals; add_old[t] and
// exch_old[t] keep what atomicAdd(&add_int, 1) and atomicExch(&exch_int,
// t + 1) returned; key(t) gives the values for max and min.  block_counts[b]
// is block b's atomicAdd count in shared memory.
__global__ void atomic_contention_kernel(AtomicTotals* totals, int* add_old, int* exch_old,
                                         int* block_counts);
__host__ __device__ inline int atomic_key(unsigned t) {
  return int((t * 2654435761u) ^ (t >> 3));
}

// ---- grid-wide synchronisation -------------------------------------------------

// `rounds` times: each block publishes a value, the grid syncs, every thread
// checks another block's value, the grid syncs.  Counts mismatches.
__global__ void grid_sync_kernel(int* slots, int* errors, int rounds);

// The same for `wall_ticks` ticks of wall_clock64() (block 0's): *rounds is
// the number of rounds run, the last of them the first that block 0 began
// after that time.
__global__ void grid_sync_for_kernel(int* slots, int* errors, int* rounds, long long wall_ticks);

// A token handed round the blocks for `wall_ticks` ticks of wall_clock64():
// thread 0 of block b waits (atomic reads) until *token is a count whose
// remainder by gridDim.x is b, counts the visit in visits[b] and hands on
// the next count.  The block that holds the token after that time (its own
// clock) writes -count - 1 instead, which ends every block.
__global__ void token_ring_kernel(int* token, int* visits, long long wall_ticks);

// Blocks that share one word for `wall_ticks` ticks of wall_clock64() (each
// its own clock), thread 0 of each: `word` is a lock taken by atomicCAS and
// given back by atomicExch (kLockReleasedByAtomic) or by a volatile store
// (kLockReleasedByStore), each take adding 1 to *total under the lock; or a
// counter of work items taken by atomicAdd (kWorkCounter).  takes[b] is
// what block b took.
enum SharedWordUse : int { kLockReleasedByAtomic = 0, kLockReleasedByStore = 1, kWorkCounter = 2 };
__global__ void shared_word_kernel(int use, int* word, int* total, int* takes, long long wall_ticks);

// Blocks meet `rounds` times at arrival counters in global memory (two
// counters used in turn, counting up to gridDim.x and back down to 0), with
// a two-half workspace: out[r * gridDim.x + b] = the sum of all blocks'
// values of round r as block b read them.  `wait_with_cas` chooses the wait
// read (compare-and-swap with itself, or adding 0); `all_threads_wait` lets
// every thread of a block spin instead of thread 0 alone.
__global__ void rendezvous_kernel(int* counters, int* workspace, int* out, int rounds,
                                  int wait_with_cas, int all_threads_wait);
__host__ __device__ inline int rendezvous_value(int round, int block) {
  return (round + 1) * 1000 + block;
}

// Every block fills a static tile and `dynamic_ints` of dynamic shared
// memory with values of its own, meets every other block of the grid at
// *counter (an ordinary launch: the blocks wait on each other in memory),
// then counts into *errors the values that changed while it waited.
__global__ void shared_across_wait_kernel(int* counter, int* errors, int dynamic_ints);

// ---- waits that other blocks and threads end -----------------------------------------

// Thread 0 of every block adds 1 to *arrived; then every block waits until
// *arrived reaches `target`, reading it `how`: 0 in thread 0, handing the
// value to its block through a shared variable and barriers; 1 in lane 0,
// handing it on with a shuffle (blocks of one wavefront); 2 in thread 0, a
// loop of volatile loads, while the rest of the block waits at a barrier.
__global__ void arrival_wait_kernel(int* arrived, int target, int how);

// Thread 0 waits in a loop of volatile loads for a flag that thread 64 (of
// the next wavefront) sets with a volatile store.
__global__ void wave_flag_wait_kernel(int* flag);

// Every thread adds 1 to counters[blockIdx.x % 8] `adds` times; nothing
// waits.
__global__ void scattered_add_kernel(int* counters, int adds);

// Thread 0 of every block but the last waits until *flag is set; thread 0
// of the last block sets it.
__global__ void wait_for_last_block_kernel(int* flag);

// Thread 0 waits until *flag equals `value` (atomic reads), then adds 1 to
// it.
__global__ void wait_then_add_kernel(int* flag, int value);

// ---- kernels that never finish --------------------------------------------------

// Thread 0 of every block arrives at *counter and waits for one block more
// than the grid has; the rest of each block waits at a barrier.
__global__ void never_arriving_kernel(int* counter);

// Block 0 waits on *flag, which nobody sets, before the grid barrier the
// other blocks wait at.  Cooperative launch.
__global__ void grid_sync_straggler_kernel(int* flag);

// Thread 0 waits on a shared flag that thread 1 sets only after a barrier
// that thread 0 never reaches.
__global__ void in_block_deadlock_kernel(int* unused);

// cooperative_groups::this_grid().sync() outside a cooperative launch.
__global__ void grid_sync_outside_cooperative_kernel(int* unused);

// ---- clocks -------------------------------------------------------------------------

// Thread 0 reads clock(), __clock() and __clock64() before and after a wait
// of `wall_ticks` ticks of wall_clock64(): ticks[0..2] are what each counted.
__global__ void clock_reads_kernel(long long wall_ticks, long long* ticks);

// Thread 0 sleeps (__builtin_amdgcn_s_sleep) until a plain volatile flag is
// set by the block's last thread, in another wavefront (launch more than 64
// threads); then *seen = 1.  Completes only if the sleep lets the others run.
__global__ void sleep_until_set_kernel(int* flag, int* seen);

// clock() called by host code of a kernel source.
long long host_clock_of_kernel_source();

// ---- device math ------------------------------------------------------------------

// out[3 i + 0..2] = expf, rsqrtf and powf(x, 1.5) of in[i % n] for i < total:
// every argument is seen by many threads.
__global__ void device_math_kernel(const float* in, float* out, int n, int total);

// ---- half precision -------------------------------------------------------------

// bits[i] = __float2half(in[i]) as bits; back[i] = __half2float of those.
__global__ void half_convert_kernel(const float* in, unsigned short* bits, float* back, int n);

// sum/product/fma bits of the halves with bits a[i], b[i], c[i].
__global__ void half_arithmetic_kernel(const unsigned short* a, const unsigned short* b,
                                       const unsigned short* c, unsigned short* sum,
                                       unsigned short* product, unsigned short* fma, int n);

}  // namespace test_kernels
