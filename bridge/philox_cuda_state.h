// at::PhiloxCudaState, the random state a dropout kernel takes: PyTorch's
// raw definition (which has no include guard of its own), included once.
#pragma once

#include <cstdint>

#include <ATen/cuda/detail/PhiloxCudaStateRaw.cuh>
