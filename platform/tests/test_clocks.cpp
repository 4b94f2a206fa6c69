// The device's clocks: wall_clock64 at the constant rate the device reports
// (hipDeviceAttributeWallClockRate), clock64 at a core clock of its own that
// is neither the reported clockInstructionRate nor constant.
#include <algorithm>
#include <chrono>
#include <ctime>
#include <thread>
#include <vector>

#include "kernels/test_kernels.h"
#include "test_support.h"

namespace platform_tests {
namespace {

class ClockTest : public PlatformTest {
 protected:
  void TearDown() override {
    hiphost::testing::set_device_time_scale(1.0);
    PlatformTest::TearDown();
  }
};

double host_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

TEST_F(ClockTest, WallClockCountsAtTheReportedRate) {
  const int khz = wall_clock_khz();
  ASSERT_GT(khz, 0);
  const double h0 = host_seconds();
  const long long w0 = wall_clock64();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const long long w1 = wall_clock64();
  const double h1 = host_seconds();
  const double seconds = double(w1 - w0) / (khz * 1e3);
  EXPECT_NEAR(seconds, h1 - h0, 0.02 * (h1 - h0));
}

// Rates of clock64 in ticks per nanosecond of device time (measured with
// wall_clock64) over `stretches` stretches of about a second of device time,
// run 40 times faster than real time.  A busy machine may deschedule the
// test for a while: a stretch that ran past twice its length (it averages
// over too much of the clock's wander) or whose two counters were read
// apart is dropped and measured again.
std::vector<double> core_clock_rates(int stretches) {
  hiphost::testing::set_device_time_scale(40.0);
  const double wall_ns = 1e6 / wall_clock_khz();  // per tick
  const double stretch_ns = 1e9, read_apart_ns = 1e6;
  // (clock64, wall_clock64) read at one moment of device time.
  auto read_pair = [&](long long& c, long long& w) {
    for (;;) {
      const long long before = wall_clock64();
      c = clock64();
      const long long after = wall_clock64();
      if (double(after - before) * wall_ns < read_apart_ns) {
        w = before + (after - before) / 2;
        return;
      }
    }
  };
  std::vector<double> rates;
  long long c0, w0;
  read_pair(c0, w0);
  for (int attempt = 0; attempt < 50 * stretches && int(rates.size()) < stretches; ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));  // 1 s of device time
    long long c1, w1;
    read_pair(c1, w1);
    const double elapsed_ns = double(w1 - w0) * wall_ns;
    if (elapsed_ns < 2 * stretch_ns) rates.push_back(double(c1 - c0) / elapsed_ns);
    c0 = c1;
    w0 = w1;
  }
  return rates;
}

TEST_F(ClockTest, CoreClockDriftsAwayFromTheReportedRate) {
  hipDeviceProp_t prop;
  ASSERT_EQ(hipGetDeviceProperties(&prop, 0), hipSuccess);
  const double reported = prop.clockInstructionRate / 1e6;  // ticks per ns
  const std::vector<double> rates = core_clock_rates(20);
  ASSERT_EQ(rates.size(), 20u) << "the machine was too busy to measure";
  const auto [low, high] = std::minmax_element(rates.begin(), rates.end());
  EXPECT_GE(*low, 0.9 * reported);
  EXPECT_LE(*high, 1.95 * reported);
  EXPECT_GT(*high / *low, 1.3) << "the rate changes over time";
  const int off = int(std::count_if(rates.begin(), rates.end(),
                                    [&](double r) { return r > 1.1 * reported; }));
  EXPECT_GT(off, 10) << "most of the time it is not the reported rate";
}

TEST_F(ClockTest, ClocksStayMonotonicWhenDeviceTimeChangesSpeed) {
  const long long c0 = clock64(), w0 = wall_clock64();
  hiphost::testing::set_device_time_scale(100.0);
  const long long c1 = clock64(), w1 = wall_clock64();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const long long w2 = wall_clock64();
  hiphost::testing::set_device_time_scale(1.0);
  const long long c3 = clock64(), w3 = wall_clock64();
  EXPECT_LE(c0, c1);
  EXPECT_LE(c1, c3);
  EXPECT_LE(w0, w1);
  EXPECT_LE(w2, w3);
  // 20 ms of host time were about 2 s of device time.
  EXPECT_GT(double(w2 - w1) / (wall_clock_khz() * 1e3), 1.9);
}

// In a kernel clock(), __clock() and __clock64() count core-clock cycles
// (1.0 to 1.8 GHz here); in host code of the same source clock() is still
// the C library's processor time.
TEST_F(ClockTest, KernelClockReadsCountCoreClockCycles) {
  DeviceArray<long long> ticks(3, 0);
  const long long wall_ticks = wall_clock_khz() * 20LL;  // 20 ms
  const double h0 = host_seconds();
  hipLaunchKernelGGL(test_kernels::clock_reads_kernel, dim3(1), dim3(64), 0, 0, wall_ticks,
                     ticks.get());
  const double elapsed_ns = (host_seconds() - h0) * 1e9;
  ASSERT_EQ(hipGetLastError(), hipSuccess);
  const char* names[] = {"clock()", "__clock()", "__clock64()"};
  const std::vector<long long> counted = ticks.download();
  for (int i = 0; i < 3; ++i) {
    EXPECT_GE(counted[i], 1.0 * 20e6 * 0.99) << names[i];
    EXPECT_LE(counted[i], 1.8 * elapsed_ns * 1.01) << names[i];
  }
  const clock_t before = std::clock();
  const long long host = test_kernels::host_clock_of_kernel_source();
  const clock_t after = std::clock();
  EXPECT_GE(host, (long long)before);
  EXPECT_LE(host, (long long)after);
}

// __builtin_amdgcn_s_sleep lets the other waves of the block run: a wait on
// a plain volatile flag, set by another wave, completes.
TEST_F(ClockTest, SleepIsASpinPoint) {
  if (hiphost::testing::race_detector()) GTEST_SKIP() << "a plain volatile flag races on purpose";
  DeviceArray<int> flag(1, 0), seen(1, 0);
  hipLaunchKernelGGL(test_kernels::sleep_until_set_kernel, dim3(1), dim3(128), 0, 0, flag.get(),
                     seen.get());
  EXPECT_EQ(hipGetLastError(), hipSuccess);
  EXPECT_EQ(seen.download()[0], 1);
}

}  // namespace
}  // namespace platform_tests
