# NHWC group batch norm: training and inference forward, backward (plain,
# ReLU, residual add + ReLU), occupancy queries, and the memory-handle
# registry for exchange buffers of other processes.  Logs through glog: the
# library Debian's PyTorch links; PyTorch's wheels are built without it, so a
# ROCm build takes glog's own package (0.7 and later want its compile
# definitions, which LIBRARIES passes on to hipcc).
find_package(glog REQUIRED)
add_hip_module(tuvo
  BINDING contrib/csrc/groupbn/interface.cpp
  KERNELS contrib/csrc/groupbn/batch_norm.hip
          contrib/csrc/groupbn/batch_norm_add_relu.hip
  SOURCES contrib/csrc/groupbn/ipc.cpp
  LIBRARIES glog::glog)

# Test-only: raw device memory and memory handles for the exchange buffers of
# the multi-process tests, and the group exchange driven on its own
# (tests/tuvo).
set_source_files_properties(tests/tuvo/exchange_probe.hip PROPERTIES LANGUAGE CXX COMPILE_OPTIONS "-xc++")
add_hip_module(tuvo_testing
  BINDING tests/tuvo/tuvo_testing.cpp
  SOURCES tests/tuvo/exchange_probe.hip)
