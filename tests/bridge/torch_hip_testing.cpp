// Test-only module torch_hip_testing: the bridge's per-thread, per-device
// state as the Python tests see it, and the host face's placement of a
// tensor's storage on a device (bridge/host/placement.h), so that one
// process can drive several devices with CPU tensors; tests reach the
// placement through `hiphost_testing.place_on_device`, which imports this
// module on first use (hiphost_testing itself needs no PyTorch).
#include <torch/extension.h>

#include <cstdint>
#include <thread>

#include "bridge/host/placement.h"
#include "bridge/torch_hip.h"

PYBIND11_MODULE(torch_hip_testing, m) {
  m.def(
      "current_blas_handle",
      [] { return reinterpret_cast<intptr_t>(torch_hip::current_blas_handle()); },
      "The calling thread's BLAS handle of the current device, as an integer");
  m.def("place_on_device", &torch_hip::testing::place_on_device, pybind11::arg("tensor"),
        pybind11::arg("index"),
        "Places the tensor's storage on device `index` (hiphost_testing.place_on_device)");
  m.def(
      "bridge_calls_without_gil",
      [](const at::Tensor& t, int rounds) {
        pybind11::gil_scoped_release released;
        for (int i = 0; i < rounds; ++i) {
          torch_hip::testing::place_on_device(t, 0);
          const torch_hip::OptionalDeviceGuard guard(t);
        }
        (void)torch_hip::philox_engine_inputs(4);
        std::thread([] { (void)torch_hip::current_blas_handle(); }).join();
      },
      pybind11::arg("tensor"), pybind11::arg("rounds"),
      "With the GIL released, as a module call that releases it would: places the tensor on "
      "device 0 and guards its device `rounds` times, then reserves dropout numbers and takes "
      "a new thread's BLAS handle");
}
