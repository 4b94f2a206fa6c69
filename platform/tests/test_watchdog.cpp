// Launches that can never finish end the process with a report that names
// the kernel and where its threads wait, instead of hanging.  Each runs in a
// child process (death test) with a short watchdog.
#include <gmock/gmock.h>

#include "kernels/test_kernels.h"
#include "test_support.h"

namespace platform_tests {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;

class WatchdogDeathTest : public PlatformTest {};

// Blocks of a cooperative launch wait at a counter for one block more than
// the grid has.
void run_never_arriving_rendezvous() {
  hiphost::testing::set_watchdog_seconds(1);
  use_small_device(2);
  int* counter = nullptr;
  if (hipMalloc(&counter, sizeof(int)) != hipSuccess || hipMemset(counter, 0, sizeof(int)) != hipSuccess)
    return;
  void* args[] = {&counter};
  (void)hipLaunchCooperativeKernel(test_kernels::never_arriving_kernel, dim3(6), dim3(64), args, 0,
                                   nullptr);
}

TEST_F(WatchdogDeathTest, ReportsBlocksSpinningOnACounterThatNeverArrives) {
  EXPECT_DEATH(run_never_arriving_rendezvous(),
               AllOf(HasSubstr("hiphost watchdog: kernel test_kernels::never_arriving_kernel"),
                     HasSubstr("cooperative"), HasSubstr("made no progress"),
                     HasSubstr("1 spinning in atomicCAS"), HasSubstr("63 __syncthreads")));
}

// The same in an ordinary launch of more blocks than workers, all resident:
// the report names every block the launch holds, parked ones too.
void run_never_arriving_ordinary_launch() {
  hiphost::testing::set_watchdog_seconds(1);
  use_small_device(2);
  int* counter = nullptr;
  if (hipMalloc(&counter, sizeof(int)) != hipSuccess || hipMemset(counter, 0, sizeof(int)) != hipSuccess)
    return;
  const unsigned blocks = unsigned(hiphost::testing::worker_count()) + 3;
  hipLaunchKernelGGL(test_kernels::never_arriving_kernel, dim3(blocks), dim3(64), 0, nullptr, counter);
}

TEST_F(WatchdogDeathTest, ReportsEveryBlockAnOrdinaryLaunchHolds) {
  const std::string last = "block (" + std::to_string(hiphost::testing::worker_count() + 2) + ",0,0)";
  EXPECT_DEATH(run_never_arriving_ordinary_launch(),
               AllOf(HasSubstr("hiphost watchdog: kernel test_kernels::never_arriving_kernel"),
                     HasSubstr("made no progress"), HasSubstr("block (0,0,0)"), HasSubstr(last),
                     HasSubstr("1 spinning in atomicCAS")));
}

// Every block but one waits at the grid barrier; the one spins on a flag.
void run_grid_sync_straggler() {
  hiphost::testing::set_watchdog_seconds(1);
  use_small_device(2);
  int* flag = nullptr;
  if (hipMalloc(&flag, sizeof(int)) != hipSuccess || hipMemset(flag, 0, sizeof(int)) != hipSuccess)
    return;
  void* args[] = {&flag};
  (void)hipLaunchCooperativeKernel(test_kernels::grid_sync_straggler_kernel, dim3(4), dim3(64),
                                   args, 0, nullptr);
}

TEST_F(WatchdogDeathTest, ReportsBlocksWaitingAtTheGridBarrier) {
  EXPECT_DEATH(run_grid_sync_straggler(),
               AllOf(HasSubstr("kernel test_kernels::grid_sync_straggler_kernel"),
                     HasSubstr("spinning in atomicAdd"), HasSubstr("grid sync")));
}

// Inside one block: a thread spins on a flag that another thread sets only
// after a barrier the spinning thread never reaches.
void run_in_block_deadlock() {
  hiphost::testing::set_watchdog_seconds(1);
  int* unused = nullptr;
  hipLaunchKernelGGL(test_kernels::in_block_deadlock_kernel, dim3(1), dim3(64), 0, 0, unused);
}

TEST_F(WatchdogDeathTest, ReportsADeadlockInsideABlock) {
  EXPECT_DEATH(run_in_block_deadlock(),
               AllOf(HasSubstr("kernel test_kernels::in_block_deadlock_kernel"),
                     HasSubstr("block (0,0,0)"), HasSubstr("1 spinning in atomicAdd"),
                     HasSubstr("63 __syncthreads in __syncthreads")));
}

// A grid barrier needs a cooperative launch.
void run_grid_sync_outside_cooperative_launch() {
  int* unused = nullptr;
  hipLaunchKernelGGL(test_kernels::grid_sync_outside_cooperative_kernel, dim3(2), dim3(64), 0, 0,
                     unused);
}

TEST_F(WatchdogDeathTest, GridSyncOutsideACooperativeLaunchAborts) {
  EXPECT_DEATH(run_grid_sync_outside_cooperative_launch(),
               HasSubstr("grid_sync_outside_cooperative_kernel: grid sync outside a cooperative launch"));
}

}  // namespace
}  // namespace platform_tests
