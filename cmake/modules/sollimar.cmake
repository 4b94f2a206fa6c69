# Softmax cross entropy with label smoothing.
add_hip_module(sollimar
  BINDING contrib/csrc/xentropy/interface.cpp
  KERNELS contrib/csrc/xentropy/xentropy_kernel.hip)
