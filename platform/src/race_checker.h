// Host platform layer: the race detector's view of the scheduler.
//
// In the race-detector build (HIPHOST_RACE_DETECTOR) every memory access of
// the kernels is instrumented (GCC's -fsanitize=thread, with this layer as
// its runtime: race_checker.cpp) and checked against the earlier accesses of
// the same launch: two accesses of different GPU threads to one byte, at
// least one a write and not both atomic, must be ordered by something a GPU
// honours, or the run stops with a report naming both.  The scheduler tells
// the checker what orders them:
//  - a barrier orders the threads of a block (one that exited has arrived);
//  - a warp operation orders the lanes of a wavefront;
//  - a grid sync orders every thread of a cooperative launch;
//  - fences order an access of one thread, followed (in that thread, or
//    after a barrier in its block) by a fence and an atomic, with an access
//    of another thread that follows an atomic issued later and then a fence
//    (in that thread, or before a barrier or warp operation it passed):
//    the second thread observing the first one's atomic is what a GPU
//    orders by.  For block-scope fences both are of one block.  An atomic
//    that releases or acquires has such a fence before or after it;
//  - atomics are relaxed: they order nothing but themselves;
//  - launches are ordered: each starts without history.
// Accesses to a thread's own stack are not checked; a block's shared memory
// starts without history.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "hiphost/kernel_language.h"

namespace hiphost {
struct LaunchInfo;
enum class ForkStep;
namespace race {

#if defined(HIPHOST_RACE_DETECTOR)
constexpr bool kEnabled = true;

struct ThreadState {
  const BlockCoords* coords;
  uint32_t block;       // linear block index
  uint32_t thread;      // linear thread index
  uint32_t barriers;    // barriers passed
  uint32_t wave_seen;   // warp operations of its wavefront completed when it last took part in one
  uint32_t grid_syncs;  // grid syncs passed
  uint32_t last_atomic;          // sequence number of its last atomic (0: none)
  uint32_t device_fence_atomic;  // its last atomic before its last device-scope fence
  uint32_t block_fence_atomic;   // ... before its last fence of any scope
  bool fence_unobserved;         // no atomic since its last fence
};

// What the threads of a block bring to a barrier or warp operation: the
// observations of their fences, which those after it share.
struct BlockState {
  uint32_t barrier_device[2];  // by barrier generation parity
  uint32_t barrier_block[2];
  uint32_t wave_device[16][2];  // by wavefront and warp-operation parity
  uint32_t wave_block[16][2];
};

void begin_launch(const LaunchInfo& info);
void end_launch();
// At a fork (see internal.h): the launch state's lock.  In a forked child,
// `forked` (under that lock) forgets the parent's launches.
void at_fork(ForkStep step);
void forked();
void bind(ThreadState* t, const BlockCoords* coords, uint32_t thread);
void enter(ThreadState* t);  // the OS thread runs GPU thread `t` now
void leave();
inline void share(uint32_t* device, uint32_t* block, const ThreadState* t, bool first) {
  *device = first ? t->device_fence_atomic : std::max(*device, t->device_fence_atomic);
  *block = first ? t->block_fence_atomic : std::max(*block, t->block_fence_atomic);
}
inline void take(ThreadState* t, uint32_t device, uint32_t block) {
  t->device_fence_atomic = std::max(t->device_fence_atomic, device);
  t->block_fence_atomic = std::max(t->block_fence_atomic, block);
}
// `first`: the first thread to arrive at this barrier (or warp operation).
inline void arrive_barrier(const ThreadState* t, BlockState* b, uint64_t gen, bool first) {
  share(&b->barrier_device[gen & 1], &b->barrier_block[gen & 1], t, first);
}
inline void passed_barrier(ThreadState* t, const BlockState* b, uint64_t gen) {
  ++t->barriers;
  take(t, b->barrier_device[gen & 1], b->barrier_block[gen & 1]);
}
inline void arrive_warp_operation(const ThreadState* t, BlockState* b, uint32_t wave, uint64_t gen,
                                  bool first) {
  share(&b->wave_device[wave][gen & 1], &b->wave_block[wave][gen & 1], t, first);
}
inline void passed_warp_operation(ThreadState* t, const BlockState* b, uint32_t wave, uint64_t gen,
                                  uint64_t completed) {
  t->wave_seen = uint32_t(completed);
  take(t, b->wave_device[wave][gen & 1], b->wave_block[wave][gen & 1]);
}
inline void passed_grid_sync(ThreadState* t) { ++t->grid_syncs; }
void fence(ThreadState* t, bool block_scope);
void issued_atomic(ThreadState* t);
// `bytes` at `at` are shared memory of a block starting now.
void forget_shared(const void* at, size_t bytes);

#else
constexpr bool kEnabled = false;
struct ThreadState {};
struct BlockState {};
inline void begin_launch(const LaunchInfo&) {}
inline void end_launch() {}
inline void at_fork(ForkStep) {}
inline void forked() {}
inline void bind(ThreadState*, const BlockCoords*, uint32_t) {}
inline void enter(ThreadState*) {}
inline void leave() {}
inline void arrive_barrier(const ThreadState*, BlockState*, uint64_t, bool) {}
inline void passed_barrier(ThreadState*, const BlockState*, uint64_t) {}
inline void arrive_warp_operation(const ThreadState*, BlockState*, uint32_t, uint64_t, bool) {}
inline void passed_warp_operation(ThreadState*, const BlockState*, uint32_t, uint64_t, uint64_t) {}
inline void passed_grid_sync(ThreadState*) {}
inline void fence(ThreadState*, bool) {}
inline void forget_shared(const void*, size_t) {}
#endif

}  // namespace race
}  // namespace hiphost
