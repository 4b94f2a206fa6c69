// LAMB step over lists of tensors (module hestrel): two multi-tensor passes,
// each preceded by per-tensor L2 norms.
//
//   1. parameter norms              multi_tensor_l2norm_cuda over list 1
//   2. stage 1 (depth 4)            moments, and the update term in place of
//                                   the gradient
//   3. update-term norms            multi_tensor_l2norm_cuda over list 0
//   4. stage 2 (depth 2)            p -= lr * trust ratio * update term
//
// Lists: 0 gradients (become the update terms), 1 parameters, 2 first
// moments, 3 second moments, all of one element type (fp32 or fp16); the
// arithmetic is fp32.
#include <ATen/Dispatch.h>
#include <c10/util/Half.h>
#include <hip/hip_runtime.h>

#include <cmath>
#include <vector>

#include "bridge/torch_hip.h"
#include "contrib/csrc/optimizers/adam_mode.h"
#include "csrc/multi_tensor_apply_hip.h"
#include "csrc/multi_tensor_l2norm_kernel.h"

namespace {
constexpr int kLambBlockSize = 512;
}  // namespace

// Stage 1: Adam moments with gradient clipping, and the update term
// u = (m / m_correction) / (sqrt(v / v_correction) + eps), with the weight
// decay joining the gradient (mode 0) or the update term (any other mode).
// Overwrites the gradient with u.
template <typename T>
struct LAMBStage1Functor {
  __device__ __forceinline__ void operator()(int chunk_elems, int volatile* /*noop_flag*/,
                                             TensorListMetadata<4>& tl, const float beta1,
                                             const float beta2, const float grad_weight,
                                             const float m_correction, const float v_correction,
                                             const float epsilon, adamMode_t mode,
                                             const float decay, const float grad_norm,
                                             const float clip_norm) {
    const auto frame = multi_tensor::chunk_frame(chunk_elems, tl);
    T* g = multi_tensor::chunk_start<T>(frame, 0);
    const T* p = multi_tensor::chunk_start<const T>(frame, 1);
    T* m = multi_tensor::chunk_start<T>(frame, 2);
    T* v = multi_tensor::chunk_start<T>(frame, 3);

    const float clip_divisor = grad_norm > clip_norm ? grad_norm / clip_norm : 1.f;
    const float one_minus_beta2 = 1.f - beta2;
    constexpr int ILP = multi_tensor::kChunkILP;

    multi_tensor::elementwise_loop(frame, [&](const multi_tensor::ElementwisePass& pass) {
      float rg[ILP], rp[ILP], rm[ILP], rv[ILP];
      multi_tensor::load_pass(rg, g, pass);
      if (decay == 0.f) {
#pragma unroll
        for (int k = 0; k < ILP; ++k) rp[k] = 0.f;
      } else {
        multi_tensor::load_pass(rp, p, pass);
      }
      multi_tensor::load_pass(rm, m, pass);
      multi_tensor::load_pass(rv, v, pass);
#pragma unroll
      for (int k = 0; k < ILP; ++k) {
        float grad = rg[k] / clip_divisor;
        if (mode == ADAM_MODE_0) grad = grad + decay * rp[k];
        rm[k] = beta1 * rm[k] + grad_weight * grad;
        rv[k] = beta2 * rv[k] + (one_minus_beta2 * grad) * grad;
        float update = (rm[k] / m_correction) / (sqrtf(rv[k] / v_correction) + epsilon);
        if (mode != ADAM_MODE_0) update = update + decay * rp[k];
        rg[k] = update;
      }
      multi_tensor::store_pass(g, rg, pass);
      multi_tensor::store_pass(m, rm, pass);
      multi_tensor::store_pass(v, rv, pass);
    });
  }
};

// Stage 2: p -= ratio * u, ratio = lr scaled by the tensor's trust ratio
// ||p|| / ||u|| when decay is non-zero and both norms are.
template <typename T>
struct LAMBStage2Functor {
  __device__ __forceinline__ void operator()(int chunk_elems, int volatile* /*noop_flag*/,
                                             TensorListMetadata<2>& tl, const float* param_norms,
                                             const float* update_norms, const float lr,
                                             const float decay) {
    const auto frame = multi_tensor::chunk_frame(chunk_elems, tl);
    const T* u = multi_tensor::chunk_start<const T>(frame, 0);
    T* p = multi_tensor::chunk_start<T>(frame, 1);

    float ratio = lr;
    if (decay != 0.f) {
      const float param_norm = param_norms[frame.tensor_position];
      const float update_norm = update_norms[frame.tensor_position];
      if (param_norm != 0.f && update_norm != 0.f) ratio = lr * (param_norm / update_norm);
    }
    constexpr int ILP = multi_tensor::kChunkILP;

    multi_tensor::elementwise_loop(frame, [&](const multi_tensor::ElementwisePass& pass) {
      float ru[ILP], rp[ILP];
      multi_tensor::load_pass(ru, u, pass);
      multi_tensor::load_pass(rp, p, pass);
#pragma unroll
      for (int k = 0; k < ILP; ++k) rp[k] = fmaf(-ratio, ru[k], rp[k]);
      multi_tensor::store_pass(p, rp, pass);
    });
  }
};

namespace {

using TensorLists = std::vector<std::vector<at::Tensor>>;

#define LAMB_ELEMENT_TYPE_CASES(...)                  \
  AT_DISPATCH_CASE(at::ScalarType::Half, __VA_ARGS__) \
  AT_DISPATCH_CASE(at::ScalarType::Float, __VA_ARGS__)

// Every check of the step's passes, in the order the passes would make them,
// so that a call is refused before the parameter norms are queued.
void check_lamb_args(int chunk_elems, const at::Tensor& noop_flag,
                     const TensorLists& tensor_lists) {
  bool shaped = tensor_lists.size() == 4 && static_cast<int32_t>(tensor_lists[0].size()) > 0;
  for (size_t i = 1; shaped && i < tensor_lists.size(); ++i) {
    shaped = tensor_lists[i].size() == tensor_lists[0].size();
  }
  if (shaped) {
    // The parameter norms, then stage 1's element type.
    check_multi_tensor_l2norm_args(chunk_elems, noop_flag, tensor_lists, 1);
    AT_DISPATCH_SWITCH(tensor_lists[0][0].scalar_type(), "lamb_stage_1",
                       LAMB_ELEMENT_TYPE_CASES([] {}));
  }
  multi_tensor::check_tensor_lists(4, chunk_elems, tensor_lists);
  const at::ScalarType type = tensor_lists[0][0].scalar_type();
  for (size_t i = 1; i < tensor_lists.size(); ++i) {
    const at::ScalarType list_type = tensor_lists[i][0].scalar_type();
    TORCH_CHECK(list_type == type, "tensor_lists[", i, "] holds ", list_type,
                " tensors; every list of the LAMB step must hold the gradients' element type (",
                type, ")");
  }
}

}  // namespace

void multi_tensor_lamb_cuda(int chunk_elems, at::Tensor noop_flag,
                            std::vector<std::vector<at::Tensor>> tensor_lists, const float lr,
                            const float beta1, const float beta2, const float epsilon,
                            const int step, const int bias_correction, const float weight_decay,
                            const int grad_averaging, const int mode, const float global_grad_norm,
                            const float max_grad_norm) {
  check_lamb_args(chunk_elems, noop_flag, tensor_lists);
  // Both norms, both stages and the norms' tensors on the lists' device.
  const torch_hip::OptionalDeviceGuard device_guard(tensor_lists[0][0]);

  float m_correction = 1.f;
  float v_correction = 1.f;
  if (bias_correction == 1) {
    m_correction = static_cast<float>(1.0 - std::pow(static_cast<double>(beta1), double(step)));
    v_correction = static_cast<float>(1.0 - std::pow(static_cast<double>(beta2), double(step)));
  }
  const float grad_weight = grad_averaging == 1 ? 1.f - beta1 : 1.f;

  const TensorLists grad_list{tensor_lists[0]};
  const TensorLists param_list{tensor_lists[1]};

  const at::Tensor param_norms =
      std::get<1>(multi_tensor_l2norm_cuda(chunk_elems, noop_flag, param_list, true));

  AT_DISPATCH_SWITCH(tensor_lists[0][0].scalar_type(), "lamb_stage_1",
                     LAMB_ELEMENT_TYPE_CASES([&] {
                       multi_tensor_apply<4>(kLambBlockSize, chunk_elems, noop_flag, tensor_lists,
                                             LAMBStage1Functor<scalar_t>(), beta1, beta2,
                                             grad_weight, m_correction, v_correction, epsilon,
                                             static_cast<adamMode_t>(mode), weight_decay,
                                             global_grad_norm, max_grad_norm);
                     }));

  const at::Tensor update_norms =
      std::get<1>(multi_tensor_l2norm_cuda(chunk_elems, noop_flag, grad_list, true));

  const TensorLists update_param_lists{tensor_lists[0], tensor_lists[1]};
  AT_DISPATCH_SWITCH(tensor_lists[0][0].scalar_type(), "lamb_stage_2",
                     LAMB_ELEMENT_TYPE_CASES([&] {
                       multi_tensor_apply<2>(kLambBlockSize, chunk_elems, noop_flag,
                                             update_param_lists, LAMBStage2Functor<scalar_t>(),
                                             param_norms.data_ptr<float>(),
                                             update_norms.data_ptr<float>(), lr, weight_decay);
                     }));
  TORCH_HIP_KERNEL_LAUNCH_CHECK();
}
