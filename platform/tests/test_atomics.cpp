// Atomics under contention from many blocks running on all workers at once.
#include <algorithm>
#include <climits>
#include <string>
#include <vector>

#include "kernels/test_kernels.h"
#include "test_support.h"

namespace platform_tests {
namespace {

using test_kernels::AtomicTotals;

class AtomicsTest : public PlatformTest, public ::testing::WithParamInterface<dim3> {};

// Every read-modify-write is one indivisible step: no update is lost, the
// values atomicAdd and atomicExch hand back are each seen exactly once, and
// atomicMax/atomicMin end at the extreme of all values.
TEST_P(AtomicsTest, NoUpdateIsLostUnderContention) {
  const unsigned blocks = GetParam().x, threads = GetParam().y;
  const unsigned n = blocks * threads;

  AtomicTotals start{};
  start.add_unsigned = 0xFFFF0000u;  // wraps around
  start.add_ull = 0xFFFFFFFFull;     // carries into the high word
  start.max_int = INT_MIN;
  start.min_int = INT_MAX;
  start.max_unsigned = 0;
  start.min_unsigned = UINT_MAX;
  start.max_ull = 0;
  start.min_ull = ~0ull;
  DeviceArray<AtomicTotals> totals(std::vector<AtomicTotals>{start});
  DeviceArray<int> add_old(n, -1), exch_old(n, -1), block_counts(blocks, -1);

  hipLaunchKernelGGL(test_kernels::atomic_contention_kernel, dim3(blocks), dim3(threads), 0, 0,
                     totals.get(), add_old.get(), exch_old.get(), block_counts.get());
  ASSERT_EQ(hipGetLastError(), hipSuccess);

  const AtomicTotals got = totals.download()[0];
  EXPECT_EQ(got.add_int, int(n));
  EXPECT_EQ(got.add_unsigned, 0xFFFF0000u + 3u * n);
  EXPECT_EQ(got.add_ull, 0xFFFFFFFFull + n * ((1ull << 32) + 1));
  EXPECT_EQ(got.add_float, float(n));  // every partial sum is exact
  EXPECT_EQ(got.add_double, 0.25 * n);
  EXPECT_EQ(got.cas_int, int(2 * n));
  EXPECT_EQ(got.cas_ull, n * ((1ull << 33) + 1));

  int max_int = INT_MIN, min_int = INT_MAX;
  unsigned max_u = 0, min_u = UINT_MAX;
  for (unsigned t = 0; t < n; ++t) {
    const int key = test_kernels::atomic_key(t);
    max_int = std::max(max_int, key);
    min_int = std::min(min_int, key);
    max_u = std::max(max_u, unsigned(key));
    min_u = std::min(min_u, unsigned(key));
  }
  EXPECT_EQ(got.max_int, max_int);
  EXPECT_EQ(got.min_int, min_int);
  EXPECT_EQ(got.max_unsigned, max_u);
  EXPECT_EQ(got.min_unsigned, min_u);
  EXPECT_EQ(got.max_ull, (unsigned long long)max_u << 24);
  EXPECT_EQ(got.min_ull, (unsigned long long)min_u << 24);

  // atomicAdd(+1) handed out 0 .. n-1 once each.
  std::vector<int> olds = add_old.download();
  std::sort(olds.begin(), olds.end());
  for (unsigned i = 0; i < n; ++i) ASSERT_EQ(olds[i], int(i)) << "atomicAdd results";

  // atomicExch: the start value and every thread's value, each once, are
  // either handed back to some thread or left in place.
  std::vector<int> seen = exch_old.download();
  seen.push_back(got.exch_int);
  std::sort(seen.begin(), seen.end());
  for (unsigned i = 0; i <= n; ++i) ASSERT_EQ(seen[i], int(i)) << "atomicExch results";

  // atomicAdd on a __shared__ counter, per block.
  for (int count : block_counts.download()) ASSERT_EQ(count, int(threads));
}

// A 16-bit compare-and-swap changes its own two bytes only: the two halves
// of a word count apart, and no update is lost.
TEST_P(AtomicsTest, SixteenBitCompareAndSwapKeepsToItsHalfOfTheWord) {
  const unsigned blocks = GetParam().x, threads = GetParam().y;
  DeviceArray<unsigned short> counters(std::vector<unsigned short>{0xFF00, 7});
  hipLaunchKernelGGL(test_kernels::half_word_cas_kernel, dim3(blocks), dim3(threads), 0, 0,
                     counters.get());
  ASSERT_EQ(hipGetLastError(), hipSuccess);
  const unsigned each = blocks * threads / 2;
  EXPECT_EQ(counters.download(),
            (std::vector<unsigned short>{(unsigned short)(0xFF00 + each), (unsigned short)(7 + each)}));
}

// (blocks, threads a block): many short blocks, and fewer long ones.
INSTANTIATE_TEST_SUITE_P(Geometries, AtomicsTest,
                         ::testing::Values(dim3(1000, 64), dim3(240, 256), dim3(16, 1024)),
                         [](const ::testing::TestParamInfo<dim3>& info) {
                           return std::to_string(info.param.x) + "x" + std::to_string(info.param.y);
                         });

}  // namespace
}  // namespace platform_tests
