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
#include <initializer_list>
#include <tuple>
#include <utility>

#include "bridge/hipblas_api.h"
#include "bridge/philox_cuda_state.h"
#include "hip/hip_runtime_api.h"

namespace torch_hip {

// "Is this tensor on the GPU?"  In the host build: true for CPU tensors,
// false for any other device type (so a `meta` tensor exercises the checks).
bool is_device_tensor(const at::Tensor& t);

// The current device's index and a c10::Device for allocating on it.
int current_device();
c10::Device current_torch_device();

// The GPU whose memory holds a device tensor, as PyTorch names it
// ("cuda:<index>").  ROCm face: the tensor's own device.  Host face: CPU
// tensors carry no GPU index, so a tensor is on the device the platform's
// test hooks placed its storage on (hiphost_testing.place_on_device), and on
// device 0 if it was never placed.  A tensor that is not a device tensor
// (a meta tensor, say) is on its own device in both faces, so the checks
// below refuse it beside GPU tensors.  Module code asks this, never
// `Tensor::device()`, when it compares or guards devices.
c10::Device tensor_device(const at::Tensor& t);

// A tensor argument and the name its entry point gives it in messages.
struct NamedTensor {
  const char* name;
  const at::Tensor& tensor;
};

// Raises unless every defined tensor is on the device of the first defined
// one: "<function>: <name> is on cuda:1, <first name> on cuda:0".  Checks
// only; an entry point calls it before it allocates, launches or writes.
inline void check_same_device(const char* function, std::initializer_list<NamedTensor> tensors);

// Raises unless every defined tensor is on the current device:
// "<function>: <name> is on cuda:1, but the current device is cuda:0".  For
// entry points whose state belongs to the current device (a communicator,
// opened peer memory), which refuse instead of guarding.
inline void check_on_current_device(const char* function,
                                    std::initializer_list<NamedTensor> tensors);

// PyTorch's current stream of the current device.
hipStream_t current_stream();

// Properties of the current device (re-read on every call) and PyTorch's
// warp size of the current device.
const hipDeviceProp_t* current_device_properties();
int warp_size();

// The constant rate of wall_clock64() on the current device, in kHz
// (hipDeviceAttributeWallClockRate; where the runtime cannot report it, the
// 100 MHz of gfx906/gfx908's s_memrealtime in the ROCm face, 0 in the host
// face).
// clock64() counts core-clock cycles, whose rate changes at run time: a
// kernel that measures time counts wall_clock64() ticks at this rate.
int wall_clock_rate_khz();

// at::cuda::detail::canUse32BitIndexMath: every element addressable with a
// signed offset not above `max_elem`.
bool can_use_32bit_index_math(const at::Tensor& t, int64_t max_elem = INT32_MAX);

// Makes the device of a tensor (`tensor_device`) current for the guard's
// lifetime and restores the previous one on every path out (a no-op for an
// undefined tensor or one not on a GPU).  A failing device query or switch
// raises, with the current device as it was; a failing restore warns.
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

// ---- BLAS ---------------------------------------------------------------------
// The calling thread's BLAS handle of the current device (one per thread
// and device, as PyTorch keeps its own), bound to the current stream
// (hipblasSetStream) before it is returned.
hipblasHandle_t current_blas_handle();

// The name of a hipBLAS status, e.g. "HIPBLAS_STATUS_INVALID_VALUE".
inline const char* blas_status_name(hipblasStatus_t status) {
  switch (status) {
    case HIPBLAS_STATUS_SUCCESS: return "HIPBLAS_STATUS_SUCCESS";
    case HIPBLAS_STATUS_NOT_INITIALIZED: return "HIPBLAS_STATUS_NOT_INITIALIZED";
    case HIPBLAS_STATUS_ALLOC_FAILED: return "HIPBLAS_STATUS_ALLOC_FAILED";
    case HIPBLAS_STATUS_INVALID_VALUE: return "HIPBLAS_STATUS_INVALID_VALUE";
    case HIPBLAS_STATUS_MAPPING_ERROR: return "HIPBLAS_STATUS_MAPPING_ERROR";
    case HIPBLAS_STATUS_EXECUTION_FAILED: return "HIPBLAS_STATUS_EXECUTION_FAILED";
    case HIPBLAS_STATUS_INTERNAL_ERROR: return "HIPBLAS_STATUS_INTERNAL_ERROR";
    case HIPBLAS_STATUS_NOT_SUPPORTED: return "HIPBLAS_STATUS_NOT_SUPPORTED";
    case HIPBLAS_STATUS_ARCH_MISMATCH: return "HIPBLAS_STATUS_ARCH_MISMATCH";
    case HIPBLAS_STATUS_HANDLE_IS_NULLPTR: return "HIPBLAS_STATUS_HANDLE_IS_NULLPTR";
    case HIPBLAS_STATUS_INVALID_ENUM: return "HIPBLAS_STATUS_INVALID_ENUM";
    case HIPBLAS_STATUS_UNKNOWN: return "HIPBLAS_STATUS_UNKNOWN";
    default: return "<unknown>";
  }
}

// ---- the device generator ------------------------------------------------------
// PyTorch's default GPU generator of the current device: Philox seed and
// offset, one state per device shared by every module of the process (a
// reservation on one device never moves another's).  The offset counts
// 32-bit random values per thread and stays a multiple of 4.
//
// Reserves `increment` values per thread (rounded up to a multiple of 4)
// under the generator's mutex: returns (seed, offset before the increment).
// Raises, reserving nothing, where a seeding call still to be applied
// carries a seed PyTorch's generators refuse.
std::pair<uint64_t, uint64_t> philox_engine_inputs(uint64_t increment);
// The same reservation as the state a kernel takes (Philox seed and offset;
// see philox::unpack in csrc/philox_hip.h for how a kernel reads it).
at::PhiloxCudaState philox_cuda_state(uint64_t increment);

// at::_fused_dropout(self, keep_prob) with no generator: the result (kept
// elements times 1 / keep_prob, dropped ones 0) and the uint8 mask of kept
// elements (1 kept, 0 dropped), both contiguous, drawing from the device
// generator.  keep_prob must lie in (0, 1].
std::tuple<at::Tensor, at::Tensor> fused_dropout(const at::Tensor& self, double keep_prob);

inline void check_same_device(const char* function, std::initializer_list<NamedTensor> tensors) {
  const NamedTensor* first = nullptr;
  c10::Device device(c10::DeviceType::CUDA, 0);
  for (const NamedTensor& t : tensors) {
    if (!t.tensor.defined()) continue;
    const c10::Device here = tensor_device(t.tensor);
    if (first == nullptr) {
      first = &t;
      device = here;
    } else {
      TORCH_CHECK(here == device, function, ": ", t.name, " is on ", here, ", ", first->name, " on ",
                  device);
    }
  }
}

inline void check_on_current_device(const char* function,
                                    std::initializer_list<NamedTensor> tensors) {
  const c10::Device current(c10::DeviceType::CUDA, static_cast<c10::DeviceIndex>(current_device()));
  for (const NamedTensor& t : tensors) {
    if (!t.tensor.defined()) continue;
    const c10::Device here = tensor_device(t.tensor);
    TORCH_CHECK(here == current, function, ": ", t.name, " is on ", here,
                ", but the current device is ", current);
  }
}

}  // namespace torch_hip

// Calls a hipBLAS function and raises unless it returns success:
// "CUDA error: <status name> when calling `<the call as written>`", located
// at this source, function and line.
#define TORCH_HIPBLAS_CHECK(EXPR)                                                        \
  do {                                                                                   \
    const hipblasStatus_t torch_hip_blas_status_ = EXPR;                                 \
    if (C10_UNLIKELY(torch_hip_blas_status_ != HIPBLAS_STATUS_SUCCESS)) {                \
      ::c10::detail::torchCheckFail(                                                     \
          __func__, __FILE__, static_cast<uint32_t>(__LINE__),                           \
          ::c10::str("CUDA error: ", ::torch_hip::blas_status_name(torch_hip_blas_status_), \
                     " when calling `" #EXPR "`"));                                      \
    }                                                                                    \
  } while (0)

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
