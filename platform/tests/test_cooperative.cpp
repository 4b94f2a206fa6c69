// Residency: the occupancy query, cooperative launches with grid barriers
// across every resident block, the cooperative launch limit, and blocks that
// meet at counters in global memory and spin.
#include <dirent.h>

#include <string>
#include <thread>
#include <vector>

#include "kernels/test_kernels.h"
#include "test_support.h"

namespace platform_tests {
namespace {

class OccupancyTest : public PlatformTest {};

// Blocks per CU without the kernel's registers: a gfx9 CU's 32 waves (4 SIMDs
// of at most 8) over the block's waves, and the CU's 64 KiB of LDS over the
// block's dynamic shared memory.
TEST_F(OccupancyTest, FollowsWaveSlotsAndSharedMemory) {
  const struct {
    int threads;
    size_t shared;
    int blocks;
  } cases[] = {{1, 0, 32},         {64, 0, 32},          {65, 0, 16},        {128, 0, 16},
               {256, 0, 8},        {320, 0, 6},          {1000, 0, 2},       {1024, 0, 2},
               {256, 16384, 4},    {64, 65536, 1},       {1024, 40000, 1},   {256, 6000, 8},
               {64, 3000, 21}};
  for (const auto& c : cases) {
    int blocks = -1;
    ASSERT_EQ(hipOccupancyMaxActiveBlocksPerMultiprocessor(&blocks, test_kernels::grid_sync_kernel,
                                                           c.threads, c.shared),
              hipSuccess);
    EXPECT_EQ(blocks, c.blocks) << c.threads << " threads, " << c.shared << " bytes";
  }
  // The rule reads the device's LDS, and its threads a CU as a bound that
  // may lower the 32 waves but never raise them.
  const struct {
    const char* property;
    int value;
    int threads;
    size_t shared;
    int blocks;
  } devices[] = {{"maxThreadsPerMultiProcessor", 1280, 64, 0, 20},
                 {"maxThreadsPerMultiProcessor", 4096, 64, 0, 32},
                 {"maxSharedMemoryPerMultiProcessor", 32768, 64, 16384, 2}};
  for (const auto& d : devices) {
    hiphost::testing::reset_device_properties();
    ASSERT_TRUE(hiphost::testing::set_device_property(d.property, d.value));
    int blocks = -1;
    ASSERT_EQ(hipOccupancyMaxActiveBlocksPerMultiprocessor(&blocks, test_kernels::grid_sync_kernel,
                                                           d.threads, d.shared),
              hipSuccess);
    EXPECT_EQ(blocks, d.blocks) << d.property << " " << d.value;
  }
}

void never_launched(int*) {}

TEST_F(OccupancyTest, RejectsBadArguments) {
  int blocks = 0;
  for (int threads : {0, -1, 1025}) {
    EXPECT_EQ(hipOccupancyMaxActiveBlocksPerMultiprocessor(&blocks, test_kernels::grid_sync_kernel,
                                                           threads, 0),
              hipErrorInvalidValue)
        << threads;
  }
  EXPECT_EQ(hipOccupancyMaxActiveBlocksPerMultiprocessor(nullptr, test_kernels::grid_sync_kernel, 64, 0),
            hipErrorInvalidValue);
  EXPECT_EQ(hipOccupancyMaxActiveBlocksPerMultiprocessor(
                &blocks, reinterpret_cast<const void*>(&never_launched), 64, 0),
            hipErrorInvalidDeviceFunction);
  EXPECT_EQ(hipGetLastError(), hipErrorInvalidDeviceFunction);
}

// ---- cooperative launches -----------------------------------------------------------

// A small device (4 CUs) keeps a launch of every resident block cheap.
class CooperativeTest : public PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    use_small_device(4);
  }
};

hipError_t launch_grid_sync(unsigned blocks, unsigned threads, size_t shared, int* slots,
                            int* errors, int rounds) {
  void* args[] = {&slots, &errors, &rounds};
  return hipLaunchCooperativeKernel(test_kernels::grid_sync_kernel, dim3(blocks), dim3(threads),
                                    args, unsigned(shared), nullptr);
}

// Every resident block passes the grid barrier together, a hundred times
// over: each sees every other block's write from before the barrier.
TEST_F(CooperativeTest, GridSyncAcrossEveryResidentBlock) {
  const struct {
    unsigned threads;
    size_t shared;
  } cases[] = {{64, 0}, {256, 0}, {1024, 0}, {256, 20000}};
  const int rounds = 100;
  for (const auto& c : cases) {
    const int blocks = resident_blocks(test_kernels::grid_sync_kernel, int(c.threads), c.shared);
    ASSERT_GT(blocks, 1);
    DeviceArray<int> slots(blocks, -1), errors(1, 0);
    ASSERT_EQ(launch_grid_sync(blocks, c.threads, c.shared, slots.get(), errors.get(), rounds),
              hipSuccess);
    EXPECT_EQ(errors.download()[0], 0) << blocks << " blocks of " << c.threads;
    const std::vector<int> last = slots.download();
    for (int b = 0; b < blocks; ++b) ASSERT_EQ(last[b], (rounds - 1) * blocks + b);
  }
}

// The same on the full default device (60 CUs), one block a CU.
TEST_F(PlatformTest, GridSyncAcrossTheWholeDefaultDevice) {
  const int blocks = resident_blocks(test_kernels::grid_sync_kernel, 64, 65536);
  ASSERT_EQ(blocks, 60);
  DeviceArray<int> slots(blocks, -1), errors(1, 0);
  ASSERT_EQ(launch_grid_sync(blocks, 64, 65536, slots.get(), errors.get(), 20), hipSuccess);
  EXPECT_EQ(errors.download()[0], 0);
}

// On one CU, without the kernel's registers: the occupancy HIP answers, and
// one block more than it in a cooperative launch fails with
// hipErrorCooperativeLaunchTooLarge and runs nothing (the last error says
// so), while exactly that many run.
TEST_F(CooperativeTest, GridBeyondResidencyIsTooLarge) {
  use_small_device(1);
  const struct {
    unsigned threads;
    size_t shared;
    int resident;
  } cases[] = {{64, 0, 32}, {256, 0, 8}, {1024, 0, 2}, {256, 30000, 2}};
  for (const auto& c : cases) {
    int per_cu = -1;
    ASSERT_EQ(hipOccupancyMaxActiveBlocksPerMultiprocessor(&per_cu, test_kernels::grid_sync_kernel,
                                                           int(c.threads), c.shared),
              hipSuccess);
    ASSERT_EQ(per_cu, c.resident) << c.threads << " threads";
    DeviceArray<int> slots(c.resident + 1, -1), errors(1, 0);
    EXPECT_EQ(launch_grid_sync(c.resident + 1, c.threads, c.shared, slots.get(), errors.get(), 1),
              hipErrorCooperativeLaunchTooLarge);
    EXPECT_EQ(hipGetLastError(), hipErrorCooperativeLaunchTooLarge);
    EXPECT_EQ(slots.download(), std::vector<int>(c.resident + 1, -1)) << "the kernel ran";
    EXPECT_EQ(launch_grid_sync(c.resident, c.threads, c.shared, slots.get(), errors.get(), 1),
              hipSuccess);
    EXPECT_EQ(errors.download()[0], 0);
    EXPECT_EQ(hipGetLastError(), hipSuccess);
  }
  use_small_device(4);  // the limit scales with the CUs
  DeviceArray<int> slots(481, -1), errors(1, 0);  // room for the larger grid below
  EXPECT_EQ(launch_grid_sync(129, 64, 0, slots.get(), errors.get(), 1), hipErrorCooperativeLaunchTooLarge);
  hiphost::testing::reset_device_properties();  // 60 CUs: 480 blocks of 256
  EXPECT_EQ(launch_grid_sync(481, 256, 0, slots.get(), errors.get(), 1),
            hipErrorCooperativeLaunchTooLarge);
  (void)hipGetLastError();
}

// Dynamic and static shared memory stay each block's own while all blocks
// are resident at once.
TEST_F(CooperativeTest, SharedMemoryIsPerBlockWhileAllBlocksAreResident) {
  ASSERT_TRUE(hiphost::testing::set_device_property("multiProcessorCount", 8));
  const int dynamic_ints = 4096;
  const size_t shared = dynamic_ints * sizeof(int);
  const int blocks = resident_blocks(test_kernels::cooperative_shared_kernel, 256, shared);
  ASSERT_EQ(blocks, 24) << "16 KiB dynamic and a 1 KiB static tile: 3 blocks a CU";
  DeviceArray<int> errors(1, 0);
  int* e = errors.get();
  int ints = dynamic_ints;
  void* args[] = {&e, &ints};
  ASSERT_EQ(hipLaunchCooperativeKernel(test_kernels::cooperative_shared_kernel, dim3(blocks),
                                       dim3(256), args, unsigned(shared), nullptr),
            hipSuccess);
  EXPECT_EQ(errors.download()[0], 0);
}

// ---- long cooperative launches ----------------------------------------------------------

// No block of a cooperative launch ends before the kernel does.  Kernels
// whose blocks go on at grid barriers, or by atomics that find a word
// another block wrote (a token handed round, a lock handed from block to
// block, a counter of work items), run to their end under a watchdog of 1 s
// however long they run: here 12 s, past ten times the watchdog's time.
// (They do not depend on the order of threads or blocks: ctest runs them
// under the default schedule only.)
enum class LongKernel { GridBarriers, TokenRing, LockReleasedByAtomic, LockReleasedByStore, WorkCounter };
class LongCooperativeTest : public CooperativeTest, public ::testing::WithParamInterface<LongKernel> {};

constexpr int kLongBlocks = 8;

template <class Kernel>
bool launch_long(Kernel kernel, void** args) {
  return hipLaunchCooperativeKernel(kernel, dim3(kLongBlocks), dim3(64), args, 0, nullptr) == hipSuccess;
}

// A launch of 8 blocks of 64 threads for 12 s under a watchdog of 1 s;
// true when it finished with the kernel's results.
bool runs_for_twelve_seconds(LongKernel kernel) {
  hiphost::testing::set_watchdog_seconds(1);
  long long ticks = 12000 * wall_clock_khz();
  switch (kernel) {
    case LongKernel::GridBarriers: {
      DeviceArray<int> slots(kLongBlocks, -1), errors(1, 0), rounds(1, 0);
      int* slots_ptr = slots.get();
      int* errors_ptr = errors.get();
      int* rounds_ptr = rounds.get();
      void* args[] = {&slots_ptr, &errors_ptr, &rounds_ptr, &ticks};
      if (!launch_long(test_kernels::grid_sync_for_kernel, args)) return false;
      const int ran = rounds.download()[0];
      std::fprintf(stderr, "%d rounds of grid barriers\n", ran);
      const std::vector<int> last = slots.download();
      for (int b = 0; b < kLongBlocks; ++b)
        if (last[b] != (ran - 1) * kLongBlocks + b) return false;
      return ran > 1 && errors.download()[0] == 0;
    }
    case LongKernel::TokenRing: {
      DeviceArray<int> token(1, 0), visits(kLongBlocks, 0);
      int* token_ptr = token.get();
      int* visits_ptr = visits.get();
      void* args[] = {&token_ptr, &visits_ptr, &ticks};
      if (!launch_long(test_kernels::token_ring_kernel, args)) return false;
      const int passes = -token.download()[0] - 1;  // the count the last holder found
      std::fprintf(stderr, "%d passes of the token\n", passes);
      const std::vector<int> got = visits.download();
      for (int b = 0; b < kLongBlocks; ++b)
        if (got[b] != (passes - b + kLongBlocks - 1) / kLongBlocks) return false;
      return passes > kLongBlocks;
    }
    default: {
      int use = kernel == LongKernel::LockReleasedByAtomic  ? test_kernels::kLockReleasedByAtomic
                : kernel == LongKernel::LockReleasedByStore ? test_kernels::kLockReleasedByStore
                                                            : test_kernels::kWorkCounter;
      DeviceArray<int> word(1, 0), total(1, 0), takes(kLongBlocks, 0);
      int* word_ptr = word.get();
      int* total_ptr = total.get();
      int* takes_ptr = takes.get();
      void* args[] = {&use, &word_ptr, &total_ptr, &takes_ptr, &ticks};
      if (!launch_long(test_kernels::shared_word_kernel, args)) return false;
      long long taken = 0;
      for (int t : takes.download()) taken += t;
      std::fprintf(stderr, "%lld takes of the word\n", taken);
      const int counted = use == test_kernels::kWorkCounter ? word.download()[0] : total.download()[0];
      return taken > kLongBlocks && counted == taken &&
             (use == test_kernels::kWorkCounter || word.download()[0] == 0);
    }
  }
}

TEST_P(LongCooperativeTest, RunsToItsEndUnderAShortWatchdog) {
  const LongKernel kernel = GetParam();
  if (kernel == LongKernel::LockReleasedByStore && hiphost::testing::race_detector())
    GTEST_SKIP() << "plain stores to an atomic's word";
  EXPECT_FINISHES([kernel] { return runs_for_twelve_seconds(kernel); }, 60);
}

INSTANTIATE_TEST_SUITE_P(Kernels, LongCooperativeTest,
                         ::testing::Values(LongKernel::GridBarriers, LongKernel::TokenRing,
                                           LongKernel::LockReleasedByAtomic, LongKernel::LockReleasedByStore,
                                           LongKernel::WorkCounter),
                         [](const ::testing::TestParamInfo<LongKernel>& info) {
                           switch (info.param) {
                             case LongKernel::GridBarriers: return std::string("GridBarriers");
                             case LongKernel::TokenRing: return std::string("TokenRing");
                             case LongKernel::LockReleasedByAtomic: return std::string("LockReleasedByAtomic");
                             case LongKernel::LockReleasedByStore: return std::string("LockReleasedByStore");
                             case LongKernel::WorkCounter: return std::string("WorkCounter");
                           }
                           return std::string("?");
                         });

// ---- blocks that meet at counters in global memory --------------------------------------

struct RendezvousCase {
  unsigned threads;
  bool wait_with_cas;
  bool all_threads_wait;
};

class RendezvousTest : public CooperativeTest,
                       public ::testing::WithParamInterface<RendezvousCase> {};

// Arrival by atomicAdd and a spin on an atomic read, with two counters and a
// two-half workspace used in turn: every block reads every block's value of
// the round, round after round.
TEST_P(RendezvousTest, EveryBlockSeesEveryArrival) {
  const RendezvousCase c = GetParam();
  const int rounds = 40;
  const int blocks = resident_blocks(test_kernels::rendezvous_kernel, int(c.threads), 0);
  ASSERT_GT(blocks, 1);
  DeviceArray<int> counters(2, 0), workspace(2 * blocks, 0), out(rounds * blocks, -1);
  int* counter_ptr = counters.get();
  int* workspace_ptr = workspace.get();
  int* out_ptr = out.get();
  int rounds_arg = rounds, cas = c.wait_with_cas, all = c.all_threads_wait;
  void* args[] = {&counter_ptr, &workspace_ptr, &out_ptr, &rounds_arg, &cas, &all};
  ASSERT_EQ(hipLaunchCooperativeKernel(test_kernels::rendezvous_kernel, dim3(blocks),
                                       dim3(c.threads), args, 0, nullptr),
            hipSuccess);
  const std::vector<int> got = out.download();
  for (int r = 0; r < rounds; ++r) {
    int want = 0;
    for (int b = 0; b < blocks; ++b) want += test_kernels::rendezvous_value(r, b);
    for (int b = 0; b < blocks; ++b)
      ASSERT_EQ(got[r * blocks + b], want) << "round " << r << " block " << b;
  }
  const std::vector<int> final_counters = counters.download();
  for (int half = 0; half < 2; ++half) {
    const int last = rounds - 2 + half;
    EXPECT_EQ(final_counters[half], ((last >> 1) & 1) == 0 ? blocks : 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Waits, RendezvousTest,
                         ::testing::Values(RendezvousCase{128, true, false},
                                           RendezvousCase{128, false, false},
                                           RendezvousCase{256, true, true},
                                           RendezvousCase{1024, false, true}),
                         [](const ::testing::TestParamInfo<RendezvousCase>& info) {
                           const RendezvousCase& c = info.param;
                           return std::to_string(c.threads) + (c.wait_with_cas ? "_cas" : "_add") +
                                  (c.all_threads_wait ? "_all_threads" : "_thread0");
                         });

// ---- ordinary launches whose blocks wait on each other ---------------------------------

// A GPU keeps every block of a grid within its residency running, so the
// blocks of an ordinary launch may meet at counters in memory; here they do
// whatever the worker count (ctest runs these again with 1 and 2 workers).
class CoResidentLaunchTest : public CooperativeTest {};

TEST_F(CoResidentLaunchTest, BlocksMeetAtCountersRoundAfterRound) {
  const struct {
    unsigned threads;
    int wait_with_cas;
    int all_threads_wait;
  } cases[] = {{256, 0, 0}, {64, 1, 1}};
  const int rounds = 12;
  for (const auto& c : cases) {
    const int blocks = resident_blocks(test_kernels::rendezvous_kernel, int(c.threads), 0);
    ASSERT_GT(blocks, hiphost::testing::worker_count()) << "more blocks than workers";
    DeviceArray<int> counters(2, 0), workspace(2 * blocks, 0), out(rounds * blocks, -1);
    hipLaunchKernelGGL(test_kernels::rendezvous_kernel, dim3(blocks), dim3(c.threads), 0, nullptr,
                       counters.get(), workspace.get(), out.get(), rounds, c.wait_with_cas,
                       c.all_threads_wait);
    ASSERT_EQ(hipGetLastError(), hipSuccess);
    const std::vector<int> got = out.download();
    for (int r = 0; r < rounds; ++r) {
      int want = 0;
      for (int b = 0; b < blocks; ++b) want += test_kernels::rendezvous_value(r, b);
      for (int b = 0; b < blocks; ++b)
        ASSERT_EQ(got[r * blocks + b], want) << blocks << " blocks of " << c.threads << ", round " << r
                                             << ", block " << b;
    }
  }
}

// A block parked while it waits keeps its static and dynamic shared memory
// while the other blocks run.
TEST_F(CoResidentLaunchTest, SharedMemoryIsPerBlockWhileBlocksWait) {
  ASSERT_TRUE(hiphost::testing::set_device_property("multiProcessorCount", 8));
  const int dynamic_ints = 4096;
  const size_t shared = dynamic_ints * sizeof(int);
  const int blocks = resident_blocks(test_kernels::shared_across_wait_kernel, 256, shared);
  ASSERT_EQ(blocks, 24) << "16 KiB dynamic and a 1 KiB static tile: 3 blocks a CU";
  DeviceArray<int> counter(1, 0), errors(1, 0);
  hipLaunchKernelGGL(test_kernels::shared_across_wait_kernel, dim3(blocks), dim3(256), shared,
                     nullptr, counter.get(), errors.get(), dynamic_ints);
  ASSERT_EQ(hipGetLastError(), hipSuccess);
  EXPECT_EQ(counter.download()[0], blocks);
  EXPECT_EQ(errors.download()[0], 0);
}

// Blocks that wait without a spin of their own in every pass: the wait goes
// round a barrier or a shuffle, or is a loop of volatile loads that never
// comes back to the scheduler.  Each such block must let the others run,
// whatever the worker count: one block more than the workers waits for all.
TEST_F(CoResidentLaunchTest, WaitsThroughBarriersShufflesAndVolatileLoadsLetOthersRun) {
  for (int how : {0, 1, 2}) {
    if (how == 2 && hiphost::testing::race_detector()) continue;  // a plain load racing with the atomics
    EXPECT_FINISHES([how] {
      const int blocks = hiphost::testing::worker_count() + 1;
      DeviceArray<int> arrived(1, 0);
      hipLaunchKernelGGL(test_kernels::arrival_wait_kernel, dim3(blocks), dim3(64), 0, nullptr,
                         arrived.get(), blocks, how);
      return hipGetLastError() == hipSuccess && arrived.download()[0] == blocks;
    }, 30) << "wait " << how;
  }
}

int threads_of_process() {
  int count = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (const dirent* e = readdir(d)) count += e->d_name[0] != '.';
    closedir(d);
  }
  return count;
}

// A resident grid whose blocks only add (and so reach a spin point every 64
// atomics) waits for nothing: its blocks run as workers free up, on the
// workers' threads, without parking.
TEST_F(CoResidentLaunchTest, BlocksThatOnlyAddParkNowhere) {
  EXPECT_FINISHES([] {
    const int blocks = resident_blocks(test_kernels::scattered_add_kernel, 64, 0);
    DeviceArray<int> counters(8, 0);
    hipLaunchKernelGGL(test_kernels::scattered_add_kernel, dim3(1), dim3(64), 0, nullptr,
                       counters.get(), 1);  // starts the workers
    const int before = threads_of_process();
    hipLaunchKernelGGL(test_kernels::scattered_add_kernel, dim3(blocks), dim3(64), 0, nullptr,
                       counters.get(), 512);
    const int started = threads_of_process() - before;
    int sum = 0;
    for (int c : counters.download()) sum += c;
    if (started > 2) std::fprintf(stderr, "%d threads started for %d blocks\n", started, blocks);
    return sum == 64 + blocks * 64 * 512 && started <= 2;
  }, 60);
}

// Two devices in one process: a kernel on device 1 waits for a flag that a
// kernel on device 0, launched from another host thread while it waits,
// sets.
TEST_F(PlatformTest, KernelsOfTwoDevicesRunAtOnce) {
  EXPECT_FINISHES([] {
    setenv("HIPHOST_DEVICE_COUNT", "2", 1);
    hiphost::testing::reset_device_properties();
    int count = 0;
    if (hipGetDeviceCount(&count) != hipSuccess || count != 2) return false;
    DeviceArray<int> flag(1, 0);
    int* f = flag.get();
    bool ok = true;
    std::thread waiter([&] {
      ok = ok && hipSetDevice(1) == hipSuccess;
      hipLaunchKernelGGL(test_kernels::wait_then_add_kernel, dim3(1), dim3(64), 0, nullptr, f, 1);
      ok = ok && hipGetLastError() == hipSuccess;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    hipLaunchKernelGGL(test_kernels::wait_then_add_kernel, dim3(1), dim3(64), 0, nullptr, f, 0);
    ok = ok && hipGetLastError() == hipSuccess;
    waiter.join();
    return ok && flag.download()[0] == 2;
  }, 30);
}

}  // namespace
}  // namespace platform_tests
