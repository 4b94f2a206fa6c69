// Host platform layer: running a grid.
//
// Threads of a block are fibers (boost.context) on one OS thread; they run in
// turn and switch only at barriers, warp operations, votes and spin waits.
// Blocks of an ordinary launch are shared out to a pool of worker threads of
// the launch's device (the launching thread works too), at most as many at a
// time as the device holds at once (its residency).  Blocks that are resident
// together may wait on each other in memory, as they may on a GPU: a worker
// whose block waits leaves the block parked on its OS thread and lends its
// turn to a helper thread that starts the next block, or to a parked block's
// thread (see Turns).  The blocks of a cooperative launch all run at once,
// each on an OS thread of its own, so that they can meet at a grid barrier or
// at counters in memory.  Launches on one device run one after the other,
// launches on different devices at the same time.  Every launch completes
// before `launch` returns.
#include <boost/context/detail/fcontext.hpp>
#include <pthread.h>
#include <sched.h>
#include <dlfcn.h>
#include <link.h>
#include <ucontext.h>
#include <execinfo.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "hip/hip_cooperative_groups.h"
#include "internal.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#define HIPHOST_ASAN 1
#else
#define HIPHOST_ASAN 0
#endif

#include "race_checker.h"

namespace ctx = boost::context::detail;

namespace hiphost {
namespace {

constexpr size_t kPage = 4096;
constexpr uint32_t kMaxThreads = 1024;
constexpr uint32_t kWaveLanes = 64;
constexpr uint32_t kAtomicBudget = 64;
constexpr size_t kSharedTail = 1024;  // poisoned bytes past a block's dynamic shared memory
// Passes of a waiting block (see Block::spun) in one turn before it parks.
constexpr uint32_t kWaitingPassesBeforeParking = 4;
// How much CPU time a thread may take with a turn while its block does not
// go on and others wait for one (the turn timer): generous until a thread
// of the launch has lost its turn so, short afterwards (its blocks poll).
constexpr std::chrono::milliseconds kFirstTurnSlice{1000};
constexpr std::chrono::milliseconds kTurnSlice{10};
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

char* region_of(Fiber* f) {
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
  // Passes in which a block went on (not merely waiting), blocks finished
  // and grid barriers passed: the watchdog's measure.
  std::atomic<uint64_t> progress{0};
  // The watchdog's own (under Watchdog::mu).
  uint64_t watched_progress = ~uint64_t(0);
  std::chrono::steady_clock::time_point last_change;
  // The turn timer took a thread's turn: the launch's blocks poll, and
  // their turns are short from now on.
  std::atomic<bool> polls{false};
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

struct Worker;
// A block that waits on something outside it: the worker lets others run
// (other blocks of the launch first).
void wait_outside_block(Worker& w, Launch& launch);
// Takes a turn again after the turn timer took it away.
void retake_turn(Worker& w);


// Fiber stack arenas handed back by the threads of cooperative launches.
// Those threads are as many as the largest grid, so they share their stacks
// instead of keeping them.
struct SpareArenas {
  std::mutex mu;
  std::vector<std::pair<char*, size_t>> arenas;
};
SpareArenas& spare_arenas() {
  static SpareArenas* s = new SpareArenas;  // never destroyed, like the workers
  return *s;
}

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
    sem_init(&resume, 0, 0);
    taken_waiter.taken = this;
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

  void grow() {
    std::pair<char*, size_t> arena{nullptr, 0};
    {
      SpareArenas& spare = spare_arenas();
      std::lock_guard<std::mutex> lock(spare.mu);
      if (!spare.arenas.empty()) {
        arena = spare.arenas.back();
        spare.arenas.pop_back();
      }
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

// ---- settings -------------------------------------------------------------------

std::atomic<uint64_t> g_perturbation{0};
std::atomic<double> g_watchdog_seconds{0.0};

// The whole run's schedule: HIPHOST_SCHEDULE at start-up, or the testing
// API's setter.  "ascending" (the default), "descending", "random" or
// "random:SEED" (seed 1 when not given).
struct Schedule {
  ScheduleOrder order = ScheduleOrder::Ascending;
  uint64_t seed = 0;
};

bool parse_schedule(const std::string& text, Schedule* out) {
  Schedule s;
  if (text == "ascending" || text.empty()) {
    s.order = ScheduleOrder::Ascending;
  } else if (text == "descending") {
    s.order = ScheduleOrder::Descending;
  } else if (text == "random") {
    s.order = ScheduleOrder::Random;
    s.seed = 1;
  } else if (text.compare(0, 7, "random:") == 0 && text.size() > 7) {
    char* end = nullptr;
    s.order = ScheduleOrder::Random;
    s.seed = std::strtoull(text.c_str() + 7, &end, 0);
    if (*end != '\0' || s.seed == 0) return false;
  } else {
    return false;
  }
  *out = s;
  return true;
}

struct ScheduleSetting {
  std::mutex mu;
  Schedule schedule;
  ScheduleSetting() {
    const char* text = std::getenv("HIPHOST_SCHEDULE");
    if (text && !parse_schedule(text, &schedule)) {
      std::fprintf(stderr,
                   "hiphost: HIPHOST_SCHEDULE=%s is not a schedule (ascending, descending, random, "
                   "random:SEED)\n",
                   text);
      std::abort();
    }
  }
};
ScheduleSetting& schedule_setting() {
  static ScheduleSetting* s = new ScheduleSetting;
  return *s;
}
Schedule current_schedule() {
  ScheduleSetting& s = schedule_setting();
  std::lock_guard<std::mutex> lock(s.mu);
  return s.schedule;
}

struct WorkerRegistry {
  std::mutex mu;
  std::vector<Worker*> workers;
};
WorkerRegistry& worker_registry() {
  static WorkerRegistry* r = new WorkerRegistry;  // never destroyed: workers outlive statics
  return *r;
}

// Workers are never destroyed: the watchdog may read them while the process
// exits.
Worker& this_worker() {
  static thread_local Worker* w = nullptr;
  if (!w) {
    w = new Worker;
    WorkerRegistry& r = worker_registry();
    std::lock_guard<std::mutex> lock(r.mu);
    r.workers.push_back(w);
  }
  return *w;
}

// ---- shared memory at a block's start ----------------------------------------------

struct TlsIndex {
  unsigned long module;
  unsigned long offset;
};
extern "C" void* __tls_get_addr(TlsIndex*);

// The kernel's `__shared__` variables, as this OS thread holds them.
// `each(address, bytes)` for thread-local statics `vars` of the kernel's
// object, as this OS thread holds them.
template <class Each>
void for_each_static(const StaticShared& statics, const std::vector<std::pair<size_t, size_t>>& vars,
                     Each each) {
  for (const auto& var : vars) {
    TlsIndex index{statics.tls_module, var.first};
    each(__tls_get_addr(&index), var.second);
  }
}

void poison_static_shared(const LaunchInfo& info) {
  if (!info.statics || info.statics->tls_module == 0) return;
  for_each_static(*info.statics, info.statics->vars, poison_fill);
}

// For the race detector: every function-local thread-local static of the
// kernel's object starts the block without history, the `__shared__`
// variables of the device functions it calls among them.
void forget_static_shared(const LaunchInfo& info) {
  if (!info.statics || info.statics->tls_module == 0) return;
  for_each_static(*info.statics, *info.statics->module_locals, race::forget_shared);
}

// ---- fibers -------------------------------------------------------------------------

inline Fiber* current() { return reinterpret_cast<Fiber*>(this_thread()); }

[[noreturn]] void deadlock(Block& b, const char* why);

void switch_to_scheduler(Fiber* f) {
  Block* b = f->block;
#if HIPHOST_ASAN
  __sanitizer_start_switch_fiber(&f->fake_stack, b->scheduler_bottom, b->scheduler_size);
#endif
  ctx::transfer_t t = ctx::jump_fcontext(b->scheduler, nullptr);
  b->scheduler = t.fctx;
#if HIPHOST_ASAN
  __sanitizer_finish_switch_fiber(f->fake_stack, &b->scheduler_bottom, &b->scheduler_size);
#endif
}

void release_barrier(Block& b) {
  b.reduce_result = b.reduce_acc;
  b.barrier_arrived = 0;
  b.reduce_acc = b.reduce_kind == 1 ? 1 : 0;
  ++b.barrier_gen;
}

uint32_t source_lane(const Fiber& f, uint32_t self) {
  const uint32_t w = uint32_t(f.width) <= kWaveLanes && f.width > 0 ? uint32_t(f.width) : kWaveLanes;
  const uint32_t base = self & ~(w - 1);
  switch (f.op) {
    case kShflIdx:
      return base + (uint32_t(f.arg) & (w - 1));
    case kShflUp: {
      const int index = int(self) - f.arg;
      return index < int(base) ? self : uint32_t(index);
    }
    case kShflDown:
      return (self & (w - 1)) + uint32_t(f.arg) >= w ? self : self + uint32_t(f.arg);
    case kShflXor: {
      const uint32_t index = self ^ uint32_t(f.arg);
      return index >= ((self + w) & ~(w - 1)) ? self : index;
    }
  }
  return self;
}

// Completes the warp operation of every lane of wave `w` that waits at one;
// lanes that have exited or wait elsewhere are inactive and read as zero.
void release_wave(Block& b, uint32_t w) {
  ++b.waves[w].gen;
  const uint32_t first = w * kWaveLanes;
  const uint32_t last = std::min(first + kWaveLanes, b.threads);
  uint64_t ballot = 0;
  for (uint32_t i = first; i < last; ++i) {
    const Fiber* f = b.fibers[i];
    if (b.state[i] == State::Warp && f->op == kBallot && f->value) ballot |= uint64_t(1) << (i - first);
  }
  for (uint32_t i = first; i < last; ++i) {
    if (b.state[i] != State::Warp) continue;
    Fiber* f = b.fibers[i];
    if (f->op == kBallot) {
      f->result = ballot;
    } else {
      const uint32_t src = source_lane(*f, i - first);
      const uint32_t idx = first + src;
      f->result = (src < kWaveLanes && idx < last && b.state[idx] == State::Warp)
                      ? b.fibers[idx]->value
                      : 0;
    }
  }
  for (uint32_t i = first; i < last; ++i)
    if (b.state[i] == State::Warp) b.state[i] = State::Ready;
  b.waves[w].arrived = 0;
}

void bind(Block& b, Fiber* f, uint32_t i) {
  const Index3 dim = b.coords.block_dim;
  f->head.linear_id = i;
  f->head.thread_idx = Index3{i % dim.x, (i / dim.x) % dim.y, i / (dim.x * dim.y)};
  f->head.coords = &b.coords;
  f->head.atomic_budget = kAtomicBudget;
  f->head.trail = &b.trail;
  f->block = &b;
  f->wait_site = "running";
  race::bind(&f->race, &b.coords, i);
  b.fibers[i] = f;
  b.state[i] = State::Ready;
}

void fiber_exit(Fiber* f) {
  Block& b = *f->block;
  b.state[f->head.linear_id] = State::Done;
  ++b.done;
  --b.live;
  Block::Wave& wave = b.waves[f->head.linear_id / kWaveLanes];
  --wave.live;

  if (b.barrier_arrived > 0 && b.barrier_arrived == b.live) release_barrier(b);
  if (wave.arrived > 0 && wave.arrived == wave.live) release_wave(b, f->head.linear_id / kWaveLanes);
}

void fiber_entry(ctx::transfer_t t) {
  Fiber* f = static_cast<Fiber*>(t.data);
  Block* b = f->block;
  b->scheduler = t.fctx;
#if HIPHOST_ASAN
  __sanitizer_finish_switch_fiber(nullptr, &b->scheduler_bottom, &b->scheduler_size);
#endif
  const LaunchRequest* r = b->launch->info->request;
  for (;;) {
    r->body(r->kernel, r->params);
    fiber_exit(f);
    if (!b->eager || b->next_unstarted >= b->threads) break;
    bind(*b, f, b->next_unstarted++);
  }
#if HIPHOST_ASAN
  __sanitizer_start_switch_fiber(nullptr, b->scheduler_bottom, b->scheduler_size);
#endif
  ctx::jump_fcontext(b->scheduler, nullptr);
  std::abort();  // a finished fiber is never resumed
}

void resume(Block& b, Fiber* f) {
  // A spinning thread stays "spinning" while it runs its wait loop again, so
  // that the watchdog's report says where it waits.
  if (state_of(b, f) != State::Yielded) state_of(b, f) = State::Ready;
#if HIPHOST_ASAN
  __sanitizer_start_switch_fiber(&b.scheduler_fake_stack, region_of(f) + kPage, kStackBytes);
#endif
  race::enter(&f->race);
  ctx::transfer_t t = ctx::jump_fcontext(f->context, f);
  race::leave();
  f->context = t.fctx;
#if HIPHOST_ASAN
  __sanitizer_finish_switch_fiber(b.scheduler_fake_stack, nullptr, nullptr);
#endif
  (void)b;
}

// After a pass in which nothing could run: lanes waiting at a warp operation
// whose other lanes all wait elsewhere (divergent code) complete it alone.
bool release_stalled_waves(Block& b) {
  bool any = false;
  const uint32_t waves = (b.threads + kWaveLanes - 1) / kWaveLanes;
  for (uint32_t w = 0; w < waves; ++w) {
    if (b.waves[w].arrived > 0) {
      release_wave(b, w);
      any = true;
    }
  }
  return any;
}

void check_stack_reserve(Block& b, Fiber* f) {
  const uint64_t* top_of_reserve =
      reinterpret_cast<const uint64_t*>(region_of(f) + kPage) - 8;
  for (int i = 0; i < 8; ++i) {
    if (top_of_reserve[i] != 0) {
      std::fprintf(stderr, "hiphost: kernel %s overflowed a thread's stack (%zu bytes)\n",
                   b.launch->info->name.c_str(), kStackBytes);
      std::abort();
    }
  }
}

uint64_t linear_block(const Block& b) {
  const BlockCoords& c = b.coords;
  return c.block_idx.x + uint64_t(c.grid_dim.x) * (c.block_idx.y + uint64_t(c.grid_dim.y) * c.block_idx.z);
}

// A counter only its own thread writes (others read it).
inline void bump(std::atomic<uint64_t>& counter) {
  counter.store(counter.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

void run_block(Worker& worker, Launch& launch, uint64_t linear_block) {
  const LaunchInfo& info = *launch.info;
  const LaunchRequest& r = *info.request;
  Block& b = worker.block;
  b.launch = &launch;
  b.coords.grid_dim = Index3{r.grid.x, r.grid.y, r.grid.z};
  b.coords.block_dim = Index3{r.block.x, r.block.y, r.block.z};
  b.coords.block_idx = Index3{uint32_t(linear_block % r.grid.x),
                              uint32_t((linear_block / r.grid.x) % r.grid.y),
                              uint32_t(linear_block / (uint64_t(r.grid.x) * r.grid.y))};
  b.coords.dynamic_shared = worker.shared(r.shared_bytes);
  bump(worker.passes);
  bump(worker.went_on);
  launch.progress.fetch_add(1, std::memory_order_relaxed);
  race::forget_shared(b.coords.dynamic_shared, r.shared_bytes + kSharedTail);
  b.threads = info.threads;
  b.live = info.threads;
  b.done = 0;
  b.barrier_gen = 0;
  b.barrier_arrived = 0;
  b.reduce_kind = 0;
  b.reduce_acc = 0;
  b.reduce_result = 0;
  b.grid_synced_gen = ~uint64_t(0);
  b.spun = false;
  b.waiting_passes = 0;
  std::memset(&b.trail, 0, sizeof b.trail);
  b.running_thread.store(kNoThread, std::memory_order_relaxed);
  b.order = launch.schedule;
  b.eager = b.order == ScheduleOrder::Ascending;
  b.perturb = b.order == ScheduleOrder::Random;
  if (b.perturb) {
    b.rng.seed(uint32_t(launch.seed * 2654435761u + linear_block));
    for (uint32_t i = 0; i < info.threads; ++i) b.pass_order[i] = uint16_t(i);
  }
  poison_static_shared(info);
  if (race::kEnabled) forget_static_shared(info);
  const uint32_t waves = (info.threads + kWaveLanes - 1) / kWaveLanes;
  for (uint32_t w = 0; w < waves; ++w) {
    b.waves[w].arrived = 0;
    b.waves[w].gen = 0;
    b.waves[w].live = std::min(kWaveLanes, info.threads - w * kWaveLanes);
  }
  for (uint32_t i = 0; i < info.threads; ++i) {
    b.state[i] = State::NotStarted;
    b.fibers[i] = nullptr;
  }
  b.next_unstarted = 0;
  b.fibers_used = 0;

  while (b.done < b.threads) {
    bool ran = false;
    bool skipped = false;
    bool went_on = false;  // a thread started or exited, or an atomic saw news
    bool spun = false;     // a thread reached a spin point
    const uint32_t done_before = b.done;
    if (b.perturb) {  // a fresh order for every pass (barrier interval, warp operation)
      for (uint32_t k = b.threads - 1; k > 0; --k) std::swap(b.pass_order[k], b.pass_order[b.rng() % (k + 1)]);
    }
    const uint32_t threads = b.threads;
    const ScheduleOrder order = b.order;
    for (uint32_t k = 0; k < threads; ++k) {
      const uint32_t i = order == ScheduleOrder::Ascending    ? k
                         : order == ScheduleOrder::Descending ? threads - 1 - k
                                                              : b.pass_order[k];
      const State st = b.state[i];
      const bool runnable = st == State::NotStarted || st == State::Ready || st == State::Yielded ||
                            (st == State::Barrier && b.fibers[i]->barrier_gen != b.barrier_gen);
      if (!runnable) continue;
      if (b.perturb && (b.rng() & 7) == 0) {  // let a thread fall behind now and then
        skipped = true;
        continue;
      }
      if (st == State::NotStarted) {
        Fiber* f = worker.fiber(b.fibers_used++);
        bind(b, f, i);
        if (i >= b.next_unstarted) b.next_unstarted = i + 1;
        f->context = ctx::make_fcontext(reinterpret_cast<char*>(f), kStackBytes, &fiber_entry);
        went_on = true;
      }
      Fiber* f = b.fibers[i];
      b.running_thread.store(i, std::memory_order_relaxed);
      resume(b, f);
      b.running_thread.store(kNoThread, std::memory_order_relaxed);
      if (b.state[f->head.linear_id] == State::Yielded) spun = true;
      ran = true;
    }
    bump(worker.passes);
    if (!ran) {
      if (skipped) continue;  // the skipped threads get their turn next pass
      if (release_stalled_waves(b)) continue;
      deadlock(b, "every thread of the block waits and none can go on");
    }
    // What the block's atomics saw this pass: news from outside the block
    // is going on; a block that polled (found a word as it left it), or
    // reached spin points without changing memory, waits, whatever else
    // it rewrote of its own; one that only changed memory counts.
    const bool news = b.trail.news, polls = b.trail.polls, changed = b.trail.changed;
    b.trail.news = b.trail.polls = b.trail.changed = 0;
    if (went_on || news || b.done != done_before) {
      b.spun = false;
      b.waiting_passes = 0;
      bump(worker.went_on);
      launch.progress.fetch_add(1, std::memory_order_relaxed);
    } else if (spun && (polls || !changed)) {
      b.spun = true;
    } else if (changed) {
      b.spun = false;
      b.waiting_passes = 0;
    }
    if (launch.turns_used && worker.turn_taken.load(std::memory_order_relaxed)) retake_turn(worker);
    if (b.spun && ++b.waiting_passes >= kWaitingPassesBeforeParking) {
      // Waiting on other blocks (or processes).  A few passes first: under
      // a perturbed schedule threads yield at atomics and fences by chance.
      b.waiting_passes = 0;
      if (launch.turns_used) wait_outside_block(worker, launch);
      else sched_yield();
    }
  }
  for (uint32_t i = 0; i < b.fibers_used; ++i) check_stack_reserve(b, worker.fiber(i));
  bump(worker.went_on);
  launch.progress.fetch_add(1, std::memory_order_relaxed);
}

// ---- describing a stuck launch -----------------------------------------------------

const char* state_name(State s) {
  switch (s) {
    case State::NotStarted: return "not started";
    case State::Ready: return "runnable";
    case State::Barrier: return "__syncthreads";
    case State::Warp: return "warp operation";
    case State::Yielded: return "spinning";
    case State::GridSync: return "grid sync";
    case State::Done: return "exited";
  }
  return "?";
}

void describe_block(const Block& b, FILE* out) {
  std::map<std::string, uint32_t> counts;
  for (uint32_t i = 0; i < b.threads; ++i) {
    const Fiber* f = b.fibers[i];
    const State state = b.state[i];  // read once: the block may still be running
    std::string where = state_name(state);
    if (f && (state == State::Yielded || state == State::Barrier))
      where += std::string(" in ") + f->wait_site;
    counts[where]++;
  }
  std::fprintf(out, "  block (%u,%u,%u):", b.coords.block_idx.x, b.coords.block_idx.y,
               b.coords.block_idx.z);
  for (auto& c : counts) std::fprintf(out, " %u %s;", c.second, c.first.c_str());
  std::fprintf(out, "\n");
}

[[noreturn]] void deadlock(Block& b, const char* why) {
  const LaunchInfo& info = *b.launch->info;
  std::fprintf(stderr, "hiphost: kernel %s deadlocked: %s\n", info.name.c_str(), why);
  describe_block(b, stderr);
  std::fflush(stderr);
  std::abort();
}

bool same_site(Site a, Site b) {
  return a.line == b.line && (a.file == b.file || std::strcmp(a.file, b.file) == 0);
}

const char* warp_op_name(int op) {
  switch (op) {
    case kShflIdx: return "__shfl";
    case kShflUp: return "__shfl_up";
    case kShflDown: return "__shfl_down";
    case kShflXor: return "__shfl_xor";
    case kBallot: return "__ballot";
  }
  return "warp operation";
}

// A GPU runs the threads of a wavefront in lock step and a block's threads
// meet at one barrier: threads that wait at two different places would
// never meet there.
[[noreturn]] void divergent_sync(Block& b, const char* what, const Fiber& one, const char* one_op,
                                 const Fiber& other, const char* other_op) {
  const LaunchInfo& info = *b.launch->info;
  auto thread = [](const Fiber& f) {
    char text[64];
    std::snprintf(text, sizeof text, "thread (%u,%u,%u)", f.head.thread_idx.x, f.head.thread_idx.y,
                  f.head.thread_idx.z);
    return std::string(text);
  };
  std::fprintf(stderr,
               "hiphost: kernel %s, block (%u,%u,%u): %s: %s at %s:%d (%s), %s at %s:%d (%s)\n",
               info.name.c_str(), b.coords.block_idx.x, b.coords.block_idx.y, b.coords.block_idx.z,
               what, thread(one).c_str(), one.site.file, one.site.line, one_op,
               thread(other).c_str(), other.site.file, other.site.line, other_op);
  std::fflush(stderr);
  std::abort();
}

// ---- block pool -----------------------------------------------------------------------

// A detached OS thread running `entry(arg)`, on a small stack: kernels run on
// fiber stacks of their own.
void start_thread(void* (*entry)(void*), void* arg, const char* purpose) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 1 << 20);
  pthread_t id;
  if (pthread_create(&id, &attr, entry, arg) != 0) {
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
  std::vector<std::thread> threads;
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
    for (int i = 1; i < size; ++i) threads.emplace_back([this] { loop(); });
    for (auto& t : threads) t.detach();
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
      if (w.turn_taken.load(std::memory_order_relaxed)) retake_turn(w);
      std::lock_guard<std::mutex> lock(launch->turns.mu);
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

  static void* helper_loop(void* arg) {
    Helper* h = static_cast<Helper*>(arg);
    Pool& p = *h->pool;
    for (;;) {
      Launch* launch;
      {
        std::unique_lock<std::mutex> lock(h->mu);
        h->cv.wait(lock, [&] { return h->launch != nullptr; });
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

// One of each device (devices past kMaxDevices share), made when the device
// first launches and never destroyed, like the workers.
template <class T>
T& of_device(int device) {
  static std::atomic<T*> made[kMaxDevices];
  static std::mutex mu;
  std::atomic<T*>& slot = made[unsigned(device) % kMaxDevices];
  T* p = slot.load(std::memory_order_acquire);
  if (!p) {
    std::lock_guard<std::mutex> lock(mu);
    p = slot.load(std::memory_order_relaxed);
    if (!p) {
      p = new T;
      p->start();
      slot.store(p, std::memory_order_release);
    }
  }
  return *p;
}
Pool& pool(int device) { return of_device<Pool>(device); }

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
void await_turn(Worker& w) {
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

// The turn timer's signal: the thread whose turn it took waits for it here
// when it runs the kernel's own code (a loop of plain or volatile loads
// that never comes back to its scheduler); anywhere else (the C library,
// this library, which may hold locks) it runs on and waits at its next pass,
// and the timer signals it again.
int turn_signal() { return SIGRTMIN + 5; }

uintptr_t interrupted_pc(void* context) {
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

void stop_for_turn(int, siginfo_t* info, void* context) {
  Worker* w = static_cast<Worker*>(info->si_value.sival_ptr);
  const Launch* launch = w ? w->running.load(std::memory_order_relaxed) : nullptr;
  if (!launch || !w->turn_taken.load(std::memory_order_acquire)) return;
  const uintptr_t pc = interrupted_pc(context);
  if (pc < launch->code_begin || pc >= launch->code_end) return;
  const int saved_errno = errno;
  w->stopped.store(true, std::memory_order_relaxed);
  await_turn(*w);
  w->stopped.store(false, std::memory_order_relaxed);
  errno = saved_errno;
}

void install_turn_signal() {
  static const bool installed = [] {
    struct sigaction action {};
    action.sa_sigaction = stop_for_turn;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&action.sa_mask);
    return sigaction(turn_signal(), &action, nullptr) == 0;
  }();
  (void)installed;
}

void signal_taken_turn(Worker& w) {
  sigval value;
  value.sival_ptr = &w;
  pthread_sigqueue(w.thread, turn_signal(), value);
}

// The executable segments of the object that holds `code`.
void find_code(Launch& launch) {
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
// until its turn comes.  (CPU time: a thread that the OS or a busy machine
// holds up keeps its turn.)
void take_stuck_turns(Launch& launch, const std::vector<Worker*>& workers) {
  Turns& turns = launch.turns;
  std::lock_guard<std::mutex> lock(turns.mu);
  const std::chrono::nanoseconds slice =
      launch.polls.load(std::memory_order_relaxed) ? std::chrono::nanoseconds(kTurnSlice)
                                                   : std::chrono::nanoseconds(kFirstTurnSlice);
  for (Worker* w : workers) {
    if (w->running.load() != &launch) continue;
    if (w->turn_taken.load(std::memory_order_relaxed)) {
      // Taken before and not yet waiting: signal again (the handler found it
      // outside the kernel's code).
      if (!w->stopped.load(std::memory_order_relaxed)) signal_taken_turn(*w);
      continue;
    }
    if (!w->has_turn) continue;
    const std::chrono::nanoseconds since =
        std::max(w->cpu_at_went_on, std::chrono::nanoseconds(w->cpu_at_grant.load(std::memory_order_relaxed)));
    if (w->cpu_time() - since < slice) continue;
    const bool startable = launch.startable();
    if (!turns.anyone_waits() && !startable) return;
    if (!launch.code_known) find_code(launch);
    launch.polls.store(true, std::memory_order_relaxed);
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

// ---- cooperative launches: one OS thread per block --------------------------------------

struct CoopThread {
  std::mutex mu;
  std::condition_variable cv;
  Launch* launch = nullptr;
  uint64_t block = 0;
};

struct CoopPool {
  std::mutex mu;
  std::vector<CoopThread*> threads;
  std::mutex done_mu;
  std::condition_variable done_cv;
  uint64_t remaining = 0;

  void start() {}

  void ensure(size_t count) {
    while (threads.size() < count) {
      CoopThread* t = new CoopThread;
      threads.push_back(t);
      start_thread(&CoopPool::entry, new std::pair<CoopPool*, CoopThread*>(this, t),
                   "for a cooperative launch");
    }
  }

  static void* entry(void* p) {
    auto* arg = static_cast<std::pair<CoopPool*, CoopThread*>*>(p);
    CoopPool* pool = arg->first;
    CoopThread* t = arg->second;
    delete arg;
    for (;;) {
      Launch* launch;
      uint64_t block;
      {
        std::unique_lock<std::mutex> lock(t->mu);
        t->cv.wait(lock, [&] { return t->launch != nullptr; });
        launch = t->launch;
        block = t->block;
      }
      Worker& w = this_worker();
      w.running = launch;
      run_block(w, *launch, block);
      w.running = nullptr;
      w.release_stacks();
      {
        std::lock_guard<std::mutex> lock(t->mu);
        t->launch = nullptr;
      }
      std::lock_guard<std::mutex> lock(pool->done_mu);
      if (--pool->remaining == 0) pool->done_cv.notify_all();
    }
    return nullptr;
  }

  void run(Launch& launch) {
    const uint64_t blocks = launch.info->blocks;
    std::lock_guard<std::mutex> serial(mu);
    ensure(size_t(blocks - 1));
    {
      std::lock_guard<std::mutex> lock(done_mu);
      remaining = blocks - 1;
    }
    for (uint64_t i = 1; i < blocks; ++i) {
      CoopThread* t = threads[size_t(i - 1)];
      std::lock_guard<std::mutex> lock(t->mu);
      t->launch = &launch;
      t->block = i;
      t->cv.notify_one();
    }
    Worker& w = this_worker();
    w.running = &launch;
    run_block(w, launch, 0);
    w.running = nullptr;
    std::unique_lock<std::mutex> lock(done_mu);
    done_cv.wait(lock, [&] { return remaining == 0; });
  }
};

CoopPool& coop_pool(int device) { return of_device<CoopPool>(device); }

// ---- watchdog -----------------------------------------------------------------------------

// Where a thread that runs a kernel is now: its stack, caught by a signal.
constexpr int kSampledFrames = 32;
void* g_sampled_frames[kSampledFrames];
std::atomic<int> g_sampled_count{0};
sem_t g_sampled;

void note_stack(int, siginfo_t*, void*) {
  g_sampled_count = backtrace(g_sampled_frames, kSampledFrames);
  sem_post(&g_sampled);
}

// The innermost frame of `thread` in the object that holds the kernel's
// code (`kernel`): past this library (the race detector's checks among
// them), the C library (the signal's) and a sanitizer's runtime (its
// backtrace interceptor).
std::string place_of_thread(pthread_t thread, const void* kernel) {
  const int signal = SIGRTMIN + 4;
  void* warm[1];
  backtrace(warm, 1);  // loads the unwinder here, not in the handler
  sem_init(&g_sampled, 0, 0);
  struct sigaction action {};
  action.sa_sigaction = note_stack;
  action.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&action.sa_mask);
  g_sampled_count = 0;
  if (sigaction(signal, &action, nullptr) != 0 || pthread_kill(thread, signal) != 0)
    return "an unknown place";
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
    std::thread([this] { loop(); }).detach();
  }

  void add(Launch& launch) {
    std::lock_guard<std::mutex> lock(mu);
    launch.last_change = std::chrono::steady_clock::now();
    active.push_back(&launch);
  }
  void remove(Launch& launch) {
    std::lock_guard<std::mutex> lock(mu);
    active.erase(std::find(active.begin(), active.end(), &launch));
  }

  void loop() {
    bool polling = false;  // a launch polls: the turn timer's finer tick
    for (;;) {
      std::this_thread::sleep_for(polling ? kTurnTimerTick : kWatchdogTick);
      const auto now = std::chrono::steady_clock::now();
      std::lock_guard<std::mutex> lock(mu);
      WorkerRegistry& r = worker_registry();
      std::lock_guard<std::mutex> workers_lock(r.mu);
      for (Worker* w : r.workers) {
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
      polling = false;
      for (Launch* launch : active) {
        polling = polling || launch->polls.load(std::memory_order_relaxed);
        if (launch->turns_used) take_stuck_turns(*launch, r.workers);
        const uint64_t progress = launch->progress.load(std::memory_order_relaxed);
        if (progress != launch->watched_progress) {
          launch->watched_progress = progress;
          launch->last_change = now;
          continue;
        }
        const double limit = watchdog_seconds();
        if (limit > 0 && std::chrono::duration<double>(now - launch->last_change).count() > limit)
          report_and_abort(*launch, limit, r.workers, now);
      }
    }
  }

  [[noreturn]] void report_and_abort(const Launch& launch, double limit, const std::vector<Worker*>& workers,
                                     std::chrono::steady_clock::time_point now) {
    const LaunchInfo& info = *launch.info;
    std::fprintf(stderr,
                 "hiphost watchdog: kernel %s (grid %u,%u,%u block %u,%u,%u%s) made no progress "
                 "for %.1f s; where its threads wait:\n",
                 info.name.c_str(), info.request->grid.x, info.request->grid.y,
                 info.request->grid.z, info.request->block.x, info.request->block.y,
                 info.request->block.z, info.request->cooperative ? ", cooperative" : "", limit);
    for (Worker* w : workers) {
      if (w->running.load() != &launch) continue;
      const Block& b = w->block;
      describe_block(b, stderr);
      // A thread that has not come back to its block's scheduler all this
      // time: it reached no barrier, warp operation or atomic.
      const uint32_t t = b.running_thread.load(std::memory_order_relaxed);
      if (t >= b.threads || b.state[t] == State::GridSync ||
          std::chrono::duration<double>(now - w->passes_changed).count() < limit)
        continue;
      const Fiber* f = b.fibers[t];
      std::fprintf(stderr,
                   "    thread (%u,%u,%u) has reached no barrier, warp operation or atomic for %.1f s, "
                   "at %s.\n    If it waits for another thread of its block in a loop of plain or "
                   "volatile loads, that wait cannot end here: the threads of a block share one OS "
                   "thread and switch only at barriers, warp operations and atomics (a GPU runs the "
                   "wavefronts of a block independently); wait with an atomic load "
                   "(__hip_atomic_load) instead.\n",
                   f->head.thread_idx.x, f->head.thread_idx.y, f->head.thread_idx.z,
                   std::chrono::duration<double>(now - w->passes_changed).count(),
                   place_of_thread(w->thread, info.request->kernel).c_str());
    }
    std::fflush(stderr);
    std::abort();
  }
};

Watchdog& watchdog() {
  static Watchdog* w = [] {
    Watchdog* d = new Watchdog;
    d->start();
    return d;
  }();
  return *w;
}

// Launches on one device run one after the other.
std::mutex& launch_mutex(int device) {
  static std::mutex m[kMaxDevices];
  return m[unsigned(device) % kMaxDevices];
}

}  // namespace

// ---- kernel-language entry points ------------------------------------------------------------

void block_barrier(Site site) {
  Fiber* f = current();
  Block& b = *f->block;
  f->site = site;
  if (b.barrier_arrived == 0) {
    b.barrier_first = f->head.linear_id;
  } else {
    const Fiber* first = b.fibers[b.barrier_first];
    if (!same_site(first->site, site))
      divergent_sync(b, "threads of one block reached different __syncthreads", *first, "__syncthreads", *f,
                     "__syncthreads");
  }
  const uint64_t gen = b.barrier_gen;
  f->barrier_gen = gen;
  f->wait_site = "__syncthreads";
  race::arrive_barrier(&f->race, &b.race, gen, b.barrier_arrived == 0);
  if (++b.barrier_arrived == b.live) {
    release_barrier(b);
    if (b.eager) {
      race::passed_barrier(&f->race, &b.race, gen);
      return;
    }
    state_of(b, f) = State::Ready;  // goes on in its turn, like the rest
  } else {
    state_of(b, f) = State::Barrier;
  }
  switch_to_scheduler(f);
  race::passed_barrier(&f->race, &b.race, gen);
}

int block_barrier_reduce(int predicate, int kind, Site site) {
  Fiber* f = current();
  Block& b = *f->block;
  if (b.barrier_arrived == 0) {
    b.reduce_kind = kind;
    b.reduce_acc = kind == 1 ? 1 : 0;
  }
  if (kind == 0) b.reduce_acc += predicate != 0;
  else if (kind == 1) b.reduce_acc = b.reduce_acc && predicate != 0;
  else b.reduce_acc = b.reduce_acc || predicate != 0;
  block_barrier(site);
  return b.reduce_result;
}

uint64_t warp_exchange(uint64_t value, int op, int arg, int width, Site site) {
  Fiber* f = current();
  Block& b = *f->block;
  const uint32_t w = f->head.linear_id / kWaveLanes;
  f->op = op;
  f->arg = arg;
  f->width = width;
  f->value = value;
  f->site = site;
  Block::Wave& wave = b.waves[w];
  if (wave.arrived == 0) {
    wave.first = f->head.linear_id;
  } else {
    const Fiber* first = b.fibers[wave.first];
    if (!same_site(first->site, site) || first->op != op)
      divergent_sync(b, "lanes of one wavefront reached different warp operations", *first,
                     warp_op_name(first->op), *f, warp_op_name(op));
  }
  state_of(b, f) = State::Warp;
  const uint64_t gen = wave.gen;
  race::arrive_warp_operation(&f->race, &b.race, w, gen, wave.arrived == 0);
  if (++wave.arrived == wave.live) {
    release_wave(b, w);
    if (b.eager) {
      race::passed_warp_operation(&f->race, &b.race, w, gen, wave.gen);
      return f->result;
    }
  }
  f->wait_site = "warp operation";
  switch_to_scheduler(f);
  race::passed_warp_operation(&f->race, &b.race, w, gen, wave.gen);
  return f->result;
}

void spin_yield(const char* site) {
  Fiber* f = current();
  Block& b = *f->block;
  f->head.atomic_budget = b.perturb ? 1 + uint32_t(b.rng() % kAtomicBudget) : kAtomicBudget;
  state_of(b, f) = State::Yielded;
  f->wait_site = site;
  switch_to_scheduler(f);
}

const char* running_kernel_name() { return current()->block->launch->info->name.c_str(); }

void grid_sync(Site site) {
  Fiber* f = current();
  Block& b = *f->block;
  Launch& launch = *b.launch;
  if (!launch.info->request->cooperative) {
    std::fprintf(stderr, "hiphost: kernel %s: grid sync outside a cooperative launch\n",
                 launch.info->name.c_str());
    std::abort();
  }
  block_barrier(site);
  // The first thread past the barrier meets the other blocks; the rest of
  // the block waits for it at the next barrier.
  if (b.grid_synced_gen != b.barrier_gen) {
    b.grid_synced_gen = b.barrier_gen;
    GridBarrier& g = launch.grid;
    std::unique_lock<std::mutex> lock(g.mu);
    const uint64_t gen = g.generation;
    if (++g.arrived == g.blocks) {
      g.arrived = 0;
      ++g.generation;
      g.cv.notify_all();
      launch.progress.fetch_add(1, std::memory_order_relaxed);
    } else {
      state_of(b, f) = State::GridSync;  // for the watchdog's report
      g.cv.wait(lock, [&] { return g.generation != gen; });
      state_of(b, f) = State::Ready;
    }
  }
  block_barrier(site);
  race::passed_grid_sync(&f->race);
}

void fence_point(const char* name, bool block_scope) {
  Fiber* f = current();
  Block& b = *f->block;
  race::fence(&f->race, block_scope);
  if (b.perturb && (b.rng() & 3) == 0) {  // another thread goes first: no wait, only a turn
    state_of(b, f) = State::Ready;
    f->wait_site = name;
    switch_to_scheduler(f);
  }
}

void execute(const LaunchInfo& info) {
  const int device = current_device_ref();
  std::lock_guard<std::mutex> serial(launch_mutex(device));
  Launch launch;
  launch.info = &info;
  launch.device = device;
  launch.grid.blocks = info.blocks;
  if (const uint64_t seed = perturbation_seed()) {
    launch.schedule = ScheduleOrder::Random;
    launch.seed = seed;
  } else {
    const Schedule s = current_schedule();
    launch.schedule = s.order;
    launch.seed = s.seed;
  }
  // Blocks enter the residency in ascending order under every schedule,
  // as a GPU dispatches them; the schedule picks which parked block takes
  // the next turn.
  launch.turns.order = launch.schedule;
  launch.turns.rng.seed(uint32_t(launch.seed ^ info.blocks) | 1u);
  Watchdog& dog = watchdog();
  dog.add(launch);
  race::begin_launch(info);
  if (info.request->cooperative) {
    coop_pool(device).run(launch);
  } else {
    Pool& p = pool(device);
    launch.window = std::max<uint64_t>(1, std::min(info.resident, info.blocks));
    launch.turns_used = info.blocks > 1;
    launch.turns.limit = int(std::min<uint64_t>(uint64_t(p.size), launch.window));
    if (launch.turns_used) install_turn_signal();
    p.run(launch);
  }
  race::end_launch();
  dog.remove(launch);
}

void poison_fill(void* where, size_t bytes) {
  constexpr uint32_t kPattern = 0x7FFF7FFFu;  // NaN as float/half/bfloat16/double; huge integers
  char* p = static_cast<char*>(where);
  size_t i = 0;
  for (; i + 4 <= bytes; i += 4) std::memcpy(p + i, &kPattern, 4);
  for (; i < bytes; ++i) p[i] = char(kPattern >> (8 * (i & 3)));
}

uint64_t perturbation_seed() { return g_perturbation.load(std::memory_order_relaxed); }

double watchdog_seconds() {
  const double s = g_watchdog_seconds.load(std::memory_order_relaxed);
  if (s > 0) return s;
  static const double from_env = double(env_integer("HIPHOST_WATCHDOG_SECONDS", 120));
  return from_env;
}

namespace testing {

void set_schedule_perturbation(uint64_t seed) { g_perturbation = seed; }

bool set_schedule(const std::string& name) {
  Schedule parsed;
  if (!parse_schedule(name, &parsed)) return false;
  ScheduleSetting& s = schedule_setting();
  std::lock_guard<std::mutex> lock(s.mu);
  s.schedule = parsed;
  return true;
}

std::string schedule() {
  const Schedule s = current_schedule();
  switch (s.order) {
    case ScheduleOrder::Ascending: return "ascending";
    case ScheduleOrder::Descending: return "descending";
    case ScheduleOrder::Random: return "random:" + std::to_string(s.seed);
  }
  return "?";
}

void set_watchdog_seconds(double seconds) { g_watchdog_seconds = seconds; }

bool race_detector() { return race::kEnabled; }

int worker_count() { return pool(current_device_ref()).size; }

}  // namespace testing
}  // namespace hiphost

bool cooperative_groups::grid_group::is_valid() const {
  return reinterpret_cast<hiphost::Fiber*>(hiphost::this_thread())
      ->block->launch->info->request->cooperative;
}
