// Host platform layer: the blocks of an ordinary launch take turns.
//
// Each device has a pool of worker threads (HIPHOST_WORKERS, made when it
// first launches; the launching thread works too) that start the blocks of
// an ordinary launch in ascending order, at most as many in flight as the
// device holds at once (its residency).  A GPU keeps every resident block
// running, so they may wait on each other in memory; here a block that
// waits parks on its OS thread, which keeps its fibers and shared memory,
// and lends its turn to a helper thread that starts the next block, or to a
// parked block's thread; at most `limit` threads (the worker count, or the
// residency when smaller) hold a turn at a time; a helper idle for a while
// ends.  Parked threads take their turns in rounds, in the schedule's
// order.  The turn timer (run by the watchdog) takes the turn of a thread
// whose block has not gone on for a slice of CPU time while others wait for
// one, and stops the thread with a signal until its turn comes back: a loop
// of plain or volatile loads that never comes back to its scheduler cannot
// hold the CPU from the blocks it waits for, and one slow block costs one
// helper thread.
#include <dlfcn.h>
#include <link.h>
#include <sched.h>
#include <signal.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "scheduler.h"

namespace hiphost {
namespace __attribute__((visibility("hidden"))) sched {

void hold_turn(Worker& w, std::unique_lock<std::mutex>& lock);

// What every thread of the platform's blocks: every signal but the turn
// timer's (below) and the synchronous faults (the kernel resets the action
// of a fault that a thread blocks, a sanitizer's among them).  So a signal
// sent to the process reaches one of the program's threads, as it would
// without the platform, and no handler of the program's runs on a fiber
// stack.  Set when the platform is loaded.
static sigset_t g_platform_mask;

struct ThreadStart {
  void* (*entry)(void*);
  void* arg;
};

static void* begin_thread(void* start) {
  const ThreadStart s = *static_cast<ThreadStart*>(start);
  delete static_cast<ThreadStart*>(start);
  own_thread_begins();
  return s.entry(s.arg);
}

// Kernels run on fiber stacks of their own: the threads' own are small.  The
// thread starts with the platform's mask (never the program's for a moment).
void start_thread(void* (*entry)(void*), void* arg, const char* purpose) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 1 << 20);
  pthread_t id;
  sigset_t program_mask;
  pthread_sigmask(SIG_SETMASK, &g_platform_mask, &program_mask);
  const int made = pthread_create(&id, &attr, begin_thread, new ThreadStart{entry, arg});
  pthread_sigmask(SIG_SETMASK, &program_mask, nullptr);
  if (made != 0) {
    std::fprintf(stderr, "hiphost: cannot start a thread %s\n", purpose);
    std::abort();
  }
  pthread_detach(id);
  pthread_attr_destroy(&attr);
}

struct Pool {
  std::mutex mu;
  std::condition_variable wake;
  std::condition_variable finished;
  Launch* job = nullptr;
  uint64_t job_id = 0;
  int size = 0;

  // Threads that take up the turns that parked blocks lend (Turns), idle
  // between launches.
  struct Helper {
    Pool* pool;
    std::mutex mu;
    std::condition_variable cv;
    Launch* launch = nullptr;
  };
  std::vector<Helper*> idle_helpers;  // under mu

  void start() {
    size = int(env_integer("HIPHOST_WORKERS", 0));
    if (size <= 0) size = int(std::max(1u, std::thread::hardware_concurrency()));
    for (int i = 1; i < size; ++i) start_thread(&Pool::worker_loop, this, "of a device's worker pool");
  }

  // The next block to start, or none (`blocks`): every block has started,
  // or the residency's worth of blocks is in flight.
  static uint64_t claim(Launch& launch) {
    const uint64_t blocks = launch.info->blocks;
    if (launch.window < blocks) {
      uint64_t n = launch.in_flight.load(std::memory_order_relaxed);
      do {
        if (n >= launch.window) return blocks;
      } while (!launch.in_flight.compare_exchange_weak(n, n + 1, std::memory_order_relaxed));
    }
    const uint64_t i = launch.next.fetch_add(1, std::memory_order_relaxed);
    if (i >= blocks && launch.window < blocks) launch.in_flight.fetch_sub(1, std::memory_order_relaxed);
    return i;
  }

  // Runs blocks of `launch` until none is left to start.  `holds_turn`: a
  // helper, given the turn of a parked block.
  void work(Launch* launch, bool holds_turn = false) {
    Worker& w = this_worker();
    if (launch->turns_used) {
      prepare_turn_signal(w);
      std::lock_guard<std::mutex> lock(launch->turns.mu);
      if (!holds_turn) {
        if (launch->turns.running >= launch->turns.limit) return;  // the turns are taken
        ++launch->turns.running;
      }
      w.has_turn = true;
      w.cpu_at_grant.store(w.cpu_time().count(), std::memory_order_relaxed);
    }
    const uint64_t blocks = launch->info->blocks;
    w.running = launch;
    for (;;) {
      if (w.turn_taken.load(std::memory_order_relaxed)) retake_turn(w);
      const uint64_t i = claim(*launch);
      if (i >= blocks) break;
      run_block(w, *launch, i);
      if (launch->window < blocks) launch->in_flight.fetch_sub(1, std::memory_order_relaxed);
      if (launch->remaining.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        std::lock_guard<std::mutex> lock(mu);
        finished.notify_all();
      }
    }
    if (launch->turns_used) {
      std::unique_lock<std::mutex> lock(launch->turns.mu);
      hold_turn(w, lock);
      w.running = nullptr;
      if (w.has_turn) {
        w.has_turn = false;
        --launch->turns.running;
        launch->turns.grant();
      }
    }
    w.running = nullptr;
  }

  // Hands a turn to a helper thread, which starts the next block of
  // `launch`.
  void lend_turn(Launch& launch) {
    Helper* h = nullptr;
    {
      std::lock_guard<std::mutex> lock(mu);
      ++launch.participants;
      if (!idle_helpers.empty()) {
        h = idle_helpers.back();
        idle_helpers.pop_back();
      }
    }
    if (!h) {
      h = new Helper;  // never destroyed, like the workers
      h->pool = this;
      start_thread(&Pool::helper_loop, h, "for a block of a launch whose blocks wait on each other");
    }
    std::lock_guard<std::mutex> lock(h->mu);
    h->launch = &launch;
    h->cv.notify_one();
  }

  // A helper idle for kHelperIdle ends (unless a turn is being handed to it).
  static void* helper_loop(void* arg) {
    Helper* h = static_cast<Helper*>(arg);
    Pool& p = *h->pool;
    for (;;) {
      Launch* launch;
      {
        std::unique_lock<std::mutex> lock(h->mu);
        if (!h->cv.wait_for(lock, kHelperIdle, [&] { return h->launch != nullptr; })) {
          lock.unlock();
          std::unique_lock<std::mutex> pool_lock(p.mu);
          auto idle = std::find(p.idle_helpers.begin(), p.idle_helpers.end(), h);
          if (idle == p.idle_helpers.end()) continue;  // lend_turn took it: a turn is on its way
          p.idle_helpers.erase(idle);
          pool_lock.unlock();
          retire_this_worker();
          delete h;
          return nullptr;
        }
        launch = h->launch;
        h->launch = nullptr;
      }
      p.work(launch, true);
      this_worker().release_stacks();  // helpers may be many: their stacks go back
      std::lock_guard<std::mutex> lock(p.mu);
      p.idle_helpers.push_back(h);
      if (--launch->participants == 0) p.finished.notify_all();
    }
    return nullptr;
  }

  static void* worker_loop(void* pool) {
    static_cast<Pool*>(pool)->loop();
    return nullptr;
  }

  void loop() {
    uint64_t seen = 0;
    for (;;) {
      Launch* launch;
      {
        std::unique_lock<std::mutex> lock(mu);
        wake.wait(lock, [&] { return job_id != seen; });
        seen = job_id;
        launch = job;
        if (launch) ++launch->participants;
      }
      if (!launch) continue;
      work(launch);
      std::lock_guard<std::mutex> lock(mu);
      if (--launch->participants == 0) finished.notify_all();
    }
  }

  void run(Launch& launch) {
    const uint64_t blocks = launch.info->blocks;
    launch.next = 0;
    launch.remaining = blocks;
    if (blocks > 1 && size > 1) {
      std::lock_guard<std::mutex> lock(mu);
      job = &launch;
      ++job_id;
      wake.notify_all();
    }
    work(&launch);
    std::unique_lock<std::mutex> lock(mu);
    job = nullptr;  // late wakers find nothing to do
    finished.wait(lock, [&] { return launch.remaining.load() == 0 && launch.participants == 0; });
  }
};

static Pool& pool(int device) { return of_device<Pool>(device); }

void Turns::grant() {
  while (running < limit && anyone_waits()) {
    if (line.empty()) {  // a new round
      line.swap(next);
      if (order == ScheduleOrder::Descending)
        std::stable_sort(line.begin(), line.end(), [](const Waiter* a, const Waiter* b) { return a->block > b->block; });
      else if (order == ScheduleOrder::Random)
        std::shuffle(line.begin(), line.end(), rng);
    }
    Waiter* w = line.front();
    line.pop_front();
    ++running;
    if (Worker* taken = w->taken) {
      taken->has_turn = true;
      sem_post(&taken->resume);
    } else {
      w->go = true;
      w->cv.notify_one();
    }
  }
}

void wait_outside_block(Worker& w, Launch& launch) {
  Turns& turns = launch.turns;
  std::unique_lock<std::mutex> lock(turns.mu);
  hold_turn(w, lock);
  const bool startable = launch.startable();
  if (!turns.anyone_waits() && !startable) {  // no other block to run
    lock.unlock();
    sched_yield();
    return;
  }
  // The turn goes to a helper that starts the next block, or else to the
  // thread parked longest.
  const bool lend = startable && w.has_turn;
  if (w.has_turn && !lend) --turns.running;
  w.has_turn = false;
  if (lend) {
    // (The caller's block keeps the launch from ending meanwhile.)
    lock.unlock();
    pool(launch.device).lend_turn(launch);
    lock.lock();
  }
  turns.wait_in_line(lock, linear_block(w.block));
  w.has_turn = true;
  w.cpu_at_grant.store(w.cpu_time().count(), std::memory_order_relaxed);
}

// Waits on the semaphore the turn's grant posts (the thread's own; also
// from the signal handler, which interrupts no other wait on it: see
// stop_for_turn).
static void await_turn(Worker& w) {
  while (w.turn_taken.load(std::memory_order_acquire)) {
    if (sem_wait(&w.resume) == 0) w.turn_taken.store(false, std::memory_order_release);
  }
  w.cpu_at_grant.store(w.cpu_time().count(), std::memory_order_relaxed);
}

void retake_turn(Worker& w) {
  w.stopped.store(true, std::memory_order_relaxed);  // no signal needed
  await_turn(w);
  w.stopped.store(false, std::memory_order_relaxed);
}

// Under the launch's Turns::mu (`lock`): first takes back a turn that the
// turn timer took, so that the caller may give up or lend the turn it holds
// (the timer takes turns only under the lock).
void hold_turn(Worker& w, std::unique_lock<std::mutex>& lock) {
  while (w.turn_taken.load(std::memory_order_acquire)) {
    lock.unlock();
    retake_turn(w);
    lock.lock();
  }
}

// The turn timer's signal: the thread whose turn it took waits for it here
// when it runs the kernel's own code (a loop of plain or volatile loads
// that never comes back to its scheduler); anywhere else (the C library,
// this library, which may hold locks) it runs on and waits at its next pass,
// and the timer signals it again.  The watchdog also asks a thread of the
// platform's for its stack by this signal (request_stack_sample).
//
// The signal is the platform's own, chosen when the platform is loaded (on
// the thread that loads it, before the program's threads that load it later
// or launch can have changed their masks): the one HIPHOST_TURN_SIGNAL names
// (a number, SIGRTMIN+n or SIGRTMAX-n), or else the highest real-time signal
// that the loading thread does not block and whose action is the default
// (programs tend to take theirs from SIGRTMIN up; one that waits for
// signals with sigwait or signalfd blocks them and leaves their action),
// never SIGRTMIN+4 (the watchdog's, to sample the stack of a thread of the
// program's).  A real-time signal that the program blocks or has given an
// action then is the program's, and a program's handler is never replaced:
// where every one is the program's, the timer has no signal and stops no
// thread (a thread whose turn it takes runs on until its next pass, while
// the turn goes to another), and says so once.  Its action is checked
// before every sending: once the program has changed it, the timer stops no
// thread from then on, and says so once.  The handler acts only on a signal
// queued by this process to the very thread the value names, and runs on an
// alternate stack, so that a kernel near its fiber stack's end is not taken
// for one that overflowed it; it may run again inside itself, so that the
// watchdog samples a thread that waits in it.
static std::atomic<int> g_turn_signal{0};  // 0: none
static std::atomic<bool> g_turn_signal_lost{false};
static std::atomic<bool> g_no_turn_signal_said{false};
// The thread is one of the platform's, which never block the signal.
static __attribute__((tls_model("initial-exec"))) thread_local bool t_own_thread = false;

static const char* const kNoTurnSignal =
    "the turn timer has no signal (when the platform was loaded, the program blocked or had an action for "
    "every real-time signal it may take; HIPHOST_TURN_SIGNAL gives it one)";
static const char* const kTurnSignalLost = "the program changed the action of the turn timer's signal";
static const char* const kTimerStopsNoThread =
    "the turn timer stops no thread (a thread whose turn it takes runs on until it comes back to its "
    "scheduler)";

static uintptr_t interrupted_pc(void* context) {
  const ucontext_t* uc = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
  return uintptr_t(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
  return uintptr_t(uc->uc_mcontext.pc);
#else
  (void)uc;
  return 0;
#endif
}

static void stop_for_turn(int, siginfo_t* info, void* context) {
  if (info->si_code != SI_QUEUE || info->si_pid != getpid()) return;
  Worker* w = static_cast<Worker*>(info->si_value.sival_ptr);
  if (w == nullptr || w != t_worker) return;
  const int saved_errno = errno;
  if (w->stack_sample_wanted.exchange(false, std::memory_order_acq_rel)) {
    note_stack_sample();
  } else {
    const Launch* launch = w->running.load(std::memory_order_relaxed);
    if (launch && w->turn_taken.load(std::memory_order_acquire)) {
      const uintptr_t pc = interrupted_pc(context);
      if (pc >= launch->code_begin && pc < launch->code_end) {
        w->stopped.store(true, std::memory_order_relaxed);
        await_turn(*w);
        w->stopped.store(false, std::memory_order_relaxed);
      }
    }
    w->signal_sent.store(false, std::memory_order_release);
  }
  errno = saved_errno;
}

// The signal HIPHOST_TURN_SIGNAL names: a number, SIGRTMIN, SIGRTMIN+n,
// SIGRTMAX or SIGRTMAX-n; 0 unless that is a real-time signal.
static int named_signal(const char* text) {
  long base = 0, sign = 1;
  const char* number = text;
  if (std::strncmp(text, "SIGRTMIN", 8) == 0 || std::strncmp(text, "SIGRTMAX", 8) == 0) {
    const bool from_max = text[7] == 'X';
    base = from_max ? SIGRTMAX : SIGRTMIN;
    sign = from_max ? -1 : 1;
    number = text + 8;
    if (*number == '\0') return int(base);
    if (*number++ != (from_max ? '-' : '+')) return 0;
  }
  if (*number < '0' || *number > '9') return 0;
  char* end = nullptr;
  errno = 0;
  const long n = std::strtol(number, &end, 10);
  if (*end != '\0' || errno != 0) return 0;
  const long s = base + sign * n;
  return s >= SIGRTMIN && s <= SIGRTMAX ? int(s) : 0;
}

// Gives `s` the handler, unless the program has an action for it (the
// default action's test and the change are two steps: a program's action
// set meanwhile is put back).
static bool take_signal(int s) {
  struct sigaction ours {}, was{};
  ours.sa_sigaction = stop_for_turn;
  ours.sa_flags = SA_SIGINFO | SA_RESTART | SA_ONSTACK | SA_NODEFER;
  sigemptyset(&ours.sa_mask);
  if (sigaction(s, nullptr, &was) != 0 || was.sa_handler != SIG_DFL) return false;
  if (sigaction(s, &ours, &was) != 0) return false;
  if (was.sa_handler != SIG_DFL) {
    sigaction(s, &was, nullptr);
    return false;
  }
  return true;
}

// When the platform is loaded.  A bad HIPHOST_TURN_SIGNAL ends the process.
__attribute__((constructor)) static void choose_turn_signal() {
  int chosen = 0;
  const char* named = std::getenv("HIPHOST_TURN_SIGNAL");
  if (named && *named) {
    const int s = named_signal(named);
    if (s == 0 || s == SIGRTMIN + 4) {
      std::fprintf(stderr,
                   "hiphost: HIPHOST_TURN_SIGNAL=%s is not a real-time signal the turn timer may take (a "
                   "number from %d to %d, SIGRTMIN+n or SIGRTMAX-n; never SIGRTMIN+4, the watchdog's)\n",
                   named, int(SIGRTMIN), int(SIGRTMAX));
      std::abort();
    }
    if (!take_signal(s)) {
      std::fprintf(stderr,
                   "hiphost: HIPHOST_TURN_SIGNAL=%s: the program has an action for signal %d, which the "
                   "turn timer never replaces\n",
                   named, s);
      std::abort();
    }
    chosen = s;
  } else {
    sigset_t blocked;
    pthread_sigmask(SIG_BLOCK, nullptr, &blocked);
    for (int s = SIGRTMAX; s >= SIGRTMIN && chosen == 0; --s)
      if (s != SIGRTMIN + 4 && !sigismember(&blocked, s) && take_signal(s)) chosen = s;
  }
  g_turn_signal.store(chosen, std::memory_order_relaxed);
  sigfillset(&g_platform_mask);
  for (const int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS}) sigdelset(&g_platform_mask, fault);
  if (chosen) sigdelset(&g_platform_mask, chosen);
}

void own_thread_begins() { t_own_thread = true; }

bool on_platform_thread() { return t_own_thread; }

void prepare_turn_signal(Worker& w) {
  const int s = g_turn_signal.load(std::memory_order_relaxed);
  if (s == 0) return;
  bool unblocked = t_own_thread;
  if (!unblocked) {  // a launching thread
    sigset_t now;
    unblocked = pthread_sigmask(SIG_BLOCK, nullptr, &now) == 0 && !sigismember(&now, s);
  }
  if (unblocked && !w.alternate_stack_set) {
    // Kept while the thread has its worker (retire_this_worker frees it); a
    // stack the thread has already (the program's, a sanitizer's) serves as
    // well.
    w.alternate_stack_set = true;
    stack_t now{};
    if (sigaltstack(nullptr, &now) == 0 && (now.ss_flags & SS_DISABLE)) {
      stack_t ours{};
      ours.ss_size = size_t(std::max(sysconf(_SC_SIGSTKSZ), 32768L));
      ours.ss_sp = std::malloc(ours.ss_size);
      if (!ours.ss_sp || sigaltstack(&ours, nullptr) != 0) {
        std::free(ours.ss_sp);
        unblocked = false;
      } else {
        w.alternate_stack = ours.ss_sp;
      }
    }
  }
  w.signalable.store(unblocked, std::memory_order_relaxed);
}

// The signal's action is still the platform's.
static bool turn_signal_kept(int s) {
  struct sigaction now {};
  if (sigaction(s, nullptr, &now) == 0 && (now.sa_flags & SA_SIGINFO) && now.sa_sigaction == stop_for_turn)
    return true;
  if (!g_turn_signal_lost.exchange(true))
    std::fprintf(stderr, "hiphost: the program changed the action of signal %d (SIGRTMIN+%d), the turn timer's signal: %s\n",
                 s, s - SIGRTMIN, kTimerStopsNoThread);
  return false;
}

static void signal_taken_turn(Worker& w) {
  const int s = g_turn_signal.load(std::memory_order_relaxed);
  if (s == 0) {
    if (!g_no_turn_signal_said.exchange(true))
      std::fprintf(stderr, "hiphost: %s: %s\n", kNoTurnSignal, kTimerStopsNoThread);
    return;
  }
  if (g_turn_signal_lost.load(std::memory_order_relaxed) || !w.signalable.load(std::memory_order_relaxed))
    return;
  if (w.signal_sent.exchange(true, std::memory_order_acq_rel)) return;  // not yet handled
  if (!turn_signal_kept(s)) return;
  sigval value;
  value.sival_ptr = &w;
  if (pthread_sigqueue(w.thread, s, value) != 0) w.signal_sent.store(false, std::memory_order_relaxed);
}

const char* turn_timer_cannot_stop(const Worker* w) {
  if (g_turn_signal.load(std::memory_order_relaxed) == 0) return kNoTurnSignal;
  if (g_turn_signal_lost.load(std::memory_order_relaxed)) return kTurnSignalLost;
  if (w && !w->signalable.load(std::memory_order_relaxed)) return "its thread blocks the turn timer's signal";
  return nullptr;
}

bool request_stack_sample(Worker& w) {
  const int s = g_turn_signal.load(std::memory_order_relaxed);
  if (s == 0 || !w.platform_thread || g_turn_signal_lost.load(std::memory_order_relaxed) || !turn_signal_kept(s))
    return false;
  w.stack_sample_wanted.store(true, std::memory_order_release);
  sigval value;
  value.sival_ptr = &w;
  if (pthread_sigqueue(w.thread, s, value) == 0) return true;
  w.stack_sample_wanted.store(false, std::memory_order_relaxed);
  return false;
}

// The executable segments of the object that holds `code`.
static void find_code(Launch& launch) {
  launch.code_known = true;
  struct Search {
    uintptr_t code;
    uintptr_t begin = 0, end = 0;
  } search{reinterpret_cast<uintptr_t>(launch.info->request->kernel)};
  dl_iterate_phdr(
      [](dl_phdr_info* object, size_t, void* data) {
        Search& s = *static_cast<Search*>(data);
        uintptr_t begin = ~uintptr_t(0), end = 0;
        for (int i = 0; i < object->dlpi_phnum; ++i) {
          const ElfW(Phdr)& h = object->dlpi_phdr[i];
          if (h.p_type != PT_LOAD || !(h.p_flags & PF_X)) continue;
          begin = std::min<uintptr_t>(begin, object->dlpi_addr + h.p_vaddr);
          end = std::max<uintptr_t>(end, object->dlpi_addr + h.p_vaddr + h.p_memsz);
        }
        if (s.code < begin || s.code >= end) return 0;
        s.begin = begin;
        s.end = end;
        return 1;
      },
      &search);
  launch.code_begin = search.begin;
  launch.code_end = search.end;
}

// The turn timer (called by the watchdog every tick, under the registry's
// lock): a thread that holds a turn of `launch` and has run a slice of CPU
// time since its block last went on (or since it got the turn) gives the
// turn up while others wait for one: it is queued, and stopped by a signal
// until its turn comes.  Its block has been seen waiting, and its slice is
// short from then on, as is every block's of a launch whose blocks wait on
// blocks not yet started (Launch::polls).  A helper starts the next block
// with the turn, while one may start; else a parked thread gets it.  (CPU
// time: a thread that the OS or a busy machine holds up keeps its turn.)
void take_stuck_turns(Launch& launch, const std::vector<Worker*>& workers) {
  Turns& turns = launch.turns;
  std::lock_guard<std::mutex> lock(turns.mu);
  const uint64_t ended = launch.info->blocks - launch.remaining.load(std::memory_order_relaxed);
  if (ended != launch.ended_at_take) {  // a block ended: the launch does not wait on blocks to start
    launch.first_slice_takes = 0;
    launch.ended_at_take = ended;
    launch.polls.store(false, std::memory_order_relaxed);
  }
  const bool launch_waits = launch.polls.load(std::memory_order_relaxed);
  for (Worker* w : workers) {
    if (w->running.load() != &launch) continue;
    if (w->turn_taken.load(std::memory_order_relaxed)) {
      // Taken before and not yet waiting: signal again (the handler found it
      // outside the kernel's code).
      if (!w->stopped.load(std::memory_order_relaxed)) signal_taken_turn(*w);
      continue;
    }
    if (!w->has_turn) continue;
    const bool seen = launch_waits || w->seen_waiting.load(std::memory_order_relaxed);
    const std::chrono::nanoseconds slice = seen ? std::chrono::nanoseconds(kTurnSlice)
                                                : std::chrono::nanoseconds(kFirstTurnSlice);
    const std::chrono::nanoseconds since =
        std::max(w->cpu_at_went_on, std::chrono::nanoseconds(w->cpu_at_grant.load(std::memory_order_relaxed)));
    if (w->cpu_time() - since < slice) continue;
    const bool startable = launch.startable();
    if (!turns.anyone_waits() && !startable) return;
    if (!launch.code_known) find_code(launch);
    if (!seen && ++launch.first_slice_takes >= 2) launch.polls.store(true, std::memory_order_relaxed);
    w->seen_waiting.store(true, std::memory_order_relaxed);
    w->has_turn = false;
    w->turn_taken.store(true, std::memory_order_release);
    w->taken_waiter.block = linear_block(w->block);
    turns.queue(&w->taken_waiter);
    if (startable) {
      pool(launch.device).lend_turn(launch);  // (under turns.mu: the launch cannot end meanwhile)
    } else {
      --turns.running;
      turns.grant();
    }
    signal_taken_turn(*w);
  }
}

void run_ordinary(Launch& launch) {
  Pool& p = pool(launch.device);
  const LaunchInfo& info = *launch.info;
  launch.window = std::max<uint64_t>(1, std::min(info.resident, info.blocks));
  launch.turns_used = info.blocks > 1;
  launch.turns.limit = int(std::min<uint64_t>(uint64_t(p.size), launch.window));
  p.run(launch);
}

int pool_size(int device) { return pool(device).size; }

}  // namespace sched
}  // namespace hiphost
