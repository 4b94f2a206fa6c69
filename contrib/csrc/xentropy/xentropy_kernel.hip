// Softmax cross entropy with label smoothing: kernels and launchers.
//
// One block per row of logits [N, C].  For row r with logits x_j, label y
// and smoothing e, lse = max_j x_j + ln sum_j exp(x_j - max_j x_j):
//   forward   loss[r]            = e * (lse - mean_j x_j) + (1 - e) * (lse - x_y)
//             max_log_sum_exp[r] = lse
//   backward  grad[r][j]         = grad_loss[r] * (exp(x_j - lse) - (1 - e) * [j == y] - e / C)
// The loss is the cross entropy against the target distribution that puts
// 1 - e on class y and spreads e evenly over all C classes.  All arithmetic
// is in fp32; 16-bit logits are widened exactly.
//
// Row walk.  A row need not start on a 16-byte boundary (rows of odd length,
// views at a storage offset).  With s the elements between the previous
// boundary and the row start, threads s..B-1 first take elements 0..B-s-1 one
// each (the head); from element B-s on, which is 16-byte aligned, the block
// moves whole 16-byte vectors (ILP elements) in rounds of B vectors, and the
// remainder (the tail) element by element.  No element outside the row is
// touched.
//
// Reductions.  Each thread folds its elements, then the block folds the
// per-thread values: thread t < B/64 folds words 64t..64t+63 in order,
// thread 0 the B/64 group results.  No atomics: results repeat bit for bit
// for a given block size.
#include <ATen/Dispatch.h>
#include <ATen/core/Tensor.h>
#include <ATen/ops/aminmax.h>
#include <ATen/ops/empty.h>
#include <ATen/ops/zeros.h>
#include <c10/util/BFloat16.h>
#include <c10/util/Exception.h>
#include <c10/util/Half.h>
#include <hip/hip_runtime.h>

#include <algorithm>
#include <cstdint>
#include <tuple>
#include <vector>

#include "bridge/torch_hip.h"
#include "contrib/csrc/xentropy/xentropy.h"

namespace {

constexpr int kVectorBytes = 16;
constexpr int kReductionGroup = 64;  // per-thread values one thread folds in a reduction
constexpr int kMaxBlockVectors = 1024;  // the block size rule's cap on a row's vectors
// The block size rule never picks more threads than this.
constexpr int kMaxLaunchedThreads = 512;
// Neutral value of the running maxima: the most negative finite fp32 value.
constexpr float kLowestFloat = -3.40282347e+38f;

template <typename T, int N>
struct alignas(kVectorBytes) AlignedVector {
  T val[N];
};

template <int ILP, typename T>
__device__ __forceinline__ AlignedVector<T, ILP> load_vector(const T* at) {
  static_assert(sizeof(T) * ILP == kVectorBytes, "one 16-byte vector");
  return *reinterpret_cast<const AlignedVector<T, ILP>*>(at);
}

template <int ILP, typename T>
__device__ __forceinline__ void store_vector(T* at, const AlignedVector<T, ILP>& v) {
  *reinterpret_cast<AlignedVector<T, ILP>*>(at) = v;
}

// Elements between the previous 16-byte boundary and `row`.
template <typename T>
__device__ __forceinline__ int vector_misalignment(const T* row) {
  return static_cast<int>(reinterpret_cast<uintptr_t>(row) % kVectorBytes / sizeof(T));
}

// Visits this thread's elements of a row of `classes` elements that starts at
// `row`: element(j) for each single element j, vector(j) for each 16-byte
// vector j .. j + ILP - 1 (aligned), in the order head, vectors, tail.
template <int ILP, typename T, typename Element, typename Vector>
__device__ __forceinline__ void walk_row(const T* row, int64_t classes, Element element,
                                         Vector vector) {
  const int64_t threads = blockDim.x;
  const int64_t t = threadIdx.x;
  const int shift = vector_misalignment(row);
  int64_t first_aligned = 0;
  if (shift > 0) {
    if (t >= shift && t - shift < classes) element(t - shift);
    first_aligned = threads - shift;
  }
  const int64_t remaining = classes - first_aligned;
  if (remaining <= 0) return;
  const int64_t vector_elements = remaining - remaining % (ILP * threads);
  for (int64_t k = t; k * ILP < vector_elements; k += threads) vector(first_aligned + k * ILP);
  for (int64_t j = first_aligned + vector_elements + t; j < classes; j += threads) element(j);
}

// Folds the N values of every thread of the block; every thread gets the
// block's N results.  `shared` holds N * blockDim.x floats; fold(k, a, b)
// folds value b into a for value k.
template <int N, typename Fold>
__device__ __forceinline__ void block_reduce(float* shared, float (&values)[N],
                                             const float (&neutral)[N], Fold fold) {
  const int threads = blockDim.x;
  const int t = threadIdx.x;
  const int groups = threads / kReductionGroup;
#pragma unroll
  for (int k = 0; k < N; ++k) shared[k * threads + t] = values[k];
  __syncthreads();

  float partial[N];
#pragma unroll
  for (int k = 0; k < N; ++k) partial[k] = neutral[k];
  if (t < groups) {
    for (int i = 0; i < kReductionGroup; ++i) {
#pragma unroll
      for (int k = 0; k < N; ++k)
        partial[k] = fold(k, partial[k], shared[k * threads + t * kReductionGroup + i]);
    }
  }
  // Words 0..groups-1 are read above by other groups: store after all have read.
  __syncthreads();
  if (t < groups) {
#pragma unroll
    for (int k = 0; k < N; ++k) shared[k * threads + t] = partial[k];
  }
  __syncthreads();

  if (t == 0) {
#pragma unroll
    for (int k = 0; k < N; ++k) {
      float total = neutral[k];
      for (int g = 0; g < groups; ++g) total = fold(k, total, shared[k * threads + g]);
      shared[k * threads] = total;
    }
  }
  __syncthreads();
#pragma unroll
  for (int k = 0; k < N; ++k) values[k] = shared[k * threads];
  __syncthreads();
}

struct MaxThenSum {
  __device__ __forceinline__ float operator()(int k, float a, float b) const {
    return k == 0 ? fmaxf(a, b) : a + b;
  }
};

struct Sum {
  __device__ __forceinline__ float operator()(int, float a, float b) const { return a + b; }
};

}  // namespace

// ---- epilogues: what a logit becomes, given its row's log-sum-exp ----------

// The log-probability x - lse, in the type of max_log_sum_exp.
template <typename T, typename AccumT, typename OutT>
struct LogSoftMaxForwardEpilogue {
  __device__ __forceinline__ explicit LogSoftMaxForwardEpilogue(AccumT log_sum_exp)
      : log_sum_exp(log_sum_exp) {}
  __device__ __forceinline__ OutT operator()(T x) const {
    return static_cast<OutT>(static_cast<AccumT>(x) - log_sum_exp);
  }
  const AccumT log_sum_exp;
};

// The softmax probability exp(x - lse).
template <typename T, typename AccumT, typename OutT>
struct LogSoftMaxBackwardEpilogue {
  __device__ __forceinline__ explicit LogSoftMaxBackwardEpilogue(AccumT log_sum_exp)
      : log_sum_exp(log_sum_exp) {}
  __device__ __forceinline__ AccumT operator()(T x) const {
    return expf(static_cast<AccumT>(x) - log_sum_exp);
  }
  const AccumT log_sum_exp;
};

// ---- kernels ------------------------------------------------------------------

// Block r: losses[r] and max_log_sum_exp[r] of row r.  Dynamic shared memory:
// 2 * blockDim.x floats.
template <int ILP, typename scalar_t, typename accscalar_t, typename outscalar_t,
          template <typename, typename, typename> class Epilogue>
__global__ void __launch_bounds__(kMaxLaunchedThreads)
    cunn_SoftMaxXEntropyForward(float* losses, outscalar_t* max_log_sum_exp, const scalar_t* input,
                                const int64_t* labels, int64_t classes, float smoothing) {
  static_assert(sizeof(accscalar_t) == sizeof(float), "fp32 accumulation");
  HIP_DYNAMIC_SHARED(float, xentropy_shared);
  const int64_t row = blockIdx.x;
  const scalar_t* row_input = input + row * classes;

  // Pass 1: maximum and sum of the logits.
  float max_and_sum[2] = {kLowestFloat, 0.0f};
  auto fold_logit = [&](scalar_t x) {
    const accscalar_t v = static_cast<accscalar_t>(x);
    max_and_sum[0] = fmaxf(max_and_sum[0], v);
    max_and_sum[1] += v;
  };
  walk_row<ILP>(
      row_input, classes, [&](int64_t j) { fold_logit(row_input[j]); },
      [&](int64_t j) {
        const AlignedVector<scalar_t, ILP> v = load_vector<ILP>(row_input + j);
#pragma unroll
        for (int k = 0; k < ILP; ++k) fold_logit(v.val[k]);
      });
  const float max_and_sum_neutral[2] = {kLowestFloat, 0.0f};
  block_reduce(xentropy_shared, max_and_sum, max_and_sum_neutral, MaxThenSum());
  const accscalar_t row_max = max_and_sum[0];
  const accscalar_t row_sum = max_and_sum[1];

  // Pass 2: sum of exp(x - max).
  float exp_sum[1] = {0.0f};
  auto fold_exp = [&](scalar_t x) { exp_sum[0] += expf(static_cast<accscalar_t>(x) - row_max); };
  walk_row<ILP>(
      row_input, classes, [&](int64_t j) { fold_exp(row_input[j]); },
      [&](int64_t j) {
        const AlignedVector<scalar_t, ILP> v = load_vector<ILP>(row_input + j);
#pragma unroll
        for (int k = 0; k < ILP; ++k) fold_exp(v.val[k]);
      });
  const float exp_sum_neutral[1] = {0.0f};
  block_reduce(xentropy_shared, exp_sum, exp_sum_neutral, Sum());

  if (threadIdx.x == 0) {
    const accscalar_t log_sum_exp = row_max + logf(exp_sum[0]);
    max_log_sum_exp[row] = static_cast<outscalar_t>(log_sum_exp);
    // The label's log-probability as stored in outscalar_t (rounded for a
    // 16-bit max_log_sum_exp).
    const Epilogue<scalar_t, accscalar_t, outscalar_t> epilogue(log_sum_exp);
    const accscalar_t label_log_prob = static_cast<accscalar_t>(epilogue(row_input[labels[row]]));
    const accscalar_t mean = row_sum / static_cast<accscalar_t>(classes);
    losses[row] = fmaf(log_sum_exp - mean, smoothing, -((1.0f - smoothing) * label_log_prob));
  }
}

// Block r: row r of the logits gradient.  No shared memory.
template <int ILP, typename scalar_t, typename accscalar_t, typename outscalar_t,
          template <typename, typename, typename> class Epilogue>
__global__ void __launch_bounds__(kMaxLaunchedThreads)
    cunn_SoftMaxXEntropyBackward(scalar_t* gradInput, const scalar_t* logits,
                                 const outscalar_t* max_log_sum_exp, const outscalar_t* gradOutput,
                                 const int64_t* labels, float smoothing, int classes) {
  const int64_t row = blockIdx.x;
  const int64_t offset = row * classes;
  const scalar_t* row_logits = logits + offset;
  scalar_t* row_grad = gradInput + offset;

  const accscalar_t label_weight = 1.0f - smoothing;
  const accscalar_t spread = smoothing / static_cast<accscalar_t>(classes);
  const accscalar_t grad_loss = static_cast<accscalar_t>(gradOutput[row]);
  const int64_t label = labels[row];
  const Epilogue<scalar_t, accscalar_t, outscalar_t> epilogue(
      static_cast<accscalar_t>(max_log_sum_exp[row]));

  auto gradient = [&](int64_t j, scalar_t x) {
    const accscalar_t one_hot = j == label ? 1.0f : 0.0f;
    const accscalar_t d = fmaf(-label_weight, one_hot, epilogue(x)) - spread;
    return static_cast<scalar_t>(grad_loss * d);
  };

  if (vector_misalignment(row_logits) == vector_misalignment(row_grad)) {
    walk_row<ILP>(
        row_logits, classes, [&](int64_t j) { row_grad[j] = gradient(j, row_logits[j]); },
        [&](int64_t j) {
          const AlignedVector<scalar_t, ILP> in = load_vector<ILP>(row_logits + j);
          AlignedVector<scalar_t, ILP> out;
#pragma unroll
          for (int k = 0; k < ILP; ++k) out.val[k] = gradient(j + k, in.val[k]);
          store_vector<ILP>(row_grad + j, out);
        });
    return;
  }
  // The two rows sit differently against 16-byte boundaries: element accesses
  // only, ILP loads in flight per thread.
  const int64_t threads = blockDim.x;
  for (int64_t first = threadIdx.x; first < classes; first += threads * ILP) {
    scalar_t x[ILP];
#pragma unroll
    for (int k = 0; k < ILP; ++k) {
      const int64_t j = first + k * threads;
      if (j < classes) x[k] = row_logits[j];
    }
#pragma unroll
    for (int k = 0; k < ILP; ++k) {
      const int64_t j = first + k * threads;
      if (j < classes) row_grad[j] = gradient(j, x[k]);
    }
  }
}

// ---- launchers ------------------------------------------------------------------

namespace {

// Rows and classes are counted in 32-bit signed integers (the grid's x count,
// the backward's class count).
constexpr int64_t kMaxExtent = INT32_MAX;

// Threads per block from the row length: the smallest power of two not below
// half the row's 16-byte vectors (counting at most 1024), but at least 64:
// 64, 128, 256 or 512 threads.
int xentropy_block_size(int ilp, int64_t classes) {
  const int vectors = static_cast<int>(std::min<int64_t>(classes / ilp, kMaxBlockVectors));
  int block = 1;
  while (block < vectors / 2) block *= 2;
  return std::max(block, 64);
}

void check_extent(int64_t rows, int64_t classes) {
  TORCH_CHECK(classes <= kMaxExtent, "Number of classes in input must be below 2^31, got ",
              classes);
  TORCH_CHECK(rows <= kMaxExtent, "Number of examples in input must be below 2^31, got ", rows);
}

// Every label must name a class of its row: the forward reads the logit at
// the label's index.  Reads the labels (and waits for the stream).
void check_label_range(const at::Tensor& labels, int64_t classes) {
  const auto range = at::aminmax(labels);
  const int64_t lowest = std::get<0>(range).item<int64_t>();
  const int64_t highest = std::get<1>(range).item<int64_t>();
  TORCH_CHECK(lowest >= 0 && highest < classes, "labels must hold class indices in [0, ", classes,
              "), got values from ", lowest, " to ", highest);
}

template <typename scalar_t>
constexpr int elements_per_vector() {
  return kVectorBytes / sizeof(scalar_t);
}

}  // namespace

#define XENTROPY_DISPATCH_TYPES(TYPE, NAME, ...)                          \
  AT_DISPATCH_SWITCH(TYPE, NAME,                                          \
                     AT_DISPATCH_CASE(at::ScalarType::Float, __VA_ARGS__) \
                     AT_DISPATCH_CASE(at::ScalarType::Half, __VA_ARGS__)  \
                     AT_DISPATCH_CASE(at::ScalarType::BFloat16, __VA_ARGS__))

template <template <typename, typename, typename> class Epilogue>
std::vector<at::Tensor> host_softmax_xentropy(const at::Tensor& input_, const at::Tensor& labels_,
                                              const float smoothing, const bool half_to_float) {
  if (half_to_float) {
    TORCH_HIP_INTERNAL_ASSERT_AS(
        "input_.type().scalarType() == ScalarType::Half || input_.type().scalarType() == "
        "ScalarType::BFloat16",
        input_.scalar_type() == at::ScalarType::Half ||
            input_.scalar_type() == at::ScalarType::BFloat16,
        "conversion is supported for Half and BFloat16 type only");
  }
  TORCH_HIP_INTERNAL_ASSERT_AS("labels_.type().scalarType() == ScalarType::Long",
                               labels_.scalar_type() == at::ScalarType::Long,
                               "Label type should be CUDA Long");
  TORCH_HIP_INTERNAL_ASSERT_AS("input.dim() == 2", input_.dim() == 2,
                               "Currently only 2 dim input supported");
  TORCH_HIP_INTERNAL_ASSERT_AS("labels_.dim() == 1", labels_.dim() == 1,
                               "Labels should be 1 dimensional");
  TORCH_HIP_INTERNAL_ASSERT_AS("input.size(0) == labels_.size(0)",
                               input_.size(0) == labels_.size(0),
                               "Input and label should have same number of examples");
  TORCH_HIP_INTERNAL_ASSERT_AS("input.numel() > 0", input_.numel() > 0,
                               "Number of classes in input should not be 0");
  torch_hip::check_same_device("sollimar.forward", {{"input", input_}, {"labels", labels_}});
  const int64_t rows = input_.size(0);
  const int64_t classes = input_.size(1);
  check_extent(rows, classes);

  torch_hip::OptionalDeviceGuard device_guard(input_);
  const at::Tensor input = input_.contiguous();
  const at::ScalarType stats_type = half_to_float ? at::ScalarType::Float : input.scalar_type();
  at::Tensor max_log_sum_exp = at::empty(labels_.sizes(), input.options().dtype(stats_type));
  at::Tensor losses = at::empty(labels_.sizes(), input.options().dtype(at::ScalarType::Float));

  XENTROPY_DISPATCH_TYPES(input.scalar_type(), "host_softmax_xentropy", [&] {
    constexpr int ilp = elements_per_vector<scalar_t>();
    const dim3 grid(static_cast<uint32_t>(rows));
    const dim3 block(xentropy_block_size(ilp, classes));
    const size_t shared_bytes = block.x * 2 * sizeof(float);
    const scalar_t* input_data = input.data_ptr<scalar_t>();
    const int64_t* label_data = labels_.data_ptr<int64_t>();
    float* loss_data = losses.data_ptr<float>();
    check_label_range(labels_, classes);
    hipStream_t stream = torch_hip::current_stream();
    if (half_to_float) {
      hipLaunchKernelGGL(
          HIP_KERNEL_NAME(cunn_SoftMaxXEntropyForward<ilp, scalar_t, float, float, Epilogue>),
          grid, block, shared_bytes, stream, loss_data, max_log_sum_exp.data_ptr<float>(),
          input_data, label_data, classes, smoothing);
    } else {
      hipLaunchKernelGGL(
          HIP_KERNEL_NAME(cunn_SoftMaxXEntropyForward<ilp, scalar_t, float, scalar_t, Epilogue>),
          grid, block, shared_bytes, stream, loss_data, max_log_sum_exp.data_ptr<scalar_t>(),
          input_data, label_data, classes, smoothing);
    }
  });
  TORCH_HIP_KERNEL_LAUNCH_CHECK();
  return {losses, max_log_sum_exp};
}

template <template <typename, typename, typename> class Epilogue>
at::Tensor host_softmax_xentropy_backward(const at::Tensor& grad_loss, const at::Tensor& logits_,
                                          const at::Tensor& max_log_sum_exp,
                                          const at::Tensor& labels, const float smoothing,
                                          const bool half_to_float) {
  torch_hip::check_same_device("sollimar.backward", {{"grad_loss", grad_loss},
                                                    {"logits", logits_},
                                                    {"max_log_sum_exp", max_log_sum_exp},
                                                    {"labels", labels}});
  // Every path, the empty one too, allocates on the tensors' device.
  torch_hip::OptionalDeviceGuard device_guard(logits_);
  // No loss gradient: the logits get none either.
  if (grad_loss.numel() == 0) return at::zeros(logits_.sizes(), logits_.options());

  // Sizes are compared on grad_loss itself: its contiguous copy (of a
  // stride-0 expansion, say) is made only once the sizes agree.
  const int64_t grad_rows = grad_loss.dim() == 0 ? 1 : grad_loss.size(0);
  TORCH_HIP_INTERNAL_ASSERT_AS("logits_.dim() == 2", logits_.dim() == 2,
                               "Currently only 2 dim input supported");
  TORCH_HIP_INTERNAL_ASSERT_AS("labels.dim() == 1", labels.dim() == 1,
                               "Labels should be 1 dimensional");
  TORCH_HIP_INTERNAL_ASSERT_AS("logits_.numel() > 0", logits_.numel() > 0,
                               "Number of classes in input should not be 0");
  TORCH_HIP_INTERNAL_ASSERT_AS("logits_.size(0) == labels.size(0)",
                               logits_.size(0) == labels.size(0),
                               "Input and label should have same number of examples");
  TORCH_HIP_INTERNAL_ASSERT_AS("labels.size(0) == grad.size(0)", labels.size(0) == grad_rows,
                               "Label and loss should have same number of examples");
  const int64_t rows = logits_.size(0);
  const int64_t classes = logits_.size(1);
  TORCH_CHECK(grad_loss.numel() == rows, "grad_loss must hold one value per example (", rows,
              "), got sizes ", grad_loss.sizes());
  TORCH_CHECK(max_log_sum_exp.numel() == rows, "max_log_sum_exp must hold one value per example (",
              rows, "), got sizes ", max_log_sum_exp.sizes());
  check_extent(rows, classes);

  at::Tensor grad = grad_loss.contiguous();
  if (grad.dim() == 0) grad = grad.view({1});
  const at::Tensor logits = logits_.contiguous();
  at::Tensor grad_input = at::empty(logits_.sizes(), logits_.options());

  XENTROPY_DISPATCH_TYPES(grad_input.scalar_type(), "host_softmax_xentropy_backward", [&] {
    constexpr int ilp = elements_per_vector<scalar_t>();
    const dim3 grid(static_cast<uint32_t>(rows));
    const dim3 block(xentropy_block_size(ilp, classes));
    const size_t shared_bytes = block.x * sizeof(float);
    scalar_t* grad_input_data = grad_input.data_ptr<scalar_t>();
    const scalar_t* logits_data = logits.data_ptr<scalar_t>();
    if (half_to_float) {
      const float* stats = max_log_sum_exp.data_ptr<float>();
      const float* grad_data = grad.data_ptr<float>();
      const int64_t* label_data = labels.data_ptr<int64_t>();
      check_label_range(labels, classes);
      hipLaunchKernelGGL(
          HIP_KERNEL_NAME(cunn_SoftMaxXEntropyBackward<ilp, scalar_t, float, float, Epilogue>),
          grid, block, shared_bytes, torch_hip::current_stream(), grad_input_data, logits_data,
          stats, grad_data, label_data, smoothing, static_cast<int>(classes));
    } else {
      const scalar_t* stats = max_log_sum_exp.data_ptr<scalar_t>();
      const scalar_t* grad_data = grad.data_ptr<scalar_t>();
      const int64_t* label_data = labels.data_ptr<int64_t>();
      check_label_range(labels, classes);
      hipLaunchKernelGGL(
          HIP_KERNEL_NAME(cunn_SoftMaxXEntropyBackward<ilp, scalar_t, float, scalar_t, Epilogue>),
          grid, block, shared_bytes, torch_hip::current_stream(), grad_input_data, logits_data,
          stats, grad_data, label_data, smoothing, static_cast<int>(classes));
    }
  });
  TORCH_HIP_KERNEL_LAUNCH_CHECK();
  return grad_input;
}

std::vector<at::Tensor> softmax_sollimar(const at::Tensor& input, const at::Tensor& labels,
                                         const float smoothing, const bool half_to_float) {
  return host_softmax_xentropy<LogSoftMaxForwardEpilogue>(input, labels, smoothing,
                                                          half_to_float);
}

at::Tensor softmax_xentropy_backward_cuda(const at::Tensor& grad_loss, const at::Tensor& logits,
                                          const at::Tensor& max_log_sum_exp,
                                          const at::Tensor& labels, const float smoothing) {
  const at::ScalarType grad_type = grad_loss.scalar_type();
  const at::ScalarType logits_type = logits.scalar_type();
  if (grad_type != logits_type) {
    TORCH_HIP_INTERNAL_ASSERT_AS(
        "(grad_loss.type().scalarType() == ScalarType::Float && (logits.type().scalarType() == "
        "ScalarType::Half || logits.type().scalarType() == ScalarType::BFloat16))",
        grad_type == at::ScalarType::Float &&
            (logits_type == at::ScalarType::Half || logits_type == at::ScalarType::BFloat16),
        "expected input and grad types to match, or input to be at::Half or at::Bfloat16 and "
        "grad to be at::Float");
  }
  const bool half_to_float = grad_type != logits_type;
  return host_softmax_xentropy_backward<LogSoftMaxBackwardEpilogue>(
      grad_loss, logits, max_log_sum_exp, labels, smoothing, half_to_float);
}
