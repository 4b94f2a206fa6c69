// Host platform layer: typed kernel launches.
//
// A kernel is an ordinary C++ function.  A launch records how to call it with
// its arguments (converted to the kernel's parameter types, as a call would)
// and hands the record to the runtime, which runs every block of the grid and
// every thread of each block before the launch returns.
#pragma once

#include <cstddef>
#include <tuple>
#include <type_traits>
#include <utility>

namespace hiphost {

using KernelBody = void (*)(const void* kernel, void* params);
// Untyped entry for `hipLaunchKernel(const void*, ..., void** args, ...)`.
using KernelUnpacker = hipError_t (*)(const void* kernel, dim3 grid, dim3 block, void** args,
                                      size_t shared_bytes, hipStream_t stream, bool cooperative);

struct LaunchRequest {
  const void* kernel;  // identity of the kernel (its address)
  const char* text;    // the kernel expression as written at the launch site
  dim3 grid;
  dim3 block;
  size_t shared_bytes;
  hipStream_t stream;
  bool cooperative;
  KernelBody body;
  void* params;
};

hipError_t launch(const LaunchRequest& request);
void register_kernel(const void* kernel, const char* text, KernelUnpacker unpack);

template <class... P>
struct KernelCall {
  using Params = std::tuple<std::decay_t<P>...>;
  using Fn = void (*)(P...);

  static void body(const void* kernel, void* params) {
    std::apply(reinterpret_cast<Fn>(const_cast<void*>(kernel)), *static_cast<Params*>(params));
  }

  template <class... A>
  static Params make(A&&... args) {
    return Params(std::forward<A>(args)...);
  }

  template <size_t... I>
  static Params unpack(void** args, std::index_sequence<I...>) {
    return Params(*static_cast<std::decay_t<P>*>(args[I])...);
  }

  static hipError_t untyped(const void* kernel, dim3 grid, dim3 block, void** args,
                            size_t shared_bytes, hipStream_t stream, bool cooperative) {
    Params params = unpack(args, std::index_sequence_for<P...>{});
    return launch(LaunchRequest{kernel, nullptr, grid, block, shared_bytes, stream, cooperative,
                                &body, &params});
  }

  static void ensure_registered(Fn kernel, const char* text) {
    // Registration is idempotent; doing it on every launch keeps it cheap
    // enough (one hash lookup) and avoids per-instance static state.
    register_kernel(reinterpret_cast<const void*>(kernel), text, &untyped);
  }
};

template <class... P, class... A>
hipError_t launch_kernel(void (*kernel)(P...), const char* text, dim3 grid, dim3 block,
                         size_t shared_bytes, hipStream_t stream, bool cooperative, A&&... args) {
  static_assert(sizeof...(P) == sizeof...(A), "kernel launched with the wrong number of arguments");
  using Call = KernelCall<P...>;
  Call::ensure_registered(kernel, text);
  typename Call::Params params = Call::make(std::forward<A>(args)...);
  return launch(LaunchRequest{reinterpret_cast<const void*>(kernel), text, grid, block,
                              shared_bytes, stream, cooperative, &Call::body, &params});
}

}  // namespace hiphost

#define HIP_KERNEL_NAME(...) __VA_ARGS__

#define hipLaunchKernelGGL(kernel, grid, block, shared_bytes, stream, ...)                     \
  ((void)::hiphost::launch_kernel((kernel), #kernel, dim3(grid), dim3(block), (shared_bytes), \
                                  (stream), false, ##__VA_ARGS__))

template <class... P>
inline hipError_t hipLaunchKernel(void (*kernel)(P...), dim3 grid, dim3 block, void** args,
                                  size_t shared_bytes, hipStream_t stream) {
  hiphost::KernelCall<P...>::ensure_registered(kernel, nullptr);
  return hiphost::KernelCall<P...>::untyped(reinterpret_cast<const void*>(kernel), grid, block,
                                            args, shared_bytes, stream, false);
}

template <class... P>
inline hipError_t hipLaunchCooperativeKernel(void (*kernel)(P...), dim3 grid, dim3 block,
                                             void** args, unsigned int shared_bytes,
                                             hipStream_t stream) {
  hiphost::KernelCall<P...>::ensure_registered(kernel, nullptr);
  return hiphost::KernelCall<P...>::untyped(reinterpret_cast<const void*>(kernel), grid, block,
                                            args, shared_bytes, stream, true);
}

template <class... P>
inline hipError_t hipOccupancyMaxActiveBlocksPerMultiprocessor(int* num_blocks,
                                                               void (*kernel)(P...),
                                                               int block_size,
                                                               size_t dyn_shared_bytes) {
  hiphost::KernelCall<P...>::ensure_registered(kernel, nullptr);
  return hipOccupancyMaxActiveBlocksPerMultiprocessor(
      num_blocks, reinterpret_cast<const void*>(kernel), block_size, dyn_shared_bytes);
}

template <class... P>
inline hipError_t hipFuncSetAttribute(void (*kernel)(P...), hipFuncAttribute attr, int value) {
  hiphost::KernelCall<P...>::ensure_registered(kernel, nullptr);
  return hipFuncSetAttribute(reinterpret_cast<const void*>(kernel), attr, value);
}

template <class... P>
inline hipError_t hipFuncGetAttributes(hipFuncAttributes* attr, void (*kernel)(P...)) {
  hiphost::KernelCall<P...>::ensure_registered(kernel, nullptr);
  return hipFuncGetAttributes(attr, reinterpret_cast<const void*>(kernel));
}
