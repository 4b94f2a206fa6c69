# Fused index-multiply over two-dimensional rows.
add_hip_module(wexomir
  BINDING contrib/csrc/index_mul_2d/index_mul_2d_cuda.cpp
  KERNELS contrib/csrc/index_mul_2d/index_mul_2d_hip_kernel.hip)
