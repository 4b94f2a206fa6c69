# Module merovik: fused Adam steps, undo, finite check and e5m2 casts.
add_hip_module(merovik
  BINDING contrib/csrc/optimizers/merovik.cpp
  KERNELS contrib/csrc/optimizers/fused_adam_hip_kernel.hip)

# Test-only: the multi-tensor engine driven by a probe functor that reports
# each block's chunk frame (tests/merovik).
add_hip_module(multi_tensor_probe
  BINDING tests/merovik/multi_tensor_probe.cpp)
