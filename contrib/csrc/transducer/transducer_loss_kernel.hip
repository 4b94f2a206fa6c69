// Transducer (RNN-T) loss: kernels and launchers.
//
// For batch entry b with T = fLen[b] time steps and U = yLen[b] labels the
// lattice has the nodes (t, u), 0 <= t < T, 0 <= u <= U.  In log space:
//   alpha[0][0] = 0,  alpha[t][u] = LSE(alpha[t-1][u] + x(t-1, u, blank),
//                                       alpha[t][u-1] + x(t, u-1, y[u-1]))
//   beta[T-1][U] = x(T-1, U, blank),
//                     beta[t][u]  = LSE(beta[t+1][u] + x(t, u, blank),
//                                       beta[t][u+1] + x(t, u, y[u]))
// (terms outside the lattice left out) and loss[b] = -beta[0][0].  Both
// lattices are swept by anti-diagonals, one block per lattice, so that a
// diagonal's nodes are computed in parallel.
//
// The gradient of loss[b] with respect to x(t, u, k) is
//   -g * exp(alpha[t][u] + x(t, u, k) + beta of the node left by k - beta[0][0])
// for k the label y[u] or blank, with g = lossGrad[b]; the fused backward
// gives the gradient with respect to the logits under x (x a log-softmax).
// g enters through ln|g| with its sign applied to the result, so a negative
// gradient is as valid as a positive one.
#include <ATen/Dispatch.h>
#include <ATen/core/Tensor.h>
#include <ATen/ops/empty.h>
#include <ATen/ops/empty_like.h>
#include <ATen/ops/zeros.h>
#include <ATen/ops/zeros_like.h>
#include <c10/core/ScalarType.h>
#include <c10/util/Exception.h>
#include <c10/util/Half.h>
#include <hip/hip_runtime.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

#include "bridge/torch_hip.h"
#include "contrib/csrc/transducer/transducer_host_checks.h"
#include "contrib/csrc/transducer/transducer_loss.h"

// The lattices and the arithmetic use fp64 for fp64 input, fp32 otherwise.
template <typename scalar_t>
struct LossAccumulate {
  using type = float;
};
template <>
struct LossAccumulate<double> {
  using type = double;
};

// ---- lattice addressing ---------------------------------------------------------

// Where the values of one sequence live: its lengths, its labels, the first
// row of x for node (0, 0) and the row stride along t, and its lattices.
struct LossSequence {
  int64_t T;
  int64_t U;
  const int* labels;   // y[0..U-1]
  int64_t x_start;     // x row of node (0, 0)
  int64_t x_t_stride;  // x rows from (t, u) to (t + 1, u)
  int64_t lattice;     // alpha/beta element of node (0, 0)
  int64_t maxGLen;     // alpha/beta elements from (t, u) to (t + 1, u)

  __device__ __forceinline__ int64_t x_row(int64_t t, int64_t u) const {
    return x_start + t * x_t_stride + u;
  }
  __device__ __forceinline__ int64_t node(int64_t t, int64_t u) const {
    return lattice + t * maxGLen + u;
  }
};

__device__ __forceinline__ LossSequence loss_sequence(int64_t b, const int* label, const int* fLen,
                                                      const int* yLen, const int64_t* batchOffset,
                                                      int64_t maxFLen, int64_t maxGLen,
                                                      bool packedInput) {
  LossSequence s;
  s.T = fLen[b];
  s.U = yLen[b];
  s.labels = label + b * (maxGLen - 1);
  if (packedInput) {
    s.x_start = b == 0 ? 0 : batchOffset[b - 1];
    s.x_t_stride = s.U + 1;
  } else {
    s.x_start = b * maxFLen * maxGLen;
    s.x_t_stride = maxGLen;
  }
  s.lattice = b * maxFLen * maxGLen;
  s.maxGLen = maxGLen;
  return s;
}

// log(exp(a) + exp(b)), with a tie giving max + log1p(1).  Not inlined: the
// constants of exp and log1p inlined into both lattice loops (fp64 above
// all) would crowd the forward kernels' scalar registers.  (HIP's
// __noinline__ expands to nothing here, hence the attribute.)
template <typename acc_t>
__device__ __attribute__((noinline)) acc_t log_sum_exp(acc_t a, acc_t b) {
  const acc_t high = a > b ? a : b;
  const acc_t low = a > b ? b : a;
  return high + std::log1p(std::exp(low - high));
}

// A lattice node from the terms of its one or two predecessors: the blank
// move (along t) and the label move (along u).
template <typename acc_t>
__device__ __forceinline__ acc_t lattice_step(bool by_blank, acc_t blank_term, bool by_label,
                                              acc_t label_term) {
  if (by_blank && by_label) return log_sum_exp(blank_term, label_term);
  return by_blank ? blank_term : label_term;
}

template <typename scalar_t, typename acc_t>
__device__ __forceinline__ acc_t x_at(const scalar_t* x, int64_t row, int64_t dictSize, int64_t k) {
  return static_cast<acc_t>(x[row * dictSize + k]);
}

// ---- forward ----------------------------------------------------------------------

// Threads of a forward block at most: the log-sum-exp chains need more than
// the 64 VGPRs a 1024-thread block leaves each lane (fp64 about 90).
constexpr int kForwardMaxThreads = 256;

// Grid (2, B): block x 0 fills alpha, block x 1 fills beta and the loss.
// Threads stride over the columns u of each anti-diagonal.
template <typename scalar_t, typename acc_t>
__global__ void __launch_bounds__(kForwardMaxThreads)
    transducer_loss_forward(const scalar_t* x, const int* label, const int* fLen, const int* yLen,
                            const int64_t* batchOffset, int64_t dictSize, int64_t blankIdx,
                            int64_t maxFLen, int64_t maxGLen, bool packedInput, acc_t* alpha,
                            acc_t* beta, scalar_t* loss) {
  const int64_t b = blockIdx.y;
  const LossSequence s =
      loss_sequence(b, label, fLen, yLen, batchOffset, maxFLen, maxGLen, packedInput);
  const int64_t T = s.T;
  const int64_t U = s.U;

  if (blockIdx.x == 0) {
    if (threadIdx.x == 0) alpha[s.node(0, 0)] = 0;
    __syncthreads();
    for (int64_t d = 1; d < T + U; ++d) {
      for (int64_t u = threadIdx.x; u <= U; u += blockDim.x) {
        const int64_t t = d - u;
        if (t < 0 || t >= T) continue;
        // alpha[t - 1][u] + blank, alpha[t][u - 1] + y[u - 1]
        const bool by_blank = t > 0;
        const bool by_label = u > 0;
        const acc_t blank_term =
            by_blank ? alpha[s.node(t - 1, u)] +
                           x_at<scalar_t, acc_t>(x, s.x_row(t - 1, u), dictSize, blankIdx)
                     : acc_t(0);
        const acc_t label_term =
            by_label ? alpha[s.node(t, u - 1)] +
                           x_at<scalar_t, acc_t>(x, s.x_row(t, u - 1), dictSize, s.labels[u - 1])
                     : acc_t(0);
        alpha[s.node(t, u)] = lattice_step(by_blank, blank_term, by_label, label_term);
      }
      __syncthreads();
    }
  } else {
    if (threadIdx.x == 0) {
      beta[s.node(T - 1, U)] = x_at<scalar_t, acc_t>(x, s.x_row(T - 1, U), dictSize, blankIdx);
    }
    __syncthreads();
    for (int64_t d = T + U - 2; d >= 0; --d) {
      for (int64_t u = threadIdx.x; u <= U; u += blockDim.x) {
        const int64_t t = d - u;
        if (t < 0 || t >= T) continue;
        // beta[t + 1][u] + blank, beta[t][u + 1] + y[u]
        const bool by_blank = t < T - 1;
        const bool by_label = u < U;
        const int64_t row = s.x_row(t, u);
        const acc_t blank_term =
            by_blank ? beta[s.node(t + 1, u)] + x_at<scalar_t, acc_t>(x, row, dictSize, blankIdx)
                     : acc_t(0);
        const acc_t label_term =
            by_label ? beta[s.node(t, u + 1)] + x_at<scalar_t, acc_t>(x, row, dictSize, s.labels[u])
                     : acc_t(0);
        beta[s.node(t, u)] = lattice_step(by_blank, blank_term, by_label, label_term);
      }
      __syncthreads();
    }
    if (threadIdx.x == 0) loss[b] = static_cast<scalar_t>(-beta[s.node(0, 0)]);
  }
}

// The same recurrences with the same arithmetic (bit-identical results), one
// thread per lattice column: block maxGLen threads (at most
// kForwardMaxThreads), dynamic shared memory two rows of maxGLen acc values
// that alternate from diagonal to diagonal.  Each
// thread keeps its column's previous value in a register, reads its
// neighbour's from shared memory, and loads the x values of its next
// `batch` diagonals ahead of computing them.
template <typename scalar_t, typename acc_t, int batch>
__global__ void __launch_bounds__(kForwardMaxThreads)
    transducer_loss_batch_load_forward(const scalar_t* x, const int* label, const int* fLen,
                                       const int* yLen, const int64_t* batchOffset,
                                       int64_t dictSize, int64_t blankIdx, int64_t maxFLen,
                                       int64_t maxGLen, bool packedInput, acc_t* alpha, acc_t* beta,
                                       scalar_t* loss) {
  HIP_DYNAMIC_SHARED(char, shared_bytes);
  acc_t* rows = reinterpret_cast<acc_t*>(shared_bytes);  // [2][maxGLen]
  const int64_t b = blockIdx.y;
  const LossSequence s =
      loss_sequence(b, label, fLen, yLen, batchOffset, maxFLen, maxGLen, packedInput);
  const int64_t T = s.T;
  const int64_t U = s.U;
  const int64_t u = threadIdx.x;
  const bool in_lattice = u <= U;

  if (blockIdx.x == 0) {
    const int64_t y = (in_lattice && u > 0) ? s.labels[u - 1] : 0;
    acc_t own = 0;  // alpha[t - 1][u] on diagonal d
    rows[u] = 0;
    if (u == 0) alpha[s.node(0, 0)] = 0;
    __syncthreads();
    for (int64_t first = 1; first < T + U; first += batch) {
      acc_t x_blank[batch];
      acc_t x_label[batch];
      for (int i = 0; i < batch; ++i) {
        const int64_t t = first + i - u;
        x_blank[i] = 0;
        x_label[i] = 0;
        if (!in_lattice || t < 0 || t >= T) continue;
        if (t > 0) x_blank[i] = x_at<scalar_t, acc_t>(x, s.x_row(t - 1, u), dictSize, blankIdx);
        if (u > 0) x_label[i] = x_at<scalar_t, acc_t>(x, s.x_row(t, u - 1), dictSize, y);
      }
      for (int i = 0; i < batch && first + i < T + U; ++i) {
        const int64_t d = first + i;
        const int64_t t = d - u;
        const acc_t* previous = rows + ((d - 1) & 1) * maxGLen;
        acc_t* current = rows + (d & 1) * maxGLen;
        if (in_lattice && t >= 0 && t < T) {
          const bool by_blank = t > 0;
          const bool by_label = u > 0;
          const acc_t value =
              lattice_step(by_blank, by_blank ? own + x_blank[i] : acc_t(0), by_label,
                           by_label ? previous[u - 1] + x_label[i] : acc_t(0));
          own = value;
          current[u] = value;
          alpha[s.node(t, u)] = value;
        }
        __syncthreads();
      }
    }
  } else {
    const int64_t y = (in_lattice && u < U) ? s.labels[u] : 0;
    const int64_t last = T + U - 1;  // the diagonal of (T - 1, U)
    acc_t own = 0;                   // beta[t + 1][u] on diagonal d
    if (u == U) {
      own = x_at<scalar_t, acc_t>(x, s.x_row(T - 1, U), dictSize, blankIdx);
      beta[s.node(T - 1, U)] = own;
    }
    rows[(last & 1) * maxGLen + u] = own;
    __syncthreads();
    for (int64_t first = last - 1; first >= 0; first -= batch) {
      acc_t x_blank[batch];
      acc_t x_label[batch];
      for (int i = 0; i < batch; ++i) {
        const int64_t t = first - i - u;
        x_blank[i] = 0;
        x_label[i] = 0;
        if (!in_lattice || t < 0 || t >= T) continue;
        if (t < T - 1) x_blank[i] = x_at<scalar_t, acc_t>(x, s.x_row(t, u), dictSize, blankIdx);
        if (u < U) x_label[i] = x_at<scalar_t, acc_t>(x, s.x_row(t, u), dictSize, y);
      }
      for (int i = 0; i < batch && first - i >= 0; ++i) {
        const int64_t d = first - i;
        const int64_t t = d - u;
        const acc_t* previous = rows + ((d + 1) & 1) * maxGLen;
        acc_t* current = rows + (d & 1) * maxGLen;
        if (in_lattice && t >= 0 && t < T) {
          const bool by_blank = t < T - 1;
          const bool by_label = u < U;
          const acc_t value =
              lattice_step(by_blank, by_blank ? own + x_blank[i] : acc_t(0), by_label,
                           by_label ? previous[u + 1] + x_label[i] : acc_t(0));
          own = value;
          current[u] = value;
          beta[s.node(t, u)] = value;
        }
        __syncthreads();
      }
    }
    if (u == 0) loss[b] = static_cast<scalar_t>(-own);
  }
}

// ---- backward ---------------------------------------------------------------------

// ln|g| for the gradient of one loss; the sign is applied to the results.
template <typename acc_t>
__device__ __forceinline__ acc_t log_magnitude(acc_t g) {
  return std::log(g < 0 ? -g : g);
}

template <typename acc_t>
__device__ __forceinline__ acc_t with_sign_of(acc_t value, acc_t g) {
  return g < 0 ? -value : value;
}

// Not fused: grid (maxFLen, B); the result was zeroed by the launcher and
// only the label and blank entries of lattice nodes are written.
template <typename scalar_t, typename acc_t>
__global__ void transducer_loss_backward(const scalar_t* x, const scalar_t* lossGrad,
                                         const int* fLen, const int* yLen, const int* label,
                                         const acc_t* alpha, const acc_t* beta,
                                         const int64_t* batchOffset, int64_t dictSize,
                                         int64_t blankIdx, int64_t maxFLen, int64_t maxGLen,
                                         bool packedInput, scalar_t* result) {
  const int64_t t = blockIdx.x;
  const int64_t b = blockIdx.y;
  const LossSequence s =
      loss_sequence(b, label, fLen, yLen, batchOffset, maxFLen, maxGLen, packedInput);
  const int64_t T = s.T;
  const int64_t U = s.U;
  if (t >= T) return;
  const acc_t g = static_cast<acc_t>(lossGrad[b]);
  const acc_t log_g = log_magnitude(g);
  const acc_t total = beta[s.node(0, 0)];
  for (int64_t u = threadIdx.x; u <= U; u += blockDim.x) {
    const acc_t common = (log_g + alpha[s.node(t, u)]) - total;
    const int64_t row = s.x_row(t, u) * dictSize;
    if (u < U) {
      const int64_t y = s.labels[u];
      const acc_t value =
          -std::exp((common + beta[s.node(t, u + 1)]) + static_cast<acc_t>(x[row + y]));
      result[row + y] = static_cast<scalar_t>(with_sign_of(value, g));
    }
    if (t < T - 1) {
      const acc_t value =
          -std::exp((common + beta[s.node(t + 1, u)]) + static_cast<acc_t>(x[row + blankIdx]));
      result[row + blankIdx] = static_cast<scalar_t>(with_sign_of(value, g));
    } else if (u == U) {
      const acc_t value = -std::exp(common + static_cast<acc_t>(x[row + blankIdx]));
      result[row + blankIdx] = static_cast<scalar_t>(with_sign_of(value, g));
    }
  }
}

// What one lattice node of the fused backward needs, put in shared memory by
// thread 0.
template <typename acc_t>
struct FusedNode {
  acc_t common;       // ln|g| + alpha[t][u] - beta[0][0]
  acc_t here;         // beta[t][u]
  acc_t after_label;  // beta[t][u + 1], when u < U
  acc_t after_blank;  // beta[t + 1][u], when t < T - 1
  acc_t sign;         // +1 or -1: the sign of g
  int64_t label;      // y[u], or -1 when u = U
};

// One vocabulary entry of the fused gradient at node (t, u), before the sign.
template <typename acc_t>
__device__ __forceinline__ acc_t fused_gradient(const FusedNode<acc_t>& n, acc_t x_value, int64_t k,
                                                int64_t blankIdx, bool last_t, bool last_u) {
  const acc_t v = n.common + x_value;
  const acc_t e = std::exp(v + n.here);
  if (k == n.label) return e - std::exp(v + n.after_label);
  if (k == blankIdx) {
    if (!last_t) return e - std::exp(v + n.after_blank);
    if (last_u) return e - std::exp(v);
  }
  return e;
}

template <typename scalar_t, typename acc_t>
__device__ __forceinline__ void load_fused_node(FusedNode<acc_t>& node, const LossSequence& s,
                                                int64_t t, int64_t u, const scalar_t* lossGrad,
                                                int64_t b, const acc_t* alpha, const acc_t* beta) {
  if (threadIdx.x == 0) {
    const acc_t g = static_cast<acc_t>(lossGrad[b]);
    node.common = (log_magnitude(g) + alpha[s.node(t, u)]) - beta[s.node(0, 0)];
    node.here = beta[s.node(t, u)];
    node.after_label = u < s.U ? beta[s.node(t, u + 1)] : acc_t(0);
    node.after_blank = t < s.T - 1 ? beta[s.node(t + 1, u)] : acc_t(0);
    node.sign = g < 0 ? acc_t(-1) : acc_t(1);
    node.label = u < s.U ? s.labels[u] : -1;
  }
  __syncthreads();
}

// Fused with the softmax backward: grid (maxGLen, maxFLen, B), one block per
// node striding over the vocabulary.  Dense rows outside the lattice are
// zeroed; the packed layout has no such rows.
template <typename scalar_t, typename acc_t>
__global__ void transducer_loss_fused_backward(const scalar_t* x, const scalar_t* lossGrad,
                                               const int* fLen, const int* yLen, const int* label,
                                               const acc_t* alpha, const acc_t* beta,
                                               const int64_t* batchOffset, int64_t dictSize,
                                               int64_t blankIdx, int64_t maxFLen, int64_t maxGLen,
                                               bool packedInput, scalar_t* result) {
  __shared__ FusedNode<acc_t> node;
  const int64_t u = blockIdx.x;
  const int64_t t = blockIdx.y;
  const int64_t b = blockIdx.z;
  const LossSequence s =
      loss_sequence(b, label, fLen, yLen, batchOffset, maxFLen, maxGLen, packedInput);
  if (t >= s.T || u > s.U) {
    if (!packedInput) {
      scalar_t* row = result + ((b * maxFLen + t) * maxGLen + u) * dictSize;
      for (int64_t k = threadIdx.x; k < dictSize; k += blockDim.x) row[k] = scalar_t(0);
    }
    return;
  }
  load_fused_node(node, s, t, u, lossGrad, b, alpha, beta);
  const int64_t row = s.x_row(t, u) * dictSize;
  const bool last_t = t == s.T - 1;
  const bool last_u = u == s.U;
  for (int64_t k = threadIdx.x; k < dictSize; k += blockDim.x) {
    const acc_t value =
        fused_gradient(node, static_cast<acc_t>(x[row + k]), k, blankIdx, last_t, last_u);
    result[row + k] = static_cast<scalar_t>(node.sign * value);
  }
}

// The fused backward with V consecutive vocabulary entries per thread, moved
// as one 8-byte word; the launcher takes it only when dictSize is a multiple
// of V and x and the result are 8-byte aligned.
template <typename scalar_t, typename acc_t, typename word_t, int V>
__global__ void transducer_loss_fused_vec_backward(
    const scalar_t* x, const scalar_t* lossGrad, const int* fLen, const int* yLen, const int* label,
    const acc_t* alpha, const acc_t* beta, const int64_t* batchOffset, int64_t dictSize,
    int64_t blankIdx, int64_t maxFLen, int64_t maxGLen, bool packedInput, scalar_t* result) {
  static_assert(sizeof(word_t) == V * sizeof(scalar_t), "one word holds V elements");
  __shared__ FusedNode<acc_t> node;
  const int64_t u = blockIdx.x;
  const int64_t t = blockIdx.y;
  const int64_t b = blockIdx.z;
  const LossSequence s =
      loss_sequence(b, label, fLen, yLen, batchOffset, maxFLen, maxGLen, packedInput);
  if (t >= s.T || u > s.U) {
    if (!packedInput) {
      word_t* row =
          reinterpret_cast<word_t*>(result + ((b * maxFLen + t) * maxGLen + u) * dictSize);
      for (int64_t w = threadIdx.x; w * V < dictSize; w += blockDim.x) row[w] = word_t(0);
    }
    return;
  }
  load_fused_node(node, s, t, u, lossGrad, b, alpha, beta);
  const int64_t row = s.x_row(t, u) * dictSize;
  const word_t* x_words = reinterpret_cast<const word_t*>(x + row);
  word_t* result_words = reinterpret_cast<word_t*>(result + row);
  const bool last_t = t == s.T - 1;
  const bool last_u = u == s.U;
  for (int64_t w = threadIdx.x; w * V < dictSize; w += blockDim.x) {
    const word_t in_word = x_words[w];
    scalar_t in[V];
    scalar_t out[V];
    memcpy(in, &in_word, sizeof(word_t));
    for (int v = 0; v < V; ++v) {
      const acc_t value =
          fused_gradient(node, static_cast<acc_t>(in[v]), w * V + v, blankIdx, last_t, last_u);
      out[v] = static_cast<scalar_t>(node.sign * value);
    }
    word_t out_word;
    memcpy(&out_word, out, sizeof(word_t));
    result_words[w] = out_word;
  }
}

// ---- launchers ---------------------------------------------------------------------

namespace {

constexpr int kBatchLoadDiagonals = 4;

// Sizes of one call, from the tensors.
struct LossSizes {
  int64_t B;
  int64_t maxFLen;
  int64_t maxGLen;
  int64_t dictSize;
};

// Devices, element types and sizes of the tensors the forward and backward
// share, and the values of the lengths, labels and packed offsets: every
// index the kernels form from them stays inside x, the labels and the
// lattices.  The backward hands in its own tensors (lossGrad, alpha, beta)
// for the device checks, which come first.
LossSizes check_loss_arguments(const char* function, const at::Tensor& x, const at::Tensor& label,
                               const at::Tensor& fLen, const at::Tensor& yLen,
                               const at::Tensor& batchOffset, int64_t maxFLen, int64_t blankIdx,
                               bool packedInput, const at::Tensor& lossGrad = at::Tensor(),
                               const at::Tensor& alpha = at::Tensor(),
                               const at::Tensor& beta = at::Tensor()) {
  transducer::check_devices(function, {{"x", x},
                                       {"label", label},
                                       {"fLen", fLen},
                                       {"yLen", yLen},
                                       {"batchOffset", packedInput ? batchOffset : at::Tensor()},
                                       {"lossGrad", lossGrad},
                                       {"alpha", alpha},
                                       {"beta", beta}});

  TORCH_CHECK(label.dim() == 2, "label must be a 2-D tensor [B, maxGLen - 1], got sizes ",
              label.sizes());
  TORCH_CHECK(x.dim() >= 1, "x must have a vocabulary dimension, got a 0-D tensor");
  LossSizes sizes{label.size(0), maxFLen, label.size(1) + 1, x.size(-1)};
  TORCH_CHECK(blankIdx >= 0 && blankIdx < sizes.dictSize,
              "Expected blank index to be in the range of 0 to ", sizes.dictSize - 1, ", but got ",
              blankIdx);
  return sizes;
}

void check_loss_shapes_and_values(const LossSizes& sizes, const at::Tensor& x,
                                  const at::Tensor& label, const at::Tensor& fLen,
                                  const at::Tensor& yLen, const at::Tensor& batchOffset,
                                  bool packedInput) {
  using transducer::check_dtype;
  using transducer::check_sizes;
  const int64_t B = sizes.B;
  TORCH_CHECK(sizes.maxFLen >= 0, "maxFLen must not be negative, got ", sizes.maxFLen);
  check_dtype("label", label, at::kInt);
  check_dtype("fLen", fLen, at::kInt);
  check_dtype("yLen", yLen, at::kInt);
  check_sizes("fLen", fLen, {B});
  check_sizes("yLen", yLen, {B});
  if (packedInput) {
    check_dtype("batchOffset", batchOffset, at::kLong);
    check_sizes("batchOffset", batchOffset, {B});
    TORCH_CHECK(x.dim() == 2, "packed x must be a 2-D tensor [rows, dictSize], got sizes ",
                x.sizes());
  } else {
    check_sizes("x", x, {B, sizes.maxFLen, sizes.maxGLen, sizes.dictSize});
  }

  const std::vector<int32_t> f = transducer::host_values_int32(fLen);
  const std::vector<int32_t> y = transducer::host_values_int32(yLen);
  transducer::check_length_values("fLen", f, 1, sizes.maxFLen, "maxFLen");
  transducer::check_length_values("yLen", y, 0, sizes.maxGLen - 1, "label.size(1)");
  if (sizes.maxGLen > 1) {
    const std::vector<int32_t> labels = transducer::host_values_int32(label);
    for (int64_t b = 0; b < B; ++b) {
      for (int64_t u = 0; u < y[b]; ++u) {
        const int32_t value = labels[b * (sizes.maxGLen - 1) + u];
        TORCH_CHECK(value >= 0 && value < sizes.dictSize, "label must hold symbols in [0, ",
                    sizes.dictSize, "), but label[", b, ", ", u, "] is ", value);
      }
    }
  }
  if (packedInput) {
    std::vector<int64_t> rows(B);
    for (int64_t b = 0; b < B; ++b) rows[b] = int64_t(f[b]) * (int64_t(y[b]) + 1);
    transducer::check_batch_offsets(transducer::host_values_int64(batchOffset), rows,
                                    "fLen * (yLen + 1)", x.size(0), "x.size(0)");
  }
}

void check_loss_dtype(const char* dispatch_name, at::ScalarType type) {
  TORCH_CHECK(type == at::kDouble || type == at::kFloat || type == at::kHalf, '"', dispatch_name,
              "\" not implemented for '", c10::toString(type), "'");
}

}  // namespace

std::vector<at::Tensor> yombrel_forward(const at::Tensor& x, const at::Tensor& label,
                                        const at::Tensor& fLen, const at::Tensor& yLen,
                                        const at::Tensor& batchOffset, int64_t maxFLen,
                                        int64_t blankIdx, int64_t opt, bool packedInput) {
  const LossSizes sizes = check_loss_arguments("yombrel.forward", x, label, fLen, yLen,
                                               batchOffset, maxFLen, blankIdx, packedInput);
  TORCH_CHECK(opt == -1 || opt == 0 || opt == 1, "Got an invalid optimization level ", opt);
  check_loss_dtype("yombrel_forward", x.scalar_type());
  check_loss_shapes_and_values(sizes, x, label, fLen, yLen, batchOffset, packedInput);
  transducer::check_grid("loss forward", 2, sizes.B, 1);

  const int64_t B = sizes.B;
  const int64_t maxGLen = sizes.maxGLen;
  const auto acc_type = x.scalar_type() == at::kDouble ? at::kDouble : at::kFloat;
  at::Tensor loss = at::empty({B}, x.options());
  // The kernels write only the nodes of each sequence's lattice; the rest of
  // alpha and beta reads as zeros, call after call.
  at::Tensor alpha = at::zeros({B, maxFLen, maxGLen}, x.options().dtype(acc_type));
  at::Tensor beta = at::zeros({B, maxFLen, maxGLen}, x.options().dtype(acc_type));
  if (B == 0) return {alpha, beta, loss};

  const hipDeviceProp_t* props = torch_hip::current_device_properties();
  const int64_t max_threads = std::min<int64_t>(kForwardMaxThreads, props->maxThreadsPerBlock);
  const int64_t shared_limit = static_cast<int64_t>(props->sharedMemPerBlock);
  const int64_t* offsets = packedInput ? batchOffset.data_ptr<int64_t>() : nullptr;
  hipStream_t stream = torch_hip::current_stream();

  AT_DISPATCH_FLOATING_TYPES_AND_HALF(x.scalar_type(), "yombrel_forward", [&] {
    using acc_t = typename LossAccumulate<scalar_t>::type;
    const dim3 grid(2, static_cast<uint32_t>(B), 1);
    const int64_t two_rows = 2 * maxGLen * static_cast<int64_t>(sizeof(acc_t));
    if (maxGLen > max_threads || two_rows > shared_limit || opt == 0) {
      const int64_t threads = std::min(maxGLen, max_threads);
      hipLaunchKernelGGL(HIP_KERNEL_NAME(transducer_loss_forward<scalar_t, acc_t>), grid,
                         dim3(static_cast<uint32_t>(threads)), 0, stream, x.data_ptr<scalar_t>(),
                         label.data_ptr<int>(), fLen.data_ptr<int>(), yLen.data_ptr<int>(), offsets,
                         sizes.dictSize, blankIdx, maxFLen, maxGLen, packedInput,
                         alpha.data_ptr<acc_t>(), beta.data_ptr<acc_t>(),
                         loss.data_ptr<scalar_t>());
    } else {
      hipLaunchKernelGGL(
          HIP_KERNEL_NAME(transducer_loss_batch_load_forward<scalar_t, acc_t, kBatchLoadDiagonals>),
          grid, dim3(static_cast<uint32_t>(maxGLen)), static_cast<uint32_t>(two_rows), stream,
          x.data_ptr<scalar_t>(), label.data_ptr<int>(), fLen.data_ptr<int>(), yLen.data_ptr<int>(),
          offsets, sizes.dictSize, blankIdx, maxFLen, maxGLen, packedInput, alpha.data_ptr<acc_t>(),
          beta.data_ptr<acc_t>(), loss.data_ptr<scalar_t>());
    }
  });
  TORCH_HIP_KERNEL_LAUNCH_CHECK();
  return {alpha, beta, loss};
}

namespace {

// The fused kernels' threads per node: about dictSize / 4, between a
// wavefront and 128.
int64_t fused_threads(int64_t dictSize) {
  const hipDeviceProp_t* props = torch_hip::current_device_properties();
  const int64_t quarter = (dictSize + 3) / 4;
  return std::min<int64_t>(
      {128, props->maxThreadsPerBlock, std::max<int64_t>(torch_hip::warp_size(), quarter)});
}

bool aligned_to(const void* p, uintptr_t bytes) {
  return reinterpret_cast<uintptr_t>(p) % bytes == 0;
}

}  // namespace

at::Tensor yombrel_backward(const at::Tensor& x, const at::Tensor& lossGrad,
                            const at::Tensor& alpha, const at::Tensor& beta, const at::Tensor& fLen,
                            const at::Tensor& yLen, const at::Tensor& label,
                            const at::Tensor& batchOffset, int64_t maxFLen, int64_t blankIdx,
                            int64_t /*opt*/, bool fuseSoftmaxBackward, bool packedInput) {
  const LossSizes sizes =
      check_loss_arguments("yombrel.backward", x, label, fLen, yLen, batchOffset, maxFLen,
                           blankIdx, packedInput, lossGrad, alpha, beta);
  check_loss_dtype("yombrel_backward", x.scalar_type());
  const auto acc_type = x.scalar_type() == at::kDouble ? at::kDouble : at::kFloat;
  transducer::check_dtype("lossGrad", lossGrad, x.scalar_type());
  transducer::check_dtype("alpha", alpha, acc_type);
  transducer::check_dtype("beta", beta, acc_type);
  transducer::check_sizes("lossGrad", lossGrad, {sizes.B});
  transducer::check_sizes("alpha", alpha, {sizes.B, maxFLen, sizes.maxGLen});
  transducer::check_sizes("beta", beta, {sizes.B, maxFLen, sizes.maxGLen});
  check_loss_shapes_and_values(sizes, x, label, fLen, yLen, batchOffset, packedInput);
  if (fuseSoftmaxBackward) {
    transducer::check_grid("fused loss backward", sizes.maxGLen, maxFLen, sizes.B);
  } else {
    transducer::check_grid("loss backward", maxFLen, sizes.B, 1);
  }

  const int64_t B = sizes.B;
  const int64_t maxGLen = sizes.maxGLen;
  const int64_t dictSize = sizes.dictSize;
  at::Tensor result = fuseSoftmaxBackward ? at::empty_like(x) : at::zeros_like(x);
  if (result.numel() == 0) return result;

  const int64_t* offsets = packedInput ? batchOffset.data_ptr<int64_t>() : nullptr;
  hipStream_t stream = torch_hip::current_stream();

  AT_DISPATCH_FLOATING_TYPES_AND_HALF(x.scalar_type(), "yombrel_backward", [&] {
    using acc_t = typename LossAccumulate<scalar_t>::type;
    const scalar_t* x_data = x.data_ptr<scalar_t>();
    scalar_t* result_data = result.data_ptr<scalar_t>();
    if (fuseSoftmaxBackward) {
      const dim3 grid(static_cast<uint32_t>(maxGLen), static_cast<uint32_t>(maxFLen),
                      static_cast<uint32_t>(B));
      const dim3 block(static_cast<uint32_t>(fused_threads(dictSize)));
      constexpr int V = sizeof(uint64_t) / sizeof(scalar_t);
      const bool vector =
          V > 1 && dictSize % V == 0 && aligned_to(x_data, 8) && aligned_to(result_data, 8);
      if constexpr (V > 1) {
        if (vector) {
          hipLaunchKernelGGL(
              HIP_KERNEL_NAME(
                  transducer_loss_fused_vec_backward<scalar_t, acc_t, unsigned long, V>),
              grid, block, 0, stream, x_data, lossGrad.data_ptr<scalar_t>(), fLen.data_ptr<int>(),
              yLen.data_ptr<int>(), label.data_ptr<int>(), alpha.data_ptr<acc_t>(),
              beta.data_ptr<acc_t>(), offsets, dictSize, blankIdx, maxFLen, maxGLen, packedInput,
              result_data);
          return;
        }
      }
      {
        hipLaunchKernelGGL(HIP_KERNEL_NAME(transducer_loss_fused_backward<scalar_t, acc_t>), grid,
                           block, 0, stream, x_data, lossGrad.data_ptr<scalar_t>(),
                           fLen.data_ptr<int>(), yLen.data_ptr<int>(), label.data_ptr<int>(),
                           alpha.data_ptr<acc_t>(), beta.data_ptr<acc_t>(), offsets, dictSize,
                           blankIdx, maxFLen, maxGLen, packedInput, result_data);
      }
    } else {
      const hipDeviceProp_t* props = torch_hip::current_device_properties();
      const int64_t threads = std::min<int64_t>(props->maxThreadsPerBlock, maxGLen);
      const dim3 grid(static_cast<uint32_t>(maxFLen), static_cast<uint32_t>(B), 1);
      hipLaunchKernelGGL(HIP_KERNEL_NAME(transducer_loss_backward<scalar_t, acc_t>), grid,
                         dim3(static_cast<uint32_t>(threads)), 0, stream, x_data,
                         lossGrad.data_ptr<scalar_t>(), fLen.data_ptr<int>(), yLen.data_ptr<int>(),
                         label.data_ptr<int>(), alpha.data_ptr<acc_t>(), beta.data_ptr<acc_t>(),
                         offsets, dictSize, blankIdx, maxFLen, maxGLen, packedInput, result_data);
    }
  });
  TORCH_HIP_KERNEL_LAUNCH_CHECK();
  return result;
}
