// at::PhiloxCudaState, the random state a dropout kernel takes.  Through
// PyTorch's generator header, which guards the raw definition (the raw
// header itself has no include guard).  A ROCm build of PyTorch installs
// that header as ATen/hip/HIPGeneratorImpl.h (and no ATen/cuda one); a CPU
// build as ATen/cuda/CUDAGeneratorImpl.h.  Only one of the two may be seen
// by a source: each defines the state.
#pragma once

#if defined(USE_ROCM)
#include <ATen/hip/HIPGeneratorImpl.h>
#else
#include <ATen/cuda/CUDAGeneratorImpl.h>
#endif
