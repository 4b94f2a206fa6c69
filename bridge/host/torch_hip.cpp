// The PyTorch bridge, host face: a CPU build of PyTorch over the host
// platform layer.  CPU tensors play the device tensors; the current device
// and its properties come from the platform layer.
#include "bridge/torch_hip.h"

#include <limits>
#include <string>

namespace torch_hip {

bool is_device_tensor(const at::Tensor& t) { return t.device().type() == c10::DeviceType::CPU; }

int current_device() {
  int device = 0;
  hipGetDevice(&device);
  return device;
}

c10::Device current_torch_device() { return c10::Device(c10::DeviceType::CPU); }

// PyTorch's current stream is the default one; asking for it asks the
// runtime for the current device first, as the GPU build's lookup does, so
// that a launch check placed after it reads that call's status here too.
hipStream_t current_stream() {
  (void)current_device();
  return nullptr;
}

const hipDeviceProp_t* current_device_properties() {
  static thread_local hipDeviceProp_t props;
  hipGetDeviceProperties(&props, current_device());
  return &props;
}

int warp_size() { return current_device_properties()->warpSize; }

int wall_clock_rate_khz() {
  int khz = 0;
  if (hipDeviceGetAttribute(&khz, hipDeviceAttributeWallClockRate, current_device()) != hipSuccess) {
    (void)hipGetLastError();
    return 0;
  }
  return khz;
}

bool can_use_32bit_index_math(const at::Tensor& t, int64_t max_elem) {
  const int64_t elements = t.numel();
  if (elements >= max_elem) return false;
  if (elements == 0) return max_elem > 0;
  int64_t offset = 0;
  const int64_t linear_id = elements - 1;
  int64_t remaining = linear_id;
  for (int i = t.dim() - 1; i >= 0; --i) {
    const int64_t size = t.size(i);
    const int64_t index = remaining % size;
    remaining /= size;
    offset += index * t.stride(i);
    if (offset >= max_elem) return false;
  }
  return true;
}

namespace {

// A device call of the guard failed: raises as the other HIP checks do,
// naming the call ("HIP error: <text> when calling `hipSetDevice(1)`").
[[noreturn]] void raise_guard_error(hipError_t error, const std::string& call,
                                    const char* function, uint32_t line) {
  (void)hipGetLastError();
  ::c10::detail::torchCheckFail(function, __FILE__, line,
                                ::c10::str("HIP error: ", hipGetErrorString(error),
                                           " when calling `", call, "`"));
}

// Makes `device` current and returns the device that was, or raises with
// the current device left as it was.
int exchange_device(int device) {
  int previous = -1;
  const hipError_t got = hipGetDevice(&previous);
  if (got != hipSuccess) raise_guard_error(got, "hipGetDevice(&previous)", __func__, __LINE__);
  const hipError_t set = hipSetDevice(device);
  if (set != hipSuccess) {
    raise_guard_error(set, ::c10::str("hipSetDevice(", device, ")"), __func__, __LINE__);
  }
  return previous;
}

}  // namespace

// The tensor's device is the one its storage was placed on (placement.cpp).
OptionalDeviceGuard::OptionalDeviceGuard(const at::Tensor& t) {
  if (t.defined() && is_device_tensor(t)) previous_ = exchange_device(tensor_device(t).index());
}

// A GPU device (as tensor_device names them) with an index becomes current.
OptionalDeviceGuard::OptionalDeviceGuard(c10::optional<c10::Device> device) {
  if (device.has_value() && device->is_cuda() && device->has_index()) {
    previous_ = exchange_device(device->index());
  }
}

// A destructor cannot raise: a failure to restore the device is a warning,
// as in PyTorch's guards.
OptionalDeviceGuard::~OptionalDeviceGuard() {
  if (previous_ < 0) return;
  const hipError_t error = hipSetDevice(previous_);
  if (error != hipSuccess) {
    (void)hipGetLastError();
    TORCH_WARN("HIP warning: ", hipGetErrorString(error), " when calling `hipSetDevice(",
               previous_, ")`");
  }
}

void raise_hip_error(hipError_t error, const char* file, const char* function, uint32_t line) {
  (void)hipGetLastError();
  ::c10::detail::torchCheckFail(function, file, line,
                                ::c10::str("HIP error: ", hipGetErrorString(error)));
}

}  // namespace torch_hip
