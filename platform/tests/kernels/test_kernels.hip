// Kernels of the platform tests (see test_kernels.h).
#include "test_kernels.h"

#include <hip/hip_cooperative_groups.h>
#include <hip/hip_fp16.h>

// HIP 5.2's header declares wall_clock64() in the device pass only; the
// host pass parses the kernels that call it too.
__device__ long long int wall_clock64();

namespace test_kernels {

namespace {

__device__ inline unsigned block_threads() { return blockDim.x * blockDim.y * blockDim.z; }

__device__ inline unsigned linear_thread() {
  return threadIdx.x + blockDim.x * (threadIdx.y + blockDim.y * threadIdx.z);
}

__device__ inline unsigned long long linear_block() {
  return blockIdx.x + (unsigned long long)gridDim.x * (blockIdx.y + (unsigned long long)gridDim.y * blockIdx.z);
}

template <class T>
__device__ inline T shuffle(T value, int kind, int arg, int width) {
  switch (kind) {
    case kShuffleUp:
      return __shfl_up(value, (unsigned)arg, width);
    case kShuffleDown:
      return __shfl_down(value, (unsigned)arg, width);
    case kShuffleXor:
      return __shfl_xor(value, arg, width);
    default:
      return __shfl(value, arg, width);
  }
}

}  // namespace

// ---- indices ---------------------------------------------------------------

__global__ void coords_kernel(ThreadCoords* out) {
  ThreadCoords& c = out[linear_block() * block_threads() + linear_thread()];
  c.thread[0] = threadIdx.x;
  c.thread[1] = threadIdx.y;
  c.thread[2] = threadIdx.z;
  c.block[0] = blockIdx.x;
  c.block[1] = blockIdx.y;
  c.block[2] = blockIdx.z;
  c.block_dim[0] = blockDim.x;
  c.block_dim[1] = blockDim.y;
  c.block_dim[2] = blockDim.z;
  c.grid_dim[0] = gridDim.x;
  c.grid_dim[1] = gridDim.y;
  c.grid_dim[2] = gridDim.z;
}

__global__ void add_one_kernel(int* data, int n) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n) data[i] += 1;
}

template <class T, int N>
__global__ void fill_kernel(T* out, T value) {
  const unsigned threads = blockDim.x * blockDim.y * blockDim.z;
  const unsigned block = blockIdx.x + gridDim.x * (blockIdx.y + gridDim.y * blockIdx.z);
  const unsigned thread = threadIdx.x + blockDim.x * (threadIdx.y + blockDim.y * threadIdx.z);
  out[block * threads + thread] = value + T(N);
}
template __global__ void fill_kernel<float, 4>(float*, float);
template __global__ void fill_kernel<int, 7>(int*, int);

// ---- warp operations ---------------------------------------------------------

template <class T>
__global__ void shuffle_kernel(const T* in, T* first, T* second, const int* exit_at, int kind,
                               int arg, int arg_step, int width) {
  const unsigned long long t = linear_block() * block_threads() + linear_thread();
  if (exit_at[t] == 1) return;
  const int lane_arg = arg + arg_step * int(linear_thread() % warpSize);
  const T value = shuffle(in[t], kind, lane_arg, width);
  first[t] = value;
  if (exit_at[t] == 2) return;
  second[t] = shuffle(value, kind, lane_arg, width);
}
template __global__ void shuffle_kernel<int>(const int*, int*, int*, const int*, int, int, int,
                                             int);
template __global__ void shuffle_kernel<float>(const float*, float*, float*, const int*, int, int,
                                               int, int);
template __global__ void shuffle_kernel<double>(const double*, double*, double*, const int*, int,
                                                int, int, int);
template __global__ void shuffle_kernel<unsigned long long>(const unsigned long long*,
                                                            unsigned long long*,
                                                            unsigned long long*, const int*, int,
                                                            int, int, int);

__global__ void vote_kernel(const int* predicate, const int* exited, unsigned long long* ballot,
                            int* any, int* all) {
  const unsigned long long t = linear_block() * block_threads() + linear_thread();
  if (exited[t]) return;
  const int p = predicate[t];
  ballot[t] = __ballot(p);
  any[t] = __any(p);
  all[t] = __all(p);
}

// ---- barriers and shared memory ------------------------------------------------

__global__ void barrier_exit_kernel(const int* exit_at, long long* out, int rounds) {
  __shared__ int slots[1024];
  const unsigned n = blockDim.x;
  const unsigned tid = threadIdx.x;
  const int* exits = exit_at + (unsigned long long)blockIdx.x * n;
  long long sum = 0;
  for (int r = 0; r < rounds; ++r) {
    if (exits[tid] == 2 * r) break;
    slots[tid] = r * 4096 + int(tid);
    __syncthreads();
    const unsigned partner = (tid + 7u * unsigned(r) + 1u) % n;
    if (exits[partner] > 2 * r) sum += slots[partner] - r * 4096 + 1;
    if (exits[tid] == 2 * r + 1) break;
    __syncthreads();
  }
  out[(unsigned long long)blockIdx.x * n + tid] = sum;
}

__global__ void barrier_reduce_kernel(const int* predicate, const int* exit_round, int* out,
                                      int rounds) {
  const unsigned long long total = (unsigned long long)gridDim.x * blockDim.x;
  const unsigned long long t = (unsigned long long)blockIdx.x * blockDim.x + threadIdx.x;
  for (int r = 0; r < rounds; ++r) {
    if (exit_round[t] == r) return;
    const unsigned long long at = r * total + t;
    const int p = predicate[at];
    const int count = __syncthreads_count(p);
    const int all = __syncthreads_and(p);
    const int any = __syncthreads_or(p);
    out[at * 3 + 0] = count;
    out[at * 3 + 1] = all;
    out[at * 3 + 2] = any;
  }
}

template <int kThreads>
__global__ void __launch_bounds__(kThreads) template_bounded_kernel(int* out) {
  if (blockIdx.x == 0) out[threadIdx.x] = int(threadIdx.x) + 1;
}
template __global__ void template_bounded_kernel<192>(int* out);

__global__ __launch_bounds__(320, 2) void bounded_kernel(int* out) {
  if (blockIdx.x == 0) out[threadIdx.x] = int(threadIdx.x) + 1;
}

__global__ void __launch_bounds__(256) static_shared_kernel(int* out, int rotations) {
  __shared__ int tile[256];
  __shared__ int tag;
  const int t = threadIdx.x;
  if (t == 0) tag = blockIdx.x;
  tile[t] = blockIdx.x * 256 + t;
  __syncthreads();
  for (int k = 0; k < rotations; ++k) {
    const int v = tile[(t + 1) % 256];
    __syncthreads();
    tile[t] = v;
    __syncthreads();
  }
  out[blockIdx.x * 256 + t] = tag == int(blockIdx.x) ? tile[t] : -1;
}

__global__ void dynamic_shared_kernel(int* out, int count, int rotations) {
  HIP_DYNAMIC_SHARED(int, buffer);
  constexpr int kMaxPerThread = 16;
  const int t = threadIdx.x;
  const int stride = blockDim.x;
  const int base = blockIdx.x * count;
  for (int i = t; i < count; i += stride) buffer[i] = base + i;
  __syncthreads();
  for (int k = 0; k < rotations; ++k) {
    int held[kMaxPerThread];
    int j = 0;
    for (int i = t; i < count; i += stride) held[j++] = buffer[(i + 1) % count];
    __syncthreads();
    j = 0;
    for (int i = t; i < count; i += stride) buffer[i] = held[j++];
    __syncthreads();
  }
  for (int i = t; i < count; i += stride) out[base + i] = buffer[i];
}

__global__ void cooperative_shared_kernel(int* errors, int dynamic_ints) {
  __shared__ int tile[256];
  HIP_DYNAMIC_SHARED(int, buffer);
  const int b = blockIdx.x;
  for (int i = threadIdx.x; i < 256; i += blockDim.x) tile[i] = b * 7919 + i;
  for (int i = threadIdx.x; i < dynamic_ints; i += blockDim.x) buffer[i] = b * 104729 + i;
  __syncthreads();
  cooperative_groups::this_grid().sync();
  int wrong = 0;
  for (int i = threadIdx.x; i < 256; i += blockDim.x) wrong += tile[i] != b * 7919 + i;
  for (int i = threadIdx.x; i < dynamic_ints; i += blockDim.x) wrong += buffer[i] != b * 104729 + i;
  if (wrong) atomicAdd(errors, wrong);
}

__global__ void dynamic_shared_alignment_kernel(unsigned long long* out) {
  HIP_DYNAMIC_SHARED(float4, vectors);
  if (blockIdx.x == 0 && threadIdx.x == 0) *out = (unsigned long long)vectors % 16;
}

__global__ void publish_kernel(int* out, int value, int barrier) {
  __shared__ int published;
  if (threadIdx.x == 0) published = value;
  if (barrier) __syncthreads();
  out[blockIdx.x * blockDim.x + threadIdx.x] = published;
}

__global__ void publish_after_ballot_kernel(int* out) {
  __shared__ int published[16];
  const unsigned lane = threadIdx.x % 64;
  const unsigned wave = threadIdx.x / 64;
  const unsigned long long voters = __ballot(1);
  if (lane == 63) published[wave] = __popcll(voters);
  out[threadIdx.x] = published[wave];
}

__global__ void fence_interleaving_kernel(int* out) {
  __shared__ int bumps;
  if (threadIdx.x == 0) bumps = 0;
  __syncthreads();
  const int before = bumps;
  bumps = before + 1;
  __threadfence_block();
  out[threadIdx.x] = bumps - before - 1;
}

__global__ void race_pattern_kernel(int* data, int* out, int pattern) {
  __shared__ int word;
  __shared__ unsigned char bytes[1024];
  const unsigned t = threadIdx.x;
  const unsigned b = blockIdx.x;
  switch (pattern) {
    case kBlocksWriteOneWord:
      if (t == 0) data[0] = int(b);
      break;
    case kBlocksAddAtomically:
      atomicAdd(data, 1);
      break;
    case kAtomicThenPlainRead:
      if (t == 0) {
        if (b == 0) atomicAdd(data, 1);
        else out[b] = data[0];
      }
      break;
    case kLastBlockWithFences:
    case kLastBlockWithoutItsFence:
      if (t == 0) {
        data[1 + b] = int(b) + 1;
        __threadfence();
        if (atomicAdd(data, 1) == int(gridDim.x) - 1) {
          if (pattern == kLastBlockWithFences) __threadfence();
          int sum = 0;
          for (unsigned k = 0; k < gridDim.x; ++k) sum += data[1 + k];
          out[0] = sum;
        }
      }
      break;
    case kLanesAfterShuffle:
    case kWavesAfterShuffle: {
      if (t == 0) word = 7;
      const int first = __shfl(int(t) + 1, 0);
      if (t == (pattern == kLanesAfterShuffle ? 5u : 64u)) out[b] = word + first;
      break;
    }
    case kExitedWriter:
      if (t == 0) {
        word = 11;
        return;
      }
      __syncthreads();
      out[b * blockDim.x + t] = word;
      break;
    case kNeighbourBytes:
      bytes[t] = (unsigned char)(t * 3 + b);
      __syncthreads();
      out[b * blockDim.x + t] = bytes[(t + 1) % blockDim.x];
      break;
  }
}

__global__ void half_word_cas_kernel(unsigned short* counters) {
  unsigned short* mine = counters + threadIdx.x % 2;
  unsigned short seen = __hip_atomic_load(mine, __ATOMIC_RELAXED, __HIP_MEMORY_SCOPE_AGENT);
  while (!__hip_atomic_compare_exchange_strong(mine, &seen, (unsigned short)(seen + 1),
                                               __ATOMIC_RELAXED, __ATOMIC_RELAXED,
                                               __HIP_MEMORY_SCOPE_AGENT)) {
  }
}

__global__ void unwritten_shared_kernel(float* static_float, int* static_int,
                                        float* dynamic_float, int dynamic_offset) {
  __shared__ float floats[1024];
  __shared__ int ints[1024];
  HIP_DYNAMIC_SHARED(float, dynamic);
  const unsigned t = threadIdx.x;
  const unsigned at = blockIdx.x * blockDim.x + t;
  static_float[at] = floats[t];
  static_int[at] = ints[t];
  dynamic_float[at] = dynamic[t + dynamic_offset];
  __syncthreads();
  floats[t] = 42.0f;
  ints[t] = 42;
  dynamic[t + dynamic_offset] = 42.0f;
}

__global__ void divergent_barrier_kernel(int* out) {
  if (threadIdx.x % 2) {
    __syncthreads();
    out[threadIdx.x] = 1;
  } else {
    __syncthreads();
    out[threadIdx.x] = 2;
  }
}

__global__ void divergent_shuffle_kernel(float* out) {
  float v = float(threadIdx.x);
  if (threadIdx.x < 32) {
    v = __shfl_xor(v, 1);
  } else {
    v = __shfl_down(v, 1);
  }
  out[threadIdx.x] = v;
}

__global__ void device_math_kernel(const float* in, float* out, int n, int total) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= total) return;
  const float x = in[i % n];
  out[3 * i + 0] = expf(x);
  out[3 * i + 1] = rsqrtf(x);
  out[3 * i + 2] = powf(x, 1.5f);
}

// ---- atomics --------------------------------------------------------------------

__global__ void atomic_contention_kernel(AtomicTotals* totals, int* add_old, int* exch_old,
                                         int* block_counts) {
  __shared__ int block_count;
  if (threadIdx.x == 0) block_count = 0;
  __syncthreads();
  const unsigned t = blockIdx.x * blockDim.x + threadIdx.x;

  add_old[t] = atomicAdd(&totals->add_int, 1);
  atomicAdd(&totals->add_unsigned, 3u);
  atomicAdd(&totals->add_ull, (1ull << 32) + 1);
  atomicAdd(&totals->add_float, 1.0f);
  atomicAdd(&totals->add_double, 0.25);

  int seen = 0;
  for (;;) {
    const int old = atomicCAS(&totals->cas_int, seen, seen + 2);
    if (old == seen) break;
    seen = old;
  }
  unsigned long long seen64 = 0;
  for (;;) {
    const unsigned long long old = atomicCAS(&totals->cas_ull, seen64, seen64 + (1ull << 33) + 1);
    if (old == seen64) break;
    seen64 = old;
  }

  exch_old[t] = atomicExch(&totals->exch_int, int(t) + 1);

  const int key = atomic_key(t);
  atomicMax(&totals->max_int, key);
  atomicMin(&totals->min_int, key);
  atomicMax(&totals->max_unsigned, unsigned(key));
  atomicMin(&totals->min_unsigned, unsigned(key));
  atomicMax(&totals->max_ull, (unsigned long long)unsigned(key) << 24);
  atomicMin(&totals->min_ull, (unsigned long long)unsigned(key) << 24);

  atomicAdd(&block_count, 1);
  __syncthreads();
  if (threadIdx.x == 0) block_counts[blockIdx.x] = block_count;
}

// ---- grid-wide synchronisation -------------------------------------------------

__global__ void grid_sync_kernel(int* slots, int* errors, int rounds) {
  cooperative_groups::grid_group grid = cooperative_groups::this_grid();
  const unsigned blocks = gridDim.x;
  if (!grid.is_valid() || grid.size() != (unsigned long long)blocks * blockDim.x) atomicAdd(errors, 1);
  for (int r = 0; r < rounds; ++r) {
    if (threadIdx.x == 0) slots[blockIdx.x] = int(unsigned(r) * blocks + blockIdx.x);
    grid.sync();
    const unsigned other = (blockIdx.x + unsigned(r) + threadIdx.x) % blocks;
    if (slots[other] != int(unsigned(r) * blocks + other)) atomicAdd(errors, 1);
    grid.sync();
  }
}

__global__ void grid_sync_for_kernel(int* slots, int* errors, int* rounds, long long wall_ticks) {
  cooperative_groups::grid_group grid = cooperative_groups::this_grid();
  const unsigned blocks = gridDim.x;
  const long long until = wall_clock64() + wall_ticks;
  for (unsigned r = 0;; ++r) {
    if (threadIdx.x == 0) slots[blockIdx.x] = int(r * blocks + blockIdx.x);
    if (blockIdx.x == 0 && threadIdx.x == 0) *rounds = wall_clock64() >= until ? int(r + 1) : 0;
    grid.sync();
    const unsigned other = (blockIdx.x + r + threadIdx.x) % blocks;
    if (slots[other] != int(r * blocks + other)) atomicAdd(errors, 1);
    const bool last = *rounds != 0;
    grid.sync();
    if (last) return;
  }
}

__global__ void token_ring_kernel(int* token, int* visits, long long wall_ticks) {
  __shared__ int held;
  const int blocks = int(gridDim.x), b = int(blockIdx.x);
  const long long until = wall_clock64() + wall_ticks;
  for (;;) {
    if (threadIdx.x == 0) {
      int t;
      do {
        t = atomicAdd(token, 0);
      } while (t >= 0 && t % blocks != b);
      if (t >= 0 && wall_clock64() >= until) {
        atomicExch(token, -t - 1);
        t = -1;
      }
      held = t;
    }
    __syncthreads();
    const int t = held;
    __syncthreads();
    if (t < 0) return;
    if (threadIdx.x == 0) {
      ++visits[b];
      atomicExch(token, t + 1);
    }
  }
}

__global__ void shared_word_kernel(int use, int* word, int* total, int* takes, long long wall_ticks) {
  if (threadIdx.x != 0) return;
  const long long until = wall_clock64() + wall_ticks;
  int taken = 0;
  while (wall_clock64() < until) {
    ++taken;
    if (use == kWorkCounter) {
      atomicAdd(word, 1);
      continue;
    }
    while (atomicCAS(word, 0, 1) != 0) {
    }
    __threadfence();
    volatile int* held = total;
    *held = *held + 1;
    __threadfence();
    if (use == kLockReleasedByStore) *static_cast<volatile int*>(word) = 0;
    else atomicExch(word, 0);
  }
  takes[blockIdx.x] = taken;
}

__global__ void rendezvous_kernel(int* counters, int* workspace, int* out, int rounds,
                                  int wait_with_cas, int all_threads_wait) {
  const int blocks = gridDim.x;
  const int b = blockIdx.x;
  for (int r = 0; r < rounds; ++r) {
    int* counter = counters + (r & 1);
    int* part = workspace + (r & 1) * blocks;
    const bool up = ((r >> 1) & 1) == 0;
    const int target = up ? blocks : 0;
    if (threadIdx.x == 0) {
      part[b] = rendezvous_value(r, b);
      __threadfence();
      atomicAdd(counter, up ? 1 : -1);
    }
    if (threadIdx.x == 0 || all_threads_wait) {
      for (;;) {
        const int seen = wait_with_cas ? atomicCAS(counter, target, target) : atomicAdd(counter, 0);
        if (seen == target) break;
      }
      __threadfence();  // what the other blocks published before their count
    }
    __syncthreads();
    if (threadIdx.x == 0) {
      int sum = 0;
      for (int k = 0; k < blocks; ++k) sum += part[k];
      out[r * blocks + b] = sum;
    }
    __syncthreads();
  }
}

// ---- kernels that never finish --------------------------------------------------

__global__ void shared_across_wait_kernel(int* counter, int* errors, int dynamic_ints) {
  __shared__ int tile[256];
  HIP_DYNAMIC_SHARED(int, buffer);
  const int b = blockIdx.x;
  for (int i = threadIdx.x; i < 256; i += blockDim.x) tile[i] = b * 7919 + i;
  for (int i = threadIdx.x; i < dynamic_ints; i += blockDim.x) buffer[i] = b * 104729 + i;
  __syncthreads();
  if (threadIdx.x == 0) {
    atomicAdd(counter, 1);
    while (atomicAdd(counter, 0) < int(gridDim.x)) {
    }
  }
  __syncthreads();
  int wrong = 0;
  for (int i = threadIdx.x; i < 256; i += blockDim.x) wrong += tile[i] != b * 7919 + i;
  for (int i = threadIdx.x; i < dynamic_ints; i += blockDim.x) wrong += buffer[i] != b * 104729 + i;
  if (wrong) atomicAdd(errors, wrong);
}

__global__ void arrival_wait_kernel(int* arrived, int target, int how) {
  __shared__ int seen;
  if (threadIdx.x == 0) atomicAdd(arrived, 1);
  if (how == 2) {
    if (threadIdx.x == 0) {
      while (*reinterpret_cast<volatile int*>(arrived) < target) {
      }
    }
    __syncthreads();
    return;
  }
  for (;;) {
    if (how == 1) {
      int value = threadIdx.x == 0 ? atomicAdd(arrived, 0) : 0;
      value = __shfl(value, 0);
      if (value >= target) break;
    } else {
      if (threadIdx.x == 0) seen = atomicAdd(arrived, 0);
      __syncthreads();
      if (seen >= target) break;
      __syncthreads();
    }
  }
}

__global__ void wave_flag_wait_kernel(int* flag) {
  volatile int* f = flag;
  if (threadIdx.x == 64) *f = 1;
  if (threadIdx.x == 0) {
    while (*f == 0) {
    }
  }
}

__global__ void scattered_add_kernel(int* counters, int adds) {
  for (int i = 0; i < adds; ++i) atomicAdd(&counters[blockIdx.x % 8], 1);
}

__global__ void wait_for_last_block_kernel(int* flag) {
  if (threadIdx.x == 0) {
    if (blockIdx.x == gridDim.x - 1) {
      atomicExch(flag, 1);
    } else {
      while (atomicAdd(flag, 0) == 0) {
      }
    }
  }
  __syncthreads();
}

__global__ void wait_then_add_kernel(int* flag, int value) {
  if (threadIdx.x == 0) {
    while (atomicAdd(flag, 0) != value) {
    }
    atomicAdd(flag, 1);
  }
}

__global__ void never_arriving_kernel(int* counter) {
  if (threadIdx.x == 0) {
    const int target = int(gridDim.x) + 1;
    atomicAdd(counter, 1);
    while (atomicCAS(counter, target, target) != target) {
    }
  }
  __syncthreads();
}

__global__ void grid_sync_straggler_kernel(int* flag) {
  if (blockIdx.x == 0 && threadIdx.x == 0) {
    while (atomicAdd(flag, 0) == 0) {
    }
  }
  cooperative_groups::this_grid().sync();
}

__global__ void in_block_deadlock_kernel(int* unused) {
  (void)unused;
  __shared__ int ready;
  if (threadIdx.x == 0) ready = 0;
  __syncthreads();
  if (threadIdx.x == 0) {
    while (atomicAdd(&ready, 0) == 0) {
    }
  } else {
    __syncthreads();
    if (threadIdx.x == 1) atomicExch(&ready, 1);
  }
}

__global__ void grid_sync_outside_cooperative_kernel(int* unused) {
  (void)unused;
  cooperative_groups::this_grid().sync();
}

// ---- half precision -------------------------------------------------------------

__global__ void half_convert_kernel(const float* in, unsigned short* bits, float* back, int n) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= n) return;
  const __half h = __float2half(in[i]);
  bits[i] = __half_as_ushort(h);
  back[i] = __half2float(h);
}

__global__ void half_arithmetic_kernel(const unsigned short* a, const unsigned short* b,
                                       const unsigned short* c, unsigned short* sum,
                                       unsigned short* product, unsigned short* fma, int n) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= n) return;
  const __half x = __ushort_as_half(a[i]);
  const __half y = __ushort_as_half(b[i]);
  const __half z = __ushort_as_half(c[i]);
  sum[i] = __half_as_ushort(__hadd(x, y));
  product[i] = __half_as_ushort(__hmul(x, y));
  fma[i] = __half_as_ushort(__hfma(x, y, z));
}

__global__ void clock_reads_kernel(long long wall_ticks, long long* ticks) {
  if (threadIdx.x != 0 || blockIdx.x != 0) return;
  const long long c0 = clock(), u0 = __clock(), v0 = __clock64();
  const long long until = wall_clock64() + wall_ticks;
  while (wall_clock64() < until) {
  }
  const long long c1 = clock(), u1 = __clock(), v1 = __clock64();
  ticks[0] = c1 - c0;
  ticks[1] = u1 - u0;
  ticks[2] = v1 - v0;
}

__global__ void sleep_until_set_kernel(int* flag, int* seen) {
  volatile int* f = flag;
  if (threadIdx.x == 0) {
    while (*f == 0) __builtin_amdgcn_s_sleep(1);
    *seen = 1;
  } else if (threadIdx.x == blockDim.x - 1) {
    *f = 1;
  }
}

long long host_clock_of_kernel_source() { return clock(); }

}  // namespace test_kernels
