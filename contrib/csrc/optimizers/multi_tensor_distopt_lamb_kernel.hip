// Distributed LAMB (module trelquin): the step that computes the update
// terms and the step that applies them, each one pass of the multi-tensor
// engine with per-tensor hyper-parameters and norms read from device tensors.
//
// Compute (depth 5): lists 0 gradients (scaled), 1 parameters, 2 first
// moments, 3 second moments, 4 update terms (written).
// Apply (depth 3):   lists 0 update terms, 1 parameters, 2 parameter copies
// (fp32, fp16 or e5m2 bytes).
//
// The element type of the update terms is the math type: every per-element
// operation is done in it, and with fp16 every intermediate result is
// rounded to fp16.
#include <ATen/Dispatch.h>
#include <ATen/ops/empty.h>
#include <c10/util/Half.h>
#include <hip/hip_fp16.h>
#include <hip/hip_runtime.h>

#include <cstdint>
#include <vector>

#include "bridge/torch_hip.h"
#include "contrib/csrc/optimizers/adam_mode.h"
#include "contrib/csrc/optimizers/per_tensor_args.h"
#include "csrc/e5m2_hip.h"
#include "csrc/multi_tensor_apply_hip.h"

namespace {

constexpr int kDistLambBlockSize = 512;

// a * b + c with one rounding in the math type.
__device__ __forceinline__ float fma_in(float a, float b, float c) { return fmaf(a, b, c); }
__device__ __forceinline__ c10::Half fma_in(c10::Half a, c10::Half b, c10::Half c) {
  __half_raw ra, rb, rc;
  ra.x = a.x;
  rb.x = b.x;
  rc.x = c.x;
  const __half_raw r = __hfma(__half(ra), __half(rb), __half(rc));
  return c10::Half(r.x, c10::Half::from_bits());
}

}  // namespace

// Compute step: unscales (and optionally clips) the gradient, updates both
// moments and writes u = m_hat / (sqrt(v_hat) + eps), with the weight decay
// joining the gradient (mode 0) or the update term (any other mode).
template <typename PARAM_T, typename GRAD_T, typename MATH_T>
struct DistOptLAMBStage1Functor {
  __device__ __forceinline__ void operator()(
      int chunk_elems, int volatile* noop_flag, TensorListMetadata<5>& tl, const MATH_T* beta1,
      const MATH_T* beta2, const MATH_T* /*spare*/, const int* bias_correction, const int* step,
      const MATH_T* eps, adamMode_t mode, const MATH_T* decay, const MATH_T* grad_scale,
      const MATH_T* grad_norm, float clip_norm) {
    if (*noop_flag == 1) return;
    const auto frame = multi_tensor::chunk_frame(chunk_elems, tl);
    const int t = frame.tensor_position;

    // Gradient divisor: the scale, and with clipping on, by how much the
    // unscaled norm exceeds clip_norm.
    float divisor = static_cast<float>(grad_scale[0]);
    if (clip_norm > 0.f) {
      const MATH_T unscaled_norm = grad_norm[0] / grad_scale[0];
      const float clip_ratio = static_cast<float>(
          static_cast<double>(clip_norm) /
          (static_cast<double>(static_cast<float>(unscaled_norm)) + 0.000001));
      divisor = static_cast<float>(grad_scale[0]) / fminf(1.f, clip_ratio);
    }

    const MATH_T one = 1.f;
    const MATH_T b1 = beta1[t];
    const MATH_T b2 = beta2[t];
    const MATH_T epsilon = eps[t];
    const MATH_T lambda = decay[t];
    const MATH_T one_minus_b1 = one - b1;
    const MATH_T one_minus_b2 = one - b2;
    MATH_T c1 = one;
    MATH_T c2 = one;
    if (bias_correction[t] == 1) {
      const int s = step[0];
      c1 = static_cast<MATH_T>(1.f - powif(static_cast<float>(b1), s));
      c2 = static_cast<MATH_T>(1.f - powif(static_cast<float>(b2), s));
    }
    const bool reads_param = static_cast<float>(lambda) != 0.f;

    auto update_term = [&](MATH_T g, MATH_T p, MATH_T& m, MATH_T& v) {
      g = static_cast<MATH_T>(static_cast<float>(g) / divisor);
      if (mode == ADAM_MODE_0) g = g + lambda * p;
      m = b1 * m + one_minus_b1 * g;
      v = b2 * v + (one_minus_b2 * g) * g;
      const MATH_T m_hat = m / c1;
      const MATH_T v_hat = v / c2;
      const MATH_T denom =
          static_cast<MATH_T>(sqrtf(static_cast<float>(v_hat)) + static_cast<float>(epsilon));
      MATH_T u = m_hat / denom;
      if (mode != ADAM_MODE_0) u = u + lambda * p;
      return u;
    };

    const GRAD_T* g = multi_tensor::chunk_start<const GRAD_T>(frame, 0);
    const PARAM_T* p = multi_tensor::chunk_start<const PARAM_T>(frame, 1);
    PARAM_T* m = multi_tensor::chunk_start<PARAM_T>(frame, 2);
    PARAM_T* v = multi_tensor::chunk_start<PARAM_T>(frame, 3);
    MATH_T* u = multi_tensor::chunk_start<MATH_T>(frame, 4);
    constexpr int ILP = multi_tensor::kChunkILP;

    if (multi_tensor::chunk_is_vectorisable(frame, g, p, m, v, u)) {
      multi_tensor::vectorised_loop(frame, [&](int i) {
        MATH_T rg[ILP], rp[ILP], rm[ILP], rv[ILP], ru[ILP];
        multi_tensor::load_vector(rg, g, i);
        if (reads_param) {
          multi_tensor::load_vector(rp, p, i);
        } else {
#pragma unroll
          for (int k = 0; k < ILP; ++k) rp[k] = MATH_T(0.f);
        }
        multi_tensor::load_vector(rm, m, i);
        multi_tensor::load_vector(rv, v, i);
#pragma unroll
        for (int k = 0; k < ILP; ++k) ru[k] = update_term(rg[k], rp[k], rm[k], rv[k]);
        multi_tensor::store_vector(u, ru, i);
        multi_tensor::store_vector(m, rm, i);
        multi_tensor::store_vector(v, rv, i);
      });
    } else {
      multi_tensor::elementwise_loop(frame, [&](const multi_tensor::ElementwisePass& pass) {
        MATH_T rg[ILP], rp[ILP], rm[ILP], rv[ILP], ru[ILP];
        multi_tensor::load_pass(rg, g, pass);
        if (reads_param) {
          multi_tensor::load_pass(rp, p, pass);
        } else {
#pragma unroll
          for (int k = 0; k < ILP; ++k) rp[k] = MATH_T(0.f);
        }
        multi_tensor::load_pass(rm, m, pass);
        multi_tensor::load_pass(rv, v, pass);
#pragma unroll
        for (int k = 0; k < ILP; ++k) ru[k] = update_term(rg[k], rp[k], rm[k], rv[k]);
        multi_tensor::store_pass(u, ru, pass);
        multi_tensor::store_pass(m, rm, pass);
        multi_tensor::store_pass(v, rv, pass);
      });
    }
  }
};

// Apply step: p -= scale * u, scale = lr, times the trust ratio
// param_norm / update_norm where it applies; the new parameter also goes,
// converted, into the copy.
template <typename PARAM_T, typename COPY_T, typename MATH_T>
struct DistOptLAMBStage2Functor {
  __device__ __forceinline__ void operator()(
      int chunk_elems, int volatile* noop_flag, TensorListMetadata<3>& tl,
      const MATH_T* param_norm, const MATH_T* update_norm, const int64_t* update_norm_index,
      const MATH_T* lr, const MATH_T* decay, const MATH_T* /*spare*/, bool ratio_for_all,
      int64_t update_norm_entries) {
    if (*noop_flag == 1) return;
    const auto frame = multi_tensor::chunk_frame(chunk_elems, tl);
    const int t = frame.tensor_position;

    MATH_T scale = lr[0];
    if (ratio_for_all || static_cast<float>(decay[t]) != 0.f) {
      // The launcher refuses an index outside update_norm; should one come
      // through all the same, it names no norm and the ratio is NaN.
      const int64_t index = update_norm_index[t];
      const MATH_T un = index >= 0 && index < update_norm_entries
                            ? update_norm[index]
                            : static_cast<MATH_T>(__builtin_nanf(""));
      const MATH_T pn = param_norm[t];
      if (static_cast<float>(un) != 0.f && static_cast<float>(pn) != 0.f) {
        scale = lr[0] * (pn / un);
      }
    }
    const MATH_T minus_scale = -scale;

    const MATH_T* u = multi_tensor::chunk_start<const MATH_T>(frame, 0);
    PARAM_T* p = multi_tensor::chunk_start<PARAM_T>(frame, 1);
    COPY_T* copy = multi_tensor::chunk_start<COPY_T>(frame, 2);
    constexpr int ILP = multi_tensor::kChunkILP;

    // The copies' alignment does not choose the loop (the two loops may give
    // different copies); an unaligned copy is stored element by element.
    if (multi_tensor::chunk_is_vectorisable(frame, u, p)) {
      const bool copy_aligned = multi_tensor::is_vector_aligned(copy);
      multi_tensor::vectorised_loop(frame, [&](int i) {
        MATH_T ru[ILP], rp[ILP];
        multi_tensor::load_vector(ru, u, i);
        multi_tensor::load_vector(rp, p, i);
        PARAM_T np[ILP];
        COPY_T nc[ILP];
#pragma unroll
        for (int k = 0; k < ILP; ++k) {
          np[k] = static_cast<PARAM_T>(fma_in(minus_scale, ru[k], rp[k]));
          nc[k] = convert_element<COPY_T>(np[k]);
        }
        multi_tensor::store_vector(p, np, i);
        if (copy_aligned) {
          multi_tensor::store_vector(copy, nc, i);
        } else {
#pragma unroll
          for (int k = 0; k < ILP; ++k) copy[i + k] = nc[k];
        }
      });
    } else {
      multi_tensor::elementwise_loop(frame, [&](const multi_tensor::ElementwisePass& pass) {
        MATH_T ru[ILP], rp[ILP];
        multi_tensor::load_pass(ru, u, pass);
        multi_tensor::load_pass(rp, p, pass);
        MATH_T r[ILP];
        COPY_T nc[ILP];
#pragma unroll
        for (int k = 0; k < ILP; ++k) {
          r[k] = fma_in(minus_scale, ru[k], rp[k]);
          nc[k] = convert_element<COPY_T>(r[k]);
        }
        multi_tensor::store_pass(p, r, pass);
        multi_tensor::store_pass(copy, nc, pass);
      });
    }
  }
};

namespace {

using TensorLists = std::vector<std::vector<at::Tensor>>;

// Whether the first tensor of every list may be looked at (the right number
// of lists, each as long as a non-empty list 0); if not, the engine's check
// names what is wrong.
void check_list_shape(int depth, int chunk_elems, const TensorLists& tensor_lists) {
  bool shaped = tensor_lists.size() == static_cast<size_t>(depth) &&
                static_cast<int32_t>(tensor_lists[0].size()) > 0;
  for (size_t i = 1; shaped && i < tensor_lists.size(); ++i) {
    shaped = tensor_lists[i].size() == tensor_lists[0].size();
  }
  if (!shaped) multi_tensor::check_tensor_lists(depth, chunk_elems, tensor_lists);
}

// The tensors whose update_norm_index entry the apply step reads: those whose
// trust ratio is considered (every tensor with ratio_for_all, else those with
// a non-zero decay, NaN included) and that have elements (an empty tensor
// gets no block).  Undefined when that is every tensor.
at::Tensor tensors_reading_update_norm(const std::vector<at::Tensor>& list,
                                       const at::Tensor& decay, bool ratio_for_all) {
  const int64_t ntensors = static_cast<int64_t>(list.size());
  at::Tensor reads;
  if (!ratio_for_all) reads = decay.reshape({-1}).narrow(0, 0, ntensors).ne(0);
  bool any_empty = false;
  for (const at::Tensor& t : list) any_empty = any_empty || t.numel() == 0;
  if (!any_empty) return reads;
  at::Tensor has_elements = at::empty({ntensors}, at::TensorOptions().dtype(at::kBool));
  bool* flags = has_elements.data_ptr<bool>();
  for (int64_t t = 0; t < ntensors; ++t) flags[t] = list[t].numel() != 0;
  has_elements = has_elements.to(decay.device());
  return reads.defined() ? reads.logical_and(has_elements) : has_elements;
}

}  // namespace

// The element types the lists may hold, each under its own type name.
#define DISTOPT_FLOAT_OR_HALF(hint, ...)                                     \
  AT_PRIVATE_CASE_TYPE_USING_HINT(at::ScalarType::Half, hint, __VA_ARGS__) \
  AT_PRIVATE_CASE_TYPE_USING_HINT(at::ScalarType::Float, hint, __VA_ARGS__)
#define DISTOPT_BYTE_FLOAT_OR_HALF(hint, ...)                                \
  AT_PRIVATE_CASE_TYPE_USING_HINT(at::ScalarType::Byte, hint, __VA_ARGS__) \
  DISTOPT_FLOAT_OR_HALF(hint, __VA_ARGS__)

void multi_tensor_lamb_compute_update_term_cuda(
    int chunk_elems, at::Tensor noop_flag, std::vector<std::vector<at::Tensor>> tensor_lists,
    at::Tensor beta1, at::Tensor beta2, at::Tensor spare, at::Tensor bias_correction,
    at::Tensor step, at::Tensor eps, int mode, at::Tensor decay, at::Tensor grad_scale,
    at::Tensor grad_norm, float clip_norm) {
  check_list_shape(5, chunk_elems, tensor_lists);
  const at::Tensor& first = tensor_lists[0][0];
  const int64_t ntensors = static_cast<int64_t>(tensor_lists[0].size());

  // Parameter type (list 1), then gradient type (list 0), then math type (list 4).
  const at::ScalarType param_type = tensor_lists[1][0].scalar_type();
  const at::ScalarType grad_type = tensor_lists[0][0].scalar_type();
  const at::ScalarType math_type = tensor_lists[4][0].scalar_type();
  AT_DISPATCH_SWITCH(param_type, "lamb_stage_1", DISTOPT_FLOAT_OR_HALF(param_t, [&] {
    AT_DISPATCH_SWITCH(grad_type, "lamb_stage_1", DISTOPT_FLOAT_OR_HALF(grad_t, [&] {
      AT_DISPATCH_SWITCH(math_type, "lamb_stage_1", DISTOPT_FLOAT_OR_HALF(math_t, [&] {
        const math_t* beta1_ptr = beta1.data_ptr<math_t>();
        const math_t* beta2_ptr = beta2.data_ptr<math_t>();
        const math_t* spare_ptr = spare.data_ptr<math_t>();
        const int* bias_correction_ptr = bias_correction.data_ptr<int>();
        const int* step_ptr = step.data_ptr<int>();
        const math_t* eps_ptr = eps.data_ptr<math_t>();
        const math_t* decay_ptr = decay.data_ptr<math_t>();
        const math_t* grad_scale_ptr = grad_scale.data_ptr<math_t>();
        const math_t* grad_norm_ptr = grad_norm.data_ptr<math_t>();

        multi_tensor::check_tensor_lists(5, chunk_elems, tensor_lists);
        multi_tensor::check_list_element_type<param_t>(tensor_lists[2]);
        multi_tensor::check_list_element_type<param_t>(tensor_lists[3]);
        check_per_tensor_arg(beta1, "beta1", first, ntensors);
        check_per_tensor_arg(beta2, "beta2", first, ntensors);
        check_per_tensor_arg(bias_correction, "bias_correction", first, ntensors);
        check_per_tensor_arg(step, "step", first, 1);
        check_per_tensor_arg(eps, "eps", first, ntensors);
        check_per_tensor_arg(decay, "decay", first, ntensors);
        check_per_tensor_arg(grad_scale, "grad_scale", first, 1);
        check_per_tensor_arg(grad_norm, "grad_norm", first, 1);
        check_on_lists_device(spare, "spare", first);
        multi_tensor::check_noop_flag(noop_flag, tensor_lists, /*empty_means_none=*/false);

        const torch_hip::OptionalDeviceGuard device_guard(first);
        multi_tensor_apply<5>(kDistLambBlockSize, chunk_elems, noop_flag, tensor_lists,
                              DistOptLAMBStage1Functor<param_t, grad_t, math_t>(), beta1_ptr,
                              beta2_ptr, spare_ptr, bias_correction_ptr, step_ptr, eps_ptr,
                              static_cast<adamMode_t>(mode), decay_ptr, grad_scale_ptr,
                              grad_norm_ptr, clip_norm);
      }));
    }));
  }));
  TORCH_HIP_KERNEL_LAUNCH_CHECK();
}

void multi_tensor_lamb_update_weights_cuda(
    int chunk_elems, at::Tensor noop_flag, std::vector<std::vector<at::Tensor>> tensor_lists,
    at::Tensor param_norm, at::Tensor update_norm, at::Tensor update_norm_index, at::Tensor lr,
    at::Tensor decay, at::Tensor spare, bool ratio_for_all) {
  check_list_shape(3, chunk_elems, tensor_lists);
  const at::Tensor& first = tensor_lists[0][0];
  const int64_t ntensors = static_cast<int64_t>(tensor_lists[0].size());

  // Parameter type (list 1), then copy type (list 2), then math type (list 0).
  const at::ScalarType param_type = tensor_lists[1][0].scalar_type();
  const at::ScalarType copy_type = tensor_lists[2][0].scalar_type();
  const at::ScalarType math_type = tensor_lists[0][0].scalar_type();
  AT_DISPATCH_SWITCH(param_type, "lamb_stage_2", DISTOPT_FLOAT_OR_HALF(param_t, [&] {
    AT_DISPATCH_SWITCH(copy_type, "lamb_stage_2", DISTOPT_BYTE_FLOAT_OR_HALF(copy_t, [&] {
      AT_DISPATCH_SWITCH(math_type, "lamb_stage_2", DISTOPT_FLOAT_OR_HALF(math_t, [&] {
        const math_t* param_norm_ptr = param_norm.data_ptr<math_t>();
        const math_t* update_norm_ptr = update_norm.data_ptr<math_t>();
        const int64_t* update_norm_index_ptr = update_norm_index.data_ptr<int64_t>();
        const math_t* lr_ptr = lr.data_ptr<math_t>();
        const math_t* decay_ptr = decay.data_ptr<math_t>();
        const math_t* spare_ptr = spare.data_ptr<math_t>();

        multi_tensor::check_tensor_lists(3, chunk_elems, tensor_lists);
        check_per_tensor_arg(param_norm, "param_norm", first, ntensors);
        check_per_tensor_arg(update_norm, "update_norm", first, 0);
        check_per_tensor_arg(update_norm_index, "update_norm_index", first, ntensors);
        check_per_tensor_arg(lr, "lr", first, 1);
        check_per_tensor_arg(decay, "decay", first, ntensors);
        check_on_lists_device(spare, "spare", first);
        multi_tensor::check_noop_flag(noop_flag, tensor_lists, /*empty_means_none=*/false);

        // The index check's reductions and the step on the lists' device.
        const torch_hip::OptionalDeviceGuard device_guard(first);
        check_per_tensor_index(update_norm_index, "update_norm_index", ntensors,
                               tensors_reading_update_norm(tensor_lists[0], decay, ratio_for_all),
                               "update_norm", update_norm.numel());

        multi_tensor_apply<3>(kDistLambBlockSize, chunk_elems, noop_flag, tensor_lists,
                              DistOptLAMBStage2Functor<param_t, copy_t, math_t>(),
                              param_norm_ptr, update_norm_ptr, update_norm_index_ptr, lr_ptr,
                              decay_ptr, spare_ptr, ratio_for_all, update_norm.numel());
      }));
    }));
  }));
  TORCH_HIP_KERNEL_LAUNCH_CHECK();
}
