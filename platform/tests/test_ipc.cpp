// Device memory that other processes map: memory handles, their checks,
// the address checks of hipFree and hipMemset, atomics and 16-byte slots
// across processes, spin waits, and the removal of shared segments.
//
// The second process is this test binary again, started with a filter that
// runs one IpcChild test and the handles in the environment.
#include <dirent.h>

#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <cstring>
#include <string>
#include <vector>

#include "kernels/ipc_kernels.h"
#include "test_support.h"

extern char** environ;

namespace platform_tests {
namespace {

constexpr const char* kChildEnv = "HIPHOST_IPC_TEST_HANDLES";

std::string to_hex(const hipIpcMemHandle_t& h) {
  std::string s;
  char b[3];
  for (int i = 0; i < HIP_IPC_HANDLE_SIZE; ++i) {
    std::snprintf(b, sizeof(b), "%02x", static_cast<unsigned char>(h.reserved[i]));
    s += b;
  }
  return s;
}

hipIpcMemHandle_t from_hex(const std::string& s) {
  hipIpcMemHandle_t h;
  for (int i = 0; i < HIP_IPC_HANDLE_SIZE; ++i)
    h.reserved[i] = static_cast<char>(std::stoi(s.substr(2 * i, 2), nullptr, 16));
  return h;
}

// The handles the parent passed to this child process, or none.
std::vector<hipIpcMemHandle_t> handles_from_parent() {
  std::vector<hipIpcMemHandle_t> out;
  const char* text = std::getenv(kChildEnv);
  if (!text) return out;
  std::string s(text);
  for (size_t at = 0; at + 2 * HIP_IPC_HANDLE_SIZE <= s.size(); at += 2 * HIP_IPC_HANDLE_SIZE + 1)
    out.push_back(from_hex(s.substr(at, 2 * HIP_IPC_HANDLE_SIZE)));
  return out;
}

// Starts this binary running the test IpcChild.<name> with the handles.
pid_t start_child(const std::string& name, const std::vector<hipIpcMemHandle_t>& handles) {
  std::string value;
  for (const auto& h : handles) value += (value.empty() ? "" : ",") + to_hex(h);
  std::vector<std::string> env_strings{std::string(kChildEnv) + "=" + value};
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, kChildEnv, std::strlen(kChildEnv)) != 0) env_strings.push_back(*e);
  std::vector<char*> env;
  for (auto& e : env_strings) env.push_back(&e[0]);
  env.push_back(nullptr);
  std::string exe = "/proc/self/exe", filter = "--gtest_filter=IpcChild." + name;
  char* argv[] = {&exe[0], &filter[0], nullptr};
  pid_t pid = -1;
  EXPECT_EQ(posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv, env.data()), 0);
  return pid;
}

int wait_child(pid_t pid) {
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  return status;
}

// /dev/shm entries of shared segments owned by `pid`.
// The segments of process `pid` made at `since` or later (a long-gone
// process with the same number may have left some before).
int segments_of(pid_t pid, time_t since = 0) {
  const std::string prefix = "hiphost-" + std::to_string(pid) + "-";
  int n = 0;
  if (DIR* d = opendir("/dev/shm")) {
    while (dirent* e = readdir(d)) {
      if (std::strncmp(e->d_name, prefix.c_str(), prefix.size()) != 0) continue;
      struct stat st;
      const std::string path = std::string("/dev/shm/") + e->d_name;
      if (stat(path.c_str(), &st) == 0 && st.st_mtime >= since) ++n;
    }
    closedir(d);
  }
  return n;
}

class IpcTest : public PlatformTest {};

TEST_F(IpcTest, HandleIsTheSameForEveryAddressOfAnAllocation) {
  DeviceArray<int> a(1000), b(10);
  hipIpcMemHandle_t h1, h2, h3, other;
  ASSERT_EQ(hipIpcGetMemHandle(&h1, a.get()), hipSuccess);
  ASSERT_EQ(hipIpcGetMemHandle(&h2, a.get()), hipSuccess);
  ASSERT_EQ(hipIpcGetMemHandle(&h3, a.get() + 999), hipSuccess) << "an interior address";
  ASSERT_EQ(hipIpcGetMemHandle(&other, b.get()), hipSuccess);
  EXPECT_EQ(std::memcmp(&h1, &h2, sizeof(h1)), 0);
  EXPECT_EQ(std::memcmp(&h1, &h3, sizeof(h1)), 0);
  EXPECT_NE(std::memcmp(&h1, &other, sizeof(h1)), 0);

  // The layout: magic, version, owner, length.
  EXPECT_EQ(std::memcmp(h1.reserved, "hipIPCmh", 8), 0);
  uint32_t version, pid;
  uint64_t size;
  std::memcpy(&version, h1.reserved + 8, 4);
  std::memcpy(&pid, h1.reserved + 12, 4);
  std::memcpy(&size, h1.reserved + 32, 8);
  EXPECT_EQ(version, 1u);
  EXPECT_EQ(pid, uint32_t(getpid()));
  EXPECT_EQ(size, 4000u);
  EXPECT_EQ(hipGetLastError(), hipSuccess);
}

TEST_F(IpcTest, GetMemHandleRefusesWhatIsNotAnAllocation) {
  DeviceArray<int> a(16);
  hipIpcMemHandle_t h;
  int local = 0;
  EXPECT_EQ(hipIpcGetMemHandle(&h, &local), hipErrorInvalidValue);
  EXPECT_EQ(hipIpcGetMemHandle(&h, a.get() + 16), hipErrorInvalidValue) << "one past the end";
  EXPECT_EQ(hipIpcGetMemHandle(&h, nullptr), hipErrorInvalidValue);
  EXPECT_EQ(hipIpcGetMemHandle(nullptr, a.get()), hipErrorInvalidValue);
  EXPECT_EQ(hipGetLastError(), hipErrorInvalidValue);
}

TEST_F(IpcTest, OpeningInTheOwningProcessMapsTheSameMemoryAgain) {
  DeviceArray<int> a(256, 7);
  hipIpcMemHandle_t h;
  ASSERT_EQ(hipIpcGetMemHandle(&h, a.get() + 5), hipSuccess);
  void* p = nullptr;
  void* q = nullptr;
  ASSERT_EQ(hipIpcOpenMemHandle(&p, h, hipIpcMemLazyEnablePeerAccess), hipSuccess);
  ASSERT_NE(p, nullptr);
  EXPECT_NE(p, static_cast<void*>(a.get())) << "a mapping of its own";
  int* mapped = static_cast<int*>(p);
  EXPECT_EQ(mapped[0], 7) << "opens at the allocation's start";
  mapped[3] = 42;
  EXPECT_EQ(a.download()[3], 42);
  ASSERT_EQ(hipIpcOpenMemHandle(&q, h, 0), hipSuccess);
  EXPECT_EQ(q, p) << "a second opening is the same mapping, counted";

  // The opened memory is device memory for hipMemset, not an allocation for hipFree.
  EXPECT_EQ(hipMemset(mapped + 4, 0, 252 * sizeof(int)), hipSuccess);
  EXPECT_EQ(a.download()[4], 0);
  EXPECT_EQ(hipMemset(mapped + 4, 0, 253 * sizeof(int)), hipErrorInvalidValue);
  EXPECT_EQ(hipFree(p), hipErrorInvalidValue);
  void* base = nullptr;
  size_t size = 0;
  EXPECT_EQ(hipMemGetAddressRange(&base, &size, mapped + 100), hipSuccess);
  EXPECT_EQ(base, p);
  EXPECT_EQ(size, 1024u);

  EXPECT_EQ(hipIpcCloseMemHandle(p), hipSuccess);
  EXPECT_EQ(mapped[3], 42) << "still mapped: opened twice, closed once";
  EXPECT_EQ(hipIpcCloseMemHandle(p), hipSuccess);
  EXPECT_EQ(hipIpcCloseMemHandle(p), hipErrorInvalidValue) << "closed more often than opened";
  EXPECT_EQ(hipIpcCloseMemHandle(a.get()), hipErrorInvalidValue) << "an allocation, not a mapping";
  EXPECT_EQ(hipMemGetAddressRange(&base, &size, mapped + 100), hipErrorNotFound);
  (void)hipGetLastError();
}

TEST_F(IpcTest, GarbageZeroAndStaleHandlesAreRefusedUnmapped) {
  void* p = reinterpret_cast<void*>(0x1234);
  hipIpcMemHandle_t zero{};
  EXPECT_EQ(hipIpcOpenMemHandle(&p, zero, 0), hipErrorInvalidHandle);
  EXPECT_EQ(p, reinterpret_cast<void*>(0x1234)) << "nothing written on failure";

  void* mem = nullptr;
  ASSERT_EQ(hipMalloc(&mem, 100), hipSuccess);
  hipIpcMemHandle_t good;
  ASSERT_EQ(hipIpcGetMemHandle(&good, mem), hipSuccess);
  for (int byte : {0, 9, 13, 20, 27, 33, 41, 50, 63}) {
    hipIpcMemHandle_t bad = good;
    bad.reserved[byte] ^= 0x40;
    EXPECT_EQ(hipIpcOpenMemHandle(&p, bad, 0), hipErrorInvalidHandle) << "byte " << byte;
  }
  EXPECT_EQ(hipIpcOpenMemHandle(&p, good, 0x80), hipErrorInvalidValue) << "unknown flag";
  EXPECT_EQ(hipIpcOpenMemHandle(nullptr, good, 0), hipErrorInvalidValue);

  EXPECT_EQ(segments_of(getpid()) >= 1, true);
  const int before = segments_of(getpid());
  ASSERT_EQ(hipFree(mem), hipSuccess);
  EXPECT_EQ(segments_of(getpid()), before - 1) << "freeing removes the segment";
  EXPECT_EQ(hipIpcOpenMemHandle(&p, good, 0), hipErrorInvalidHandle) << "stale";
  EXPECT_EQ(hipGetLastError(), hipErrorInvalidHandle);
}

TEST_F(IpcTest, FreeMemsetAndAddressRangeKnowOnlyAllocations) {
  DeviceArray<char> a(1000);
  char host[16];
  EXPECT_EQ(hipMemset(a.get() + 500, 1, 500), hipSuccess);
  EXPECT_EQ(hipMemset(a.get() + 500, 1, 501), hipErrorInvalidValue) << "past the end";
  EXPECT_EQ(hipMemset(host, 0, sizeof(host)), hipErrorInvalidValue) << "not device memory";
  EXPECT_EQ(hipMemset(host, 0, 0), hipSuccess) << "nothing to fill";
  EXPECT_EQ(hipMemset(reinterpret_cast<void*>(uintptr_t(-8)), 0, 16), hipErrorInvalidValue);
  EXPECT_EQ(hipFree(host), hipErrorInvalidValue);
  void* base = nullptr;
  size_t size = 0;
  EXPECT_EQ(hipMemGetAddressRange(&base, &size, a.get() + 999), hipSuccess);
  EXPECT_EQ(base, static_cast<void*>(a.get()));
  EXPECT_EQ(size, 1000u);
  EXPECT_EQ(hipMemGetAddressRange(&base, &size, a.get() + 1000), hipErrorNotFound);
  EXPECT_EQ(hipMemGetAddressRange(&base, &size, host), hipErrorNotFound);
  EXPECT_EQ(hipGetLastError(), hipErrorNotFound);
  void* huge = reinterpret_cast<void*>(1);
  EXPECT_EQ(hipMalloc(&huge, size_t(1) << 62), hipErrorOutOfMemory);
  EXPECT_EQ(huge, nullptr);
  (void)hipGetLastError();
}

TEST_F(IpcTest, SpinWaitLetsTheRestOfTheBlockRun) {
  DeviceArray<int> flag(1, 0), seen(1, 0);
  hipLaunchKernelGGL(ipc_kernels::spin_until_set_kernel, dim3(1), dim3(128), 0, 0, flag.get(),
                     seen.get());
  EXPECT_EQ(hipGetLastError(), hipSuccess);
  EXPECT_EQ(seen.download()[0], 1);
}

// ---- a second process --------------------------------------------------------------------

struct Shared {
  int counter;
  int pad;
  unsigned long long wide;
  int stop, started, stores, pad2;
  alignas(16) int slot[4];
  int torn[3];
};

TEST_F(IpcTest, AnotherProcessSeesAndAddsToTheSameMemory) {
  DeviceArray<Shared> shared(1);
  ASSERT_EQ(hipMemset(shared.get(), 0, sizeof(Shared)), hipSuccess);
  hipIpcMemHandle_t h;
  ASSERT_EQ(hipIpcGetMemHandle(&h, shared.get()), hipSuccess);
  const pid_t child = start_child("CountsAndWritesSlots", {h});
  // Both processes add at once; the child also writes the slot while this
  // process reads it.
  Shared* s = shared.get();
  hipLaunchKernelGGL(ipc_kernels::count_kernel, dim3(4), dim3(64), 0, 0, &s->counter, &s->wide, 200);
  hipLaunchKernelGGL(ipc_kernels::slot_reader_kernel, dim3(1), dim3(64), 0, 0, s->slot, &s->started,
                     &s->stop, 200000, s->torn);
  const int status = wait_child(child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  const Shared after = shared.download()[0];
  EXPECT_EQ(after.counter, 2 * 4 * 64 * 200);
  EXPECT_EQ(after.wide, 2ull * 2 * 4 * 64 * 200);
  EXPECT_EQ(after.torn[0], 0) << "a 16-byte load saw half of a 16-byte store";
  EXPECT_EQ(after.torn[1] + after.torn[2], 200000);
  EXPECT_GT(after.stores, 0);
  EXPECT_EQ(segments_of(child), 0) << "the child's segments went with it";
  EXPECT_EQ(hipGetLastError(), hipSuccess);
}

TEST_F(IpcTest, SegmentsOfAKilledProcessStayUntilSwept) {
  const time_t started = time(nullptr);
  const pid_t child = start_child("AllocatesAndDies", {});
  const int status = wait_child(child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child status " << status;
  EXPECT_EQ(segments_of(child, started), 2);
  // What a test harness's sweep does for ended processes.
  if (DIR* d = opendir("/dev/shm")) {
    const std::string prefix = "hiphost-" + std::to_string(child) + "-";
    while (dirent* e = readdir(d))
      if (std::strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0)
        EXPECT_EQ(shm_unlink(e->d_name), 0);
    closedir(d);
  }
  EXPECT_EQ(segments_of(child), 0);
}

// ---- the second process's side (skipped unless started by the tests above) ---------------

TEST(IpcChild, CountsAndWritesSlots) {
  const std::vector<hipIpcMemHandle_t> handles = handles_from_parent();
  if (handles.empty()) GTEST_SKIP() << "runs as the second process of an IpcTest";
  void* p = nullptr;
  ASSERT_EQ(hipIpcOpenMemHandle(&p, handles[0], 0), hipSuccess);
  Shared* s = static_cast<Shared*>(p);
  void* own = nullptr;  // left for the exit to remove
  ASSERT_EQ(hipMalloc(&own, 64), hipSuccess);
  hipLaunchKernelGGL(ipc_kernels::count_kernel, dim3(4), dim3(64), 0, 0, &s->counter, &s->wide, 200);
  hipLaunchKernelGGL(ipc_kernels::slot_writer_kernel, dim3(1), dim3(64), 0, 0, s->slot, &s->stop,
                     &s->started, &s->stores);
  ASSERT_EQ(hipGetLastError(), hipSuccess);
  EXPECT_EQ(hipIpcCloseMemHandle(p), hipSuccess);
}

TEST(IpcChild, AllocatesAndDies) {
  if (!std::getenv(kChildEnv)) GTEST_SKIP() << "runs as the second process of an IpcTest";
  void* a = nullptr;
  void* b = nullptr;
  ASSERT_EQ(hipMalloc(&a, 64), hipSuccess);
  ASSERT_EQ(hipMalloc(&b, 1 << 20), hipSuccess);
  kill(getpid(), SIGKILL);
}

}  // namespace
}  // namespace platform_tests
