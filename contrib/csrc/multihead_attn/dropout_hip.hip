// Element-wise dropout kernels of the attention module and their launchers
// (see dropout_hip.h).
//
// Element loop: with T threads in the grid, thread t runs iterations base =
// t, t + 4T, ... below ((n - 1) / 4T + 1) * 4T; an iteration handles the
// elements base + k * T (k = 0..3) that lie below n, reading them all before
// writing any.  The dropout kernels draw four Philox4x32-10 words per
// iteration (the stream of rocRAND's engine with state (seed, t, offset),
// recomputed from the iteration number rather than carried), also when some
// of its elements lie beyond n; a word w becomes the uniform value
// u = w * 2^-32 + 2^-32 in (0, 1] (one fused multiply-add), and the k-th
// value belongs to the k-th element.
#include "contrib/csrc/multihead_attn/dropout_hip.h"

#include <hip/hip_fp16.h>
#include <hip/hip_runtime.h>

#include <algorithm>
#include <utility>

#include "bridge/torch_hip.h"
#include "csrc/philox_hip.h"

namespace {

constexpr int kDropoutBlockThreads = 256;
constexpr int kElementsPerIteration = 4;

struct ElementLoop {
  unsigned threads;  // T
  unsigned thread;   // t
  unsigned rounded;  // iterations end here
};

__device__ __forceinline__ ElementLoop element_loop(unsigned n) {
  const unsigned threads = gridDim.x * blockDim.x;
  const unsigned step = threads * kElementsPerIteration;
  return {threads, blockIdx.x * blockDim.x + threadIdx.x, ((n - 1) / step + 1) * step};
}

// The random values of one thread: what rocRAND's Philox4x32-10 engine,
// initialised from (seed, t, offset), returns from its q-th four-value call,
// recomputed from q instead of carried in an engine state.  The engine's
// block b is Philox4x32-10 of counter (offset / 4 + b, t); call q returns
// words s .. 3 of block q and words 0 .. s - 1 of block q + 1, s = offset % 4
// (the same for every thread, so the branch on it never diverges).
struct ThreadStream {
  uint64_t seed;
  uint64_t subsequence;
  uint64_t first_block;
  unsigned skip;  // s
};

__device__ __forceinline__ ThreadStream thread_stream(std::pair<uint64_t, uint64_t> seeds,
                                                      unsigned thread) {
  return {seeds.first, thread, seeds.second / 4, static_cast<unsigned>(seeds.second % 4)};
}

// Bit k: whether word k of block b keeps its element, u = w * 2^-32 + 2^-32
// (one fused multiply-add) <= keep_prob.
__device__ __forceinline__ unsigned block_keeps(const ThreadStream& stream, uint64_t b,
                                                float keep_prob) {
  const uint4 words = philox::philox4x32<10>(stream.seed, stream.subsequence, b);
  const unsigned w[4] = {words.x, words.y, words.z, words.w};
  unsigned keeps = 0;
#pragma unroll
  for (int k = 0; k < 4; ++k) {
    keeps |= static_cast<unsigned>(fmaf(static_cast<float>(w[k]), 0x1p-32f, 0x1p-32f) <=
                                   keep_prob)
             << k;
  }
  return keeps;
}

// Bit k: whether element k of iteration q is kept.  Each block's words are
// turned into flags at once, so only flags live across the second block.
__device__ __forceinline__ unsigned kept_flags(const ThreadStream& stream, unsigned q,
                                               float keep_prob) {
  const uint64_t b = stream.first_block + q;
  const unsigned keeps = block_keeps(stream, b, keep_prob);
  if (stream.skip == 0) return keeps;
  const unsigned next = block_keeps(stream, b + 1, keep_prob);
  return ((keeps >> stream.skip) | (next << (4 - stream.skip))) & 0xFu;
}

__global__ void vorn_fused_dropout_kernel(const __half* src, __half* dst, uint8_t* mask,
                                          unsigned n, float keep_prob,
                                          std::pair<uint64_t, uint64_t> seeds) {
  const ElementLoop loop = element_loop(n);
  const ThreadStream stream = thread_stream(seeds, loop.thread);
  const float r = 1.0f / keep_prob;
  unsigned q = 0;
  for (unsigned base = loop.thread; base < loop.rounded; base += loop.threads * 4, ++q) {
    const unsigned kept = kept_flags(stream, q, keep_prob);
    float x[4];
#pragma unroll
    for (int k = 0; k < 4; ++k) {
      const unsigned e = base + k * loop.threads;
      x[k] = e < n ? __half2float(src[e]) : 0.0f;
    }
#pragma unroll
    for (int k = 0; k < 4; ++k) {
      const unsigned e = base + k * loop.threads;
      if (e >= n) continue;
      const bool keep = (kept >> k) & 1;
      dst[e] = __float2half((static_cast<float>(keep) * x[k]) * r);
      mask[e] = keep ? 1 : 0;
    }
  }
}

__global__ void vorn_dropout_add_kernel(const __half* src, const __half* residual, __half* dst,
                                        uint8_t* mask, unsigned n, float keep_prob,
                                        std::pair<uint64_t, uint64_t> seeds) {
  const ElementLoop loop = element_loop(n);
  const ThreadStream stream = thread_stream(seeds, loop.thread);
  const float r = 1.0f / keep_prob;
  unsigned q = 0;
  for (unsigned base = loop.thread; base < loop.rounded; base += loop.threads * 4, ++q) {
    const unsigned kept = kept_flags(stream, q, keep_prob);
    float x[4], add[4];
#pragma unroll
    for (int k = 0; k < 4; ++k) {
      const unsigned e = base + k * loop.threads;
      x[k] = e < n ? __half2float(src[e]) : 0.0f;
      add[k] = e < n ? __half2float(residual[e]) : 0.0f;
    }
#pragma unroll
    for (int k = 0; k < 4; ++k) {
      const unsigned e = base + k * loop.threads;
      if (e >= n) continue;
      const bool keep = (kept >> k) & 1;
      dst[e] = __float2half(fmaf(static_cast<float>(keep) * x[k], r, add[k]));
      mask[e] = keep ? 1 : 0;
    }
  }
}

__global__ void vorn_masked_scale_kernel(const __half* src, __half* dst, const uint8_t* mask,
                                         unsigned n, float scale) {
  const ElementLoop loop = element_loop(n);
  for (unsigned base = loop.thread; base < loop.rounded; base += loop.threads * 4) {
    float x[4], m[4];
#pragma unroll
    for (int k = 0; k < 4; ++k) {
      const unsigned e = base + k * loop.threads;
      x[k] = e < n ? __half2float(src[e]) : 0.0f;
      m[k] = e < n ? static_cast<float>(mask[e]) : 0.0f;
    }
#pragma unroll
    for (int k = 0; k < 4; ++k) {
      const unsigned e = base + k * loop.threads;
      if (e < n) dst[e] = __float2half((x[k] * scale) * m[k]);
    }
  }
}

__global__ void vorn_add_kernel(const __half* src, const __half* residual, __half* dst,
                                unsigned n) {
  const ElementLoop loop = element_loop(n);
  for (unsigned base = loop.thread; base < loop.rounded; base += loop.threads * 4) {
    __half x[4], add[4];
#pragma unroll
    for (int k = 0; k < 4; ++k) {
      const unsigned e = base + k * loop.threads;
      if (e < n) {
        x[k] = src[e];
        add[k] = residual[e];
      }
    }
#pragma unroll
    for (int k = 0; k < 4; ++k) {
      const unsigned e = base + k * loop.threads;
      if (e < n) dst[e] = __hadd(x[k], add[k]);
    }
  }
}

// 256-thread blocks: one per 256 elements, at most as many as the device
// holds at once.
unsigned dropout_grid(unsigned n) {
  const hipDeviceProp_t* props = torch_hip::current_device_properties();
  const int blocks_max = std::max(
      1, (props->maxThreadsPerMultiProcessor / kDropoutBlockThreads) * props->multiProcessorCount);
  return std::min(static_cast<unsigned>(blocks_max),
                  (n + kDropoutBlockThreads - 1) / kDropoutBlockThreads);
}

// Random values per thread for n elements over `grid` blocks: four per
// iteration of the element loop.
uint64_t dropout_increment(unsigned n, unsigned grid) {
  const uint64_t per_iteration = uint64_t(grid) * kDropoutBlockThreads * kElementsPerIteration;
  return ((uint64_t(n) - 1) / per_iteration + 1) * kElementsPerIteration;
}

const __half* as_half(const c10::Half* p) { return reinterpret_cast<const __half*>(p); }
__half* as_half(c10::Half* p) { return reinterpret_cast<__half*>(p); }

void check_keep_prob(float keep_prob) {
  TORCH_CHECK(keep_prob > 0.0f && keep_prob <= 1.0f,
              "dropout: the keep probability must lie in (0, 1], got ", keep_prob);
}

}  // namespace

namespace multihead_attn {

template <>
void vorn_fused_dropout_cuda<c10::Half, float, unsigned>(const c10::Half* src, c10::Half* dst,
                                                         uint8_t* mask, unsigned n,
                                                         float keep_prob) {
  check_keep_prob(keep_prob);
  if (n == 0) return;
  const unsigned grid = dropout_grid(n);
  const std::pair<uint64_t, uint64_t> seeds =
      torch_hip::philox_engine_inputs(dropout_increment(n, grid));
  hipLaunchKernelGGL(vorn_fused_dropout_kernel, dim3(grid), dim3(kDropoutBlockThreads), 0,
                     torch_hip::current_stream(), as_half(src), as_half(dst), mask, n, keep_prob,
                     seeds);
  TORCH_HIP_KERNEL_LAUNCH_CHECK();
}

template <>
void vorn_dropout_add_cuda<c10::Half, float, unsigned>(const c10::Half* src,
                                                       const c10::Half* residual, c10::Half* dst,
                                                       uint8_t* mask, unsigned n,
                                                       float keep_prob) {
  check_keep_prob(keep_prob);
  if (n == 0) return;
  const unsigned grid = dropout_grid(n);
  const std::pair<uint64_t, uint64_t> seeds =
      torch_hip::philox_engine_inputs(dropout_increment(n, grid));
  hipLaunchKernelGGL(vorn_dropout_add_kernel, dim3(grid), dim3(kDropoutBlockThreads), 0,
                     torch_hip::current_stream(), as_half(src), as_half(residual), as_half(dst),
                     mask, n, keep_prob, seeds);
  TORCH_HIP_KERNEL_LAUNCH_CHECK();
}

template <>
void vorn_masked_scale_cuda<c10::Half, float, unsigned>(const c10::Half* src, c10::Half* dst,
                                                        const uint8_t* mask, unsigned n,
                                                        float scale) {
  if (n == 0) return;
  hipLaunchKernelGGL(vorn_masked_scale_kernel, dim3(dropout_grid(n)), dim3(kDropoutBlockThreads),
                     0, torch_hip::current_stream(), as_half(src), as_half(dst), mask, n, scale);
  TORCH_HIP_KERNEL_LAUNCH_CHECK();
}

template <>
void vorn_add_cuda<c10::Half, float, unsigned>(const c10::Half* src, const c10::Half* residual,
                                               c10::Half* dst, unsigned n) {
  if (n == 0) return;
  hipLaunchKernelGGL(vorn_add_kernel, dim3(dropout_grid(n)), dim3(kDropoutBlockThreads), 0,
                     torch_hip::current_stream(), as_half(src), as_half(residual), as_half(dst),
                     n);
  TORCH_HIP_KERNEL_LAUNCH_CHECK();
}

}  // namespace multihead_attn
