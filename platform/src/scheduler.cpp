// Host platform layer: running a grid's blocks.
//
// Threads of a block are fibers (boost.context) on one OS thread; they run in
// turn and switch only at barriers, warp operations, votes and spin waits
// (the kernel language's entry points, below).  A block runs in passes over
// its threads in the run's schedule (ascending, descending or seeded random
// order); after each pass the block has gone on (a thread started or
// exited, an atomic found memory changed from outside the block, or the
// block worked: see run_block) or it waits, which decides when it parks
// (turns.cpp) and what the watchdog counts as progress (watchdog.cpp).  Blocks of an ordinary launch take
// turns on the device's pool of workers (turns.cpp); the blocks of a
// cooperative launch all run at once (cooperative.cpp).  Launches on one
// device run one after the other, launches on different devices at the
// same time.  Every launch completes before `launch` returns.
#include <algorithm>
#include <csignal>
#include <cstring>
#include <map>

#include "hip/hip_cooperative_groups.h"
#include "scheduler.h"

// The dynamic linker's address of a module's thread-local variable (the
// argument: a module and an offset).
extern "C" void* __tls_get_addr(void*);

namespace hiphost {
namespace __attribute__((visibility("hidden"))) sched {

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

static bool parse_schedule(const std::string& text, Schedule* out) {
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
static MadeAtFirstUse<ScheduleSetting> g_schedule_setting;
static ScheduleSetting& schedule_setting() { return g_schedule_setting.get(); }
static Schedule current_schedule() {
  ScheduleSetting& s = schedule_setting();
  std::lock_guard<std::mutex> lock(s.mu);
  return s.schedule;
}

void scheduler_at_fork(ForkStep step) {
  g_schedule_setting.at_fork(step, &ScheduleSetting::mu);
  g_spare_arenas.at_fork(step, &SpareArenas::mu);
  g_worker_registry.at_fork(step, &WorkerRegistry::mu);
}

__attribute__((tls_model("initial-exec"))) thread_local Worker* t_worker = nullptr;

Worker& this_worker() {
  if (!t_worker) {
    Worker* w = new Worker;
    WorkerRegistry& r = worker_registry();
    std::lock_guard<std::mutex> lock(r.mu);
    r.workers.push_back(w);
    t_worker = w;
  }
  return *t_worker;
}

void retire_this_worker() {
  Worker* w = t_worker;
  if (!w) return;
  t_worker = nullptr;
  {
    WorkerRegistry& r = worker_registry();
    std::lock_guard<std::mutex> lock(r.mu);  // the watchdog reads workers under it
    r.workers.erase(std::find(r.workers.begin(), r.workers.end(), w));
  }
  if (w->alternate_stack) {  // the turn signal's, which the thread no longer takes
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    sigaltstack(&off, nullptr);
    std::free(w->alternate_stack);
  }
  delete w;
}

// ---- shared memory at a block's start ----------------------------------------------

struct TlsIndex {
  unsigned long module;
  unsigned long offset;
};

// The kernel's `__shared__` variables, as this OS thread holds them.
// `each(address, bytes)` for thread-local statics `vars` of the kernel's
// object, as this OS thread holds them.
template <class Each>
static void for_each_static(const StaticShared& statics, const std::vector<std::pair<size_t, size_t>>& vars,
                     Each each) {
  for (const auto& var : vars) {
    TlsIndex index{statics.tls_module, var.first};
    each(__tls_get_addr(&index), var.second);
  }
}

static void poison_static_shared(const LaunchInfo& info) {
  if (!info.statics || info.statics->tls_module == 0) return;
  for_each_static(*info.statics, info.statics->vars, poison_fill);
}

// For the race detector: every function-local thread-local static of the
// kernel's object starts the block without history, the `__shared__`
// variables of the device functions it calls among them.
static void forget_static_shared(const LaunchInfo& info) {
  if (!info.statics || info.statics->tls_module == 0) return;
  for_each_static(*info.statics, *info.statics->module_locals, race::forget_shared);
}

// ---- fibers -------------------------------------------------------------------------

inline Fiber* current() { return reinterpret_cast<Fiber*>(this_thread()); }

[[noreturn]] static void deadlock(Block& b, const char* why);

static void switch_to_scheduler(Fiber* f) {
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

static void release_barrier(Block& b) {
  b.reduce_result = b.reduce_acc;
  b.barrier_arrived = 0;
  b.reduce_acc = b.reduce_kind == 1 ? 1 : 0;
  ++b.barrier_gen;
}

static uint32_t source_lane(const Fiber& f, uint32_t self) {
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
static void release_wave(Block& b, uint32_t w) {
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

static void bind(Block& b, Fiber* f, uint32_t i) {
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

static void fiber_exit(Fiber* f) {
  Block& b = *f->block;
  b.state[f->head.linear_id] = State::Done;
  ++b.done;
  --b.live;
  Block::Wave& wave = b.waves[f->head.linear_id / kWaveLanes];
  --wave.live;

  if (b.barrier_arrived > 0 && b.barrier_arrived == b.live) release_barrier(b);
  if (wave.arrived > 0 && wave.arrived == wave.live) release_wave(b, f->head.linear_id / kWaveLanes);
}

static void fiber_entry(ctx::transfer_t t) {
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

static void resume(Block& b, Fiber* f) {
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
static bool release_stalled_waves(Block& b) {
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

static void check_stack_reserve(Block& b, Fiber* f) {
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

std::atomic<uint64_t> g_pass_activity{0};

static bool shared_with_another_process(uintptr_t address) {
  MemoryKind kind;
  return memory_kind(reinterpret_cast<const void*>(address), &kind) && kind.shared_between_processes();
}

// Whether a word that a block's atomics found changed this pass can have
// been changed by another than the block: another block of the process
// started, ended or ran a pass since the block's previous pass started
// (`since`: the activity then; the block's own events since: `own_events`;
// `now`: the activity before this pass ends), or the word is in memory
// shared with another process.  Otherwise the change is the block's own
// plain stores (or a host thread's, which is not told apart).
static bool another_could_have_changed(const AtomicTrail& t, uint64_t since, uint64_t own_events,
                                       uint64_t now) {
  constexpr uint64_t kEventMask = ~uint64_t(0) >> PassActivity::kRunningBits;
  const uint64_t events = (PassActivity::events(now) - PassActivity::events(since)) & kEventMask;
  if (events > own_events || PassActivity::running(now) > 1) return true;
  return shared_with_another_process(t.changed_first) ||
         (t.changed_last != t.changed_first && shared_with_another_process(t.changed_last));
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
  worker.seen_waiting.store(false, std::memory_order_relaxed);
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
  if (b.trail.used) std::memset(&b.trail, 0, sizeof b.trail);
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

  // The process's block passes when this block's previous pass started.
  uint64_t activity_at_previous_start = 0;
  bool first_pass = true;
  while (b.done < b.threads) {
    const uint64_t activity_at_start =
        g_pass_activity.fetch_add(PassActivity::kEvent + 1, std::memory_order_acq_rel) +
        PassActivity::kEvent + 1;
    if (first_pass) activity_at_previous_start = activity_at_start;
    // The block's own events since then: that pass's end and this one's start.
    const uint64_t own_events = first_pass ? 0 : 2;
    first_pass = false;
    bool ran = false;
    bool skipped = false;
    bool went_on = false;  // a thread started (exits show in b.done, changes in the trail)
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
    const uint64_t activity_at_end =
        g_pass_activity.fetch_add(PassActivity::kEvent - 1, std::memory_order_acq_rel);
    const uint64_t since = activity_at_previous_start;
    activity_at_previous_start = activity_at_start;
    if (!ran) {
      if (skipped) continue;  // the skipped threads get their turn next pass
      if (release_stalled_waves(b)) continue;
      deadlock(b, "every thread of the block waits and none can go on");
    }
    // What the block's atomics saw this pass.  News from outside the block
    // (a word changed that another could have changed), or a thread that
    // started or exited, is going on.  A block that polled (a thread read
    // again a word that the block did not write and found it unchanged)
    // waits, whatever else it wrote; one that wrote, or read words it had
    // not looked at, or found a word changed by its own plain stores, works,
    // which is going on too.  Anything else (no atomic at all, or only reads
    // of what the block itself wrote) waits; such a block parks only when a
    // thread reached a spin point.  News is progress made outside the block,
    // which the watchdog's backstop counts; the rest is the block's own work.
    const bool changed = b.trail.changed, polls = b.trail.polls;
    const bool news = changed && another_could_have_changed(b.trail, since, own_events, activity_at_end);
    const bool worked = b.trail.worked || (changed && !news);
    b.trail.changed = b.trail.polls = b.trail.worked = 0;
    if (news || went_on || b.done != done_before || (worked && !polls)) {
      b.spun = false;
      b.waiting_passes = 0;
      bump(worker.went_on);
      if (worker.seen_waiting.load(std::memory_order_relaxed))
        worker.seen_waiting.store(false, std::memory_order_relaxed);
      (news ? launch.progress : launch.work).fetch_add(1, std::memory_order_relaxed);
    } else if (spun) {
      b.spun = true;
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

[[noreturn]] static void deadlock(Block& b, const char* why) {
  const LaunchInfo& info = *b.launch->info;
  std::fprintf(stderr, "hiphost: kernel %s deadlocked: %s\n", info.name.c_str(), why);
  describe_block(b, stderr);
  std::fflush(stderr);
  std::abort();
}

static bool same_site(Site a, Site b) {
  return a.line == b.line && (a.file == b.file || std::strcmp(a.file, b.file) == 0);
}

static const char* warp_op_name(int op) {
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
[[noreturn]] static void divergent_sync(Block& b, const char* what, const Fiber& one, const char* one_op,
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

// Launches on one device run one after the other.
static std::mutex g_launch_mutexes[kMaxDevices];
static std::mutex& launch_mutex(int device) { return g_launch_mutexes[unsigned(device) % kMaxDevices]; }

// In a forked child: no launch runs, nor any pass of a block.
void forget_launches() {
  for (std::mutex& m : g_launch_mutexes) new (&m) std::mutex;
  g_pass_activity.fetch_and(~PassActivity::kRunning, std::memory_order_relaxed);
}

}  // namespace sched

using namespace sched;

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
  watch(launch);
  race::begin_launch(info);
  if (info.request->cooperative) run_cooperative(launch);
  else run_ordinary(launch);
  race::end_launch();
  unwatch(launch);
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
  // Read at the first use (no guard of a function-local static, which a
  // fork could leave held in the child).
  static std::atomic<double> from_env{-1.0};
  double seconds = from_env.load(std::memory_order_relaxed);
  if (seconds < 0) {
    seconds = double(env_integer("HIPHOST_WATCHDOG_SECONDS", 120));
    from_env.store(seconds, std::memory_order_relaxed);
  }
  return seconds;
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

int worker_count() { return pool_size(current_device_ref()); }

}  // namespace testing
}  // namespace hiphost

bool cooperative_groups::grid_group::is_valid() const {
  return reinterpret_cast<hiphost::sched::Fiber*>(hiphost::this_thread())
      ->block->launch->info->request->cooperative;
}
