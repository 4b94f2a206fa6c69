# Distributed LAMB: compute and apply the update terms.
add_hip_module(trelquin
  BINDING contrib/csrc/optimizers/multi_tensor_distopt_lamb.cpp
  KERNELS contrib/csrc/optimizers/multi_tensor_distopt_lamb_kernel.hip)
