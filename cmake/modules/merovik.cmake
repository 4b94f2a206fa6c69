# Module merovik: fused Adam steps, undo, finite check and e5m2 casts.
add_hip_module(merovik
  BINDING contrib/csrc/optimizers/merovik.cpp
  KERNELS contrib/csrc/optimizers/fused_adam_hip_kernel.hip)
