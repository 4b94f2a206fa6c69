# Module fennox: scaled softmax with an explicit byte mask.
add_hip_module(fennox
  BINDING csrc/brevimor/scaled_masked_softmax.cpp
  KERNELS csrc/brevimor/scaled_masked_softmax_hip.hip)
