// Launches that can never finish end the process with a report that names
// the kernel and where its threads wait, instead of hanging.  Each runs in a
// child process (death test) with a short watchdog.
#include <gmock/gmock.h>
#include <unistd.h>

#include <cstdlib>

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

// The child's side of the launches below: a watchdog of 1 s, the ascending
// schedule (the threads and blocks that would end a wait come last), an
// alarm for a hang that the watchdog misses, a device of `compute_units`
// CUs (0: the default) and a zeroed int of device memory.
int* prepare_hang(int compute_units) {
  alarm(30);
  hiphost::testing::set_watchdog_seconds(1);
  hiphost::testing::set_schedule_perturbation(0);
  hiphost::testing::set_schedule("ascending");
  if (compute_units > 0) hiphost::testing::set_device_property("multiProcessorCount", compute_units);
  int* word = nullptr;
  if (hipMalloc(&word, sizeof(int)) != hipSuccess || hipMemset(word, 0, sizeof(int)) != hipSuccess)
    std::abort();
  return word;
}

// Blocks that wait for a count that never comes, reading it in thread 0 and
// handing it round the block through a barrier: each pass runs every
// thread, yet none goes on.
void run_never_arriving_through_barriers() {
  int* arrived = prepare_hang(2);
  hipLaunchKernelGGL(test_kernels::arrival_wait_kernel, dim3(3), dim3(64), 0, nullptr, arrived, 4, 0);
}

TEST_F(WatchdogDeathTest, ReportsAWaitThatGoesRoundABarrier) {
  EXPECT_DEATH(run_never_arriving_through_barriers(),
               AllOf(HasSubstr("hiphost watchdog: kernel test_kernels::arrival_wait_kernel"),
                     HasSubstr("made no progress"), HasSubstr("block (2,0,0)")));
}

// Beyond residency (1 CU holds 2 blocks of 1024 threads), blocks 0 and 1
// wait for block 2, which a GPU starts only once one of them has ended.
void run_wait_for_a_block_beyond_residency() {
  int* flag = prepare_hang(1);
  hipLaunchKernelGGL(test_kernels::wait_for_last_block_kernel, dim3(3), dim3(1024), 0, nullptr, flag);
}

TEST_F(WatchdogDeathTest, ReportsAWaitForABlockBeyondResidency) {
  EXPECT_DEATH(run_wait_for_a_block_beyond_residency(),
               AllOf(HasSubstr("hiphost watchdog: kernel test_kernels::wait_for_last_block_kernel"),
                     HasSubstr("block (0,0,0)"), HasSubstr("block (1,0,0)"),
                     ::testing::Not(HasSubstr("block (2,0,0)"))));
}

// Thread 0 waits for thread 64 of its block in a loop of volatile loads: the
// two share an OS thread here, so the wait never ends, and the report says
// so and where.
void run_wave_flag_wait() {
  int* flag = prepare_hang(0);
  hipLaunchKernelGGL(test_kernels::wave_flag_wait_kernel, dim3(1), dim3(128), 0, nullptr, flag);
}

TEST_F(WatchdogDeathTest, NamesAVolatileWaitForAThreadOfTheSameBlock) {
  EXPECT_DEATH(run_wave_flag_wait(),
               AllOf(HasSubstr("hiphost watchdog: kernel test_kernels::wave_flag_wait_kernel"),
                     HasSubstr("thread (0,0,0) has reached no barrier, warp operation or atomic"),
                     HasSubstr("test_kernels.hip:"), HasSubstr("loop of plain or volatile loads")));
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
