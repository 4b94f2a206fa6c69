#include "wait_kernels.h"

// HIP 5.2's header declares wall_clock64() in the device pass only; the
// host pass parses the kernels that call it too.
__device__ long long int wall_clock64();

namespace wait_kernels {

// One more poll, wrapping: a fast loop of plain loads outcounts an int
// within a watchdog's time.
__device__ inline void count_poll(volatile int* count) { *count = int(unsigned(*count) + 1u); }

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
        while (*f == 0) count_poll(count);
      break;
    case kBarriers:
      for (;;) {
        if (threadIdx.x == 0) {
          seen = *f;
          count_poll(count);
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
          count_poll(count);
        }
        if (__shfl(value, 0) != 0) break;
      }
      break;
    case kSleeps:
      if (threadIdx.x == 0)
        while (*f == 0) {
          count_poll(count);
          __builtin_amdgcn_s_sleep(2);
        }
      break;
    case kAtomicLoads:
      if (threadIdx.x == 0)
        while (__hip_atomic_load(flag, __ATOMIC_ACQUIRE, __HIP_MEMORY_SCOPE_AGENT) == 0) count_poll(count);
      break;
    case kSpinLock:
      if (threadIdx.x == 0) {
        while (atomicCAS(flag, 1, 0) != 1) count_poll(count);
        atomicExch(flag, 1);
      }
      break;
    case kExchangeLock:
      if (threadIdx.x == 0) {
        while (atomicExch(flag, 0) != 1) count_poll(count);
        atomicExch(flag, 1);
      }
      break;
    case kLockReleasedByStore:
      if (threadIdx.x == 0) {
        int* lock = polls + gridDim.x;
        for (bool set = false; !set;) {
          while (atomicCAS(lock, 0, 1) != 0) {
          }
          __threadfence();
          set = *f != 0;
          count_poll(count);
          __threadfence();
          *static_cast<volatile int*>(lock) = 0;
        }
      }
      break;
  }
  __syncthreads();
}

__global__ void working_kernel(int loop, unsigned* words, unsigned* data, int n, long long ticks,
                               unsigned long long* done) {
  const long long end = wall_clock64() + ticks;
  const int first = int(blockIdx.x * blockDim.x + threadIdx.x);
  const int stride = int(gridDim.x * blockDim.x);
  unsigned long long operations = 0, loaded = 0;
  float x = float(threadIdx.x);
  int i = first;
  for (int round = 0; wall_clock64() < end; ++round) {
    for (int k = 0; k < 64; ++k, ++operations) {
      unsigned* word = &words[(threadIdx.x + unsigned(round + k)) & 3];
      switch (loop) {
        case kLoadThenCas: {
          unsigned seen = __hip_atomic_load(word, __ATOMIC_RELAXED, __HIP_MEMORY_SCOPE_AGENT);
          unsigned expected;
          do {
            expected = seen;
            seen = atomicCAS(word, expected, expected + 1);
          } while (seen != expected);
          break;
        }
        case kStoreSame:
          if (k & 1) atomicExch(&data[i], 1u);
          else __hip_atomic_store(&data[i], 1u, __ATOMIC_RELAXED, __HIP_MEMORY_SCOPE_AGENT);
          break;
        case kOrSetBit:
          atomicOr(word, 1u);
          break;
        case kLoadInput: {
          const unsigned v = __hip_atomic_load(&data[i], __ATOMIC_RELAXED, __HIP_MEMORY_SCOPE_AGENT);
          loaded += v;
          for (int step = 0; step < 16; ++step) x = x * 0.999f + float(v);
          break;
        }
      }
      i += stride;  // every element before any again, when n and the stride share no factor
      if (i >= n) i -= n;
    }
  }
  if (x < 0) loaded = 0;  // (keeps the compute)
  atomicAdd(&done[0], operations);
  if (loop == kLoadInput) atomicAdd(&done[1], loaded);
}

__global__ void compute_kernel(float* out, int rounds, int work, int slow_every, long long slow_ticks) {
  float x = float(blockIdx.x);
  const bool slow = blockIdx.x % unsigned(slow_every) == 0;
  const int per_round = rounds > 0 ? work / rounds : work;
  for (int round = 0; round < (rounds > 0 ? rounds : 1); ++round) {
    if (threadIdx.x == 0) {
      for (int step = 0; step < per_round; ++step) x = x * 0.9999f + 1.0f;
      if (slow && round == 0) {
        const long long end = wall_clock64() + slow_ticks;
        while (wall_clock64() < end)
          for (int step = 0; step < 1000; ++step) x = x * 0.9999f + 1.0f;
      }
    }
    if (rounds > 0) __syncthreads();
  }
  if (threadIdx.x == 0) out[blockIdx.x] = x;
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
