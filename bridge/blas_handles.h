// The BLAS handles behind torch_hip::current_blas_handle(), one form for both
// faces of the bridge (included by bridge/host/blas.cpp and
// bridge/rocm/torch_hip.cpp only; module code calls current_blas_handle()).
//
// One hipBLAS handle per (thread, device), as PyTorch keeps its own: threads
// that run GEMMs on one device on different streams never share a handle,
// nor the workspace and stream binding it carries.  A handle is made on the
// device current when its thread first asks there (hipblasCreate binds it
// to that device).  When a thread ends its handles go back to a pool of
// their device, from which later threads take theirs before making new
// ones; none is destroyed, as PyTorch's live as long as the process.
#pragma once

#include <cstddef>
#include <mutex>
#include <vector>

#include "bridge/torch_hip.h"

namespace torch_hip {
namespace blas_handles {

// Handles of ended threads, by device.  Never destroyed: threads may end
// (and return their handles) while the process exits.
struct Pool {
  std::mutex mu;
  std::vector<std::vector<hipblasHandle_t>> idle;

  static Pool& get() {
    static Pool* pool = new Pool;
    return *pool;
  }

  hipblasHandle_t take(int device) {
    std::lock_guard<std::mutex> lock(mu);
    if (idle.size() <= static_cast<size_t>(device) || idle[device].empty()) return nullptr;
    const hipblasHandle_t handle = idle[device].back();
    idle[device].pop_back();
    return handle;
  }

  void give_back(int device, hipblasHandle_t handle) {
    std::lock_guard<std::mutex> lock(mu);
    if (idle.size() <= static_cast<size_t>(device)) idle.resize(device + 1);
    idle[device].push_back(handle);
  }
};

// The handles of one thread, by device.
struct ThreadHandles {
  std::vector<hipblasHandle_t> by_device;

  ~ThreadHandles() {
    for (size_t device = 0; device < by_device.size(); ++device) {
      if (by_device[device] != nullptr) {
        Pool::get().give_back(static_cast<int>(device), by_device[device]);
      }
    }
  }
};

// The calling thread's handle of the current device, bound to the current
// stream.
inline hipblasHandle_t of_this_thread() {
  thread_local ThreadHandles mine;
  const int device = current_device();
  if (mine.by_device.size() <= static_cast<size_t>(device)) {
    mine.by_device.resize(device + 1, nullptr);
  }
  hipblasHandle_t& handle = mine.by_device[device];
  if (handle == nullptr) handle = Pool::get().take(device);
  if (handle == nullptr) TORCH_HIPBLAS_CHECK(hipblasCreate(&handle));
  TORCH_HIPBLAS_CHECK(hipblasSetStream(handle, current_stream()));
  return handle;
}

}  // namespace blas_handles
}  // namespace torch_hip
