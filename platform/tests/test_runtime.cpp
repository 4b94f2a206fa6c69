// The runtime API: launch checks and the last error, streams, memory,
// device properties and their overrides, function attributes, fault
// injection and the launch log.
#include <gmock/gmock.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kernels/test_kernels.h"
#include "test_support.h"

namespace platform_tests {
namespace {

namespace testing = hiphost::testing;

// Adds nothing to PlatformTest, so every test below gets that fixture's set-up and tear-down under
// a name of its own.
class RuntimeTest : public PlatformTest {};

// ---- launch checks and the last error ------------------------------------------------

struct BadLaunch {
  // Streamed into each failing expectation, so a failed row names itself.
  const char* what;
  dim3 grid, block;
  size_t shared;
  // The status that both launch forms must return and must leave as the last error.
  hipError_t error;
};

// A launch the device cannot take fails before any thread runs.
TEST_F(RuntimeTest, BadLaunchConfigurationsFailWithoutRunning) {
  // Each row breaks one limit by the least it can. For example, 1025 is one thread over 1024, and
  // 64 x 32 is 2048. In x, 2^22 blocks of 1024 make exactly 2^32 work items, a count that wraps to
  // 0 in 32 bits. The last row, (2^26 + 1) x 64 = 2^32 + 64, would wrap to 64, so a wrapped count
  // that looks small must also be refused.
  const BadLaunch cases[] = {
      {"empty grid", dim3(0), dim3(64), 0, hipErrorInvalidConfiguration},
      {"empty grid in y", dim3(4, 0), dim3(64), 0, hipErrorInvalidConfiguration},
      {"empty block", dim3(4), dim3(0), 0, hipErrorInvalidConfiguration},
      {"empty block in z", dim3(4), dim3(8, 8, 0), 0, hipErrorInvalidConfiguration},
      {"1025 threads", dim3(1), dim3(1025), 0, hipErrorInvalidConfiguration},
      {"2048 threads in two dimensions", dim3(1), dim3(64, 32), 0, hipErrorInvalidConfiguration},
      {"shared memory beyond 64 KiB", dim3(1), dim3(64), 65537, hipErrorInvalidValue},
      // The dispatch counts work items per dimension in 32 bits.
      {"2^32 work items in x", dim3(1u << 22), dim3(1024), 0, hipErrorInvalidConfiguration},
      {"2^32 work items in y", dim3(1, 1u << 26), dim3(1, 64), 0, hipErrorInvalidConfiguration},
      {"2^32 work items in z", dim3(1, 1, 1u << 30), dim3(1, 1, 4), 0, hipErrorInvalidConfiguration},
      {"2^32 + 64 work items in x", dim3((1u << 26) + 1), dim3(64), 0, hipErrorInvalidConfiguration},
  };
  // Stays all zeros only if no row's launch ran. This is checked once after the loop.
  DeviceArray<int> data(64, 0);
  for (const BadLaunch& c : cases) {
    // The macro form returns nothing, so its status can be seen only through the last error.
    hipLaunchKernelGGL(test_kernels::add_one_kernel, c.grid, c.block, c.shared, 0, data.get(), 64);
    EXPECT_EQ(hipGetLastError(), c.error) << c.what;
    int* p = data.get();
    int n = 64;
    void* args[] = {&p, &n};
    // The array holds addresses of the argument values, so p and n must stay alive until the call
    // returns.
    EXPECT_EQ(hipLaunchKernel(test_kernels::add_one_kernel, c.grid, c.block, args, c.shared, nullptr),
              c.error)
        << c.what;
    // Reading with hipGetLastError after the direct return shows that the argument-array form also
    // stores its failure. The macro row's error was already reset by the read above.
    EXPECT_EQ(hipGetLastError(), c.error) << c.what;
  }
  // One download covers every row of both forms: a single stray launch would leave a 1 here.
  EXPECT_EQ(data.download(), std::vector<int>(64, 0)) << "a bad launch ran";
  // The limits themselves are fine.
  hipLaunchKernelGGL(test_kernels::add_one_kernel, dim3(1), dim3(1024), 65536, 0, data.get(), 64);
  // Exactly 1024 threads and exactly 65536 bytes pass, so each check refuses only values above the
  // limit.
  EXPECT_EQ(hipGetLastError(), hipSuccess);
  // The one valid launch ran once, so each element went from 0 to 1.
  EXPECT_EQ(data.download(), std::vector<int>(64, 1));
}

// A stream handle is usable only between hipStreamCreate and hipStreamDestroy.
TEST_F(RuntimeTest, LaunchOnAStreamThatIsNotOneFails) {
  DeviceArray<int> data(64, 0);
  hipStream_t stream = nullptr;
  // ASSERT is used because the rest of the test needs a live stream.
  ASSERT_EQ(hipStreamCreate(&stream), hipSuccess);
  // The launch on a live stream runs. It is the only launch in this test that may add to data.
  hipLaunchKernelGGL(test_kernels::add_one_kernel, dim3(1), dim3(64), 0, stream, data.get(), 64);
  EXPECT_EQ(hipGetLastError(), hipSuccess);
  EXPECT_EQ(hipStreamSynchronize(stream), hipSuccess);
  ASSERT_EQ(hipStreamDestroy(stream), hipSuccess);
  // A second destroy of the same handle is refused, so the runtime tells destroyed handles from
  // live ones.
  EXPECT_EQ(hipStreamDestroy(stream), hipErrorInvalidHandle);
  // The failed destroy is the latest call, so its status is the last error.
  EXPECT_EQ(hipGetLastError(), hipErrorInvalidHandle);
  // The handle still holds its old value but names no stream now, so the launch is refused.
  hipLaunchKernelGGL(test_kernels::add_one_kernel, dim3(1), dim3(64), 0, stream, data.get(), 64);
  EXPECT_EQ(hipGetLastError(), hipErrorInvalidHandle);
  // An address that hipStreamCreate never returned is refused both by a launch and by a
  // synchronize.
  const hipStream_t made_up = reinterpret_cast<hipStream_t>(uintptr_t(0x1000));
  hipLaunchKernelGGL(test_kernels::add_one_kernel, dim3(1), dim3(64), 0, made_up, data.get(), 64);
  EXPECT_EQ(hipGetLastError(), hipErrorInvalidHandle);
  EXPECT_EQ(hipStreamSynchronize(made_up), hipErrorInvalidHandle);
  // Only the launch on the live stream ran, so every element is 1, not 2 or 3.
  EXPECT_EQ(data.download(), std::vector<int>(64, 1));
  // A null stream names the default stream, which needs no create and takes the sync.
  EXPECT_EQ(hipStreamSynchronize(nullptr), hipSuccess);
  EXPECT_EQ(hipDeviceSynchronize(), hipSuccess);
}

// Every runtime call stores its own status as the last error, success
// included: a failure is seen only by a read that comes before the next call.
// hipGetLastError returns the status and resets it; hipPeekAtLastError leaves
// it.
TEST_F(RuntimeTest, LastErrorIsTheStatusOfTheLatestCall) {
  // Used only by the launches, which fail until the rows further down run.
  DeviceArray<int> data(64, 0);
  // No runtime call of this thread has failed yet, so peeking reads success.
  EXPECT_EQ(hipPeekAtLastError(), hipSuccess);
  // A failed launch, read at once: peeking leaves it, getting resets it.
  hipLaunchKernelGGL(test_kernels::add_one_kernel, dim3(0), dim3(64), 0, 0, data.get(), 64);
  // An empty grid is refused with invalid configuration, and the launch returns nothing to check
  // directly.
  EXPECT_EQ(hipPeekAtLastError(), hipErrorInvalidConfiguration);
  // A second peek still sees the error, so peeking does not reset it.
  EXPECT_EQ(hipPeekAtLastError(), hipErrorInvalidConfiguration);
  // Getting returns the stored failure and resets it in the same call.
  EXPECT_EQ(hipGetLastError(), hipErrorInvalidConfiguration);
  // After the reset, the next get reads success, not the old failure.
  EXPECT_EQ(hipGetLastError(), hipSuccess);
  // Peeking after the reset agrees with get: the status is gone, not just hidden from get.
  EXPECT_EQ(hipPeekAtLastError(), hipSuccess);

  // A failure followed by any successful call reads success: each row fails
  // a launch, makes one call, and reads.
  int device = -1, count = 0, value = 0;
  // Outputs of the rows' calls. They are declared here because the lambdas capture by reference
  // and later rows use what earlier rows wrote.
  hipDeviceProp_t props;
  // Filled by the hipMalloc row and then used by the memset, memcpy, pointer-attribute,
  // address-range and free rows.
  void* p = nullptr;
  // Created, synchronized and destroyed by three rows in that order.
  hipStream_t stream = nullptr;
  hipFuncAttributes attributes;
  hipPointerAttribute_t pointer;
  hipDeviceptr_t base = nullptr;
  size_t size = 0;
  // Launch rows return hipSuccess themselves, because the macro yields no status. What they leave
  // behind is checked by the peek and get after each row.
  struct Call {
    const char* what;
    std::function<hipError_t()> call;
  };
  // The rows run in this order and depend on it: allocate before use, free after, and create the
  // stream before it is synced and destroyed.
  const Call calls[] = {
      {"a launch", [&] {
         // This launch succeeds and adds one to data. Its success must replace the failed launch's
         // status.
         hipLaunchKernelGGL(test_kernels::add_one_kernel, dim3(1), dim3(64), 0, 0, data.get(), 64);
         return hipSuccess;
       }},
      {"hipLaunchKernel", [&] {
         // The argument values live inside the lambda, so they are alive for the whole
         // hipLaunchKernel call.
         int* q = data.get();
         int n = 64;
         void* args[] = {&q, &n};
         return hipLaunchKernel(test_kernels::add_one_kernel, dim3(1), dim3(64), args, 0, nullptr);
       }},
      {"hipGetDevice", [&] { return hipGetDevice(&device); }},
      {"hipSetDevice", [&] { return hipSetDevice(0); }},
      {"hipGetDeviceCount", [&] { return hipGetDeviceCount(&count); }},
      {"hipGetDeviceProperties", [&] { return hipGetDeviceProperties(&props, 0); }},
      {"hipDeviceGetAttribute", [&] { return hipDeviceGetAttribute(&value, hipDeviceAttributeWarpSize, 0); }},
      {"hipDeviceSynchronize", [&] { return hipDeviceSynchronize(); }},
      {"hipMalloc", [&] { return hipMalloc(&p, 256); }},
      {"hipMemset", [&] { return hipMemset(p, 0, 256); }},
      {"hipMemsetAsync", [&] { return hipMemsetAsync(p, 0, 256, nullptr); }},
      {"hipMemcpy", [&] { return hipMemcpy(p, data.get(), 64, hipMemcpyDeviceToDevice); }},
      {"hipMemcpyAsync", [&] { return hipMemcpyAsync(p, data.get(), 64, hipMemcpyDeviceToDevice, nullptr); }},
      {"hipPointerGetAttributes", [&] { return hipPointerGetAttributes(&pointer, p); }},
      {"hipMemGetAddressRange", [&] { return hipMemGetAddressRange(&base, &size, p); }},
      {"hipFree", [&] { return hipFree(p); }},
      {"hipFree(nullptr)", [&] { return hipFree(nullptr); }},
      {"hipStreamCreate", [&] { return hipStreamCreate(&stream); }},
      {"hipStreamSynchronize", [&] { return hipStreamSynchronize(stream); }},
      {"hipStreamDestroy", [&] { return hipStreamDestroy(stream); }},
      {"hipFuncGetAttributes", [&] { return hipFuncGetAttributes(&attributes, test_kernels::add_one_kernel); }},
      {"hipOccupancyMaxActiveBlocksPerMultiprocessor", [&] {
         // Queries occupancy for 64-thread blocks with no dynamic shared memory. The row checks
         // only that the status replaces the pending failure.
         return hipOccupancyMaxActiveBlocksPerMultiprocessor(&value, test_kernels::add_one_kernel, 64, 0);
       }},
  };
  // In each round, an empty-grid launch fails, the row makes its one call, and both reads must
  // then see success, because every call overwrites the stored status.
  for (const Call& c : calls) {
    // dim3(0) gives hipErrorInvalidConfiguration, as the bad-launch test shows.
    hipLaunchKernelGGL(test_kernels::add_one_kernel, dim3(0), dim3(64), 0, 0, data.get(), 64);
    // ASSERT stops at the first failing row, because later rows depend on state set up by earlier
    // ones.
    ASSERT_EQ(c.call(), hipSuccess) << c.what;
    EXPECT_EQ(hipPeekAtLastError(), hipSuccess) << "after " << c.what;
    EXPECT_EQ(hipGetLastError(), hipSuccess) << "after " << c.what;
  }
  // Reading the error's name or text is no runtime call: the error stays.
  hipLaunchKernelGGL(test_kernels::add_one_kernel, dim3(0), dim3(64), 0, 0, data.get(), 64);
  // Looking up a name or a string is not a runtime call, so the failure from the launch above
  // survives the lookups.
  EXPECT_STREQ(hipGetErrorName(hipErrorInvalidConfiguration), "hipErrorInvalidConfiguration");
  EXPECT_STREQ(hipGetErrorString(hipErrorInvalidValue), "invalid argument");
  // The failure is still there after both lookups, and this read resets it.
  EXPECT_EQ(hipGetLastError(), hipErrorInvalidConfiguration);
  // A failed call after a failed launch: the later failure is the last error.
  hipLaunchKernelGGL(test_kernels::add_one_kernel, dim3(0), dim3(64), 0, 0, data.get(), 64);
  // A device index of -1 is refused. That later failure replaces the launch's invalid
  // configuration.
  EXPECT_EQ(hipSetDevice(-1), hipErrorInvalidDevice);
  EXPECT_EQ(hipGetLastError(), hipErrorInvalidDevice);
  // And a launch after a failed call stores the launch's status.
  EXPECT_EQ(hipSetDevice(-1), hipErrorInvalidDevice);
  // 70000 bytes is over the 65536-byte limit. This gives hipErrorInvalidValue and replaces the
  // stored hipErrorInvalidDevice.
  hipLaunchKernelGGL(test_kernels::add_one_kernel, dim3(1), dim3(64), 70000, 0, data.get(), 64);
  EXPECT_EQ(hipGetLastError(), hipErrorInvalidValue);
  // Only the "a launch" and "hipLaunchKernel" rows added to data. The memcpy rows copy from data,
  // not into it, and every failed launch ran nothing, so 0 + 2 = 2.
  EXPECT_EQ(data.download(), std::vector<int>(64, 2)) << "the two rows that launch ran";
}

// Each host thread has its own last error.
TEST_F(RuntimeTest, LastErrorIsPerHostThread) {
  DeviceArray<int> data(64, 0);
  // Leaves hipErrorInvalidConfiguration stored for the main thread only.
  hipLaunchKernelGGL(test_kernels::add_one_kernel, dim3(0), dim3(64), 0, 0, data.get(), 64);
  // hipErrorUnknown is neither possible outcome, so a new thread that never wrote its result would
  // fail the check.
  hipError_t other_thread = hipErrorUnknown;
  std::thread([&] {
    // The new thread starts with success of its own, not the main thread's failure.
    other_thread = hipPeekAtLastError();
    // The new thread's own failure (70000 bytes of shared memory) must not reach the main thread's
    // last error.
    hipLaunchKernelGGL(test_kernels::add_one_kernel, dim3(1), dim3(64), 70000, 0, data.get(), 64);
  }).join();
  // other_thread is read only after the join, which orders the new thread's write before this
  // read.
  EXPECT_EQ(other_thread, hipSuccess);
  // The main thread still reads its own failure, untouched by the other thread's later one.
  EXPECT_EQ(hipGetLastError(), hipErrorInvalidConfiguration);
}

// Launches from several host threads at once each run whole, ordinary and
// cooperative ones alike, and each thread keeps its own last error.
TEST_F(RuntimeTest, LaunchesFromSeveralHostThreads) {
  // Four CUs, so the cooperative grid of 32 blocks of 256 (8 blocks a CU) fits the whole device,
  // as the note by slots says.
  use_small_device(4);
  // Each of the four threads makes 40 launches, so every element of its own array should end at
  // 40.
  constexpr int kHostThreads = 4, kLaunches = 40;
  std::vector<std::unique_ptr<DeviceArray<int>>> data;
  // Each thread has its own 1024-element array, so concurrent launches touch disjoint memory and
  // lost or doubled work shows in the counts.
  for (int t = 0; t < kHostThreads; ++t) data.push_back(std::make_unique<DeviceArray<int>>(1024, 0));
  DeviceArray<int> slots(32, -1), sync_errors(1, 0);  // 4 CUs of 8 blocks of 256: the whole device
  // hipErrorUnknown marks a thread that returned early or never stored its status.
  std::vector<hipError_t> errors(kHostThreads, hipErrorUnknown);
  std::vector<std::thread> threads;
  for (int t = 0; t < kHostThreads; ++t) {
    // t is captured by value, so each thread keeps its own index while the loop variable moves on.
    threads.emplace_back([&, t] {
      int* p = data[t]->get();
      for (int i = 0; i < kLaunches; ++i) {
        // 4 blocks of 256 threads give 1024 threads, one for each element, each adding one.
        hipLaunchKernelGGL(test_kernels::add_one_kernel, dim3(4), dim3(256), 0, 0, p, 1024);
        // Only thread 0 does this, at i = 0, 8, 16, 24 and 32: five cooperative launches mixed in
        // among the other threads' plain launches.
        if (t == 0 && i % 8 == 0) {
          int* s = slots.get();
          int* e = sync_errors.get();
          int rounds = 3;
          void* args[] = {&s, &e, &rounds};
          // If a cooperative launch fails, the thread returns early and leaves hipErrorUnknown in
          // errors[0], so that failure shows below.
          if (hipLaunchCooperativeKernel(test_kernels::grid_sync_kernel, dim3(32), dim3(256), args,
                                         0, nullptr) != hipSuccess)
            return;
        }
      }
      // Thread 1 ends with an empty-grid launch, so its last error differs from the others. n is 0
      // here, so nothing is written.
      if (t == 1) hipLaunchKernelGGL(test_kernels::add_one_kernel, dim3(0), dim3(1), 0, 0, p, 0);
      // Read on the same thread that launched, because each host thread keeps its own last error.
      errors[t] = hipGetLastError();
    });
  }
  // Every thread must be joined before its errors and data are read.
  for (std::thread& t : threads) t.join();
  for (int t = 0; t < kHostThreads; ++t) {
    // Only thread 1 sees its own failure. Threads 0, 2 and 3 read success even though they ran at
    // the same time.
    EXPECT_EQ(errors[t], t == 1 ? hipErrorInvalidConfiguration : hipSuccess) << t;
    // Every element is exactly 40, so no launch was lost, repeated or run only in part.
    EXPECT_EQ(data[t]->download(), std::vector<int>(1024, kLaunches)) << t;
  }
  // grid_sync_kernel wrote no error in any of its rounds in any of the five cooperative launches.
  EXPECT_EQ(sync_errors.download()[0], 0);
  // Thread 1's failure stayed in thread 1, and the main thread's status reads success.
  EXPECT_EQ(hipGetLastError(), hipSuccess);
}

// A name is the enum's identifier; a string is a short description of the error.
TEST_F(RuntimeTest, ErrorNamesAndStrings) {
  EXPECT_STREQ(hipGetErrorName(hipSuccess), "hipSuccess");
  EXPECT_STREQ(hipGetErrorName(hipErrorInvalidConfiguration), "hipErrorInvalidConfiguration");
  EXPECT_STREQ(hipGetErrorName(hipErrorCooperativeLaunchTooLarge),
               "hipErrorCooperativeLaunchTooLarge");
  EXPECT_STREQ(hipGetErrorString(hipSuccess), "no error");
  EXPECT_STREQ(hipGetErrorString(hipErrorInvalidValue), "invalid argument");
  EXPECT_STREQ(hipGetErrorString(hipErrorInvalidConfiguration), "invalid configuration argument");
}

// hipLaunchKernel with an argument array converts each argument from the
// kernel's parameter type; a function that is no kernel is refused.
TEST_F(RuntimeTest, UntypedLaunchOfAKnownKernel) {
  // 2 blocks of 64 threads cover all 128 elements.
  DeviceArray<float> out(128, 0.0f);
  float* p = out.get();
  float value = 1.5f;
  // Each entry holds the address of an argument value, in the kernel's parameter order.
  void* args[] = {&p, &value};
  // HIP_KERNEL_NAME wraps the template name so its comma does not split the macro arguments.
  ASSERT_EQ(hipLaunchKernel(HIP_KERNEL_NAME(test_kernels::fill_kernel<float, 4>), dim3(2), dim3(64),
                            args, 0, nullptr),
            hipSuccess);
  // fill_kernel<float, 4> stores value + 4 in each element: 1.5 + 4 = 5.5.
  EXPECT_EQ(out.download(), std::vector<float>(128, 5.5f));
  // args points at value, so changing value here changes what the next launch reads.
  value = -4.0f;
  // The same kernel reached through a plain function-pointer cast is found as the same registered
  // kernel.
  ASSERT_EQ(hipLaunchKernel(reinterpret_cast<const void*>(&test_kernels::fill_kernel<float, 4>),
                            dim3(2), dim3(64), args, 0, nullptr),
            hipSuccess);
  // -4 + 4 = 0, so the new value was read at launch time.
  EXPECT_EQ(out.download(), std::vector<float>(128, 0.0f));
  // std::abort is a host function that was never registered as a kernel, so it is refused without
  // running.
  EXPECT_EQ(hipLaunchKernel(reinterpret_cast<const void*>(&std::abort), dim3(1), dim3(1), args, 0,
                            nullptr),
            hipErrorInvalidDeviceFunction);
  // The refusal is also stored as the last error, just like a launch-check failure.
  EXPECT_EQ(hipGetLastError(), hipErrorInvalidDeviceFunction);
}

// Static __shared__ storage counts against the 64 KiB of a block with the
// dynamic shared memory of the launch, in the launch check, the function's
// attributes and the occupancy.
TEST_F(RuntimeTest, StaticAndDynamicSharedMemoryShareTheBlocksLimit) {
  // 257 ints of 4 bytes each are 1028 bytes.
  const size_t static_bytes = 257 * sizeof(int);  // tile[256] and tag
  hipFuncAttributes attributes;
  ASSERT_EQ(hipFuncGetAttributes(&attributes, test_kernels::static_shared_kernel), hipSuccess);
  // The function's attributes report only the static part, with no dynamic shared memory added.
  EXPECT_EQ(attributes.sharedSizeBytes, static_bytes);
  DeviceArray<int> out(256, -1);
  hipLaunchKernelGGL(test_kernels::static_shared_kernel, dim3(1), dim3(256),
                     65536 - static_bytes + 1, 0, out.get(), 1);
  // The launch asked for 65536 - 1028 + 1 = 64509 dynamic bytes. With 1028 static bytes that makes
  // 65537, one byte over the limit.
  EXPECT_EQ(hipGetLastError(), hipErrorInvalidValue);
  // The refused launch wrote nothing, so the output still holds its -1 fill.
  EXPECT_EQ(out.download(), std::vector<int>(256, -1)) << "the launch ran";
  hipLaunchKernelGGL(test_kernels::static_shared_kernel, dim3(1), dim3(256),
                     65536 - static_bytes, 0, out.get(), 1);
  // 64508 dynamic plus 1028 static bytes is exactly 65536, which is allowed.
  EXPECT_EQ(hipGetLastError(), hipSuccess);
  // The accepted launch ran and wrote 1 into element 0.
  EXPECT_EQ(out.download()[0], 1);
  int per_cu = 0;
  // Each block needs 16384 + 1028 = 17412 bytes. Three blocks take 52236 bytes and fit; four would
  // take 69648 bytes.
  EXPECT_EQ(hipOccupancyMaxActiveBlocksPerMultiprocessor(&per_cu, test_kernels::static_shared_kernel,
                                                         256, 16384),
            hipSuccess);
  EXPECT_EQ(per_cu, 3) << "4 blocks of 16 KiB dynamic and 1028 B static exceed 64 KiB";
}

// With the device build's table (registers, static LDS and launch bounds
// per target and kernel), occupancy, the cooperative limit, the function's
// attributes and the launch check follow the kernel's resources as a gfx906
// CU holds them: 4 SIMDs of up to 8 waves, 256 VGPRs a lane (granules of
// 4) and 800 SGPRs (granules of 16) a SIMD.
TEST_F(RuntimeTest, KernelResourcesFromTheDeviceBuildDecideOccupancyAndLaunchBounds) {
  // Two CUs, so the cooperative limit below is two blocks when one block fits a CU.
  use_small_device(2);
  // The log is turned on so the launch record shows the kernel's mangled symbol and whether table
  // resources were used.
  hiphost::testing::enable_launch_log(true);
  DeviceArray<int> out(4 * 256, -1);
  // This launch happens before any table is loaded, so its resources come from the source alone.
  hipLaunchKernelGGL(test_kernels::static_shared_kernel, dim3(1), dim3(256), 0, 0, out.get(), 1);
  ASSERT_EQ(hipGetLastError(), hipSuccess);
  const auto before = hiphost::testing::launch_log();
  ASSERT_EQ(before.size(), 1u);
  // With no table loaded, the record says the resources did not come from the device build.
  EXPECT_FALSE(before[0].device_resources);
  EXPECT_NE(before[0].resources_note.find("device build not run"), std::string::npos)
      << before[0].resources_note;
  const std::string symbol = before[0].symbol;
  // The table is keyed by this mangled symbol, so the rows written below must use it exactly.
  ASSERT_EQ(symbol, "_ZN12test_kernels20static_shared_kernelEPii");

  // One file a process: the variants of this test run at the same time.
  const std::string path =
      ::testing::TempDir() + "kernel_resources-" + std::to_string(getpid()) + ".tsv";
  // Rewrites the whole file each time with one gfx908 row, which must be ignored, and one gfx906
  // row with the given VGPRs and SGPRs, 1028 bytes of LDS and a bound of 256. A failed ASSERT
  // inside leaves only the lambda.
  auto load = [&](int vgprs, int sgprs) {
    FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fprintf(f, "# target\tkernel\tvgprs\tagprs\tsgprs\tlds\tmax_threads\n");
    std::fprintf(f, "gfx908\t%s\t8\t0\t8\t0\t1024\n", symbol.c_str());  // another target
    std::fprintf(f, "gfx906\t%s\t%d\t0\t%d\t1028\t256\n", symbol.c_str(), vgprs, sgprs);
    std::fclose(f);
    ASSERT_TRUE(hiphost::testing::load_kernel_resources(path));
  };
  // Asks the occupancy for the given block size with no dynamic shared memory.
  auto per_cu = [&](int threads) {
    int blocks = -1;
    EXPECT_EQ(hipOccupancyMaxActiveBlocksPerMultiprocessor(&blocks, test_kernels::static_shared_kernel,
                                                           threads, 0),
              hipSuccess);
    return blocks;
  };
  // Waves a SIMD = min(8, 256 / VGPRs rounded up to 4, 800 / SGPRs rounded up to 16). Blocks a CU
  // = 4 x waves a SIMD / waves a block. For example, 128 VGPRs and 192 threads give 2 waves a
  // SIMD, which is 8 waves a CU; 3-wave blocks then give 2 blocks.
  const struct {
    int vgprs, sgprs, threads, blocks_per_cu;
  } cases[] = {
      {256, 32, 256, 1},  // one wave a SIMD: one block of 4 waves a CU
      {128, 32, 256, 2},  {84, 32, 256, 3},  // 84 VGPRs take 84: 3 waves a SIMD
      {82, 32, 256, 3},   // 82 take 84
      {24, 104, 256, 7},  // 104 SGPRs take 112: 7 waves a SIMD
      {24, 32, 256, 8},   // registers leave room for 10 waves a SIMD: 8 is the most
      {24, 32, 64, 32},   {256, 32, 64, 4},   {128, 32, 192, 2},
  };
  // Each row reloads the file, so its counts replace those of the row before.
  for (const auto& c : cases) {
    load(c.vgprs, c.sgprs);
    EXPECT_EQ(per_cu(c.threads), c.blocks_per_cu) << c.vgprs << " VGPRs, " << c.sgprs << " SGPRs";
  }

  // Goes back to one wave a SIMD, so one 256-thread block fills a CU for the cooperative checks.
  load(256, 32);
  hipFuncAttributes attributes;
  ASSERT_EQ(hipFuncGetAttributes(&attributes, test_kernels::static_shared_kernel), hipSuccess);
  // numRegs reports the table's VGPR count.
  EXPECT_EQ(attributes.numRegs, 256);
  // The bound comes from the table's max_threads column.
  EXPECT_EQ(attributes.maxThreadsPerBlock, 256);
  // The static shared size comes from the table's lds column.
  EXPECT_EQ(attributes.sharedSizeBytes, 1028u);
  // Cooperative: one block a CU, two CUs.
  int* o = out.get();
  // Set up for static_shared_kernel's second parameter, passed by address like every argument.
  int rotations = 1;
  void* args[] = {&o, &rotations};
  // Three blocks need three CUs at one block a CU, but only two exist.
  EXPECT_EQ(hipLaunchCooperativeKernel(test_kernels::static_shared_kernel, dim3(3), dim3(256), args,
                                       0, nullptr),
            hipErrorCooperativeLaunchTooLarge);
  // Two blocks, one on each CU, fit.
  EXPECT_EQ(hipLaunchCooperativeKernel(test_kernels::static_shared_kernel, dim3(2), dim3(256), args,
                                       0, nullptr),
            hipSuccess);
  (void)hipGetLastError();
  // A block larger than the kernel's __launch_bounds__(256) does not launch.
  hiphost::testing::clear_launch_log();
  // 512 elements, one for each thread of the block that should be refused.
  DeviceArray<int> wide(512, -1);
  hipLaunchKernelGGL(test_kernels::static_shared_kernel, dim3(1), dim3(512), 0, 0, wide.get(), 1);
  // 512 threads is over the table's bound of 256, so the launch fails before running.
  EXPECT_EQ(hipGetLastError(), hipErrorLaunchFailure);
  // Nothing was written, so the refused block never ran.
  EXPECT_EQ(wide.download(), std::vector<int>(512, -1));
  // The log was cleared just before, so the refused launch is its only record.
  const auto after = hiphost::testing::launch_log();
  ASSERT_EQ(after.size(), 1u);
  // This time the record shows the table's resources were used.
  EXPECT_TRUE(after[0].device_resources);
  // The note names the file the table was loaded from.
  EXPECT_EQ(hiphost::testing::kernel_resources_note(), "kernel resources of 2 kernels from " + path);
  // An empty path loads nothing and reports false.
  EXPECT_FALSE(hiphost::testing::load_kernel_resources(""));
  std::remove(path.c_str());
}

// Without the device build's table, a kernel's __launch_bounds__ comes from
// the source: a larger block is refused as the table would refuse it, and
// the function's attributes give the bound.
TEST_F(RuntimeTest, LaunchBoundsHoldWithoutTheDeviceBuild) {
  // 1024 elements, enough for the largest block launched below, which is the bound of 1024.
  DeviceArray<int> out(1024, 0);
  int* o = out.get();
  int rotations = 1;
  // static_shared_kernel takes a pointer and an int; the other kernels take only the pointer.
  void* static_shared_args[] = {&o, &rotations};
  void* out_args[] = {&o};
  const struct {
    const void* kernel;
    void** args;
    // The bound each kernel's source gives, which the attributes must report.
    int bound;
    const char* name;
  } cases[] = {
      {reinterpret_cast<const void*>(test_kernels::static_shared_kernel), static_shared_args, 256,
       "static_shared_kernel"},
      {reinterpret_cast<const void*>(test_kernels::template_bounded_kernel<192>), out_args, 192,
       "template_bounded_kernel<192>"},
      {reinterpret_cast<const void*>(test_kernels::bounded_kernel), out_args, 320, "bounded_kernel"},
      {reinterpret_cast<const void*>(test_kernels::dynamic_shared_kernel), nullptr, 1024,
       "dynamic_shared_kernel (none)"},
  };
  // Registered as a launch would register them.
  hipFuncAttributes attributes;
  // Each call makes sure its kernel is registered before the cast pointers below are looked up.
  ASSERT_EQ(hipFuncGetAttributes(&attributes, test_kernels::static_shared_kernel), hipSuccess);
  ASSERT_EQ(hipFuncGetAttributes(&attributes, test_kernels::template_bounded_kernel<192>), hipSuccess);
  ASSERT_EQ(hipFuncGetAttributes(&attributes, test_kernels::bounded_kernel), hipSuccess);
  ASSERT_EQ(hipFuncGetAttributes(&attributes, test_kernels::dynamic_shared_kernel), hipSuccess);
  for (const auto& c : cases) {
    // The pointer cast to const void* must find the same registration.
    ASSERT_EQ(hipFuncGetAttributes(&attributes, c.kernel), hipSuccess) << c.name;
    // dynamic_shared_kernel has no bound of its own, so it reports the device's 1024.
    EXPECT_EQ(attributes.maxThreadsPerBlock, c.bound) << c.name;
    // A kernel without arguments here is only checked through its attributes, not launched.
    if (!c.args) continue;
    // Cleared so that any launch that ran shows up as a nonzero element.
    out.fill_bytes(0);
    ::testing::internal::CaptureStderr();
    // Asks for one thread over the bound, for example 257 threads for static_shared_kernel.
    EXPECT_EQ(hipLaunchKernel(c.kernel, dim3(1), dim3(c.bound + 1), c.args, 0, nullptr),
              hipErrorLaunchFailure)
        << c.name;
    // For the first row the text reads "a block of 257 threads, more than the 256 of its
    // __launch_bounds__".
    const std::string message = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(message.find("a block of " + std::to_string(c.bound + 1) + " threads, more than the " +
                           std::to_string(c.bound) + " of its __launch_bounds__"),
              std::string::npos)
        << message;
    // The refusal is stored as the last error too.
    EXPECT_EQ(hipGetLastError(), hipErrorLaunchFailure);
    // No element changed, so the refused launch did not run at all.
    EXPECT_EQ(out.download(), std::vector<int>(1024, 0)) << c.name << ": the launch ran";
    // A block of exactly the bound is allowed.
    EXPECT_EQ(hipLaunchKernel(c.kernel, dim3(1), dim3(c.bound), c.args, 0, nullptr), hipSuccess)
        << c.name;
    // Only element 0 is checked, as proof that the allowed launch ran.
    EXPECT_NE(out.download()[0], 0) << c.name;
  }
}

TEST_F(RuntimeTest, FunctionAttributes) {
  hipFuncAttributes attributes;
  // 65536, the full block limit, is accepted.
  EXPECT_EQ(hipFuncSetAttribute(test_kernels::dynamic_shared_kernel,
                                hipFuncAttributeMaxDynamicSharedMemorySize, 65536),
            hipSuccess);
  ASSERT_EQ(hipFuncGetAttributes(&attributes, test_kernels::dynamic_shared_kernel), hipSuccess);
  // The attributes report the value just set.
  EXPECT_EQ(attributes.maxDynamicSharedSizeBytes, 65536);
  // dynamic_shared_kernel has no __launch_bounds__, so it reports the device's 1024.
  EXPECT_EQ(attributes.maxThreadsPerBlock, 1024);
  // One byte over the limit is refused, and the earlier setting is not checked again here.
  EXPECT_EQ(hipFuncSetAttribute(test_kernels::dynamic_shared_kernel,
                                hipFuncAttributeMaxDynamicSharedMemorySize, 65537),
            hipErrorInvalidValue);
  // The refused set is stored as the last error.
  EXPECT_EQ(hipGetLastError(), hipErrorInvalidValue);
}

// ---- memory ------------------------------------------------------------------------------

TEST_F(RuntimeTest, MallocMemsetMemcpyAndFree) {
  void* a = nullptr;
  void* b = nullptr;
  ASSERT_EQ(hipMalloc(&a, 1000), hipSuccess);
  ASSERT_EQ(hipMalloc(&b, 1000), hipSuccess);
  ASSERT_NE(a, nullptr);
  // Allocations start on 256-byte boundaries.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 256, 0u);
  // The memset fills every byte with 0x5A.
  EXPECT_EQ(hipMemset(a, 0x5A, 1000), hipSuccess);
  std::vector<unsigned char> host(1000);
  EXPECT_EQ(hipMemcpy(host.data(), a, 1000, hipMemcpyDeviceToHost), hipSuccess);
  EXPECT_EQ(host, std::vector<unsigned char>(1000, 0x5A));

  std::vector<unsigned char> pattern(1000);
  // The value is cut to one byte: for example, i = 40 gives 280, which is stored as 24.
  for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = (unsigned char)(i * 7);
  EXPECT_EQ(hipMemcpy(a, pattern.data(), 1000, hipMemcpyHostToDevice), hipSuccess);
  EXPECT_EQ(hipMemcpy(b, a, 1000, hipMemcpyDeviceToDevice), hipSuccess);
  // hipMemcpyDefault works out the direction from the pointers themselves.
  EXPECT_EQ(hipMemcpy(host.data(), b, 1000, hipMemcpyDefault), hipSuccess);
  EXPECT_EQ(host, pattern);

  hipStream_t stream = nullptr;
  ASSERT_EQ(hipStreamCreate(&stream), hipSuccess);
  // Zeroes only the first 500 bytes and leaves the copied pattern after them.
  EXPECT_EQ(hipMemsetAsync(b, 0, 500, stream), hipSuccess);
  EXPECT_EQ(hipMemcpyAsync(host.data(), b, 1000, hipMemcpyDeviceToHost, stream), hipSuccess);
  // The async memset and copy are read only after the stream is synced.
  EXPECT_EQ(hipStreamSynchronize(stream), hipSuccess);
  // The first 500 bytes are zero and the rest still hold the pattern.
  for (size_t i = 0; i < 1000; ++i) ASSERT_EQ(host[i], i < 500 ? 0 : pattern[i]) << i;
  // Writes 250 words of 4 bytes each, which is all 1000 bytes, as a repeated 32-bit value.
  EXPECT_EQ(hipMemsetD32(b, 0x01020304, 250), hipSuccess);
  std::vector<int> words(250);
  EXPECT_EQ(hipMemcpy(words.data(), b, 1000, hipMemcpyDeviceToHost), hipSuccess);
  EXPECT_EQ(words, std::vector<int>(250, 0x01020304));
  EXPECT_EQ(hipStreamDestroy(stream), hipSuccess);

  EXPECT_EQ(hipFree(a), hipSuccess);
  EXPECT_EQ(hipFree(b), hipSuccess);
  // Freeing a null pointer is accepted and does nothing.
  EXPECT_EQ(hipFree(nullptr), hipSuccess);
  // No call in this test failed, so the last error is success.
  EXPECT_EQ(hipGetLastError(), hipSuccess);
}

TEST_F(RuntimeTest, MemoryCallsRejectBadArguments) {
  // A null out-pointer is refused.
  EXPECT_EQ(hipMalloc(nullptr, 16), hipErrorInvalidValue);
  // p starts as a non-null value, so the check below shows that a zero-byte hipMalloc writes
  // nullptr.
  void* p = reinterpret_cast<void*>(1);
  EXPECT_EQ(hipMalloc(&p, 0), hipSuccess);
  EXPECT_EQ(p, nullptr);

  ASSERT_EQ(hipMalloc(&p, 64), hipSuccess);
  int local = 0;
  // A stack address was never allocated, so freeing it is refused.
  EXPECT_EQ(hipFree(&local), hipErrorInvalidValue) << "not an allocation";
  // A pointer into the middle of an allocation is not its start, so freeing it is refused.
  EXPECT_EQ(hipFree(static_cast<char*>(p) + 16), hipErrorInvalidValue) << "inside an allocation";
  // 7 is none of the named copy kinds.
  EXPECT_EQ(hipMemcpy(p, &local, 4, hipMemcpyKind(7)), hipErrorInvalidMemcpyDirection);
  EXPECT_EQ(hipMemcpy(nullptr, &local, 4, hipMemcpyHostToDevice), hipErrorInvalidValue);
  EXPECT_EQ(hipMemset(nullptr, 0, 4), hipErrorInvalidValue);
  // A stream handle that was never created is refused by the async calls as well.
  EXPECT_EQ(hipMemsetAsync(p, 0, 4, reinterpret_cast<hipStream_t>(uintptr_t(0x1000))),
            hipErrorInvalidHandle);
  EXPECT_EQ(hipMemcpyAsync(p, &local, 4, hipMemcpyHostToDevice,
                           reinterpret_cast<hipStream_t>(uintptr_t(0x1000))),
            hipErrorInvalidHandle);
  // The last of the failures above sets the last error.
  EXPECT_EQ(hipGetLastError(), hipErrorInvalidHandle);
  EXPECT_EQ(hipFree(p), hipSuccess);
  // The second free of the same pointer is refused.
  EXPECT_EQ(hipFree(p), hipErrorInvalidValue) << "freed twice";
  EXPECT_EQ(hipGetLastError(), hipErrorInvalidValue);
}

// ---- device properties ------------------------------------------------------------------

TEST_F(RuntimeTest, OneDeviceModelledOnGfx906) {
  // The runtime reports exactly one device.
  int count = 0;
  ASSERT_EQ(hipGetDeviceCount(&count), hipSuccess);
  EXPECT_EQ(count, 1);
  int device = -1;
  ASSERT_EQ(hipGetDevice(&device), hipSuccess);
  EXPECT_EQ(device, 0);
  EXPECT_EQ(hipSetDevice(0), hipSuccess);
  // With only one device, index 1 is out of range.
  EXPECT_EQ(hipSetDevice(1), hipErrorInvalidDevice);
  EXPECT_EQ(hipGetLastError(), hipErrorInvalidDevice);

  hipDeviceProp_t p;
  ASSERT_EQ(hipGetDeviceProperties(&p, 0), hipSuccess);
  // Properties of device 1 are refused the same way.
  EXPECT_EQ(hipGetDeviceProperties(&p, 1), hipErrorInvalidDevice);
  EXPECT_THAT(p.gcnArchName, ::testing::StartsWith("gfx906"));
  EXPECT_GT(std::strlen(p.name), 0u);
  EXPECT_EQ(p.warpSize, 64);
  // The device constant warpSize reads 64 in host code too.
  EXPECT_EQ(warpSize, 64);
  EXPECT_EQ(p.maxThreadsPerBlock, 1024);
  // 2560 threads are 40 waves of 64.
  EXPECT_EQ(p.maxThreadsPerMultiProcessor, 2560);
  EXPECT_EQ(p.maxSharedMemoryPerMultiProcessor, 65536u);
  EXPECT_EQ(p.sharedMemPerBlock, 65536u);
  EXPECT_EQ(p.regsPerBlock, 65536);
  EXPECT_EQ(p.multiProcessorCount, 60);
  EXPECT_EQ(p.maxThreadsDim[0], 1024);
  // 2147483647 is 2^31 - 1.
  EXPECT_EQ(p.maxGridSize[0], 2147483647);
  EXPECT_GE(p.maxGridSize[1], 65535);
  EXPECT_GE(p.maxGridSize[2], 65535);
  EXPECT_EQ(p.cooperativeLaunch, 1);

  // Each attribute query must give the same value as the properties struct.
  const struct {
    hipDeviceAttribute_t attribute;
    int value;
  } attributes[] = {
      {hipDeviceAttributeWarpSize, p.warpSize},
      {hipDeviceAttributeMaxThreadsPerBlock, p.maxThreadsPerBlock},
      {hipDeviceAttributeMultiprocessorCount, p.multiProcessorCount},
      {hipDeviceAttributeMaxSharedMemoryPerBlock, int(p.sharedMemPerBlock)},
      {hipDeviceAttributeMaxThreadsPerMultiProcessor, p.maxThreadsPerMultiProcessor},
      {hipDeviceAttributeMaxGridDimX, p.maxGridSize[0]},
      {hipDeviceAttributeMaxBlockDimX, p.maxThreadsDim[0]},
      {hipDeviceAttributeCooperativeLaunch, 1},
      {hipDeviceAttributeComputeCapabilityMajor, p.major},
  };
  for (const auto& a : attributes) {
    int value = -1;
    ASSERT_EQ(hipDeviceGetAttribute(&value, a.attribute, 0), hipSuccess);
    EXPECT_EQ(value, a.value) << int(a.attribute);
  }
  int value = 0;
  // Device 3 is out of range, so the attribute query is refused.
  EXPECT_EQ(hipDeviceGetAttribute(&value, hipDeviceAttributeWarpSize, 3), hipErrorInvalidDevice);
}

// Overridden properties are what the runtime reports and enforces, until reset.
TEST_F(RuntimeTest, PropertyOverridesTakeEffect) {
  // Each accepted override returns true.
  EXPECT_TRUE(testing::set_device_property("multiProcessorCount", 7));
  EXPECT_TRUE(testing::set_device_property("maxThreadsPerBlock", 256));
  EXPECT_TRUE(testing::set_device_property("sharedMemPerBlock", 4096));
  EXPECT_TRUE(testing::set_device_property("maxGridSize[1]", 3));
  // An unknown property name is refused with false.
  EXPECT_FALSE(testing::set_device_property("noSuchProperty", 1));
  hipDeviceProp_t p;
  ASSERT_EQ(hipGetDeviceProperties(&p, 0), hipSuccess);
  EXPECT_EQ(p.multiProcessorCount, 7);
  EXPECT_EQ(p.maxGridSize[1], 3);
  int value = 0;
  ASSERT_EQ(hipDeviceGetAttribute(&value, hipDeviceAttributeMultiprocessorCount, 0), hipSuccess);
  EXPECT_EQ(value, 7);

  DeviceArray<int> data(512, 0);
  // 512 threads is over the override of 256.
  hipLaunchKernelGGL(test_kernels::add_one_kernel, dim3(1), dim3(512), 0, 0, data.get(), 512);
  EXPECT_EQ(hipGetLastError(), hipErrorInvalidConfiguration);
  // 4097 bytes is over the override of 4096.
  hipLaunchKernelGGL(test_kernels::add_one_kernel, dim3(1), dim3(256), 4097, 0, data.get(), 512);
  EXPECT_EQ(hipGetLastError(), hipErrorInvalidValue);
  // 4 blocks in y is over the override of maxGridSize[1], which is 3.
  hipLaunchKernelGGL(test_kernels::add_one_kernel, dim3(1, 4), dim3(256), 0, 0, data.get(), 512);
  EXPECT_EQ(hipGetLastError(), hipErrorInvalidConfiguration);
  // (No element: the kernel's blocks in y would all add to the same ones.)
  hipLaunchKernelGGL(test_kernels::add_one_kernel, dim3(2, 3), dim3(256), 4096, 0, data.get(), 0);
  EXPECT_EQ(hipGetLastError(), hipSuccess);

  // The reset puts back the defaults of 60 CUs and 1024 threads a block.
  testing::reset_device_properties();
  ASSERT_EQ(hipGetDeviceProperties(&p, 0), hipSuccess);
  EXPECT_EQ(p.multiProcessorCount, 60);
  EXPECT_EQ(p.maxThreadsPerBlock, 1024);
}

// HIPHOST_DEVICE_PROPERTIES sets properties when the process starts.
TEST_F(RuntimeTest, PropertiesFromTheEnvironmentAtStartUp) {
  // Set before EXPECT_EXIT so the child that runs the block sees it.
  ASSERT_EQ(setenv("HIPHOST_DEVICE_PROPERTIES", "multiProcessorCount=3,maxGridSize[2]=9", 1), 0);
  // The child exits 0 only if both listed properties took effect and maxThreadsPerBlock, which is
  // not listed, kept 1024. Its stderr must show the value.
  EXPECT_EXIT(
      {
        hipDeviceProp_t p;
        const bool ok = hipGetDeviceProperties(&p, 0) == hipSuccess &&
                        p.multiProcessorCount == 3 && p.maxGridSize[2] == 9 &&
                        p.maxThreadsPerBlock == 1024;
        std::fprintf(stderr, "multiProcessorCount=%d\n", p.multiProcessorCount);
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "multiProcessorCount=3");
  // Removed so the variable does not reach later tests or their children.
  ASSERT_EQ(unsetenv("HIPHOST_DEVICE_PROPERTIES"), 0);
}

// ---- fault injection ------------------------------------------------------------------------

TEST_F(RuntimeTest, InjectedLaunchFailureHitsTheNextLaunchOnly) {
  DeviceArray<int> data(64, 0);
  // Makes only the next launch fail with the given status.
  testing::fail_next_launch(hipErrorLaunchFailure);
  hipLaunchKernelGGL(test_kernels::add_one_kernel, dim3(1), dim3(64), 0, 0, data.get(), 64);
  EXPECT_EQ(hipGetLastError(), hipErrorLaunchFailure);
  // The injected failure stopped the launch before any thread ran.
  EXPECT_EQ(data.download(), std::vector<int>(64, 0)) << "the failed launch ran";
  // The fault was used up, so this launch runs normally.
  hipLaunchKernelGGL(test_kernels::add_one_kernel, dim3(1), dim3(64), 0, 0, data.get(), 64);
  EXPECT_EQ(hipGetLastError(), hipSuccess);
  EXPECT_EQ(data.download(), std::vector<int>(64, 1));

  // Also through the argument-array and cooperative forms.
  int* p = data.get();
  int n = 64;
  void* args[] = {&p, &n};
  // The argument-array form returns the injected status directly.
  testing::fail_next_launch(hipErrorOutOfMemory);
  EXPECT_EQ(hipLaunchKernel(test_kernels::add_one_kernel, dim3(1), dim3(64), args, 0, nullptr),
            hipErrorOutOfMemory);
  testing::fail_next_launch(hipErrorInvalidValue);
  // The cooperative form also takes the next launch's fault.
  EXPECT_EQ(hipLaunchCooperativeKernel(test_kernels::add_one_kernel, dim3(1), dim3(64), args, 0,
                                       nullptr),
            hipErrorInvalidValue);
  EXPECT_EQ(hipGetLastError(), hipErrorInvalidValue);
  // Neither injected failure ran, so the elements are still 1.
  EXPECT_EQ(data.download(), std::vector<int>(64, 1));

  testing::fail_next_launch(hipErrorLaunchFailure);
  // The clear drops the pending fault before any launch uses it.
  testing::clear_faults();
  hipLaunchKernelGGL(test_kernels::add_one_kernel, dim3(1), dim3(64), 0, 0, data.get(), 64);
  EXPECT_EQ(hipGetLastError(), hipSuccess);
}

// With a skip count the launches before the chosen one run; the chosen one
// fails and the ones after it run again.  Runtime calls that are not launches
// do not count.
TEST_F(RuntimeTest, InjectedLaunchFailureCanSkipLaunches) {
  DeviceArray<int> data(64, 0);
  testing::enable_launch_log(true);
  // The skip count is 2: launches 0 and 1 run, launch 2 fails, and launch 3 runs.
  testing::fail_next_launch(hipErrorLaunchFailure, 2);
  std::vector<hipError_t> seen;
  for (int i = 0; i < 4; ++i) {
    int device = -1;
    // A call that is not a launch, made before each launch, must not use up the skip count.
    ASSERT_EQ(hipGetDevice(&device), hipSuccess);
    hipLaunchKernelGGL(test_kernels::add_one_kernel, dim3(1), dim3(64), 0, 0, data.get(), 64);
    seen.push_back(hipGetLastError());
  }
  const std::vector<testing::LaunchRecord> log = testing::launch_log();
  testing::enable_launch_log(false);
  EXPECT_EQ(seen, (std::vector<hipError_t>{hipSuccess, hipSuccess, hipErrorLaunchFailure, hipSuccess}));
  // The failed launch is recorded too, so there are four records.
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[2].status, hipErrorLaunchFailure);
  // Three of the four launches ran, each adding one.
  EXPECT_EQ(data.download(), std::vector<int>(64, 3));
  // clear_faults drops a pending skip too.
  testing::fail_next_launch(hipErrorLaunchFailure, 1);
  // The skip is dropped with the fault, so both launches below run.
  testing::clear_faults();
  for (int i = 0; i < 2; ++i) {
    hipLaunchKernelGGL(test_kernels::add_one_kernel, dim3(1), dim3(64), 0, 0, data.get(), 64);
    EXPECT_EQ(hipGetLastError(), hipSuccess);
  }
}

TEST_F(RuntimeTest, InjectedCallFailureHitsTheNamedFunctionOnce) {
  // Two named faults are pending at once, each waiting for its own function.
  testing::fail_next_call("hipMalloc", hipErrorOutOfMemory);
  testing::fail_next_call("hipMemcpy", hipErrorInvalidValue);
  void* p = reinterpret_cast<void*>(1);
  int device = -1;
  // hipGetDevice is not a named function here, so it runs as usual.
  EXPECT_EQ(hipGetDevice(&device), hipSuccess) << "another function failed";
  EXPECT_EQ(hipMalloc(&p, 64), hipErrorOutOfMemory);
  EXPECT_EQ(hipGetLastError(), hipErrorOutOfMemory);
  // The fault hit only once, so the retry allocates.
  ASSERT_EQ(hipMalloc(&p, 64), hipSuccess);
  int word = 3;
  // Zeroed so the check below can tell whether the failed copy wrote 3.
  EXPECT_EQ(hipMemset(p, 0, 64), hipSuccess);
  EXPECT_EQ(hipMemcpy(p, &word, 4, hipMemcpyHostToDevice), hipErrorInvalidValue);
  EXPECT_EQ(hipGetLastError(), hipErrorInvalidValue);
  EXPECT_EQ(hipMemcpy(&word, p, 4, hipMemcpyDeviceToHost), hipSuccess);
  // The word is still 0, so the injected failure copied nothing.
  EXPECT_EQ(word, 0) << "the failed copy copied";

  // Launches are not calls of a named function.
  testing::fail_next_call("hipDeviceSynchronize", hipErrorLaunchFailure);
  // This launch does not use up the hipDeviceSynchronize fault.
  hipLaunchKernelGGL(test_kernels::add_one_kernel, dim3(1), dim3(64), 0, 0, static_cast<int*>(p), 16);
  EXPECT_EQ(hipGetLastError(), hipSuccess);
  // The synchronize takes the pending fault.
  EXPECT_EQ(hipDeviceSynchronize(), hipErrorLaunchFailure);
  // The fault was used up, so the next synchronize succeeds.
  EXPECT_EQ(hipDeviceSynchronize(), hipSuccess);

  testing::fail_next_call("hipFree", hipErrorInvalidValue);
  testing::clear_faults();
  // The clear dropped the hipFree fault, so the free goes through.
  EXPECT_EQ(hipFree(p), hipSuccess);
}

// ---- launch log -------------------------------------------------------------------------------

TEST_F(RuntimeTest, LaunchLogRecordsEveryLaunchWithItsKernelName) {
  DeviceArray<float> floats(256, 0.0f);
  DeviceArray<int> ints(256, 0);
  hipStream_t stream = nullptr;
  ASSERT_EQ(hipStreamCreate(&stream), hipSuccess);

  // This launch runs before logging is turned on, so it is not recorded; the log ends with five
  // records, not six.
  hipLaunchKernelGGL(test_kernels::add_one_kernel, dim3(1), dim3(64), 0, 0, ints.get(), 64);
  testing::enable_launch_log(true);
  // 4 blocks of 64 threads with 128 bytes of shared memory, on the created stream.
  hipLaunchKernelGGL(test_kernels::add_one_kernel, dim3(4), dim3(64), 128, stream, ints.get(), 256);
  hipLaunchKernelGGL(HIP_KERNEL_NAME(test_kernels::fill_kernel<float, 4>), dim3(2), dim3(128), 0, 0,
                     floats.get(), 1.0f);
  int* p = ints.get();
  int value = 5;
  void* args[] = {&p, &value};
  // A 3 x 2 grid of 8 x 4 blocks checks that the y sizes are recorded.
  EXPECT_EQ(hipLaunchKernel(HIP_KERNEL_NAME(test_kernels::fill_kernel<int, 7>), dim3(3, 2), dim3(8, 4),
                            args, 0, nullptr),
            hipSuccess);
  EXPECT_EQ(hipLaunchCooperativeKernel(HIP_KERNEL_NAME(test_kernels::fill_kernel<int, 7>), dim3(2),
                                       dim3(64), args, 0, stream),
            hipSuccess);
  // 2000 threads is over 1024, but the refused launch is still recorded with its status.
  hipLaunchKernelGGL(test_kernels::add_one_kernel, dim3(1), dim3(2000), 0, 0, ints.get(), 64);
  EXPECT_EQ(hipGetLastError(), hipErrorInvalidConfiguration);

  const std::vector<testing::LaunchRecord> log = testing::launch_log();
  ASSERT_EQ(log.size(), 5u);
  // The recorded name has namespaces and no parameter list.
  EXPECT_EQ(log[0].kernel, "test_kernels::add_one_kernel");
  EXPECT_EQ(log[0].grid.x, 4u);
  EXPECT_EQ(log[0].block.x, 64u);
  EXPECT_EQ(log[0].shared_bytes, 128u);
  EXPECT_EQ(log[0].stream, stream);
  EXPECT_FALSE(log[0].cooperative);
  EXPECT_EQ(log[0].status, hipSuccess);
  // Template arguments are written with a comma and a space.
  EXPECT_EQ(log[1].kernel, "test_kernels::fill_kernel<float, 4>");
  // A launch on stream 0 is recorded as a null stream.
  EXPECT_EQ(log[1].stream, nullptr);
  EXPECT_EQ(log[2].kernel, "test_kernels::fill_kernel<int, 7>");
  EXPECT_EQ(log[2].grid.y, 2u);
  EXPECT_EQ(log[2].block.y, 4u);
  EXPECT_EQ(log[3].kernel, "test_kernels::fill_kernel<int, 7>");
  EXPECT_TRUE(log[3].cooperative);
  EXPECT_EQ(log[3].stream, stream);
  EXPECT_EQ(log[4].kernel, "test_kernels::add_one_kernel");
  EXPECT_EQ(log[4].block.x, 2000u);
  // The refusal's status is kept in the record.
  EXPECT_EQ(log[4].status, hipErrorInvalidConfiguration);

  testing::clear_launch_log();
  // After the clear the log is empty.
  EXPECT_TRUE(testing::launch_log().empty());
  testing::enable_launch_log(false);
  hipLaunchKernelGGL(test_kernels::add_one_kernel, dim3(1), dim3(64), 0, 0, ints.get(), 64);
  // Nothing is recorded while logging is off.
  EXPECT_TRUE(testing::launch_log().empty()) << "recorded while off";
  testing::enable_launch_log(true);
  testing::fail_next_launch(hipErrorLaunchFailure);
  hipLaunchKernelGGL(test_kernels::add_one_kernel, dim3(1), dim3(64), 0, 0, ints.get(), 64);
  ASSERT_EQ(testing::launch_log().size(), 1u);
  // An injected failure is recorded with the injected status.
  EXPECT_EQ(testing::launch_log()[0].status, hipErrorLaunchFailure);
  EXPECT_EQ(hipStreamDestroy(stream), hipSuccess);
}

// ---- the rest of the kernel language ------------------------------------------------------------

TEST_F(RuntimeTest, VectorTypesHaveTheirAlignment) {
  static_assert(alignof(float4) == 16 && sizeof(float4) == 16, "float4");
  static_assert(alignof(int4) == 16 && sizeof(int4) == 16, "int4");
  static_assert(alignof(uint2) == 8 && sizeof(uint2) == 8, "uint2");
  static_assert(alignof(float2) == 8, "float2");
  static_assert(alignof(double2) == 16, "double2");
  static_assert(alignof(ushort4) == 8, "ushort4");
  // float3 takes 12 bytes, with no padding to 16.
  static_assert(sizeof(float3) == 12, "float3");
  const float4 v = make_float4(1, 2, 3, 4);
  EXPECT_EQ(v.x + v.y + v.z + v.w, 10.0f);
}

// Under the device-math setting each result moves by its documented bound
// less one ulp (expf 2, rsqrtf 2, powf 4), the same way for the same
// argument wherever it is computed; the seed picks the direction.
TEST_F(RuntimeTest, DeviceMathMovesResultsWithinTheirBoundsDeterministically) {
  // 4096 work items read args[i % n], so each of the 200 arguments is computed about 20 times, in
  // different blocks.
  const int n = 200, total = 4096;
  std::vector<float> args(n);
  // For example, i = 0 gives 0.25 and i = 1 gives 0.62; every argument is positive.
  for (int i = 0; i < n; ++i) args[i] = 0.25f + 0.37f * float(i);
  // Each work item writes three results: exp, rsqrt and pow.
  DeviceArray<float> in(args), out(3 * total);
  auto run = [&](uint64_t seed) {
    // Seed 0 gives plain host math; other seeds move the results.
    hiphost::testing::set_device_math(seed);
    hipLaunchKernelGGL(test_kernels::device_math_kernel, dim3(total / 256), dim3(256), 0, 0,
                       in.get(), out.get(), n, total);
    EXPECT_EQ(hipGetLastError(), hipSuccess);
    // Set back to 0 so the next run, or a later test, starts from plain math.
    hiphost::testing::set_device_math(0);
    return out.download();
  };
  const std::vector<float> host = run(0), one = run(1), two = run(2);
  // Every result here is positive, so the difference of the float bit patterns read as ints counts
  // the ulps between the two values.
  auto ulps = [](float a, float b) {
    int32_t ia, ib;
    std::memcpy(&ia, &a, 4);
    std::memcpy(&ib, &b, 4);
    return ib - ia;  // same sign here
  };
  // One ulp less than each bound of 2, 2 and 4.
  const int moved_by[3] = {1, 1, 3};
  int up = 0, differ = 0;
  for (int i = 0; i < total; ++i) {
    for (int f = 0; f < 3; ++f) {
      const int k = 3 * i + f;
      // With seed 0, each result equals the host standard library result exactly.
      ASSERT_EQ(host[k], f == 0 ? std::exp(args[i % n]) : f == 1 ? 1.0f / std::sqrt(args[i % n])
                                                                  : std::pow(args[i % n], 1.5f));
      // A result of exactly 1.0 is left out of the move checks.
      if (host[k] == 1.0f) continue;
      // Each result moved by exactly its function's amount, never less.
      ASSERT_EQ(std::abs(ulps(host[k], one[k])), moved_by[f]) << "function " << f << " x " << args[i % n];
      // Work item i % n has the same argument as item i, so its result must match wherever it was
      // computed.
      ASSERT_EQ(one[k], one[3 * (i % n) + f]) << "the same argument, the same result";
      // Counts the results that moved up rather than down.
      up += ulps(host[k], one[k]) > 0;
      // Counts the results where seed 2 gave a different value than seed 1.
      differ += one[k] != two[k];
    }
  }
  // Out of 3 x 4096 = 12288 results, more than 1024 moved up.
  EXPECT_GT(up, total / 4);
  // and more than 1024 moved down, so neither direction was used for all results.
  EXPECT_LT(up, 3 * total - total / 4);
  EXPECT_GT(differ, 0) << "another seed, other directions";
}

TEST_F(RuntimeTest, DeviceMathAndClock) {
  // Seed 0, so the math functions below give exact host results.
  hiphost::testing::set_device_math(0);
  EXPECT_EQ(rsqrtf(4.0f), 0.5f);
  EXPECT_EQ(fmaf(2.0f, 3.0f, 1.0f), 7.0f);
  // The IEEE-754 bit pattern of 1.0f.
  EXPECT_EQ(__float_as_uint(1.0f), 0x3F800000u);
  // 0xF0F0 has 8 set bits.
  EXPECT_EQ(__popcll(0xF0F0ull), 8u);
  // __ffsll gives the 1-based position of the lowest set bit: 0x100 is bit 8, so the result is 9.
  EXPECT_EQ(__ffsll(0x100ull), 9);
  const long long before = clock64();
  const long long after = clock64();
  // Two readings taken one after the other never go backwards.
  EXPECT_LE(before, after);
}

}  // namespace
}  // namespace platform_tests
