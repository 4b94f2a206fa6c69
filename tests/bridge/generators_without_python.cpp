// The device generators in a program without Python (the interpreter's
// library linked, never initialised): every device follows the CPU default
// generator's seed, and a child forked while other threads sample from that
// generator draws dropout numbers.  HIPHOST_DEVICE_COUNT=2.
#include <Python.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ATen/Context.h>
#include <ATen/ops/empty.h>
#include <hip/hip_runtime.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <utility>
#include <vector>

#include "bridge/torch_hip.h"

namespace {

using Inputs = std::pair<uint64_t, uint64_t>;  // (seed, offset)

Inputs draw_on(int device) {
  EXPECT_EQ(hipSetDevice(device), hipSuccess);
  const Inputs inputs = torch_hip::philox_engine_inputs(4);
  EXPECT_EQ(hipSetDevice(0), hipSuccess);
  return inputs;
}

// One process, one sequence: the first draws of the process come first.
TEST(GeneratorsWithoutPython, FollowTheCpuGeneratorsSeed) {
  ASSERT_FALSE(Py_IsInitialized());
  at::manual_seed(7);
  EXPECT_EQ(draw_on(1), Inputs(7, 0)) << "a device's first use starts at the CPU seed";
  EXPECT_EQ(draw_on(0), Inputs(7, 0));
  EXPECT_EQ(draw_on(0), Inputs(7, 4));
  at::manual_seed(9);
  EXPECT_EQ(draw_on(0), Inputs(9, 0)) << "a new CPU seed reseeds every device";
  EXPECT_EQ(draw_on(1), Inputs(9, 0));
  EXPECT_EQ(draw_on(1), Inputs(9, 4));
  EXPECT_EQ(draw_on(0), Inputs(9, 4)) << "a draw on device 1 moved device 0's offset";
}

// The child's exit code, or -1 when it has not ended within the limit (it
// is killed).
int child_outcome(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return -1;
}

constexpr int kForks = 12;

TEST(GeneratorsWithoutPython, ChildForkedDuringCpuSamplingDraws) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the AddressSanitizer runtime's own locks (its allocator's), which a fork while "
                  "another thread allocates leaves held in the child";
#endif
  // Two threads fill a tensor each from the CPU generator, holding its
  // mutex for most of their time (a fill takes about 1 ms); they pause
  // between fills, so that the fork's prepare handler, which waits for that
  // mutex, is not kept from it for long (a std::mutex is not fair).
  std::atomic<bool> stop{false};
  std::vector<std::thread> sampling;
  for (int i = 0; i < 2; ++i) {
    sampling.emplace_back([&] {
      at::Tensor numbers = at::empty({1 << 18});
      while (!stop.load()) {
        numbers.normal_();
        std::this_thread::sleep_for(std::chrono::microseconds(300));
      }
    });
  }
  std::vector<int> outcomes;
  for (int i = 0; i < kForks && std::count(outcomes.begin(), outcomes.end(), -1) < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const pid_t pid = fork();
    if (pid == 0) {
      (void)torch_hip::philox_engine_inputs(4);
      _exit(0);
    }
    outcomes.push_back(child_outcome(pid));
  }
  stop = true;
  for (std::thread& t : sampling) t.join();
  EXPECT_EQ(outcomes, std::vector<int>(kForks, 0)) << "-1: a child that hung";
}

}  // namespace
