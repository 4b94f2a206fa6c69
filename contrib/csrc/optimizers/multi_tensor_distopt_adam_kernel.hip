// Distributed Adam (module corvalt): the multi-tensor Adam step with the
// moment coefficients, epsilon, weight decay and bias-correction switch
// given per tensor in device arrays.  Bias correction is computed per tensor
// on the device and divides the moments.
//
// Lists: 0 parameters, 1 first moments, 2 second moments (all fp32),
// 3 gradients, and with five lists 4 parameter copies in the gradients'
// element type.
#include <ATen/Dispatch.h>
#include <c10/util/BFloat16.h>
#include <c10/util/Half.h>
#include <hip/hip_runtime.h>

#include <vector>

#include "bridge/torch_hip.h"
#include "contrib/csrc/optimizers/adam_mode.h"
#include "contrib/csrc/optimizers/per_tensor_args.h"
#include "csrc/multi_tensor_apply_hip.h"

namespace {
constexpr int kDistAdamBlockSize = 512;
}  // namespace

template <int DEPTH, typename T, typename GRAD_T>
struct DistAdamFunctor {
  __device__ __forceinline__ void operator()(int chunk_elems, int volatile* /*noop_flag*/,
                                             TensorListMetadata<DEPTH>& tl, const float* beta1,
                                             const float* beta2, const int* bias_correction,
                                             const float* eps, const float* decay, float lr,
                                             float grad_scale, int step, adamMode_t mode) {
    const auto frame = multi_tensor::chunk_frame(chunk_elems, tl);
    const int t = frame.tensor_position;

    const float b1 = beta1[t];
    const float b2 = beta2[t];
    const float epsilon = eps[t];
    const float lambda = decay[t];
    float c1 = 1.f;
    float c2 = 1.f;
    if (bias_correction[t] == 1) {
      c1 = 1.f - powif(b1, step);
      c2 = 1.f - powif(b2, step);
    }
    const float one_minus_b1 = 1.f - b1;
    const float one_minus_b2 = 1.f - b2;

    auto update = [&](float& p, float& m, float& v, float g) {
      const float sg = g / grad_scale;
      m = b1 * m + one_minus_b1 * sg;
      v = b2 * v + one_minus_b2 * sg * sg;
      const float v_hat = v / c2;
      const float denom = mode == ADAM_MODE_0 ? sqrtf(v_hat + epsilon) : sqrtf(v_hat) + epsilon;
      const float m_hat = m / c1;
      const float step_update = m_hat / denom + lambda * p;
      p = p - lr * step_update;
    };

    T* p = multi_tensor::chunk_start<T>(frame, 0);
    T* m = multi_tensor::chunk_start<T>(frame, 1);
    T* v = multi_tensor::chunk_start<T>(frame, 2);
    const GRAD_T* g = multi_tensor::chunk_start<const GRAD_T>(frame, 3);
    GRAD_T* copy = nullptr;
    bool vectorisable;
    if constexpr (DEPTH == 5) {
      copy = multi_tensor::chunk_start<GRAD_T>(frame, 4);
      vectorisable = multi_tensor::chunk_is_vectorisable(frame, p, m, v, g, copy);
    } else {
      vectorisable = multi_tensor::chunk_is_vectorisable(frame, p, m, v, g);
    }
    constexpr int ILP = multi_tensor::kChunkILP;

    if (vectorisable) {
      multi_tensor::vectorised_loop(frame, [&](int i) {
        float rp[ILP], rm[ILP], rv[ILP], rg[ILP];
        multi_tensor::load_vector(rp, p, i);
        multi_tensor::load_vector(rm, m, i);
        multi_tensor::load_vector(rv, v, i);
        multi_tensor::load_vector(rg, g, i);
#pragma unroll
        for (int k = 0; k < ILP; ++k) update(rp[k], rm[k], rv[k], rg[k]);
        multi_tensor::store_vector(p, rp, i);
        multi_tensor::store_vector(m, rm, i);
        multi_tensor::store_vector(v, rv, i);
        if constexpr (DEPTH == 5) multi_tensor::store_vector(copy, rp, i);
      });
    } else {
      multi_tensor::elementwise_loop(frame, [&](const multi_tensor::ElementwisePass& pass) {
        float rp[ILP], rm[ILP], rv[ILP], rg[ILP];
        multi_tensor::load_pass(rp, p, pass);
        multi_tensor::load_pass(rm, m, pass);
        multi_tensor::load_pass(rv, v, pass);
        multi_tensor::load_pass(rg, g, pass);
#pragma unroll
        for (int k = 0; k < ILP; ++k) update(rp[k], rm[k], rv[k], rg[k]);
        multi_tensor::store_pass(m, rm, pass);
        multi_tensor::store_pass(v, rv, pass);
        multi_tensor::store_pass(p, rp, pass);
        if constexpr (DEPTH == 5) multi_tensor::store_pass(copy, rp, pass);
      });
    }
  }
};

namespace {

#define DIST_ADAM_GRAD_TYPES(...)                         \
  AT_DISPATCH_CASE(at::ScalarType::Half, __VA_ARGS__)     \
  AT_DISPATCH_CASE(at::ScalarType::BFloat16, __VA_ARGS__) \
  AT_DISPATCH_CASE(at::ScalarType::Float, __VA_ARGS__)

template <int DEPTH, typename GRAD_T>
void launch_dist_adam(int chunk_elems, const at::Tensor& noop_flag,
                      const std::vector<std::vector<at::Tensor>>& tensor_lists,
                      const at::Tensor& beta1, const at::Tensor& beta2,
                      const at::Tensor& bias_correction, const at::Tensor& eps,
                      const at::Tensor& decay, float lr, float grad_scale, int step, int mode) {
  const float* beta1_ptr = beta1.data_ptr<float>();
  const float* beta2_ptr = beta2.data_ptr<float>();
  const int* bias_correction_ptr = bias_correction.data_ptr<int>();
  const float* eps_ptr = eps.data_ptr<float>();
  const float* decay_ptr = decay.data_ptr<float>();

  multi_tensor::check_tensor_lists(DEPTH, chunk_elems, tensor_lists);
  for (int list = 0; list < 3; ++list) {
    multi_tensor::check_list_element_type<float>(tensor_lists[list]);
  }
  if (DEPTH == 5) multi_tensor::check_list_element_type<GRAD_T>(tensor_lists[4]);
  const at::Tensor& first = tensor_lists[0][0];
  const int64_t ntensors = static_cast<int64_t>(tensor_lists[0].size());
  check_per_tensor_arg(beta1, "beta1", first, ntensors);
  check_per_tensor_arg(beta2, "beta2", first, ntensors);
  check_per_tensor_arg(bias_correction, "bias_correction", first, ntensors);
  check_per_tensor_arg(eps, "eps", first, ntensors);
  check_per_tensor_arg(decay, "decay", first, ntensors);

  // The engine checks the flag's device and makes the lists' device current.
  multi_tensor_apply<DEPTH>(kDistAdamBlockSize, chunk_elems, noop_flag, tensor_lists,
                            DistAdamFunctor<DEPTH, float, GRAD_T>(), beta1_ptr, beta2_ptr,
                            bias_correction_ptr, eps_ptr, decay_ptr, lr, grad_scale, step,
                            static_cast<adamMode_t>(mode));
}

}  // namespace

void multi_tensor_merovik(int chunk_elems, at::Tensor noop_flag,
                          std::vector<std::vector<at::Tensor>> tensor_lists, at::Tensor beta1,
                          at::Tensor beta2, at::Tensor bias_correction, at::Tensor eps,
                          at::Tensor decay, float lr, float grad_scale, int step, int mode) {
  const size_t tl_sz = tensor_lists.size();
  TORCH_INTERNAL_ASSERT(tl_sz == 4 || tl_sz == 5, "expected tensor lists of size 4 or 5");
  // The gradients' element type is read only from a list that has a tensor.
  if (static_cast<int32_t>(tensor_lists[0].size()) <= 0 ||
      tensor_lists[3].size() != tensor_lists[0].size()) {
    multi_tensor::check_tensor_lists(static_cast<int>(tl_sz), chunk_elems, tensor_lists);
  }

  if (tl_sz == 5) {
    AT_DISPATCH_SWITCH(tensor_lists[3][0].scalar_type(), "dist_adam_cuda_kernel",
                       DIST_ADAM_GRAD_TYPES([&] {
                         launch_dist_adam<5, scalar_t>(chunk_elems, noop_flag, tensor_lists,
                                                       beta1, beta2, bias_correction, eps, decay,
                                                       lr, grad_scale, step, mode);
                       }));
  } else {
    AT_DISPATCH_SWITCH(tensor_lists[3][0].scalar_type(), "dist_adam_cuda_kernel",
                       DIST_ADAM_GRAD_TYPES([&] {
                         launch_dist_adam<4, scalar_t>(chunk_elems, noop_flag, tensor_lists,
                                                       beta1, beta2, bias_correction, eps, decay,
                                                       lr, grad_scale, step, mode);
                       }));
  }
  TORCH_HIP_KERNEL_LAUNCH_CHECK();
}
