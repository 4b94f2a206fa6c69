// Blocks of an ordinary launch that wait on each other in memory.  A GPU
// keeps every block within its residency running, so a wait among them
// ends, whatever the waiting loop does between its looks; a wait for a
// block beyond the residency, or for a flag nobody sets, hangs a GPU, and
// here the watchdog names it.  Blocks enter the residency in ascending
// order under every schedule.  Blocks at work are never taken for waiting
// ones, and hold no more OS threads than a launch whose blocks never wait.
// (ctest runs these again with 1 and 2 workers.)
#include <gmock/gmock.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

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
    {wait_kernels::kSpinLock, "a spin lock by atomicCAS"},
};

bool skipped(const Loop& l) { return hiphost::testing::race_detector() && wait_kernels::reads_plainly(l.loop); }

// Blocks of 64 threads one CU holds at once.
int residency_of_one_cu() {
  if (!hiphost::testing::set_device_property("multiProcessorCount", 1)) std::abort();
  return resident_blocks(flag_wait_kernel, 64, 0);
}

// Launches `blocks` blocks of flag_wait_kernel that wait for `setter`'s
// flag; true when it was set.  `cooperative`: a cooperative launch.
bool flag_wait(int blocks, int setter, int loop, bool cooperative = false) {
  DeviceArray<int> flag(1, 0), polls(blocks + 1, 0);
  if (cooperative) {
    int* flag_ptr = flag.get();
    int* polls_ptr = polls.get();
    void* args[] = {&flag_ptr, &polls_ptr, &setter, &loop};
    if (hipLaunchCooperativeKernel(flag_wait_kernel, dim3(blocks), dim3(64), args, 0, nullptr) != hipSuccess)
      return false;
  } else {
    hipLaunchKernelGGL(flag_wait_kernel, dim3(blocks), dim3(64), 0, nullptr, flag.get(), polls.get(), setter,
                       loop);
  }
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

// ---- work ---------------------------------------------------------------------------

// A field of /proc/self/status ("Threads", "VmPeak" in kB).
long process_status(const char* field) {
  std::ifstream status("/proc/self/status");
  const std::string key = std::string(field) + ":";
  for (std::string line; std::getline(status, line);)
    if (line.compare(0, key.size(), key) == 0) return std::stol(line.substr(key.size()));
  return -1;
}

// The most OS threads the process had while `body` ran, but the sampler's.
template <class Body>
long peak_threads(Body body) {
  std::atomic<bool> stop{false};
  std::atomic<long> peak{0};
  std::thread sampler([&] {
    do {
      peak = std::max(peak.load(), process_status("Threads") - 1);
      usleep(1000);
    } while (!stop);
  });
  while (peak == 0) usleep(100);
  body();
  stop = true;
  sampler.join();
  return peak;
}

struct Work {
  int loop;
  const char* name;
};
constexpr Work kWork[] = {
    {wait_kernels::kLoadThenCas, "load-then-CAS accumulates into four words"},
    {wait_kernels::kStoreSame, "atomic stores and exchanges of the value already there"},
    {wait_kernels::kOrSetBit, "atomicOr of a bit already set"},
    {wait_kernels::kLoadInput, "atomic loads of a read-only input among compute"},
};

// `blocks` blocks of 64 threads run loop `w` for about `seconds` in all
// (each block its share of the workers' time) under a watchdog of 1 s.
// True when the launch finished with the loop's results and held no more
// OS threads than a launch of the same grid that never waits.
bool work_finishes(const Work& w, int blocks, double seconds) {
  hiphost::testing::set_watchdog_seconds(1);
  constexpr int kData = (1 << 20) + 1;
  DeviceArray<unsigned> words(4, w.loop == wait_kernels::kOrSetBit ? 1u : 0u), data(kData, 1u);
  DeviceArray<unsigned long long> done(2, 0ull);
  const int workers = hiphost::testing::worker_count();
  const double turns = double((blocks + workers - 1) / workers);  // blocks a worker runs in turn
  auto launch = [&](long long ticks) {
    hipLaunchKernelGGL(wait_kernels::working_kernel, dim3(blocks), dim3(64), 0, nullptr, w.loop, words.get(),
                       data.get(), kData, ticks, done.get());
    return hipGetLastError() == hipSuccess;
  };
  if (!launch(0)) return false;  // never waits; starts the workers and the watchdog
  const long never_waits = process_status("Threads");
  bool launched = false;
  const long peak = peak_threads([&] { launched = launch((long long)(seconds / turns * 1000 * wall_clock_khz())); });
  const std::vector<unsigned long long> counts = done.download();
  bool results = counts[0] > 0;
  if (w.loop == wait_kernels::kLoadThenCas) {
    unsigned long long sum = 0;
    for (unsigned v : words.download()) sum += v;
    results = results && sum == counts[0];
  } else if (w.loop == wait_kernels::kStoreSame) {
    for (unsigned v : data.download()) results = results && v == 1;
  } else if (w.loop == wait_kernels::kOrSetBit) {
    for (unsigned v : words.download()) results = results && v == 1;
  } else {
    results = results && counts[1] == counts[0];
  }
  if (peak > never_waits)
    std::fprintf(stderr, "%ld OS threads, %ld for a launch that never waits\n", peak, never_waits);
  return launched && results && peak <= never_waits;
}

TEST_F(BlockWaitTest, WorkThatFindsWhatItsBlockLeftIsNeverTakenForAWait) {
  for (const Work& w : kWork) {
    for (int blocks : {1, 256}) {
      EXPECT_FINISHES([&] { return work_finishes(w, blocks, 3.0); }, 120)
          << w.name << ", " << blocks << " blocks";
    }
  }
}

// 2,048 blocks of compute in registers, without barriers and with a loop
// of a thousand barrier rounds, every 1,024th block spending 3 s in one
// pass: they hold the worker threads, one helper at most for each slow
// block (whose turn the turn timer takes while blocks wait to start), and
// no more than 2 GB of address space more than before the launch.
TEST_F(BlockWaitTest, ComputeOnlyBlocksHoldTheThreadsOfALaunchThatNeverWaits) {
  constexpr int kBlocks = 2048, kSlowEvery = 1024, kWork = 12000000;
  for (int rounds : {0, 1000}) {
    EXPECT_FINISHES([&] {
      DeviceArray<float> out(kBlocks, 0.0f);
      auto launch = [&](int work, long long slow_ticks) {
        hipLaunchKernelGGL(wait_kernels::compute_kernel, dim3(kBlocks), dim3(64), 0, nullptr, out.get(), rounds,
                           work, kSlowEvery, slow_ticks);
        return hipGetLastError() == hipSuccess;
      };
      if (!launch(1, 0)) return false;  // starts the workers and the watchdog
      const long never_waits = process_status("Threads");
      // Growth of the peak, not the peak itself: a sanitizer's shadow
      // reserves terabytes before any launch.
      const long address_space_before_kb = process_status("VmPeak");
      bool launched = false;
      const long peak = peak_threads([&] { launched = launch(kWork, 3000 * wall_clock_khz()); });
      const long address_space_kb = process_status("VmPeak") - address_space_before_kb;
      std::fprintf(stderr, "%ld OS threads (%ld for a launch that never waits), VmPeak grew %ld MB\n",
                   peak, never_waits, address_space_kb / 1024);
      for (float v : out.download())
        if (!(v > 0)) return false;
      return launched && peak <= never_waits + kBlocks / kSlowEvery && address_space_kb <= 2L << 20;
    }, 300) << rounds << " barrier rounds";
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

// A spin lock by exchange, on a lock nobody gives back, exchanges the
// value already there: work, as this layer tells it.  No block starts or
// ends, passes a grid barrier or finds a word another block changed, and
// the watchdog names it after ten times its time, saying what it counted.
TEST_F(BlockWaitDeathTest, AWaitThatLooksLikeWorkIsNamedWhenNothingButWorkGoesOn) {
  EXPECT_DEATH(
      {
        prepare_hang("ascending");
        flag_wait(hiphost::testing::worker_count() + 1, -1, wait_kernels::kExchangeLock);
      },
      AllOf(HasSubstr(kNamed),
            HasSubstr("made no progress for 10.0 s: no block started or ended, passed a grid barrier or "
                      "found a word another block changed; its blocks went on only by work of their own, "),
            ::testing::ContainsRegex("own, [1-9][0-9]* passes of it"),
            ::testing::Not(HasSubstr("volatile loads"))));
}

// A lone block takes a lock by compare-and-swap, reads a flag nobody sets
// and gives the lock back by a volatile store, over and over: every take
// finds the lock changed since the block last took it, by the block's own
// store, which is no news to it.  No other block runs to have changed it,
// so the backstop names the launch after ten times the watchdog's time,
// ordinary or cooperative.
TEST_F(BlockWaitDeathTest, ALoneBlockThatHandsALockToItselfIsNamedByTheBackstop) {
  if (hiphost::testing::race_detector()) GTEST_SKIP() << "plain stores to an atomic's word";
  for (bool cooperative : {false, true}) {
    EXPECT_DEATH(
        {
          prepare_hang("ascending");
          hiphost::testing::set_watchdog_seconds(0.5);
          flag_wait(1, -1, wait_kernels::kLockReleasedByStore, cooperative);
        },
        AllOf(HasSubstr(kNamed), HasSubstr(cooperative ? "block 64,1,1, cooperative)" : "block 64,1,1)"),
              HasSubstr("made no progress for 5.0 s: no block started or ended, passed a grid barrier or "
                        "found a word another block changed; its blocks went on only by work of their own, "),
              ::testing::ContainsRegex("own, [1-9][0-9]* passes of it")))
        << (cooperative ? "cooperative" : "ordinary");
  }
}

// Blocks spin in volatile loads on a flag nobody sets, one more than the
// workers: the turn timer stops one after a second of its CPU time (a
// watchdog of 10 s leaves room for a busy machine), and the report says so.
TEST_F(BlockWaitDeathTest, TheReportNamesAThreadTheTurnTimerStopped) {
  if (hiphost::testing::race_detector()) GTEST_SKIP() << "plain loads of an atomic's word";
  EXPECT_DEATH(
      {
        prepare_hang("ascending");
        hiphost::testing::set_watchdog_seconds(10);
        flag_wait(hiphost::testing::worker_count() + 1, -1, wait_kernels::kVolatileLoads);
      },
      AllOf(HasSubstr(kNamed), HasSubstr("thread (0,0,0) was stopped by the turn timer")));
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
