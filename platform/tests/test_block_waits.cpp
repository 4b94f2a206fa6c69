// Blocks of an ordinary launch that wait on each other in memory.  A GPU
// keeps every block within its residency running, so a wait among them
// ends, whatever the waiting loop does between its looks; a wait for a
// block beyond the residency, or for a flag nobody sets, hangs a GPU, and
// here the watchdog names it.  Blocks enter the residency in ascending
// order under every schedule.  (ctest runs these again with 1 and 2
// workers.)
#include <gmock/gmock.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "kernels/wait_kernels.h"
#include "test_support.h"

namespace platform_tests {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using wait_kernels::flag_wait_kernel;

struct Loop {
  int loop;
  const char* name;
};
constexpr Loop kLoops[] = {
    {wait_kernels::kCountWithAtomics, "atomics that count"},
    {wait_kernels::kVolatileLoads, "volatile loads"},
    {wait_kernels::kBarriers, "barriers"},
    {wait_kernels::kShuffles, "shuffles"},
    {wait_kernels::kSleeps, "s_sleep"},
    {wait_kernels::kAtomicLoads, "atomic loads"},
};

bool skipped(const Loop& l) { return hiphost::testing::race_detector() && wait_kernels::reads_plainly(l.loop); }

// Blocks of 64 threads one CU holds at once.
int residency_of_one_cu() {
  if (!hiphost::testing::set_device_property("multiProcessorCount", 1)) std::abort();
  return resident_blocks(flag_wait_kernel, 64, 0);
}

// Launches `blocks` blocks of flag_wait_kernel that wait for `setter`'s
// flag; true when it was set.
bool flag_wait(int blocks, int setter, int loop) {
  DeviceArray<int> flag(1, 0), polls(blocks, 0);
  hipLaunchKernelGGL(flag_wait_kernel, dim3(blocks), dim3(64), 0, nullptr, flag.get(), polls.get(), setter,
                     loop);
  return hipGetLastError() == hipSuccess && flag.download()[0] == 1;
}

using BlockWaitTest = PlatformTest;

TEST_F(BlockWaitTest, AWaitForTheLastResidentBlockEndsWhateverTheLoop) {
  for (const Loop& l : kLoops) {
    if (skipped(l)) continue;
    EXPECT_FINISHES([&] {
      const int blocks = hiphost::testing::worker_count() + 1;
      return flag_wait(blocks, blocks - 1, l.loop);
    }, 60) << l.name << ", one block more than the workers";
    EXPECT_FINISHES([&] {
      const int blocks = residency_of_one_cu();
      return flag_wait(blocks, blocks - 1, l.loop);
    }, 60) << l.name << ", a CU's residency";
  }
}

// Every block adds 1 and waits for the grid's count in volatile loads: no
// block comes back to its scheduler until the last has started.  (128
// blocks on 4 CUs: a few seconds; a wait for each block's start that grows
// with the blocks already spinning takes minutes.)
TEST_F(BlockWaitTest, AVolatileGridBarrierOverTheResidencyEnds) {
  if (hiphost::testing::race_detector()) GTEST_SKIP() << "plain loads of an atomic's word";
  EXPECT_FINISHES([] {
    if (!hiphost::testing::set_device_property("multiProcessorCount", 4)) return false;
    const int blocks = resident_blocks(wait_kernels::volatile_grid_barrier_kernel, 64, 0);
    DeviceArray<int> arrived(1, 0);
    hipLaunchKernelGGL(wait_kernels::volatile_grid_barrier_kernel, dim3(blocks), dim3(64), 0, nullptr,
                       arrived.get());
    return hipGetLastError() == hipSuccess && arrived.download()[0] == blocks;
  }, 120);
}

constexpr const char* kSchedules[] = {"ascending", "descending", "random:7"};

// Block b waits for block b - 1, one block beyond the residency: as a GPU
// starts blocks in ascending order, the chain ends under every schedule.
TEST_F(BlockWaitTest, AChainInBlockOrderEndsUnderEverySchedule) {
  for (const char* schedule : kSchedules) {
    EXPECT_FINISHES([&] {
      if (!hiphost::testing::set_schedule(schedule)) return false;
      const int blocks = residency_of_one_cu() + 1;
      DeviceArray<int> done(blocks, 0);
      hipLaunchKernelGGL(wait_kernels::block_chain_kernel, dim3(blocks), dim3(64), 0, nullptr, done.get());
      if (hipGetLastError() != hipSuccess) return false;
      for (int d : done.download())
        if (d != 1) return false;
      return true;
    }, 60) << schedule;
  }
}

// ---- waits a GPU hangs on ------------------------------------------------------

using BlockWaitDeathTest = PlatformTest;

// The child's side: a watchdog of 1 s and an alarm for a hang it misses.
void prepare_hang(const char* schedule) {
  alarm(60);
  hiphost::testing::set_watchdog_seconds(1);
  if (!hiphost::testing::set_schedule(schedule)) std::abort();
}

const char* const kNamed = "hiphost watchdog: kernel wait_kernels::flag_wait_kernel";

TEST_F(BlockWaitDeathTest, AFlagNobodySetsIsNamedWhateverTheLoop) {
  for (const Loop& l : kLoops) {
    if (skipped(l)) continue;
    EXPECT_DEATH(
        {
          prepare_hang("ascending");
          const int blocks = hiphost::testing::worker_count() + 1;
          flag_wait(blocks, -1, l.loop);
        },
        AllOf(HasSubstr(kNamed), HasSubstr("made no progress")))
        << l.name;
  }
}

// The last block, which sets the flag, is one beyond the residency: a GPU
// starts it only when a block ends, which none does.
TEST_F(BlockWaitDeathTest, AWaitForABlockBeyondTheResidencyIsNamedWhateverTheLoop) {
  for (const Loop& l : kLoops) {
    if (skipped(l)) continue;
    EXPECT_DEATH(
        {
          prepare_hang("ascending");
          const int blocks = residency_of_one_cu() + 1;
          flag_wait(blocks, blocks - 1, l.loop);
        },
        AllOf(HasSubstr(kNamed), HasSubstr("made no progress"), HasSubstr("block (0,0,0)")))
        << l.name;
  }
}

TEST_F(BlockWaitDeathTest, AWaitForABlockBeyondTheResidencyIsNamedUnderEverySchedule) {
  for (const char* schedule : kSchedules) {
    EXPECT_DEATH(
        {
          prepare_hang(schedule);
          const int blocks = residency_of_one_cu() + 1;
          flag_wait(blocks, blocks - 1, wait_kernels::kCountWithAtomics);
        },
        AllOf(HasSubstr(kNamed), HasSubstr("made no progress"),
              ::testing::Not(HasSubstr("block (" + std::to_string(32) + ",0,0)"))))
        << schedule;
  }
}

}  // namespace
}  // namespace platform_tests
