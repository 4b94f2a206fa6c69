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
#include <memory>  // libstdc++ spells GCC's attribute __noinline__: its headers come before the macro
#include <type_traits>

#define __global__
#define __device__
#define __host__
#define __forceinline__ inline __attribute__((always_inline))
#define __noinline__ __attribute__((noinline))
#define __launch_bounds__(...)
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

// Synchronisation points, implemented by the runtime.
void block_barrier();
int block_barrier_reduce(int predicate, int kind);  // kind: 0 count, 1 and, 2 or
enum WarpOp : int { kShflIdx, kShflUp, kShflDown, kShflXor, kBallot };
uint64_t warp_exchange(uint64_t value, int op, int arg, int width);
void spin_yield(const char* site);
void grid_sync();

inline void atomic_poll(const char* site) {
  ThreadHead* t = this_thread();
  if (__builtin_expect(--t->atomic_budget == 0, 0)) spin_yield(site);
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

}  // namespace hiphost

#define threadIdx (::hiphost::this_thread()->thread_idx)
#define blockIdx (::hiphost::this_thread()->coords->block_idx)
#define blockDim (::hiphost::this_thread()->coords->block_dim)
#define gridDim (::hiphost::this_thread()->coords->grid_dim)

// ---- barriers and fences ---------------------------------------------------

inline void __syncthreads() { ::hiphost::block_barrier(); }
inline int __syncthreads_count(int predicate) { return ::hiphost::block_barrier_reduce(predicate, 0); }
inline int __syncthreads_and(int predicate) { return ::hiphost::block_barrier_reduce(predicate, 1); }
inline int __syncthreads_or(int predicate) { return ::hiphost::block_barrier_reduce(predicate, 2); }
inline void __threadfence() { __atomic_thread_fence(__ATOMIC_SEQ_CST); }
inline void __threadfence_block() { __atomic_thread_fence(__ATOMIC_SEQ_CST); }
inline void __threadfence_system() { __atomic_thread_fence(__ATOMIC_SEQ_CST); }

// ---- lanes, warp shuffles and votes ----------------------------------------

inline unsigned __lane_id() { return ::hiphost::this_thread()->linear_id % warpSize; }

template <class T>
inline T __shfl(T var, int src_lane, int width = warpSize) {
  return ::hiphost::from_bits<T>(
      ::hiphost::warp_exchange(::hiphost::to_bits(var), ::hiphost::kShflIdx, src_lane, width));
}
template <class T>
inline T __shfl_up(T var, unsigned int delta, int width = warpSize) {
  return ::hiphost::from_bits<T>(::hiphost::warp_exchange(::hiphost::to_bits(var),
                                                          ::hiphost::kShflUp, int(delta), width));
}
template <class T>
inline T __shfl_down(T var, unsigned int delta, int width = warpSize) {
  return ::hiphost::from_bits<T>(::hiphost::warp_exchange(
      ::hiphost::to_bits(var), ::hiphost::kShflDown, int(delta), width));
}
template <class T>
inline T __shfl_xor(T var, int lane_mask, int width = warpSize) {
  return ::hiphost::from_bits<T>(::hiphost::warp_exchange(::hiphost::to_bits(var),
                                                          ::hiphost::kShflXor, lane_mask, width));
}
inline unsigned long long __ballot(int predicate) {
  return ::hiphost::warp_exchange(predicate != 0, ::hiphost::kBallot, 0, warpSize);
}
inline unsigned long long __ballot64(int predicate) { return __ballot(predicate); }
inline unsigned long long __activemask() { return __ballot(1); }
inline int __any(int predicate) { return __ballot(predicate) != 0; }
inline int __all(int predicate) { return __ballot(predicate) == __ballot(1); }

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

#define HIPHOST_ATOMIC_INT_OPS(T)                                                               \
  inline T atomicAdd(T* p, T v) {                                                               \
    ::hiphost::atomic_poll("atomicAdd");                                                        \
    return __atomic_fetch_add(p, v, __ATOMIC_SEQ_CST);                                          \
  }                                                                                             \
  inline T atomicSub(T* p, T v) {                                                               \
    ::hiphost::atomic_poll("atomicSub");                                                        \
    return __atomic_fetch_sub(p, v, __ATOMIC_SEQ_CST);                                          \
  }                                                                                             \
  inline T atomicExch(T* p, T v) {                                                              \
    ::hiphost::atomic_poll("atomicExch");                                                       \
    return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST);                                         \
  }                                                                                             \
  inline T atomicMax(T* p, T v) {                                                               \
    ::hiphost::atomic_poll("atomicMax");                                                        \
    T old = __atomic_load_n(p, __ATOMIC_SEQ_CST);                                               \
    while (old < v &&                                                                           \
           !__atomic_compare_exchange_n(p, &old, v, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) \
      ;                                                                                         \
    return old;                                                                                 \
  }                                                                                             \
  inline T atomicMin(T* p, T v) {                                                               \
    ::hiphost::atomic_poll("atomicMin");                                                        \
    T old = __atomic_load_n(p, __ATOMIC_SEQ_CST);                                               \
    while (old > v &&                                                                           \
           !__atomic_compare_exchange_n(p, &old, v, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) \
      ;                                                                                         \
    return old;                                                                                 \
  }                                                                                             \
  inline T atomicAnd(T* p, T v) {                                                               \
    ::hiphost::atomic_poll("atomicAnd");                                                        \
    return __atomic_fetch_and(p, v, __ATOMIC_SEQ_CST);                                          \
  }                                                                                             \
  inline T atomicOr(T* p, T v) {                                                                \
    ::hiphost::atomic_poll("atomicOr");                                                         \
    return __atomic_fetch_or(p, v, __ATOMIC_SEQ_CST);                                           \
  }                                                                                             \
  inline T atomicXor(T* p, T v) {                                                               \
    ::hiphost::atomic_poll("atomicXor");                                                        \
    return __atomic_fetch_xor(p, v, __ATOMIC_SEQ_CST);                                          \
  }                                                                                             \
  inline T atomicCAS(T* p, T compare, T v) {                                                    \
    ::hiphost::atomic_poll("atomicCAS");                                                        \
    __atomic_compare_exchange_n(p, &compare, v, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);     \
    return compare;                                                                             \
  }

HIPHOST_ATOMIC_INT_OPS(int)
HIPHOST_ATOMIC_INT_OPS(unsigned int)
HIPHOST_ATOMIC_INT_OPS(unsigned long long)
HIPHOST_ATOMIC_INT_OPS(long long)
#undef HIPHOST_ATOMIC_INT_OPS

inline unsigned int atomicInc(unsigned int* p, unsigned int limit) {
  ::hiphost::atomic_poll("atomicInc");
  unsigned int old = __atomic_load_n(p, __ATOMIC_SEQ_CST);
  while (!__atomic_compare_exchange_n(p, &old, old >= limit ? 0u : old + 1, false,
                                      __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
    ;
  return old;
}

#define HIPHOST_ATOMIC_FLOAT_OPS(T, U)                                                            \
  inline T atomicAdd(T* p, T v) {                                                                 \
    ::hiphost::atomic_poll("atomicAdd");                                                          \
    U* q = reinterpret_cast<U*>(p);                                                               \
    U old = __atomic_load_n(q, __ATOMIC_SEQ_CST);                                                 \
    for (;;) {                                                                                    \
      T sum = ::hiphost::from_bits<T>(old) + v;                                                   \
      U next;                                                                                     \
      std::memcpy(&next, &sum, sizeof(U));                                                        \
      if (__atomic_compare_exchange_n(q, &old, next, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) \
        return ::hiphost::from_bits<T>(old);                                                      \
    }                                                                                             \
  }                                                                                               \
  inline T atomicExch(T* p, T v) {                                                                \
    ::hiphost::atomic_poll("atomicExch");                                                         \
    U next;                                                                                       \
    std::memcpy(&next, &v, sizeof(U));                                                            \
    return ::hiphost::from_bits<T>(                                                               \
        __atomic_exchange_n(reinterpret_cast<U*>(p), next, __ATOMIC_SEQ_CST));                    \
  }                                                                                               \
  inline T atomicMax(T* p, T v) {                                                                 \
    ::hiphost::atomic_poll("atomicMax");                                                          \
    U* q = reinterpret_cast<U*>(p);                                                               \
    U old = __atomic_load_n(q, __ATOMIC_SEQ_CST);                                                 \
    for (;;) {                                                                                    \
      T cur = ::hiphost::from_bits<T>(old);                                                       \
      if (!(cur < v)) return cur;                                                                 \
      U next;                                                                                     \
      std::memcpy(&next, &v, sizeof(U));                                                          \
      if (__atomic_compare_exchange_n(q, &old, next, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) \
        return cur;                                                                               \
    }                                                                                             \
  }                                                                                               \
  inline T atomicMin(T* p, T v) {                                                                 \
    ::hiphost::atomic_poll("atomicMin");                                                          \
    U* q = reinterpret_cast<U*>(p);                                                               \
    U old = __atomic_load_n(q, __ATOMIC_SEQ_CST);                                                 \
    for (;;) {                                                                                    \
      T cur = ::hiphost::from_bits<T>(old);                                                       \
      if (!(cur > v)) return cur;                                                                 \
      U next;                                                                                     \
      std::memcpy(&next, &v, sizeof(U));                                                          \
      if (__atomic_compare_exchange_n(q, &old, next, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) \
        return cur;                                                                               \
    }                                                                                             \
  }

HIPHOST_ATOMIC_FLOAT_OPS(float, uint32_t)
HIPHOST_ATOMIC_FLOAT_OPS(double, uint64_t)
#undef HIPHOST_ATOMIC_FLOAT_OPS

// ---- clocks --------------------------------------------------------------------

long long clock64();
long long wall_clock64();


// ---- device math -----------------------------------------------------------------

inline float rsqrtf(float x) { return 1.0f / std::sqrt(x); }
inline double rsqrt(double x) { return 1.0 / std::sqrt(x); }
inline float __expf(float x) { return std::exp(x); }
inline float __logf(float x) { return std::log(x); }
inline float __log2f(float x) { return std::log2(x); }
inline float __powf(float x, float y) { return std::pow(x, y); }
// pown: a power with an integer exponent (sign by the exponent's parity,
// x^0 = 1 for every x, NaN included).
inline float powif(float base, int iexp) {
  return static_cast<float>(std::pow(static_cast<double>(base), iexp));
}
inline double powi(double base, int iexp) { return std::pow(base, iexp); }
inline float __sinf(float x) { return std::sin(x); }
inline float __cosf(float x) { return std::cos(x); }
inline float __fdividef(float x, float y) { return x / y; }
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
