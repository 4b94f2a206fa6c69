// Host platform layer: HIP's scoped atomic builtins (__hip_atomic_load, ...).
//
// On the GPU these are compiler builtins that take a C++ memory order and a
// memory scope; the system scope orders accesses to memory that other devices
// and processes see, such as a peer's buffer.  Here every one is one
// lock-free CPU atomic of 2, 4 or 8 bytes, so it works on memory that another
// process maps (hipMalloc memory opened through hipIpcOpenMemHandle); the
// order given is strengthened to sequential consistency (but for the race
// detector, which keeps it: see HIPHOST_SCOPED_ORDER).  Like the other
// atomics, each is a spin point: a thread that polls a word with them yields
// now and then, so a wait for another process lets the rest of the block run
// and shows up as "spinning" in the watchdog's report.
#pragma once

#include <cstring>
#include <type_traits>

#ifndef __HIP_MEMORY_SCOPE_SINGLETHREAD
#define __HIP_MEMORY_SCOPE_SINGLETHREAD 1
#define __HIP_MEMORY_SCOPE_WAVEFRONT 2
#define __HIP_MEMORY_SCOPE_WORKGROUP 3
#define __HIP_MEMORY_SCOPE_AGENT 4
#define __HIP_MEMORY_SCOPE_SYSTEM 5
#endif

// The race detector holds them to the order they are given; elsewhere it
// is strengthened to sequential consistency.
#if defined(__SANITIZE_THREAD__)
#define HIPHOST_SCOPED_ORDER(order) (order)
#else
#define HIPHOST_SCOPED_ORDER(order) __ATOMIC_SEQ_CST
#endif

namespace hiphost {
template <class T>
constexpr bool scoped_atomic_type() {
  return std::is_trivially_copyable<T>::value &&
         (sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8) &&
         __atomic_always_lock_free(sizeof(T), 0);
}
}  // namespace hiphost

template <class T>
inline T __hip_atomic_load(const T* p, [[maybe_unused]] int order, int /*scope*/) {
  static_assert(::hiphost::scoped_atomic_type<T>(), "a 2-, 4- or 8-byte lock-free type");
  ::hiphost::atomic_poll("__hip_atomic_load", p);
  T v;
  __atomic_load(p, &v, HIPHOST_SCOPED_ORDER(order));
  ::hiphost::atomic_seen(p, v, v, false);
  return v;
}

template <class T>
inline void __hip_atomic_store(T* p, T v, [[maybe_unused]] int order, int scope) {
  static_assert(::hiphost::scoped_atomic_type<T>(), "a 2-, 4- or 8-byte lock-free type");
  ::hiphost::atomic_poll("__hip_atomic_store", p);
  if (scope == __HIP_MEMORY_SCOPE_SYSTEM) ::hiphost::check_system_scope_write(p, "__hip_atomic_store");
  T old;  // a store that finds what it replaces, for the scheduler
  __atomic_exchange(p, &v, &old, HIPHOST_SCOPED_ORDER(order));
  ::hiphost::atomic_seen(p, old, v, true);
}

template <class T>
inline T __hip_atomic_exchange(T* p, T v, [[maybe_unused]] int order, int scope) {
  static_assert(::hiphost::scoped_atomic_type<T>(), "a 2-, 4- or 8-byte lock-free type");
  ::hiphost::atomic_poll("__hip_atomic_exchange", p);
  if (scope == __HIP_MEMORY_SCOPE_SYSTEM) ::hiphost::check_system_scope_write(p, "__hip_atomic_exchange");
  T old;
  __atomic_exchange(p, &v, &old, HIPHOST_SCOPED_ORDER(order));
  ::hiphost::atomic_seen(p, old, v, true);
  return old;
}

template <class T>
inline bool __hip_atomic_compare_exchange_strong(T* p, T* expected, T desired, [[maybe_unused]] int success,
                                                 [[maybe_unused]] int failure, int scope) {
  static_assert(::hiphost::scoped_atomic_type<T>(), "a 2-, 4- or 8-byte lock-free type");
  ::hiphost::atomic_poll("__hip_atomic_compare_exchange_strong", p);
  if (scope == __HIP_MEMORY_SCOPE_SYSTEM) ::hiphost::check_system_scope_write(p, "__hip_atomic_compare_exchange_strong");
  const bool swapped = __atomic_compare_exchange(p, expected, &desired, false, HIPHOST_SCOPED_ORDER(success),
                                                 HIPHOST_SCOPED_ORDER(failure));
  ::hiphost::atomic_seen(p, *expected, swapped ? desired : *expected, swapped);
  return swapped;
}

template <class T>
inline T __hip_atomic_fetch_add(T* p, T v, [[maybe_unused]] int order, int scope) {
  static_assert(::hiphost::scoped_atomic_type<T>() && std::is_integral<T>::value,
                "a 2-, 4- or 8-byte lock-free integer");
  ::hiphost::atomic_poll("__hip_atomic_fetch_add", p);
  if (scope == __HIP_MEMORY_SCOPE_SYSTEM) ::hiphost::check_system_scope_write(p, "__hip_atomic_fetch_add");
  const T old = __atomic_fetch_add(p, v, HIPHOST_SCOPED_ORDER(order));
  ::hiphost::atomic_seen(p, old, ::hiphost::wrapped_sum(old, v), v != 0);
  return old;
}
