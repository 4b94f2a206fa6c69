// Host platform layer: cooperative launches.  Their blocks may meet at a
// grid barrier or at counters in memory, so they all run at once, each on
// an OS thread of its own (the launching thread runs block 0); the threads
// stay for the next cooperative launch and hand their fiber stacks back.
#include "scheduler.h"

namespace hiphost {
namespace __attribute__((visibility("hidden"))) sched {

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

void run_cooperative(Launch& launch) { of_device<CoopPool>(launch.device).run(launch); }

}  // namespace sched
}  // namespace hiphost
