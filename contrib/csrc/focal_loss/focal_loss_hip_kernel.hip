// Sigmoid focal loss with label smoothing: kernels and launchers.
//
// cls_output is R rows of K logits: K' real classes, then padding up to a
// whole number of 16-byte vectors.  Each real class c of row n with logit p
// and sigma = 1 / (1 + exp(-p)) contributes
//   alpha_t * (1 - sigma_t)^gamma * BCE(sigma, target)
// with, for the positive class (c == target of the row): alpha_t = alpha,
// sigma_t = sigma, target 1 (1 - e/2 with smoothing e); for every other
// class: alpha_t = 1 - alpha, sigma_t = 1 - sigma, target 0 (e/2).  A row
// whose target is -2 is ignored; padding classes contribute nothing.
//
// The forward sums the contributions, divides by num_positives_sum into the
// zero-initialised scalar loss, and writes each element's derivative of its
// contribution (undivided) to partial_grad.  The backward scales partial_grad
// in place by grad_output / num_positives_sum.  Both move cls_output and
// partial_grad only in whole 16-byte vectors.
#include <ATen/Dispatch.h>
#include <ATen/core/Tensor.h>
#include <ATen/ops/empty.h>
#include <ATen/ops/zeros.h>
#include <c10/util/Exception.h>
#include <c10/util/Half.h>
#include <hip/hip_runtime.h>

#include <cstdint>
#include <type_traits>
#include <vector>

#include "bridge/torch_hip.h"
#include "contrib/csrc/focal_loss/focal_loss.h"

namespace {

constexpr int kVectorBytes = 16;
constexpr int kThreadsPerBlock = 512;
constexpr int kBlocksPerMultiprocessor = 2;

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

// The accumulation type's exponential, logarithm and power.
__device__ __forceinline__ float acc_exp(float x) { return expf(x); }
__device__ __forceinline__ double acc_exp(double x) { return exp(x); }
__device__ __forceinline__ float acc_log(float x) { return logf(x); }
__device__ __forceinline__ double acc_log(double x) { return log(x); }
__device__ __forceinline__ float acc_pow(float x, float y) { return powf(x, y); }
__device__ __forceinline__ double acc_pow(double x, double y) { return pow(x, y); }
__device__ __forceinline__ float acc_fma(float a, float b, float c) { return fmaf(a, b, c); }
__device__ __forceinline__ double acc_fma(double a, double b, double c) { return fma(a, b, c); }

// Dynamic shared memory seen as an array of U (declared once, as double, so
// that every instance names the same object with the stricter alignment).
template <typename U>
__device__ __forceinline__ U* shared_memory_as() {
  HIP_DYNAMIC_SHARED(double, focal_loss_shared);
  return reinterpret_cast<U*>(focal_loss_shared);
}

}  // namespace

// ---- kernels ------------------------------------------------------------------

// Grid-stride over the ILP-element vectors of cls_output; one block-wide sum
// per block, added atomically into loss[0].  Dynamic shared memory:
// blockDim.x accumulators.
template <bool SMOOTHING, int ILP, typename scalar_t, typename labelscalar_t,
          typename accscalar_t, typename outscalar_t>
__global__ void __launch_bounds__(kThreadsPerBlock) focal_loss_forward_cuda_kernel(
    outscalar_t* loss, scalar_t* partial_grad, const scalar_t* cls_output,
    const labelscalar_t* cls_targets_at_level, const float* num_positives_sum,
    const int64_t num_examples, const int64_t num_classes, const int64_t num_real_classes,
    const float alpha, const float gamma, const float smoothing_factor) {
  accscalar_t* block_loss = shared_memory_as<accscalar_t>();
  const accscalar_t one = 1;
  const accscalar_t zero = 0;
  const accscalar_t alpha_pos = alpha;
  const accscalar_t alpha_neg = one - alpha_pos;
  const accscalar_t gamma_a = gamma;
  // Smoothed targets: e/2 for negatives, 1 - e + e/2 for positives; the
  // factors of p in the cross entropy: 1 - e/2 and e - e/2.
  const accscalar_t eps = smoothing_factor;
  const accscalar_t half_eps = eps / accscalar_t(2);
  const accscalar_t neg_target = half_eps;
  const accscalar_t pos_target = (one - eps) + half_eps;
  const accscalar_t neg_factor = one - half_eps;
  const accscalar_t pos_factor = eps - half_eps;

  const int64_t total = num_examples * num_classes;
  const int64_t stride = int64_t(gridDim.x) * blockDim.x * ILP;
  // Row and class of element i, advanced by the stride without a division
  // per step.
  const int64_t stride_rows = stride / num_classes;
  const int64_t stride_classes = stride - stride_rows * num_classes;
  int64_t i = (int64_t(blockIdx.x) * blockDim.x + threadIdx.x) * ILP;
  int64_t row = i / num_classes;
  int64_t first_class = i - row * num_classes;
  accscalar_t thread_loss = 0;
  for (; i < total; i += stride, row += stride_rows, first_class += stride_classes) {
    if (first_class >= num_classes) {
      first_class -= num_classes;
      ++row;
    }
    const int64_t target = static_cast<int64_t>(cls_targets_at_level[row]);
    AlignedVector<scalar_t, ILP> grad;
    if (target == -2) {  // ignored row
#pragma unroll
      for (int j = 0; j < ILP; ++j) grad.val[j] = scalar_t(0);
      store_vector<ILP>(partial_grad + i, grad);
      continue;
    }
    const AlignedVector<scalar_t, ILP> logits = load_vector<ILP>(cls_output + i);
#pragma unroll
    for (int j = 0; j < ILP; ++j) {
      const int64_t c = first_class + j;
      if (c >= num_real_classes) {  // padding
        grad.val[j] = scalar_t(0);
        continue;
      }
      const accscalar_t p = static_cast<accscalar_t>(logits.val[j]);
      // One exponential, never of a positive argument: t = exp(-|p|), so
      // sigma = 1 / (1 + t) for p >= 0 and t / (1 + t) = 1 / (1 + exp(-p))
      // below, and ln(1 + exp(-p)) = -ln(sigma) = max(-p, 0) + ln(1 + t).
      const bool nonnegative = p >= zero;
      const accscalar_t t = acc_exp(nonnegative ? -p : p);
      const accscalar_t sigma = (nonnegative ? one : t) / (one + t);
      const accscalar_t softplus_neg = (nonnegative ? zero : -p) + acc_log(one + t);
      const bool positive = target >= 0 && c == target;
      // u: the binary cross entropy; o: target - sigma; F = f1 * f2^gamma the
      // focal weight; G = dF/dp / F.
      accscalar_t u, o, f1, f2, g1, g2;
      if (positive) {
        u = SMOOTHING ? acc_fma(pos_factor, p, softplus_neg) : zero + softplus_neg;
        o = (SMOOTHING ? pos_target : one) - sigma;
        f1 = alpha_pos;
        f2 = one - sigma;
        g1 = -gamma_a;
        g2 = sigma;
      } else {
        u = SMOOTHING ? acc_fma(neg_factor, p, softplus_neg) : p + softplus_neg;
        o = (SMOOTHING ? neg_target : zero) - sigma;
        f1 = alpha_neg;
        f2 = sigma;
        g1 = gamma_a;
        g2 = one - sigma;
      }
      const accscalar_t focal = f1 * acc_pow(f2, gamma_a);
      const accscalar_t focal_log_derivative = g1 * g2;
      thread_loss = acc_fma(focal, u, thread_loss);
      grad.val[j] = static_cast<scalar_t>(acc_fma(u, focal_log_derivative, -o) * focal);
    }
    store_vector<ILP>(partial_grad + i, grad);
  }

  const int t = threadIdx.x;
  block_loss[t] = thread_loss;
  __syncthreads();
  for (int s = blockDim.x / 2; s > 0; s /= 2) {
    if (t < s) block_loss[t] = block_loss[t + s] + block_loss[t];
    __syncthreads();
  }
  if (t == 0) {
    const accscalar_t normalised =
        (one / static_cast<accscalar_t>(num_positives_sum[0])) * block_loss[0];
    atomicAdd(loss, static_cast<outscalar_t>(normalised));
  }
}

// One ILP-element vector per thread: partial_grad *= grad_output / num_positives_sum.
template <int ILP, typename scalar_t, typename accscalar_t, typename outscalar_t>
__global__ void __launch_bounds__(kThreadsPerBlock)
    focal_loss_backward_cuda_kernel(scalar_t* partial_grad, const outscalar_t* grad_output,
                                    const float* num_positives_sum, const uint64_t numel) {
  const uint64_t i = (uint64_t(blockIdx.x) * blockDim.x + threadIdx.x) * ILP;
  if (i >= numel) return;
  const accscalar_t scale = static_cast<accscalar_t>(grad_output[0]) /
                            static_cast<accscalar_t>(num_positives_sum[0]);
  AlignedVector<scalar_t, ILP> grad = load_vector<ILP>(partial_grad + i);
#pragma unroll
  for (int j = 0; j < ILP; ++j)
    grad.val[j] = static_cast<scalar_t>(static_cast<accscalar_t>(grad.val[j]) * scale);
  store_vector<ILP>(partial_grad + i, grad);
}

// ---- launchers ------------------------------------------------------------------

namespace {

template <typename T>
bool is_aligned(const void* address) {
  return reinterpret_cast<uintptr_t>(address) % alignof(T) == 0;
}

}  // namespace

std::vector<at::Tensor> focal_loss_forward_cuda(const at::Tensor& cls_output,
                                                const at::Tensor& cls_targets_at_level,
                                                const at::Tensor& num_positives_sum,
                                                const int64_t num_real_classes, const float alpha,
                                                const float gamma, const float smoothing_factor) {
  TORCH_INTERNAL_ASSERT(cls_output.size(-1) >= num_real_classes,
                        "Incorrect number of real classes.");
  TORCH_INTERNAL_ASSERT(cls_targets_at_level.scalar_type() == at::kLong, "Invalid label type.");
  TORCH_INTERNAL_ASSERT(
      (num_positives_sum.numel() == 1) && (num_positives_sum.scalar_type() == at::kFloat),
      "Expect num_positives_sum to be a float32 tensor with only one element.");
  TORCH_INTERNAL_ASSERT(cls_output.dim() == cls_targets_at_level.dim() + 1,
                        "Mis-matched dimensions between class output and label.");
  for (int64_t i = 0; i < cls_targets_at_level.dim(); ++i) {
    TORCH_INTERNAL_ASSERT(cls_output.size(i) == cls_targets_at_level.size(i),
                          "Mis-matched shape between class output and label.");
  }
  TORCH_HIP_INTERNAL_ASSERT_AS("is_aligned<uint4>(cls_output.data_ptr())",
                               is_aligned<uint4>(cls_output.data_ptr()),
                               "Tensor cls_output.data_ptr() is not uint4 aligned");
  const int64_t ILP = kVectorBytes / cls_output.element_size();
  TORCH_INTERNAL_ASSERT(cls_output.size(-1) % ILP == 0,
                        "Pad number of classes first to take advantage of 128 bit load.");
  TORCH_INTERNAL_ASSERT(num_real_classes >= ILP, "Too few classes.");
  torch_hip::check_same_device("kibbrel.forward",
                               {{"cls_output", cls_output},
                                {"cls_targets_at_level", cls_targets_at_level},
                                {"num_positives_sum", num_positives_sum}});

  const int64_t num_classes = cls_output.size(-1);
  const int64_t num_examples = cls_output.numel() / num_classes;

  torch_hip::OptionalDeviceGuard device_guard(cls_output);
  at::Tensor loss = at::zeros({}, cls_output.options().dtype(at::kFloat));
  at::Tensor partial_grad = at::empty(cls_output.sizes(), cls_output.options());

  const dim3 grid(kBlocksPerMultiprocessor *
                  torch_hip::current_device_properties()->multiProcessorCount);
  const dim3 block(kThreadsPerBlock);
  hipStream_t stream = torch_hip::current_stream();
  const bool smoothing = smoothing_factor != 0.0f;  // NaN smooths

  AT_DISPATCH_FLOATING_TYPES_AND_HALF(cls_output.scalar_type(), "focal_loss_fprop", [&] {
    using accscalar_t = std::conditional_t<std::is_same<scalar_t, double>::value, double, float>;
    constexpr int ilp = kVectorBytes / sizeof(scalar_t);
    const size_t shared_bytes = kThreadsPerBlock * sizeof(accscalar_t);
    if (smoothing) {
      hipLaunchKernelGGL(
          HIP_KERNEL_NAME(focal_loss_forward_cuda_kernel<true, ilp, scalar_t, int64_t,
                                                         accscalar_t, float>),
          grid, block, shared_bytes, stream, loss.data_ptr<float>(),
          partial_grad.data_ptr<scalar_t>(), cls_output.data_ptr<scalar_t>(),
          cls_targets_at_level.data_ptr<int64_t>(), num_positives_sum.data_ptr<float>(),
          num_examples, num_classes, num_real_classes, alpha, gamma, smoothing_factor);
    } else {
      hipLaunchKernelGGL(
          HIP_KERNEL_NAME(focal_loss_forward_cuda_kernel<false, ilp, scalar_t, int64_t,
                                                         accscalar_t, float>),
          grid, block, shared_bytes, stream, loss.data_ptr<float>(),
          partial_grad.data_ptr<scalar_t>(), cls_output.data_ptr<scalar_t>(),
          cls_targets_at_level.data_ptr<int64_t>(), num_positives_sum.data_ptr<float>(),
          num_examples, num_classes, num_real_classes, alpha, gamma, smoothing_factor);
    }
  });
  TORCH_HIP_KERNEL_LAUNCH_CHECK();
  return {loss, partial_grad};
}

at::Tensor focal_loss_backward_cuda(const at::Tensor& grad_output, const at::Tensor& partial_grad,
                                    const at::Tensor& num_positives_sum) {
  // The kernel reads one fp32 value of each, and moves partial_grad in whole
  // 16-byte vectors.
  TORCH_CHECK(grad_output.numel() == 1 && grad_output.scalar_type() == at::kFloat,
              "Expect grad_output to be a float32 tensor with only one element.");
  TORCH_CHECK(num_positives_sum.numel() == 1 && num_positives_sum.scalar_type() == at::kFloat,
              "Expect num_positives_sum to be a float32 tensor with only one element.");
  torch_hip::check_same_device("kibbrel.backward", {{"grad_output", grad_output},
                                                   {"partial_grad", partial_grad},
                                                   {"num_positives_sum", num_positives_sum}});

  torch_hip::OptionalDeviceGuard device_guard(partial_grad);
  bool launched = false;
  AT_DISPATCH_FLOATING_TYPES_AND_HALF(partial_grad.scalar_type(), "focal_loss_bprop", [&] {
    using accscalar_t = std::conditional_t<std::is_same<scalar_t, double>::value, double, float>;
    constexpr int ilp = kVectorBytes / sizeof(scalar_t);
    const int64_t numel = partial_grad.numel();
    if (numel == 0) return;
    TORCH_CHECK(numel % ilp == 0, "partial_grad must hold whole 16-byte vectors (a multiple of ",
                ilp, " elements), got ", numel, " elements");
    TORCH_CHECK(is_aligned<uint4>(partial_grad.data_ptr()),
                "Tensor partial_grad.data_ptr() is not uint4 aligned");
    const int64_t elements_per_block = int64_t(kThreadsPerBlock) * ilp;
    const dim3 grid(static_cast<uint32_t>((numel + elements_per_block - 1) / elements_per_block));
    hipLaunchKernelGGL(
        HIP_KERNEL_NAME(focal_loss_backward_cuda_kernel<ilp, scalar_t, accscalar_t, float>), grid,
        dim3(kThreadsPerBlock), 0, torch_hip::current_stream(), partial_grad.data_ptr<scalar_t>(),
        grad_output.data_ptr<float>(), num_positives_sum.data_ptr<float>(),
        static_cast<uint64_t>(numel));
    launched = true;
  });
  if (launched) TORCH_HIP_KERNEL_LAUNCH_CHECK();
  return partial_grad;
}
