# Test-only: what the bridge keeps per thread and device, and the host
# face's placement of tensors on devices (hiphost_testing.place_on_device),
# bound for the Python tests (tests/bridge).
add_hip_module(torch_hip_testing
  BINDING tests/bridge/torch_hip_testing.cpp)
