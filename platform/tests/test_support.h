// What the platform tests share: device arrays, a fixture that undoes every
// test-visible setting, and the schedule perturbation the run asked for.
#pragma once

#include <gtest/gtest.h>
#include <hip/hip_runtime.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "hiphost/testing.h"

namespace platform_tests {

// A device allocation of `size` elements, filled and read through hipMemcpy.
template <class T>
class DeviceArray {
 public:
  explicit DeviceArray(size_t size) : size_(size) {
    void* p = nullptr;
    EXPECT_EQ(hipMalloc(&p, size * sizeof(T)), hipSuccess);
    data_ = static_cast<T*>(p);
  }
  // With hipExtMallocWithFlags (hipDeviceMallocFinegrained, ...).
  DeviceArray(size_t size, unsigned flags, int byte) : size_(size) {
    void* p = nullptr;
    EXPECT_EQ(hipExtMallocWithFlags(&p, size * sizeof(T), flags), hipSuccess);
    data_ = static_cast<T*>(p);
    fill_bytes(byte);
  }
  explicit DeviceArray(const std::vector<T>& host) : DeviceArray(host.size()) { upload(host); }
  DeviceArray(size_t size, const T& value) : DeviceArray(std::vector<T>(size, value)) {}
  DeviceArray(const DeviceArray&) = delete;
  DeviceArray& operator=(const DeviceArray&) = delete;
  ~DeviceArray() { EXPECT_EQ(hipFree(data_), hipSuccess); }

  T* get() const { return data_; }
  size_t size() const { return size_; }

  void upload(const std::vector<T>& host) {
    ASSERT_EQ(host.size(), size_);
    EXPECT_EQ(hipMemcpy(data_, host.data(), size_ * sizeof(T), hipMemcpyHostToDevice), hipSuccess);
  }
  std::vector<T> download() const {
    std::vector<T> host(size_);
    EXPECT_EQ(hipMemcpy(host.data(), data_, size_ * sizeof(T), hipMemcpyDeviceToHost), hipSuccess);
    return host;
  }
  void fill_bytes(int byte) { EXPECT_EQ(hipMemset(data_, byte, size_ * sizeof(T)), hipSuccess); }

 private:
  size_t size_;
  T* data_ = nullptr;
};

// The seed of HIPHOST_TEST_PERTURBATION (0: off), which main() applies.
inline uint64_t requested_perturbation() {
  const char* seed = std::getenv("HIPHOST_TEST_PERTURBATION");
  return seed ? std::strtoull(seed, nullptr, 0) : 0;
}

// Starts every test without a pending error and puts back what tests may
// change: device properties, faults, the launch log, the perturbation seed.
class PlatformTest : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)hipGetLastError();
    run_schedule_ = hiphost::testing::schedule();
    run_device_math_ = hiphost::testing::device_math();
  }
  void TearDown() override {
    hiphost::testing::reset_device_properties();
    hiphost::testing::clear_faults();
    hiphost::testing::clear_blas_faults();
    hiphost::testing::enable_launch_log(false);
    hiphost::testing::set_schedule_perturbation(requested_perturbation());
    hiphost::testing::set_schedule(run_schedule_);
    hiphost::testing::set_device_math(run_device_math_);
    hiphost::testing::set_fine_grained_device_memory(true);
    (void)hipGetLastError();
  }

 private:
  std::string run_schedule_;  // HIPHOST_SCHEDULE's, which a test may change
  uint64_t run_device_math_ = 0;  // HIPHOST_DEVICE_MATH's
};

// A small device, so that a cooperative launch of every resident block
// stays cheap on the host: `compute_units` CUs.
inline void use_small_device(int compute_units) {
  ASSERT_TRUE(hiphost::testing::set_device_property("multiProcessorCount", compute_units));
}

// Blocks of `threads` threads and `shared_bytes` dynamic shared memory that
// the current device keeps resident at once (occupancy x CU count).
template <class Kernel>
int resident_blocks(Kernel kernel, int threads, size_t shared_bytes) {
  int per_cu = 0;
  EXPECT_EQ(hipOccupancyMaxActiveBlocksPerMultiprocessor(&per_cu, kernel, threads, shared_bytes),
            hipSuccess);
  int device = 0;
  hipDeviceProp_t props;
  EXPECT_EQ(hipGetDevice(&device), hipSuccess);
  EXPECT_EQ(hipGetDeviceProperties(&props, device), hipSuccess);
  return per_cu * props.multiProcessorCount;
}

// The rate of wall_clock64() in kHz, as the runtime reports it.
inline long long wall_clock_khz() {
  int khz = 0;
  EXPECT_EQ(hipDeviceGetAttribute(&khz, hipDeviceAttributeWallClockRate, 0), hipSuccess);
  return khz;
}

// Runs `body` (returning true when all went well) in a child process (a
// death test's), which must finish it within `seconds`: a wait that the
// platform cannot run hangs only the child, which the alarm then ends.
#define EXPECT_FINISHES(body, seconds)                                          \
  EXPECT_EXIT(                                                                   \
      {                                                                          \
        alarm(seconds);                                                          \
        const bool ok = (body)();                                                \
        std::fflush(nullptr);                                                    \
        std::_Exit(ok ? 0 : 1);                                                  \
      },                                                                         \
      ::testing::ExitedWithCode(0), "")

// splitmix64: reproducible test data.
inline uint64_t mix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

}  // namespace platform_tests
