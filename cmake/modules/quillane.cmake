# Module quillane: layer norm and RMS norm, forward and backward.
add_hip_module(quillane
  BINDING csrc/layer_norm_cuda.cpp
  KERNELS csrc/layer_norm_hip_kernel.hip)
