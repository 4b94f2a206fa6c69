// Test-only module `hiphost_placement`: places a tensor's storage on a
// device (the bridge's host face, placement.h), so that one process can
// drive several devices with CPU tensors.  Reached through
// `hiphost_testing.place_on_device`, which imports it on first use: it is
// the one test hook that needs PyTorch, and hiphost_testing stays without.
#include <torch/extension.h>

#include "bridge/host/placement.h"

PYBIND11_MODULE(hiphost_placement, m) {
  m.def("place_on_device", &torch_hip::testing::place_on_device, pybind11::arg("tensor"),
        pybind11::arg("index"));
}
