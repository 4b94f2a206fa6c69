// Layer norm and RMS norm over the rows of a tensor: element-type dispatch,
// host launchers and kernels, forward and backward.
//
// A tensor arrives as n1 rows of n2 consecutive elements.  Instances are
// <T, U, V>: T the input's element type, U the type of the statistics and of
// all arithmetic (double for double input, float otherwise), V the type of
// the output, the weights and their gradients.
#include <ATen/Dispatch.h>
#include <ATen/core/Tensor.h>
#include <ATen/ops/empty.h>
#include <ATen/ops/empty_like.h>
#include <c10/core/ScalarType.h>
#include <c10/util/BFloat16.h>
#include <c10/util/Half.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "bridge/torch_hip.h"
#include "hip/hip_fp16.h"
#include "hip/hip_runtime.h"

namespace {

// ---- device arithmetic --------------------------------------------------------

__device__ __forceinline__ float fused_mul_add(float a, float b, float c) { return fmaf(a, b, c); }
__device__ __forceinline__ double fused_mul_add(double a, double b, double c) {
  return fma(a, b, c);
}

// 1 / sqrt(x).  The hardware reciprocal square root flushes very small
// arguments, so those are scaled into its range first.
__device__ __forceinline__ float reciprocal_sqrt(float x) {
  if (x < 0x1p-100f) return rsqrtf(x * 0x1p100f) * 0x1p50f;
  return rsqrtf(x);
}
__device__ __forceinline__ double reciprocal_sqrt(double x) { return rsqrt(x); }

// Rounds a statistics-type value to nearest even into V; a double goes to a
// 16-bit type through float.
template <typename V, typename U>
__device__ __forceinline__ V round_to(U value) {
  if constexpr (std::is_same<V, double>::value) {
    return static_cast<double>(value);
  } else {
    return static_cast<V>(static_cast<float>(value));
  }
}

// gamma * y + beta in the output's own type.
__device__ __forceinline__ float scale_and_shift(float gamma, float y, float beta) {
  return fmaf(gamma, y, beta);
}
__device__ __forceinline__ double scale_and_shift(double gamma, double y, double beta) {
  return fma(gamma, y, beta);
}
// One fp16 fused multiply-add, rounded once (Half's own operators would
// round the product before the sum).
__device__ __forceinline__ c10::Half scale_and_shift(c10::Half gamma, c10::Half y, c10::Half beta) {
  const __half result =
      __hfma(__ushort_as_half(gamma.x), __ushort_as_half(y.x), __ushort_as_half(beta.x));
  return c10::Half(__half_as_ushort(result), c10::Half::from_bits());
}
// bf16 has no fused form here: the product and the sum are each rounded.
__device__ __forceinline__ c10::BFloat16 scale_and_shift(c10::BFloat16 gamma, c10::BFloat16 y,
                                                         c10::BFloat16 beta) {
  const c10::BFloat16 product = static_cast<float>(gamma) * static_cast<float>(y);
  return static_cast<float>(product) + static_cast<float>(beta);
}

// Dynamic shared memory seen as an array of U (declared once, as double, so
// that every instance names the same object with the stricter alignment).
template <typename U>
__device__ __forceinline__ U* shared_memory_as() {
  HIP_DYNAMIC_SHARED(double, norm_shared_memory);
  return reinterpret_cast<U*>(norm_shared_memory);
}

// ---- row statistics -------------------------------------------------------------

template <typename U>
__device__ __forceinline__ void welford_update(U x, U& count, U& mu, U& sigma2) {
  count = count + U(1);
  const U delta = x - mu;
  mu = mu + delta / count;
  sigma2 = fused_mul_add(delta, x - mu, sigma2);
}

// Chan, Golub and LeVeque: folds the statistics of set B into this set's.
template <typename U>
__device__ __forceinline__ void welford_combine(U count_b, U mu_b, U sigma2_b, U& count, U& mu,
                                                U& sigma2) {
  const U n_x = count + count_b;
  if (n_x > U(0)) {
    const U n_a = count / n_x;
    const U n_b = count_b / n_x;
    const U delta = mu_b - mu;
    mu = n_a * mu + n_b * mu_b;
    sigma2 = (sigma2 + sigma2_b) + delta * delta * n_a * n_b * n_x;
  } else {
    mu = U(0);
    sigma2 = U(0);
  }
  count = n_x;
}

// Hands this thread's share of a row to `update`, four consecutive values
// per step, the threads of the block covering 4 * numx values per step.
template <typename U, typename T, typename Update>
__device__ __forceinline__ void visit_row(const T* row, unsigned n2, unsigned thrx, unsigned numx,
                                          Update&& update) {
  unsigned l = 4 * thrx;
  for (; l + 3 < n2; l += 4 * numx) {
    for (unsigned k = 0; k < 4; ++k) update(static_cast<U>(row[l + k]));
  }
  for (; l < n2; ++l) update(static_cast<U>(row[l]));
}

struct alignas(4) HalfPair {
  c10::Half first, second;
};

// fp16 rows: eight values (four aligned pairs) per step, once the row is
// brought to a 4-byte boundary.
template <typename U, typename Update>
__device__ __forceinline__ void visit_row(const c10::Half* row, unsigned n2, unsigned thrx,
                                          unsigned numx, Update&& update) {
  unsigned l = 8 * thrx;
  if (n2 > 0 && (reinterpret_cast<uintptr_t>(row) & 3) != 0) {
    if (thrx == 0) update(static_cast<U>(row[0]));
    ++l;
  }
  for (; l + 7 < n2; l += 8 * numx) {
    const HalfPair* pairs = reinterpret_cast<const HalfPair*>(row + l);
    for (unsigned k = 0; k < 4; ++k) {
      const HalfPair pair = pairs[k];
      update(static_cast<U>(pair.first));
      update(static_cast<U>(pair.second));
    }
  }
  for (; l < n2; ++l) update(static_cast<U>(row[l]));
}

// ---- forward kernels ------------------------------------------------------------

}  // namespace

template <typename T, typename U, typename V>
__global__ void cuApplyLayerNorm(V* __restrict__ output, U* __restrict__ mean,
                                 U* __restrict__ invvar, const T* __restrict__ input, const int n1,
                                 const int n2, const U epsilon, const V* __restrict__ gamma,
                                 const V* __restrict__ beta, const int warp_size) {
  U* shared = shared_memory_as<U>();
  const unsigned rows = n1, cols = n2;
  const unsigned numx = blockDim.x * blockDim.y;
  const unsigned thrx = threadIdx.x + threadIdx.y * blockDim.x;
  for (unsigned i1 = blockIdx.y; i1 < rows; i1 += gridDim.y) {
    const T* row = input + static_cast<size_t>(i1) * cols;

    U count = 0, mu = 0, sigma2 = 0;
    visit_row<U>(row, cols, thrx, numx, [&](U x) { welford_update(x, count, mu, sigma2); });

    // Within a warp: lane 0 ends up with the warp's statistics.
    if (warp_size > 1) {
      for (int stride = warp_size / 2; stride > 0; stride /= 2) {
        const U mu_b = __shfl_down(mu, stride);
        const U sigma2_b = __shfl_down(sigma2, stride);
        const U count_b = __shfl_down(count, stride);
        welford_combine(count_b, mu_b, sigma2_b, count, mu, sigma2);
      }
    }

    // Across warps, through shared memory: mean and sigma2 in pairs of
    // slots, the counts after blockDim.y slots.
    U variance;
    if (blockDim.y > 1) {
      U* counts = shared + blockDim.y;
      for (unsigned offset = blockDim.y / 2; offset > 0; offset /= 2) {
        if (threadIdx.x == 0 && threadIdx.y >= offset && threadIdx.y < 2 * offset) {
          const unsigned slot = threadIdx.y - offset;
          shared[2 * slot] = mu;
          shared[2 * slot + 1] = sigma2;
          counts[slot] = count;
        }
        __syncthreads();
        if (threadIdx.x == 0 && threadIdx.y < offset) {
          welford_combine(counts[threadIdx.y], shared[2 * threadIdx.y],
                          shared[2 * threadIdx.y + 1], count, mu, sigma2);
        }
        __syncthreads();
      }
      if (threadIdx.x == 0 && threadIdx.y == 0) {
        shared[0] = mu;
        shared[1] = sigma2;
      }
      __syncthreads();
      mu = shared[0];
      variance = shared[1] / U(cols);
    } else {
      mu = __shfl(mu, 0);
      variance = __shfl(sigma2, 0) / U(cols);
    }
    const U inv_std = reciprocal_sqrt(variance + epsilon);

    V* out_row = output + static_cast<size_t>(i1) * cols;
    const bool affine = gamma != nullptr && beta != nullptr;
    for (unsigned i = thrx; i < cols; i += numx) {
      const V y = round_to<V>(inv_std * (static_cast<U>(row[i]) - mu));
      out_row[i] = affine ? scale_and_shift(gamma[i], y, beta[i]) : y;
    }
    if (thrx == 0) {
      mean[i1] = mu;
      invvar[i1] = inv_std;
    }
    __syncthreads();
  }
}

template <typename T, typename U, typename V>
__global__ void cuApplyRMSNorm(V* __restrict__ output, U* __restrict__ invvar,
                               const T* __restrict__ input, const int n1, const int n2,
                               const U epsilon, const V* __restrict__ gamma, const int warp_size) {
  U* shared = shared_memory_as<U>();
  const unsigned rows = n1, cols = n2;
  const unsigned numx = blockDim.x * blockDim.y;
  const unsigned thrx = threadIdx.x + threadIdx.y * blockDim.x;
  for (unsigned i1 = blockIdx.y; i1 < rows; i1 += gridDim.y) {
    const T* row = input + static_cast<size_t>(i1) * cols;

    U sigma2 = 0;
    visit_row<U>(row, cols, thrx, numx, [&](U x) { sigma2 = fused_mul_add(x, x, sigma2); });

    if (warp_size > 1) {
      for (int stride = warp_size / 2; stride > 0; stride /= 2) {
        sigma2 = sigma2 + __shfl_down(sigma2, stride);
      }
    }

    // Across warps: the same slots as layer norm's sigma2.
    U mean_square;
    if (blockDim.y > 1) {
      for (unsigned offset = blockDim.y / 2; offset > 0; offset /= 2) {
        if (threadIdx.x == 0 && threadIdx.y >= offset && threadIdx.y < 2 * offset) {
          shared[2 * (threadIdx.y - offset) + 1] = sigma2;
        }
        __syncthreads();
        if (threadIdx.x == 0 && threadIdx.y < offset) sigma2 += shared[2 * threadIdx.y + 1];
        __syncthreads();
      }
      if (threadIdx.x == 0 && threadIdx.y == 0) shared[1] = sigma2;
      __syncthreads();
      mean_square = shared[1] / U(cols);
    } else {
      mean_square = __shfl(sigma2, 0) / U(cols);
    }
    const U inv_rms = reciprocal_sqrt(mean_square + epsilon);

    V* out_row = output + static_cast<size_t>(i1) * cols;
    for (unsigned i = thrx; i < cols; i += numx) {
      const V y = round_to<V>(inv_rms * static_cast<U>(row[i]));
      out_row[i] = gamma != nullptr ? static_cast<V>(gamma[i] * y) : y;
    }
    if (thrx == 0) invvar[i1] = inv_rms;
    __syncthreads();
  }
}

// ---- backward kernels -----------------------------------------------------------

// Partial weight gradients: block row blockIdx.y sums its own band of rows
// into row blockIdx.y of the partial tensors, for blockDim.x columns.  Two
// tiles of blockDim.y^2 rows x (blockDim.x + 1) values: dy, and dy * xhat.
// With is_rms the mean is never read and the beta tile and output are never
// touched.
template <typename T, typename U, typename V>
__global__ void cuComputePartGradGammaBeta(const V* __restrict__ dout, const T* __restrict__ input,
                                           const int n1, const int n2, const U* __restrict__ mean,
                                           const U* __restrict__ invvar, U epsilon,
                                           U* part_grad_gamma, U* part_grad_beta,
                                           const bool is_rms) {
  (void)epsilon;  // already folded into invvar by the forward
  const unsigned bx = blockDim.x, by = blockDim.y;
  const unsigned cols = n2;
  const int64_t band_rows = by * by;
  const int64_t segments = (int64_t(n1) + band_rows - 1) / band_rows;
  const int64_t segments_per_block = (segments + gridDim.y - 1) / gridDim.y;
  const int64_t i1_beg = blockIdx.y * segments_per_block * band_rows;
  const int64_t i1_beg_next = i1_beg + segments_per_block * band_rows;
  const int64_t i1_end = i1_beg_next < n1 ? i1_beg_next : int64_t(n1);

  const unsigned row_stride = bx + 1;
  U* tile_beta = shared_memory_as<U>();
  U* tile_gamma = tile_beta + by * by * row_stride;

  // This thread's cells: `by` consecutive columns of one tile row.
  const unsigned p = threadIdx.x * by;
  const unsigned tile_row = p / bx + threadIdx.y * by;
  const unsigned tile_col = p & (bx - 1);

  auto add_band = [&](int64_t i1_band, bool first) {
    const int64_t i1 = i1_band + tile_row;
    const bool row_inside = i1 < i1_end;
    U mu = 0, r = 0;
    if (row_inside) {
      if (!is_rms) mu = mean[i1];
      r = invvar[i1];
    }
    for (unsigned k = 0; k < by; ++k) {
      const unsigned i2 = blockIdx.x * bx + tile_col + k;
      const unsigned cell = tile_row * row_stride + tile_col + k;
      if (row_inside && i2 < cols) {
        const size_t at = static_cast<size_t>(i1) * cols + i2;
        const U dy = static_cast<U>(dout[at]);
        const U x = static_cast<U>(input[at]);
        if (first) {
          if (!is_rms) tile_beta[cell] = dy;
          tile_gamma[cell] = dy * (x - mu) * r;
        } else {
          if (!is_rms) tile_beta[cell] += dy;
          tile_gamma[cell] = fused_mul_add(dy * (x - mu), r, tile_gamma[cell]);
        }
      } else if (first) {
        if (!is_rms) tile_beta[cell] = U(0);
        tile_gamma[cell] = U(0);
      }
    }
  };
  add_band(i1_beg, true);
  for (int64_t i1_band = i1_beg + band_rows; i1_band < i1_end; i1_band += band_rows) {
    add_band(i1_band, false);
  }
  __syncthreads();

  // Fold the tile rows ty + k * by into tile row ty, then halve down to two.
  const unsigned tx = threadIdx.x, ty = threadIdx.y;
  U sum_beta = 0, sum_gamma = 0;
  for (unsigned k = 0; k < by; ++k) {
    const unsigned cell = (ty + k * by) * row_stride + tx;
    if (!is_rms) sum_beta += tile_beta[cell];
    sum_gamma += tile_gamma[cell];
  }
  if (!is_rms) tile_beta[ty * row_stride + tx] = sum_beta;
  tile_gamma[ty * row_stride + tx] = sum_gamma;
  __syncthreads();
  for (unsigned offset = by / 2; offset > 1; offset /= 2) {
    if (ty < offset) {
      if (!is_rms) tile_beta[ty * row_stride + tx] += tile_beta[(ty + offset) * row_stride + tx];
      tile_gamma[ty * row_stride + tx] += tile_gamma[(ty + offset) * row_stride + tx];
    }
    __syncthreads();
  }

  const unsigned i2 = blockIdx.x * bx + tx;
  if (ty == 0 && i2 < cols) {
    const size_t at = static_cast<size_t>(blockIdx.y) * cols + i2;
    if (!is_rms) part_grad_beta[at] = tile_beta[tx] + tile_beta[row_stride + tx];
    part_grad_gamma[at] = tile_gamma[tx] + tile_gamma[row_stride + tx];
  }
}

// Final weight gradients: each column summed over the part_size partial rows,
// part_size / blockDim.y rows per thread, then across blockDim.y.
template <typename U, typename V>
__global__ void cuComputeGradGammaBeta(const U* part_grad_gamma, const U* part_grad_beta,
                                       const int part_size, const int n1, const int n2,
                                       V* grad_gamma, V* grad_beta, const bool is_rms) {
  (void)n1;
  const unsigned bx = blockDim.x, by = blockDim.y;
  const unsigned tx = threadIdx.x, ty = threadIdx.y;
  const unsigned cols = n2;
  const unsigned i2 = blockIdx.x * bx + tx;
  // Threads past the last column take part in the barriers only.
  const bool column_inside = i2 < cols;

  U sum_gamma = 0, sum_beta = 0;
  if (column_inside) {
    const unsigned rows_per_thread = part_size / by;
    for (unsigned r = ty * rows_per_thread; r < (ty + 1) * rows_per_thread; ++r) {
      const size_t at = static_cast<size_t>(r) * cols + i2;
      sum_gamma += part_grad_gamma[at];
      if (!is_rms) sum_beta += part_grad_beta[at];
    }
  }
  if (by > 1) {
    U* shared_gamma = shared_memory_as<U>();
    U* shared_beta = shared_gamma + by * bx / 2;
    for (unsigned offset = by / 2; offset > 0; offset /= 2) {
      if (ty >= offset && ty < 2 * offset) {
        const unsigned slot = (ty - offset) * bx + tx;
        shared_gamma[slot] = sum_gamma;
        if (!is_rms) shared_beta[slot] = sum_beta;
      }
      __syncthreads();
      if (ty < offset) {
        const unsigned slot = ty * bx + tx;
        sum_gamma += shared_gamma[slot];
        if (!is_rms) sum_beta += shared_beta[slot];
      }
      __syncthreads();
    }
  }
  if (ty == 0 && column_inside) {
    grad_gamma[i2] = round_to<V>(sum_gamma);
    if (!is_rms) grad_beta[i2] = round_to<V>(sum_beta);
  }
}

// Input gradient, one row per block iteration: the row's two sums first,
// then every element.
template <typename T, typename U, typename V>
__global__ void cuComputeGradInput(const V* __restrict__ dout, const T* __restrict__ input,
                                   const int n1, const int n2, const U* __restrict__ mean,
                                   const U* __restrict__ invvar, U epsilon,
                                   const V* __restrict__ gamma, T* grad_input, const bool is_rms) {
  (void)epsilon;  // already folded into invvar by the forward
  const unsigned bx = blockDim.x, by = blockDim.y;
  const unsigned tx = threadIdx.x, ty = threadIdx.y;
  const unsigned rows = n1, cols = n2;
  const unsigned numx = bx * by;
  const unsigned thrx = tx + ty * bx;
  U* shared = shared_memory_as<U>();  // (sum1, sum2) pairs
  for (unsigned i1 = blockIdx.y; i1 < rows; i1 += gridDim.y) {
    const size_t row_offset = static_cast<size_t>(i1) * cols;
    const T* x_row = input + row_offset;
    const V* dy_row = dout + row_offset;
    const U mu = is_rms ? U(0) : mean[i1];
    const U r = invvar[i1];

    // sum1 = sum of dy * g, sum2 = sum of dy * g * xhat.
    U sum1 = 0, sum2 = 0;
    for (unsigned k = 0; k < cols; k += numx) {
      const unsigned l = k + thrx;
      U x = 0, dy = 0, g = 0;
      if (l < cols) {
        x = static_cast<U>(x_row[l]);
        dy = static_cast<U>(dy_row[l]);
        g = gamma != nullptr ? static_cast<U>(gamma[l]) : U(1);
      }
      if (!is_rms) sum1 = fused_mul_add(dy, g, sum1);
      sum2 = fused_mul_add(dy * g * (x - mu), r, sum2);
    }

    for (unsigned mask = bx / 2; mask > 0; mask /= 2) {
      if (!is_rms) sum1 += __shfl_xor(sum1, mask);
      sum2 += __shfl_xor(sum2, mask);
    }

    if (by > 1) {
      for (unsigned offset = by / 2; offset > 0; offset /= 2) {
        if (ty >= offset && ty < 2 * offset) {
          const unsigned pair = (ty - offset) * bx + tx;
          if (!is_rms) shared[2 * pair] = sum1;
          shared[2 * pair + 1] = sum2;
        }
        __syncthreads();
        if (ty < offset) {
          const unsigned pair = ty * bx + tx;
          if (!is_rms) sum1 += shared[2 * pair];
          sum2 += shared[2 * pair + 1];
        }
        __syncthreads();
      }
      if (ty == 0) {
        if (!is_rms) shared[2 * tx] = sum1;
        shared[2 * tx + 1] = sum2;
      }
      __syncthreads();
      if (ty != 0) {
        if (!is_rms) sum1 = shared[2 * tx];
        sum2 = shared[2 * tx + 1];
      }
    }

    const U n2_u = U(cols);
    const U term1 = (U(1) / n2_u) * r;
    T* out_row = grad_input + row_offset;
    for (unsigned i = thrx; i < cols; i += numx) {
      const U x = static_cast<U>(x_row[i]);
      const U dy = static_cast<U>(dy_row[i]);
      const U g = gamma != nullptr ? static_cast<U>(gamma[i]) : U(1);
      U f = is_rms ? n2_u * dy * g : fused_mul_add(n2_u * dy, g, -sum1);
      f = fused_mul_add(-(x - mu) * r, sum2, f);
      out_row[i] = round_to<T>(f * term1);
    }
    __syncthreads();
  }
}

// ---- host launchers ---------------------------------------------------------------

namespace {

// Shared bytes of the forward kernels' cross-warp stage: blockDim.y slots for
// the (mean, sigma2) pairs of the upper half plus blockDim.y / 2 counts.
template <typename U>
size_t cross_warp_shared_bytes(const dim3& threads) {
  return threads.y > 1 ? threads.y * sizeof(U) + (threads.y / 2) * sizeof(U) : 0;
}

// One block column per row, capped at the device's second grid dimension;
// blocks loop over the rows beyond it.
dim3 row_grid(int n1) {
  return dim3(1, std::min(n1, torch_hip::current_device_properties()->maxGridSize[1]), 1);
}

template <typename T, typename U, typename V>
void HostApplyLayerNorm(V* output, U* mean, U* invvar, const T* input, int n1, int n2,
                        double epsilon, const V* gamma, const V* beta) {
  if (n1 == 0) return;  // no rows: nothing to launch
  const hipStream_t stream = torch_hip::current_stream();
  const int warp_size = torch_hip::warp_size();
  const dim3 threads(warp_size, 1, 1);
  const dim3 blocks = row_grid(n1);
  hipLaunchKernelGGL(HIP_KERNEL_NAME(cuApplyLayerNorm<T, U, V>), blocks, threads,
                     cross_warp_shared_bytes<U>(threads), stream, output, mean, invvar, input, n1,
                     n2, U(epsilon), gamma, beta, warp_size);
  TORCH_HIP_KERNEL_LAUNCH_CHECK();
}

template <typename T, typename U, typename V>
void HostApplyRMSNorm(V* output, U* invvar, const T* input, int n1, int n2, double epsilon,
                      const V* gamma) {
  if (n1 == 0) return;  // no rows: nothing to launch
  const hipStream_t stream = torch_hip::current_stream();
  const int warp_size = torch_hip::warp_size();
  const dim3 threads(warp_size, 2, 1);
  const dim3 blocks = row_grid(n1);
  hipLaunchKernelGGL(HIP_KERNEL_NAME(cuApplyRMSNorm<T, U, V>), blocks, threads,
                     cross_warp_shared_bytes<U>(threads), stream, output, invvar, input, n1, n2,
                     U(epsilon), gamma, warp_size);
  TORCH_HIP_KERNEL_LAUNCH_CHECK();
}

// The backward of both norms.  With is_rms, `mean` is not read and the beta
// pointers repeat the gamma ones; they are never written.
template <typename T, typename U, typename V>
void host_norm_gradient(const V* dout, const U* mean, const U* invvar, const at::Tensor& input,
                        int n1, int n2, const V* gamma, const V* beta, double epsilon,
                        T* grad_input, V* grad_gamma, V* grad_beta, bool is_rms) {
  const T* input_data = input.data_ptr<T>();
  const hipStream_t stream = torch_hip::current_stream();
  const int warp_size = torch_hip::warp_size();

  const bool weight_gradients = gamma != nullptr && (is_rms || beta != nullptr);
  if (weight_gradients && n2 > 0) {
    // Partial sums: warp_size block rows, each reducing its band of rows
    // into one row of the workspace.
    constexpr unsigned part_threads_y = 4;
    const dim3 part_threads(warp_size, part_threads_y, 1);
    const dim3 part_blocks((unsigned(n2) + unsigned(warp_size) - 1) / unsigned(warp_size),
                           warp_size, 1);
    const size_t part_shared =
        std::max(2 * sizeof(U) * part_threads_y * part_threads_y * (warp_size + 1),
                 warp_size * part_threads_y * sizeof(U));
    const at::Tensor part_grad_gamma =
        at::empty({warp_size, n2}, input.options().dtype(c10::CppTypeToScalarType<U>::value));
    const at::Tensor part_grad_beta = is_rms ? part_grad_gamma : at::empty_like(part_grad_gamma);
    U* part_gamma = part_grad_gamma.data_ptr<U>();
    U* part_beta = part_grad_beta.data_ptr<U>();
    hipLaunchKernelGGL(HIP_KERNEL_NAME(cuComputePartGradGammaBeta<T, U, V>), part_blocks,
                       part_threads, part_shared, stream, dout, input_data, n1, n2, mean, invvar,
                       U(epsilon), part_gamma, part_beta, is_rms);
    TORCH_HIP_KERNEL_LAUNCH_CHECK();

    // Final sums over the warp_size partial rows.
    constexpr unsigned final_threads_y = 8;
    const dim3 final_threads(warp_size, final_threads_y, 1);
    const dim3 final_blocks(part_blocks.x, 1, 1);
    const size_t final_shared = warp_size * final_threads_y * sizeof(U);
    hipLaunchKernelGGL(HIP_KERNEL_NAME(cuComputeGradGammaBeta<U, V>), final_blocks,
                       final_threads, final_shared, stream, part_gamma, part_beta, warp_size, n1,
                       n2, grad_gamma, grad_beta, is_rms);
    TORCH_HIP_KERNEL_LAUNCH_CHECK();
  }  // the workspace is released here, before the input gradient is queued

  // No rows, or rows without elements: no input gradient to compute.
  if (n1 == 0 || n2 == 0) return;
  const dim3 threads(warp_size, is_rms ? 4 : 2, 1);
  const dim3 blocks = row_grid(n1);
  const size_t shared = threads.y * warp_size * sizeof(U);
  hipLaunchKernelGGL(HIP_KERNEL_NAME(cuComputeGradInput<T, U, V>), blocks, threads, shared,
                     stream, dout, input_data, n1, n2, mean, invvar, U(epsilon), gamma,
                     grad_input, is_rms);
  TORCH_HIP_KERNEL_LAUNCH_CHECK();
}

template <typename T, typename U, typename V>
void HostLayerNormGradient(const V* dout, const U* mean, const U* invvar, const at::Tensor& input,
                           int n1, int n2, const V* gamma, const V* beta, double epsilon,
                           T* grad_input, V* grad_gamma, V* grad_beta) {
  host_norm_gradient<T, U, V>(dout, mean, invvar, input, n1, n2, gamma, beta, epsilon,
                              grad_input, grad_gamma, grad_beta, /*is_rms=*/false);
}

template <typename T, typename U, typename V>
void HostRMSNormGradient(const V* dout, const U* invvar, const at::Tensor& input, int n1, int n2,
                         const V* gamma, double epsilon, T* grad_input, V* grad_gamma) {
  host_norm_gradient<T, U, V>(dout, invvar, invvar, input, n1, n2, gamma, gamma, epsilon,
                              grad_input, grad_gamma, grad_gamma, /*is_rms=*/true);
}

// ---- element-type dispatch ---------------------------------------------------------

template <typename T>
struct TypeTag {
  using type = T;
};

template <typename T, typename U, typename V, typename Launch>
void run_instance(Launch& launch) {
  launch(TypeTag<T>(), TypeTag<U>(), TypeTag<V>());
}

constexpr char kLayerNormForwardName[] = "layer_norm_cuda_kernel";
constexpr char kRMSNormForwardName[] = "rms_norm_cuda_kernel";
constexpr char kLayerNormBackwardName[] = "cuComputeGradInput";
constexpr char kRMSNormBackwardName[] = "cuComputeGradInputRMS";

// Forward instances: fp16 and bf16 input fix all three types; fp32 and fp64
// input take V from the output.
template <const char* Name, typename Launch>
void dispatch_forward(at::ScalarType input_type, at::ScalarType output_type, Launch&& launch) {
  using at::BFloat16;
  using at::Half;
  AT_DISPATCH_SWITCH(
      input_type, Name,
      AT_DISPATCH_CASE(at::ScalarType::Half, [&] { run_instance<Half, float, Half>(launch); })
      AT_DISPATCH_CASE(at::ScalarType::BFloat16,
                       [&] { run_instance<BFloat16, float, BFloat16>(launch); })
      AT_DISPATCH_CASE(at::ScalarType::Float, [&] {
        AT_DISPATCH_SWITCH(
            output_type, Name,
            AT_DISPATCH_CASE(at::ScalarType::Half,
                             [&] { run_instance<float, float, Half>(launch); })
            AT_DISPATCH_CASE(at::ScalarType::BFloat16,
                             [&] { run_instance<float, float, BFloat16>(launch); })
            AT_DISPATCH_CASE(at::ScalarType::Float,
                             [&] { run_instance<float, float, float>(launch); }));
      })
      AT_DISPATCH_CASE(at::ScalarType::Double, [&] {
        AT_DISPATCH_SWITCH(
            output_type, Name,
            AT_DISPATCH_CASE(at::ScalarType::Half,
                             [&] { run_instance<double, double, Half>(launch); })
            AT_DISPATCH_CASE(at::ScalarType::Float,
                             [&] { run_instance<double, double, float>(launch); })
            AT_DISPATCH_CASE(at::ScalarType::Double,
                             [&] { run_instance<double, double, double>(launch); })
            AT_DISPATCH_CASE(at::ScalarType::BFloat16,
                             [&] { run_instance<double, double, BFloat16>(launch); }));
      }));
}

// Backward instances: fp16 and bf16 input fix all three types; fp32 (and,
// for RMS norm, fp64) input take V from gamma, or V = T without gamma.
template <const char* Name, bool WithDouble, typename Launch>
void dispatch_backward(at::ScalarType input_type, const at::Tensor* gamma, Launch&& launch) {
  using at::BFloat16;
  using at::Half;
  auto float_input = [&] {
    if (gamma == nullptr) return run_instance<float, float, float>(launch);
    AT_DISPATCH_SWITCH(
        gamma->scalar_type(), Name,
        AT_DISPATCH_CASE(at::ScalarType::Half, [&] { run_instance<float, float, Half>(launch); })
        AT_DISPATCH_CASE(at::ScalarType::BFloat16,
                         [&] { run_instance<float, float, BFloat16>(launch); })
        AT_DISPATCH_CASE(at::ScalarType::Float,
                         [&] { run_instance<float, float, float>(launch); }));
  };
  auto double_input = [&] {
    if (gamma == nullptr) return run_instance<double, double, double>(launch);
    AT_DISPATCH_SWITCH(
        gamma->scalar_type(), Name,
        AT_DISPATCH_CASE(at::ScalarType::Half, [&] { run_instance<double, double, Half>(launch); })
        AT_DISPATCH_CASE(at::ScalarType::Float,
                         [&] { run_instance<double, double, float>(launch); })
        AT_DISPATCH_CASE(at::ScalarType::Double,
                         [&] { run_instance<double, double, double>(launch); })
        AT_DISPATCH_CASE(at::ScalarType::BFloat16,
                         [&] { run_instance<double, double, BFloat16>(launch); }));
  };
  if constexpr (WithDouble) {
    AT_DISPATCH_SWITCH(
        input_type, Name,
        AT_DISPATCH_CASE(at::ScalarType::Half, [&] { run_instance<Half, float, Half>(launch); })
        AT_DISPATCH_CASE(at::ScalarType::BFloat16,
                         [&] { run_instance<BFloat16, float, BFloat16>(launch); })
        AT_DISPATCH_CASE(at::ScalarType::Float, float_input)
        AT_DISPATCH_CASE(at::ScalarType::Double, double_input));
  } else {
    (void)double_input;
    AT_DISPATCH_SWITCH(
        input_type, Name,
        AT_DISPATCH_CASE(at::ScalarType::Half, [&] { run_instance<Half, float, Half>(launch); })
        AT_DISPATCH_CASE(at::ScalarType::BFloat16,
                         [&] { run_instance<BFloat16, float, BFloat16>(launch); })
        AT_DISPATCH_CASE(at::ScalarType::Float, float_input));
  }
}

// Typed data of an optional tensor.
template <typename V>
V* data_or_null(at::Tensor* t) {
  return t != nullptr ? t->data_ptr<V>() : nullptr;
}

// Rows without elements need no kernel: nothing is read, so a row's mean is 0
// and its variance (or mean square) 0 / 0, which makes its invvar NaN.
void fill_statistics_of_empty_rows(at::Tensor* mean, at::Tensor* invvar) {
  if (mean != nullptr) mean->fill_(0);
  invvar->fill_(std::numeric_limits<double>::quiet_NaN());
}

}  // namespace

// ---- dispatchers (called by the entry functions) ----------------------------------

void cuda_layer_norm(at::Tensor* output, at::Tensor* mean, at::Tensor* invvar, at::Tensor* input,
                     int n1, int n2, at::Tensor* gamma, at::Tensor* beta, double epsilon) {
  dispatch_forward<kLayerNormForwardName>(
      input->scalar_type(), output->scalar_type(), [&](auto t, auto u, auto v) {
        using T = typename decltype(t)::type;
        using U = typename decltype(u)::type;
        using V = typename decltype(v)::type;
        // Typed access checks every tensor against the instance before any launch.
        const T* input_data = input->data_ptr<T>();
        U* mean_data = mean->data_ptr<U>();
        U* invvar_data = invvar->data_ptr<U>();
        V* output_data = output->data_ptr<V>();
        const V* gamma_data = data_or_null<V>(gamma);
        const V* beta_data = data_or_null<V>(beta);
        if (n2 == 0) return fill_statistics_of_empty_rows(mean, invvar);
        HostApplyLayerNorm<T, U, V>(output_data, mean_data, invvar_data, input_data, n1, n2,
                                    epsilon, gamma_data, beta_data);
      });
}

void cuda_rms_norm(at::Tensor* output, at::Tensor* invvar, at::Tensor* input, int n1, int n2,
                   at::Tensor* gamma, double epsilon) {
  dispatch_forward<kRMSNormForwardName>(
      input->scalar_type(), output->scalar_type(), [&](auto t, auto u, auto v) {
        using T = typename decltype(t)::type;
        using U = typename decltype(u)::type;
        using V = typename decltype(v)::type;
        const T* input_data = input->data_ptr<T>();
        U* invvar_data = invvar->data_ptr<U>();
        V* output_data = output->data_ptr<V>();
        const V* gamma_data = data_or_null<V>(gamma);
        if (n2 == 0) return fill_statistics_of_empty_rows(nullptr, invvar);
        HostApplyRMSNorm<T, U, V>(output_data, invvar_data, input_data, n1, n2, epsilon,
                                  gamma_data);
      });
}

void cuda_layer_norm_gradient(at::Tensor* dout, at::Tensor* mean, at::Tensor* invvar,
                              at::Tensor* input, int n1, int n2, at::Tensor* gamma,
                              at::Tensor* beta, double epsilon, at::Tensor* grad_input,
                              at::Tensor* grad_gamma, at::Tensor* grad_beta) {
  dispatch_backward<kLayerNormBackwardName, /*WithDouble=*/false>(
      input->scalar_type(), gamma, [&](auto t, auto u, auto v) {
        using T = typename decltype(t)::type;
        using U = typename decltype(u)::type;
        using V = typename decltype(v)::type;
        const V* dout_data = dout->data_ptr<V>();
        const U* mean_data = mean->data_ptr<U>();
        const U* invvar_data = invvar->data_ptr<U>();
        const V* gamma_data = data_or_null<V>(gamma);
        const V* beta_data = data_or_null<V>(beta);
        T* grad_input_data = grad_input->data_ptr<T>();
        V* grad_gamma_data = data_or_null<V>(grad_gamma);
        V* grad_beta_data = data_or_null<V>(grad_beta);
        HostLayerNormGradient<T, U, V>(dout_data, mean_data, invvar_data, *input, n1, n2,
                                       gamma_data, beta_data, epsilon, grad_input_data,
                                       grad_gamma_data, grad_beta_data);
      });
}

void cuda_rms_norm_gradient(at::Tensor* dout, at::Tensor* invvar, at::Tensor* input, int n1,
                            int n2, at::Tensor* gamma, double epsilon, at::Tensor* grad_input,
                            at::Tensor* grad_gamma) {
  dispatch_backward<kRMSNormBackwardName, /*WithDouble=*/true>(
      input->scalar_type(), gamma, [&](auto t, auto u, auto v) {
        using T = typename decltype(t)::type;
        using U = typename decltype(u)::type;
        using V = typename decltype(v)::type;
        const V* dout_data = dout->data_ptr<V>();
        const U* invvar_data = invvar->data_ptr<U>();
        const V* gamma_data = data_or_null<V>(gamma);
        T* grad_input_data = grad_input->data_ptr<T>();
        V* grad_gamma_data = data_or_null<V>(grad_gamma);
        HostRMSNormGradient<T, U, V>(dout_data, invvar_data, *input, n1, n2, gamma_data, epsilon,
                                     grad_input_data, grad_gamma_data);
      });
}
