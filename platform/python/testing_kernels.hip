// Kernels of the test-only module `hiphost_testing`: small, plain HIP, built
// by the host build and the device build alike.
#include <hip/hip_runtime.h>

#include <algorithm>
#include <cstdint>

#include "platform/python/testing_kernels.h"

namespace hiphost_testing {

// out = a + b, one element per thread and grid-stride: no barriers, no
// shared memory, no warp operations.
__global__ void vector_add_kernel(const float* __restrict__ a, const float* __restrict__ b,
                                  float* __restrict__ out, int64_t n) {
  const int64_t stride = static_cast<int64_t>(gridDim.x) * blockDim.x;
  for (int64_t i = static_cast<int64_t>(blockIdx.x) * blockDim.x + threadIdx.x; i < n;
       i += stride) {
    out[i] = a[i] + b[i];
  }
}

hipError_t vector_add(const float* a, const float* b, float* out, int64_t n, int64_t blocks,
                      hipStream_t stream) {
  if (n == 0) return hipSuccess;
  if (blocks <= 0) {
    int device = 0, per_cu = 0;
    hipDeviceProp_t props;
    hipError_t error = hipGetDevice(&device);
    if (error == hipSuccess) error = hipGetDeviceProperties(&props, device);
    if (error == hipSuccess) error = vector_add_blocks_per_cu(&per_cu);
    if (error != hipSuccess) return error;
    // Enough blocks to fill every CU; the grid-stride loop covers the rest.
    const int64_t resident = static_cast<int64_t>(props.multiProcessorCount) * per_cu;
    blocks = std::min<int64_t>((n + kVectorAddThreads - 1) / kVectorAddThreads, resident);
  }
  if (blocks > INT32_MAX) return hipErrorInvalidValue;
  hipLaunchKernelGGL(vector_add_kernel, dim3(static_cast<uint32_t>(blocks)),
                     dim3(kVectorAddThreads), 0, stream, a, b, out, n);
  return hipGetLastError();
}

hipError_t vector_add_blocks_per_cu(int* blocks) {
  return hipOccupancyMaxActiveBlocksPerMultiprocessor(blocks, vector_add_kernel,
                                                      kVectorAddThreads, 0);
}

__global__ void volatile_grid_barrier_kernel(int* arrived) {
  if (threadIdx.x == 0) {
    atomicAdd(arrived, 1);
    while (*reinterpret_cast<volatile int*>(arrived) < static_cast<int>(gridDim.x)) {
    }
  }
  __syncthreads();
}

hipError_t volatile_grid_barrier(int64_t blocks, int threads, int* arrived) {
  int* counter = nullptr;
  hipError_t error = hipMalloc(&counter, sizeof(int));
  if (error != hipSuccess) return error;
  error = hipMemset(counter, 0, sizeof(int));
  if (error == hipSuccess) {
    hipLaunchKernelGGL(volatile_grid_barrier_kernel, dim3(static_cast<unsigned>(blocks)),
                       dim3(static_cast<unsigned>(threads)), 0, nullptr, counter);
    error = hipGetLastError();
  }
  if (error == hipSuccess) error = hipMemcpy(arrived, counter, sizeof(int), hipMemcpyDeviceToHost);
  const hipError_t freed = hipFree(counter);
  return error != hipSuccess ? error : freed;
}

}  // namespace hiphost_testing
