// Whole-run schedules: the order in which the threads of a block take turns
// decides which races show.  "ascending" runs thread 0 first and lets the
// thread that completes a barrier or warp operation go on; "descending" and
// "random:SEED" run the threads in other orders, so that a race whose
// writer has the lower thread number (or goes on first after a warp
// operation) reads what it should not.
#include <cstring>
#include <string>
#include <vector>

#include "kernels/test_kernels.h"
#include "test_support.h"

namespace platform_tests {
namespace {

class ScheduleTest : public PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    hiphost::testing::set_schedule_perturbation(0);  // the schedules under test, not the run's
  }
};

constexpr int kPoisonInt = 0x7FFF7FFF;  // what unwritten shared memory reads as

std::vector<int> publish(const std::string& schedule, int barrier, unsigned blocks = 3,
                         unsigned threads = 256) {
  EXPECT_TRUE(hiphost::testing::set_schedule(schedule));
  DeviceArray<int> out(blocks * threads, -1);
  hipLaunchKernelGGL(test_kernels::publish_kernel, dim3(blocks), dim3(threads), 0, 0, out.get(),
                     1234, barrier);
  EXPECT_EQ(hipGetLastError(), hipSuccess);
  return out.download();
}

TEST_F(ScheduleTest, NamesAreCheckedAndReadBack) {
  EXPECT_TRUE(hiphost::testing::set_schedule("descending"));
  EXPECT_EQ(hiphost::testing::schedule(), "descending");
  EXPECT_TRUE(hiphost::testing::set_schedule("random"));
  EXPECT_EQ(hiphost::testing::schedule(), "random:1");
  EXPECT_TRUE(hiphost::testing::set_schedule("random:77"));
  EXPECT_EQ(hiphost::testing::schedule(), "random:77");
  EXPECT_FALSE(hiphost::testing::set_schedule("backwards"));
  EXPECT_FALSE(hiphost::testing::set_schedule("random:0"));
  EXPECT_FALSE(hiphost::testing::set_schedule("random:x"));
  EXPECT_EQ(hiphost::testing::schedule(), "random:77") << "a bad name changes nothing";
  EXPECT_TRUE(hiphost::testing::set_schedule("ascending"));
  EXPECT_EQ(hiphost::testing::schedule(), "ascending");
}

// Thread 0 writes, every thread reads, no barrier: thread order alone
// decides.  Ascending hides the race; descending shows it in every thread
// but thread 0; a random order shows it in some.
TEST_F(ScheduleTest, ARaceWithALowerWriterShowsUnderDescendingAndRandomOrder) {
  if (hiphost::testing::race_detector()) GTEST_SKIP() << "races on purpose";
  const unsigned threads = 256;
  for (int v : publish("ascending", 0)) EXPECT_EQ(v, 1234) << "ascending hides this race";
  const std::vector<int> descending = publish("descending", 0);
  for (unsigned i = 0; i < descending.size(); ++i)
    EXPECT_EQ(descending[i], i % threads == 0 ? 1234 : kPoisonInt) << "descending, thread " << i;
  for (const char* seed : {"random:1", "random:2"}) {
    const std::vector<int> random = publish(seed, 0);
    int raced = 0;
    for (int v : random) {
      EXPECT_TRUE(v == 1234 || v == kPoisonInt) << v;
      raced += v == kPoisonInt;
    }
    EXPECT_GT(raced, 0) << seed;
    EXPECT_LT(raced, int(random.size())) << seed;
    EXPECT_EQ(publish(seed, 0), random) << seed << ": the same seed, the same schedule";
  }
  // With the barrier every schedule agrees.
  for (const char* schedule : {"ascending", "descending", "random:3"})
    for (int v : publish(schedule, 1)) EXPECT_EQ(v, 1234) << schedule;
}

// Which lane goes on first after a warp operation: the last to arrive
// (ascending), the highest (descending), or a random one.
TEST_F(ScheduleTest, RandomOrderPicksWhichLaneGoesOnFirstAfterAWarpOperation) {
  if (hiphost::testing::race_detector()) GTEST_SKIP() << "races on purpose";
  const unsigned threads = 256;
  auto run = [&](const char* schedule) {
    EXPECT_TRUE(hiphost::testing::set_schedule(schedule));
    DeviceArray<int> out(threads, -1);
    hipLaunchKernelGGL(test_kernels::publish_after_ballot_kernel, dim3(1), dim3(threads), 0, 0,
                       out.get());
    EXPECT_EQ(hipGetLastError(), hipSuccess);
    return out.download();
  };
  for (const char* schedule : {"ascending", "descending"})
    for (int v : run(schedule)) EXPECT_EQ(v, 64) << schedule << ": lane 63 goes on first";
  int raced = 0;
  for (int v : run("random:5")) raced += v == kPoisonInt;
  EXPECT_GT(raced, 0);
}

// A fence is a point where another thread may run under perturbation, as
// on a GPU where other waves run while one waits for its memory.
TEST_F(ScheduleTest, FencesYieldUnderPerturbation) {
  if (hiphost::testing::race_detector()) GTEST_SKIP() << "races on purpose";
  const unsigned threads = 256;
  auto interleaved = [&] {
    DeviceArray<int> out(threads, -1);
    hipLaunchKernelGGL(test_kernels::fence_interleaving_kernel, dim3(1), dim3(threads), 0, 0,
                       out.get());
    EXPECT_EQ(hipGetLastError(), hipSuccess);
    int n = 0;
    for (int v : out.download()) n += v != 0;
    return n;
  };
  ASSERT_TRUE(hiphost::testing::set_schedule("ascending"));
  EXPECT_EQ(interleaved(), 0) << "without perturbation nothing runs between bump and read";
  hiphost::testing::set_schedule_perturbation(9);
  EXPECT_GT(interleaved(), 0);
  hiphost::testing::set_schedule_perturbation(0);
  EXPECT_TRUE(hiphost::testing::set_schedule("random:9"));
  EXPECT_GT(interleaved(), 0);
}

// Perturbation is a stretch of a run: turning it off goes back to the run's
// schedule, not to ascending.
TEST_F(ScheduleTest, PerturbationEndsInTheRunsSchedule) {
  if (hiphost::testing::race_detector()) GTEST_SKIP() << "races on purpose";
  ASSERT_TRUE(hiphost::testing::set_schedule("descending"));
  hiphost::testing::set_schedule_perturbation(4);
  hiphost::testing::set_schedule_perturbation(0);
  EXPECT_EQ(hiphost::testing::schedule(), "descending");
  const std::vector<int> got = publish("descending", 0, 1, 64);
  EXPECT_EQ(got[1], kPoisonInt);
}

}  // namespace
}  // namespace platform_tests
