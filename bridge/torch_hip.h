// The PyTorch bridge: what the modules take from PyTorch's HIP backend.
//
// One header, two faces: `bridge/host/` implements it over the host platform
// layer and a CPU build of PyTorch (CPU tensors play the device tensors);
// `bridge/rocm/` forwards to PyTorch's HIP backend for a GPU build.  Module
// code uses only what is declared here, never `at::cuda::` / `c10::hip::`
// directly, so that it builds unchanged against either face.
#pragma once

#include <ATen/core/Tensor.h>
#include <c10/core/Device.h>
#include <c10/core/TensorOptions.h>
#include <c10/util/Exception.h>
#include <c10/util/StringUtil.h>

#include <cstdint>

#include "hip/hip_runtime_api.h"

namespace torch_hip {

// "Is this tensor on the GPU?"  In the host build: true for CPU tensors,
// false for any other device type (so a `meta` tensor exercises the checks).
bool is_device_tensor(const at::Tensor& t);

// The current device's index and a c10::Device for allocating on it.
int current_device();
c10::Device current_torch_device();

// PyTorch's current stream of the current device.
hipStream_t current_stream();

// Properties of the current device (re-read on every call) and PyTorch's
// warp size of the current device.
const hipDeviceProp_t* current_device_properties();
int warp_size();

// at::cuda::detail::canUse32BitIndexMath: every element addressable with a
// signed offset not above `max_elem`.
bool can_use_32bit_index_math(const at::Tensor& t, int64_t max_elem = INT32_MAX);

// Makes the device of a tensor current for the guard's lifetime (a no-op for
// an undefined tensor or one not on a GPU).
class OptionalDeviceGuard {
 public:
  OptionalDeviceGuard() = default;
  explicit OptionalDeviceGuard(const at::Tensor& t);
  explicit OptionalDeviceGuard(c10::optional<c10::Device> device);
  ~OptionalDeviceGuard();
  OptionalDeviceGuard(const OptionalDeviceGuard&) = delete;
  OptionalDeviceGuard& operator=(const OptionalDeviceGuard&) = delete;

 private:
  int previous_ = -1;
};

// PyTorch's HIP check: raises (with the given source location) unless
// `error` is hipSuccess; clears the runtime's last error first.
[[noreturn]] void raise_hip_error(hipError_t error, const char* file, const char* function,
                                  uint32_t line);
inline void check_hip_error(hipError_t error, const char* file, const char* function,
                            uint32_t line) {
  if (C10_UNLIKELY(error != hipSuccess)) raise_hip_error(error, file, function, line);
}

}  // namespace torch_hip

// Reads the runtime's last error after a launch and raises naming this
// source, function and line.
#define TORCH_HIP_KERNEL_LAUNCH_CHECK() \
  ::torch_hip::check_hip_error(hipGetLastError(), __FILE__, __func__, __LINE__)
#define TORCH_HIP_CHECK(expr) \
  ::torch_hip::check_hip_error((expr), __FILE__, __func__, __LINE__)

// The three message forms, with the condition text given explicitly where it
// must read differently from the expression the code evaluates.
//   internal assertion: "<cond> INTERNAL ASSERT FAILED at \"<file>\":<line>,
//                        please report a bug to PyTorch. <text>"
//   check without text: "Expected <cond> to be true, but got false.  (Could
//                        this error message be improved?  If so, please report
//                        an enhancement request to PyTorch.)"
#define TORCH_HIP_INTERNAL_ASSERT_AS(cond_text, cond, ...)                                  \
  if (C10_UNLIKELY(!(cond))) {                                                              \
    ::c10::detail::torchCheckFail(                                                          \
        __func__, __FILE__, static_cast<uint32_t>(__LINE__),                                \
        ::c10::str(cond_text, " INTERNAL ASSERT FAILED at \"", __FILE__, "\":", __LINE__, \
                   ", please report a bug to PyTorch. ", ##__VA_ARGS__));                   \
  }
#define TORCH_HIP_CHECK_AS(cond_text, cond)                                                 \
  if (C10_UNLIKELY(!(cond))) {                                                              \
    ::c10::detail::torchCheckFail(                                                          \
        __func__, __FILE__, static_cast<uint32_t>(__LINE__),                                \
        ::c10::str("Expected ", cond_text,                                                  \
                   " to be true, but got false.  (Could this error message be improved?  " \
                   "If so, please report an enhancement request to PyTorch.)"));            \
  }
