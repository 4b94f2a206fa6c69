// The PyTorch bridge, ROCm face: thin forwarding to PyTorch's HIP backend
// for a build against a HIP build of PyTorch on a real GPU.  Not compiled in
// the host build.
#include "bridge/torch_hip.h"

#include <ATen/hip/HIPContext.h>
#include <ATen/hip/detail/IndexUtils.cuh>
#include <c10/hip/HIPException.h>
#include <c10/hip/HIPGuard.h>

namespace torch_hip {

bool is_device_tensor(const at::Tensor& t) { return t.is_cuda(); }

int current_device() { return c10::hip::current_device(); }

c10::Device current_torch_device() { return c10::Device(c10::DeviceType::CUDA, current_device()); }

hipStream_t current_stream() { return at::hip::getCurrentHIPStream().stream(); }

const hipDeviceProp_t* current_device_properties() { return at::hip::getCurrentDeviceProperties(); }

int warp_size() { return at::hip::warp_size(); }

bool can_use_32bit_index_math(const at::Tensor& t, int64_t max_elem) {
  return at::hip::detail::canUse32BitIndexMath(t, max_elem);
}

OptionalDeviceGuard::OptionalDeviceGuard(const at::Tensor& t) {
  if (t.defined() && t.is_cuda()) {
    previous_ = current_device();
    c10::hip::set_device(t.get_device());
  }
}

OptionalDeviceGuard::OptionalDeviceGuard(c10::optional<c10::Device> device) {
  if (device.has_value() && device->is_cuda()) {
    previous_ = current_device();
    c10::hip::set_device(device->index());
  }
}

OptionalDeviceGuard::~OptionalDeviceGuard() {
  if (previous_ >= 0) c10::hip::set_device(previous_);
}

void raise_hip_error(hipError_t error, const char* file, const char* function, uint32_t line) {
  (void)hipGetLastError();
  ::c10::detail::torchCheckFail(function, file, line,
                                ::c10::str("HIP error: ", hipGetErrorString(error)));
}

}  // namespace torch_hip
