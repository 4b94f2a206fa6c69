// Row softmax kernels of the attention module and their dispatchers (see
// softmax_hip.h for the families and the geometry).
//
// Every family shares one thread mapping: a block holds block_warps logical
// warps of warp_width lanes (threadIdx.x the lane, threadIdx.y the warp);
// warp w of block b owns rows (b * block_warps + w) * rows_per_warp on, and
// lane l holds columns l + j * warp_width of each of its rows, in fp32
// registers.  Lanes combine values by a butterfly within their logical warp.
// A thread reads all of its elements before it writes any and writes only
// elements it read, so the calls may run in place.
#include "contrib/csrc/multihead_attn/softmax_hip.h"

#include <c10/util/Exception.h>

#include <cmath>

#include "bridge/torch_hip.h"

namespace {

constexpr int kSoftmaxBlockThreads = 128;
constexpr float kNegativeInfinity = -__builtin_inff();

// Everything that shapes one instance, from row_log2 and the family's lane
// cap (32 or 64).
template <int row_log2, int lane_cap>
struct RowShape {
  static constexpr int row_pow2 = 1 << row_log2;
  static constexpr int warp_width = row_pow2 < lane_cap ? row_pow2 : lane_cap;
  static constexpr int lane_elements = row_pow2 / warp_width;
  static constexpr int rows_per_warp = row_pow2 <= 128 ? 2 : 1;
  static constexpr int block_warps = kSoftmaxBlockThreads / warp_width;
  static constexpr int rows_per_block = rows_per_warp * block_warps;
};

// The rows of this logical warp: the first one and how many exist.
struct WarpRows {
  int first;
  int count;
};
template <class Shape>
__device__ __forceinline__ WarpRows warp_rows(int batch_size) {
  const int first = (blockIdx.x * Shape::block_warps + threadIdx.y) * Shape::rows_per_warp;
  return {first, batch_size - first};
}

// How many of a lane's slots j (columns lane + j * warp_width) lie inside a
// row of element_count elements.  The stores test j against it rather than
// repeating the loads' column test, so the loads' per-slot conditions need
// not stay live through the reductions.
template <int warp_width>
__device__ __forceinline__ int lane_slots(int lane, int element_count) {
  return lane < element_count ? (element_count - lane + warp_width - 1) / warp_width : 0;
}

template <int warp_width, int rows>
__device__ __forceinline__ void warp_max(float (&m)[rows]) {
#pragma unroll
  for (int offset = warp_width / 2; offset > 0; offset /= 2) {
#pragma unroll
    for (int i = 0; i < rows; ++i) {
      const float other = __shfl_xor(m[i], offset, warp_width);
      m[i] = (m[i] > other) ? m[i] : other;
    }
  }
}

template <int warp_width, int rows>
__device__ __forceinline__ void warp_sum(float (&s)[rows]) {
#pragma unroll
  for (int offset = warp_width / 2; offset > 0; offset /= 2) {
#pragma unroll
    for (int i = 0; i < rows; ++i) s[i] = s[i] + __shfl_xor(s[i], offset, warp_width);
  }
}

// ---- forward --------------------------------------------------------------------
// The forward families differ only in the value a valid column contributes
// (`score(row, column)`) and the fill of the slots outside the rows.
template <class Shape, class Score>
__device__ __forceinline__ void softmax_rows_forward(__half* dst, int batch_size, int stride,
                                                     int element_count, float fill,
                                                     const Score& score) {
  constexpr int W = Shape::warp_width, R = Shape::rows_per_warp, E = Shape::lane_elements;
  const WarpRows rows = warp_rows<Shape>(batch_size);
  const int lane = threadIdx.x;
  float x[R][E];
#pragma unroll
  for (int i = 0; i < R; ++i) {
#pragma unroll
    for (int j = 0; j < E; ++j) {
      const int column = lane + j * W;
      x[i][j] = (i < rows.count && column < element_count) ? score(rows.first + i, column) : fill;
    }
  }
  float m[R];
#pragma unroll
  for (int i = 0; i < R; ++i) {
    m[i] = x[i][0];
#pragma unroll
    for (int j = 1; j < E; ++j) m[i] = (m[i] > x[i][j]) ? m[i] : x[i][j];
  }
  warp_max<W, R>(m);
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
  warp_sum<W, R>(s);
  const int slots = lane_slots<W>(lane, element_count);
#pragma unroll
  for (int i = 0; i < R; ++i) {
    if (i >= rows.count) continue;
    __half* out = dst + static_cast<int64_t>(rows.first + i) * stride + lane;
#pragma unroll
    for (int j = 0; j < E; ++j) {
      if (j < slots) out[j * W] = __float2half(x[i][j] / s[i]);
    }
  }
}

template <class Shape>
__global__ __launch_bounds__(kSoftmaxBlockThreads) void softmax_warp_forward(__half* dst, const __half* src, int batch_size, int stride,
                                     int element_count) {
  softmax_rows_forward<Shape>(dst, batch_size, stride, element_count,
                              kNegativeInfinity,
                              [&](int row, int column) {
                                return __half2float(src[static_cast<int64_t>(row) * stride + column]);
                              });
}

template <class Shape>
__global__ __launch_bounds__(kSoftmaxBlockThreads) void masked_softmax_warp_forward(__half* dst, const __half* src,
                                            const uint8_t* pad_mask, int batch_size, int stride,
                                            int element_count, int pad_batch_stride) {
  softmax_rows_forward<Shape>(
      dst, batch_size, stride, element_count, kNegativeInfinity,
      [&](int row, int column) {
        const uint8_t masked = pad_mask[static_cast<int64_t>(row / pad_batch_stride) * stride + column];
        return masked == 1 ? kNegativeInfinity
                           : __half2float(src[static_cast<int64_t>(row) * stride + column]);
      });
}

template <class Shape>
__global__ __launch_bounds__(kSoftmaxBlockThreads) void time_masked_softmax_warp_forward(__half* dst, const __half* src,
                                                 const uint8_t* time_mask, int batch_size,
                                                 int stride, int element_count, int mod_seq_len) {
  softmax_rows_forward<Shape>(
      dst, batch_size, stride, element_count, kNegativeInfinity,
      [&](int row, int column) {
        const uint8_t masked = time_mask[static_cast<int64_t>(row % mod_seq_len) * stride + column];
        return masked == 1 ? kNegativeInfinity
                           : __half2float(src[static_cast<int64_t>(row) * stride + column]);
      });
}

template <class Shape>
__global__ __launch_bounds__(kSoftmaxBlockThreads) void additive_masked_softmax_warp_forward(__half* dst, const __half* src,
                                                     const __half* pad_mask, int batch_size,
                                                     int stride, int element_count,
                                                     int pad_batch_stride) {
  softmax_rows_forward<Shape>(
      dst, batch_size, stride, element_count, -10000.0f, [&](int row, int column) {
        const __half added =
            __hadd(src[static_cast<int64_t>(row) * stride + column],
                   pad_mask[static_cast<int64_t>(row / pad_batch_stride) * stride + column]);
        return __half2float(added);
      });
}

// ---- backward -------------------------------------------------------------------

template <class Shape>
__global__ __launch_bounds__(kSoftmaxBlockThreads) void softmax_warp_backward(__half* grad_input, const __half* grad,
                                      const __half* output, int batch_size, int stride,
                                      int element_count) {
  constexpr int W = Shape::warp_width, R = Shape::rows_per_warp, E = Shape::lane_elements;
  const WarpRows rows = warp_rows<Shape>(batch_size);
  const int lane = threadIdx.x;
  float g[R][E], y[R][E];
#pragma unroll
  for (int i = 0; i < R; ++i) {
#pragma unroll
    for (int j = 0; j < E; ++j) {
      const int column = lane + j * W;
      const bool valid = i < rows.count && column < element_count;
      const int64_t at = static_cast<int64_t>(rows.first + i) * stride + column;
      g[i][j] = valid ? __half2float(grad[at]) : 0.0f;
      y[i][j] = valid ? __half2float(output[at]) : 0.0f;
    }
  }
  float s[R];
#pragma unroll
  for (int i = 0; i < R; ++i) {
    s[i] = 0.0f;
#pragma unroll
    for (int j = 0; j < E; ++j) s[i] = fmaf(g[i][j], y[i][j], s[i]);
  }
  warp_sum<W, R>(s);
  const int slots = lane_slots<W>(lane, element_count);
#pragma unroll
  for (int i = 0; i < R; ++i) {
    if (i >= rows.count) continue;
    __half* out = grad_input + static_cast<int64_t>(rows.first + i) * stride + lane;
#pragma unroll
    for (int j = 0; j < E; ++j) {
      if (j < slots) out[j * W] = __float2half(y[i][j] * (g[i][j] - s[i]));
    }
  }
}

// The two 64-lane families: the dropout backward (mask x scale, rounded to
// fp16, times the output in fp16) then the softmax gradient; `keep(row,
// column)` says whether the element's gradient is computed (else +0).
template <class Shape, class Keep>
__device__ __forceinline__ void masked_scale_softmax_rows_backward(
    __half* grad_input, const __half* grad, const __half* output, const uint8_t* mask, float scale,
    int batch_size, int stride, int element_count, const Keep& keep) {
  constexpr int W = Shape::warp_width, R = Shape::rows_per_warp, E = Shape::lane_elements;
  const WarpRows rows = warp_rows<Shape>(batch_size);
  const int lane = threadIdx.x;
  float d[R][E], y[R][E];
#pragma unroll
  for (int i = 0; i < R; ++i) {
#pragma unroll
    for (int j = 0; j < E; ++j) {
      const int column = lane + j * W;
      d[i][j] = 0.0f;
      y[i][j] = 0.0f;
      if (i < rows.count && column < element_count) {
        const int64_t at = static_cast<int64_t>(rows.first + i) * stride + column;
        const float dropped = static_cast<float>(mask[at]) * __half2float(grad[at]);
        const __half scaled = __float2half(dropped * scale);
        d[i][j] = __half2float(__hmul(scaled, output[at]));
        y[i][j] = __half2float(output[at]);
      }
    }
  }
  float s[R];
#pragma unroll
  for (int i = 0; i < R; ++i) {
    s[i] = d[i][0];
#pragma unroll
    for (int j = 1; j < E; ++j) s[i] = s[i] + d[i][j];
  }
  warp_sum<W, R>(s);
#pragma unroll
  for (int i = 0; i < R; ++i) {
    if (i >= rows.count) continue;
    const int row = rows.first + i;
    __half* out = grad_input + static_cast<int64_t>(row) * stride;
#pragma unroll
    for (int j = 0; j < E; ++j) {
      const int column = lane + j * W;
      if (column >= element_count) continue;
      out[column] = keep(row, column) ? __float2half(fmaf(-s[i], y[i][j], d[i][j]))
                                      : __float2half(0.0f);
    }
  }
}

template <class Shape>
__global__ __launch_bounds__(kSoftmaxBlockThreads) void masked_scale_softmax_warp_backward(__half* grad_input, const __half* grad,
                                                   const __half* output, const uint8_t* mask,
                                                   float scale, int batch_size, int stride,
                                                   int element_count) {
  masked_scale_softmax_rows_backward<Shape>(grad_input, grad, output, mask, scale, batch_size,
                                            stride, element_count,
                                            [](int, int) { return true; });
}

template <class Shape>
__global__ __launch_bounds__(kSoftmaxBlockThreads) void masked_scale_softmax_warp_backward_masked_dgrad(
    __half* grad_input, const __half* grad, const __half* output, const uint8_t* mask,
    const uint8_t* pad_mask, float scale, int batch_size, int stride, int element_count,
    int heads) {
  masked_scale_softmax_rows_backward<Shape>(
      grad_input, grad, output, mask, scale, batch_size, stride, element_count,
      [&](int row, int column) {
        const int flat = row * element_count + column;
        const int sequence = flat / (heads * element_count * element_count);
        return pad_mask[sequence * element_count + flat % element_count] != 1;
      });
}

// ---- dispatch ---------------------------------------------------------------------

int row_log2_of(int elements) {
  int row_log2 = 0;
  while ((1 << row_log2) < elements) ++row_log2;
  return row_log2;
}

// Calls launch.template operator()<Shape>() with the instance for row_log2.
template <int lane_cap, class Launch>
void with_row_shape(int row_log2, const Launch& launch) {
  switch (row_log2) {
    case 0: launch(RowShape<0, lane_cap>()); break;
    case 1: launch(RowShape<1, lane_cap>()); break;
    case 2: launch(RowShape<2, lane_cap>()); break;
    case 3: launch(RowShape<3, lane_cap>()); break;
    case 4: launch(RowShape<4, lane_cap>()); break;
    case 5: launch(RowShape<5, lane_cap>()); break;
    case 6: launch(RowShape<6, lane_cap>()); break;
    case 7: launch(RowShape<7, lane_cap>()); break;
    case 8: launch(RowShape<8, lane_cap>()); break;
    case 9: launch(RowShape<9, lane_cap>()); break;
    case 10: launch(RowShape<10, lane_cap>()); break;
    default: TORCH_INTERNAL_ASSERT(false, "softmax rows of up to 1024 elements");
  }
}

template <class Shape>
dim3 grid_for(int batch_size) {
  return dim3((batch_size + Shape::rows_per_block - 1) / Shape::rows_per_block);
}
template <class Shape>
dim3 block_for() {
  return dim3(Shape::warp_width, Shape::block_warps);
}

}  // namespace

namespace multihead_attn {

template <typename input_t, typename output_t, typename acc_t>
bool dispatch_softmax_forward(output_t* dst, const input_t* src, int batch_size, int stride,
                              int softmax_elements) {
  if (softmax_elements == 0) return true;
  if (softmax_elements < 0 || softmax_elements > kMaxSoftmaxElements) return false;
  if (batch_size <= 0) return true;  // no rows: nothing to launch
  with_row_shape<32>(row_log2_of(softmax_elements), [&](auto shape) {
    using Shape = decltype(shape);
    hipLaunchKernelGGL(softmax_warp_forward<Shape>, grid_for<Shape>(batch_size), block_for<Shape>(),
                       0, torch_hip::current_stream(), dst, src, batch_size, stride,
                       softmax_elements);
  });
  TORCH_HIP_KERNEL_LAUNCH_CHECK();
  return true;
}

template <typename input_t, typename output_t, typename acc_t>
bool dispatch_masked_softmax_forward(output_t* dst, const input_t* src, const uint8_t* pad_mask,
                                     int batch_size, int stride, int softmax_elements,
                                     int pad_batch_stride) {
  if (softmax_elements == 0) return true;
  if (softmax_elements < 0 || softmax_elements > kMaxSoftmaxElements) return false;
  if (batch_size <= 0) return true;  // no rows: nothing to launch
  with_row_shape<32>(row_log2_of(softmax_elements), [&](auto shape) {
    using Shape = decltype(shape);
    hipLaunchKernelGGL(masked_softmax_warp_forward<Shape>, grid_for<Shape>(batch_size),
                       block_for<Shape>(), 0, torch_hip::current_stream(), dst, src, pad_mask,
                       batch_size, stride, softmax_elements, pad_batch_stride);
  });
  TORCH_HIP_KERNEL_LAUNCH_CHECK();
  return true;
}

template <typename input_t, typename output_t, typename acc_t>
bool dispatch_time_masked_softmax_forward(output_t* dst, const input_t* src,
                                          const uint8_t* time_mask, int batch_size, int stride,
                                          int softmax_elements, int mod_seq_len) {
  if (softmax_elements == 0) return true;
  if (softmax_elements < 0 || softmax_elements > kMaxSoftmaxElements) return false;
  if (batch_size <= 0) return true;  // no rows: nothing to launch
  with_row_shape<32>(row_log2_of(softmax_elements), [&](auto shape) {
    using Shape = decltype(shape);
    hipLaunchKernelGGL(time_masked_softmax_warp_forward<Shape>, grid_for<Shape>(batch_size),
                       block_for<Shape>(), 0, torch_hip::current_stream(), dst, src, time_mask,
                       batch_size, stride, softmax_elements, mod_seq_len);
  });
  TORCH_HIP_KERNEL_LAUNCH_CHECK();
  return true;
}

template <typename input_t, typename output_t, typename acc_t>
bool dispatch_additive_masked_softmax_forward(output_t* dst, const input_t* src,
                                              const input_t* pad_mask, int batch_size,
                                              int stride, int softmax_elements,
                                              int pad_batch_stride) {
  if (softmax_elements == 0) return true;
  if (softmax_elements < 0 || softmax_elements > kMaxSoftmaxElements) return false;
  if (batch_size <= 0) return true;  // no rows: nothing to launch
  with_row_shape<32>(row_log2_of(softmax_elements), [&](auto shape) {
    using Shape = decltype(shape);
    hipLaunchKernelGGL(additive_masked_softmax_warp_forward<Shape>, grid_for<Shape>(batch_size),
                       block_for<Shape>(), 0, torch_hip::current_stream(), dst, src, pad_mask,
                       batch_size, stride, softmax_elements, pad_batch_stride);
  });
  TORCH_HIP_KERNEL_LAUNCH_CHECK();
  return true;
}

template <typename input_t, typename output_t, typename acc_t>
bool dispatch_softmax_backward(output_t* grad_input, const input_t* grad, const input_t* output,
                               int batch_size, int stride, int softmax_elements) {
  if (softmax_elements == 0) return true;
  if (softmax_elements < 0 || softmax_elements > kMaxSoftmaxElements) return false;
  if (batch_size <= 0) return true;  // no rows: nothing to launch
  with_row_shape<32>(row_log2_of(softmax_elements), [&](auto shape) {
    using Shape = decltype(shape);
    hipLaunchKernelGGL(softmax_warp_backward<Shape>, grid_for<Shape>(batch_size),
                       block_for<Shape>(), 0, torch_hip::current_stream(), grad_input, grad,
                       output, batch_size, stride, softmax_elements);
  });
  TORCH_HIP_KERNEL_LAUNCH_CHECK();
  return true;
}

template <typename input_t, typename output_t, typename acc_t>
void dispatch_masked_scale_softmax_backward_stream(output_t* grad_input, const input_t* grad,
                                                   const input_t* output, const uint8_t* mask,
                                                   acc_t scale, int batch_size, int stride,
                                                   int softmax_elements, hipStream_t stream) {
  TORCH_HIP_INTERNAL_ASSERT_AS("softmax_elements >= 0 && softmax_elements <= 1024",
                               softmax_elements >= 0 && softmax_elements <= 1024);
  if (softmax_elements == 0 || batch_size <= 0) return;
  with_row_shape<64>(row_log2_of(softmax_elements), [&](auto shape) {
    using Shape = decltype(shape);
    hipLaunchKernelGGL(masked_scale_softmax_warp_backward<Shape>, grid_for<Shape>(batch_size),
                       block_for<Shape>(), 0, stream, grad_input, grad, output, mask, scale,
                       batch_size, stride, softmax_elements);
  });
  TORCH_HIP_KERNEL_LAUNCH_CHECK();
}

template <typename input_t, typename output_t, typename acc_t>
void dispatch_masked_scale_softmax_backward_masked_out_stream(
    output_t* grad_input, const input_t* grad, const input_t* output, const uint8_t* mask,
    const uint8_t* pad_mask, acc_t scale, int batch_size, int stride, int softmax_elements,
    int heads, hipStream_t stream) {
  TORCH_HIP_INTERNAL_ASSERT_AS("softmax_elements >= 0 && softmax_elements <= 1024",
                               softmax_elements >= 0 && softmax_elements <= 1024);
  if (softmax_elements == 0 || batch_size <= 0) return;
  with_row_shape<64>(row_log2_of(softmax_elements), [&](auto shape) {
    using Shape = decltype(shape);
    hipLaunchKernelGGL(masked_scale_softmax_warp_backward_masked_dgrad<Shape>,
                       grid_for<Shape>(batch_size), block_for<Shape>(), 0, stream, grad_input,
                       grad, output, mask, pad_mask, scale, batch_size, stride, softmax_elements,
                       heads);
  });
  TORCH_HIP_KERNEL_LAUNCH_CHECK();
}

template bool dispatch_softmax_forward<__half, __half, float>(__half*, const __half*, int, int,
                                                              int);
template bool dispatch_masked_softmax_forward<__half, __half, float>(__half*, const __half*,
                                                                     const uint8_t*, int, int,
                                                                     int, int);
template bool dispatch_time_masked_softmax_forward<__half, __half, float>(__half*, const __half*,
                                                                          const uint8_t*, int,
                                                                          int, int, int);
template bool dispatch_additive_masked_softmax_forward<__half, __half, float>(
    __half*, const __half*, const __half*, int, int, int, int);
template bool dispatch_softmax_backward<__half, __half, float>(__half*, const __half*,
                                                               const __half*, int, int, int);
template void dispatch_masked_scale_softmax_backward_stream<__half, __half, float>(
    __half*, const __half*, const __half*, const uint8_t*, float, int, int, int, hipStream_t);
template void dispatch_masked_scale_softmax_backward_masked_out_stream<__half, __half, float>(
    __half*, const __half*, const __half*, const uint8_t*, const uint8_t*, float, int, int, int,
    int, hipStream_t);

}  // namespace multihead_attn
