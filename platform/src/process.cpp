// Host platform layer: the scheduler in its process.  As the library loads
// (when it also chooses the turn timer's signal: turns.cpp) it registers
// what a fork does, so that a fork at any moment (another host thread in
// any runtime call or launch) leaves the child a working runtime.
//
// Locks that runtime calls hold only briefly are taken before the fork, in
// this order, and released after it in the parent and in the child, so that
// the child finds them free and what they guard whole:
//   1. the collective layer: rendezvous directories, settings, communicators
//   2. hipBLAS: handles and injected statuses
//   3. the runtime: injected faults, the launch log, the kernel registry,
//      streams
//   4. devices: properties, the kernel resource tables
//   5. device time
//   6. memory: allocations and opened memory handles (held across shm_open
//      and mmap)
//   7. the scheduler: the schedule setting, spare fiber stacks, the workers'
//      registry
//   8. the race detector's launch state
// With each part's objects made at their first use, the lock they are made
// under (MadeAtFirstUse, internal.h): a fork waits for a first use in
// progress and makes nothing itself.  A call that holds one of these locks
// takes another only further down the list (the launch log and the kernel
// registry make the device properties and resource tables at their first
// use), and none waits with one held for a launch, another thread or the
// host.  A program's libraries whose fork handlers are registered later
// (those that call the runtime) take their locks before these.
//
// What a launch holds for as long as it runs (its device's launch lock,
// which it may hold while its kernel waits for the host), and what belongs
// to the platform's threads (each device's pool, helpers and cooperative
// threads, the watchdog and its turn timer, with their locks), are not
// taken: the child has none of the parent's threads, forgets them and makes
// its own at its first launch.  The forking thread's worker stays, its
// thread's CPU clock the child's; the fiber stacks of the other workers are
// spare.  The collective layer's communicators stay the parent's: a child
// that uses one is refused (collective.cpp).
#include <iterator>

#include "scheduler.h"

namespace hiphost {
namespace __attribute__((visibility("hidden"))) sched {

static void each_part_at_fork(ForkStep step) {
  void (*const parts[])(ForkStep) = {collective_at_fork, blas_at_fork,   runtime_at_fork,   devices_at_fork,
                                     clocks_at_fork,     memory_at_fork, scheduler_at_fork, race::at_fork};
  if (step == ForkStep::Release) {
    for (size_t i = std::size(parts); i-- > 0;) parts[i](step);
  } else {
    for (auto part : parts) part(step);
  }
}

static void before_fork() { each_part_at_fork(ForkStep::Take); }

static void after_fork_in_parent() { each_part_at_fork(ForkStep::Release); }

// The child holds only the thread that forked, and the locks taken before
// the fork: the launch state the other threads may have held starts
// afresh, the pools, the watchdog and its turn timer are made again at the
// child's first launch, and the fiber stacks of the other workers are spare.
static void after_fork_in_child() {
  forget_launches();
  forget_device_objects();
  // (A worker holds stacks only once the spare arenas are made; there are
  // workers only once their registry is.)
  if (WorkerRegistry* r = g_worker_registry.if_made()) {
    SpareArenas* spare = g_spare_arenas.if_made();
    for (Worker* w : r->workers) {
      if (w == t_worker) continue;
      if (spare) spare->arenas.insert(spare->arenas.end(), w->arenas.begin(), w->arenas.end());
      w->arenas.clear();
      w->regions.clear();
    }
    r->workers.clear();
    if (t_worker) {
      t_worker->forked();
      r->workers.push_back(t_worker);
    }
  }
  race::forked();
  each_part_at_fork(ForkStep::Release);
}

static const bool g_fork_handlers = [] {
  pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);
  return true;
}();

static std::atomic<DeviceObjects*> g_device_kinds{nullptr};

// As the library loads.
DeviceObjects::DeviceObjects() : next(g_device_kinds.load()) {
  while (!g_device_kinds.compare_exchange_weak(next, this)) {
  }
}

void forget_device_objects() {
  for (DeviceObjects* kind = g_device_kinds.load(); kind; kind = kind->next) {
    for (auto& made : kind->made) made.store(nullptr, std::memory_order_relaxed);
    new (&kind->mu) std::mutex;
  }
}

}  // namespace sched
}  // namespace hiphost
