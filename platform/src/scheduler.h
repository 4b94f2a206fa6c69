// Host platform layer: what the scheduler's sources share.  A grid runs as
// blocks of fibers (scheduler.cpp); the blocks of an ordinary launch take
// turns on a pool of worker threads (turns.cpp), those of a cooperative
// launch run all at once (cooperative.cpp), a watchdog names launches
// that make no progress (watchdog.cpp), and process.cpp prepares the
// process (what a forked child does).
#pragma once

#include <boost/context/detail/fcontext.hpp>
#include <pthread.h>
#include <semaphore.h>
#include <sys/mman.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "internal.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#define HIPHOST_ASAN 1
#else
#define HIPHOST_ASAN 0
#endif

#include "race_checker.h"

namespace hiphost {
namespace __attribute__((visibility("hidden"))) sched {

namespace ctx = boost::context::detail;

constexpr size_t kPage = 4096;
constexpr uint32_t kMaxThreads = 1024;
constexpr uint32_t kWaveLanes = 64;
constexpr uint32_t kAtomicBudget = 64;
constexpr size_t kSharedTail = 1024;  // poisoned bytes past a block's dynamic shared memory
// Passes of a waiting block (see Block::spun) in one turn before it parks.
constexpr uint32_t kWaitingPassesBeforeParking = 4;
// How much CPU time a thread may take with a turn while its block does not
// go on and others wait for one (the turn timer): generous for a block the
// timer has not seen waiting, short for one it has (it lost its turn so
// before), and for every block of a launch whose blocks wait on blocks not
// yet started (see Launch::polls).
constexpr std::chrono::milliseconds kFirstTurnSlice{1000};
constexpr std::chrono::milliseconds kTurnSlice{10};
// A launch in which no block starts or ends, passes a grid barrier or finds
// news for this many times the watchdog's time is named, whatever work its
// blocks seem to do: a wait that looks like work (a spin lock by exchange)
// hangs no launch in silence.
constexpr int kBackstopWatchdogTimes = 10;
// A helper thread idle for this long ends.
constexpr std::chrono::milliseconds kHelperIdle{1000};
// The watchdog's tick, and the turn timer's while a launch polls.
constexpr std::chrono::milliseconds kWatchdogTick{100};
constexpr std::chrono::milliseconds kTurnTimerTick{2};
// Devices with launch queues of their own.
constexpr int kMaxDevices = 64;
constexpr uint32_t kNoThread = ~uint32_t(0);

enum class State : uint8_t { NotStarted, Ready, Barrier, Warp, Yielded, GridSync, Done };

struct Block;

// Lives at the top of its stack region (kFiberStateBytes below the region's
// end), `head` first so that this_thread() finds it.  The region's lowest
// page is a reserve that a stack never reaches: it stays untouched (zero),
// and a thread whose stack ran into it is reported when its block ends.
// (A protected guard page would split every region into two memory
// mappings, and a process may hold only so many.)
struct Fiber {
  ThreadHead head;
  Block* block;
  ctx::fcontext_t context;
  uint64_t barrier_gen;
  int op;
  int arg;
  int width;
  uint64_t value;
  uint64_t result;
  const char* wait_site;
  Site site;  // of the barrier or warp operation it waits at
#if HIPHOST_ASAN
  void* fake_stack;
#endif
  race::ThreadState race;  // what the race detector knows of the thread
};
static_assert(sizeof(Fiber) <= kFiberStateBytes, "fiber state must fit its slot");

inline char* region_of(Fiber* f) {
  return reinterpret_cast<char*>(reinterpret_cast<uintptr_t>(f) & ~(kFiberRegionBytes - 1));
}
constexpr size_t kStackBytes = kFiberRegionBytes - kFiberStateBytes - kPage;

struct GridBarrier {
  std::mutex mu;
  std::condition_variable cv;
  uint64_t blocks = 0;
  uint64_t arrived = 0;
  uint64_t generation = 0;
};

// Turns to run, among the OS threads that hold blocks of one ordinary launch
// of more than one block.  A GPU keeps every resident block running, so they
// may wait on each other in memory; here each waits on an OS thread of its
// own, which keeps the block's `__shared__` storage (thread local), fibers
// and dynamic shared memory while it is parked, and at most `limit` of these
// threads (the worker count, or the residency when that is smaller) run at a
// time.  A thread whose block waits parks: it lends its turn to a helper
// thread that starts a block not yet started (while fewer blocks than the
// residency are in flight), or to the thread parked longest, and waits in
// line for a turn of its own.  A thread that keeps its turn without coming
// back to its scheduler for a while (a loop of plain loads, waiting for
// another block) has the turn taken away when others wait for one (the
// watchdog's turn timer): it runs on as the OS lets it, and queues for a
// turn at its next pass.
struct Worker;
// The calling thread is one of the platform's (turns.cpp).
bool on_platform_thread();
struct Turns {
  struct Waiter {
    std::condition_variable cv;
    bool go = false;
    // A thread whose turn the turn timer took: it waits on its worker's
    // semaphore (in a signal handler, or at its next pass).
    Worker* taken = nullptr;
    uint64_t block = 0;  // the block it holds (linear)
  };
  std::mutex mu;
  // Parked threads, in rounds: the threads of `line` take their turns in
  // the schedule's order (by parking for the ascending schedule, by
  // descending block for the descending one, a seeded random order for the
  // random one), and threads that park meanwhile queue in `next` for the
  // round after.  Every parked thread gets its turn.
  std::deque<Waiter*> line;
  std::deque<Waiter*> next;
  int running = 0;           // threads that hold a turn
  int limit = 0;
  ScheduleOrder order = ScheduleOrder::Ascending;
  std::minstd_rand rng;

  bool anyone_waits() const { return !line.empty() || !next.empty(); }
  void queue(Waiter* w) { next.push_back(w); }
  void grant();  // under mu
  // Queues the caller and returns once it holds a turn (under mu, as `lock`).
  void wait_in_line(std::unique_lock<std::mutex>& lock, uint64_t block) {
    Waiter me;
    me.block = block;
    queue(&me);
    grant();
    me.cv.wait(lock, [&] { return me.go; });
  }
};

struct Launch {
  const LaunchInfo* info;
  int device = 0;
  // Threads take turns: an ordinary launch of more than one block.
  bool turns_used = false;
  // Blocks in flight (started, not finished) at most: the residency, for an
  // ordinary launch.
  uint64_t window = 0;
  Turns turns;
  GridBarrier grid;
  ScheduleOrder schedule = ScheduleOrder::Ascending;
  uint64_t seed = 0;  // of the random schedule
  std::atomic<uint64_t> next{0};       // next block to claim (ordinary launches)
  std::atomic<uint64_t> in_flight{0};  // blocks started and not finished, when window < blocks
  std::atomic<uint64_t> remaining{0};  // blocks not yet finished
  int participants = 0;                // pool threads inside work(), under Pool::mu
  // What the watchdog counts.  `progress`: blocks started and ended, grid
  // barriers passed and passes in which a block found news (a word changed
  // from outside the block), which the backstop counts too.  `work`: the
  // other passes in which a block went on (a thread started or exited, or
  // the block worked).
  std::atomic<uint64_t> progress{0};
  std::atomic<uint64_t> work{0};
  // The watchdog's own (under Watchdog::mu): the counts when it last saw
  // them change, and `work` when `progress` last changed (for the
  // backstop's report).
  uint64_t watched_progress = ~uint64_t(0);
  uint64_t watched_work = ~uint64_t(0);
  uint64_t work_at_progress = 0;
  std::chrono::steady_clock::time_point last_change, last_progress;
  // The launch's blocks wait on blocks not yet started: the turn timer took
  // the turns of two blocks after a whole first slice with no block ending
  // in between (one slow block, or a few among blocks that end, never
  // makes it so).  Every turn is short while it holds: until a block ends.
  std::atomic<bool> polls{false};
  // The turn timer's own (under turns.mu): turns taken after a first slice
  // since a block last ended, and the blocks ended then.
  int first_slice_takes = 0;
  uint64_t ended_at_take = 0;
  // The executable segments of the object that holds the kernel, where a
  // thread may be stopped (found when first needed, by the turn timer).
  bool code_known = false;
  uintptr_t code_begin = 0, code_end = 0;

  bool startable() const {  // a block may start now
    return next.load(std::memory_order_relaxed) < info->blocks &&
           (window >= info->blocks || in_flight.load(std::memory_order_relaxed) < window);
  }
};

struct Block {
  BlockCoords coords;
  Launch* launch;
  uint32_t threads;
  uint32_t live;
  uint32_t done;
  uint64_t barrier_gen;
  uint32_t barrier_arrived;
  uint32_t barrier_first;  // the first thread to arrive at the barrier, for its site
  int reduce_kind;
  int reduce_acc;
  int reduce_result;
  uint64_t grid_synced_gen;
  // The block waits (on other blocks, or processes) when, since it last went
  // on (a thread started or exited, or an atomic of its own changed memory),
  // a thread reached a spin point and its threads reached only spin points,
  // barriers and warp operations: `spun`.  A waiting block parks after a few
  // passes of its turn (`waiting_passes`), and its passes are no progress
  // for the watchdog.
  bool spun;
  uint32_t waiting_passes;
  AtomicTrail trail;
  std::atomic<uint32_t> running_thread;  // the thread that runs now, for the watchdog
  struct Wave {
    uint32_t live;
    uint32_t arrived;
    uint32_t first;  // the first lane to arrive at the warp operation, for its site
    uint64_t gen;    // warp operations completed
  } waves[kMaxThreads / kWaveLanes];
  ctx::fcontext_t scheduler;
#if HIPHOST_ASAN
  void* scheduler_fake_stack;
  const void* scheduler_bottom;
  size_t scheduler_size;
#endif
  // A thread's fiber while it runs or waits; a fiber whose thread exits
  // goes on with the next thread not yet started (ascending schedule only),
  // so a block without synchronisation runs on one fiber.
  Fiber* fibers[kMaxThreads];
  State state[kMaxThreads];
  uint32_t next_unstarted;
  uint32_t fibers_used;
  std::minstd_rand rng;
  ScheduleOrder order;
  // Ascending only: the thread that completes a barrier or a warp operation
  // goes on at once, and fibers are reused.
  bool eager;
  // Random only: threads fall behind now and then, and atomics and fences
  // yield at random.
  bool perturb;
  uint16_t pass_order[kMaxThreads];  // random: this pass's order of threads
  race::BlockState race;
};

inline State& state_of(Block& b, const Fiber* f) { return b.state[f->head.linear_id]; }

// The passes of every block of the process, in every launch and on every
// device, in one word: the passes started and ended (each start and each
// end an event) above kRunningBits, the passes running now below.  A block
// judges by it whether another block ran while a word it had noted
// changed: its own plain stores are no news to it.
struct PassActivity {
  static constexpr int kRunningBits = 24;
  static constexpr uint64_t kRunning = (uint64_t(1) << kRunningBits) - 1;
  static constexpr uint64_t kEvent = uint64_t(1) << kRunningBits;
  static uint64_t events(uint64_t word) { return word >> kRunningBits; }
  static uint64_t running(uint64_t word) { return word & kRunning; }
};
extern std::atomic<uint64_t> g_pass_activity;


// Fiber stack arenas handed back by the threads of cooperative launches.
// Those threads are as many as the largest grid, so they share their stacks
// instead of keeping them.
struct SpareArenas {
  std::mutex mu;
  std::vector<std::pair<char*, size_t>> arenas;
};
inline MadeAtFirstUse<SpareArenas> g_spare_arenas;
inline SpareArenas& spare_arenas() { return g_spare_arenas.get(); }

// Per-OS-thread execution resources: fiber stack regions, dynamic shared
// memory, the block being run and a progress counter for the watchdog.
struct Worker {
  std::vector<char*> regions;
  std::vector<std::pair<char*, size_t>> arenas;
  char* dynamic_shared = nullptr;
  size_t dynamic_shared_bytes = 0;
  Block block;
  std::atomic<const Launch*> running{nullptr};
  std::atomic<uint64_t> passes{0};  // of its blocks, for the watchdog's report
  // Passes in which its block went on, blocks started and ended: for the
  // turn timer.
  std::atomic<uint64_t> went_on{0};
  bool has_turn = false;            // of `running`'s turns, under Turns::mu
  // The turn timer may signal the thread (it does not block the signal),
  // and one signal of the timer's is on its way to it (the handler clears
  // this): a thread is signalled once a take, or again once the handler has
  // found it outside the kernel's code.
  std::atomic<bool> signalable{false};
  std::atomic<bool> signal_sent{false};
  // The thread is one of the platform's (it blocks every signal but the
  // timer's), and the watchdog asks it for its stack by the timer's signal.
  const bool platform_thread = on_platform_thread();
  std::atomic<bool> stack_sample_wanted{false};
  bool alternate_stack_set = false;  // for the signal's handler (or the thread had one)
  void* alternate_stack = nullptr;    // the one the platform allocated, if any
  // The turn timer took the turn of its block, which has not gone on since:
  // its turns are short.
  std::atomic<bool> seen_waiting{false};
  // The turn timer took the thread's turn and queued it (`taken_waiter`):
  // it waits on `resume` for its turn back, stopped by a signal where it
  // runs the kernel's code, or else at its next pass.
  std::atomic<bool> turn_taken{false};
  std::atomic<bool> stopped{false};  // waits in the signal handler
  sem_t resume;
  Turns::Waiter taken_waiter;
  pthread_t thread = pthread_self();
  clockid_t cpu_clock = thread_cpu_clock();
  // CPU time when it last got a turn (it sets this itself).
  std::atomic<int64_t> cpu_at_grant{0};
  // The watchdog's own: `passes` when it last changed, and when that was;
  // `went_on` likewise, on the thread's CPU clock.
  uint64_t watched_passes = 0;
  std::chrono::steady_clock::time_point passes_changed = std::chrono::steady_clock::now();
  uint64_t watched_went_on = 0;
  std::chrono::nanoseconds cpu_at_went_on{0};

  Worker() {
    std::memset(&block.trail, 0, sizeof block.trail);
    sem_init(&resume, 0, 0);
    taken_waiter.taken = this;
  }

  // In a forked child, the worker of the thread that forked: its thread is
  // the child's, and it takes part in no launch.
  void forked() {
    thread = pthread_self();
    cpu_clock = thread_cpu_clock();
    running = nullptr;
    has_turn = false;
    turn_taken = false;
    stopped = false;
    signal_sent = false;
    sem_init(&resume, 0, 0);
  }

  static clockid_t thread_cpu_clock() {
    clockid_t c;
    return pthread_getcpuclockid(pthread_self(), &c) == 0 ? c : CLOCK_MONOTONIC;
  }
  // CPU time of the thread (another thread may ask).
  std::chrono::nanoseconds cpu_time() const {
    timespec t{};
    clock_gettime(cpu_clock, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
  }

  ~Worker() {
    for (auto& a : arenas) munmap(a.first, a.second);
#if HIPHOST_ASAN
    if (dynamic_shared) __asan_unpoison_memory_region(dynamic_shared, dynamic_shared_bytes);
#endif
    std::free(dynamic_shared);
  }

  Fiber* fiber(uint32_t i) {
    while (regions.size() <= i) grow();
    return reinterpret_cast<Fiber*>(regions[i] + kFiberRegionBytes - kFiberStateBytes);
  }

  static constexpr size_t kArenaRegions = 64;

  // (Under the spare arenas' lock, as every change of `arenas` and
  // `regions`: a forked child takes them over from threads it does not have.)
  void grow() {
    std::pair<char*, size_t> arena{nullptr, 0};
    SpareArenas& spare = spare_arenas();
    std::lock_guard<std::mutex> lock(spare.mu);
    if (!spare.arenas.empty()) {
      arena = spare.arenas.back();
      spare.arenas.pop_back();
    }
    const bool fresh = arena.first == nullptr;
    if (fresh) {
      const size_t bytes = kArenaRegions * kFiberRegionBytes + kFiberRegionBytes;
      void* raw = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
      if (raw == MAP_FAILED) {
        std::fprintf(stderr, "hiphost: cannot map fiber stacks\n");
        std::abort();
      }
      arena = {static_cast<char*>(raw), bytes};
    }
    arenas.push_back(arena);
    uintptr_t base = (reinterpret_cast<uintptr_t>(arena.first) + kFiberRegionBytes - 1) & ~(kFiberRegionBytes - 1);
    for (size_t i = 0; i < kArenaRegions; ++i) {
      char* region = reinterpret_cast<char*>(base + i * kFiberRegionBytes);
      regions.push_back(region);
    }
  }

  // Hands every fiber stack to the spare arenas (no fiber may be live).
  void release_stacks() {
    SpareArenas& spare = spare_arenas();
    std::lock_guard<std::mutex> lock(spare.mu);
    spare.arenas.insert(spare.arenas.end(), arenas.begin(), arenas.end());
    arenas.clear();
    regions.clear();
  }

  // Dynamic shared memory of `bytes` for a block starting now: poisoned,
  // and followed by a poisoned tail that AddressSanitizer also reports.
  void* shared(size_t bytes) {
    const size_t need = (bytes + kSharedTail + 255) & ~size_t(255);
    if (need > dynamic_shared_bytes) {
#if HIPHOST_ASAN
      if (dynamic_shared) __asan_unpoison_memory_region(dynamic_shared, dynamic_shared_bytes);
#endif
      std::free(dynamic_shared);
      dynamic_shared = static_cast<char*>(std::aligned_alloc(256, need));
      dynamic_shared_bytes = need;
    }
#if HIPHOST_ASAN
    __asan_unpoison_memory_region(dynamic_shared, dynamic_shared_bytes);
#endif
    poison_fill(dynamic_shared, bytes + kSharedTail);
#if HIPHOST_ASAN
    __asan_poison_memory_region(dynamic_shared + bytes, dynamic_shared_bytes - bytes);
#endif
    return dynamic_shared;
  }
};

// Every worker the process made (they are never destroyed: the watchdog
// may read them while the process exits).
struct WorkerRegistry {
  std::mutex mu;
  std::vector<Worker*> workers;
};
inline MadeAtFirstUse<WorkerRegistry> g_worker_registry;
inline WorkerRegistry& worker_registry() { return g_worker_registry.get(); }
// The calling OS thread's worker.
Worker& this_worker();
// The same, or null while it has none (initial-exec: the turn signal's
// handler reads it).
extern __attribute__((tls_model("initial-exec"))) thread_local Worker* t_worker;
// A thread that ends gives up its worker (which must run no launch).
void retire_this_worker();

// ---- blocks (scheduler.cpp) ------------------------------------------------------------

// Runs block `linear_block` of `launch` on the calling thread, to its end.
void run_block(Worker& worker, Launch& launch, uint64_t linear_block);
uint64_t linear_block(const Block& b);
// One line of where the threads of `b` are, for a report.
void describe_block(const Block& b, FILE* out);
const char* state_name(State s);

// ---- turns (turns.cpp) ----------------------------------------------------------------

// Runs an ordinary launch on the device's pool of workers.
void run_ordinary(Launch& launch);
// Worker threads of `device`'s pool.
int pool_size(int device);
// A block that waits on something outside it: the worker lets others run
// (other blocks of the launch first).
void wait_outside_block(Worker& w, Launch& launch);
// Takes a turn again after the turn timer took it away.
void retake_turn(Worker& w);
// The turn timer, run by the watchdog every tick.
void take_stuck_turns(Launch& launch, const std::vector<Worker*>& workers);
// A detached OS thread running `entry(arg)`, on a small stack.
void start_thread(void* (*entry)(void*), void* arg, const char* purpose);
// The turn timer's signal (a real-time signal of the platform's own, or
// none): chosen when the platform is loaded; every thread of the platform's
// starts with every other signal blocked (start_thread) and notes that it is
// the platform's as it begins; a worker is readied for the signal before it
// takes part in a launch with turns.
void own_thread_begins();
void prepare_turn_signal(Worker& w);
// Why the turn timer cannot stop a thread whose turn it takes: it has no
// signal, the program changed its action, or (with `w`) w's thread blocks
// it; null when it can.
const char* turn_timer_cannot_stop(const Worker* w);
// Asks w's thread (one of the platform's) by the turn timer's signal to call
// note_stack_sample; false where there is no signal to ask with.
bool request_stack_sample(Worker& w);
// In the signal's handler: notes the calling thread's stack for the
// watchdog (watchdog.cpp).
void note_stack_sample();

// One of each device (devices past kMaxDevices share), made when the device
// first launches and never destroyed, like the workers.  A forked child
// starts without them (their threads stayed in the parent).  Each kind is
// made and listed as the library loads, so that a fork finds every kind
// listed and no guard of a first use held.
struct DeviceObjects {
  std::atomic<void*> made[kMaxDevices]{};
  std::mutex mu;
  DeviceObjects* next;  // the kind listed before, for a forked child
  DeviceObjects();
};
template <class T>
inline DeviceObjects g_device_objects;
void forget_device_objects();  // in a forked child
void forget_launches();        // in a forked child (scheduler.cpp)
template <class T>
T& of_device(int device) {
  DeviceObjects& kind = g_device_objects<T>;
  std::atomic<void*>& slot = kind.made[unsigned(device) % kMaxDevices];
  T* p = static_cast<T*>(slot.load(std::memory_order_acquire));
  if (!p) {
    std::lock_guard<std::mutex> lock(kind.mu);
    p = static_cast<T*>(slot.load(std::memory_order_relaxed));
    if (!p) {
      p = new T;
      p->start();
      slot.store(p, std::memory_order_release);
    }
  }
  return *p;
}

// At a fork (see internal.h): the schedule setting, the spare arenas and the
// workers' registry.
void scheduler_at_fork(ForkStep step);

// ---- cooperative launches (cooperative.cpp) -----------------------------------------------

void run_cooperative(Launch& launch);

// ---- the watchdog (watchdog.cpp) ------------------------------------------------------------

// The watchdog follows `launch` from `watch` to `unwatch`.
void watch(Launch& launch);
void unwatch(Launch& launch);

}  // namespace sched
}  // namespace hiphost
