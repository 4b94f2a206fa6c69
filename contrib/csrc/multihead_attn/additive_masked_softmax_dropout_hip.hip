// Fused additive-mask softmax with dropout, and the recomputing softmax
// backward (see additive_masked_softmax_dropout_hip.h).
//
// Thread mapping: block (warp_width, block_warps); global warp w =
// blockIdx.x * blockDim.y + threadIdx.y owns rows w * rows_per_warp + i for
// i < rows_per_warp below batch_size.  Slot j of a lane holds column
//   lane + j * warp_width                                (one-element loads)
//   4 * lane + (j / 4) * 4 * warp_width + j % 4           (four-element loads)
// of each row; valid slots lie below element_count in an owned row.  A warp
// without rows computes on fillers and stores nothing, so every lane of a
// logical warp takes part in its butterflies.
#include "contrib/csrc/multihead_attn/additive_masked_softmax_dropout_hip.h"

#include <c10/util/Exception.h>
#include <hip/hip_fp16.h>
#include <hip/hip_runtime.h>
#include <rocrand/rocrand_kernel.h>

#include <algorithm>
#include <cstdint>

#include "bridge/torch_hip.h"
#include "csrc/philox_hip.h"

namespace {

constexpr int kBlockThreads = 128;  // every launch: the compiler may give a lane 256 VGPRs

constexpr int kMaxWarpWidth = 32;
constexpr float kFiller = -10000.0f;

// Four fp16 values or four mask bytes moved by one access.
struct alignas(8) HalfQuad {
  __half v[4];
};
struct alignas(4) ByteQuad {
  uint8_t v[4];
};

template <int W, int LOAD>
__device__ __forceinline__ int slot_column(int lane, int j) {
  return LOAD == 1 ? lane + j * W : 4 * lane + (j / 4) * 4 * W + (j % 4);
}

// Rows of this logical warp: the first, and how many exist (may be <= 0).
template <int R>
__device__ __forceinline__ int first_row() {
  return (blockIdx.x * blockDim.y + threadIdx.y) * R;
}

// Whether one-element slot j of a lane holds a column (lane + j * W below
// element_count): every lane's slots below element_count / W do, slot
// element_count / W does in the lanes below element_count % W.  The slot
// terms are the same in every lane, so the only lane mask is one compare.
template <int W>
__device__ __forceinline__ bool one_element_slot_valid(int j, int element_count, int lane) {
  const int full = element_count / W;
  return j < full || (j == full && lane < element_count % W);
}

// x <- softmax of each row: maximum and sum over the lane's slots in slot
// order, then butterflies over the logical warp; y = e / sum.
template <int R, int E, int W>
__device__ __forceinline__ void softmax_rows(float (&x)[R][E]) {
  float m[R];
#pragma unroll
  for (int i = 0; i < R; ++i) {
    m[i] = x[i][0];
#pragma unroll
    for (int j = 1; j < E; ++j) m[i] = (m[i] > x[i][j]) ? m[i] : x[i][j];
  }
#pragma unroll
  for (int offset = W / 2; offset > 0; offset /= 2) {
#pragma unroll
    for (int i = 0; i < R; ++i) {
      const float other = __shfl_xor(m[i], offset, W);
      m[i] = (m[i] > other) ? m[i] : other;
    }
  }
  float s[R];
#pragma unroll
  for (int i = 0; i < R; ++i) {
    s[i] = 0.0f;
#pragma unroll
    for (int j = 0; j < E; ++j) {
      x[i][j] = expf(x[i][j] - m[i]);
      s[i] = s[i] + x[i][j];
    }
  }
#pragma unroll
  for (int offset = W / 2; offset > 0; offset /= 2) {
#pragma unroll
    for (int i = 0; i < R; ++i) s[i] = s[i] + __shfl_xor(s[i], offset, W);
  }
#pragma unroll
  for (int i = 0; i < R; ++i) {
#pragma unroll
    for (int j = 0; j < E; ++j) x[i][j] = x[i][j] / s[i];
  }
}

// The scores plus the mask (fp16 addition) of the valid slots, the filler
// elsewhere.
template <int R, int E, int W, int LOAD>
__device__ __forceinline__ void load_masked_scores(float (&x)[R][E], const __half* src,
                                                   const __half* pad_mask, int first, int rows,
                                                   int stride, int element_count,
                                                   int pad_batch_stride, int lane) {
  const int64_t base = static_cast<int64_t>(first) * stride;
#pragma unroll
  for (int i = 0; i < R; ++i) {
    const int64_t row_at = base + static_cast<int64_t>(i) * element_count;
    const int64_t mask_at = static_cast<int64_t>((first + i) / pad_batch_stride) * stride;
#pragma unroll
    for (int j = 0; j < E; j += LOAD) {
      const int column = slot_column<W, LOAD>(lane, j);
      const bool valid = i < rows && (LOAD == 1 ? one_element_slot_valid<W>(j, element_count, lane)
                                                : column < element_count);
      if constexpr (LOAD == 1) {
        x[i][j] = valid ? __half2float(__hadd(src[row_at + column], pad_mask[mask_at + column]))
                        : kFiller;
      } else if (valid) {
        const HalfQuad scores = *reinterpret_cast<const HalfQuad*>(src + row_at + column);
        const HalfQuad added = *reinterpret_cast<const HalfQuad*>(pad_mask + mask_at + column);
#pragma unroll
        for (int t = 0; t < LOAD; ++t) x[i][j + t] = __half2float(__hadd(scores.v[t], added.v[t]));
      } else {
#pragma unroll
        for (int t = 0; t < LOAD; ++t) x[i][j + t] = kFiller;
      }
    }
  }
}

__device__ __forceinline__ uint64_t thread_subsequence() {
  const int linear = static_cast<int>(
      (blockIdx.x * blockDim.y + threadIdx.y) * blockDim.x + threadIdx.x);
  return static_cast<uint64_t>(static_cast<int64_t>(linear));
}

// ---- forward -------------------------------------------------------------------

template <typename input_t, typename output_t, typename acc_t, int rows_per_warp,
          int lane_elements, int warp_width, int load_elements>
__global__ void __launch_bounds__(kBlockThreads) additive_masked_softmax_dropout_warp_forward(
    output_t* dst, uint8_t* dropout_mask, const input_t* src, const input_t* pad_mask,
    int batch_size, int stride, int element_count, int pad_batch_stride,
    at::PhiloxCudaState philox_args, acc_t keep_prob) {
  static_assert(load_elements == 1, "the one-element instances load one element at a time");
  constexpr int R = rows_per_warp, E = lane_elements, W = warp_width;
  const int first = first_row<R>();
  const int rows = batch_size - first;
  const int lane = threadIdx.x;
  float x[R][E];
  load_masked_scores<R, E, W, 1>(x, src, pad_mask, first, rows, stride, element_count,
                                 pad_batch_stride, lane);
  softmax_rows<R, E, W>(x);

  const philox::SeedAndOffset seeds = philox::unpack(philox_args);
  rocrand_state_philox4x32_10 state;
  rocrand_init(seeds.seed, thread_subsequence(), seeds.offset, &state);
  const float scale = 1.0f / keep_prob;
  const int64_t base = static_cast<int64_t>(first) * stride;
#pragma unroll
  for (int i = 0; i < R; ++i) {
#pragma unroll
    for (int j = 0; j < E; ++j) {
      const int column = slot_column<W, 1>(lane, j);
      if (i >= rows || !one_element_slot_valid<W>(j, element_count, lane)) continue;
      const float u = fmaf(static_cast<float>(rocrand(&state)), 0x1p-32f, 0x1p-32f);
      const bool keep = u <= keep_prob;
      const int64_t at = base + static_cast<int64_t>(i) * element_count + column;
      dst[at] = __float2half(((keep ? 1.0f : 0.0f) * scale) * x[i][j]);
      dropout_mask[at] = keep ? 1 : 0;
    }
  }
}

template <typename input_t, typename output_t, typename acc_t, int rows_per_warp,
          int lane_elements, int warp_width, int load_elements>
__global__ void __launch_bounds__(kBlockThreads) additive_masked_softmax_dropout_warp_forward_vec4(
    output_t* dst, uint8_t* dropout_mask, const input_t* src, const input_t* pad_mask,
    int batch_size, int stride, int element_count, int pad_batch_stride,
    at::PhiloxCudaState philox_args, acc_t keep_prob) {
  static_assert(load_elements == 4 && lane_elements % 4 == 0,
                "the four-element instances move groups of four elements");
  constexpr int R = rows_per_warp, E = lane_elements, W = warp_width;
  const int first = first_row<R>();
  const int rows = batch_size - first;
  const int lane = threadIdx.x;
  float x[R][E];
  load_masked_scores<R, E, W, 4>(x, src, pad_mask, first, rows, stride, element_count,
                                 pad_batch_stride, lane);
  softmax_rows<R, E, W>(x);

  const philox::SeedAndOffset seeds = philox::unpack(philox_args);
  const uint64_t subsequence = thread_subsequence();
  uint64_t counter = seeds.offset / 4;
  const float scale = 1.0f / keep_prob;
  const int64_t base = static_cast<int64_t>(first) * stride;
  // Kept flag of slot (i, j) in bit i * E + j (R * E <= 64 in every instance).
  static_assert(R * E <= 64, "one bit per slot of the lane");
  uint64_t kept_bits = 0;
#pragma unroll
  for (int i = 0; i < R; ++i) {
#pragma unroll
    for (int j = 0; j < E; j += 4) {
      const int column = slot_column<W, 4>(lane, j);
      if (i >= rows || column >= element_count) continue;
      const uint4 words = philox::philox4x32<7>(seeds.seed, subsequence, counter++);
      const unsigned w[4] = {words.x, words.y, words.z, words.w};
      ByteQuad kept;
#pragma unroll
      for (int t = 0; t < 4; ++t) {
        const bool keep = static_cast<float>(w[t]) * 0x1p-32f <= keep_prob;
        kept_bits |= static_cast<uint64_t>(keep) << (i * E + j + t);
        kept.v[t] = keep ? 1 : 0;
      }
      *reinterpret_cast<ByteQuad*>(dropout_mask + base + static_cast<int64_t>(i) * element_count +
                                   column) = kept;
    }
  }
#pragma unroll
  for (int i = 0; i < R; ++i) {
#pragma unroll
    for (int j = 0; j < E; j += 4) {
      const int column = slot_column<W, 4>(lane, j);
      if (i >= rows || column >= element_count) continue;
      HalfQuad out;
#pragma unroll
      for (int t = 0; t < 4; ++t) {
        const bool keep = (kept_bits >> (i * E + j + t)) & 1;
        out.v[t] = __float2half((scale * x[i][j + t]) * (keep ? 1.0f : 0.0f));
      }
      *reinterpret_cast<HalfQuad*>(dst + base + static_cast<int64_t>(i) * element_count + column) =
          out;
    }
  }
}

// ---- backward ------------------------------------------------------------------

// No instruction moves across this point in the GPU compiler's scheduling
// (it emits no code), so that loads of a later phase are not hoisted into an
// earlier one, where their results would occupy registers.
__device__ __forceinline__ void scheduling_fence() {
#if defined(__HIP_DEVICE_COMPILE__)
  __builtin_amdgcn_sched_barrier(0);
#endif
}

// The scaled gradients scale * (mask * grad) of slots j .. j + LOAD - 1 of
// row i (0 outside the rows).  The four-element groups load without a
// branch, so that the loads stay in the straight-line code the scheduler
// interleaves with the arithmetic: a group outside the rows reads the first
// elements of the additive mask and of the dropout mask instead (buffers
// this kernel never writes) and drops what it read.
template <int R, int W, int LOAD>
__device__ __forceinline__ void load_scaled_grads(float* g, const __half* grad,
                                                  const uint8_t* dropout_mask,
                                                  const __half* pad_mask, float scale, int first,
                                                  int rows, int stride, int element_count,
                                                  int lane, int i, int j) {
  const int64_t base = static_cast<int64_t>(first) * stride;
  const int column = slot_column<W, LOAD>(lane, j);
  const bool valid = i < rows && (LOAD == 1 ? one_element_slot_valid<W>(j, element_count, lane)
                                            : column < element_count);
  if constexpr (LOAD == 1) {
    const int64_t at = base + static_cast<int64_t>(i) * element_count + column;
    g[0] = valid ? scale * (static_cast<float>(dropout_mask[at]) * __half2float(grad[at])) : 0.0f;
  } else {
    const int64_t at = valid ? base + static_cast<int64_t>(i) * element_count + column : 0;
    const HalfQuad grads = *reinterpret_cast<const HalfQuad*>(valid ? grad + at : pad_mask);
    const ByteQuad kept = *reinterpret_cast<const ByteQuad*>(dropout_mask + at);
#pragma unroll
    for (int t = 0; t < LOAD; ++t) {
      const float v = scale * (static_cast<float>(kept.v[t]) * __half2float(grads.v[t]));
      g[t] = valid ? v : 0.0f;
    }
  }
}

template <typename input_t, typename output_t, typename acc_t, int rows_per_warp,
          int lane_elements, int warp_width, int load_elements>
__global__ void __launch_bounds__(kBlockThreads) masked_scale_softmax_warp_backward_recompute(
    output_t* grad_input, const input_t* grad, const input_t* softmax_input,
    const input_t* pad_mask, const uint8_t* dropout_mask, acc_t scale, int batch_size,
    int stride, int pad_batch_stride, int element_count) {
  constexpr int R = rows_per_warp, E = lane_elements, W = warp_width, LOAD = load_elements;
  const int first = first_row<R>();
  const int rows = batch_size - first;
  const int lane = threadIdx.x % W;
  float y[R][E];
  load_masked_scores<R, E, W, LOAD>(y, softmax_input, pad_mask, first, rows, stride,
                                    element_count, pad_batch_stride, lane);
  softmax_rows<R, E, W>(y);
  scheduling_fence();

  // t = the row sums of y * g over the logical warp.  The gradients are not
  // kept: each group is read again at its store (every element is read and
  // written by this thread only, so an in-place call still reads the
  // incoming gradient), leaving only the row's probabilities live.
  float t[R];
#pragma unroll
  for (int i = 0; i < R; ++i) {
#pragma unroll
    for (int j = 0; j < E; j += LOAD) {
      float g[LOAD];
      load_scaled_grads<R, W, LOAD>(g, grad, dropout_mask, pad_mask, scale, first, rows,
                                    stride, element_count, lane, i, j);
#pragma unroll
      for (int k = 0; k < LOAD; ++k) {
        const float yg = y[i][j + k] * g[k];
        t[i] = j + k == 0 ? yg : t[i] + yg;
      }
    }
  }
#pragma unroll
  for (int offset = W / 2; offset > 0; offset /= 2) {
#pragma unroll
    for (int i = 0; i < R; ++i) t[i] = t[i] + __shfl_xor(t[i], offset, W);
  }
  scheduling_fence();

  // grad_input = y * g - t * y, one fused multiply-add.
  const int64_t base = static_cast<int64_t>(first) * stride;
#pragma unroll
  for (int i = 0; i < R; ++i) {
    const int64_t row_at = base + static_cast<int64_t>(i) * element_count;
#pragma unroll
    for (int j = 0; j < E; j += LOAD) {
      const int column = slot_column<W, LOAD>(lane, j);
      if (i >= rows || !(LOAD == 1 ? one_element_slot_valid<W>(j, element_count, lane)
                                   : column < element_count)) {
        continue;
      }
      float g[LOAD];
      load_scaled_grads<R, W, LOAD>(g, grad, dropout_mask, pad_mask, scale, first, rows,
                                    stride, element_count, lane, i, j);
      if constexpr (LOAD == 1) {
        grad_input[row_at + column] = __float2half(fmaf(-t[i], y[i][j], y[i][j] * g[0]));
      } else {
        HalfQuad out;
#pragma unroll
        for (int k = 0; k < LOAD; ++k) {
          out.v[k] = __float2half(fmaf(-t[i], y[i][j + k], y[i][j + k] * g[k]));
        }
        *reinterpret_cast<HalfQuad*>(grad_input + row_at + column) = out;
      }
    }
  }
}

// ---- dispatch ------------------------------------------------------------------

// The instance shape for rows of up to 2^row_log2 elements.
struct RowShape {
  int row_log2;
  int warp_width;
  int lane_elements;
  int rows_per_warp;
  int block_warps;
  int rows_per_block() const { return rows_per_warp * block_warps; }
};

RowShape row_shape(int element_count) {
  int row_log2 = 0;
  while ((1 << row_log2) < element_count) ++row_log2;
  const int row_pow2 = 1 << row_log2;
  const int warp_width = std::min(row_pow2, kMaxWarpWidth);
  return {row_log2, warp_width, row_pow2 / warp_width, row_pow2 <= 128 ? 2 : 1,
          kBlockThreads / warp_width};
}

bool aligned_to(const void* p, uintptr_t bytes) {
  return reinterpret_cast<uintptr_t>(p) % bytes == 0;
}

template <int row_log2>
struct Instance {
  static constexpr int row_pow2 = 1 << row_log2;
  static constexpr int W = row_pow2 < kMaxWarpWidth ? row_pow2 : kMaxWarpWidth;
  static constexpr int E = row_pow2 / W;
  static constexpr int R = row_pow2 <= 128 ? 2 : 1;
};

template <int row_log2>
void launch_forward(bool vec4, dim3 grid, dim3 block, hipStream_t stream, __half* dst,
                    uint8_t* dropout_mask, const __half* src, const __half* pad_mask,
                    int batch_size, int stride, int element_count, int pad_batch_stride,
                    const at::PhiloxCudaState& state, float keep_prob) {
  using I = Instance<row_log2>;
  if constexpr (row_log2 >= 7) {
    if (vec4) {
      hipLaunchKernelGGL(
          HIP_KERNEL_NAME(additive_masked_softmax_dropout_warp_forward_vec4<
                          __half, __half, float, I::R, I::E, I::W, 4>),
          grid, block, 0, stream, dst, dropout_mask, src, pad_mask, batch_size, stride,
          element_count, pad_batch_stride, state, keep_prob);
      return;
    }
  }
  hipLaunchKernelGGL(HIP_KERNEL_NAME(additive_masked_softmax_dropout_warp_forward<
                                     __half, __half, float, I::R, I::E, I::W, 1>),
                     grid, block, 0, stream, dst, dropout_mask, src, pad_mask, batch_size,
                     stride, element_count, pad_batch_stride, state, keep_prob);
}

template <int row_log2>
void launch_recompute(bool vec4, dim3 grid, dim3 block, hipStream_t stream, __half* grad_input,
                      const __half* grad, const __half* softmax_input, const __half* pad_mask,
                      const uint8_t* dropout_mask, float scale, int batch_size, int stride,
                      int pad_batch_stride, int element_count) {
  using I = Instance<row_log2>;
  if constexpr (row_log2 >= 8) {
    if (vec4) {
      hipLaunchKernelGGL(HIP_KERNEL_NAME(masked_scale_softmax_warp_backward_recompute<
                                         __half, __half, float, I::R, I::E, I::W, 4>),
                         grid, block, 0, stream, grad_input, grad, softmax_input, pad_mask,
                         dropout_mask, scale, batch_size, stride, pad_batch_stride,
                         element_count);
      return;
    }
  }
  hipLaunchKernelGGL(HIP_KERNEL_NAME(masked_scale_softmax_warp_backward_recompute<
                                     __half, __half, float, I::R, I::E, I::W, 1>),
                     grid, block, 0, stream, grad_input, grad, softmax_input, pad_mask,
                     dropout_mask, scale, batch_size, stride, pad_batch_stride, element_count);
}

void check_rows(int batch_size, int stride, int element_count, int pad_batch_stride) {
  TORCH_CHECK(element_count >= 0 && element_count <= multihead_attn::kMaxFusedSoftmaxElements,
              "fused softmax-dropout: rows of ", element_count,
              " elements; the kernels cover 0 to ", multihead_attn::kMaxFusedSoftmaxElements);
  TORCH_CHECK(batch_size >= 0 && pad_batch_stride >= 1, "fused softmax-dropout: ", batch_size,
              " rows, pad_batch_stride ", pad_batch_stride);
  // The kernels step from the warp's first row to the next by element_count
  // (first * stride + i * element_count): rows must be packed.
  TORCH_CHECK(stride == element_count, "fused softmax-dropout: the row stride (", stride,
              ") must equal the row length (", element_count, ")");
}

}  // namespace

namespace multihead_attn {

bool fused_softmax_vec4_aligned(const void* half_buffer) { return aligned_to(half_buffer, 8); }

void dispatch_additive_masked_softmax_dropout_forward(__half* dst, uint8_t* dropout_mask,
                                                      const __half* src,
                                                      const __half* pad_mask, int batch_size,
                                                      int stride, int element_count,
                                                      int pad_batch_stride, float keep_prob) {
  check_rows(batch_size, stride, element_count, pad_batch_stride);
  TORCH_CHECK(keep_prob > 0.0f && keep_prob <= 1.0f,
              "fused softmax-dropout: the keep probability must lie in (0, 1], got ", keep_prob);
  if (batch_size == 0 || element_count == 0) return;
  const RowShape shape = row_shape(element_count);
  const bool vec4 = shape.row_log2 >= 7 && element_count % 4 == 0 && stride % 4 == 0 &&
                    aligned_to(dst, 8) && aligned_to(src, 8) && aligned_to(pad_mask, 8) &&
                    aligned_to(dropout_mask, 4);
  const int blocks = (batch_size + shape.rows_per_block() - 1) / shape.rows_per_block();
  // Values per thread: the average share, and never fewer than a thread may
  // draw (rows_per_warp * lane_elements), so that calls never overlap.
  const int64_t threads = static_cast<int64_t>(blocks) * kBlockThreads;
  const uint64_t increment = static_cast<uint64_t>(std::max<int64_t>(
      static_cast<int64_t>(batch_size) * element_count / threads + 1,
      static_cast<int64_t>(shape.rows_per_warp) * shape.lane_elements));
  const at::PhiloxCudaState state = torch_hip::philox_cuda_state(increment);
  const dim3 grid(blocks, 1, 1), block(shape.warp_width, shape.block_warps, 1);
  const hipStream_t stream = torch_hip::current_stream();
#define LAUNCH_FORWARD(n)                                                                     \
  case n:                                                                                     \
    launch_forward<n>(vec4, grid, block, stream, dst, dropout_mask, src, pad_mask, batch_size, \
                      stride, element_count, pad_batch_stride, state, keep_prob);             \
    break;
  switch (shape.row_log2) {
    LAUNCH_FORWARD(0)
    LAUNCH_FORWARD(1)
    LAUNCH_FORWARD(2)
    LAUNCH_FORWARD(3)
    LAUNCH_FORWARD(4)
    LAUNCH_FORWARD(5)
    LAUNCH_FORWARD(6)
    LAUNCH_FORWARD(7)
    LAUNCH_FORWARD(8)
    LAUNCH_FORWARD(9)
    LAUNCH_FORWARD(10)
    LAUNCH_FORWARD(11)
    default: TORCH_INTERNAL_ASSERT(false, "row_log2 ", shape.row_log2);
  }
#undef LAUNCH_FORWARD
  TORCH_HIP_KERNEL_LAUNCH_CHECK();
}

void dispatch_masked_scale_softmax_backward_recompute(
    __half* grad_input, const __half* grad, const __half* softmax_input, const __half* pad_mask,
    const uint8_t* dropout_mask, float scale, int batch_size, int stride, int pad_batch_stride,
    int element_count) {
  check_rows(batch_size, stride, element_count, pad_batch_stride);
  if (batch_size == 0 || element_count == 0) return;
  const RowShape shape = row_shape(element_count);
  const bool vec4 = shape.row_log2 >= 8 && element_count % 4 == 0 && stride % 4 == 0 &&
                    aligned_to(grad_input, 8) && aligned_to(grad, 8) &&
                    aligned_to(softmax_input, 8) && aligned_to(pad_mask, 8) &&
                    aligned_to(dropout_mask, 4);
  const int blocks = (batch_size + shape.rows_per_block() - 1) / shape.rows_per_block();
  const dim3 grid(blocks, 1, 1), block(shape.warp_width, shape.block_warps, 1);
  const hipStream_t stream = torch_hip::current_stream();
#define LAUNCH_RECOMPUTE(n)                                                                  \
  case n:                                                                                    \
    launch_recompute<n>(vec4, grid, block, stream, grad_input, grad, softmax_input, pad_mask, \
                        dropout_mask, scale, batch_size, stride, pad_batch_stride,           \
                        element_count);                                                      \
    break;
  switch (shape.row_log2) {
    LAUNCH_RECOMPUTE(0)
    LAUNCH_RECOMPUTE(1)
    LAUNCH_RECOMPUTE(2)
    LAUNCH_RECOMPUTE(3)
    LAUNCH_RECOMPUTE(4)
    LAUNCH_RECOMPUTE(5)
    LAUNCH_RECOMPUTE(6)
    LAUNCH_RECOMPUTE(7)
    LAUNCH_RECOMPUTE(8)
    LAUNCH_RECOMPUTE(9)
    LAUNCH_RECOMPUTE(10)
    LAUNCH_RECOMPUTE(11)
    default: TORCH_INTERNAL_ASSERT(false, "row_log2 ", shape.row_log2);
  }
#undef LAUNCH_RECOMPUTE
  TORCH_HIP_KERNEL_LAUNCH_CHECK();
}

}  // namespace multihead_attn
