// Host platform layer: the race detector (see race_checker.h).
//
// The kernels of the race-detector build are compiled with GCC's
// -fsanitize=thread, and this file is the runtime that instrumentation
// calls: every load, store and atomic of instrumented code arrives here.
// Outside a GPU thread (launchers, PyTorch's inline code, the host side of
// the tests) nothing is recorded.
//
// Memory is shadowed in cells of 8 bytes.  A cell keeps the last few
// accesses of the launch that touched it (thread, the synchronisation it had
// passed, a byte mask, read/write/atomic and the code address); a new access
// is checked against each and then recorded.  Records are dropped when a
// cell is full or a later write covers them, so a race may go unseen, but
// every race reported is one: no order a GPU honours puts one access before
// the other.
//
// The first race stops the run; with HIPHOST_RACE_REPORTS=all each pair of
// places is reported once and the run goes on.
#include "race_checker.h"

#include <dlfcn.h>
#include <sched.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal.h"

namespace hiphost {
namespace race {
namespace {

constexpr uintptr_t kCellBytes = 8;
constexpr uintptr_t kChunkCells = 2048;  // 16 KiB of memory
constexpr int kRecords = 3;
constexpr uint8_t kWrite = 1;
constexpr uint8_t kAtomic = 2;

struct Record {
  uintptr_t pc;  // 0: empty
  uint32_t block;
  uint32_t barriers;
  uint32_t wave_seen;
  uint32_t fence_seq;  // fences and atomics of the launch issued before the access
  uint16_t thread;
  uint16_t grid_syncs;
  uint8_t mask;  // bytes of the cell
  uint8_t kind;
};

struct Cell {
  Record records[kRecords];
};

struct Chunk {
  Cell cells[kChunkCells];
};

// One launch runs at a time (the scheduler serialises them).
struct LaunchState {
  std::mutex mu;
  const LaunchInfo* info = nullptr;
  int running = 0;  // launches (of different devices) that run now
  uint64_t generation = 0;
  std::unordered_map<uintptr_t, Chunk*> chunks;  // by address / 16 KiB
  // Fences and atomics count here, in the order they happen.
  std::atomic<uint32_t> fence_seq{0};
  struct Fence {
    uint32_t thread;
    uint32_t barriers;  // the thread had passed
    uint32_t seq;
    uint32_t atomic_after;  // the thread's first atomic after it, 0 while none
    bool block_scope;
  };
  // Every fence of the launch, by block.
  std::unordered_map<uint32_t, std::vector<Fence>> fences;
  // HIPHOST_RACE_REPORTS=all: every race is reported once (by its two
  // places) and the run goes on.
  bool report_all = [] {
    const char* reports = std::getenv("HIPHOST_RACE_REPORTS");
    return reports && std::strcmp(reports, "all") == 0;
  }();
  std::vector<std::pair<uintptr_t, uintptr_t>> reported;
};
MadeAtFirstUse<LaunchState> g_launch_state;
LaunchState& launch_state() { return g_launch_state.get(); }

std::atomic<uint64_t> g_generation{0};

__attribute__((tls_model("initial-exec"))) thread_local ThreadState* tl_current = nullptr;

struct ChunkCache {
  uint64_t generation = ~uint64_t(0);
  uintptr_t keys[64];
  Chunk* chunks[64];
};
__attribute__((tls_model("initial-exec"))) thread_local ChunkCache tl_cache;

// Striped locks over cells: the blocks of a launch run on several OS threads.
constexpr size_t kStripes = 4096;
std::atomic_flag g_stripes[kStripes];

struct StripeLock {
  std::atomic_flag& flag;
  explicit StripeLock(uintptr_t cell) : flag(g_stripes[(cell / kCellBytes) % kStripes]) {
    for (int spins = 0; flag.test_and_set(std::memory_order_acquire); ++spins)
      if (spins > 64) sched_yield();  // the holder may have been preempted
  }
  ~StripeLock() { flag.clear(std::memory_order_release); }
};

Chunk* chunk_for(uintptr_t cell, bool create = true) {
  const uintptr_t key = cell / (kCellBytes * kChunkCells);
  ChunkCache& cache = tl_cache;
  const uint64_t generation = g_generation.load(std::memory_order_relaxed);
  if (cache.generation != generation) {
    std::fill(std::begin(cache.chunks), std::end(cache.chunks), nullptr);
    cache.generation = generation;
  }
  const size_t slot = key % 64;
  if (cache.chunks[slot] && cache.keys[slot] == key) return cache.chunks[slot];
  LaunchState& s = launch_state();
  Chunk* chunk;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    if (!create && s.chunks.find(key) == s.chunks.end()) return nullptr;
    Chunk*& entry = s.chunks[key];
    if (!entry) {
      void* raw = mmap(nullptr, sizeof(Chunk), PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
      if (raw == MAP_FAILED) {
        std::fprintf(stderr, "hiphost race detector: out of memory for its shadow\n");
        std::abort();
      }
      entry = static_cast<Chunk*>(raw);
    }
    chunk = entry;
  }
  cache.keys[slot] = key;
  cache.chunks[slot] = chunk;
  return chunk;
}

Cell& cell_at(uintptr_t cell) {
  return chunk_for(cell)->cells[(cell / kCellBytes) % kChunkCells];
}

// ---- what orders two accesses -----------------------------------------------------

// The first atomic issued after a fence that follows `r` (in its thread, or
// after a barrier of its block), or 0: observing it, a thread observes `r`.
uint32_t published_by(const Record& r, bool same_block) {
  LaunchState& s = launch_state();
  std::lock_guard<std::mutex> lock(s.mu);
  auto it = s.fences.find(r.block);
  if (it == s.fences.end()) return 0;
  uint32_t first = 0;
  for (const LaunchState::Fence& fence : it->second) {
    const bool follows = fence.thread == r.thread ? fence.seq > r.fence_seq : fence.barriers > r.barriers;
    if (!follows || fence.atomic_after == 0 || (fence.block_scope && !same_block)) continue;
    if (first == 0 || fence.atomic_after < first) first = fence.atomic_after;
  }
  return first;
}

bool ordered(const Record& r, const ThreadState& t) {
  const bool same_block = r.block == t.block;
  if (same_block) {
    if (r.thread == t.thread) return true;
    if (t.barriers > r.barriers) return true;
    if (r.thread / 64 == t.thread / 64 && t.wave_seen > r.wave_seen) return true;
  }
  if (t.grid_syncs > r.grid_syncs) return true;
  // r; a fence; an atomic W ... an atomic that comes after W; a fence; now.
  const uint32_t observed = same_block ? t.block_fence_atomic : t.device_fence_atomic;
  if (observed == 0 || observed <= r.fence_seq) return false;
  const uint32_t published = published_by(r, same_block);
  return published != 0 && published < observed;
}

// ---- reports ----------------------------------------------------------------------------

std::string coords_text(uint32_t linear, Index3 dim) {
  char text[64];
  std::snprintf(text, sizeof text, "(%u,%u,%u)", linear % dim.x, (linear / dim.x) % dim.y,
                linear / (dim.x * dim.y));
  return text;
}

const char* kind_text(uint8_t kind, bool past) {
  if (kind & kAtomic) return past ? "accessed it atomically" : "accesses atomically";
  if (kind & kWrite) return past ? "wrote" : "writes";
  return past ? "read" : "reads";
}

void report(const Record& earlier, const ThreadState& t, uintptr_t cell, uint8_t mask,
            uint8_t kind, uintptr_t pc, size_t size, uintptr_t address) {
  LaunchState& s = launch_state();
  if (s.report_all) {
    std::lock_guard<std::mutex> lock(s.mu);
    const std::pair<uintptr_t, uintptr_t> places{pc, earlier.pc};
    if (std::find(s.reported.begin(), s.reported.end(), places) != s.reported.end()) return;
    s.reported.push_back(places);
  }
  const BlockCoords& c = *t.coords;
  const uint8_t common = mask & earlier.mask;
  uintptr_t first_byte = cell;
  while (!(common & (1u << (first_byte - cell)))) ++first_byte;
  std::fprintf(stderr,
               "hiphost race detector: kernel %s: data race at 0x%lx\n"
               "  block %s thread %s %s %zu bytes at 0x%lx in %s\n"
               "  block %s thread %s %s byte 0x%lx before, in %s\n"
               "  and no barrier, warp operation, grid sync or fence orders the two\n",
               s.info ? s.info->name.c_str() : "?", static_cast<unsigned long>(first_byte),
               coords_text(t.block, c.grid_dim).c_str(), coords_text(t.thread, c.block_dim).c_str(),
               kind_text(kind, false), size, static_cast<unsigned long>(address), code_place(pc).c_str(),
               coords_text(earlier.block, c.grid_dim).c_str(),
               coords_text(earlier.thread, c.block_dim).c_str(), kind_text(earlier.kind, true),
               static_cast<unsigned long>(first_byte), code_place(earlier.pc).c_str());
  std::fflush(stderr);
  if (!s.report_all) std::abort();
}

// ---- checking an access -----------------------------------------------------------------

// `under_lock` runs while the cell is held: an atomic, which thus takes its
// place in the order of the atomics on its word.
template <class UnderLock>
void check_cell(ThreadState& t, uintptr_t cell, uint8_t mask, uint8_t kind, uintptr_t pc,
                size_t size, uintptr_t address, UnderLock&& under_lock) {
  Cell& c = cell_at(cell);
  const uint32_t fence_seq = launch_state().fence_seq.load(std::memory_order_relaxed);
  StripeLock lock(cell);
  under_lock();
  for (Record& r : c.records) {
    if (r.pc == 0 || !(r.mask & mask)) continue;
    if (!((kind | r.kind) & kWrite)) continue;            // two reads
    if ((kind & kAtomic) && (r.kind & kAtomic)) continue;  // two atomics
    if (ordered(r, t)) continue;
    report(r, t, cell, mask, kind, pc, size, address);
  }
  Record mine{pc, t.block, t.barriers, t.wave_seen, fence_seq, uint16_t(t.thread),
              uint16_t(t.grid_syncs), mask, kind};
  // A write stands for the bytes it covers: what came before it is ordered
  // before it (else it was reported).
  if (kind & kWrite) {
    for (Record& r : c.records) {
      if (r.pc == 0) continue;
      r.mask &= ~mask;
      if (r.mask == 0) r.pc = 0;
    }
  }
  Record* slot = nullptr;
  for (Record& r : c.records) {
    if (r.pc != 0 && r.block == mine.block && r.thread == mine.thread && r.kind == kind &&
        (r.mask & ~mask) == 0) {
      slot = &r;  // the same thread again, over the same bytes
      break;
    }
  }
  if (!slot) {
    for (Record& r : c.records) {
      if (r.pc == 0) {
        slot = &r;
        break;
      }
    }
  }
  if (!slot) {  // full: the oldest goes
    slot = &c.records[0];
    for (Record& r : c.records)
      if (r.barriers < slot->barriers) slot = &r;
  }
  *slot = mine;
}

inline void check(const volatile void* at, size_t size, uint8_t kind, uintptr_t pc) {
  ThreadState* t = tl_current;
  if (__builtin_expect(t == nullptr, 1)) return;
  const uintptr_t address = reinterpret_cast<uintptr_t>(at);
  // The thread's own stack (its state sits at the top of the region).
  if (((address ^ reinterpret_cast<uintptr_t>(t)) & ~(kFiberRegionBytes - 1)) == 0) return;
  const uintptr_t end = address + size;
  for (uintptr_t cell = address & ~(kCellBytes - 1); cell < end; cell += kCellBytes) {
    const uintptr_t from = std::max(cell, address);
    const uintptr_t to = std::min(cell + kCellBytes, end);
    const uint8_t mask = uint8_t(((1u << (to - from)) - 1) << (from - cell));
    check_cell(*t, cell, mask, kind, pc, size, address, [] {});
  }
}

inline bool releases(int order) { return order == __ATOMIC_RELEASE || order == __ATOMIC_ACQ_REL || order == __ATOMIC_SEQ_CST; }
inline bool acquires(int order) {
  return order == __ATOMIC_CONSUME || order == __ATOMIC_ACQUIRE || order == __ATOMIC_ACQ_REL ||
         order == __ATOMIC_SEQ_CST;
}

// An atomic of the given order: a fence before it if it releases, after it
// if it acquires (device scope).  `op` carries it out (an atomic is aligned:
// one cell), under the cell's lock so that its sequence number follows the
// atomics it observes.
template <class Op>
auto atomic_access(const volatile void* at, size_t size, int order, uint8_t kind, uintptr_t pc,
                   Op op) -> decltype(op()) {
  ThreadState* t = tl_current;
  if (!t) return op();
  order &= 0xFFFF;
  if (releases(order)) fence(t, false);
  decltype(op()) result{};
  const uintptr_t address = reinterpret_cast<uintptr_t>(at);
  const uintptr_t cell = address & ~(kCellBytes - 1);
  const uint8_t mask = uint8_t(((1u << size) - 1) << (address - cell));
  check_cell(*t, cell, mask, uint8_t(kind | kAtomic), pc, size, address, [&] {
    result = op();
    issued_atomic(t);
  });
  if (acquires(order)) fence(t, false);
  return result;
}

}  // namespace

void issued_atomic(ThreadState* t) {
  LaunchState& s = launch_state();
  t->last_atomic = s.fence_seq.fetch_add(1, std::memory_order_relaxed) + 1;
  if (t->fence_unobserved) {  // the first atomic after the thread's last fence
    t->fence_unobserved = false;
    std::lock_guard<std::mutex> lock(s.mu);
    for (LaunchState::Fence& fence : s.fences[t->block])
      if (fence.thread == t->thread && fence.atomic_after == 0) fence.atomic_after = t->last_atomic;
  }
}

// ---- the scheduler's side ------------------------------------------------------------------

// Launches on different devices may run at once: the history starts with
// the first of them and ends with the last.
void begin_launch(const LaunchInfo& info) {
  LaunchState& s = launch_state();
  std::lock_guard<std::mutex> lock(s.mu);
  s.info = &info;
  if (s.running++ > 0) return;
  s.fence_seq = 0;
  s.fences.clear();
  g_generation.fetch_add(1, std::memory_order_relaxed);
}

void end_launch() {
  LaunchState& s = launch_state();
  std::lock_guard<std::mutex> lock(s.mu);
  if (--s.running > 0) return;
  for (auto& entry : s.chunks) munmap(entry.second, sizeof(Chunk));
  s.chunks.clear();
  s.info = nullptr;
  g_generation.fetch_add(1, std::memory_order_relaxed);
}

void at_fork(ForkStep step) { g_launch_state.at_fork(step, &LaunchState::mu); }

// The parent's launches, whose threads the child does not have; the cells'
// locks are held only around one cell's check, which the child forgets.
void forked() {
  for (std::atomic_flag& stripe : g_stripes) stripe.clear();
  LaunchState* made = g_launch_state.if_made();
  if (!made) return;
  LaunchState& s = *made;
  s.running = 0;
  s.info = nullptr;
  s.fences.clear();
  for (auto& entry : s.chunks) munmap(entry.second, sizeof(Chunk));
  s.chunks.clear();
  g_generation.fetch_add(1, std::memory_order_relaxed);
}

void bind(ThreadState* t, const BlockCoords* coords, uint32_t thread) {
  const Index3 b = coords->block_idx;
  const Index3 g = coords->grid_dim;
  *t = ThreadState{};
  t->coords = coords;
  t->block = uint32_t(b.x + uint64_t(g.x) * (b.y + uint64_t(g.y) * b.z));
  t->thread = thread;
}

void enter(ThreadState* t) { tl_current = t; }
void leave() { tl_current = nullptr; }

void fence(ThreadState* t, bool block_scope) {
  LaunchState& s = launch_state();
  const uint32_t seq = s.fence_seq.fetch_add(1, std::memory_order_relaxed) + 1;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    s.fences[t->block].push_back(LaunchState::Fence{t->thread, t->barriers, seq, 0, block_scope});
  }
  t->fence_unobserved = true;
  t->block_fence_atomic = t->last_atomic;
  if (!block_scope) t->device_fence_atomic = t->last_atomic;
}

void forget_shared(const void* at, size_t bytes) {
  const uintptr_t from = reinterpret_cast<uintptr_t>(at) & ~(kCellBytes - 1);
  const uintptr_t to = reinterpret_cast<uintptr_t>(at) + bytes;
  for (uintptr_t cell = from; cell < to; cell += kCellBytes) {
    Chunk* chunk = chunk_for(cell, false);
    if (!chunk) {  // nothing recorded up to the chunk's end
      cell = (cell / (kCellBytes * kChunkCells) + 1) * kCellBytes * kChunkCells - kCellBytes;
      continue;
    }
    Cell& c = chunk->cells[(cell / kCellBytes) % kChunkCells];
    StripeLock lock(cell);
    for (Record& r : c.records) r.pc = 0;
  }
}

}  // namespace race
}  // namespace hiphost

// ---- the instrumentation's entry points ----------------------------------------------------------
// (GCC's -fsanitize=thread calls these; their names and signatures are that
// instrumentation's interface.)

#define HIPHOST_PC reinterpret_cast<uintptr_t>(__builtin_return_address(0))

extern "C" {
using hiphost::race::check;

void __tsan_init() {}
void __tsan_func_entry(void*) {}
void __tsan_func_exit() {}
void __tsan_vptr_update(void**, void*) {}
void __tsan_vptr_read(void**) {}
void __tsan_read_range(void* at, unsigned long size) { check(at, size, 0, HIPHOST_PC); }
void __tsan_write_range(void* at, unsigned long size) {
  check(at, size, hiphost::race::kWrite, HIPHOST_PC);
}

#define HIPHOST_PLAIN_ACCESS(n)                                                                    \
  void __tsan_read##n(void* at) { check(at, n, 0, HIPHOST_PC); }                                  \
  void __tsan_write##n(void* at) { check(at, n, hiphost::race::kWrite, HIPHOST_PC); }             \
  void __tsan_unaligned_read##n(void* at) { check(at, n, 0, HIPHOST_PC); }                        \
  void __tsan_unaligned_write##n(void* at) { check(at, n, hiphost::race::kWrite, HIPHOST_PC); }   \
  void __tsan_volatile_read##n(void* at) { check(at, n, 0, HIPHOST_PC); }                         \
  void __tsan_volatile_write##n(void* at) { check(at, n, hiphost::race::kWrite, HIPHOST_PC); }
HIPHOST_PLAIN_ACCESS(1)
HIPHOST_PLAIN_ACCESS(2)
HIPHOST_PLAIN_ACCESS(4)
HIPHOST_PLAIN_ACCESS(8)
HIPHOST_PLAIN_ACCESS(16)
#undef HIPHOST_PLAIN_ACCESS

// The atomics are carried out sequentially consistent whatever the order
// asked (which host code relies on as much as the kernels); the order asked
// is what the checker holds the kernels to.
#define HIPHOST_ATOMIC(bits, T, name, kind, params, mo, op)                 \
  T __tsan_atomic##bits##_##name params {                                  \
    return hiphost::race::atomic_access(a, sizeof(T), mo, kind, HIPHOST_PC, \
                                        [&]() -> T { return op; });        \
  }
#define HIPHOST_RMW(bits, T, name, builtin)                                                       \
  HIPHOST_ATOMIC(bits, T, name, hiphost::race::kWrite, (volatile T * a, T v, int mo), mo, \
                 builtin(a, v, __ATOMIC_SEQ_CST))
#define HIPHOST_ATOMICS(bits, T)                                                                  \
  HIPHOST_ATOMIC(bits, T, load, 0, (const volatile T* a, int mo), mo,                             \
                 __atomic_load_n(a, __ATOMIC_SEQ_CST))                                            \
  void __tsan_atomic##bits##_store(volatile T* a, T v, int mo) {                                  \
    hiphost::race::atomic_access(a, sizeof(T), mo, hiphost::race::kWrite, HIPHOST_PC, [&] {       \
      __atomic_store_n(a, v, __ATOMIC_SEQ_CST);                                                   \
      return 0;                                                                                   \
    });                                                                                           \
  }                                                                                               \
  HIPHOST_RMW(bits, T, exchange, __atomic_exchange_n)                                             \
  HIPHOST_RMW(bits, T, fetch_add, __atomic_fetch_add)                                             \
  HIPHOST_RMW(bits, T, fetch_sub, __atomic_fetch_sub)                                             \
  HIPHOST_RMW(bits, T, fetch_and, __atomic_fetch_and)                                             \
  HIPHOST_RMW(bits, T, fetch_or, __atomic_fetch_or)                                               \
  HIPHOST_RMW(bits, T, fetch_xor, __atomic_fetch_xor)                                             \
  HIPHOST_RMW(bits, T, fetch_nand, __atomic_fetch_nand)                                           \
  int __tsan_atomic##bits##_compare_exchange_strong(volatile T* a, T* c, T v, int mo, int) {      \
    return hiphost::race::atomic_access(a, sizeof(T), mo, hiphost::race::kWrite, HIPHOST_PC, [&] { \
      return int(__atomic_compare_exchange_n(a, c, v, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)); \
    });                                                                                           \
  }                                                                                               \
  int __tsan_atomic##bits##_compare_exchange_weak(volatile T* a, T* c, T v, int mo, int) {        \
    return __tsan_atomic##bits##_compare_exchange_strong(a, c, v, mo, mo);                        \
  }                                                                                               \
  T __tsan_atomic##bits##_compare_exchange_val(volatile T* a, T c, T v, int mo, int) {            \
    return hiphost::race::atomic_access(a, sizeof(T), mo, hiphost::race::kWrite, HIPHOST_PC, [&] { \
      __atomic_compare_exchange_n(a, &c, v, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);           \
      return c;                                                                                   \
    });                                                                                           \
  }
HIPHOST_ATOMICS(8, int8_t)
HIPHOST_ATOMICS(16, int16_t)
HIPHOST_ATOMICS(32, int32_t)
HIPHOST_ATOMICS(64, int64_t)
#undef HIPHOST_ATOMICS
#undef HIPHOST_RMW
#undef HIPHOST_ATOMIC

void __tsan_atomic_thread_fence(int) { __atomic_thread_fence(__ATOMIC_SEQ_CST); }
void __tsan_atomic_signal_fence(int) { __atomic_signal_fence(__ATOMIC_SEQ_CST); }
}
