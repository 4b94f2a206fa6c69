// Host platform layer: the HIP kernel language on the CPU.
//
// Every GPU thread runs as a fiber on a stack of its own.  The fiber's state
// sits at the top of its (size-aligned) stack region, so the built-in indices
// are found from the stack pointer without thread-local lookups.
// Fibers of one block share an OS thread and switch only at barriers, warp
// operations, votes and spin waits; `__shared__` storage is therefore
// thread-local storage of the OS thread that runs the block.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>  // libc's clock() is declared before the kernels' clock() below
#include <memory>  // libstdc++ spells GCC's attribute __noinline__: its headers come before the macro
#include <type_traits>

#define __global__
#define __device__
#define __host__
#define __forceinline__ inline __attribute__((always_inline))
#define __noinline__ __attribute__((noinline))
// A kernel's __launch_bounds__ (its largest block; the occupancy argument
// is not kept) is recorded as that many one-byte no-ops, and
// HIPHOST_LAUNCH_PAD_MARK more, in front of the kernel's entry, the run
// starting at a 16-byte boundary: the runtime reads the bound there when the
// kernel is registered and refuses larger blocks.  The no-ops are never
// executed.
#define __launch_bounds__(...)                                                            \
  __attribute__((aligned(16), patchable_function_entry(HIPHOST_LAUNCH_PAD(__VA_ARGS__, 0), \
                                                       HIPHOST_LAUNCH_PAD(__VA_ARGS__, 0))))
#define HIPHOST_LAUNCH_PAD(max_threads, ...) ((max_threads) + HIPHOST_LAUNCH_PAD_MARK)
// No run of this many no-op bytes ends any other code.
#define HIPHOST_LAUNCH_PAD_MARK 16
#define __shared__ static thread_local
#define __constant__
#define __managed__
#ifndef __restrict__
#define __restrict__ __restrict
#endif

#define HIP_DYNAMIC_SHARED(type, var) \
  type* var = reinterpret_cast<type*>(::hiphost::dynamic_shared_memory())
#define HIP_DYNAMIC_SHARED_ATTRIBUTE

static constexpr int warpSize = 64;

namespace hiphost {

// GCC 12 also lists every no-op run of a unit in one section, tied to the
// unit's first function with a run: a template kernel that another unit
// instantiates too, first, drops the unit's whole list with the unit's copy
// (GNU ld); later, leaves a list naming dropped code, which no linker links.
// This function comes first in every unit (no_reorder) and is one group
// across units: each unit's list but the first's goes with its copy, and the
// first unit of the link keeps all its templates.  The runtime never reads
// the lists (gold and lld refuse them).
[[gnu::patchable_function_entry(1, 1), gnu::no_reorder, gnu::used, gnu::visibility("hidden")]] inline void
launch_pad_anchor() {}

// Size and alignment of every fiber's stack region.
constexpr uintptr_t kFiberRegionBytes = uintptr_t(256) * 1024;

struct Index3 {
  uint32_t x, y, z;
};

struct BlockCoords {
  Index3 block_idx;
  Index3 block_dim;
  Index3 grid_dim;
  void* dynamic_shared;
};

// The public head of a fiber's state; the runtime keeps more behind it.
struct ThreadHead {
  Index3 thread_idx;
  uint32_t linear_id;  // x + y*Dx + z*Dx*Dy
  const BlockCoords* coords;
  uint32_t atomic_budget;  // atomics left before a spin yield
  struct AtomicTrail* trail;  // its block's
};

// What a block's atomics last found or left at a few addresses, so that the
// scheduler tells a block at work from one that waits.  An atomic that finds
// a word otherwise than the block last saw or left it finds it changed:
// `changed`, at `changed_first` and `changed_last` (the first and the
// latest such address of the pass).  The scheduler tells whether the change
// can be another's (news) or is the block's own plain stores.  One that
// only reads (a load, a failed compare-and-swap, an add of 0) and finds the
// word as the same thread last saw it, when the block did not write that
// value itself, polls: `polls`.  One that writes (changing the value or
// not), or reads a word the block has no note of, works: `worked`.  Any
// other read (a word the block wrote, or one another thread of the block
// last read) is neither.  The scheduler clears the flags after each pass of
// the block.
struct AtomicTrail {
  static constexpr unsigned kSlots = 32;  // 16 places of two notes
  uintptr_t address[kSlots];
  uint64_t value[kSlots];
  // The thread that last touched the word (its linear id, shifted left by
  // one) and, in the low bit, whether the value there is one the block wrote.
  uint32_t tag[kSlots];
  uintptr_t changed_first;
  uintptr_t changed_last;
  uint8_t changed;
  uint8_t polls;
  uint8_t worked;
  uint8_t used;  // an atomic noted an address since the scheduler last cleared the notes
};

// A fiber's state occupies the top of its stack region, right above the
// stack, so that a thread's state and its innermost frames share pages.
constexpr uintptr_t kFiberStateBytes = 512;

__attribute__((always_inline)) inline ThreadHead* this_thread() {
  uintptr_t sp;
#if defined(__x86_64__)
  asm volatile("mov %%rsp, %0" : "=r"(sp));
#else
  sp = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
#endif
  return reinterpret_cast<ThreadHead*>((sp & ~(kFiberRegionBytes - 1)) + kFiberRegionBytes -
                                       kFiberStateBytes);
}

inline void* dynamic_shared_memory() { return this_thread()->coords->dynamic_shared; }

// Where a synchronisation point is written: the threads of a block must
// meet at one `__syncthreads`, the lanes of a wavefront at one warp
// operation.  Taken from the caller through default arguments.
struct Site {
  const char* file;
  int line;
};
// (GCC gives the caller's place only to a default argument that is the
// built-in call itself.)
#define HIPHOST_SITE const char *hiphost_file = __builtin_FILE(), int hiphost_line = __builtin_LINE()
#define HIPHOST_AT_SITE ::hiphost::Site{hiphost_file, hiphost_line}
#define HIPHOST_PASS_SITE hiphost_file, hiphost_line

// Synchronisation points, implemented by the runtime.
void block_barrier(Site site);
int block_barrier_reduce(int predicate, int kind, Site site);  // kind: 0 count, 1 and, 2 or
enum WarpOp : int { kShflIdx, kShflUp, kShflDown, kShflXor, kBallot };
uint64_t warp_exchange(uint64_t value, int op, int arg, int width, Site site);
void spin_yield(const char* site);
void grid_sync(Site site);
// A memory fence: a point where another thread may run under a perturbed
// schedule, and a release and acquire for the race detector.  `block_scope`:
// the fence orders the accesses of one block only.
void fence_point(const char* name, bool block_scope);

// Memory kinds at spin points: a thread that keeps issuing atomics on an
// address is waiting for another thread, block or device to write it.  On a
// GPU another device's writes to coarse-grained memory reach a running
// kernel only at its boundaries, so such a wait on coarse-grained memory
// shared with another process stops the run with a report
// (platform/src/memory_kinds.cpp).
void check_polled_memory(const volatile void* address, const char* site);
// A system-scope atomic write into memory: one into another process's
// coarse-grained allocation, which that process's running kernels would not
// see, stops the run with a report.
void check_system_scope_write(const volatile void* address, const char* site);

// An atomic found `before` at `p` and left `after` there (of up to 8
// bytes); `wrote`: it writes memory (a store, an exchange, a successful
// compare-and-swap, arithmetic with an operand that is not the identity).
// Not seen by the race detector: the trail is the scheduler's.
__attribute__((no_sanitize_thread)) inline void atomic_bits_seen(const volatile void* p, uint64_t before,
                                                                 uint64_t after, bool wrote) {
  ThreadHead* h = this_thread();
  AtomicTrail& t = *h->trail;
  const uintptr_t a = reinterpret_cast<uintptr_t>(p);
  // Two notes a place, the latest first: two words polled in turn keep
  // their notes whatever their place.
  const unsigned slot = unsigned((a * 0x9E3779B97F4A7C15ull) >> 60) << 1;
  if (t.address[slot] != a) {
    const uintptr_t older = t.address[slot + 1];
    const uint64_t older_value = t.value[slot + 1];
    const uint32_t older_tag = t.tag[slot + 1];
    t.address[slot + 1] = t.address[slot];
    t.value[slot + 1] = t.value[slot];
    t.tag[slot + 1] = t.tag[slot];
    t.address[slot] = older == a ? a : 0;  // (0: no note of `a`)
    t.value[slot] = older_value;
    t.tag[slot] = older_tag;
  }
  const uint32_t me = h->linear_id << 1;
  uint32_t own = wrote;
  t.used = 1;
  const bool noted = t.address[slot] == a;
  if (noted && t.value[slot] != before) {
    if (!t.changed) t.changed_first = a;
    t.changed_last = a;
    t.changed = 1;
  } else if (noted && !wrote) {
    own = t.tag[slot] & 1;
    if (t.tag[slot] == me) t.polls = 1;  // the same thread, a value the block did not write
  }
  if (!noted || wrote) t.worked = 1;
  t.address[slot] = a;
  t.value[slot] = after;
  t.tag[slot] = me | own;
}

inline void atomic_poll(const char* site, const volatile void* address) {
  ThreadHead* t = this_thread();
  if (__builtin_expect(--t->atomic_budget == 0, 0)) {
    check_polled_memory(address, site);
    spin_yield(site);
  }
}

template <class T>
inline uint64_t to_bits(T v) {
  static_assert(sizeof(T) <= 8 && std::is_trivially_copyable<T>::value, "not a shuffle type");
  uint64_t b = 0;
  std::memcpy(&b, &v, sizeof(T));
  return b;
}
template <class T>
inline T from_bits(uint64_t b) {
  T v;
  std::memcpy(&v, &b, sizeof(T));
  return v;
}
template <class T>
inline void atomic_seen(const volatile T* p, T before, T after, bool wrote) {
  atomic_bits_seen(p, to_bits(before), to_bits(after), wrote);
}
// Wrapping arithmetic of an atomic's integer type.
template <class T>
inline T wrapped_sum(T a, T b) {
  using U = typename std::make_unsigned<T>::type;
  return T(U(a) + U(b));
}
template <class T>
inline T wrapped_difference(T a, T b) {
  using U = typename std::make_unsigned<T>::type;
  return T(U(a) - U(b));
}

}  // namespace hiphost

#define threadIdx (::hiphost::this_thread()->thread_idx)
#define blockIdx (::hiphost::this_thread()->coords->block_idx)
#define blockDim (::hiphost::this_thread()->coords->block_dim)
#define gridDim (::hiphost::this_thread()->coords->grid_dim)

// ---- barriers and fences ---------------------------------------------------

// (ThreadSanitizer does not model CPU fences: for the race detector the
// fence point is the fence.)
#if defined(__SANITIZE_THREAD__)
#define HIPHOST_CPU_FENCE() ((void)0)
#else
#define HIPHOST_CPU_FENCE() __atomic_thread_fence(__ATOMIC_SEQ_CST)
#endif

inline void __syncthreads(HIPHOST_SITE) { ::hiphost::block_barrier(HIPHOST_AT_SITE); }
inline int __syncthreads_count(int predicate, HIPHOST_SITE) {
  return ::hiphost::block_barrier_reduce(predicate, 0, HIPHOST_AT_SITE);
}
inline int __syncthreads_and(int predicate, HIPHOST_SITE) {
  return ::hiphost::block_barrier_reduce(predicate, 1, HIPHOST_AT_SITE);
}
inline int __syncthreads_or(int predicate, HIPHOST_SITE) {
  return ::hiphost::block_barrier_reduce(predicate, 2, HIPHOST_AT_SITE);
}
inline void __threadfence() {
  HIPHOST_CPU_FENCE();
  ::hiphost::fence_point("__threadfence", false);
}
inline void __threadfence_block() {
  HIPHOST_CPU_FENCE();
  ::hiphost::fence_point("__threadfence_block", true);
}
inline void __threadfence_system() {
  HIPHOST_CPU_FENCE();
  ::hiphost::fence_point("__threadfence_system", false);
}

// ---- lanes, warp shuffles and votes ----------------------------------------

inline unsigned __lane_id() { return ::hiphost::this_thread()->linear_id % warpSize; }

template <class T>
inline T __shfl(T var, int src_lane, int width = warpSize, HIPHOST_SITE) {
  return ::hiphost::from_bits<T>(::hiphost::warp_exchange(
      ::hiphost::to_bits(var), ::hiphost::kShflIdx, src_lane, width, HIPHOST_AT_SITE));
}
template <class T>
inline T __shfl_up(T var, unsigned int delta, int width = warpSize, HIPHOST_SITE) {
  return ::hiphost::from_bits<T>(::hiphost::warp_exchange(
      ::hiphost::to_bits(var), ::hiphost::kShflUp, int(delta), width, HIPHOST_AT_SITE));
}
template <class T>
inline T __shfl_down(T var, unsigned int delta, int width = warpSize, HIPHOST_SITE) {
  return ::hiphost::from_bits<T>(::hiphost::warp_exchange(
      ::hiphost::to_bits(var), ::hiphost::kShflDown, int(delta), width, HIPHOST_AT_SITE));
}
template <class T>
inline T __shfl_xor(T var, int lane_mask, int width = warpSize, HIPHOST_SITE) {
  return ::hiphost::from_bits<T>(::hiphost::warp_exchange(
      ::hiphost::to_bits(var), ::hiphost::kShflXor, lane_mask, width, HIPHOST_AT_SITE));
}
inline unsigned long long __ballot(int predicate, HIPHOST_SITE) {
  return ::hiphost::warp_exchange(predicate != 0, ::hiphost::kBallot, 0, warpSize, HIPHOST_AT_SITE);
}
inline unsigned long long __ballot64(int predicate, HIPHOST_SITE) {
  return __ballot(predicate, HIPHOST_PASS_SITE);
}
inline unsigned long long __activemask(HIPHOST_SITE) { return __ballot(1, HIPHOST_PASS_SITE); }
inline int __any(int predicate, HIPHOST_SITE) { return __ballot(predicate, HIPHOST_PASS_SITE) != 0; }
inline int __all(int predicate, HIPHOST_SITE) {
  return __ballot(predicate, HIPHOST_PASS_SITE) == __ballot(1, HIPHOST_PASS_SITE);
}

// ---- bit manipulation --------------------------------------------------------

inline unsigned __popc(unsigned x) { return __builtin_popcount(x); }
inline unsigned __popcll(unsigned long long x) { return __builtin_popcountll(x); }
inline int __ffs(unsigned x) { return __builtin_ffs(int(x)); }
inline int __ffs(int x) { return __builtin_ffs(x); }
inline int __ffsll(unsigned long long x) { return __builtin_ffsll((long long)x); }
inline int __ffsll(long long x) { return __builtin_ffsll(x); }
inline int __clz(int x) { return x == 0 ? 32 : __builtin_clz(unsigned(x)); }
inline int __clzll(long long x) { return x == 0 ? 64 : __builtin_clzll((unsigned long long)x); }
inline unsigned __brev(unsigned x) {
  x = ((x >> 1) & 0x55555555u) | ((x & 0x55555555u) << 1);
  x = ((x >> 2) & 0x33333333u) | ((x & 0x33333333u) << 2);
  x = ((x >> 4) & 0x0F0F0F0Fu) | ((x & 0x0F0F0F0Fu) << 4);
  x = ((x >> 8) & 0x00FF00FFu) | ((x & 0x00FF00FFu) << 8);
  return (x >> 16) | (x << 16);
}

// ---- atomics -------------------------------------------------------------------
// Device-scope read-modify-write operations.  Every one is a potential spin
// point: a thread that keeps issuing atomics yields now and then, so that a
// block waiting on a counter lets the rest of its block (and the CPU) move.
// They are sequentially consistent here, except in the race-detector build,
// where they are relaxed, as HIP defines them: there an atomic orders nothing
// but itself, and only a fence or a barrier publishes other data.
#if defined(__SANITIZE_THREAD__)
#define HIPHOST_ATOMIC_ORDER __ATOMIC_RELAXED
#else
#define HIPHOST_ATOMIC_ORDER __ATOMIC_SEQ_CST
#endif

#define HIPHOST_ATOMIC_INT_OPS(T)                                                               \
  inline T atomicAdd(T* p, T v) {                                                               \
    ::hiphost::atomic_poll("atomicAdd", p);                                                     \
    const T old = __atomic_fetch_add(p, v, HIPHOST_ATOMIC_ORDER);                               \
    ::hiphost::atomic_seen(p, old, ::hiphost::wrapped_sum(old, v), v != 0);                     \
    return old;                                                                                 \
  }                                                                                             \
  inline T atomicSub(T* p, T v) {                                                               \
    ::hiphost::atomic_poll("atomicSub", p);                                                     \
    const T old = __atomic_fetch_sub(p, v, HIPHOST_ATOMIC_ORDER);                               \
    ::hiphost::atomic_seen(p, old, ::hiphost::wrapped_difference(old, v), v != 0);              \
    return old;                                                                                 \
  }                                                                                             \
  inline T atomicExch(T* p, T v) {                                                              \
    ::hiphost::atomic_poll("atomicExch", p);                                                    \
    const T old = __atomic_exchange_n(p, v, HIPHOST_ATOMIC_ORDER);                              \
    ::hiphost::atomic_seen(p, old, v, true);                                                    \
    return old;                                                                                 \
  }                                                                                             \
  inline T atomicMax(T* p, T v) {                                                               \
    ::hiphost::atomic_poll("atomicMax", p);                                                     \
    T old = __atomic_load_n(p, HIPHOST_ATOMIC_ORDER);                                           \
    while (old < v &&                                                                           \
           !__atomic_compare_exchange_n(p, &old, v, false, HIPHOST_ATOMIC_ORDER, HIPHOST_ATOMIC_ORDER)) \
      ;                                                                                         \
    ::hiphost::atomic_seen(p, old, old < v ? v : old, true);                                    \
    return old;                                                                                 \
  }                                                                                             \
  inline T atomicMin(T* p, T v) {                                                               \
    ::hiphost::atomic_poll("atomicMin", p);                                                     \
    T old = __atomic_load_n(p, HIPHOST_ATOMIC_ORDER);                                           \
    while (old > v &&                                                                           \
           !__atomic_compare_exchange_n(p, &old, v, false, HIPHOST_ATOMIC_ORDER, HIPHOST_ATOMIC_ORDER)) \
      ;                                                                                         \
    ::hiphost::atomic_seen(p, old, old > v ? v : old, true);                                    \
    return old;                                                                                 \
  }                                                                                             \
  inline T atomicAnd(T* p, T v) {                                                               \
    ::hiphost::atomic_poll("atomicAnd", p);                                                     \
    const T old = __atomic_fetch_and(p, v, HIPHOST_ATOMIC_ORDER);                               \
    ::hiphost::atomic_seen(p, old, static_cast<T>(old & v), static_cast<T>(~v) != 0);           \
    return old;                                                                                 \
  }                                                                                             \
  inline T atomicOr(T* p, T v) {                                                                \
    ::hiphost::atomic_poll("atomicOr", p);                                                      \
    const T old = __atomic_fetch_or(p, v, HIPHOST_ATOMIC_ORDER);                                \
    ::hiphost::atomic_seen(p, old, static_cast<T>(old | v), v != 0);                            \
    return old;                                                                                 \
  }                                                                                             \
  inline T atomicXor(T* p, T v) {                                                               \
    ::hiphost::atomic_poll("atomicXor", p);                                                     \
    const T old = __atomic_fetch_xor(p, v, HIPHOST_ATOMIC_ORDER);                               \
    ::hiphost::atomic_seen(p, old, static_cast<T>(old ^ v), v != 0);                            \
    return old;                                                                                 \
  }                                                                                             \
  inline T atomicCAS(T* p, T compare, T v) {                                                    \
    ::hiphost::atomic_poll("atomicCAS", p);                                                     \
    const bool swapped =                                                                        \
        __atomic_compare_exchange_n(p, &compare, v, false, HIPHOST_ATOMIC_ORDER, HIPHOST_ATOMIC_ORDER); \
    ::hiphost::atomic_seen(p, compare, swapped ? v : compare, swapped);                         \
    return compare;                                                                             \
  }

HIPHOST_ATOMIC_INT_OPS(int)
HIPHOST_ATOMIC_INT_OPS(unsigned int)
HIPHOST_ATOMIC_INT_OPS(unsigned long long)
HIPHOST_ATOMIC_INT_OPS(long long)
#undef HIPHOST_ATOMIC_INT_OPS

inline unsigned int atomicInc(unsigned int* p, unsigned int limit) {
  ::hiphost::atomic_poll("atomicInc", p);
  unsigned int old = __atomic_load_n(p, HIPHOST_ATOMIC_ORDER);
  while (!__atomic_compare_exchange_n(p, &old, old >= limit ? 0u : old + 1, false,
                                      HIPHOST_ATOMIC_ORDER, HIPHOST_ATOMIC_ORDER))
    ;
  ::hiphost::atomic_seen(p, old, old >= limit ? 0u : old + 1, true);
  return old;
}

#define HIPHOST_ATOMIC_FLOAT_OPS(T, U)                                                            \
  inline T atomicAdd(T* p, T v) {                                                                 \
    ::hiphost::atomic_poll("atomicAdd", p);                                                       \
    U* q = reinterpret_cast<U*>(p);                                                               \
    U old = __atomic_load_n(q, HIPHOST_ATOMIC_ORDER);                                                 \
    for (;;) {                                                                                    \
      T sum = ::hiphost::from_bits<T>(old) + v;                                                   \
      U next;                                                                                     \
      std::memcpy(&next, &sum, sizeof(U));                                                        \
      if (__atomic_compare_exchange_n(q, &old, next, false, HIPHOST_ATOMIC_ORDER, HIPHOST_ATOMIC_ORDER)) { \
        ::hiphost::atomic_seen(q, old, next, v != T(0));                                        \
        return ::hiphost::from_bits<T>(old);                                                      \
      }                                                                                           \
    }                                                                                             \
  }                                                                                               \
  inline T atomicExch(T* p, T v) {                                                                \
    ::hiphost::atomic_poll("atomicExch", p);                                                      \
    U next;                                                                                       \
    std::memcpy(&next, &v, sizeof(U));                                                            \
    const U old = __atomic_exchange_n(reinterpret_cast<U*>(p), next, HIPHOST_ATOMIC_ORDER);         \
    ::hiphost::atomic_seen(reinterpret_cast<U*>(p), old, next, true);                           \
    return ::hiphost::from_bits<T>(old);                                                          \
  }                                                                                               \
  inline T atomicMax(T* p, T v) {                                                                 \
    ::hiphost::atomic_poll("atomicMax", p);                                                       \
    U* q = reinterpret_cast<U*>(p);                                                               \
    U old = __atomic_load_n(q, HIPHOST_ATOMIC_ORDER);                                                 \
    for (;;) {                                                                                    \
      T cur = ::hiphost::from_bits<T>(old);                                                       \
      if (!(cur < v)) {                                                                           \
        ::hiphost::atomic_seen(q, old, old, true);                                              \
        return cur;                                                                               \
      }                                                                                           \
      U next;                                                                                     \
      std::memcpy(&next, &v, sizeof(U));                                                          \
      if (__atomic_compare_exchange_n(q, &old, next, false, HIPHOST_ATOMIC_ORDER, HIPHOST_ATOMIC_ORDER)) { \
        ::hiphost::atomic_seen(q, old, next, true);                                             \
        return cur;                                                                               \
      }                                                                                           \
    }                                                                                             \
  }                                                                                               \
  inline T atomicMin(T* p, T v) {                                                                 \
    ::hiphost::atomic_poll("atomicMin", p);                                                       \
    U* q = reinterpret_cast<U*>(p);                                                               \
    U old = __atomic_load_n(q, HIPHOST_ATOMIC_ORDER);                                                 \
    for (;;) {                                                                                    \
      T cur = ::hiphost::from_bits<T>(old);                                                       \
      if (!(cur > v)) {                                                                           \
        ::hiphost::atomic_seen(q, old, old, true);                                              \
        return cur;                                                                               \
      }                                                                                           \
      U next;                                                                                     \
      std::memcpy(&next, &v, sizeof(U));                                                          \
      if (__atomic_compare_exchange_n(q, &old, next, false, HIPHOST_ATOMIC_ORDER, HIPHOST_ATOMIC_ORDER)) { \
        ::hiphost::atomic_seen(q, old, next, true);                                             \
        return cur;                                                                               \
      }                                                                                           \
    }                                                                                             \
  }

HIPHOST_ATOMIC_FLOAT_OPS(float, uint32_t)
HIPHOST_ATOMIC_FLOAT_OPS(double, uint64_t)
#undef HIPHOST_ATOMIC_FLOAT_OPS

// ---- clocks --------------------------------------------------------------------

long long clock64();
long long wall_clock64();
// s_memtime, as clock64 (gfx9 has no other counter of core-clock cycles).
inline long long __clock64() { return clock64(); }
inline long long __clock() { return clock64(); }

namespace hiphost {
// clock64() when called by a GPU thread; the C library's clock() elsewhere.
long long clock_in_caller();
}  // namespace hiphost
// In a kernel `clock()` is the core clock, as in HIP's device code.  The
// host code of a kernel source (a launcher) calls the same name, or
// `std::clock()`, for the C library's processor time, and gets it: the
// caller is told apart at run time, by the stack it runs on.
inline long long __hiphost_clock() { return ::hiphost::clock_in_caller(); }
namespace std {
using ::__hiphost_clock;
}  // namespace std
#define clock() __hiphost_clock()

// A wave sleeps a while and lets the others run: a spin point.
inline void __builtin_amdgcn_s_sleep(int) { ::hiphost::spin_yield("__builtin_amdgcn_s_sleep"); }


// ---- device math -----------------------------------------------------------------

// The GPU's math functions are within their documented error bounds, not
// the host's bits.  Under the device-math setting (HIPHOST_DEVICE_MATH=
// "ulp:SEED", or testing::set_device_math) each result below is moved by
// its function's bound less one ulp (the host's own error), in a direction
// the seed and the argument pick: the same argument always gives the same
// result, as on a GPU.  Zero, infinite, NaN and exactly-one results stay.
namespace hiphost {
extern uint64_t device_math_seed;  // 0: the host's results
float device_math_moved(float result, float x, float y, int function, int ulps);
double device_math_moved(double result, double x, int function, int ulps);
inline float device_math(float result, float x, float y, int function, int bound_ulps) {
  if (__builtin_expect(__atomic_load_n(&device_math_seed, __ATOMIC_RELAXED) == 0, 1)) return result;
  return device_math_moved(result, x, y, function, bound_ulps - 1);
}
namespace math {
// Bounds in ulps as HIP documents them for its single-precision functions
// and intrinsics.
inline float expf(float x) { return device_math(::expf(x), x, 0, 1, 2); }
inline float exp2f(float x) { return device_math(::exp2f(x), x, 0, 2, 2); }
inline float exp10f(float x) { return device_math(::exp10f(x), x, 0, 3, 2); }
inline float expm1f(float x) { return device_math(::expm1f(x), x, 0, 4, 1); }
inline float logf(float x) { return device_math(::logf(x), x, 0, 5, 1); }
inline float log2f(float x) { return device_math(::log2f(x), x, 0, 6, 1); }
inline float log10f(float x) { return device_math(::log10f(x), x, 0, 7, 2); }
inline float log1pf(float x) { return device_math(::log1pf(x), x, 0, 8, 1); }
inline float powf(float x, float y) { return device_math(::powf(x, y), x, y, 9, 4); }
inline float sinf(float x) { return device_math(::sinf(x), x, 0, 10, 2); }
inline float cosf(float x) { return device_math(::cosf(x), x, 0, 11, 2); }
inline float tanf(float x) { return device_math(::tanf(x), x, 0, 12, 4); }
inline float tanhf(float x) { return device_math(::tanhf(x), x, 0, 13, 2); }
inline float erff(float x) { return device_math(::erff(x), x, 0, 14, 2); }
inline float erfcf(float x) { return device_math(::erfcf(x), x, 0, 15, 4); }
}  // namespace math
}  // namespace hiphost

// Kernels call these by their plain names; the host's own stay reachable
// as std::expf and friends only through <cmath>'s declarations above.
#define expf(x) ::hiphost::math::expf(x)
#define exp2f(x) ::hiphost::math::exp2f(x)
#define exp10f(x) ::hiphost::math::exp10f(x)
#define expm1f(x) ::hiphost::math::expm1f(x)
#define logf(x) ::hiphost::math::logf(x)
#define log2f(x) ::hiphost::math::log2f(x)
#define log10f(x) ::hiphost::math::log10f(x)
#define log1pf(x) ::hiphost::math::log1pf(x)
#define powf(x, y) ::hiphost::math::powf(x, y)
#define sinf(x) ::hiphost::math::sinf(x)
#define cosf(x) ::hiphost::math::cosf(x)
#define tanf(x) ::hiphost::math::tanf(x)
#define tanhf(x) ::hiphost::math::tanhf(x)
#define erff(x) ::hiphost::math::erff(x)
#define erfcf(x) ::hiphost::math::erfcf(x)

inline float rsqrtf(float x) { return ::hiphost::device_math(1.0f / std::sqrt(x), x, 0, 20, 2); }
inline double rsqrt(double x) {
  const double r = 1.0 / std::sqrt(x);
  return __atomic_load_n(&::hiphost::device_math_seed, __ATOMIC_RELAXED) == 0
             ? r
             : ::hiphost::device_math_moved(r, x, 21, 1);  // 2 ulps documented
}
// Intrinsics: __expf within 2 + floor(|1.16 x|) ulps, __logf and __log2f
// within 3 (outside [0.5, 2]), __powf as __exp2f(y * __log2f(x)).
inline float __expf(float x) {
  return ::hiphost::device_math(std::exp(x), x, 0, 22, 2 + int(std::fmin(std::fabs(1.16f * x), 64.0f)));
}
inline float __logf(float x) { return ::hiphost::device_math(std::log(x), x, 0, 23, 3); }
inline float __log2f(float x) { return ::hiphost::device_math(std::log2(x), x, 0, 24, 3); }
inline float __powf(float x, float y) { return ::hiphost::device_math(std::pow(x, y), x, y, 25, 8); }
// pown: a power with an integer exponent (sign by the exponent's parity,
// x^0 = 1 for every x, NaN included).
inline float powif(float base, int iexp) {
  return static_cast<float>(std::pow(static_cast<double>(base), iexp));
}
inline double powi(double base, int iexp) { return std::pow(base, iexp); }
inline float __sinf(float x) { return ::hiphost::device_math(std::sin(x), x, 0, 26, 3); }
inline float __cosf(float x) { return ::hiphost::device_math(std::cos(x), x, 0, 27, 3); }
inline float __fdividef(float x, float y) { return ::hiphost::device_math(x / y, x, y, 28, 2); }
inline float __frcp_rn(float x) { return 1.0f / x; }
inline float __fsqrt_rn(float x) { return std::sqrt(x); }
inline float __fadd_rn(float x, float y) { return x + y; }
inline float __fsub_rn(float x, float y) { return x - y; }
inline float __fmul_rn(float x, float y) { return x * y; }
inline float __fdiv_rn(float x, float y) { return x / y; }
inline float __fmaf_rn(float x, float y, float z) { return std::fma(x, y, z); }
inline double __dadd_rn(double x, double y) { return x + y; }
inline double __dmul_rn(double x, double y) { return x * y; }
inline double __fma_rn(double x, double y, double z) { return std::fma(x, y, z); }
inline float __saturatef(float x) { return x < 0.0f ? 0.0f : (x > 1.0f ? 1.0f : x); }
inline int __float_as_int(float x) { return ::hiphost::from_bits<int>(::hiphost::to_bits(x)); }
inline unsigned __float_as_uint(float x) {
  return ::hiphost::from_bits<unsigned>(::hiphost::to_bits(x));
}
inline float __int_as_float(int x) { return ::hiphost::from_bits<float>(::hiphost::to_bits(x)); }
inline float __uint_as_float(unsigned x) {
  return ::hiphost::from_bits<float>(::hiphost::to_bits(x));
}
inline long long __double_as_longlong(double x) {
  return ::hiphost::from_bits<long long>(::hiphost::to_bits(x));
}
inline double __longlong_as_double(long long x) {
  return ::hiphost::from_bits<double>(::hiphost::to_bits(x));
}
inline int __float2int_rn(float x) { return int(std::nearbyint(x)); }
inline int __float2int_rz(float x) { return int(x); }
inline int __float2int_rd(float x) { return int(std::floor(x)); }
inline int __float2int_ru(float x) { return int(std::ceil(x)); }
inline float __int2float_rn(int x) { return float(x); }
inline int __mul24(int x, int y) { return x * y; }
inline unsigned __umul24(unsigned x, unsigned y) { return x * y; }
inline int __mulhi(int x, int y) { return int((long long)x * y >> 32); }
inline unsigned __umulhi(unsigned x, unsigned y) {
  return unsigned((unsigned long long)x * y >> 32);
}

inline int min(int a, int b) { return a < b ? a : b; }
inline int max(int a, int b) { return a > b ? a : b; }
inline unsigned min(unsigned a, unsigned b) { return a < b ? a : b; }
inline unsigned max(unsigned a, unsigned b) { return a > b ? a : b; }
inline long long min(long long a, long long b) { return a < b ? a : b; }
inline long long max(long long a, long long b) { return a > b ? a : b; }
inline unsigned long long min(unsigned long long a, unsigned long long b) { return a < b ? a : b; }
inline unsigned long long max(unsigned long long a, unsigned long long b) { return a > b ? a : b; }
inline float min(float a, float b) { return std::fmin(a, b); }
inline float max(float a, float b) { return std::fmax(a, b); }
inline double min(double a, double b) { return std::fmin(a, b); }
inline double max(double a, double b) { return std::fmax(a, b); }

using std::isfinite;
using std::isinf;
using std::isnan;

#include "hiphost/scoped_atomics.h"
