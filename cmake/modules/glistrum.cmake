# Module glistrum: scaled softmax with the causal (upper-triangular) mask.
add_hip_module(glistrum
  BINDING csrc/brevimor/scaled_upper_triang_masked_softmax.cpp
  KERNELS csrc/brevimor/scaled_upper_triang_masked_softmax_hip.hip)
