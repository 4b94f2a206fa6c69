// Scaled softmax over rows of at most 2048 fp16 or bf16 attention scores, and
// its gradient: warp kernels and their dispatchers.
//
// Two families share one design:
//   explicit mask  scaled_masked_softmax_warp_{forward,backward}, a byte mask
//                  plane per batch entry (or one for all), shared by the heads;
//   causal mask    scaled_upper_triang_masked_softmax_warp_{forward,backward},
//                  query position q keeps key positions 0..q.
// One logical warp of warp_width lanes owns a row and holds all of it in
// registers; everything that shapes the loops follows from the template value
// row_log2 (rows of up to 2^row_log2 elements):
//
//   row_log2        0    1    2    3    4    5    6    7    8    9   10   11
//   warp_width      1    2    4    8   16   32   64   64   64   64   64   64
//   lane_elements   1    1    1    1    1    1    1    2    4    8   16   32
//   load_elements   1    1    1    1    1    1    1    1    4    4    4    4
//   rows_per_warp   2    2    2    2    2    2    2    2    1    1    1    1
//   batches/block 256  128   64   32   16    8    4    4    2    2    2    2
//
// Every block has 128 threads, as (warp_width, 128 / warp_width).  Lane l
// holds the elements l + k * warp_width (load_elements 1), or the groups of
// four 4l + 256k .. 4l + 256k + 3 (load_elements 4), which move in one 8-byte
// access when the group lies inside the row and the row start is aligned;
// every other element moves on its own, so any row length works.
#pragma once

#include <ATen/Dispatch.h>
#include <c10/util/BFloat16.h>
#include <c10/util/Exception.h>
#include <c10/util/Half.h>
#include <hip/hip_runtime.h>

#include <cstdint>
#include <limits>
#include <type_traits>
#include <utility>

#include "bridge/torch_hip.h"

namespace {

constexpr int kSoftmaxBlockThreads = 128;
constexpr int kWavefrontLanes = 64;
constexpr int kMaxRowLog2 = 11;  // rows of up to 2048 elements
// What a masked score becomes in the explicit-mask forward (not scaled).
constexpr float kMaskedScore = -10000.0f;

// The smallest i >= 0 with 2^i >= n (0 for n <= 1).
constexpr int softmax_row_log2(int64_t n) {
  int row_log2 = 0;
  while ((int64_t(1) << row_log2) < n) ++row_log2;
  return row_log2;
}
constexpr int softmax_warp_width(int row_log2) {
  return row_log2 < 6 ? 1 << row_log2 : kWavefrontLanes;
}
constexpr int softmax_rows_per_warp(int row_log2) { return row_log2 <= 7 ? 2 : 1; }
constexpr int softmax_batches_per_block(int row_log2) {
  return kSoftmaxBlockThreads / softmax_warp_width(row_log2) * softmax_rows_per_warp(row_log2);
}

template <int row_log2>
struct SoftmaxRowShape {
  static_assert(row_log2 >= 0 && row_log2 <= kMaxRowLog2, "rows of up to 2048 elements");
  static constexpr int row_pow2 = 1 << row_log2;
  static constexpr int warp_width = softmax_warp_width(row_log2);
  static constexpr int lane_elements = row_pow2 / warp_width;
  static constexpr int load_elements = lane_elements >= 4 ? 4 : 1;
  static constexpr int lane_loads = lane_elements / load_elements;
  static constexpr int rows_per_warp = softmax_rows_per_warp(row_log2);
  static constexpr int block_warps = kSoftmaxBlockThreads / warp_width;

  // First row element of the group `load` of `lane`, which the lane holds
  // in registers load * load_elements .. load * load_elements + load_elements-1.
  static __device__ __forceinline__ int element(int load, int lane) {
    return load * warp_width * load_elements + lane * load_elements;
  }
};

// ---- element access ------------------------------------------------------

template <typename T, int N>
struct alignas(sizeof(T) * N) ElementPack {
  T v[N];
};

template <int N, typename T>
__device__ __forceinline__ bool pack_aligned(const T* row) {
  return reinterpret_cast<uintptr_t>(row) % alignof(ElementPack<T, N>) == 0;
}

// Reads the elements first .. first+N-1 of `row` that lie below `end` into
// `out` (the others keep their value): in one access when all N lie below
// `end` and `row` is aligned for the pack, else one by one.
template <int N, typename T>
__device__ __forceinline__ void load_elements_below(T (&out)[N], const T* row, int first, int end,
                                                    bool aligned) {
  if (N > 1 && aligned && first + N <= end) {
    const ElementPack<T, N> pack = *reinterpret_cast<const ElementPack<T, N>*>(row + first);
#pragma unroll
    for (int j = 0; j < N; ++j) out[j] = pack.v[j];
  } else {
#pragma unroll
    for (int j = 0; j < N; ++j)
      if (first + j < end) out[j] = row[first + j];
  }
}

// Writes `in` to the elements first .. first+N-1 of `row` that lie below `end`.
template <int N, typename T>
__device__ __forceinline__ void store_elements_below(T* row, const T (&in)[N], int first, int end,
                                                     bool aligned) {
  if (N > 1 && aligned && first + N <= end) {
    ElementPack<T, N> pack;
#pragma unroll
    for (int j = 0; j < N; ++j) pack.v[j] = in[j];
    *reinterpret_cast<ElementPack<T, N>*>(row + first) = pack;
  } else {
#pragma unroll
    for (int j = 0; j < N; ++j)
      if (first + j < end) row[first + j] = in[j];
  }
}

// ---- butterfly reductions over a logical warp ------------------------------

template <int warp_width, int rows, typename acc_t>
__device__ __forceinline__ void warp_max(acc_t (&m)[rows]) {
#pragma unroll
  for (int offset = warp_width / 2; offset > 0; offset /= 2) {
#pragma unroll
    for (int i = 0; i < rows; ++i) {
      const acc_t other = __shfl_xor(m[i], offset, warp_width);
      m[i] = (m[i] < other) ? other : m[i];
    }
  }
}

template <int warp_width, int rows, typename acc_t>
__device__ __forceinline__ void warp_sum(acc_t (&s)[rows]) {
#pragma unroll
  for (int offset = warp_width / 2; offset > 0; offset /= 2) {
#pragma unroll
    for (int i = 0; i < rows; ++i) s[i] += __shfl_xor(s[i], offset, warp_width);
  }
}

// ---- one logical warp's rows ------------------------------------------------
//
// The warp's row i (i < local_rows; rows from local_rows on are neither read
// nor written) starts at element i * row_step of the row pointers and has
// element_count elements, of which those below kept_count take part in the
// softmax and the others (the causal family's positions after the query)
// come out as 0.  Every lane takes part in the lane exchanges, with or
// without rows of its own.

// Writes the warp's rows: of row i, the elements below kept_count become
// output_t(result(i, k)) (k the lane's register of the element), those from
// kept_count to element_count 0.
template <int row_log2, typename output_t, typename Result>
__device__ __forceinline__ void store_warp_rows(output_t* dst, int local_rows, int row_step,
                                                int element_count, int kept_count,
                                                const Result& result) {
  using Shape = SoftmaxRowShape<row_log2>;
  constexpr int kLoad = Shape::load_elements;
  const int lane = threadIdx.x;
#pragma unroll
  for (int i = 0; i < Shape::rows_per_warp; ++i) {
    if (i >= local_rows) continue;
    output_t* dst_row = dst + i * row_step;
    const bool dst_aligned = pack_aligned<kLoad>(dst_row);
#pragma unroll
    for (int load = 0; load < Shape::lane_loads; ++load) {
      const int first = Shape::element(load, lane);
      if (first >= element_count) continue;
      output_t out[kLoad];
#pragma unroll
      for (int j = 0; j < kLoad; ++j) {
        out[j] = first + j < kept_count ? output_t(result(i, load * kLoad + j)) : output_t(0.0f);
      }
      store_elements_below(dst_row, out, first, element_count, dst_aligned);
    }
  }
}

template <int row_log2, bool with_mask, typename input_t, typename output_t, typename acc_t>
__device__ __forceinline__ void warp_softmax_forward(output_t* dst, const input_t* src,
                                                     const uint8_t* mask, acc_t scale,
                                                     int local_rows, int row_step,
                                                     int element_count, int kept_count) {
  using Shape = SoftmaxRowShape<row_log2>;
  constexpr int kRows = Shape::rows_per_warp;
  constexpr int kLoad = Shape::load_elements;
  const int lane = threadIdx.x;

  acc_t value[kRows][Shape::lane_elements];
#pragma unroll
  for (int i = 0; i < kRows; ++i) {
#pragma unroll
    for (int k = 0; k < Shape::lane_elements; ++k)
      value[i][k] = -std::numeric_limits<acc_t>::infinity();
    if (i >= local_rows) continue;
    const input_t* src_row = src + i * row_step;
    const uint8_t* mask_row = with_mask ? mask + i * element_count : nullptr;
    const bool src_aligned = pack_aligned<kLoad>(src_row);
    const bool mask_aligned = with_mask && pack_aligned<kLoad>(mask_row);
#pragma unroll
    for (int load = 0; load < Shape::lane_loads; ++load) {
      const int first = Shape::element(load, lane);
      if (first >= kept_count) continue;
      input_t x[kLoad];
      load_elements_below(x, src_row, first, kept_count, src_aligned);
      uint8_t masked[kLoad] = {};
      if (with_mask) load_elements_below(masked, mask_row, first, kept_count, mask_aligned);
#pragma unroll
      for (int j = 0; j < kLoad; ++j) {
        if (first + j >= kept_count) continue;
        value[i][load * kLoad + j] =
            (with_mask && masked[j] == 1) ? acc_t(kMaskedScore) : static_cast<acc_t>(x[j]) * scale;
      }
    }
  }

  acc_t row_max[kRows];
#pragma unroll
  for (int i = 0; i < kRows; ++i) {
    row_max[i] = value[i][0];
#pragma unroll
    for (int k = 1; k < Shape::lane_elements; ++k)
      row_max[i] = (row_max[i] > value[i][k]) ? row_max[i] : value[i][k];
  }
  warp_max<Shape::warp_width>(row_max);

  acc_t row_sum[kRows];
#pragma unroll
  for (int i = 0; i < kRows; ++i) {
    row_sum[i] = acc_t(0);
#pragma unroll
    for (int k = 0; k < Shape::lane_elements; ++k) {
      const int index = Shape::element(k / kLoad, lane) + k % kLoad;
      // Positions outside the softmax contribute exp(-inf) = 0.
      value[i][k] = index < kept_count ? expf(value[i][k] - row_max[i]) : acc_t(0);
      row_sum[i] += value[i][k];
    }
  }
  warp_sum<Shape::warp_width>(row_sum);

  store_warp_rows<row_log2>(dst, local_rows, row_step, element_count, kept_count,
                            [&](int i, int k) { return value[i][k] / row_sum[i]; });
}

// grad_input = scale * (g - y * sum(g)), g = grad * output.  Every position a
// lane writes it has read before, and only that lane touches it, so `grad`
// may be `grad_input` itself.
template <int row_log2, typename input_t, typename output_t, typename acc_t>
__device__ __forceinline__ void warp_softmax_backward(output_t* grad_input, const input_t* grad,
                                                      const input_t* output, acc_t scale,
                                                      int local_rows, int row_step,
                                                      int element_count, int kept_count) {
  using Shape = SoftmaxRowShape<row_log2>;
  constexpr int kRows = Shape::rows_per_warp;
  constexpr int kLoad = Shape::load_elements;
  const int lane = threadIdx.x;

  acc_t y[kRows][Shape::lane_elements];
  acc_t g[kRows][Shape::lane_elements];
#pragma unroll
  for (int i = 0; i < kRows; ++i) {
#pragma unroll
    for (int k = 0; k < Shape::lane_elements; ++k) {
      y[i][k] = acc_t(0);
      g[i][k] = acc_t(0);
    }
    if (i >= local_rows) continue;
    const input_t* grad_row = grad + i * row_step;
    const input_t* output_row = output + i * row_step;
    const bool grad_aligned = pack_aligned<kLoad>(grad_row);
    const bool output_aligned = pack_aligned<kLoad>(output_row);
#pragma unroll
    for (int load = 0; load < Shape::lane_loads; ++load) {
      const int first = Shape::element(load, lane);
      if (first >= kept_count) continue;
      input_t dy[kLoad];
      input_t out[kLoad];
      load_elements_below(dy, grad_row, first, kept_count, grad_aligned);
      load_elements_below(out, output_row, first, kept_count, output_aligned);
#pragma unroll
      for (int j = 0; j < kLoad; ++j) {
        if (first + j >= kept_count) continue;
        y[i][load * kLoad + j] = static_cast<acc_t>(out[j]);
        g[i][load * kLoad + j] = static_cast<acc_t>(dy[j]) * static_cast<acc_t>(out[j]);
      }
    }
  }

  acc_t row_sum[kRows];
#pragma unroll
  for (int i = 0; i < kRows; ++i) {
    row_sum[i] = acc_t(0);
#pragma unroll
    for (int k = 0; k < Shape::lane_elements; ++k) row_sum[i] += g[i][k];
  }
  warp_sum<Shape::warp_width>(row_sum);

  store_warp_rows<row_log2>(
      grad_input, local_rows, row_step, element_count, kept_count,
      [&](int i, int k) { return scale * fmaf(-y[i][k], row_sum[i], g[i][k]); });
}

// ---- kernels ----------------------------------------------------------------

// Scores [batches, attn_heads, query_seq_len, element_count]; the grid is
// (query_seq_len / batches_per_block, attn_heads, batches), and the mask row
// of a score row is its query row in plane `batch` (or plane 0 when
// pad_batches is 1).  A mask byte of 1 masks the score.
template <typename input_t, typename output_t, typename acc_t, int row_log2>
__global__ void __launch_bounds__(kSoftmaxBlockThreads)
    scaled_masked_softmax_warp_forward(output_t* dst, const input_t* src, const uint8_t* mask,
                                       const acc_t scale, int batch_size, int element_count,
                                       int pad_batches) {
  using Shape = SoftmaxRowShape<row_log2>;
  const int bx = blockIdx.x, by = blockIdx.y, bz = blockIdx.z;
  const int gx = gridDim.x, gy = gridDim.y;
  const int warp = threadIdx.y;
  const int first_row =
      (Shape::block_warps * (bx + gx * (by + gy * bz)) + warp) * Shape::rows_per_warp;
  const int mask_row = pad_batches != 1
                           ? (Shape::block_warps * (bx + gx * bz) + warp) * Shape::rows_per_warp
                           : (Shape::block_warps * bx + warp) * Shape::rows_per_warp;
  const int local_rows = min(batch_size - first_row, Shape::rows_per_warp);
  const int offset = local_rows > 0 ? first_row * element_count : 0;
  const int mask_offset = local_rows > 0 ? mask_row * element_count : 0;
  warp_softmax_forward<row_log2, true>(dst + offset, src + offset, mask + mask_offset, scale,
                                       local_rows, element_count, element_count, element_count);
}

// Rows of element_count elements, one after another; one-dimensional grid.
template <typename input_t, typename output_t, typename acc_t, int row_log2>
__global__ void __launch_bounds__(kSoftmaxBlockThreads)
    scaled_masked_softmax_warp_backward(output_t* grad_input, input_t* grad, const input_t* output,
                                        acc_t scale, int batch_size, int element_count) {
  using Shape = SoftmaxRowShape<row_log2>;
  const int first_row =
      (int(blockIdx.x) * Shape::block_warps + int(threadIdx.y)) * Shape::rows_per_warp;
  const int local_rows = min(batch_size - first_row, Shape::rows_per_warp);
  const int offset = local_rows > 0 ? first_row * element_count : 0;
  warp_softmax_backward<row_log2>(grad_input + offset, grad + offset, output + offset, scale,
                                  local_rows, element_count, element_count, element_count);
}

// Square score matrices [attn_batches, element_count, element_count] with rows
// row_stride apart; the grid is (element_count, attn_batches /
// batches_per_block): block x is the query position, and a warp's rows are
// that query position in rows_per_warp consecutive attention batches.
template <int row_log2>
struct CausalRows {
  int first_row;
  int local_rows;
  int causal_limit;  // key positions 0 .. causal_limit-1 are kept

  __device__ __forceinline__ CausalRows(int batch_size) {
    using Shape = SoftmaxRowShape<row_log2>;
    first_row = (int(blockIdx.y) * Shape::block_warps + int(threadIdx.y)) * int(gridDim.x) *
                    Shape::rows_per_warp +
                int(blockIdx.x);
    local_rows = min(batch_size - first_row, Shape::rows_per_warp);
    causal_limit = int(blockIdx.x) + 1;
  }
};

template <typename input_t, typename output_t, typename acc_t, int row_log2>
__global__ void __launch_bounds__(kSoftmaxBlockThreads)
    scaled_upper_triang_masked_softmax_warp_forward(output_t* dst, const input_t* src,
                                                    const acc_t scale, int batch_size,
                                                    int row_stride, int element_count) {
  const CausalRows<row_log2> rows(batch_size);
  const int offset = rows.local_rows > 0 ? rows.first_row * row_stride : 0;
  warp_softmax_forward<row_log2, false>(dst + offset, src + offset, nullptr, scale, rows.local_rows,
                                        element_count * row_stride, element_count,
                                        rows.causal_limit);
}

template <typename input_t, typename output_t, typename acc_t, int row_log2>
__global__ void __launch_bounds__(kSoftmaxBlockThreads)
    scaled_upper_triang_masked_softmax_warp_backward(output_t* grad_input, input_t* grad,
                                                     const input_t* output, acc_t scale,
                                                     int batch_size, int row_stride,
                                                     int element_count) {
  const CausalRows<row_log2> rows(batch_size);
  const int offset = rows.local_rows > 0 ? rows.first_row * row_stride : 0;
  warp_softmax_backward<row_log2>(grad_input + offset, grad + offset, output + offset, scale,
                                  rows.local_rows, element_count * row_stride, element_count,
                                  rows.causal_limit);
}

// ---- launch helpers -----------------------------------------------------------

template <typename Fn, int... row_log2s>
void with_row_log2_impl(int row_log2, Fn& fn, std::integer_sequence<int, row_log2s...>) {
  (void)((row_log2 == row_log2s && (fn(std::integral_constant<int, row_log2s>()), true)) || ...);
}

// Calls fn(std::integral_constant<int, row_log2>()) for row_log2 0..11.
template <typename Fn>
void with_row_log2(int row_log2, Fn&& fn) {
  with_row_log2_impl(row_log2, fn, std::make_integer_sequence<int, kMaxRowLog2 + 1>());
}

inline dim3 softmax_block(int row_log2) {
  const int warp_width = softmax_warp_width(row_log2);
  return dim3(warp_width, kSoftmaxBlockThreads / warp_width);
}

inline bool grid_is_empty(const dim3& grid) { return grid.x == 0 || grid.y == 0 || grid.z == 0; }

}  // namespace

// Switches on an element type over the types the dispatchers have instances
// for (fp16, bf16), with scalar_t bound in the body; any other type raises
// "\"<NAME>\" not implemented for '<type>'".
#define DISPATCH_SCALED_SOFTMAX_TYPES(TYPE, NAME, ...)                   \
  AT_DISPATCH_SWITCH(TYPE, NAME,                                         \
                     AT_DISPATCH_CASE(at::ScalarType::Half, __VA_ARGS__) \
                         AT_DISPATCH_CASE(at::ScalarType::BFloat16, __VA_ARGS__))

// ---- dispatchers ----------------------------------------------------------------
//
// Each picks the kernel instance for the row length, queues it on the current
// stream (nothing when there is no row or no element) and checks the launch.
// Callers keep batch_count * element_count, with the row count rounded up to
// whole blocks, below 2^31.

template <typename input_t, typename output_t, typename acc_t>
void dispatch_scaled_masked_softmax_forward(output_t* dst, const input_t* src, const uint8_t* mask,
                                            const input_t scale, int query_seq_len, int key_seq_len,
                                            int batches, int attn_heads, int pad_batches) {
  TORCH_INTERNAL_ASSERT(key_seq_len >= 0 && key_seq_len <= 2048);
  if (key_seq_len == 0) return;
  const int row_log2 = softmax_row_log2(key_seq_len);
  const int batches_per_block = softmax_batches_per_block(row_log2);
  TORCH_HIP_INTERNAL_ASSERT_AS("query_seq_len%batches_per_block == 0",
                               query_seq_len % batches_per_block == 0);
  const dim3 grid(query_seq_len / batches_per_block, attn_heads, batches);
  if (grid_is_empty(grid)) return;
  const int batch_count = query_seq_len * batches * attn_heads;
  with_row_log2(row_log2, [&](auto instance) {
    constexpr int kRowLog2 = decltype(instance)::value;
    hipLaunchKernelGGL(
        HIP_KERNEL_NAME(scaled_masked_softmax_warp_forward<input_t, output_t, acc_t, kRowLog2>),
        grid, softmax_block(row_log2), 0, torch_hip::current_stream(), dst, src, mask,
        static_cast<acc_t>(scale), batch_count, key_seq_len, pad_batches);
  });
  TORCH_HIP_KERNEL_LAUNCH_CHECK();
}

template <typename input_t, typename output_t, typename acc_t>
void dispatch_scaled_masked_softmax_backward(output_t* grad_input, input_t* grad,
                                             const input_t* output, const acc_t scale,
                                             int query_seq_len, int key_seq_len, int batches,
                                             int attn_heads) {
  TORCH_INTERNAL_ASSERT(key_seq_len >= 0 && key_seq_len <= 2048);
  if (key_seq_len == 0) return;
  const int row_log2 = softmax_row_log2(key_seq_len);
  const int batches_per_block = softmax_batches_per_block(row_log2);
  const int batch_count = query_seq_len * batches * attn_heads;
  // Rounded up: the kernel bounds its rows, so the last block may be partial.
  const dim3 grid((batch_count + batches_per_block - 1) / batches_per_block);
  if (grid_is_empty(grid)) return;
  with_row_log2(row_log2, [&](auto instance) {
    constexpr int kRowLog2 = decltype(instance)::value;
    hipLaunchKernelGGL(
        HIP_KERNEL_NAME(scaled_masked_softmax_warp_backward<input_t, output_t, acc_t, kRowLog2>),
        grid, softmax_block(row_log2), 0, torch_hip::current_stream(), grad_input, grad, output,
        scale, batch_count, key_seq_len);
  });
  TORCH_HIP_KERNEL_LAUNCH_CHECK();
}

template <typename input_t, typename output_t, typename acc_t>
void dispatch_scaled_upper_triang_masked_softmax_forward(output_t* dst, const input_t* src,
                                                         const input_t scale, int softmax_elements,
                                                         int row_stride, int attn_batches) {
  TORCH_INTERNAL_ASSERT(softmax_elements >= 0 && softmax_elements <= 2048);
  if (softmax_elements == 0) return;
  const int row_log2 = softmax_row_log2(softmax_elements);
  const int batches_per_block = softmax_batches_per_block(row_log2);
  TORCH_INTERNAL_ASSERT(attn_batches % batches_per_block == 0);
  const dim3 grid(softmax_elements, attn_batches / batches_per_block);
  if (grid_is_empty(grid)) return;
  const int batch_count = softmax_elements * attn_batches;
  with_row_log2(row_log2, [&](auto instance) {
    constexpr int kRowLog2 = decltype(instance)::value;
    hipLaunchKernelGGL(
        HIP_KERNEL_NAME(
            scaled_upper_triang_masked_softmax_warp_forward<input_t, output_t, acc_t, kRowLog2>),
        grid, softmax_block(row_log2), 0, torch_hip::current_stream(), dst, src,
        static_cast<acc_t>(scale), batch_count, row_stride, softmax_elements);
  });
  TORCH_HIP_KERNEL_LAUNCH_CHECK();
}

template <typename input_t, typename output_t, typename acc_t>
void dispatch_scaled_upper_triang_masked_softmax_backward(output_t* grad_input, input_t* grad,
                                                          const input_t* output, const acc_t scale,
                                                          int softmax_elements, int row_stride,
                                                          int attn_batches) {
  TORCH_INTERNAL_ASSERT(softmax_elements >= 0 && softmax_elements <= 2048);
  if (softmax_elements == 0) return;
  const int row_log2 = softmax_row_log2(softmax_elements);
  const int batches_per_block = softmax_batches_per_block(row_log2);
  TORCH_INTERNAL_ASSERT(attn_batches % batches_per_block == 0);
  const dim3 grid(softmax_elements, attn_batches / batches_per_block);
  if (grid_is_empty(grid)) return;
  const int batch_count = softmax_elements * attn_batches;
  with_row_log2(row_log2, [&](auto instance) {
    constexpr int kRowLog2 = decltype(instance)::value;
    hipLaunchKernelGGL(
        HIP_KERNEL_NAME(
            scaled_upper_triang_masked_softmax_warp_backward<input_t, output_t, acc_t, kRowLog2>),
        grid, softmax_block(row_log2), 0, torch_hip::current_stream(), grad_input, grad, output,
        scale, batch_count, row_stride, softmax_elements);
  });
  TORCH_HIP_KERNEL_LAUNCH_CHECK();
}

// Rows one block of the explicit-mask kernels handles for rows of
// key_seq_len elements; the other arguments do not enter.
inline int get_batch_per_block(int query_seq_len, int key_seq_len, int batches, int attn_heads) {
  (void)query_seq_len;
  (void)batches;
  (void)attn_heads;
  return softmax_batches_per_block(softmax_row_log2(key_seq_len));
}
