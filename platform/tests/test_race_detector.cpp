// The race detector (the build configured with HIPHOST_RACE_DETECTOR): two
// accesses of different GPU threads to one byte, at least one a write and
// not both atomic, that no barrier, warp operation, grid sync or fence
// orders stop the run with a report naming both threads and places.
#include <gmock/gmock.h>

#include <string>
#include <vector>

#include "kernels/test_kernels.h"
#include "test_support.h"

namespace platform_tests {
namespace {

using ::testing::ContainsRegex;

class RaceDetectorTest : public PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    if (!hiphost::testing::race_detector()) GTEST_SKIP() << "the race-detector build only";
  }
};
using RaceDetectorDeathTest = RaceDetectorTest;

std::vector<int> run_pattern(int pattern, unsigned blocks, unsigned threads) {
  DeviceArray<int> data(1 + blocks, 0);
  DeviceArray<int> out(blocks * threads, 0);
  hipLaunchKernelGGL(test_kernels::race_pattern_kernel, dim3(blocks), dim3(threads), 0, 0,
                     data.get(), out.get(), pattern);
  EXPECT_EQ(hipGetLastError(), hipSuccess);
  return out.download();
}

TEST_F(RaceDetectorTest, AccessesThatSomethingOrdersPass) {
  const unsigned blocks = 5;
  EXPECT_EQ(run_pattern(test_kernels::kBlocksAddAtomically, blocks, 64)[0], 0);
  EXPECT_EQ(run_pattern(test_kernels::kLastBlockWithFences, blocks, 64)[0],
            int(blocks * (blocks + 1) / 2));
  const std::vector<int> lanes = run_pattern(test_kernels::kLanesAfterShuffle, blocks, 128);
  for (unsigned b = 0; b < blocks; ++b) EXPECT_EQ(lanes[b], 8) << "block " << b;
  const std::vector<int> exited = run_pattern(test_kernels::kExitedWriter, blocks, 128);
  for (unsigned i = 0; i < exited.size(); ++i)
    if (i % 128 != 0) EXPECT_EQ(exited[i], 11) << i;
  // Bytes of one word written by different threads, and shared memory that
  // the blocks run on one OS thread use in turn.
  const std::vector<int> bytes = run_pattern(test_kernels::kNeighbourBytes, blocks, 256);
  for (unsigned i = 0; i < bytes.size(); ++i) {
    const unsigned b = i / 256, t = (i % 256 + 1) % 256;
    EXPECT_EQ(bytes[i], int((t * 3 + b) & 0xFF)) << i;
  }
  // Barriers and grid syncs order the accesses of the other kernels' tests;
  // a cooperative grid sync in particular.
  DeviceArray<int> slots(4, 0), errors(1, 0);
  int* slot_ptr = slots.get();
  int* error_ptr = errors.get();
  int rounds = 3;
  void* args[] = {&slot_ptr, &error_ptr, &rounds};
  ASSERT_EQ(hipLaunchCooperativeKernel(test_kernels::grid_sync_kernel,
                                       dim3(4), dim3(64), args, 0, nullptr),
            hipSuccess);
  EXPECT_EQ(errors.download()[0], 0);
}

struct Unordered {
  const char* what;
  int pattern;
  unsigned blocks, threads;
  const char* report;  // a regular expression
};

TEST_F(RaceDetectorDeathTest, UnorderedAccessesStopTheRunNamingBoth) {
  const std::string kernel = "kernel test_kernels::race_pattern_kernel: data race at 0x[0-9a-f]+\n";
  const std::string place = " in test_kernels::race_pattern_kernel\\(int\\*, int\\*, int\\) at [^\n]*test_kernels.hip:[0-9]+";
  const Unordered cases[] = {
      {"two blocks write one word", test_kernels::kBlocksWriteOneWord, 3, 64,
       "  block \\([0-9],0,0\\) thread \\(0,0,0\\) writes 4 bytes at 0x[0-9a-f]+%s\n"
       "  block \\([0-9],0,0\\) thread \\(0,0,0\\) wrote byte 0x[0-9a-f]+ before,%s\n"
       "  and no barrier, warp operation, grid sync or fence orders the two"},
      {"a plain read of an atomic's word", test_kernels::kAtomicThenPlainRead, 3, 64,
       "block \\([0-9],0,0\\) thread \\(0,0,0\\) (reads|accesses atomically) 4 bytes"},
      {"the last block reads without its fence", test_kernels::kLastBlockWithoutItsFence, 4, 64,
       "thread \\(0,0,0\\) reads 4 bytes(.|\n)*thread \\(0,0,0\\) wrote byte"},
      {"a shuffle orders no other wavefront", test_kernels::kWavesAfterShuffle, 1, 128,
       "block \\(0,0,0\\) thread \\(64,0,0\\) reads 4 bytes(.|\n)*block \\(0,0,0\\) thread "
       "\\(0,0,0\\) wrote"},
  };
  for (const Unordered& c : cases) {
    char expected[1024];
    std::snprintf(expected, sizeof expected, c.report, place.c_str(), place.c_str());
    EXPECT_DEATH(run_pattern(c.pattern, c.blocks, c.threads), ContainsRegex(kernel + "(.|\n)*" + expected))
        << c.what;
  }
}

// The schedule tests' races, which thread order alone decides there.
TEST_F(RaceDetectorDeathTest, RacesThatOnlyThreadOrderShowsAreReportedInAnyOrder) {
  EXPECT_DEATH(
      {
        DeviceArray<int> out(256, 0);
        hipLaunchKernelGGL(test_kernels::publish_kernel, dim3(1), dim3(256), 0, 0, out.get(), 5, 0);
      },
      ContainsRegex("publish_kernel: data race(.|\n)*thread \\([0-9]+,0,0\\) (reads|writes) 4 bytes"));
  EXPECT_DEATH(
      {
        DeviceArray<int> out(256, 0);
        hipLaunchKernelGGL(test_kernels::publish_after_ballot_kernel, dim3(1), dim3(256), 0, 0,
                           out.get());
      },
      ContainsRegex("publish_after_ballot_kernel: data race"));
  EXPECT_DEATH(
      {
        DeviceArray<int> out(256, 0);
        hipLaunchKernelGGL(test_kernels::fence_interleaving_kernel, dim3(1), dim3(256), 0, 0,
                           out.get());
      },
      ContainsRegex("fence_interleaving_kernel: data race"));
}

}  // namespace
}  // namespace platform_tests
