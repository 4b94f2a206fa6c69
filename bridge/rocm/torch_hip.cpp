// The PyTorch bridge, ROCm face: thin forwarding to PyTorch's HIP backend
// for a build against a HIP build of PyTorch on a real GPU.  Not compiled in
// the host build.
//
// A ROCm build of PyTorch installs its GPU headers under ATen/hip and
// c10/hip, produced from the CUDA ones by renaming files, types and calls,
// not namespaces: the device properties, warp size, generator and index
// helpers stay in at::cuda, the stream and device functions are c10::hip's.
#include "bridge/torch_hip.h"

#include <ATen/Functions.h>
#include <ATen/hip/HIPContext.h>
#include <ATen/hip/HIPGeneratorImpl.h>
#include <ATen/hip/detail/IndexUtils.cuh>
#include <c10/hip/HIPException.h>
#include <c10/hip/HIPGuard.h>

#include <mutex>

#include "bridge/blas_handles.h"

namespace torch_hip {

bool is_device_tensor(const at::Tensor& t) { return t.is_cuda(); }

int current_device() { return c10::hip::current_device(); }

c10::Device current_torch_device() { return c10::Device(c10::DeviceType::CUDA, current_device()); }

c10::Device tensor_device(const at::Tensor& t) { return t.device(); }

hipStream_t current_stream() { return c10::hip::getCurrentHIPStream().stream(); }

const hipDeviceProp_t* current_device_properties() { return at::cuda::getCurrentDeviceProperties(); }

int warp_size() { return at::cuda::warp_size(); }

// HIP 5.2's header leaves the query of wall_clock64()'s rate to come; the
// attribute came with the runtimes after it.  Where it cannot be asked, the
// rate is that of gfx906/gfx908's s_memrealtime: a constant 100 MHz
// reference clock, the only targets this build makes code for.
int wall_clock_rate_khz() {
  constexpr int kGfx9RealtimeKhz = 100000;
#if HIP_VERSION_MAJOR > 5 || (HIP_VERSION_MAJOR == 5 && HIP_VERSION_MINOR >= 3)
  int khz = 0;
  if (hipDeviceGetAttribute(&khz, hipDeviceAttributeWallClockRate, current_device()) != hipSuccess ||
      khz <= 0) {
    (void)hipGetLastError();
    return kGfx9RealtimeKhz;
  }
  return khz;
#else
  return kGfx9RealtimeKhz;
#endif
}

bool can_use_32bit_index_math(const at::Tensor& t, int64_t max_elem) {
  return at::cuda::detail::canUse32BitIndexMath(t, max_elem);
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

// A destructor cannot raise: a failure to restore the device is a warning,
// as in PyTorch's guards.
OptionalDeviceGuard::~OptionalDeviceGuard() {
  if (previous_ < 0) return;
  const hipError_t error = hipSetDevice(previous_);
  if (error != hipSuccess) {
    (void)hipGetLastError();
    TORCH_WARN("HIP warning: ", hipGetErrorString(error));
  }
}

void raise_hip_error(hipError_t error, const char* file, const char* function, uint32_t line) {
  (void)hipGetLastError();
  ::c10::detail::torchCheckFail(function, file, line,
                                ::c10::str("HIP error: ", hipGetErrorString(error)));
}

// PyTorch's own BLAS handle on ROCm is a rocBLAS handle; the modules call
// hipBLAS, so the bridge keeps hipBLAS handles as PyTorch keeps its own: one
// per thread and device (bridge/blas_handles.h, shared with the host face).
hipblasHandle_t current_blas_handle() { return blas_handles::of_this_thread(); }

std::pair<uint64_t, uint64_t> philox_engine_inputs(uint64_t increment) {
  auto gen = at::cuda::detail::getDefaultCUDAGenerator();
  std::lock_guard<std::mutex> lock(gen.mutex());
  return at::check_generator<at::CUDAGeneratorImpl>(gen)->philox_engine_inputs(increment);
}

at::PhiloxCudaState philox_cuda_state(uint64_t increment) {
  auto gen = at::cuda::detail::getDefaultCUDAGenerator();
  std::lock_guard<std::mutex> lock(gen.mutex());
  return at::check_generator<at::CUDAGeneratorImpl>(gen)->philox_cuda_state(increment);
}

std::tuple<at::Tensor, at::Tensor> fused_dropout(const at::Tensor& self, double keep_prob) {
  TORCH_CHECK(keep_prob > 0 && keep_prob <= 1,
              "fused_dropout: the keep probability must lie in (0, 1], got ", keep_prob);
  return at::_fused_dropout(self, keep_prob);
}

}  // namespace torch_hip
