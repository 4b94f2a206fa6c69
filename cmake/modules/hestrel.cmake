# Fused LAMB: the LAMB step and the multi-tensor L2 / max norms it builds on.
add_hip_module(hestrel
  BINDING contrib/csrc/optimizers/hestrel.cpp
  KERNELS csrc/multi_tensor_l2norm_kernel.hip
          contrib/csrc/optimizers/fused_lamb_hip_kernel.hip)

# Test-only: the norms' native functions bound for the Python tests
# (tests/hestrel), from the same source.
add_hip_module(hestrel_native_testing
  BINDING tests/hestrel/native_testing.cpp
  SOURCES csrc/multi_tensor_l2norm_kernel.hip)
