// Kernels that work on memory shared between processes (see ipc_kernels.h).
#include "ipc_kernels.h"

namespace ipc_kernels {
namespace {

typedef int slot_words __attribute__((vector_size(16)));

__device__ __forceinline__ void store_slot(int* slot, slot_words value) {
  *reinterpret_cast<volatile slot_words*>(slot) = value;
}

__device__ __forceinline__ slot_words load_slot(const int* slot) {
  return *reinterpret_cast<const volatile slot_words*>(slot);
}

__device__ __forceinline__ bool slot_is(slot_words v, const int* pattern) {
  return v[0] == pattern[0] && v[1] == pattern[1] && v[2] == pattern[2] && v[3] == pattern[3];
}

}  // namespace

__global__ void count_kernel(int* counter, unsigned long long* wide, int rounds) {
  for (int i = 0; i < rounds; ++i) {
    __hip_atomic_fetch_add(counter, 1, __ATOMIC_RELAXED, __HIP_MEMORY_SCOPE_SYSTEM);
    __hip_atomic_fetch_add(wide, 2ull, __ATOMIC_RELAXED, __HIP_MEMORY_SCOPE_SYSTEM);
  }
}

__global__ void slot_writer_kernel(int* slot, const int* stop, int* started, int* stores) {
  if (threadIdx.x != 0 || blockIdx.x != 0) return;
  const slot_words a = {kPatternA[0], kPatternA[1], kPatternA[2], kPatternA[3]};
  const slot_words b = {kPatternB[0], kPatternB[1], kPatternB[2], kPatternB[3]};
  int n = 0;
  do {
    store_slot(slot, (n & 1) ? b : a);
    ++n;
    if (n == 1) __hip_atomic_store(started, 1, __ATOMIC_RELEASE, __HIP_MEMORY_SCOPE_SYSTEM);
  } while (__hip_atomic_load(stop, __ATOMIC_ACQUIRE, __HIP_MEMORY_SCOPE_SYSTEM) == 0);
  *stores = n;
}

__global__ void slot_reader_kernel(const int* slot, const int* started, int* stop, int reads,
                                   int* torn) {
  if (threadIdx.x != 0 || blockIdx.x != 0) return;
  while (__hip_atomic_load(started, __ATOMIC_ACQUIRE, __HIP_MEMORY_SCOPE_SYSTEM) == 0) {
  }
  int bad = 0, seen_a = 0, seen_b = 0;
  for (int i = 0; i < reads; ++i) {
    const slot_words v = load_slot(slot);
    if (slot_is(v, kPatternA)) ++seen_a;
    else if (slot_is(v, kPatternB)) ++seen_b;
    else ++bad;
  }
  torn[0] = bad;
  torn[1] = seen_a;
  torn[2] = seen_b;
  __hip_atomic_store(stop, 1, __ATOMIC_RELEASE, __HIP_MEMORY_SCOPE_SYSTEM);
}

__global__ void spin_until_set_kernel(int* flag, int* seen) {
  if (threadIdx.x == 0) {
    while (__hip_atomic_load(flag, __ATOMIC_ACQUIRE, __HIP_MEMORY_SCOPE_AGENT) == 0) {
    }
    *seen = 1;
  } else if (threadIdx.x == blockDim.x - 1) {
    __hip_atomic_store(flag, 1, __ATOMIC_RELEASE, __HIP_MEMORY_SCOPE_AGENT);
  }
}

__global__ void poll_kernel(const int* word, int polls, int* last) {
  if (threadIdx.x != 0 || blockIdx.x != 0) return;
  int v = 0;
  for (int i = 0; i < polls; ++i) v = __hip_atomic_load(word, __ATOMIC_ACQUIRE, __HIP_MEMORY_SCOPE_SYSTEM);
  *last = v;
}

__global__ void add_over_kernel(int* words, int n, int stride, int rounds) {
  const int thread = int(blockIdx.x * blockDim.x + threadIdx.x);
  for (int i = 0; i < rounds; ++i) atomicAdd(&words[(thread + i * stride) % n], 1);
}

__global__ void signal_kernel(int* word, int value) {
  if (threadIdx.x == 0 && blockIdx.x == 0)
    __hip_atomic_store(word, value, __ATOMIC_RELEASE, __HIP_MEMORY_SCOPE_SYSTEM);
}

}  // namespace ipc_kernels
