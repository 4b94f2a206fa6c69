// A fork at any moment leaves the child a working runtime.  While other
// host threads of the parent loop over one kind of runtime call (each on a
// device of its own), the parent forks again and again; every child makes
// that kind of call itself, then allocates, copies, launches and exits,
// within a time limit (a child still running then is killed and counted as
// hung).
#include <hip/hip_fp16.h>
#include <hipblas/hipblas.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "hiphost/collective.h"
#include "kernels/test_kernels.h"
#include "rccl/rccl.h"
#include "test_support.h"

namespace platform_tests {
namespace {

using Clock = std::chrono::steady_clock;

// Threads that loop over a row's call, and how long each child may take (a
// child that works takes a fraction of a second; the limit leaves room for
// a loaded machine).
constexpr int kCallers = 3;
constexpr std::chrono::seconds kChildLimit{20};

// What every child does after the row's call: an allocation, copies both
// ways, a launch of several blocks (on a pool the child makes) and the
// memory freed.
bool allocate_copy_launch() {
  constexpr int kBlocks = 4, kThreads = 64, n = kBlocks * kThreads;
  int* data = nullptr;
  if (hipMalloc(&data, n * sizeof(int)) != hipSuccess) return false;
  std::vector<int> host(n);
  for (int i = 0; i < n; ++i) host[i] = i;
  bool ok = hipMemcpy(data, host.data(), n * sizeof(int), hipMemcpyHostToDevice) == hipSuccess;
  hipLaunchKernelGGL(test_kernels::add_one_kernel, dim3(kBlocks), dim3(kThreads), 0, nullptr, data, n);
  ok = ok && hipGetLastError() == hipSuccess &&
       hipMemcpy(host.data(), data, n * sizeof(int), hipMemcpyDeviceToHost) == hipSuccess;
  for (int i = 0; i < n; ++i) ok = ok && host[i] == i + 1;
  return hipFree(data) == hipSuccess && ok;
}

// ---- what the rows call ------------------------------------------------------------

// An allocation of another process's (the peer's), exported with a memory
// handle, for the row that opens handles; and a communicator of two ranks
// that both live in the parent, whose use in a child is refused.
struct RowState {
  hipIpcMemHandle_t peers_handle{};
  ncclComm_t parents_ranks[2] = {nullptr, nullptr};
};
RowState g_state;

// Starts a process that allocates, hands the handle of its allocation over
// a pipe and keeps it until this process and its children have all ended
// (the pipe's other end closes).
bool start_peer() {
  int handle_pipe[2], life_pipe[2];
  if (pipe(handle_pipe) != 0 || pipe(life_pipe) != 0) return false;
  const pid_t peer = fork();
  if (peer == 0) {
    close(handle_pipe[0]);
    close(life_pipe[1]);
    void* p = nullptr;
    hipIpcMemHandle_t handle{};
    if (hipMalloc(&p, 4096) != hipSuccess || hipIpcGetMemHandle(&handle, p) != hipSuccess) std::_Exit(1);
    if (write(handle_pipe[1], &handle, sizeof handle) != ssize_t(sizeof handle)) std::_Exit(1);
    char byte;
    while (read(life_pipe[0], &byte, 1) > 0) {
    }
    std::exit(0);
  }
  close(handle_pipe[1]);
  close(life_pipe[0]);  // the write end stays open in this process and its children
  return read(handle_pipe[0], &g_state.peers_handle, sizeof g_state.peers_handle) ==
         ssize_t(sizeof g_state.peers_handle);
}

// Device memory of this process's own, made at its first use in each
// process (a forked child shares its parent's allocations).
int g_process = 0;  // counted up in each child
template <class T>
struct OwnBuffer {
  int process = -1;
  T* data = nullptr;
  T* get(size_t count) {
    if (process != g_process) {
      process = g_process;
      void* p = nullptr;
      data = hipMalloc(&p, count * sizeof(T)) == hipSuccess ? static_cast<T*>(p) : nullptr;
    }
    return data;
  }
};

bool alloc_and_free() {
  void* a = nullptr;
  void* b = nullptr;
  return hipMalloc(&a, 1000) == hipSuccess && hipExtMallocWithFlags(&b, 64, hipDeviceMallocFinegrained) == hipSuccess &&
         hipFree(b) == hipSuccess && hipFree(a) == hipSuccess;
}

bool copy_and_memset() {
  static thread_local OwnBuffer<int> buffer;
  int* device = buffer.get(256);
  std::vector<int> host(256, 7), back(256);
  return hipMemset(device, 0, 256 * sizeof(int)) == hipSuccess &&
         hipMemsetAsync(device, 1, 16, nullptr) == hipSuccess && hipMemsetD32(device, 3, 4) == hipSuccess &&
         hipMemcpy(device, host.data(), 256 * sizeof(int), hipMemcpyHostToDevice) == hipSuccess &&
         hipMemcpyAsync(back.data(), device, 256 * sizeof(int), hipMemcpyDeviceToHost, nullptr) == hipSuccess &&
         back == host;
}

bool streams() {
  hipStream_t stream = nullptr;
  int* data = nullptr;
  if (hipStreamCreate(&stream) != hipSuccess || hipMalloc(&data, 64 * sizeof(int)) != hipSuccess) return false;
  bool ok = hipMemsetAsync(data, 0, 64 * sizeof(int), stream) == hipSuccess;
  hipLaunchKernelGGL(test_kernels::add_one_kernel, dim3(1), dim3(64), 0, stream, data, 64);
  int first = 0;
  ok = ok && hipGetLastError() == hipSuccess &&
       hipMemcpyAsync(&first, data, sizeof first, hipMemcpyDeviceToHost, stream) == hipSuccess &&
       hipStreamSynchronize(stream) == hipSuccess && first == 1;
  return hipFree(data) == hipSuccess && hipStreamDestroy(stream) == hipSuccess && ok;
}

// Launches that run (an ordinary one, a cooperative one) and launches that
// are refused (a block too large), with the launch log on.
bool launches() {
  static thread_local OwnBuffer<int> buffer;
  int* data = buffer.get(12);
  hiphost::testing::enable_launch_log(true);
  hipLaunchKernelGGL(test_kernels::add_one_kernel, dim3(3), dim3(32), 0, nullptr, data, 8);
  bool ok = hipGetLastError() == hipSuccess;
  int* slots = data + 8;
  int* errors = data + 10;
  int rounds = 1;
  void* args[] = {&slots, &errors, &rounds};
  ok = ok && hipLaunchCooperativeKernel(test_kernels::grid_sync_kernel, dim3(2), dim3(32), args, 0, nullptr) ==
                 hipSuccess;
  constexpr int kRefused = 256;
  for (int i = 0; i < kRefused; ++i) {
    hipLaunchKernelGGL(test_kernels::add_one_kernel, dim3(1), dim3(2048), 0, nullptr, data, 8);
    ok = ok && hipGetLastError() == hipErrorInvalidConfiguration;
  }
  return ok && !hiphost::testing::launch_log().empty();
}

// Device queries, then the occupancy at every block size (as a launcher
// picks one), the kernel's attributes, and the attributes and range of
// every word of a buffer.
bool queries() {
  constexpr int kWords = 16;
  static thread_local OwnBuffer<int> buffer;
  int* data = buffer.get(kWords);
  int device = -1, count = 0, value = 0;
  hipDeviceProp_t props;
  bool ok = hipGetDevice(&device) == hipSuccess && hipSetDevice(device) == hipSuccess &&
            hipGetDeviceCount(&count) == hipSuccess && hipGetDeviceProperties(&props, device) == hipSuccess &&
            hipDeviceGetAttribute(&value, hipDeviceAttributeMultiprocessorCount, device) == hipSuccess;
  const void* kernel = reinterpret_cast<const void*>(test_kernels::add_one_kernel);
  for (int threads = 64; threads <= 1024; threads += 64) {
    int blocks = 0;
    ok = ok && hipOccupancyMaxActiveBlocksPerMultiprocessor(&blocks, kernel, threads, 0) == hipSuccess && blocks > 0;
  }
  hipFuncAttributes attributes;
  ok = ok && hipFuncGetAttributes(&attributes, kernel) == hipSuccess &&
       hipFuncSetAttribute(kernel, hipFuncAttributeMaxDynamicSharedMemorySize, 0) == hipSuccess;
  for (int i = 0; i < kWords; ++i) {
    hipPointerAttribute_t pointer;
    hipDeviceptr_t base = nullptr;
    size_t size = 0;
    ok = ok && hipPointerGetAttributes(&pointer, data + i) == hipSuccess &&
         hipMemGetAddressRange(&base, &size, data + i) == hipSuccess && base == data;
  }
  return ok;
}

bool memory_handles() {
  void* own = nullptr;
  void* opened = nullptr;
  hipIpcMemHandle_t handle;
  return hipMalloc(&own, 4096) == hipSuccess && hipIpcGetMemHandle(&handle, own) == hipSuccess &&
         hipIpcOpenMemHandle(&opened, g_state.peers_handle, hipIpcMemLazyEnablePeerAccess) == hipSuccess &&
         hipIpcCloseMemHandle(opened) == hipSuccess && hipFree(own) == hipSuccess;
}

bool blas() {
  constexpr int n = 8;
  static thread_local OwnBuffer<__half> buffer;
  __half* matrices = buffer.get(3 * n * n);
  const std::vector<__half> ones(2 * n * n, __float2half(1.0f));
  hipblasHandle_t handle = nullptr;
  hipStream_t stream = nullptr;
  const float alpha = 1.0f, beta = 0.0f;
  bool ok = hipMemcpy(matrices, ones.data(), ones.size() * sizeof(__half), hipMemcpyHostToDevice) == hipSuccess &&
            hipblasCreate(&handle) == HIPBLAS_STATUS_SUCCESS && hipStreamCreate(&stream) == hipSuccess &&
            hipblasSetStream(handle, stream) == HIPBLAS_STATUS_SUCCESS &&
            hipblasGemmEx(handle, HIPBLAS_OP_N, HIPBLAS_OP_N, n, n, n, &alpha, matrices, HIPBLAS_R_16F, n,
                          matrices + n * n, HIPBLAS_R_16F, n, &beta, matrices + 2 * n * n, HIPBLAS_R_16F, n,
                          HIPBLAS_R_32F, HIPBLAS_GEMM_DEFAULT) == HIPBLAS_STATUS_SUCCESS;
  __half corner;
  ok = ok && hipMemcpy(&corner, matrices + 2 * n * n, sizeof corner, hipMemcpyDeviceToHost) == hipSuccess &&
       __half2float(corner) == float(n);
  return hipblasDestroy(handle) == HIPBLAS_STATUS_SUCCESS && hipStreamDestroy(stream) == hipSuccess && ok;
}

// Two ranks of one communicator, both in this process (two threads).
bool make_parents_ranks() {
  ncclUniqueId id;
  if (ncclGetUniqueId(&id) != ncclSuccess) return false;
  ncclResult_t second = ncclInternalError;
  std::thread other([&] { second = ncclCommInitRank(&g_state.parents_ranks[1], 2, id, 1); });
  const ncclResult_t first = ncclCommInitRank(&g_state.parents_ranks[0], 2, id, 0);
  other.join();
  return first == ncclSuccess && second == ncclSuccess;
}

// A communicator of one rank: a fresh id, a rendezvous, a group of a send to
// itself and its receive, and the communicator destroyed.
bool communicator_of_one() {
  ncclUniqueId id;
  ncclComm_t comm = nullptr;
  if (ncclGetUniqueId(&id) != ncclSuccess || ncclCommInitRank(&comm, 1, id, 0) != ncclSuccess) return false;
  int sent = 42, received = 0;
  const bool ok = ncclGroupStart() == ncclSuccess && ncclSend(&sent, 1, ncclInt32, 0, comm, nullptr) == ncclSuccess &&
                  ncclRecv(&received, 1, ncclInt32, 0, comm, nullptr) == ncclSuccess &&
                  ncclGroupEnd() == ncclSuccess && received == 42;
  return ncclCommDestroy(comm) == ncclSuccess && ok;
}

// In a child: its own communicator works; one of the parent's is refused at
// once, and destroying it returns.
bool collective_in_child() {
  int value = 1;
  const bool refused = ncclSend(&value, 1, ncclInt32, 1, g_state.parents_ranks[0], nullptr) == ncclInvalidUsage;
  if (!refused) std::fprintf(stderr, "a child's send on its parent's communicator was not refused\n");
  ncclCommDestroy(g_state.parents_ranks[0]);
  return communicator_of_one() && refused;
}

// The settings tests steer: faults, the launch log, the schedule, device
// properties, device time, the collective layer's settings.
bool test_settings() {
  hiphost::testing::fail_next_call("hipDeviceSynchronize", hipErrorNotReady);
  const hipError_t synchronized = hipDeviceSynchronize();  // (another thread may take the fault)
  hiphost::testing::clear_faults();
  hiphost::testing::fail_blas_call("hipblasGemmEx", HIPBLAS_STATUS_INTERNAL_ERROR);
  hiphost::testing::clear_blas_faults();
  hiphost::testing::enable_launch_log(true);
  (void)hiphost::testing::launch_log();
  hiphost::testing::enable_launch_log(false);
  const std::string schedule = hiphost::testing::schedule();
  hiphost::testing::set_schedule(schedule);
  hiphost::testing::set_device_property("l2CacheSize", 4 * 1024 * 1024);
  hiphost::testing::set_device_time_scale(1.0);
  hiphost::collective::set_host("");
  return (synchronized == hipErrorNotReady || synchronized == hipSuccess) && hiphost::testing::schedule() == schedule;
}

// `forks`: enough that some land while a calling thread holds a lock its
// calls take; calls that hold theirs only briefly need more.
struct ForkRow {
  const char* name;
  int forks;
  bool (*call)();                // one round; true when it went as it should
  bool (*setup)() = nullptr;     // before the row's first call
  bool (*in_child)() = nullptr;  // what a child calls, when not `call`
};

const ForkRow kRows[] = {
    {"allocation and free", 8, alloc_and_free},
    {"copy and memset", 8, copy_and_memset},
    {"stream made, used and destroyed", 8, streams},
    {"launch: ordinary, cooperative and refused", 16, launches},
    {"device, occupancy, kernel and pointer queries", 16, queries},
    {"memory handles got, opened and closed", 8, memory_handles},
    {"hipBLAS handle made and destroyed, and a GEMM", 16, blas},
    {"collective id and communicator", 8, communicator_of_one, make_parents_ranks, collective_in_child},
    {"the settings tests steer", 8, test_settings},
};

// The calling threads, stopped by a signal where they are (inside a runtime
// call, or between two) while this one forks, so that the forks land at
// every point of their calls (not only where they are when the kernel
// copies the memory that matters).  Each goes on once the fork is done, or
// after a while: a fork may wait for a lock it holds.
int g_stops = 0, g_forks_done = 0;  // (__atomic builtins)
constexpr long kLongestStopNs = 10 * 1000 * 1000;

// (Not instrumented in the race detector's build: the thread may be a GPU
// thread's, stopped in the middle of the detector's own check.)
__attribute__((no_sanitize_thread)) void stop_until_forked(int) {
  const int done = __atomic_load_n(&g_forks_done, __ATOMIC_ACQUIRE);
  __atomic_fetch_add(&g_stops, 1, __ATOMIC_ACQ_REL);
  timespec start, now;
  clock_gettime(CLOCK_MONOTONIC, &start);
  do {
    sched_yield();
    clock_gettime(CLOCK_MONOTONIC, &now);
  } while (__atomic_load_n(&g_forks_done, __ATOMIC_ACQUIRE) == done &&
           (now.tv_sec - start.tv_sec) * 1000000000L + (now.tv_nsec - start.tv_nsec) < kLongestStopNs);
}

// Runs `row.call` in a loop on kCallers threads while this one forks
// `row.forks` children; returns whether every child did its work within the
// limit (and says on the standard error what went wrong).
bool fork_while_other_threads_call(const ForkRow& row, int devices) {
  if (row.setup && !row.setup()) {
    std::fprintf(stderr, "%s: the row's setup failed\n", row.name);
    return false;
  }
  if (!row.call()) {
    std::fprintf(stderr, "%s: the row's call fails without a fork\n", row.name);
    return false;
  }
  std::atomic<bool> stopping{false}, calls_ok{true};
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i)
    callers.emplace_back([&, i] {
      if (hipSetDevice(i % devices) != hipSuccess) calls_ok = false;
      while (!stopping.load())
        if (!row.call()) calls_ok = false;
    });
  bool (*const in_child)() = row.in_child ? row.in_child : row.call;
  struct Child {
    pid_t pid;
    Clock::time_point forked;
  };
  std::vector<Child> children;
  for (int i = 0; i < row.forks; ++i) {
    std::this_thread::sleep_for(std::chrono::microseconds(100 + 37 * (i % 7)));
    const int stops = __atomic_load_n(&g_stops, __ATOMIC_ACQUIRE);
    for (std::thread& caller : callers) pthread_kill(caller.native_handle(), SIGUSR1);
    while (__atomic_load_n(&g_stops, __ATOMIC_ACQUIRE) - stops < kCallers) std::this_thread::yield();
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
      ++g_process;
      const bool ok = in_child() && allocate_copy_launch();
      std::exit(ok ? 0 : 1);
    }
    __atomic_fetch_add(&g_forks_done, 1, __ATOMIC_ACQ_REL);
    if (pid > 0) children.push_back({pid, Clock::now()});
  }
  stopping = true;
  for (std::thread& caller : callers) caller.join();
  hiphost::testing::enable_launch_log(false);
  hiphost::testing::clear_faults();
  int hung = 0, failed = 0;
  for (const Child& child : children) {
    int status = 0;
    while (waitpid(child.pid, &status, WNOHANG) == 0) {
      if (Clock::now() - child.forked > kChildLimit) {
        kill(child.pid, SIGKILL);
        waitpid(child.pid, &status, 0);
        ++hung;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (!(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) && !(WIFEXITED(status) && WEXITSTATUS(status) == 0))
      ++failed;
  }
  const bool ok = hung == 0 && failed == 0 && int(children.size()) == row.forks && calls_ok;
  if (!ok)
    std::fprintf(stderr, "%s: of %d forks %zu children, %d hung, %d failed; the other threads' calls %s\n",
                 row.name, row.forks, children.size(), hung, failed, calls_ok ? "went well" : "failed");
  return ok;
}

// Every row, one after the other, in this process (a death test's).
bool fork_while_other_threads_call_each_kind() {
  if (!start_peer()) {  // before this process has threads
    std::fprintf(stderr, "the process that exports a memory handle did not start\n");
    return false;
  }
  // Pools of two workers, and a device for each calling thread (one for
  // them all under the race detector, whose history spans launches that
  // overlap on different devices).
  const int devices = hiphost::testing::race_detector() ? 1 : kCallers;
  setenv("HIPHOST_WORKERS", "2", 1);
  setenv("HIPHOST_DEVICE_COUNT", std::to_string(devices).c_str(), 1);
  hiphost::collective::set_timeout_seconds(5);
  if (!allocate_copy_launch()) {  // the pool, the watchdog
    std::fprintf(stderr, "no allocation, copy or launch without a fork\n");
    return false;
  }
  struct sigaction stop {};
  stop.sa_handler = stop_until_forked;
  stop.sa_flags = SA_RESTART;
  sigemptyset(&stop.sa_mask);
  sigaction(SIGUSR1, &stop, nullptr);
  bool ok = true;
  for (const ForkRow& row : kRows) ok = fork_while_other_threads_call(row, devices) && ok;
  return ok;
}

using ForkTest = PlatformTest;

TEST_F(ForkTest, AChildForkedWhileOtherThreadsAreInRuntimeCallsAllocatesCopiesLaunchesAndExits) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the AddressSanitizer runtime's own locks (its allocator's, its thread registry's), which "
                  "a fork while another thread allocates leaves held in the child";
#endif
  EXPECT_FINISHES(fork_while_other_threads_call_each_kind, 300);
}

}  // namespace
}  // namespace platform_tests
