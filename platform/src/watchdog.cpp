// Host platform layer: the watchdog.  A launch that makes no progress for
// the watchdog's time (HIPHOST_WATCHDOG_SECONDS, default 120 s) ends the
// process with a report naming the kernel, where the threads of each block
// it holds wait, and the place of a thread that has not come back to its
// scheduler.  Progress is a block starting or ending, a thread starting or
// exiting, a pass of a block that went on (news from outside the block, or
// work: see run_block), or a grid barrier passed: a block that polls while
// it rewrites its own counters, or only passes barriers and warp
// operations, makes none.  As a backstop, a launch in which no block starts
// or ends, passes a grid barrier or finds news for ten times the watchdog's
// time is named too, however much its blocks work (a wait that looks like
// work, such as a spin lock by exchange).
// Every tick the watchdog also runs the turn timer (turns.cpp).
#include <dlfcn.h>
#include <execinfo.h>
#include <semaphore.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "scheduler.h"

namespace hiphost {
namespace __attribute__((visibility("hidden"))) sched {

// Where a thread that runs a kernel is now: its stack, caught by a signal.
constexpr int kSampledFrames = 32;
void* g_sampled_frames[kSampledFrames];
std::atomic<int> g_sampled_count{0};
sem_t g_sampled;

void note_stack_sample() {
  g_sampled_count = backtrace(g_sampled_frames, kSampledFrames);
  sem_post(&g_sampled);
}

static void note_stack(int, siginfo_t*, void*) { note_stack_sample(); }

// The innermost frame of w's thread in the object that holds the kernel's
// code (`kernel`): past this library (the race detector's checks among
// them), the C library (the signal's) and a sanitizer's runtime (its
// backtrace interceptor).  A thread of the platform's is asked by the turn
// timer's signal (it blocks every other), one of the program's by
// SIGRTMIN+4.
static std::string place_of_thread(Worker& w, const void* kernel) {
  void* warm[1];
  backtrace(warm, 1);  // loads the unwinder here, not in the handler
  sem_init(&g_sampled, 0, 0);
  g_sampled_count = 0;
  if (w.platform_thread) {
    if (!request_stack_sample(w)) return "an unknown place (the turn timer has no signal to ask it with)";
  } else {
    const int signal = SIGRTMIN + 4;
    struct sigaction action {};
    action.sa_sigaction = note_stack;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&action.sa_mask);
    if (sigaction(signal, &action, nullptr) != 0 || pthread_kill(w.thread, signal) != 0)
      return "an unknown place";
  }
  timespec deadline;
  clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_sec += 1;
  while (sem_timedwait(&g_sampled, &deadline) != 0 && errno == EINTR) {
  }
  Dl_info code;
  if (dladdr(kernel, &code) == 0) return "an unknown place";
  const int count = g_sampled_count.load();
  for (int i = 0; i < count; ++i) {
    Dl_info info;
    if (dladdr(g_sampled_frames[i], &info) == 0 || info.dli_fbase != code.dli_fbase) continue;
    return code_place(uintptr_t(g_sampled_frames[i]));
  }
  return "an unknown place";
}

// Launches that run now (one a device at most), each with the time its
// progress last changed; a launch without progress for the watchdog's time
// ends the process with a report.  Every tick it also runs the turn timer.
struct Watchdog {
  std::mutex mu;
  std::vector<Launch*> active;

  void start() {
    start_thread(
        [](void* watchdog) -> void* {
          static_cast<Watchdog*>(watchdog)->loop();
          return nullptr;
        },
        this, "for the watchdog");
  }

  void add(Launch& launch) {
    std::lock_guard<std::mutex> lock(mu);
    launch.last_change = launch.last_progress = std::chrono::steady_clock::now();
    active.push_back(&launch);
  }
  void remove(Launch& launch) {
    std::lock_guard<std::mutex> lock(mu);
    active.erase(std::find(active.begin(), active.end(), &launch));
  }

  void loop() {
    // A launch polls, or a block that the turn timer has seen waiting runs:
    // the turn timer's finer tick.
    bool polling = false;
    for (;;) {
      std::this_thread::sleep_for(polling ? kTurnTimerTick : kWatchdogTick);
      const auto now = std::chrono::steady_clock::now();
      std::lock_guard<std::mutex> lock(mu);
      WorkerRegistry& r = worker_registry();
      std::lock_guard<std::mutex> workers_lock(r.mu);
      polling = false;
      for (Worker* w : r.workers) {
        if (w->seen_waiting.load(std::memory_order_relaxed) && w->running.load() != nullptr) polling = true;
        const uint64_t passes = w->passes.load(std::memory_order_relaxed);
        if (passes != w->watched_passes) {
          w->watched_passes = passes;
          w->passes_changed = now;
        }
        const uint64_t went_on = w->went_on.load(std::memory_order_relaxed);
        if (went_on != w->watched_went_on) {
          w->watched_went_on = went_on;
          if (w->running.load() != nullptr) w->cpu_at_went_on = w->cpu_time();
        }
      }
      for (Launch* launch : active) {
        polling = polling || launch->polls.load(std::memory_order_relaxed);
        if (launch->turns_used) take_stuck_turns(*launch, r.workers);
        const double limit = watchdog_seconds();
        const uint64_t progress = launch->progress.load(std::memory_order_relaxed);
        const uint64_t work = launch->work.load(std::memory_order_relaxed);
        const bool advanced = progress != launch->watched_progress;
        if (advanced) {
          launch->watched_progress = progress;
          launch->work_at_progress = work;
          launch->last_progress = now;
        } else if (limit > 0 && std::chrono::duration<double>(now - launch->last_progress).count() >
                                    kBackstopWatchdogTimes * limit) {
          report_and_abort(*launch, kBackstopWatchdogTimes * limit, true, r.workers, now);
        }
        if (advanced || work != launch->watched_work) {
          launch->watched_work = work;
          launch->last_change = now;
          continue;
        }
        if (limit > 0 && std::chrono::duration<double>(now - launch->last_change).count() > limit)
          report_and_abort(*launch, limit, false, r.workers, now);
      }
    }
  }

  // `backstop`: the launch's blocks went on by work alone for `limit`: no
  // block started or ended, passed a grid barrier or found news (a wait
  // that looks like work).
  [[noreturn]] void report_and_abort(const Launch& launch, double limit, bool backstop,
                                     const std::vector<Worker*>& workers,
                                     std::chrono::steady_clock::time_point now) {
    const LaunchInfo& info = *launch.info;
    char counted[512] = "";
    if (backstop)
      std::snprintf(counted, sizeof counted,
                    ": no block started or ended, passed a grid barrier or found a word another block "
                    "changed; its blocks went on only by work of their own, %llu passes of it (atomics "
                    "that write, or read words the block had not looked at), as a wait that looks like "
                    "work does here (a spin lock by exchange), or work that long",
                    (unsigned long long)(launch.work.load(std::memory_order_relaxed) - launch.work_at_progress));
    std::fprintf(stderr,
                 "hiphost watchdog: kernel %s (grid %u,%u,%u block %u,%u,%u%s) made no progress "
                 "for %.1f s%s; where its threads wait:\n",
                 info.name.c_str(), info.request->grid.x, info.request->grid.y,
                 info.request->grid.z, info.request->block.x, info.request->block.y,
                 info.request->block.z, info.request->cooperative ? ", cooperative" : "", limit,
                 counted);
    if (launch.turns_used)
      if (const char* why = turn_timer_cannot_stop(nullptr))
        std::fprintf(stderr, "  (%s: a thread whose turn it took ran on)\n", why);
    const double watchdog_limit = backstop ? limit / kBackstopWatchdogTimes : limit;
    for (Worker* w : workers) {
      if (w->running.load() != &launch) continue;
      const Block& b = w->block;
      describe_block(b, stderr);
      const uint32_t t = b.running_thread.load(std::memory_order_relaxed);
      if (t >= b.threads || b.state[t] == State::GridSync) continue;
      const Fiber* f = b.fibers[t];
      // A thread whose turn the turn timer took (stopped, or about to be, or
      // running on where the timer cannot stop it):
      // its block did not go on for a slice of CPU time while other blocks
      // waited for a turn.
      if (w->turn_taken.load(std::memory_order_acquire)) {
        // (A reason of the whole process's is said once, above.)
        const char* why = turn_timer_cannot_stop(w);
        const bool thread_reason = why && !turn_timer_cannot_stop(nullptr);
        std::fprintf(stderr,
                     "    thread (%u,%u,%u) %s by the turn timer (its block had not gone on for a slice "
                     "of CPU time while other blocks waited for a turn)%s%s%s, at %s.\n",
                     f->head.thread_idx.x, f->head.thread_idx.y, f->head.thread_idx.z,
                     why ? "had its turn taken" : "was stopped", why ? ", which could not stop it" : "",
                     thread_reason ? ": " : "", thread_reason ? why : "",
                     place_of_thread(*w, info.request->kernel).c_str());
        continue;
      }
      // A thread that has not come back to its block's scheduler all this
      // time: it reached no barrier, warp operation or atomic.
      if (std::chrono::duration<double>(now - w->passes_changed).count() < watchdog_limit) continue;
      std::fprintf(stderr,
                   "    thread (%u,%u,%u) has reached no barrier, warp operation or atomic for %.1f s, "
                   "at %s.\n    If it waits for another thread of its block in a loop of plain or "
                   "volatile loads, that wait cannot end here: the threads of a block share one OS "
                   "thread and switch only at barriers, warp operations and atomics (a GPU runs the "
                   "wavefronts of a block independently); wait with an atomic load "
                   "(__hip_atomic_load) instead.\n",
                   f->head.thread_idx.x, f->head.thread_idx.y, f->head.thread_idx.z,
                   std::chrono::duration<double>(now - w->passes_changed).count(),
                   place_of_thread(*w, info.request->kernel).c_str());
    }
    std::fflush(stderr);
    std::abort();
  }
};

// One for the process (kept as device 0's, so that a forked child makes its
// own).
static Watchdog& watchdog() { return of_device<Watchdog>(0); }

void watch(Launch& launch) { watchdog().add(launch); }
void unwatch(Launch& launch) { watchdog().remove(launch); }

}  // namespace sched
}  // namespace hiphost
