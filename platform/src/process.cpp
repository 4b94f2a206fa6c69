// Host platform layer: the scheduler in its process.  Before the platform
// starts its first thread it registers what a forked child does (the turn
// timer's signal is chosen earlier, when the platform is loaded: turns.cpp):
// the child holds only the thread that forked, so the launch state and the
// objects of each device (pools, cooperative threads, the watchdog) start
// afresh there.
#include "scheduler.h"

namespace hiphost {
namespace __attribute__((visibility("hidden"))) sched {

// A forked child holds only the thread that forked, whatever the others did
// at the fork (a launch of another host thread, the watchdog's tick): the
// launch state they may have held locked starts afresh, the pools, the
// watchdog and its turn timer are made again at the child's first launch,
// the fiber stacks of the parent's other threads are spare, and the forking
// thread's worker is its own thread's (its CPU clock among them).
static void forked_child() {
  forget_launches();
  forget_device_objects();
  SpareArenas& spare = spare_arenas();
  new (&spare.mu) std::mutex;
  WorkerRegistry& r = worker_registry();
  new (&r.mu) std::mutex;
  for (Worker* w : r.workers) {
    if (w == t_worker) continue;
    spare.arenas.insert(spare.arenas.end(), w->arenas.begin(), w->arenas.end());
    w->arenas.clear();
    w->regions.clear();
  }
  r.workers.clear();
  if (t_worker) {
    t_worker->forked();
    r.workers.push_back(t_worker);
  }
  race::forked();
}

// Once, before the platform's first thread starts.
static void prepare_process() {
  static const bool prepared = [] {
    pthread_atfork(nullptr, nullptr, forked_child);
    return true;
  }();
  (void)prepared;
}

static std::atomic<DeviceObjects*> g_device_kinds{nullptr};

// Before the platform's first thread.
DeviceObjects::DeviceObjects() : next(g_device_kinds.load()) {
  prepare_process();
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
