# Distributed Adam: the multi-tensor Adam step with per-tensor hyper-parameters.
add_hip_module(corvalt
  BINDING contrib/csrc/optimizers/multi_tensor_distopt_adam.cpp
  KERNELS contrib/csrc/optimizers/multi_tensor_distopt_adam_kernel.hip)
