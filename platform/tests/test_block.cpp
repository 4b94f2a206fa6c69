// Thread and block indices, barriers (also with threads that have exited),
// the barrier reductions, and static and dynamic shared memory per block.
#include <gmock/gmock.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <vector>

#include "kernels/test_kernels.h"
#include "test_support.h"

namespace platform_tests {
namespace {

using test_kernels::ThreadCoords;

class BlockTest : public PlatformTest {};

// Every thread sees its own threadIdx and blockIdx and the launch's
// blockDim and gridDim, in all three dimensions.
TEST_F(BlockTest, IndicesCoverTheGridInAllThreeDimensions) {
  // Each dimension on its own, one thread a block, the 1024-thread maximum in x, and a 32 by 32
  // block in two dimensions.
  const struct {
    dim3 grid, block;
  } cases[] = {
      {dim3(3, 2, 2), dim3(4, 3, 2)}, {dim3(5), dim3(1)}, {dim3(1, 1, 3), dim3(1, 1, 64)},
      {dim3(2), dim3(1024)},          {dim3(1, 4), dim3(32, 32)},
  };
  for (const auto& c : cases) {
    const unsigned threads = c.block.x * c.block.y * c.block.z;
    const unsigned blocks = c.grid.x * c.grid.y * c.grid.z;
    // One ThreadCoords per thread, block after block; e.g. grid (3,2,2) with block (4,3,2) gives
    // 12 blocks of 24 threads, 288 entries.
    DeviceArray<ThreadCoords> out(size_t(threads) * blocks);
    // Every byte 0xFF, so a thread that never wrote shows 0xFFFFFFFF in each field rather than a
    // chance match with a zero index.
    out.fill_bytes(0xFF);
    hipLaunchKernelGGL(test_kernels::coords_kernel, c.grid, c.block, 0, 0, out.get());
    ASSERT_EQ(hipGetLastError(), hipSuccess);
    const std::vector<ThreadCoords> got = out.download();
    // The nesting follows the linear order of the output: blocks before threads, x fastest, z
    // slowest, and i steps once per thread; in the (3,2,2)/(4,3,2) case entry 25 is block (1,0,0),
    // thread (1,0,0).
    for (unsigned bz = 0, i = 0; bz < c.grid.z; ++bz)
      for (unsigned by = 0; by < c.grid.y; ++by)
        for (unsigned bx = 0; bx < c.grid.x; ++bx)
          for (unsigned tz = 0; tz < c.block.z; ++tz)
            for (unsigned ty = 0; ty < c.block.y; ++ty)
              for (unsigned tx = 0; tx < c.block.x; ++tx, ++i) {
                const ThreadCoords& g = got[i];
                const unsigned want[12] = {tx, ty, tz, bx, by, bz, c.block.x, c.block.y,
                                           c.block.z, c.grid.x, c.grid.y, c.grid.z};
                const unsigned have[12] = {g.thread[0], g.thread[1], g.thread[2], g.block[0],
                                           g.block[1], g.block[2], g.block_dim[0], g.block_dim[1],
                                           g.block_dim[2], g.grid_dim[0], g.grid_dim[1],
                                           g.grid_dim[2]};
                // k picks the field: 0 to 2 threadIdx, 3 to 5 blockIdx, 6 to 8 blockDim, 9 to 11
                // gridDim.
                for (int k = 0; k < 12; ++k) ASSERT_EQ(have[k], want[k]) << "entry " << i << " field " << k;
              }
  }
}

// ---- barriers with threads that have exited --------------------------------------

constexpr int kNever = INT_MAX;

// kHalfBetweenBarriers: odd threads leave between the two barriers of the first round;
// kAllButLast: one thread a block stays.
enum class ExitPlan { kNone, kRandom, kAllButLast, kHalfBetweenBarriers, kAll };

// One exit value per thread of the grid, counted in half-rounds: a thread takes part in round r
// while its value exceeds 2r, and kNever keeps it to the end. The hash makes every plan the same
// on every run; kRandom sends half the threads out at a value from 0 to 2*rounds, 0 to 12 for six
// rounds.
std::vector<int> exit_plan(ExitPlan plan, unsigned blocks, unsigned threads, int rounds) {
  std::vector<int> exits(size_t(blocks) * threads, kNever);
  for (size_t t = 0; t < exits.size(); ++t) {
    const uint64_t h = mix(t + 17);
    const unsigned local = unsigned(t % threads);
    switch (plan) {
      case ExitPlan::kNone: break;
      case ExitPlan::kRandom: exits[t] = h % 2 ? int(h / 2 % unsigned(2 * rounds + 1)) : kNever; break;
      case ExitPlan::kAllButLast: exits[t] = local + 1 == threads ? kNever : 0; break;
      case ExitPlan::kHalfBetweenBarriers: exits[t] = local % 2 ? 1 : kNever; break;
      case ExitPlan::kAll: exits[t] = 0; break;
    }
  }
  return exits;
}

// A barrier waits for the threads that have not exited, no more: threads
// that leave before a barrier, or between two, neither hang it nor let it
// open early (every read after a barrier sees the partner's write of the
// same round).
TEST_F(BlockTest, BarriersCountOnlyThreadsThatHaveNotExited) {
  const int rounds = 6;
  const unsigned blocks = 8;
  // 100 threads a block is no multiple of a wavefront, and 1 thread is its own only partner.
  for (unsigned threads : {1u, 64u, 100u, 256u, 1024u}) {
    for (ExitPlan plan : {ExitPlan::kNone, ExitPlan::kRandom, ExitPlan::kAllButLast,
                          ExitPlan::kHalfBetweenBarriers, ExitPlan::kAll}) {
      const std::vector<int> exits = exit_plan(plan, blocks, threads, rounds);
      DeviceArray<int> exit_at(exits);
      // Filled with -1, so even a thread that leaves at once must have written its total, 0.
      DeviceArray<long long> out(exits.size(), -1);
      hipLaunchKernelGGL(test_kernels::barrier_exit_kernel, dim3(blocks), dim3(threads), 0, 0,
                         exit_at.get(), out.get(), rounds);
      ASSERT_EQ(hipGetLastError(), hipSuccess);
      const std::vector<long long> got = out.download();
      for (size_t t = 0; t < exits.size(); ++t) {
        const size_t first = t / threads * threads;
        const unsigned tid = unsigned(t - first);
        long long want = 0;
        // The reference: in round r a running thread reads partner (tid + 7r + 1) mod threads and
        // adds partner + 1 when the partner is still in that round. E.g. 64 threads, tid 10, round
        // 2: partner 25, adding 26.
        for (int r = 0; r < rounds && exits[t] > 2 * r; ++r) {
          const unsigned partner = (tid + 7u * unsigned(r) + 1u) % threads;
          if (exits[first + partner] > 2 * r) want += partner + 1;
        }
        ASSERT_EQ(got[t], want) << "thread " << t << ", " << threads << " threads a block, plan "
                                << int(plan);
      }
    }
  }
}

// __syncthreads_count/and/or reduce the predicates of the threads still
// running; any non-zero predicate counts as true.
TEST_F(BlockTest, BarrierReductionsSeeTheThreadsStillRunning) {
  const int rounds = 5;
  const unsigned blocks = 3;
  enum class Values { kRandom, kAllTrue, kAllFalse };
  for (unsigned threads : {1u, 64u, 100u, 1024u}) {
    for (Values values : {Values::kRandom, Values::kAllTrue, Values::kAllFalse}) {
      for (bool with_exits : {false, true}) {
        const size_t total = size_t(blocks) * threads;
        std::vector<int> predicate(total * rounds), exit_round(total, kNever);
        for (size_t i = 0; i < predicate.size(); ++i) {
          const uint64_t h = mix(i + 99);
          // kAllTrue gives 1 to 5; kRandom gives 0 for a third and otherwise odd values from -5 to
          // 5, since OR with 1 keeps even the negatives from 0, so negative predicates must count
          // as true too.
          predicate[i] = values == Values::kAllFalse ? 0
                         : values == Values::kAllTrue ? int(h % 5) + 1
                                                      : (h % 3 == 0 ? 0 : (int(h % 11) - 5) | 1);
        }
        // About a third of the threads leave before some round from 0 to rounds; a value of rounds
        // means staying through every round.
        if (with_exits)
          for (size_t t = 0; t < total; ++t)
            if (mix(t) % 3 == 0) exit_round[t] = int(mix(t + 5) % (rounds + 1));
        DeviceArray<int> d_predicate(predicate), d_exit(exit_round);
        // Three results per thread per round, filled with -7 so that a thread that has left must
        // leave its slots untouched.
        DeviceArray<int> out(total * rounds * 3, -7);
        hipLaunchKernelGGL(test_kernels::barrier_reduce_kernel, dim3(blocks), dim3(threads), 0, 0,
                           d_predicate.get(), d_exit.get(), out.get(), rounds);
        ASSERT_EQ(hipGetLastError(), hipSuccess);
        const std::vector<int> got = out.download();
        for (int r = 0; r < rounds; ++r) {
          for (unsigned b = 0; b < blocks; ++b) {
            // Per block and round: count of non-zero predicates among threads still running. E.g.
            // three running with 0, -3, 2: count 2, and 0, or 1.
            int count = 0, running = 0;
            for (unsigned i = 0; i < threads; ++i) {
              const size_t t = size_t(b) * threads + i;
              if (exit_round[t] <= r) continue;
              ++running;
              count += predicate[r * total + t] != 0;
            }
            for (unsigned i = 0; i < threads; ++i) {
              const size_t t = size_t(b) * threads + i;
              // Laid out round by round, then by thread over the whole grid, then count, and, or.
              const size_t at = (r * total + t) * 3;
              if (exit_round[t] <= r) {
                ASSERT_EQ(got[at], -7) << "a thread that had left took part";
                continue;
              }
              ASSERT_EQ(got[at + 0], count) << "round " << r << " thread " << t;
              ASSERT_EQ(got[at + 1], int(count == running)) << "round " << r << " thread " << t;
              ASSERT_EQ(got[at + 2], int(count > 0)) << "round " << r << " thread " << t;
            }
          }
        }
      }
    }
  }
}

// ---- shared memory -------------------------------------------------------------------

// Static __shared__ storage is the block's own while hundreds of blocks run
// on all workers at once.
TEST_F(BlockTest, StaticSharedMemoryIsPerBlock) {
  // 480 blocks keep many blocks in flight on every worker at once.
  const unsigned blocks = 480;
  const int rotations = 5;
  DeviceArray<int> out(blocks * 256);
  // The second launch rotates by one more, so values left from the first cannot pass for the
  // second's; out is zeroed before each.
  for (int launch = 0; launch < 2; ++launch) {
    out.fill_bytes(0);
    hipLaunchKernelGGL(test_kernels::static_shared_kernel, dim3(blocks), dim3(256), 0, 0,
                       out.get(), rotations + launch);
    ASSERT_EQ(hipGetLastError(), hipSuccess);
    const std::vector<int> got = out.download();
    for (unsigned b = 0; b < blocks; ++b)
      for (unsigned t = 0; t < 256; ++t)
        ASSERT_EQ(got[b * 256 + t], int(b * 256 + (t + rotations + launch) % 256))
            << "block " << b << " thread " << t;
  }
}

// Dynamic shared memory of the launch's size, up to the 64 KiB limit, is
// the block's own.
TEST_F(BlockTest, DynamicSharedMemoryIsPerBlockUpToTheLimit) {
  const struct {
    unsigned threads;
    int count;  // ints of dynamic shared memory
    unsigned blocks;
  } cases[] = {{256, 256, 300}, {128, 1000, 200}, {1024, 16384, 40}, {64, 1, 100}};
  const int rotations = 3;
  for (const auto& c : cases) {
    DeviceArray<int> out(size_t(c.count) * c.blocks, -1);
    hipLaunchKernelGGL(test_kernels::dynamic_shared_kernel, dim3(c.blocks), dim3(c.threads),
                       size_t(c.count) * sizeof(int), 0, out.get(), c.count, rotations);
    ASSERT_EQ(hipGetLastError(), hipSuccess);
    const std::vector<int> got = out.download();
    for (unsigned b = 0; b < c.blocks; ++b)
      for (int i = 0; i < c.count; ++i)
        ASSERT_EQ(got[size_t(b) * c.count + i], int(b * c.count + (i + rotations) % c.count))
            << c.count << " ints, block " << b << " entry " << i;
  }
}

// The kernel is expected to write 0 for 64 bytes of dynamic shared memory; the fill of 99 catches
// a missing write.
TEST_F(BlockTest, DynamicSharedMemoryIsAlignedForVectorTypes) {
  DeviceArray<unsigned long long> out(1, 99);
  hipLaunchKernelGGL(test_kernels::dynamic_shared_alignment_kernel, dim3(1), dim3(64), 64, 0,
                     out.get());
  ASSERT_EQ(hipGetLastError(), hipSuccess);
  EXPECT_EQ(out.download()[0], 0u);
}

}  // namespace
}  // namespace platform_tests

// ---- what a block finds in shared memory ----------------------------------------------

namespace platform_tests {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// memcpy reads the bit pattern without breaking aliasing rules, and works for NaNs.
uint32_t float_bits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}

// Every block starts with shared memory that no earlier block (or launch)
// left behind: static and dynamic storage read as NaN and huge integers
// until written, though every block overwrites it before it ends.
TEST_F(BlockTest, UnwrittenSharedMemoryReadsAsPoisonInEveryBlock) {
  const unsigned blocks = 40, threads = 64;
  // A second launch checks that blocks of the first, which overwrote their shared memory, left
  // nothing behind.
  for (int launch = 0; launch < 2; ++launch) {
    DeviceArray<float> static_float(blocks * threads), dynamic_float(blocks * threads);
    DeviceArray<int> static_int(blocks * threads);
    // The last argument is 0 here; read_past_dynamic_shared_memory passes the thread count
    // instead, and that launch's dynamic reads land past the size asked for.
    hipLaunchKernelGGL(test_kernels::unwritten_shared_kernel, dim3(blocks), dim3(threads),
                       threads * sizeof(float), 0, static_float.get(), static_int.get(),
                       dynamic_float.get(), 0);
    ASSERT_EQ(hipGetLastError(), hipSuccess);
    const std::vector<float> sf = static_float.download(), df = dynamic_float.download();
    const std::vector<int> si = static_int.download();
    for (unsigned i = 0; i < blocks * threads; ++i) {
      ASSERT_TRUE(std::isnan(sf[i])) << "static float, block " << i / threads << ": " << sf[i];
      ASSERT_TRUE(std::isnan(df[i])) << "dynamic float, block " << i / threads << ": " << df[i];
      ASSERT_EQ(si[i], 0x7FFF7FFF) << "static int, block " << i / threads;
      // NaN alone is not enough: the float poison has the same bit pattern as the integer poison.
      ASSERT_EQ(float_bits(sf[i]), 0x7FFF7FFFu);
    }
  }
}

// Past the dynamic size the launch asked for: poison, and under
// AddressSanitizer an error at the read.
void read_past_dynamic_shared_memory(std::vector<float>* got) {
  // One block, so any report names that block's reads only.
  const unsigned threads = 64;
  DeviceArray<float> static_float(threads), dynamic_float(threads);
  DeviceArray<int> static_int(threads);
  hipLaunchKernelGGL(test_kernels::unwritten_shared_kernel, dim3(1), dim3(threads),
                     threads * sizeof(float), 0, static_float.get(), static_int.get(),
                     dynamic_float.get(), int(threads));
  *got = dynamic_float.download();
}

#if defined(__SANITIZE_ADDRESS__)
// Under AddressSanitizer the read aborts the child, and its report must name the error kind and
// the kernel.
TEST_F(BlockTest, ReadsPastTheDynamicSharedSizeAreReported) {
  std::vector<float> got;
  EXPECT_DEATH(read_past_dynamic_shared_memory(&got),
               AllOf(HasSubstr("AddressSanitizer: use-after-poison"),
                     HasSubstr("unwritten_shared_kernel")));
}
#else
// Without AddressSanitizer the same read goes on, and every value read past the size must be the
// poison bits.
TEST_F(BlockTest, ReadsPastTheDynamicSharedSizeArePoisoned) {
  std::vector<float> got;
  read_past_dynamic_shared_memory(&got);
  for (float v : got) EXPECT_EQ(float_bits(v), 0x7FFF7FFFu);
}
#endif

// Google Test runs suites whose names end in DeathTest before the others, ahead of the threads
// those start.
class BlockDeathTest : public BlockTest {};

// The launch is expected to end the child process, so out is never read back.
void run_divergent_barrier() {
  DeviceArray<int> out(64);
  hipLaunchKernelGGL(test_kernels::divergent_barrier_kernel, dim3(1), dim3(64), 0, 0, out.get());
}

// A block's threads meet at one barrier; two __syncthreads are two barriers.
TEST_F(BlockDeathTest, ThreadsAtDifferentBarriersAreAnError) {
  // MatchesRegex must match the whole message, so (.|\n)* allows any lines around the two threads
  // named, each with its thread index and the file and line of its __syncthreads.
  EXPECT_DEATH(
      run_divergent_barrier(),
      AllOf(HasSubstr("kernel test_kernels::divergent_barrier_kernel, block (0,0,0): threads of "
                      "one block reached different __syncthreads"),
            MatchesRegex("(.|\n)*thread \\([0-9]+,0,0\\) at platform/tests/kernels/"
                         "test_kernels.hip:[0-9]+ \\(__syncthreads\\), thread \\([0-9]+,0,0\\) at "
                         "platform/tests/kernels/test_kernels.hip:[0-9]+ \\(__syncthreads\\)(.|\n)*")));
}

}  // namespace
}  // namespace platform_tests
