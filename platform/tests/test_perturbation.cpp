// Schedule perturbation: a seed changes the order in which the threads of a
// block run, reproducibly; seed 0 is the plain schedule.  (Every other test
// also runs under perturbation as "perturbed.<test>".)
#include <vector>

#include "kernels/test_kernels.h"
#include "test_support.h"

namespace platform_tests {
namespace {

// The order in which the 256 threads of one block take a ticket after a
// barrier: what atomicAdd(+1) handed each thread.
std::vector<int> ticket_order(uint64_t seed) {
  hiphost::testing::set_schedule_perturbation(seed);
  const unsigned threads = 256;
  test_kernels::AtomicTotals start{};
  DeviceArray<test_kernels::AtomicTotals> totals(std::vector<test_kernels::AtomicTotals>{start});
  DeviceArray<int> tickets(threads, -1), exch_old(threads), block_counts(1);
  hipLaunchKernelGGL(test_kernels::atomic_contention_kernel, dim3(1), dim3(threads), 0, 0,
                     totals.get(), tickets.get(), exch_old.get(), block_counts.get());
  EXPECT_EQ(hipGetLastError(), hipSuccess);
  return tickets.download();
}

TEST_F(PlatformTest, PerturbationReordersThreadsReproducibly) {
  const std::vector<int> plain = ticket_order(0);
  EXPECT_EQ(ticket_order(0), plain);
  const std::vector<int> one = ticket_order(1);
  const std::vector<int> two = ticket_order(2);
  EXPECT_EQ(ticket_order(1), one) << "the same seed, the same interleaving";
  EXPECT_NE(one, plain);
  EXPECT_NE(two, one);
}

}  // namespace
}  // namespace platform_tests
