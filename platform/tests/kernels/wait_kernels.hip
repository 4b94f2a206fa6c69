#include "wait_kernels.h"

namespace wait_kernels {

__global__ void flag_wait_kernel(int* flag, int* polls, int setter, int loop) {
  __shared__ int seen;
  volatile int* f = flag;
  volatile int* count = polls + blockIdx.x;
  if (int(blockIdx.x) == setter) {
    if (threadIdx.x == 0) atomicExch(flag, 1);
    return;
  }
  switch (loop) {
    case kCountWithAtomics:
      while (atomicAdd(flag, 0) == 0) atomicAdd(&polls[blockIdx.x], 1);
      break;
    case kVolatileLoads:
      if (threadIdx.x == 0)
        while (*f == 0) *count = *count + 1;
      break;
    case kBarriers:
      for (;;) {
        if (threadIdx.x == 0) {
          seen = *f;
          *count = *count + 1;
        }
        __syncthreads();
        if (seen != 0) break;
        __syncthreads();
      }
      break;
    case kShuffles:
      for (;;) {
        int value = 0;
        if (threadIdx.x == 0) {
          value = *f;
          *count = *count + 1;
        }
        if (__shfl(value, 0) != 0) break;
      }
      break;
    case kSleeps:
      if (threadIdx.x == 0)
        while (*f == 0) {
          *count = *count + 1;
          __builtin_amdgcn_s_sleep(2);
        }
      break;
    case kAtomicLoads:
      if (threadIdx.x == 0)
        while (__hip_atomic_load(flag, __ATOMIC_ACQUIRE, __HIP_MEMORY_SCOPE_AGENT) == 0) *count = *count + 1;
      break;
  }
  __syncthreads();
}

__global__ void block_chain_kernel(int* done) {
  if (threadIdx.x == 0) {
    const unsigned b = blockIdx.x;
    if (b > 0)
      while (__hip_atomic_load(&done[b - 1], __ATOMIC_ACQUIRE, __HIP_MEMORY_SCOPE_AGENT) == 0) {
      }
    atomicExch(&done[b], 1);
  }
  __syncthreads();
}

__global__ void volatile_grid_barrier_kernel(int* arrived) {
  if (threadIdx.x == 0) {
    atomicAdd(arrived, 1);
    while (*reinterpret_cast<volatile int*>(arrived) < int(gridDim.x)) {
    }
  }
  __syncthreads();
}

__device__ __noinline__ int descend_and_wait(volatile int* flag, unsigned long long* deepest, int depth) {
  volatile char frame[256];
  frame[0] = char(depth);
  frame[255] = char(depth >> 8);
  int found = 0;
  if (depth > 0) {
    found = descend_and_wait(flag, deepest, depth - 1);
  } else {
    *deepest = (unsigned long long)(uintptr_t)&frame[0];
    while ((found = *flag) == 0) {
    }
  }
  return found + frame[0] + frame[255];
}

__global__ void deep_flag_wait_kernel(int* flag, unsigned long long* frames, int depth) {
  if (blockIdx.x + 1 == gridDim.x) {
    atomicExch(flag, 1);
    return;
  }
  volatile int here = 0;
  frames[2 * blockIdx.x] = (unsigned long long)(uintptr_t)&here;
  descend_and_wait(flag, frames + 2 * blockIdx.x + 1, depth);
}

}  // namespace wait_kernels
