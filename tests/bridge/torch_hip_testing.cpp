// Test-only module torch_hip_testing: the bridge's per-thread, per-device
// state as the Python tests see it.
#include <torch/extension.h>

#include <cstdint>

#include "bridge/torch_hip.h"

PYBIND11_MODULE(torch_hip_testing, m) {
  m.def(
      "current_blas_handle",
      [] { return reinterpret_cast<intptr_t>(torch_hip::current_blas_handle()); },
      "The calling thread's BLAS handle of the current device, as an integer");
}
