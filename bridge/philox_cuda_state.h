// at::PhiloxCudaState, the random state a dropout kernel takes.  Through
// PyTorch's generator header, which guards the raw definition (the raw
// header itself has no include guard).
#pragma once

#include <ATen/cuda/CUDAGeneratorImpl.h>
