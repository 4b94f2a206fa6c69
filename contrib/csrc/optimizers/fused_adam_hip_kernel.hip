// Fused Adam of module merovik: the multi-tensor Adam step and cast (on the
// multi-tensor engine), the single-tensor Adam and reversible Adam steps, the
// undo step, the strided finite check and the single-tensor cast.
//
// Layout of this file: element arithmetic shared by every kernel; the
// multi-tensor functors with their launchers; the single-tensor kernels, each
// followed by its launcher.
#include <ATen/Dispatch.h>
#include <ATen/core/Tensor.h>
#include <ATen/ops/zeros.h>
#include <c10/util/BFloat16.h>
#include <c10/util/Half.h>
#include <hip/hip_runtime.h>

#include <cmath>
#include <cstdint>
#include <type_traits>

#include "bridge/torch_hip.h"
#include "contrib/csrc/optimizers/adam_mode.h"
#include "contrib/csrc/optimizers/fused_adam_hip_kernel.h"
#include "csrc/e5m2_hip.h"
#include "csrc/multi_tensor_apply_hip.h"

namespace {

constexpr int kBlockThreads = 512;

// ---- element arithmetic ---------------------------------------------------------

template <typename GradT>
constexpr bool is_16bit_float =
    std::is_same<GradT, c10::Half>::value || std::is_same<GradT, c10::BFloat16>::value;

// The learning rate with both bias corrections folded in (bias_correction
// == 1), else the learning rate.
float adam_step_size(float lr, float beta1, float beta2, int step, int bias_correction) {
  if (bias_correction != 1) return lr;
  const float c1 = static_cast<float>(1.0 - std::pow(static_cast<double>(beta1), step));
  const float c2 = static_cast<float>(1.0 - std::pow(static_cast<double>(beta2), step));
  const float scaled = std::sqrt(c2) * lr;
  return scaled / c1;
}

// Scalars of one Adam step, with 1 - beta1 and 1 - beta2 formed in float.
struct AdamCoefficients {
  float beta1, beta2, one_minus_beta1, one_minus_beta2, eps, step_size, decay;
  adamMode_t mode;

  __device__ __forceinline__ AdamCoefficients(float beta1_, float beta2_, float eps_,
                                              float step_size_, adamMode_t mode_, float decay_)
      : beta1(beta1_),
        beta2(beta2_),
        one_minus_beta1(1.0f - beta1_),
        one_minus_beta2(1.0f - beta2_),
        eps(eps_),
        step_size(step_size_),
        decay(decay_),
        mode(mode_) {}

  // The denominator, always in single precision.
  template <typename T>
  __device__ __forceinline__ float denominator(T v) const {
    return mode == ADAM_MODE_0 ? sqrtf(static_cast<float>(v + eps))
                               : sqrtf(static_cast<float>(v)) + eps;
  }
};

// One element of the Adam step from the scaled gradient sg; p, m, v in place.
__device__ __forceinline__ void adam_update(float& p, float& m, float& v, float sg,
                                            const AdamCoefficients& c) {
  m = c.beta1 * m + c.one_minus_beta1 * sg;
  v = c.beta2 * v + c.one_minus_beta2 * sg * sg;
  const float update = m / c.denominator(v) + c.decay * p;
  p = p - c.step_size * update;
}

// fp64 parameters: moments in double, denominator and update in float.
__device__ __forceinline__ void adam_update(double& p, double& m, double& v, double sg,
                                            const AdamCoefficients& c) {
  m = c.beta1 * m + static_cast<double>(c.one_minus_beta1) * sg;
  v = c.beta2 * v + static_cast<double>(c.one_minus_beta2) * sg * sg;
  const float update = static_cast<float>(m / c.denominator(v) + c.decay * p);
  p = p - static_cast<double>(c.step_size * update);
}

// One element of the undo from the scaled gradient sg: the inverse of
// adam_update given the post-step p, m, v; a negative v becomes 0.
template <typename T>
__device__ __forceinline__ void adam_undo_update(T& p, T& m, T& v, T sg, const AdamCoefficients& c,
                                                 float one_minus_step_decay) {
  const float denom = c.denominator(v);
  p = (p + static_cast<T>(c.step_size) * (m / static_cast<T>(denom))) /
      static_cast<T>(one_minus_step_decay);
  m = (m - static_cast<T>(c.one_minus_beta1) * sg) / static_cast<T>(c.beta1);
  v = (v - static_cast<T>(c.one_minus_beta2) * sg * sg) / static_cast<T>(c.beta2);
  v = v >= T(0) ? v : T(0);
}

// The value a parameter copy of type CopyT holds for parameter p.
template <typename CopyT, typename T>
__device__ __forceinline__ CopyT to_copy(T p) {
  if constexpr (std::is_same<T, double>::value) {
    return static_cast<CopyT>(p);
  } else {
    return convert_element<CopyT>(p);
  }
}

// Global thread index and thread count over a 2-D grid of 2-D blocks, in
// 64-bit arithmetic.
__device__ __forceinline__ int64_t global_thread_index() {
  const int64_t block = int64_t(blockIdx.y) * int64_t(gridDim.x) + int64_t(blockIdx.x);
  return block * (int64_t(blockDim.x) * blockDim.y) + int64_t(threadIdx.y) * blockDim.x +
         threadIdx.x;
}

__device__ __forceinline__ int64_t global_thread_count() {
  return int64_t(gridDim.x) * gridDim.y * blockDim.x * blockDim.y;
}

// Blocks of kBlockThreads threads for n elements, one thread each.
dim3 grid_for(int64_t n) {
  return dim3(static_cast<uint32_t>((n + kBlockThreads - 1) / kBlockThreads));
}

// The frontends have checked that the flag is on the other tensors' device
// (torch_hip::check_same_device).
void check_flag(const at::Tensor& flag) {
  TORCH_CHECK(flag.scalar_type() == at::ScalarType::Int,
              "overflow_flag must be an int32 tensor, got ", flag.scalar_type());
}

// The flag's address, or null for an empty flag ("no flag").
int* optional_flag_address(const at::Tensor& flag) {
  if (flag.numel() == 0) return nullptr;
  check_flag(flag);
  return flag.data_ptr<int>();
}

}  // namespace

// ---- multi-tensor Adam step ---------------------------------------------------

// Lists: p (T), m (T), v (T), g (GradT) and, at depth 5, the copy p_copy (GradT).
template <int depth, typename T, typename GradT>
struct AdamFunctor {
  __device__ __forceinline__ void operator()(int chunk_elems, int volatile* /*noop_flag*/,
                                             TensorListMetadata<depth>& tl, float beta1,
                                             float beta2, float eps, float grad_scale,
                                             float step_size, adamMode_t mode, float decay) {
    using multi_tensor::kChunkILP;
    const auto frame = multi_tensor::chunk_frame(chunk_elems, tl);
    T* p = multi_tensor::chunk_start<T>(frame, 0);
    T* m = multi_tensor::chunk_start<T>(frame, 1);
    T* v = multi_tensor::chunk_start<T>(frame, 2);
    const GradT* g = multi_tensor::chunk_start<const GradT>(frame, 3);
    GradT* p_copy = nullptr;
    bool vectorisable;
    if constexpr (depth == 5) {
      p_copy = multi_tensor::chunk_start<GradT>(frame, 4);
      vectorisable = multi_tensor::chunk_is_vectorisable(frame, p, m, v, g, p_copy);
    } else {
      vectorisable = multi_tensor::chunk_is_vectorisable(frame, p, m, v, g);
    }
    const AdamCoefficients c(beta1, beta2, eps, step_size, mode, decay);

    T rp[kChunkILP], rm[kChunkILP], rv[kChunkILP], rg[kChunkILP];
    auto update = [&]() {
#pragma unroll
      for (int k = 0; k < kChunkILP; ++k) adam_update(rp[k], rm[k], rv[k], rg[k] / grad_scale, c);
    };
    if (vectorisable) {
      multi_tensor::vectorised_loop(frame, [&](int i) {
        multi_tensor::load_vector(rp, p, i);
        multi_tensor::load_vector(rm, m, i);
        multi_tensor::load_vector(rv, v, i);
        multi_tensor::load_vector(rg, g, i);
        update();
        multi_tensor::store_vector(p, rp, i);
        multi_tensor::store_vector(m, rm, i);
        multi_tensor::store_vector(v, rv, i);
        if constexpr (depth == 5) {
          GradT copy[kChunkILP];
#pragma unroll
          for (int k = 0; k < kChunkILP; ++k) copy[k] = to_copy<GradT>(rp[k]);
          multi_tensor::store_vector(p_copy, copy, i);
        }
      });
    } else {
      multi_tensor::elementwise_loop(frame, [&](const multi_tensor::ElementwisePass& pass) {
        multi_tensor::load_pass(rp, p, pass);
        multi_tensor::load_pass(rm, m, pass);
        multi_tensor::load_pass(rv, v, pass);
        multi_tensor::load_pass(rg, g, pass);
        update();
        multi_tensor::store_pass(m, rm, pass);
        multi_tensor::store_pass(v, rv, pass);
        multi_tensor::store_pass(p, rp, pass);
        if constexpr (depth == 5) {
          GradT copy[kChunkILP];
#pragma unroll
          for (int k = 0; k < kChunkILP; ++k) copy[k] = to_copy<GradT>(rp[k]);
          multi_tensor::store_pass(p_copy, copy, pass);
        }
      });
    }
  }
};

namespace {

template <typename T, typename GradT>
void launch_adam_mt(int chunk_elems, const at::Tensor& noop_flag,
                    const std::vector<std::vector<at::Tensor>>& tensor_lists, float beta1,
                    float beta2, float eps, float grad_scale, float step_size, adamMode_t mode,
                    float decay) {
  for (int list = 0; list < 3; ++list) multi_tensor::check_list_element_type<T>(tensor_lists[list]);
  for (size_t list = 3; list < tensor_lists.size(); ++list) {
    multi_tensor::check_list_element_type<GradT>(tensor_lists[list]);
  }
  if (tensor_lists.size() == 5) {
    multi_tensor_apply<5>(kBlockThreads, chunk_elems, noop_flag, tensor_lists,
                          AdamFunctor<5, T, GradT>(), beta1, beta2, eps, grad_scale, step_size,
                          mode, decay);
  } else {
    multi_tensor_apply<4>(kBlockThreads, chunk_elems, noop_flag, tensor_lists,
                          AdamFunctor<4, T, GradT>(), beta1, beta2, eps, grad_scale, step_size,
                          mode, decay);
  }
}

}  // namespace

void merovik_mt(int chunk_elems, at::Tensor noop_flag,
                std::vector<std::vector<at::Tensor>> tensor_lists, float lr, float beta1,
                float beta2, float eps, float grad_scale, int step, int mode, int bias_correction,
                float decay) {
  const float step_size = adam_step_size(lr, beta1, beta2, step, bias_correction);
  const size_t tl_sz = tensor_lists.size();
  TORCH_INTERNAL_ASSERT(tl_sz == 4 || tl_sz == 5, "expected tensor lists of size 4 or 5");
  // Before the first tensors are looked at: the lists exist and are consistent.
  multi_tensor::check_tensor_lists(static_cast<int>(tl_sz), chunk_elems, tensor_lists);

  AT_DISPATCH_FLOATING_TYPES_AND2(
      at::ScalarType::Half, at::ScalarType::BFloat16, tensor_lists[3][0].scalar_type(),
      "adam_cuda_mt_kernel", [&] {
        using GradT = scalar_t;
        using T = std::conditional_t<is_16bit_float<GradT>, float, GradT>;
        if (is_16bit_float<GradT>) {
          TORCH_INTERNAL_ASSERT(tensor_lists[0][0].scalar_type() == at::ScalarType::Float,
                                "expected parameter to be of float type");
        }
        launch_adam_mt<T, GradT>(chunk_elems, noop_flag, tensor_lists, beta1, beta2, eps,
                                 grad_scale, step_size, static_cast<adamMode_t>(mode), decay);
      });
  TORCH_HIP_KERNEL_LAUNCH_CHECK();
}

// ---- multi-tensor cast ------------------------------------------------------------

// List 0 (IN) converted into list 1 (OUT), unless the flag is set.
template <int depth, typename IN, typename OUT>
struct MaybeCastFunctor {
  __device__ __forceinline__ void operator()(int chunk_elems, int volatile* overflow_flag,
                                             TensorListMetadata<depth>& tl) {
    using multi_tensor::kChunkILP;
    if (overflow_flag != nullptr && *overflow_flag != 0) return;
    const auto frame = multi_tensor::chunk_frame(chunk_elems, tl);
    if (frame.limit < 1) return;
    const IN* in = multi_tensor::chunk_start<const IN>(frame, 0);
    OUT* out = multi_tensor::chunk_start<OUT>(frame, 1);
    multi_tensor::elementwise_loop(frame, [&](const multi_tensor::ElementwisePass& pass) {
      IN r[kChunkILP];
      OUT o[kChunkILP];
      multi_tensor::load_pass(r, in, pass);
#pragma unroll
      for (int k = 0; k < kChunkILP; ++k) o[k] = convert_element<OUT>(r[k]);
      multi_tensor::store_pass(out, o, pass);
    });
  }
};

// fp32, fp16 and e5m2 bytes: the element types of the casts.
#define DISPATCH_CAST_TYPES(TYPE, NAME, ...)                                 \
  AT_DISPATCH_SWITCH(TYPE, NAME,                                             \
                     AT_DISPATCH_CASE(at::ScalarType::Byte, __VA_ARGS__)     \
                         AT_DISPATCH_CASE(at::ScalarType::Half, __VA_ARGS__) \
                             AT_DISPATCH_CASE(at::ScalarType::Float, __VA_ARGS__))

void maybe_cast_cuda_mt(int chunk_elems, at::Tensor overflow_flag,
                        std::vector<std::vector<at::Tensor>> tensor_lists) {
  const size_t tl_sz = tensor_lists.size();
  TORCH_INTERNAL_ASSERT(tl_sz == 2, "expected tensor lists of size 2");
  multi_tensor::check_tensor_lists(2, chunk_elems, tensor_lists);
  multi_tensor::check_noop_flag(overflow_flag, tensor_lists, /*empty_means_none=*/true);

  DISPATCH_CAST_TYPES(tensor_lists[0][0].scalar_type(), "maybe_cast_cuda_mt_kernel", [&] {
    using IN = scalar_t;
    DISPATCH_CAST_TYPES(tensor_lists[1][0].scalar_type(), "maybe_cast_cuda_mt_kernel", [&] {
      using OUT = scalar_t;
      multi_tensor_apply<2>(kBlockThreads, chunk_elems, overflow_flag, tensor_lists,
                            MaybeCastFunctor<2, IN, OUT>());
    });
  });
  TORCH_HIP_KERNEL_LAUNCH_CHECK();
}

// ---- single-tensor Adam ---------------------------------------------------------------

template <typename T, typename GradT>
__global__ void __launch_bounds__(kBlockThreads)
    adam_cuda_kernel(T* __restrict__ p, GradT* __restrict__ p_copy, T* __restrict__ m,
                     T* __restrict__ v, const GradT* __restrict__ g, float beta1, float beta2,
                     float eps, float grad_scale, float step_size, size_t n, adamMode_t mode,
                     float decay) {
  const AdamCoefficients c(beta1, beta2, eps, step_size, mode, decay);
  const int64_t total = global_thread_count();
  for (int64_t j = global_thread_index(); j < static_cast<int64_t>(n); j += total) {
    T rp = p[j], rm = m[j], rv = v[j];
    const T sg = static_cast<T>(g[j]) / grad_scale;
    adam_update(rp, rm, rv, sg, c);
    m[j] = rm;
    v[j] = rv;
    p[j] = rp;
    if (p_copy != nullptr) p_copy[j] = to_copy<GradT>(rp);
  }
}

void merovik(at::Tensor& p, at::Tensor& p_copy, at::Tensor& m, at::Tensor& v, at::Tensor& g,
             float lr, float beta1, float beta2, float eps, float grad_scale, int step, int mode,
             int bias_correction, float decay) {
  const int64_t n = p.numel();
  TORCH_HIP_INTERNAL_ASSERT_AS("at::cuda::detail::canUse32BitIndexMath(p)",
                               torch_hip::can_use_32bit_index_math(p),
                               "parameter tensor is too large to be indexed with int32");
  const float step_size = adam_step_size(lr, beta1, beta2, step, bias_correction);
  const hipStream_t stream = torch_hip::current_stream();

  AT_DISPATCH_FLOATING_TYPES_AND2(
      at::ScalarType::Half, at::ScalarType::BFloat16, g.scalar_type(), "adam_cuda_kernel", [&] {
        using GradT = scalar_t;
        using T = std::conditional_t<is_16bit_float<GradT>, float, GradT>;
        GradT* copy = nullptr;
        if (is_16bit_float<GradT>) {
          TORCH_INTERNAL_ASSERT(p.scalar_type() == at::ScalarType::Float,
                                "expected parameter to be of float type");
          if (p_copy.numel() > 0) copy = p_copy.data_ptr<GradT>();
        }
        T* p_ptr = p.data_ptr<T>();
        T* m_ptr = m.data_ptr<T>();
        T* v_ptr = v.data_ptr<T>();
        const GradT* g_ptr = g.data_ptr<GradT>();
        if (n == 0) return;
        hipLaunchKernelGGL(HIP_KERNEL_NAME(adam_cuda_kernel<T, GradT>), grid_for(n),
                           dim3(kBlockThreads), 0, stream, p_ptr, copy, m_ptr, v_ptr, g_ptr, beta1,
                           beta2, eps, grad_scale, step_size, static_cast<size_t>(n),
                           static_cast<adamMode_t>(mode), decay);
        TORCH_HIP_KERNEL_LAUNCH_CHECK();
      });
}

// ---- single-tensor reversible Adam ------------------------------------------------------

// Like adam_cuda_kernel, but an element whose scaled gradient is not finite
// keeps p, m, v; a thread that met one sets *overflow_seen (only when a copy
// is written), and reversible_adam_mark_overflow_kernel then marks the copy.
template <typename T, typename GradT, typename CopyT>
__global__ void __launch_bounds__(kBlockThreads)
    reversible_adam_cuda_kernel(T* __restrict__ p, CopyT* __restrict__ p_copy, T* __restrict__ m,
                                T* __restrict__ v, const GradT* __restrict__ g, float beta1,
                                float beta2, float eps, float grad_scale, float step_size, size_t n,
                                adamMode_t mode, float decay, int* overflow_seen) {
  using multi_tensor::kChunkILP;
  const AdamCoefficients c(beta1, beta2, eps, step_size, mode, decay);
  const int64_t i = global_thread_index();
  const int64_t total = global_thread_count();
  const int64_t count = static_cast<int64_t>(n);
  bool overflow = false;
  for (int64_t start = 0; start < count; start += kChunkILP * total) {
    T rp[kChunkILP], rm[kChunkILP], rv[kChunkILP], rg[kChunkILP];
#pragma unroll
    for (int k = 0; k < kChunkILP; ++k) {
      const int64_t j = start + i + k * total;
      const bool has = j < count;
      rp[k] = has ? p[j] : T(0);
      rm[k] = has ? m[j] : T(0);
      rv[k] = has ? v[j] : T(0);
      rg[k] = has ? static_cast<T>(g[j]) : T(0);
    }
#pragma unroll
    for (int k = 0; k < kChunkILP; ++k) {
      const T sg = rg[k] / static_cast<T>(grad_scale);
      if (isfinite(sg)) {
        adam_update(rp[k], rm[k], rv[k], sg, c);
      } else {
        overflow = true;
      }
    }
#pragma unroll
    for (int k = 0; k < kChunkILP; ++k) {
      const int64_t j = start + i + k * total;
      if (j < count) {
        m[j] = rm[k];
        v[j] = rv[k];
        p[j] = rp[k];
        if (p_copy != nullptr) p_copy[j] = to_copy<CopyT>(rp[k]);
      }
    }
  }
  // (Threads may raise the flag together: one atomic store each.)
  if (p_copy != nullptr && overflow)
    __hip_atomic_store(overflow_seen, 1, __ATOMIC_RELAXED, __HIP_MEMORY_SCOPE_AGENT);
}

// One thread, launched after reversible_adam_cuda_kernel: marks p_copy[0]
// with +infinity in the copy's format when any element overflowed.
template <typename T, typename CopyT>
__global__ void reversible_adam_mark_overflow_kernel(const int* overflow_seen, CopyT* p_copy) {
  if (threadIdx.x == 0 && blockIdx.x == 0 && *overflow_seen != 0) {
    p_copy[0] = to_copy<CopyT>(static_cast<T>(INFINITY));
  }
}

namespace {

template <typename T, typename GradT, typename CopyT>
void launch_reversible_adam(at::Tensor& p, CopyT* copy, at::Tensor& m, at::Tensor& v, at::Tensor& g,
                            float beta1, float beta2, float eps, float grad_scale, float step_size,
                            adamMode_t mode, float decay, hipStream_t stream) {
  T* p_ptr = p.data_ptr<T>();
  T* m_ptr = m.data_ptr<T>();
  T* v_ptr = v.data_ptr<T>();
  const GradT* g_ptr = g.data_ptr<GradT>();
  const int64_t n = p.numel();
  if (n == 0) return;
  // The marker goes in by a second launch, after every copy store.
  at::Tensor overflow_seen;
  int* overflow_seen_ptr = nullptr;
  if (copy != nullptr) {
    overflow_seen = at::zeros({1}, p.options().dtype(at::ScalarType::Int));
    overflow_seen_ptr = overflow_seen.data_ptr<int>();
  }
  hipLaunchKernelGGL(HIP_KERNEL_NAME(reversible_adam_cuda_kernel<T, GradT, CopyT>), grid_for(n),
                     dim3(kBlockThreads), 0, stream, p_ptr, copy, m_ptr, v_ptr, g_ptr, beta1, beta2,
                     eps, grad_scale, step_size, static_cast<size_t>(n), mode, decay,
                     overflow_seen_ptr);
  TORCH_HIP_KERNEL_LAUNCH_CHECK();
  if (copy != nullptr) {
    hipLaunchKernelGGL(HIP_KERNEL_NAME(reversible_adam_mark_overflow_kernel<T, CopyT>), dim3(1),
                       dim3(1), 0, stream, overflow_seen_ptr, copy);
    TORCH_HIP_KERNEL_LAUNCH_CHECK();
  }
}

}  // namespace

void fused_reversible_adam_cuda(at::Tensor& p, at::Tensor& p_copy, at::Tensor& m, at::Tensor& v,
                                at::Tensor& g, float lr, float beta1, float beta2, float eps,
                                float grad_scale, int step, int mode, int bias_correction,
                                float decay) {
  TORCH_HIP_INTERNAL_ASSERT_AS("at::cuda::detail::canUse32BitIndexMath(p)",
                               torch_hip::can_use_32bit_index_math(p),
                               "parameter tensor is too large to be indexed with int32");
  const float step_size = adam_step_size(lr, beta1, beta2, step, bias_correction);
  const hipStream_t stream = torch_hip::current_stream();
  const adamMode_t adam_mode = static_cast<adamMode_t>(mode);

  AT_DISPATCH_FLOATING_TYPES_AND2(
      at::ScalarType::Half, at::ScalarType::BFloat16, g.scalar_type(), "adam_cuda_kernel", [&] {
        using GradT = scalar_t;
        if constexpr (is_16bit_float<GradT>) {
          TORCH_INTERNAL_ASSERT(p.scalar_type() == at::ScalarType::Float,
                                "expected parameter to be of float type");
          if (p_copy.numel() == 0 || p_copy.scalar_type() == g.scalar_type()) {
            GradT* copy = p_copy.numel() > 0 ? p_copy.data_ptr<GradT>() : nullptr;
            launch_reversible_adam<float, GradT, GradT>(p, copy, m, v, g, beta1, beta2, eps,
                                                        grad_scale, step_size, adam_mode, decay,
                                                        stream);
          } else {
            TORCH_INTERNAL_ASSERT(p_copy.scalar_type() == at::ScalarType::Byte,
                                  "expected parameter to be of byte type");
            launch_reversible_adam<float, GradT, uint8_t>(p, p_copy.data_ptr<uint8_t>(), m, v, g,
                                                          beta1, beta2, eps, grad_scale, step_size,
                                                          adam_mode, decay, stream);
          }
        } else {
          launch_reversible_adam<GradT, GradT, GradT>(p, nullptr, m, v, g, beta1, beta2, eps,
                                                      grad_scale, step_size, adam_mode, decay,
                                                      stream);
        }
      });
}

// ---- Adam undo ---------------------------------------------------------------------------

template <typename T, typename GradT>
__global__ void __launch_bounds__(kBlockThreads)
    maybe_adam_undo_cuda_kernel(int volatile* overflow_flag, T* __restrict__ p, T* __restrict__ m,
                                T* __restrict__ v, const GradT* __restrict__ g, float beta1,
                                float beta2, float eps, float grad_scale, float step_size, size_t n,
                                adamMode_t mode, float decay) {
  using multi_tensor::kChunkILP;
  if (overflow_flag != nullptr && *overflow_flag == 0) return;
  const AdamCoefficients c(beta1, beta2, eps, step_size, mode, decay);
  const float one_minus_step_decay = 1.0f - step_size * decay;
  const int64_t i = global_thread_index();
  const int64_t total = global_thread_count();
  const int64_t count = static_cast<int64_t>(n);
  for (int64_t start = 0; start < count; start += kChunkILP * total) {
    T rp[kChunkILP], rm[kChunkILP], rv[kChunkILP], rg[kChunkILP];
#pragma unroll
    for (int k = 0; k < kChunkILP; ++k) {
      const int64_t j = start + i + k * total;
      const bool has = j < count;
      rp[k] = has ? p[j] : T(0);
      rm[k] = has ? m[j] : T(0);
      rv[k] = has ? v[j] : T(0);
      rg[k] = has ? static_cast<T>(g[j]) : T(0);
    }
#pragma unroll
    for (int k = 0; k < kChunkILP; ++k) {
      const T sg = rg[k] / static_cast<T>(grad_scale);
      if (isfinite(sg)) adam_undo_update(rp[k], rm[k], rv[k], sg, c, one_minus_step_decay);
    }
#pragma unroll
    for (int k = 0; k < kChunkILP; ++k) {
      const int64_t j = start + i + k * total;
      if (j < count) {
        m[j] = rm[k];
        v[j] = rv[k];
        p[j] = rp[k];
      }
    }
  }
}

void fused_maybe_adam_undo_cuda(at::Tensor& overflow_flag, at::Tensor& p, at::Tensor& m,
                                at::Tensor& v, at::Tensor& g, float lr, float beta1, float beta2,
                                float eps, float grad_scale, int step, int mode,
                                int bias_correction, float decay) {
  const int64_t n = p.numel();
  TORCH_HIP_INTERNAL_ASSERT_AS("at::cuda::detail::canUse32BitIndexMath(p)",
                               torch_hip::can_use_32bit_index_math(p),
                               "parameter tensor is too large to be indexed with int32");
  const float step_size = adam_step_size(lr, beta1, beta2, step, bias_correction);
  const hipStream_t stream = torch_hip::current_stream();

  AT_DISPATCH_FLOATING_TYPES_AND2(
      at::ScalarType::Half, at::ScalarType::BFloat16, g.scalar_type(), "adam_cuda_kernel", [&] {
        using GradT = scalar_t;
        using T = std::conditional_t<is_16bit_float<GradT>, float, GradT>;
        if (is_16bit_float<GradT>) {
          TORCH_INTERNAL_ASSERT(p.scalar_type() == at::ScalarType::Float,
                                "expected parameter to be of float type");
        }
        int* flag = optional_flag_address(overflow_flag);
        T* p_ptr = p.data_ptr<T>();
        T* m_ptr = m.data_ptr<T>();
        T* v_ptr = v.data_ptr<T>();
        const GradT* g_ptr = g.data_ptr<GradT>();
        if (n == 0) return;
        hipLaunchKernelGGL(HIP_KERNEL_NAME(maybe_adam_undo_cuda_kernel<T, GradT>), grid_for(n),
                           dim3(kBlockThreads), 0, stream, flag, p_ptr, m_ptr, v_ptr, g_ptr, beta1,
                           beta2, eps, grad_scale, step_size, static_cast<size_t>(n),
                           static_cast<adamMode_t>(mode), decay);
        TORCH_HIP_KERNEL_LAUNCH_CHECK();
      });
}

// ---- strided finite check -----------------------------------------------------------------

template <typename T>
__device__ __forceinline__ float widen_to_float(T x) {
  return convert_element<float>(x);
}

template <typename T>
__global__ void __launch_bounds__(kBlockThreads)
    strided_check_finite_cuda_kernel(int volatile* overflow_flag, T* p_copy, size_t n, int stride,
                                     int clear_overflow_first) {
  const int64_t i = global_thread_index() * stride;
  if (clear_overflow_first) {
    if (i == 0) *overflow_flag = 0;
    __syncthreads();
  }
  const int64_t step = global_thread_count() * stride;
  for (int64_t j = i; j < static_cast<int64_t>(n); j += step) {
    if (!isfinite(widen_to_float(p_copy[j])))  // threads may raise it together
      __hip_atomic_store(const_cast<int*>(overflow_flag), 1, __ATOMIC_RELAXED, __HIP_MEMORY_SCOPE_AGENT);
  }
}

void fused_strided_check_finite(at::Tensor& overflow_flag, at::Tensor& p_copy, int stride,
                                int clear_overflow_first) {
  TORCH_CHECK(stride >= 1, "stride must be at least 1, got ", stride);
  check_flag(overflow_flag);
  TORCH_CHECK(overflow_flag.numel() > 0, "overflow_flag must have an element");
  const int64_t n = p_copy.numel();
  const int64_t examined = (n + stride - 1) / stride;
  const dim3 grid = clear_overflow_first ? dim3(1) : grid_for(examined);
  TORCH_HIP_INTERNAL_ASSERT_AS("at::cuda::detail::canUse32BitIndexMath(p_copy)",
                               torch_hip::can_use_32bit_index_math(p_copy),
                               "parameter tensor is too large to be indexed with int32");
  const hipStream_t stream = torch_hip::current_stream();
  DISPATCH_CAST_TYPES(p_copy.scalar_type(), "check_finite_cuda_kernel", [&] {
    int* flag = overflow_flag.data_ptr<int>();
    scalar_t* copy = p_copy.data_ptr<scalar_t>();
    if (n == 0 && !clear_overflow_first) return;
    hipLaunchKernelGGL(HIP_KERNEL_NAME(strided_check_finite_cuda_kernel<scalar_t>), grid,
                       dim3(kBlockThreads), 0, stream, flag, copy, static_cast<size_t>(n), stride,
                       clear_overflow_first);
    TORCH_HIP_KERNEL_LAUNCH_CHECK();
  });
}

// ---- single-tensor cast ------------------------------------------------------------------------

template <typename IN, typename OUT>
__global__ void __launch_bounds__(kBlockThreads)
    maybe_cast_kernel(int* overflow_flag, const IN* __restrict__ p_in, OUT* __restrict__ p_out,
                      size_t n) {
  if (overflow_flag != nullptr && *static_cast<int volatile*>(overflow_flag) != 0) return;
  const int64_t total = global_thread_count();
  for (int64_t j = global_thread_index(); j < static_cast<int64_t>(n); j += total) {
    p_out[j] = convert_element<OUT>(p_in[j]);
  }
}

void maybe_cast_cuda(at::Tensor& overflow_flag, at::Tensor& p_in, at::Tensor& p_out) {
  const int64_t tsize = p_in.numel();
  TORCH_INTERNAL_ASSERT(tsize == p_out.numel(), "p_in.numel() must equal p_out.numel()");
  TORCH_HIP_INTERNAL_ASSERT_AS("at::cuda::detail::canUse32BitIndexMath(p_in)",
                               torch_hip::can_use_32bit_index_math(p_in),
                               "parameter tensor is too large to be indexed with int32");
  const hipStream_t stream = torch_hip::current_stream();
  DISPATCH_CAST_TYPES(p_in.scalar_type(), "maybe_cast_cuda", [&] {
    using IN = scalar_t;
    DISPATCH_CAST_TYPES(p_out.scalar_type(), "maybe_cast_cuda", [&] {
      using OUT = scalar_t;
      int* flag = optional_flag_address(overflow_flag);
      const IN* in = p_in.data_ptr<IN>();
      OUT* out = p_out.data_ptr<OUT>();
      if (tsize == 0) return;
      // Four elements per thread.
      const dim3 grid = grid_for((tsize + 3) / 4);
      hipLaunchKernelGGL(HIP_KERNEL_NAME(maybe_cast_kernel<IN, OUT>), grid, dim3(kBlockThreads), 0,
                         stream, flag, in, out, static_cast<size_t>(tsize));
      TORCH_HIP_KERNEL_LAUNCH_CHECK();
    });
  });
}
