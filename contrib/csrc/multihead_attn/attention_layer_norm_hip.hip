// Layer-norm kernels of the norm-add attention blocks and their launchers
// (see attention_layer_norm_hip.h).
//
// Notation: bx, by = blockDim.x, blockDim.y (bx = 32: a thread row is 32
// lanes of one wavefront), thrx = threadIdx.y * bx + threadIdx.x, numx =
// bx * by.  The row kernels take rows blockIdx.y, blockIdx.y + gridDim.y, ...
// and every thread of a block reaches every barrier of a row.
#include "contrib/csrc/multihead_attn/attention_layer_norm_hip.h"

#include <ATen/ops/empty.h>
#include <c10/util/Exception.h>
#include <hip/hip_fp16.h>
#include <hip/hip_runtime.h>

#include <algorithm>
#include <cstdint>

#include "bridge/torch_hip.h"

namespace {

constexpr int kLanes = 32;
constexpr int kRowBlockRows = 4;    // thread rows of the row kernels
constexpr int kFinalBlockRows = 8;  // thread rows of the final weight-gradient pass

// ---- statistics ---------------------------------------------------------------

struct Welford {
  float count;
  float mean;
  float m2;
};

__device__ __forceinline__ void welford_update(Welford& s, float x) {
  s.count = s.count + 1.0f;
  const float delta = x - s.mean;
  s.mean = s.mean + delta / s.count;
  s.m2 = fmaf(delta, x - s.mean, s.m2);
}

// Chan's rule: merges (count_b, mean_b, m2_b) into `a`.
__device__ __forceinline__ void welford_merge(Welford& a, float count_b, float mean_b,
                                              float m2_b) {
  const float n = a.count + count_b;
  if (n > 0.0f) {
    const float weight_a = a.count / n;
    const float weight_b = count_b / n;
    const float delta = mean_b - a.mean;
    const float mean = fmaf(weight_b, mean_b, a.mean * weight_a);
    a.m2 = fmaf(n, weight_b * ((delta * delta) * weight_a), a.m2 + m2_b);
    a.mean = mean;
  } else {
    a.mean = 0.0f;
    a.m2 = 0.0f;
  }
  a.count = n;
}

// Mean and biased variance of one row of n2 fp16 values, the same in every
// thread of the block.  `shared` holds by floats of (mean, m2) pairs followed
// by by / 2 counts.
__device__ void row_statistics(const __half* row, int n2, float* shared, float& mean,
                               float& var) {
  const int thrx = threadIdx.y * blockDim.x + threadIdx.x;
  const int numx = blockDim.x * blockDim.y;
  Welford s{0.0f, 0.0f, 0.0f};
  // Pairs of values are read as __half2: start the runs on a 4-byte boundary.
  const __half* p = row;
  int n = n2;
  if (reinterpret_cast<uintptr_t>(p) & 3u) {
    if (thrx == 0) welford_update(s, __half2float(p[0]));
    ++p;
    --n;
  }
  int l = 8 * thrx;
  for (; l + 7 < n; l += 8 * numx) {
    const __half2* run = reinterpret_cast<const __half2*>(p + l);
#pragma unroll
    for (int k = 0; k < 4; ++k) {
      const __half2 v = run[k];
      welford_update(s, __low2float(v));
      welford_update(s, __high2float(v));
    }
  }
  for (; l < n; ++l) welford_update(s, __half2float(p[l]));

  // Within the 32 lanes of a thread row.
#pragma unroll
  for (int k = 0; k < 5; ++k) {
    const int source = (threadIdx.x + (1 << k)) & (kLanes - 1);
    const float count_b = __shfl(s.count, source, kLanes);
    const float mean_b = __shfl(s.mean, source, kLanes);
    const float m2_b = __shfl(s.m2, source, kLanes);
    welford_merge(s, count_b, mean_b, m2_b);
  }
  if (blockDim.y == 1) {
    mean = __shfl(s.mean, 0, kLanes);
    var = __shfl(s.m2, 0, kLanes) / static_cast<float>(n2);
    return;
  }
  // Across thread rows: halve the rows that hold a part.
  float* pairs = shared;
  float* counts = shared + blockDim.y;
  for (int offset = blockDim.y / 2; offset > 0; offset /= 2) {
    if (threadIdx.x == 0 && threadIdx.y >= offset && threadIdx.y < 2 * offset) {
      const int slot = threadIdx.y - offset;
      pairs[2 * slot] = s.mean;
      pairs[2 * slot + 1] = s.m2;
      counts[slot] = s.count;
    }
    __syncthreads();
    if (threadIdx.x == 0 && threadIdx.y < offset) {
      welford_merge(s, counts[threadIdx.y], pairs[2 * threadIdx.y], pairs[2 * threadIdx.y + 1]);
    }
    __syncthreads();
  }
  if (threadIdx.x == 0 && threadIdx.y == 0) {
    pairs[0] = s.mean;
    pairs[1] = s.m2;
  }
  __syncthreads();
  mean = pairs[0];
  var = pairs[1] / static_cast<float>(n2);
  __syncthreads();  // the next row writes the pairs again
}

// ---- forward ------------------------------------------------------------------

template <typename T, typename U>
__global__ void cuApplyLayerNorm(T* output, U* mean, U* invvar, const T* vals, int n1, int n2,
                                 U epsilon, const T* gamma, const T* beta) {
  HIP_DYNAMIC_SHARED(float, shared);
  const int thrx = threadIdx.y * blockDim.x + threadIdx.x;
  const int numx = blockDim.x * blockDim.y;
  const bool affine = gamma != nullptr && beta != nullptr;
  for (int i1 = blockIdx.y; i1 < n1; i1 += gridDim.y) {
    const T* row = vals + static_cast<int64_t>(i1) * n2;
    float row_mean, row_var;
    row_statistics(row, n2, shared, row_mean, row_var);
    const float row_invvar = rsqrtf(row_var + epsilon);
    T* out = output + static_cast<int64_t>(i1) * n2;
    for (int i = thrx; i < n2; i += numx) {
      const __half normalised = __float2half(row_invvar * (__half2float(row[i]) - row_mean));
      out[i] = affine ? __hfma(gamma[i], normalised, beta[i]) : normalised;
    }
    if (threadIdx.x == 0 && threadIdx.y == 0) {
      mean[i1] = row_mean;
      invvar[i1] = row_invvar;
    }
  }
}

// ---- backward -----------------------------------------------------------------

// Partial sums of the weight gradients over a range of rows per block row:
// part_grad_beta = sum dout, part_grad_gamma = sum dout * (x - mean) * invvar,
// one row of n2 per block row.  Blocks of (32, 4) threads: the shared
// buffers hold by * by rows of bx + 1 floats each.
template <typename T, typename U>
__global__ void cuComputePartGradGammaBeta(const T* dout, const T* input, int n1, int n2,
                                           const U* mean, const U* invvar, U epsilon,
                                           U* part_grad_gamma, U* part_grad_beta) {
  (void)epsilon;
  HIP_DYNAMIC_SHARED(float, shared);
  const int bx = blockDim.x, by = blockDim.y;
  const int rows_per_segment = by * by;
  const int row_pitch = bx + 1;
  const int64_t segments = (static_cast<int64_t>(n1) + rows_per_segment - 1) / rows_per_segment;
  const int64_t segments_per_block = (segments + gridDim.y - 1) / gridDim.y;
  const int64_t i1_beg = blockIdx.y * segments_per_block * rows_per_segment;
  const int64_t i1_limit = (blockIdx.y + 1) * segments_per_block * rows_per_segment;
  const int64_t i1_end = i1_limit < n1 ? i1_limit : n1;
  float* sum_dout = shared;
  float* sum_dout_xhat = shared + rows_per_segment * row_pitch;

  const int c0 = (threadIdx.x * by) % bx;
  const int r0 = (threadIdx.x * by) / bx + threadIdx.y * by;
  const int i2_off = blockIdx.x * bx + c0;
  for (int k = 0; k < by; ++k) {
    sum_dout[r0 * row_pitch + c0 + k] = 0.0f;
    sum_dout_xhat[r0 * row_pitch + c0 + k] = 0.0f;
  }
  for (int64_t start = i1_beg; start < i1_end; start += rows_per_segment) {
    const int64_t i1 = start + r0;
    for (int k = 0; k < by; ++k) {
      const int i2 = i2_off + k;
      if (i1 < i1_end && i2 < n2) {
        const int64_t at = i1 * n2 + i2;
        const float d = __half2float(dout[at]);
        const float x = __half2float(input[at]);
        float& sd = sum_dout[r0 * row_pitch + c0 + k];
        float& sdx = sum_dout_xhat[r0 * row_pitch + c0 + k];
        sd = sd + d;
        sdx = fmaf((x - mean[i1]) * d, invvar[i1], sdx);
      }
    }
  }
  __syncthreads();
  // Fold rows threadIdx.y + k * by of this column into row threadIdx.y.
  float a = sum_dout[threadIdx.y * row_pitch + threadIdx.x];
  float b = sum_dout_xhat[threadIdx.y * row_pitch + threadIdx.x];
  for (int k = 1; k < by; ++k) {
    a = a + sum_dout[(threadIdx.y + k * by) * row_pitch + threadIdx.x];
    b = b + sum_dout_xhat[(threadIdx.y + k * by) * row_pitch + threadIdx.x];
  }
  sum_dout[threadIdx.y * row_pitch + threadIdx.x] = a;
  sum_dout_xhat[threadIdx.y * row_pitch + threadIdx.x] = b;
  __syncthreads();
  for (int offset = by / 2; offset > 1; offset /= 2) {
    if (threadIdx.y < offset) {
      sum_dout[threadIdx.y * row_pitch + threadIdx.x] +=
          sum_dout[(threadIdx.y + offset) * row_pitch + threadIdx.x];
      sum_dout_xhat[threadIdx.y * row_pitch + threadIdx.x] +=
          sum_dout_xhat[(threadIdx.y + offset) * row_pitch + threadIdx.x];
    }
    __syncthreads();
  }
  const int i2 = blockIdx.x * bx + threadIdx.x;
  if (threadIdx.y == 0 && i2 < n2) {
    const int64_t at = static_cast<int64_t>(blockIdx.y) * n2 + i2;
    part_grad_beta[at] = sum_dout[threadIdx.x] + sum_dout[row_pitch + threadIdx.x];
    part_grad_gamma[at] = sum_dout_xhat[threadIdx.x] + sum_dout_xhat[row_pitch + threadIdx.x];
  }
}

// The final pass: grad_gamma / grad_beta = the column sums of the
// part_size partial rows, in fp16.
template <typename U, typename T>
__global__ void cuComputeGradGammaBeta(const U* part_grad_gamma, const U* part_grad_beta,
                                       int part_size, int n1, int n2, T* grad_gamma,
                                       T* grad_beta) {
  (void)n1;
  HIP_DYNAMIC_SHARED(float, shared);
  const int bx = blockDim.x, by = blockDim.y;
  const int i2 = blockIdx.x * bx + threadIdx.x;
  float sum_gamma = 0.0f, sum_beta = 0.0f;
  if (i2 < n2) {
    const unsigned rows_per_thread = static_cast<unsigned>(part_size) / static_cast<unsigned>(by);
    for (unsigned k = 0; k < rows_per_thread; ++k) {
      const int64_t at = static_cast<int64_t>(threadIdx.y * rows_per_thread + k) * n2 + i2;
      sum_gamma = sum_gamma + part_grad_gamma[at];
      sum_beta = sum_beta + part_grad_beta[at];
    }
  }
  float* gamma_sums = shared;
  float* beta_sums = shared + bx * by / 2;
  for (int offset = by / 2; offset >= 1; offset /= 2) {
    if (threadIdx.y >= offset && threadIdx.y < 2 * offset) {
      const int at = (threadIdx.y - offset) * bx + threadIdx.x;
      gamma_sums[at] = sum_gamma;
      beta_sums[at] = sum_beta;
    }
    __syncthreads();
    if (threadIdx.y < offset) {
      const int at = threadIdx.y * bx + threadIdx.x;
      sum_gamma = sum_gamma + gamma_sums[at];
      sum_beta = sum_beta + beta_sums[at];
    }
    __syncthreads();
  }
  if (threadIdx.y == 0 && i2 < n2) {
    grad_gamma[i2] = __float2half(sum_gamma);
    grad_beta[i2] = __float2half(sum_beta);
  }
}

template <typename T, typename U>
__device__ __forceinline__ void accumulate_row_sums(const T* dout, const T* input, const T* gamma,
                                                    int l, float c_mean, float c_invvar,
                                                    float& sum_loss1, float& sum_loss2) {
  const float d = __half2float(dout[l]);
  const float x = __half2float(input[l]);
  if (gamma != nullptr) {
    const float dg = d * __half2float(gamma[l]);
    sum_loss1 = sum_loss1 + dg;
    sum_loss2 = sum_loss2 + ((x - c_mean) * dg) * c_invvar;
  } else {
    sum_loss1 = sum_loss1 + d;
    sum_loss2 = sum_loss2 + ((x - c_mean) * d) * c_invvar;
  }
}

// grad_input = the layer-norm gradient of dout (through gamma when given)
// + dout_resid, per row.
template <typename T, typename U>
__global__ void cuComputeGradInput(const T* dout, const T* dout_resid, const T* input, int n1,
                                   int n2, const U* mean, const U* invvar, U epsilon,
                                   const T* gamma, T* grad_input) {
  (void)epsilon;
  HIP_DYNAMIC_SHARED(float, shared);
  const int bx = blockDim.x, by = blockDim.y;
  const int thrx = threadIdx.y * bx + threadIdx.x;
  const int numx = bx * by;
  for (int i1 = blockIdx.y; i1 < n1; i1 += gridDim.y) {
    const int64_t row = static_cast<int64_t>(i1) * n2;
    const float c_mean = mean[i1];
    const float c_invvar = invvar[i1];
    const T* d_row = dout + row;
    const T* x_row = input + row;
    float sum_loss1 = 0.0f, sum_loss2 = 0.0f;
    int l = 4 * thrx;
    for (; l + 3 < n2; l += 4 * numx) {
#pragma unroll
      for (int k = 0; k < 4; ++k) {
        accumulate_row_sums<T, U>(d_row, x_row, gamma, l + k, c_mean, c_invvar, sum_loss1,
                                  sum_loss2);
      }
    }
    for (; l < n2; ++l) {
      accumulate_row_sums<T, U>(d_row, x_row, gamma, l, c_mean, c_invvar, sum_loss1, sum_loss2);
    }
    for (int lane_mask = bx / 2; lane_mask > 0; lane_mask /= 2) {
      sum_loss1 = sum_loss1 + __shfl_xor(sum_loss1, lane_mask, kLanes);
      sum_loss2 = sum_loss2 + __shfl_xor(sum_loss2, lane_mask, kLanes);
    }
    if (by > 1) {
      // The two sums in two halves of the buffer (bx * by / 2 floats each),
      // so that consecutive lanes touch consecutive banks.
      float* loss1_sums = shared;
      float* loss2_sums = shared + bx * by / 2;
      for (int offset = by / 2; offset > 0; offset /= 2) {
        if (threadIdx.y >= offset && threadIdx.y < 2 * offset) {
          const int at = (threadIdx.y - offset) * bx + threadIdx.x;
          loss1_sums[at] = sum_loss1;
          loss2_sums[at] = sum_loss2;
        }
        __syncthreads();
        if (threadIdx.y < offset) {
          const int at = threadIdx.y * bx + threadIdx.x;
          sum_loss1 = sum_loss1 + loss1_sums[at];
          sum_loss2 = sum_loss2 + loss2_sums[at];
        }
        __syncthreads();
      }
      if (threadIdx.y == 0) {
        loss1_sums[threadIdx.x] = sum_loss1;
        loss2_sums[threadIdx.x] = sum_loss2;
      }
      __syncthreads();
      if (threadIdx.y != 0) {
        sum_loss1 = loss1_sums[threadIdx.x];
        sum_loss2 = loss2_sums[threadIdx.x];
      }
      __syncthreads();  // the next row writes the sums again
    }
    const float fH = static_cast<float>(n2);
    const float term1 = (1.0f / fH) * c_invvar;
    T* out = grad_input + row;
    const T* resid = dout_resid + row;
    for (int i = thrx; i < n2; i += numx) {
      const float d = __half2float(d_row[i]);
      const float x = __half2float(x_row[i]);
      float f = gamma != nullptr ? fmaf(fH * d, __half2float(gamma[i]), -sum_loss1)
                                 : fmaf(fH, d, -sum_loss1);
      f = fmaf(-sum_loss2, c_invvar * (x - c_mean), f);
      f = term1 * f;
      out[i] = __hadd(__float2half(f), resid[i]);
    }
  }
}

// ---- launch helpers -------------------------------------------------------------

const __half* half_data(const at::Tensor& t) {
  return reinterpret_cast<const __half*>(t.data_ptr<at::Half>());
}
__half* half_data(at::Tensor& t) { return reinterpret_cast<__half*>(t.data_ptr<at::Half>()); }
const __half* optional_half_data(const at::Tensor* t) {
  return t != nullptr ? half_data(*t) : nullptr;
}

// Block rows of the row kernels: one per row, at most the device's grid height.
unsigned row_grid_height(int64_t n1) {
  const int64_t max_height = torch_hip::current_device_properties()->maxGridSize[1];
  return static_cast<unsigned>(std::max<int64_t>(1, std::min<int64_t>(n1, max_height)));
}

void check_row_sizes(int64_t n1, int64_t n2) {
  TORCH_INTERNAL_ASSERT(n1 >= 0 && n2 >= 1 && n1 * n2 <= INT32_MAX,
                        "attention layer norm: rows of ", n1, " x ", n2, " elements");
}

}  // namespace

namespace multihead_attn {

void attention_layer_norm_forward(const at::Tensor& input, const at::Tensor* gamma,
                                  const at::Tensor* beta, int64_t n1, int64_t n2,
                                  at::Tensor& output, at::Tensor& mean, at::Tensor& invvar) {
  check_row_sizes(n1, n2);
  TORCH_INTERNAL_ASSERT((gamma == nullptr) == (beta == nullptr),
                        "attention layer norm: gamma and beta come together");
  if (n1 == 0) return;
  const dim3 threads(kLanes, kRowBlockRows, 1);
  const dim3 blocks(1, row_grid_height(n1), 1);
  const size_t shared = (threads.y + threads.y / 2) * sizeof(float);
  hipLaunchKernelGGL(HIP_KERNEL_NAME(cuApplyLayerNorm<__half, float>), blocks, threads, shared,
                     torch_hip::current_stream(), half_data(output), mean.data_ptr<float>(),
                     invvar.data_ptr<float>(), half_data(input), static_cast<int>(n1),
                     static_cast<int>(n2), kAttentionLayerNormEpsilon, optional_half_data(gamma),
                     optional_half_data(beta));
  TORCH_HIP_KERNEL_LAUNCH_CHECK();
}

void attention_layer_norm_backward(const at::Tensor& dout, const at::Tensor& dout_resid,
                                   const at::Tensor& input, const at::Tensor& mean,
                                   const at::Tensor& invvar, const at::Tensor* gamma,
                                   const at::Tensor* beta, int64_t n1, int64_t n2,
                                   at::Tensor& grad_input, at::Tensor* grad_gamma,
                                   at::Tensor* grad_beta) {
  check_row_sizes(n1, n2);
  const bool affine = gamma != nullptr && beta != nullptr;
  TORCH_INTERNAL_ASSERT(!affine || (grad_gamma != nullptr && grad_beta != nullptr),
                        "attention layer norm: weight gradients need their tensors");
  if (n1 == 0) return;
  const hipStream_t stream = torch_hip::current_stream();
  const int column_blocks = static_cast<int>((n2 + kLanes - 1) / kLanes);
  if (affine) {
    at::Tensor part_grad_gamma =
        at::empty({kLayerNormPartialRows, n2}, input.options().dtype(at::kFloat));
    at::Tensor part_grad_beta =
        at::empty({kLayerNormPartialRows, n2}, input.options().dtype(at::kFloat));
    const dim3 part_threads(kLanes, kRowBlockRows, 1);
    const dim3 part_blocks(column_blocks, kLayerNormPartialRows, 1);
    const size_t part_shared =
        2 * part_threads.y * part_threads.y * (part_threads.x + 1) * sizeof(float);
    hipLaunchKernelGGL(HIP_KERNEL_NAME(cuComputePartGradGammaBeta<__half, float>), part_blocks,
                       part_threads, part_shared, stream, half_data(dout), half_data(input),
                       static_cast<int>(n1), static_cast<int>(n2), mean.data_ptr<float>(),
                       invvar.data_ptr<float>(), kAttentionLayerNormEpsilon,
                       part_grad_gamma.data_ptr<float>(), part_grad_beta.data_ptr<float>());
    TORCH_HIP_KERNEL_LAUNCH_CHECK();
    const dim3 final_threads(kLanes, kFinalBlockRows, 1);
    const dim3 final_blocks(column_blocks, 1, 1);
    const size_t final_shared = final_threads.x * final_threads.y * sizeof(float);
    hipLaunchKernelGGL(HIP_KERNEL_NAME(cuComputeGradGammaBeta<float, __half>), final_blocks,
                       final_threads, final_shared, stream, part_grad_gamma.data_ptr<float>(),
                       part_grad_beta.data_ptr<float>(), kLayerNormPartialRows,
                       static_cast<int>(n1), static_cast<int>(n2), half_data(*grad_gamma),
                       half_data(*grad_beta));
    TORCH_HIP_KERNEL_LAUNCH_CHECK();
  }
  const dim3 threads(kLanes, kRowBlockRows, 1);
  const dim3 blocks(1, row_grid_height(n1), 1);
  const size_t shared = threads.x * threads.y * sizeof(float);
  hipLaunchKernelGGL(HIP_KERNEL_NAME(cuComputeGradInput<__half, float>), blocks, threads, shared,
                     stream, half_data(dout), half_data(dout_resid), half_data(input),
                     static_cast<int>(n1), static_cast<int>(n2), mean.data_ptr<float>(),
                     invvar.data_ptr<float>(), kAttentionLayerNormEpsilon,
                     affine ? half_data(*gamma) : nullptr, half_data(grad_input));
  TORCH_HIP_KERNEL_LAUNCH_CHECK();
}

}  // namespace multihead_attn
