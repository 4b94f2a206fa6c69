// The PyTorch bridge, host face: the BLAS handle.  A CPU build of PyTorch
// has none, so the bridge keeps one hipBLAS handle per device for the
// process (made on first use, never destroyed: PyTorch's own handles live
// as long).
#include <mutex>
#include <vector>

#include "bridge/torch_hip.h"

namespace torch_hip {

hipblasHandle_t current_blas_handle() {
  static std::mutex mu;
  static std::vector<hipblasHandle_t> handles;
  const int device = current_device();
  hipblasHandle_t handle = nullptr;
  {
    std::lock_guard<std::mutex> lock(mu);
    if (handles.size() <= static_cast<size_t>(device)) handles.resize(device + 1, nullptr);
    if (handles[device] == nullptr) {
      TORCH_HIPBLAS_CHECK(hipblasCreate(&handles[device]));
    }
    handle = handles[device];
  }
  TORCH_HIPBLAS_CHECK(hipblasSetStream(handle, current_stream()));
  return handle;
}

}  // namespace torch_hip
