// The platform inside the program that hosts it: the turn timer's signal
// stays the platform's own business (the program's handlers, signal masks
// and signals of its own are left alone, every signal sent to the process
// reaches the program, and none of the timer's stays pending), and a fork
// while another host thread's launch runs leaves the child a platform that
// launches.  Each case runs in a child process of its own, whose signal
// state it changes; a case that needs the platform to choose its signal
// afresh runs in a fresh process of this binary, which loads the platform
// with the signal mask, ignored signals and environment the case set.
#include <gmock/gmock.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "kernels/wait_kernels.h"
#include "test_support.h"

namespace platform_tests {
namespace {

using ::testing::HasSubstr;

// A launch that needs the turn timer: the last block sets a flag that the
// others wait for in a loop of volatile loads, which never comes back to its
// scheduler, so that a block past the workers' first starts only when the
// timer has taken a waiting thread's turn.  Twice as many blocks as workers
// and one: the timer takes the turn of every worker, the launching thread's
// too.
bool launch_needing_the_timer() {
  const int blocks = 2 * hiphost::testing::worker_count() + 1;
  DeviceArray<int> flag(1, 0), polls(blocks, 0);
  hipLaunchKernelGGL(wait_kernels::flag_wait_kernel, dim3(blocks), dim3(64), 0, nullptr, flag.get(),
                     polls.get(), blocks - 1, int(wait_kernels::kVolatileLoads));
  return hipGetLastError() == hipSuccess && flag.download()[0] == 1;
}

std::atomic<int> g_program_signals{0};
void program_handler(int, siginfo_t*, void*) { g_program_signals.fetch_add(1); }

void install_program_handler(int signal) {
  struct sigaction action {};
  action.sa_sigaction = program_handler;
  action.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&action.sa_mask);
  if (sigaction(signal, &action, nullptr) != 0) std::abort();
}

bool has_program_handler(int signal) {
  struct sigaction now {};
  return sigaction(signal, nullptr, &now) == 0 && (now.sa_flags & SA_SIGINFO) &&
         now.sa_sigaction == program_handler;
}

bool has_default_action(int signal) {
  struct sigaction now {};
  return sigaction(signal, nullptr, &now) == 0 && now.sa_handler == SIG_DFL;
}

// Real-time signals that have an action other than the default: the timer's
// (and the program's).
std::vector<int> handled_signals() {
  std::vector<int> found;
  for (int s = SIGRTMIN; s <= SIGRTMAX; ++s)
    if (!has_default_action(s)) found.push_back(s);
  return found;
}

void block_realtime_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (int s = SIGRTMIN; s <= SIGRTMAX; ++s) sigaddset(&set, s);
  if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) std::abort();
}

// Real-time signals pending in the process: for the process, and for each
// of its threads (/proc masks, signal n at bit n - 1).
int pending_realtime_signals() {
  auto count = [](const std::string& path, const char* field) {
    std::ifstream in(path);
    std::string line;
    int n = 0;
    while (std::getline(in, line)) {
      if (line.compare(0, std::strlen(field), field) != 0) continue;
      const unsigned long long mask = std::strtoull(line.c_str() + std::strlen(field), nullptr, 16);
      for (int s = SIGRTMIN; s <= SIGRTMAX && s <= 64; ++s) n += (mask >> (s - 1)) & 1;
    }
    return n;
  };
  int n = count("/proc/self/status", "ShdPnd:");
  if (DIR* tasks = opendir("/proc/self/task")) {
    while (dirent* e = readdir(tasks)) {
      if (e->d_name[0] == '.') continue;
      n += count(std::string("/proc/self/task/") + e->d_name + "/status", "SigPnd:");
    }
    closedir(tasks);
  }
  return n;
}

// A launch of many blocks that wait for nothing: the platform's threads
// (the device's pool, the watchdog) run from then on.
bool launch_of_many_blocks() {
  const int blocks = 2 * hiphost::testing::worker_count() + 1;
  DeviceArray<int> flag(1, 1), polls(blocks, 0);
  hipLaunchKernelGGL(wait_kernels::flag_wait_kernel, dim3(blocks), dim3(64), 0, nullptr, flag.get(),
                     polls.get(), -1, int(wait_kernels::kCountWithAtomics));
  return hipGetLastError() == hipSuccess;
}

// Another process sends `signal`, which the calling thread blocks, five
// times by kill and five by sigqueue: true when sigtimedwait takes all ten.
bool every_signal_sent_reaches_the_program(int signal) {
  const pid_t self = getpid();
  const pid_t sender = fork();
  if (sender == 0) {
    sigval value;
    value.sival_int = 7;
    for (int i = 0; i < 5; ++i) {
      kill(self, signal);
      sigqueue(self, signal, value);
    }
    _exit(0);
  }
  int status = 0;
  waitpid(sender, &status, 0);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal);
  const timespec patience{2, 0};
  int received = 0;
  while (received < 10 && sigtimedwait(&set, nullptr, &patience) == signal) ++received;
  if (received != 10) std::fprintf(stderr, "%d of the 10 signals %d sent reached the program\n", received, signal);
  return received == 10;
}

void ignore_signal(int signal) {
  if (::signal(signal, SIG_IGN) == SIG_ERR) std::abort();
}

bool is_ignored(int signal) {
  struct sigaction now {};
  return sigaction(signal, nullptr, &now) == 0 && now.sa_handler == SIG_IGN;
}

// Queues every handled real-time signal with a value that names nothing of
// the platform's, from this process and from another one.
void queue_wild_signals() {
  sigval wild;
  wild.sival_ptr = reinterpret_cast<void*>(uintptr_t(0x10));
  const std::vector<int> signals = handled_signals();
  for (int s : signals) sigqueue(getpid(), s, wild);
  const pid_t parent = getpid();
  const pid_t other = fork();
  if (other == 0) {
    for (int s : signals) sigqueue(parent, s, wild);
    _exit(0);
  }
  int status = 0;
  waitpid(other, &status, 0);
  usleep(100 * 1000);  // delivered meanwhile
}

// Offsets in a fiber's stack region (the same for every fiber).
uint64_t in_region(unsigned long long address) { return address & (uint64_t(hiphost::kFiberRegionBytes) - 1); }

// Where block 0's deepest frame lies in its stack region, `depth` calls
// deep (the flag set: no wait); 0 where its frames are not on its stack.
uint64_t deepest_frame(int depth) {
  DeviceArray<int> flag(1, 1);
  DeviceArray<unsigned long long> frames(2, 0);
  hipLaunchKernelGGL(wait_kernels::deep_flag_wait_kernel, dim3(2), dim3(1), 0, nullptr, flag.get(), frames.get(),
                     depth);
  const std::vector<unsigned long long> f = frames.download();
  return f[1] < f[0] && f[0] - f[1] < hiphost::kFiberRegionBytes && in_region(f[1]) < in_region(f[0])
             ? in_region(f[1])
             : 0;
}

// Blocks that wait for the timer a few hundred bytes from their fiber
// stack's end, above the reserve page below it that must stay untouched.
bool deep_waits_for_the_timer() {
  constexpr int kProbe = 64;
  constexpr uint64_t kStackEnd = 4096, kLeft = 256;
  const uint64_t shallow = deepest_frame(0), deep = deepest_frame(kProbe);
  if (shallow == 0 || deep == 0 || deep >= shallow) {
    std::fprintf(stderr, "the kernel's frames are not on its fiber stack\n");
    return false;
  }
  const uint64_t per_call = (shallow - deep) / kProbe;
  const int depth = int((shallow - kStackEnd - kLeft) / per_call);
  const int blocks = hiphost::testing::worker_count() + 1;
  DeviceArray<int> flag(1, 0);
  DeviceArray<unsigned long long> frames(2 * blocks, 0);
  hipLaunchKernelGGL(wait_kernels::deep_flag_wait_kernel, dim3(blocks), dim3(1), 0, nullptr, flag.get(),
                     frames.get(), depth);
  const uint64_t left = in_region(frames.download()[1]) - kStackEnd;
  if (left < kLeft || left >= kLeft + 2 * per_call) {
    std::fprintf(stderr, "the deepest frame is %llu bytes from the stack's end\n", (unsigned long long)left);
    return false;
  }
  return hipGetLastError() == hipSuccess && flag.download()[0] == 1;
}

struct SignalCase {
  const char* name;
  bool (*run)();             // in the child; true when all went well
  const char* says;          // on the standard error ("" for anything)
  bool needs_volatile_wait;  // plain loads of an atomic's word: races, for the race detector
  // Sets the signal state (and environment) the platform finds when it is
  // loaded, in a fresh process that then runs `run`; null: the test's child
  // runs `run` with the platform as the test binary loaded it.
  void (*before_loading)() = nullptr;
  bool aborts = false;  // the watchdog names the launch
};

const SignalCase kSignalCases[] = {
    {"a handler of the program's installed over the timer's before the first launch stays and gets no signal of "
     "the timer's",
     [] {
       install_program_handler(SIGRTMIN + 5);
       install_program_handler(SIGRTMAX);
       return launch_needing_the_timer() && launch_needing_the_timer() && has_program_handler(SIGRTMIN + 5) &&
              has_program_handler(SIGRTMAX) && g_program_signals == 0;
     },
     "the turn timer's signal", true},
    {"with a handler of the program's on every real-time signal after loading, the timer stops no thread, and "
     "launches finish",
     [] {
       for (int s = SIGRTMIN; s <= SIGRTMAX; ++s) install_program_handler(s);
       bool ok = launch_needing_the_timer() && launch_needing_the_timer();
       for (int s = SIGRTMIN; s <= SIGRTMAX; ++s) ok = ok && has_program_handler(s);
       return ok && g_program_signals == 0;
     },
     "the turn timer's signal", true},
    {"signals the program ignores when the platform loads stay ignored, and the timer takes another",
     [] {
       return launch_needing_the_timer() && is_ignored(SIGRTMIN + 5) && is_ignored(SIGRTMAX) &&
              handled_signals().size() == 3;
     },
     "", true,
     [] {
       ignore_signal(SIGRTMIN + 5);
       ignore_signal(SIGRTMAX);
     }},
    {"with every real-time signal ignored when the platform loads, it takes none and launches needing the timer "
     "finish",
     [] {
       bool ok = launch_needing_the_timer();
       for (int s = SIGRTMIN; s <= SIGRTMAX; ++s) ok = ok && is_ignored(s);
       return ok;
     },
     "the turn timer has no signal", true,
     [] {
       for (int s = SIGRTMIN; s <= SIGRTMAX; ++s) ignore_signal(s);
     }},
    {"with every real-time signal blocked when the platform loads, it takes none, and every one sent to the "
     "process reaches the program",
     [] { return launch_of_many_blocks() && handled_signals().empty() && every_signal_sent_reaches_the_program(SIGRTMAX); },
     "", false, block_realtime_signals},
    {"with every real-time signal blocked when the platform loads, a launch needing the timer finishes, and it "
     "says it has no signal",
     [] { return launch_needing_the_timer() && handled_signals().empty(); },
     "the turn timer has no signal", true, block_realtime_signals},
    {"with every real-time signal blocked when the platform loads, a launch that never ends is named, and the "
     "report says the timer had no signal",
     [] {
       const int blocks = 2 * hiphost::testing::worker_count() + 1;
       DeviceArray<int> flag(1, 0), polls(blocks, 0);
       hipLaunchKernelGGL(wait_kernels::flag_wait_kernel, dim3(blocks), dim3(64), 0, nullptr, flag.get(),
                          polls.get(), -1, int(wait_kernels::kVolatileLoads));
       return false;
     },
     "  (the turn timer has no signal", true,
     [] {
       block_realtime_signals();
       setenv("HIPHOST_WATCHDOG_SECONDS", "1", 1);
     },
     true},
    {"real-time signals the program blocks after its first launch and waits for: every one sent reaches it",
     [] {
       if (!launch_of_many_blocks()) return false;
       sigset_t set;
       sigemptyset(&set);
       sigaddset(&set, SIGRTMIN + 5);
       pthread_sigmask(SIG_BLOCK, &set, nullptr);
       return every_signal_sent_reaches_the_program(SIGRTMIN + 5);
     },
     "", false},
    {"the action reset to the default after a launch: launches needing the timer do not end the process",
     [] {
       if (!launch_needing_the_timer()) return false;
       for (int s : handled_signals()) signal(s, SIG_DFL);
       return launch_needing_the_timer() && launch_needing_the_timer();
     },
     "the turn timer's signal", true},
    {"a handler of the program's installed over the timer's after a launch gets none of its signals",
     [] {
       if (!launch_needing_the_timer()) return false;
       const std::vector<int> signals = handled_signals();
       for (int s : signals) install_program_handler(s);
       bool ok = launch_needing_the_timer() && launch_needing_the_timer();
       for (int s : signals) ok = ok && has_program_handler(s);
       return ok && g_program_signals == 0;
     },
     "the turn timer's signal", true},
    {"signals queued with a wild value, by another process or this one, are ignored",
     [] {
       if (!launch_needing_the_timer()) return false;
       queue_wild_signals();
       return launch_needing_the_timer();
     },
     "", true},
    {"a launching thread that blocks the signal after loading, before its first launch: the timer keeps its "
     "signal, launches finish and nothing stays pending",
     [] {
       block_realtime_signals();
       const bool ok = launch_needing_the_timer() && launch_needing_the_timer();
       const int pending = pending_realtime_signals();
       if (pending) std::fprintf(stderr, "%d real-time signals pending\n", pending);
       return ok && pending == 0 && handled_signals().size() == 1;
     },
     "", true},
    {"a launching thread that blocks the signal after a launch: it is never signalled",
     [] {
       if (!launch_needing_the_timer()) return false;
       block_realtime_signals();
       const bool ok = launch_needing_the_timer() && launch_needing_the_timer();
       const int pending = pending_realtime_signals();
       if (pending) std::fprintf(stderr, "%d real-time signals pending\n", pending);
       return ok && pending == 0;
     },
     "", true},
    {"a kernel stopped near the end of its stack has not overflowed it", deep_waits_for_the_timer, "", true},
};

// HIPHOST_TURN_SIGNAL, with every real-time signal blocked when the platform
// loads: the signal it names is the timer's, or the process ends at once
// saying why.
struct TurnSignalSetting {
  const char* value;
  int (*taken)();  // the signal the timer takes; null: refused
  bool program_ignores_it = false;
};

const TurnSignalSetting kTurnSignalSettings[] = {
    {"SIGRTMIN+3", [] { return int(SIGRTMIN + 3); }},
    {"SIGRTMAX-2", [] { return int(SIGRTMAX - 2); }},
    {"SIGRTMAX", [] { return int(SIGRTMAX); }},
    {"40", [] { return 40; }},
    {"SIGRTMIN+4", nullptr},
    {"SIGRTMIN+99", nullptr},
    {"SIGRTMAX+1", nullptr},
    {"SIGRTMIN-1", nullptr},
    {"SIGRTMIN+", nullptr},
    {"SIGRTMIN+2x", nullptr},
    {"10", nullptr},
    {"SIGUSR1", nullptr},
    {"-40", nullptr},
    {"SIGRTMIN+3", nullptr, true},
};

constexpr const char* kFreshProcessRow = "HIPHOST_TEST_FRESH_PROCESS_ROW";

// In a test's child: runs `row` ("cases:N" or "settings:N") in a fresh
// process of this binary, which loads the platform afresh (the signal mask
// and ignored signals carry over exec, as does the alarm).
[[noreturn]] void run_in_a_fresh_process(const std::string& row) {
  setenv(kFreshProcessRow, row.c_str(), 1);
  const int null = open("/dev/null", O_WRONLY);
  dup2(null, 1);  // GoogleTest's lines
  std::string exe = "/proc/self/exe", filter = "--gtest_filter=HostProcessTest.SignalRowInAFreshProcess";
  char* argv[] = {&exe[0], &filter[0], nullptr};
  execv(argv[0], argv);
  std::_Exit(3);
}

// The child's end: exited with 0, or (`aborted`) ended by SIGABRT.
struct Ends {
  bool aborted;
  bool operator()(int status) const {
    return aborted ? WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT
                   : WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
};

using HostProcessTest = PlatformTest;

TEST_F(HostProcessTest, TheTurnTimersSignalIsThePlatformsOwn) {
  for (size_t i = 0; i < std::size(kSignalCases); ++i) {
    const SignalCase& c = kSignalCases[i];
    if (c.needs_volatile_wait && hiphost::testing::race_detector()) continue;
    EXPECT_EXIT(
        {
          alarm(60);
          if (c.before_loading) {
            c.before_loading();
            run_in_a_fresh_process("cases:" + std::to_string(i));
          }
          const bool ok = c.run();
          std::fflush(nullptr);
          std::_Exit(ok ? 0 : 1);
        },
        Ends{c.aborts}, HasSubstr(c.says))
        << c.name;
  }
}

TEST_F(HostProcessTest, TheTurnTimersSignalSetting) {
  for (size_t i = 0; i < std::size(kTurnSignalSettings); ++i) {
    const TurnSignalSetting& c = kTurnSignalSettings[i];
    EXPECT_EXIT(
        {
          alarm(60);
          block_realtime_signals();
          if (c.program_ignores_it) ignore_signal(SIGRTMIN + 3);
          setenv("HIPHOST_TURN_SIGNAL", c.value, 1);
          run_in_a_fresh_process("settings:" + std::to_string(i));
        },
        Ends{c.taken == nullptr}, HasSubstr(c.taken ? "" : std::string("HIPHOST_TURN_SIGNAL=") + c.value))
        << c.value << (c.program_ignores_it ? ", ignored by the program" : "");
  }
}

// The fresh process of a row above (skipped unless started by one).
TEST_F(HostProcessTest, SignalRowInAFreshProcess) {
  const char* row = std::getenv(kFreshProcessRow);
  if (!row) GTEST_SKIP() << "runs as the fresh process of a row of the tests above";
  const std::string text(row);
  const size_t index = std::stoul(text.substr(text.find(':') + 1));
  bool ok;
  if (text.compare(0, 6, "cases:") == 0) {
    ok = kSignalCases[index].run();
  } else {
    const TurnSignalSetting& c = kTurnSignalSettings[index];
    ok = c.taken && handled_signals() == std::vector<int>{c.taken()};
  }
  std::fflush(nullptr);
  std::_Exit(ok ? 0 : 1);
}

// Another host thread launches a kernel that waits for the host while this
// one forks: the child's first launches run on a fresh pool (of one worker,
// so that the forking thread's worker, made before the fork, meets the turn
// timer alone: its CPU clock must be the child's thread's).
bool fork_during_a_launch() {
  if (!launch_needing_the_timer()) return false;  // this thread's worker, the pool, the watchdog
  DeviceArray<int> flag(1, 0), polls(2, 0);
  std::thread other([&] {
    hipLaunchKernelGGL(wait_kernels::flag_wait_kernel, dim3(2), dim3(64), 0, nullptr, flag.get(), polls.get(),
                       -1, int(wait_kernels::kCountWithAtomics));
  });
  while (polls.download()[0] == 0) usleep(1000);  // the launch runs
  const pid_t child = fork();
  if (child == 0) {
    alarm(60);
    setenv("HIPHOST_WORKERS", "1", 1);
    const bool ok = hiphost::testing::worker_count() == 1 && launch_needing_the_timer();
    std::fflush(nullptr);
    std::_Exit(ok ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  flag.upload({1});
  other.join();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    std::fprintf(stderr, "the child ended with status %d\n", status);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST_F(HostProcessTest, AForkDuringAnotherThreadsLaunchLeavesTheChildAPlatformThatLaunches) {
  if (hiphost::testing::race_detector()) GTEST_SKIP() << "plain loads of an atomic's word";
  EXPECT_FINISHES(fork_during_a_launch, 120);
}

}  // namespace
}  // namespace platform_tests
