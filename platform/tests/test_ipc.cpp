// Device memory that other processes map: memory handles, their checks,
// the address checks of hipFree and hipMemset, atomics and 16-byte slots
// across processes, spin waits, and the removal of shared segments.
//
// The second process is this test binary again, started with a filter that
// runs one IpcChild test and the handles in the environment.
#include <dirent.h>
#include <fcntl.h>

#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "kernels/ipc_kernels.h"
#include "test_support.h"

// Declared so start_child can copy this process's environment into the child's; posix_spawn takes
// the environment as an explicit array.
extern char** environ;

namespace platform_tests {
namespace {

// The variable that carries the handles to a child. Its presence is what lets the IpcChild tests
// run instead of skipping. AllocatesAndExits and AllocatesAndDies check only that it is set, while
// the others need at least one parsed handle.
constexpr const char* kChildEnv = "HIPHOST_IPC_TEST_HANDLES";

// Writes each of the HIP_IPC_HANDLE_SIZE bytes as two lowercase hex digits, so the result is twice
// that many characters. The cast to unsigned char keeps a negative char such as -1 printing as
// "ff" and not as a sign-extended value. b holds two digits and the terminating NUL.
std::string to_hex(const hipIpcMemHandle_t& h) {
  std::string s;
  char b[3];
  for (int i = 0; i < HIP_IPC_HANDLE_SIZE; ++i) {
    std::snprintf(b, sizeof(b), "%02x", static_cast<unsigned char>(h.reserved[i]));
    s += b;
  }
  return s;
}

// Reverses to_hex, taking byte i from characters 2i and 2i+1. s must hold at least 2 *
// HIP_IPC_HANDLE_SIZE characters, and std::stoi throws on a pair that is not hex. Every byte of h
// is written, so nothing is left uninitialized.
hipIpcMemHandle_t from_hex(const std::string& s) {
  hipIpcMemHandle_t h;
  for (int i = 0; i < HIP_IPC_HANDLE_SIZE; ++i)
    h.reserved[i] = static_cast<char>(std::stoi(s.substr(2 * i, 2), nullptr, 16));
  return h;
}

// The handles the parent passed to this child process, or none.
std::vector<hipIpcMemHandle_t> handles_from_parent() {
  // The variable holds handles of width W = 2 * HIP_IPC_HANDLE_SIZE joined by commas, so each step
  // moves W + 1. With two handles the length is 2W + 1: at = 0 reads the first, at = W + 1 reads
  // the second, and at = 2W + 2 ends the loop. A value that is set but empty yields no handles.
  std::vector<hipIpcMemHandle_t> out;
  const char* text = std::getenv(kChildEnv);
  // In a normal run the variable is unset, so every IpcChild test gets no handles and skips.
  if (!text) return out;
  std::string s(text);
  for (size_t at = 0; at + 2 * HIP_IPC_HANDLE_SIZE <= s.size(); at += 2 * HIP_IPC_HANDLE_SIZE + 1)
    out.push_back(from_hex(s.substr(at, 2 * HIP_IPC_HANDLE_SIZE)));
  return out;
}

// Starts this binary running the test IpcChild.<name> with the handles;
// with `stderr_path`, the child's standard error goes to that file.
pid_t start_child(const std::string& name, const std::vector<hipIpcMemHandle_t>& handles,
                  const std::string& stderr_path = "") {
  std::string value;
  // Handles are joined by commas. An empty list still sets the variable, to an empty value, which
  // is enough for the children that check only its presence.
  for (const auto& h : handles) value += (value.empty() ? "" : ",") + to_hex(h);
  std::vector<std::string> env_strings{std::string(kChildEnv) + "=" + value};
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, kChildEnv, std::strlen(kChildEnv)) != 0) env_strings.push_back(*e);
  std::vector<char*> env;
  // These pointers point into env_strings, which is not changed again and outlives posix_spawn, so
  // they stay valid for the call.
  for (auto& e : env_strings) env.push_back(&e[0]);
  env.push_back(nullptr);
  // /proc/self/exe starts this same test binary. The filter makes it run just the one IpcChild
  // test.
  std::string exe = "/proc/self/exe", filter = "--gtest_filter=IpcChild." + name;
  char* argv[] = {&exe[0], &filter[0], nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!stderr_path.empty())
    posix_spawn_file_actions_addopen(&actions, 2, stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  // EXPECT and not ASSERT, because a fatal assertion cannot return from a function that returns a
  // pid.
  EXPECT_EQ(posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv, env.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Blocks until that child ends and returns the raw status, which callers decode with WIFEXITED,
// WIFSIGNALED and their companions.
int wait_child(pid_t pid) {
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  return status;
}

// Names of the platform's shared segments in /dev/shm.
std::set<std::string> segment_names() {
  std::set<std::string> names;
  if (DIR* d = opendir("/dev/shm")) {
    while (dirent* e = readdir(d))
      if (std::strncmp(e->d_name, "hiphost-", 8) == 0) names.insert(e->d_name);
    closedir(d);
  }
  return names;
}

// The segments of process `pid` that were not there `before` (a process
// that had the same number earlier, killed, may have left some: other
// tests running at the same time kill theirs).
int segments_of(pid_t pid, const std::set<std::string>& before = {}) {
  // The trailing dash keeps pid 12 from matching the segments of pid 123: "hiphost-12-" is not a
  // prefix of "hiphost-123-…".
  const std::string prefix = "hiphost-" + std::to_string(pid) + "-";
  int n = 0;
  for (const std::string& name : segment_names())
    if (name.compare(0, prefix.size(), prefix) == 0 && before.count(name) == 0) ++n;
  return n;
}

class IpcTest : public PlatformTest {};

// A handle names an allocation, not an address. The start address, a repeat call and the last
// element all give identical bytes, while another allocation does not.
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
  // memcpy reads the fields at their byte offsets without assuming any alignment of reserved. The
  // length is 1000 ints × 4 = 4000 bytes.
  std::memcpy(&version, h1.reserved + 8, 4);
  std::memcpy(&pid, h1.reserved + 12, 4);
  std::memcpy(&size, h1.reserved + 32, 8);
  EXPECT_EQ(version, 2u);
  EXPECT_EQ(pid, uint32_t(getpid()));
  EXPECT_EQ(size, 4000u);
  EXPECT_EQ(hipGetLastError(), hipSuccess);
}

TEST_F(IpcTest, GetMemHandleRefusesWhatIsNotAnAllocation) {
  DeviceArray<int> a(16);
  hipIpcMemHandle_t h;
  int local = 0;
  EXPECT_EQ(hipIpcGetMemHandle(&h, &local), hipErrorInvalidValue);
  // a holds 16 ints, so a.get() + 16 is the first byte outside it.
  EXPECT_EQ(hipIpcGetMemHandle(&h, a.get() + 16), hipErrorInvalidValue) << "one past the end";
  EXPECT_EQ(hipIpcGetMemHandle(&h, nullptr), hipErrorInvalidValue);
  EXPECT_EQ(hipIpcGetMemHandle(nullptr, a.get()), hipErrorInvalidValue);
  // hipGetLastError reports the code of the last failing call here.
  EXPECT_EQ(hipGetLastError(), hipErrorInvalidValue);
}

// Opening takes exactly hipIpcMemLazyEnablePeerAccess, and never in the
// process that made the allocation: the owner has the memory already.
TEST_F(IpcTest, OpenTakesOnlyTheLazyPeerFlagAndNeverInTheOwner) {
  // The 7s let the child check element 15 and let this process confirm afterwards that nothing
  // changed.
  DeviceArray<int> a(16, 7);
  hipIpcMemHandle_t h;
  ASSERT_EQ(hipIpcGetMemHandle(&h, a.get()), hipSuccess);
  // A sentinel value that shows a failing open leaves the output pointer as it was.
  void* const untouched = reinterpret_cast<void*>(0x1234);
  const struct {
    unsigned flags;
    hipError_t expected;
  } cases[] = {
      {0, hipErrorInvalidValue},  // HIP 5's value of the flag, refused by HIP 6 and here
      {0x2, hipErrorInvalidValue},
      {0x80, hipErrorInvalidValue},
      {hipIpcMemLazyEnablePeerAccess | 0x2, hipErrorInvalidValue},
      {hipIpcMemLazyEnablePeerAccess, hipErrorInvalidContext},  // its own allocation
  };
  for (const auto& c : cases) {
    void* p = untouched;
    EXPECT_EQ(hipIpcOpenMemHandle(&p, h, c.flags), c.expected) << "flags " << c.flags;
    EXPECT_EQ(p, untouched) << "flags " << c.flags;
    EXPECT_EQ(hipGetLastError(), c.expected) << "flags " << c.flags;
  }
  // In another process the same handle opens with the flag and with no other.
  const int status = wait_child(start_child("OpensOnlyWithTheLazyPeerFlag", {h}));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  EXPECT_EQ(a.download(), std::vector<int>(16, 7));
}

TEST_F(IpcTest, OpeningInAnotherProcessMapsTheSameMemory) {
  DeviceArray<int> a(256, 7);
  hipIpcMemHandle_t h;
  // The handle is taken from an interior address, yet the child finds mapped[0] == 7, so opening
  // maps from the allocation's start.
  ASSERT_EQ(hipIpcGetMemHandle(&h, a.get() + 5), hipSuccess);
  const int status = wait_child(start_child("OpensTwiceWritesAndCloses", {h}));
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  std::vector<int> expected(256, 7);
  // The child stores 42 at index 3 and hipMemsets 252 ints starting at index 4, which covers
  // indices 4 through 255 (4 + 252 = 256).
  expected[3] = 42;
  std::fill(expected.begin() + 4, expected.end(), 0);
  EXPECT_EQ(a.download(), expected) << "the child's stores and hipMemset landed here";
  EXPECT_EQ(hipGetLastError(), hipSuccess);
}

TEST_F(IpcTest, EachDeviceOpensAMappingOfItsOwn) {
  DeviceArray<int> a(256, 7);
  hipIpcMemHandle_t h;
  ASSERT_EQ(hipIpcGetMemHandle(&h, a.get()), hipSuccess);
  const int status = wait_child(start_child("OpensAMappingPerDevice", {h}));
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  std::vector<int> expected(256, 7);
  // The child stores 1 through its device 0 mapping and 2 through its device 1 mapping, and both
  // land in this one allocation.
  expected[0] = 1;
  expected[1] = 2;
  EXPECT_EQ(a.download(), expected) << "both mappings are this memory";
}

TEST_F(IpcTest, GarbageZeroAndStaleHandlesAreRefusedUnmapped) {
  void* p = reinterpret_cast<void*>(0x1234);
  hipIpcMemHandle_t zero{};
  // An all-zero handle must be refused without touching p.
  EXPECT_EQ(hipIpcOpenMemHandle(&p, zero, hipIpcMemLazyEnablePeerAccess), hipErrorInvalidHandle);
  EXPECT_EQ(p, reinterpret_cast<void*>(0x1234)) << "nothing written on failure";

  void* mem = nullptr;
  ASSERT_EQ(hipMalloc(&mem, 100), hipSuccess);
  hipIpcMemHandle_t good;
  ASSERT_EQ(hipIpcGetMemHandle(&good, mem), hipSuccess);
  // Flipping one bit in any of these bytes must invalidate the handle. They include bytes inside
  // the version (8–11), owner (12–15) and length (32–39) fields decoded in the first test.
  for (int byte : {0, 9, 13, 20, 27, 33, 41, 50, 63}) {
    hipIpcMemHandle_t bad = good;
    bad.reserved[byte] ^= 0x40;
    EXPECT_EQ(hipIpcOpenMemHandle(&p, bad, hipIpcMemLazyEnablePeerAccess), hipErrorInvalidHandle) << "byte " << byte;
  }
  // A null output pointer is a value error even with a good handle.
  EXPECT_EQ(hipIpcOpenMemHandle(nullptr, good, hipIpcMemLazyEnablePeerAccess), hipErrorInvalidValue);

  EXPECT_EQ(segments_of(getpid()) >= 1, true);
  const int before = segments_of(getpid());
  ASSERT_EQ(hipFree(mem), hipSuccess);
  EXPECT_EQ(segments_of(getpid()), before - 1) << "freeing removes the segment";
  EXPECT_EQ(hipIpcOpenMemHandle(&p, good, hipIpcMemLazyEnablePeerAccess), hipErrorInvalidHandle)
      << "stale, in the process that freed it too";
  EXPECT_EQ(p, reinterpret_cast<void*>(0x1234));
  EXPECT_EQ(hipGetLastError(), hipErrorInvalidHandle);
}

TEST_F(IpcTest, FreeMemsetAndAddressRangeKnowOnlyAllocations) {
  DeviceArray<char> a(1000);
  char host[16];
  // 500 + 500 ends exactly at the 1000-byte end. 501 bytes reach one byte past it.
  EXPECT_EQ(hipMemset(a.get() + 500, 1, 500), hipSuccess);
  EXPECT_EQ(hipMemset(a.get() + 500, 1, 501), hipErrorInvalidValue) << "past the end";
  EXPECT_EQ(hipMemset(host, 0, sizeof(host)), hipErrorInvalidValue) << "not device memory";
  // A zero-byte fill is accepted even at a host address.
  EXPECT_EQ(hipMemset(host, 0, 0), hipSuccess) << "nothing to fill";
  // Starting 8 bytes below the top of the address space, 16 bytes would wrap around past zero. The
  // call must be refused.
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
  // 1 << 62 bytes cannot be allocated. Unlike a failed hipIpcOpenMemHandle, hipMalloc sets its
  // output to nullptr on failure.
  EXPECT_EQ(hipMalloc(&huge, size_t(1) << 62), hipErrorOutOfMemory);
  EXPECT_EQ(huge, nullptr);
  (void)hipGetLastError();
}

// A mapping covers [base, base + size): the address one past an allocation's
// end belongs to whatever is mapped there, here a buffer opened from a handle
// (in the second process, which opens this one's page-sized allocations).
TEST_F(IpcTest, AnOpenedBufferRightAfterAnAllocationIsItsOwn) {
  // Every allocation is exactly one page, so a child allocation of one page can end exactly where
  // an opened buffer begins. 64 of them give the child many chances.
  const size_t page = size_t(sysconf(_SC_PAGESIZE));
  std::vector<void*> allocations(64);
  std::vector<hipIpcMemHandle_t> handles(allocations.size());
  for (size_t i = 0; i < allocations.size(); ++i) {
    ASSERT_EQ(hipMalloc(&allocations[i], page), hipSuccess);
    ASSERT_EQ(hipIpcGetMemHandle(&handles[i], allocations[i]), hipSuccess);
  }
  const int status = wait_child(start_child("AllocatesRightBelowAnOpenedBuffer", handles));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  // Freed only after the child has exited, so its mappings are closed by then.
  for (void* a : allocations) EXPECT_EQ(hipFree(a), hipSuccess);
}

TEST_F(IpcTest, SpinWaitLetsTheRestOfTheBlockRun) {
  DeviceArray<int> flag(1, 0), seen(1, 0);
  // The launch must return, with seen read back as 1. A launch that never finishes would hang
  // here.
  hipLaunchKernelGGL(ipc_kernels::spin_until_set_kernel, dim3(1), dim3(128), 0, 0, flag.get(),
                     seen.get());
  EXPECT_EQ(hipGetLastError(), hipSuccess);
  EXPECT_EQ(seen.download()[0], 1);
}

// ---- a second process --------------------------------------------------------------------

struct Shared {
  // counter and wide are the targets of count_kernel in both processes.
  int counter;
  int pad;
  unsigned long long wide;
  // stop and started are passed to both the slot reader and the slot writer kernels. stores is
  // checked to be positive at the end.
  int stop, started, stores, pad2;
  // The 16-byte alignment lets slot be read and written as one 16-byte unit.
  alignas(16) int slot[4];
  // Written by the reader kernel. torn[0] must stay 0, and torn[1] + torn[2] must equal the
  // reader's 200000 rounds.
  int torn[3];
};

TEST_F(IpcTest, AnotherProcessSeesAndAddsToTheSameMemory) {
  // Both kernels run at once and poll what the other writes: fine-grained.
  DeviceArray<Shared> shared(1, hipDeviceMallocFinegrained, 0);
  hipIpcMemHandle_t h;
  ASSERT_EQ(hipIpcGetMemHandle(&h, shared.get()), hipSuccess);
  // The snapshot is taken before the spawn, so segments left earlier under a reused pid are not
  // counted as the child's.
  const std::set<std::string> before = segment_names();
  // The child is started before these launches, so both processes' kernels run at the same time.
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
  // 2 processes × 4 blocks × 64 threads × 200 rounds = 102400. wide is expected to be twice that,
  // 204800.
  EXPECT_EQ(after.counter, 2 * 4 * 64 * 200);
  EXPECT_EQ(after.wide, 2ull * 2 * 4 * 64 * 200);
  EXPECT_EQ(after.torn[0], 0) << "a 16-byte load saw half of a 16-byte store";
  EXPECT_EQ(after.torn[1] + after.torn[2], 200000);
  EXPECT_GT(after.stores, 0);
  EXPECT_EQ(segments_of(child, before), 0) << "the child's segments went with it";
  EXPECT_EQ(hipGetLastError(), hipSuccess);
}

// A process killed with its segments: the next process to allocate removes
// them, and only them (those of live processes, this one among them, and
// names without a lock file stay).
TEST_F(IpcTest, SegmentsOfAKilledProcessGoWhenTheNextRunStarts) {
  // mine gives this live process at least one segment of its own, which must survive the cleanup.
  DeviceArray<int> mine(16);
  const std::set<std::string> before = segment_names();
  const int own = segments_of(getpid());
  // A segment of an owner that made no lock file (an older build's).
  const std::string unlocked = "/hiphost-" + std::to_string(getpid()) + "-0000000000000000-1";
  // O_EXCL makes creation fail if the name already exists. The name carries this live process's
  // pid, but no lock file is made for it.
  const int fd = shm_open(unlocked.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  close(fd);

  // The child allocates twice and sends itself SIGKILL, so it runs no exit cleanup.
  const pid_t killed = start_child("AllocatesAndDies", {});
  int status = wait_child(killed);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child status " << status;
  // At least the two allocations of the killed child remain.
  EXPECT_GE(segments_of(killed, before), 2);
  // This child only allocates and exits. Its allocation is the step that is expected to remove the
  // killed process's segments.
  const pid_t next = start_child("AllocatesAndExits", {});
  status = wait_child(next);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  EXPECT_EQ(segments_of(killed, before), 0) << "the killed process's segments are gone";
  EXPECT_EQ(segments_of(next, before), 0) << "and the next one's went at its exit";
  EXPECT_EQ(segment_names().count(unlocked.substr(1)), 1u) << "no lock file: left alone";
  // own plus the unlocked name created above, which also carries this pid.
  EXPECT_EQ(segments_of(getpid()), own + 1) << "a live process's segments stay";
  // The unlocked name is removed here, since nothing else removes it.
  EXPECT_EQ(shm_unlink(unlocked.c_str()), 0);
  // This process's memory still works after another process's cleanup has run.
  mine.upload(std::vector<int>(16, 3));
  EXPECT_EQ(mine.download(), std::vector<int>(16, 3));
}

// ---- memory kinds ----------------------------------------------------------------------

// The kind the layer keeps for its own checks.  The runtime reports device
// memory with flags 0 whatever its kind, own or opened, as HIP 5.2 does.
unsigned kind_of(const void* p) {
  // Checks that the public attributes show device memory with flags 0. It then returns the layer's
  // own kind from the testing hook. A -1 from that hook would turn into a large unsigned value.
  hipPointerAttribute_t a;
  EXPECT_EQ(hipPointerGetAttributes(&a, p), hipSuccess);
  EXPECT_EQ(a.memoryType, hipMemoryTypeDevice);
  EXPECT_EQ(a.allocationFlags, 0u) << "HIP 5.2 reports no kind for device memory";
  return unsigned(hiphost::testing::allocation_kind(p));
}

TEST_F(IpcTest, AllocationsAndTheirHandlesKeepTheirKind) {
  DeviceArray<int> malloced(64), coarse(64, hipDeviceMallocDefault, 0),
      fine(64, hipDeviceMallocFinegrained, 0);
  EXPECT_EQ(kind_of(malloced.get()), unsigned(hipDeviceMallocDefault));
  // Interior addresses resolve to the kind of their allocation.
  EXPECT_EQ(kind_of(coarse.get() + 63), unsigned(hipDeviceMallocDefault));
  EXPECT_EQ(kind_of(fine.get() + 63), unsigned(hipDeviceMallocFinegrained));
  EXPECT_EQ(fine.download(), std::vector<int>(64, 0));

  hipIpcMemHandle_t hc, hf;
  ASSERT_EQ(hipIpcGetMemHandle(&hc, coarse.get()), hipSuccess);
  ASSERT_EQ(hipIpcGetMemHandle(&hf, fine.get()), hipSuccess);
  // Another process opens them with their kinds.
  const int status = wait_child(start_child("SeesTheKindsOfOpenedMemory", {hc, hf}));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;

  hipPointerAttribute_t a;
  int host = 0;
  EXPECT_EQ(hipPointerGetAttributes(&a, &host), hipErrorInvalidValue) << "host memory";
  // fine holds 64 ints, so fine.get() + 64 is outside it.
  EXPECT_EQ(hipPointerGetAttributes(&a, fine.get() + 64), hipErrorInvalidValue) << "one past the end";
  void* p = reinterpret_cast<void*>(0x1);
  // Marked "not modelled": the signal-memory flag is refused outright.
  EXPECT_EQ(hipExtMallocWithFlags(&p, 64, hipMallocSignalMemory), hipErrorInvalidValue) << "not modelled";
  // A zero-byte request succeeds and yields nullptr.
  EXPECT_EQ(hipExtMallocWithFlags(&p, 0, hipDeviceMallocFinegrained), hipSuccess);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(hiphost::testing::allocation_kind(&host), -1);
  (void)hipGetLastError();
}

// A node whose GPUs are in no XGMI hive has no fine-grained device memory;
// coarse-grained allocations go on.
TEST_F(IpcTest, ANodeWithoutFineGrainedMemoryFailsOnlyFineGrainedAllocations) {
  hiphost::testing::set_fine_grained_device_memory(false);
  void* p = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(hipExtMallocWithFlags(&p, 64, hipDeviceMallocFinegrained), hipErrorOutOfMemory);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(hipGetLastError(), hipErrorOutOfMemory);
  EXPECT_EQ(hipExtMallocWithFlags(&p, 64, hipDeviceMallocDefault), hipSuccess);
  EXPECT_EQ(hipFree(p), hipSuccess);
  hiphost::testing::set_fine_grained_device_memory(true);  // (TearDown does too)
  EXPECT_EQ(hipExtMallocWithFlags(&p, 64, hipDeviceMallocFinegrained), hipSuccess);
  EXPECT_EQ(hipFree(p), hipSuccess);
}

// What a GPU sees while kernels run: fine-grained memory shared between
// processes, and coarse-grained memory shared only at kernel boundaries, may
// be polled and signalled.
TEST_F(IpcTest, PollsAndSignalsOnTheRightKindRun) {
  // last receives what poll_kernel returns. exported_coarse differs from coarse only in having a
  // handle taken on it.
  DeviceArray<int> coarse(1, hipDeviceMallocDefault, 0), fine(2, hipDeviceMallocFinegrained, 0),
      exported_coarse(1, hipDeviceMallocDefault, 0), last(1, 0);
  hipIpcMemHandle_t hf, hc;
  ASSERT_EQ(hipIpcGetMemHandle(&hf, fine.get()), hipSuccess);
  ASSERT_EQ(hipIpcGetMemHandle(&hc, exported_coarse.get()), hipSuccess);

  hipLaunchKernelGGL(ipc_kernels::signal_kernel, dim3(1), dim3(64), 0, 0, coarse.get(), 3);
  hipLaunchKernelGGL(ipc_kernels::poll_kernel, dim3(1), dim3(64), 0, 0, coarse.get(), 500, last.get());
  EXPECT_EQ(last.download()[0], 3) << "coarse-grained, never shared";
  // The other process polls the fine-grained buffer and signals into it.
  for (const char* child : {"PollsOpenedMemory", "SignalsIntoOpenedMemory"}) {
    const int status = wait_child(start_child(child, {hf}));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << child << ": status " << status;
  }
  hipLaunchKernelGGL(ipc_kernels::poll_kernel, dim3(1), dim3(64), 0, 0, fine.get() + 1, 500, last.get());
  EXPECT_EQ(last.download()[0], 9) << "fine-grained, exported and signalled from the other process";
  // A system-scope store into coarse-grained memory is allowed when it is this process's own
  // allocation, even though it was exported.
  hipLaunchKernelGGL(ipc_kernels::signal_kernel, dim3(1), dim3(64), 0, 0, exported_coarse.get(), 5);
  EXPECT_EQ(exported_coarse.download()[0], 5) << "a system-scope store into its own exported memory";
  EXPECT_EQ(hipGetLastError(), hipSuccess);
}

// Atomics that update coarse-grained memory this process exported, one
// counter per thread or scattered over the buffer, wait for nothing: a GPU
// runs them, and so does the check.
TEST_F(IpcTest, UpdatingExportedCoarseGrainedMemoryWithAtomicsRuns) {
  // For both strides the words must add up to 2 × 64 × 2000 = 256000.
  constexpr int kWords = 1000, kBlocks = 2, kThreads = 64, kRounds = 2000;
  DeviceArray<int> words(kWords, hipDeviceMallocDefault, 0);
  hipIpcMemHandle_t h;
  ASSERT_EQ(hipIpcGetMemHandle(&h, words.get()), hipSuccess);
  for (int stride : {0, 13}) {
    // Reset between strides, so each total counts only its own launch.
    words.fill_bytes(0);
    hipLaunchKernelGGL(ipc_kernels::add_over_kernel, dim3(kBlocks), dim3(kThreads), 0, 0,
                       words.get(), kWords, stride, kRounds);
    EXPECT_EQ(hipGetLastError(), hipSuccess);
    long long total = 0;
    for (int w : words.download()) total += w;
    EXPECT_EQ(total, (long long)kBlocks * kThreads * kRounds) << "stride " << stride;
  }
}

// The DeathTest suffix is the Google Test naming convention that runs these tests before the
// others.
class MemoryKindDeathTest : public IpcTest {};

TEST_F(MemoryKindDeathTest, PollingCoarseGrainedMemorySharedWithAnotherProcessStopsTheRun) {
  // 4 ints = 16 bytes, the size the message reports. Polling word + 1 shows that interior
  // addresses resolve to the allocation.
  DeviceArray<int> word(4, hipDeviceMallocDefault, 0), last(1, 0);
  hipIpcMemHandle_t h;
  ASSERT_EQ(hipIpcGetMemHandle(&h, word.get()), hipSuccess);
  EXPECT_DEATH(hipLaunchKernelGGL(ipc_kernels::poll_kernel, dim3(1), dim3(64), 0, 0, word.get() + 1,
                                  1000, last.get()),
               "hiphost: kernel ipc_kernels::poll_kernel polls coarse-grained memory shared with "
               "another process \\(__hip_atomic_load\\) at 0x[0-9a-f]+, in this process's "
               "coarse-grained allocation 0x[0-9a-f]+ of 16 bytes on device 0 \\(exported through a "
               "memory handle\\); a GPU sees another GPU's writes to coarse-grained memory only at "
               "kernel boundaries");
}

// A missing file yields an empty string.
std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The other process polls this process's coarse-grained allocation, or
// signals into it with a system-scope store, while its kernel runs.
TEST_F(IpcTest, AnotherProcessPollingOrSignallingCoarseGrainedMemoryIsStopped) {
  DeviceArray<int> word(2, hipDeviceMallocDefault, 0);
  hipIpcMemHandle_t h;
  ASSERT_EQ(hipIpcGetMemHandle(&h, word.get()), hipSuccess);
  const struct {
    const char* child;
    const char* report;
  } cases[] = {
      {"PollsOpenedMemory", "hiphost: kernel ipc_kernels::poll_kernel polls coarse-grained memory "
                            "shared with another process (__hip_atomic_load)"},
      {"SignalsIntoOpenedMemory", "hiphost: kernel ipc_kernels::signal_kernel writes with system scope "
                                  "into another process's coarse-grained memory (__hip_atomic_store)"},
  };
  for (const auto& c : cases) {
    // The file name is keyed by this process's pid. It is removed right after it is read.
    const std::string path = ::testing::TempDir() + "hiphost-kind-" + std::to_string(getpid()) + ".err";
    const int status = wait_child(start_child(c.child, {h}, path));
    const std::string err = read_file(path);
    std::remove(path.c_str());
    // The status and the captured standard error are printed together when the child did not
    // abort.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) << c.child << ": status " << status << "\n" << err;
    EXPECT_NE(err.find(c.report), std::string::npos) << err;
    EXPECT_NE(err.find("in another process's coarse-grained allocation"), std::string::npos) << err;
    EXPECT_NE(err.find("(opened from a memory handle)"), std::string::npos) << err;
  }
  // The signalling child targets element 1 and is stopped before the store lands.
  EXPECT_EQ(word.download()[1], 0) << "the signal never landed";
}

// ---- the second process's side (skipped unless started by the tests above) ---------------

TEST(IpcChild, CountsAndWritesSlots) {
  const std::vector<hipIpcMemHandle_t> handles = handles_from_parent();
  // Without handles from a parent, this test has nothing to open and skips.
  if (handles.empty()) GTEST_SKIP() << "runs as the second process of an IpcTest";
  void* p = nullptr;
  ASSERT_EQ(hipIpcOpenMemHandle(&p, handles[0], hipIpcMemLazyEnablePeerAccess), hipSuccess);
  Shared* s = static_cast<Shared*>(p);
  void* own = nullptr;  // left for the exit to remove
  ASSERT_EQ(hipMalloc(&own, 64), hipSuccess);
  // The launches run while the parent's count and reader kernels run on the same struct.
  hipLaunchKernelGGL(ipc_kernels::count_kernel, dim3(4), dim3(64), 0, 0, &s->counter, &s->wide, 200);
  hipLaunchKernelGGL(ipc_kernels::slot_writer_kernel, dim3(1), dim3(64), 0, 0, s->slot, &s->stop,
                     &s->started, &s->stores);
  ASSERT_EQ(hipGetLastError(), hipSuccess);
  EXPECT_EQ(hipIpcCloseMemHandle(p), hipSuccess);
}

TEST(IpcChild, SeesTheKindsOfOpenedMemory) {
  const std::vector<hipIpcMemHandle_t> handles = handles_from_parent();
  // Needs exactly the coarse and fine handles, in that order.
  if (handles.size() != 2) GTEST_SKIP() << "runs as the second process of an IpcTest";
  void* coarse = nullptr;
  void* fine = nullptr;
  ASSERT_EQ(hipIpcOpenMemHandle(&coarse, handles[0], hipIpcMemLazyEnablePeerAccess), hipSuccess);
  ASSERT_EQ(hipIpcOpenMemHandle(&fine, handles[1], hipIpcMemLazyEnablePeerAccess), hipSuccess);
  EXPECT_EQ(kind_of(coarse), unsigned(hipDeviceMallocDefault));
  EXPECT_EQ(kind_of(static_cast<int*>(fine) + 10), unsigned(hipDeviceMallocFinegrained));
}

TEST(IpcChild, PollsOpenedMemory) {
  const std::vector<hipIpcMemHandle_t> handles = handles_from_parent();
  if (handles.empty()) GTEST_SKIP() << "runs as the second process of an IpcTest";
  void* p = nullptr;
  ASSERT_EQ(hipIpcOpenMemHandle(&p, handles[0], hipIpcMemLazyEnablePeerAccess), hipSuccess);
  DeviceArray<int> last(1, 0);
  hipLaunchKernelGGL(ipc_kernels::poll_kernel, dim3(1), dim3(64), 0, 0, static_cast<int*>(p), 1000,
                     last.get());
}

TEST(IpcChild, SignalsIntoOpenedMemory) {
  const std::vector<hipIpcMemHandle_t> handles = handles_from_parent();
  if (handles.empty()) GTEST_SKIP() << "runs as the second process of an IpcTest";
  void* p = nullptr;
  ASSERT_EQ(hipIpcOpenMemHandle(&p, handles[0], hipIpcMemLazyEnablePeerAccess), hipSuccess);
  hipLaunchKernelGGL(ipc_kernels::signal_kernel, dim3(1), dim3(64), 0, 0, static_cast<int*>(p) + 1, 9);
}

TEST(IpcChild, OpensOnlyWithTheLazyPeerFlag) {
  const std::vector<hipIpcMemHandle_t> handles = handles_from_parent();
  if (handles.empty()) GTEST_SKIP() << "runs as the second process of an IpcTest";
  // Outside the owner these flags are still refused, and p stays nullptr.
  for (unsigned flags : {0u, 0x2u, hipIpcMemLazyEnablePeerAccess | 0x2u}) {
    void* p = nullptr;
    EXPECT_EQ(hipIpcOpenMemHandle(&p, handles[0], flags), hipErrorInvalidValue) << "flags " << flags;
    EXPECT_EQ(p, nullptr);
  }
  void* p = nullptr;
  ASSERT_EQ(hipIpcOpenMemHandle(&p, handles[0], hipIpcMemLazyEnablePeerAccess), hipSuccess);
  // 15 is the last of the 16 ints the parent filled with 7.
  EXPECT_EQ(static_cast<int*>(p)[15], 7);
  EXPECT_EQ(hipIpcCloseMemHandle(p), hipSuccess);
  (void)hipGetLastError();
}

TEST(IpcChild, OpensTwiceWritesAndCloses) {
  const std::vector<hipIpcMemHandle_t> handles = handles_from_parent();
  if (handles.empty()) GTEST_SKIP() << "runs as the second process of an IpcTest";
  const hipIpcMemHandle_t h = handles[0];
  void* p = nullptr;
  void* q = nullptr;
  ASSERT_EQ(hipIpcOpenMemHandle(&p, h, hipIpcMemLazyEnablePeerAccess), hipSuccess);
  ASSERT_NE(p, nullptr);
  int* mapped = static_cast<int*>(p);
  EXPECT_EQ(mapped[0], 7) << "opens at the allocation's start";
  mapped[3] = 42;
  ASSERT_EQ(hipIpcOpenMemHandle(&q, h, hipIpcMemLazyEnablePeerAccess), hipSuccess);
  // The second open returns the same address and raises the open count to two.
  EXPECT_EQ(q, p) << "a second opening is the same mapping, counted";

  // The opened memory is device memory for hipMemset, not an allocation for hipFree.
  EXPECT_EQ(hipMemset(mapped + 4, 0, 252 * sizeof(int)), hipSuccess);
  EXPECT_EQ(hipMemset(mapped + 4, 0, 253 * sizeof(int)), hipErrorInvalidValue);
  // An opened mapping is not an allocation of this process, so hipFree refuses it.
  EXPECT_EQ(hipFree(p), hipErrorInvalidValue);
  void* base = nullptr;
  size_t size = 0;
  EXPECT_EQ(hipMemGetAddressRange(&base, &size, mapped + 100), hipSuccess);
  EXPECT_EQ(base, p);
  // 256 ints × 4 bytes.
  EXPECT_EQ(size, 1024u);
  hipIpcMemHandle_t again;
  EXPECT_EQ(hipIpcGetMemHandle(&again, p), hipErrorInvalidValue) << "not an allocation of this process";

  EXPECT_EQ(hipIpcCloseMemHandle(p), hipSuccess);
  // After the first close one opening remains, so the memory is still readable.
  EXPECT_EQ(mapped[3], 42) << "still mapped: opened twice, closed once";
  EXPECT_EQ(hipIpcCloseMemHandle(p), hipSuccess);
  EXPECT_EQ(hipIpcCloseMemHandle(p), hipErrorInvalidValue) << "closed more often than opened";
  // Once the count reaches zero, the address no longer belongs to any mapping.
  EXPECT_EQ(hipMemGetAddressRange(&base, &size, mapped + 100), hipErrorNotFound);
  (void)hipGetLastError();
}

// Two devices: the handle opened under each is a mapping of its own, counted
// and closed on its own; opened again under the first, the first mapping.
TEST(IpcChild, OpensAMappingPerDevice) {
  const std::vector<hipIpcMemHandle_t> handles = handles_from_parent();
  if (handles.empty()) GTEST_SKIP() << "runs as the second process of an IpcTest";
  // Two devices are configured, and the properties are reset so the new count takes effect before
  // hipSetDevice(1).
  setenv("HIPHOST_DEVICE_COUNT", "2", 1);
  hiphost::testing::reset_device_properties();
  const hipIpcMemHandle_t h = handles[0];
  void* on0 = nullptr;
  void* on1 = nullptr;
  void* again = nullptr;
  ASSERT_EQ(hipSetDevice(0), hipSuccess);
  ASSERT_EQ(hipIpcOpenMemHandle(&on0, h, hipIpcMemLazyEnablePeerAccess), hipSuccess);
  ASSERT_EQ(hipSetDevice(1), hipSuccess);
  ASSERT_EQ(hipIpcOpenMemHandle(&on1, h, hipIpcMemLazyEnablePeerAccess), hipSuccess);
  EXPECT_NE(on1, on0);
  ASSERT_EQ(hipSetDevice(0), hipSuccess);
  ASSERT_EQ(hipIpcOpenMemHandle(&again, h, hipIpcMemLazyEnablePeerAccess), hipSuccess);
  EXPECT_EQ(again, on0);
  static_cast<int*>(on0)[0] = 1;
  static_cast<int*>(on1)[1] = 2;
  EXPECT_EQ(static_cast<int*>(on1)[0], 1) << "the same memory";
  EXPECT_EQ(hipIpcCloseMemHandle(on1), hipSuccess);
  EXPECT_EQ(hipIpcCloseMemHandle(on1), hipErrorInvalidValue) << "its one opening is closed";
  EXPECT_EQ(static_cast<int*>(on0)[1], 2) << "device 0's mapping stays";
  EXPECT_EQ(hipIpcCloseMemHandle(on0), hipSuccess);
  EXPECT_EQ(hipIpcCloseMemHandle(on0), hipSuccess);
  EXPECT_EQ(hipIpcCloseMemHandle(on0), hipErrorInvalidValue);
  (void)hipGetLastError();
}

// New mappings are placed top-down: an allocation made right after a buffer
// is opened ends where that buffer starts, once the one-page holes above are
// used up.
TEST(IpcChild, AllocatesRightBelowAnOpenedBuffer) {
  const std::vector<hipIpcMemHandle_t> handles = handles_from_parent();
  if (handles.size() < 2) GTEST_SKIP() << "runs as the second process of an IpcTest";
  const size_t page = size_t(sysconf(_SC_PAGESIZE));
  std::vector<void*> allocations, opened;
  char* below = nullptr;
  char* above = nullptr;
  // The loop stops at the first allocation that ends exactly where an opened buffer begins.
  for (size_t i = 0; i < handles.size() && !below; ++i) {
    void* o = nullptr;
    void* b = nullptr;
    ASSERT_EQ(hipIpcOpenMemHandle(&o, handles[i], hipIpcMemLazyEnablePeerAccess), hipSuccess);
    opened.push_back(o);
    ASSERT_EQ(hipMalloc(&b, page), hipSuccess);
    allocations.push_back(b);
    if (static_cast<char*>(b) + page == o) {
      below = static_cast<char*>(b);
      above = static_cast<char*>(o);
    }
  }
  ASSERT_NE(below, nullptr) << "no allocation came right below an opened buffer";

  void* base = nullptr;
  size_t size = 0;
  EXPECT_EQ(hipMemGetAddressRange(&base, &size, above), hipSuccess);
  EXPECT_EQ(base, static_cast<void*>(above));
  EXPECT_EQ(size, page);
  // below's last byte belongs to below, even though the next byte is inside the opened buffer.
  EXPECT_EQ(hipMemGetAddressRange(&base, &size, below + page - 1), hipSuccess);
  EXPECT_EQ(base, static_cast<void*>(below));
  EXPECT_EQ(hipMemset(above, 0, 16), hipSuccess);
  // 8 bytes in below plus 8 bytes in above. A fill may not span two mappings.
  EXPECT_EQ(hipMemset(below + page - 8, 0, 16), hipErrorInvalidValue) << "across two mappings";
  hipPointerAttribute_t attributes;
  EXPECT_EQ(hipPointerGetAttributes(&attributes, above), hipSuccess);
  (void)hipGetLastError();
  // Mappings are closed before the allocations are freed.
  for (void* o : opened) EXPECT_EQ(hipIpcCloseMemHandle(o), hipSuccess);
  for (void* a : allocations) EXPECT_EQ(hipFree(a), hipSuccess);
}

TEST(IpcChild, AllocatesAndExits) {
  // The parent passes no handles here, so only the variable's presence is checked.
  if (!std::getenv(kChildEnv)) GTEST_SKIP() << "runs as the second process of an IpcTest";
  DeviceArray<int> a(16, 1);
  EXPECT_EQ(a.download(), std::vector<int>(16, 1));
}

TEST(IpcChild, AllocatesAndDies) {
  if (!std::getenv(kChildEnv)) GTEST_SKIP() << "runs as the second process of an IpcTest";
  void* a = nullptr;
  void* b = nullptr;
  ASSERT_EQ(hipMalloc(&a, 64), hipSuccess);
  ASSERT_EQ(hipMalloc(&b, 1 << 20), hipSuccess);
  // SIGKILL ends the process before any exit cleanup, leaving both segments behind for the parent
  // test to count.
  kill(getpid(), SIGKILL);
}

}  // namespace
}  // namespace platform_tests
