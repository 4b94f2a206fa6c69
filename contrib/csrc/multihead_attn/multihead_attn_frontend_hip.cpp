// Python module `zenvoli`: the fused multi-head attention entry points.
//
// Each frontend checks the number of dimensions, then the element types of
// its tensor arguments (internal assertions naming the tensor), then the
// mask when `use_mask` is set, and passes the mask on as a pointer to its
// tensor (null without a mask).  The launchers check everything else before
// any work.
#include <torch/extension.h>

#include <vector>

#include "bridge/torch_hip.h"
#include "contrib/csrc/multihead_attn/multihead_attn.h"

// Stringizes its arguments to build the assertion text and the message: CHECK_DIM(input, 3) hands
// TORCH_HIP_INTERNAL_ASSERT_AS the text "input.dim() == 3", the condition input.dim() == 3 and the
// message "expected 3D tensor". Only the number of dimensions is tested, not the sizes.
#define CHECK_DIM(t, n) \
  TORCH_HIP_INTERNAL_ASSERT_AS(#t ".dim() == " #n, (t).dim() == n, "expected " #n "D tensor")
// The quoted text names `.type().scalarType()` while the condition tests `scalar_type()`. With T =
// Half and t = inputs the text reads "inputs.type().scalarType() == at::ScalarType::Half" and the
// condition compares against at::ScalarType::Half.
#define CHECK_TYPE(t, T, text)                                                          \
  TORCH_HIP_INTERNAL_ASSERT_AS(#t ".type().scalarType() == at::ScalarType::" #T,         \
                               (t).scalar_type() == at::ScalarType::T, text)
// Fixed-message shortcuts over CHECK_TYPE. The additive-mask paths call CHECK_TYPE with Half
// directly, so their message reads "Only Half is supported" instead of CHECK_HALF's "Only HALF is
// supported".
#define CHECK_HALF(t) CHECK_TYPE(t, Half, "Only HALF is supported")
#define CHECK_BYTE(t) CHECK_TYPE(t, Byte, "Only BYTE is supported")
#define CHECK_FLOAT(t) CHECK_TYPE(t, Float, "Only FLOAT is supported")

namespace multihead_attn {
namespace fused_softmax {
namespace additive_mask_softmax_dropout {

// Checks that input is a 3D Half tensor. When use_mask is set it also checks that pad_mask is a 2D
// Half tensor, which is additive rather than Byte. Without use_mask, pad_mask is neither inspected
// nor forwarded. The vector returned is whatever fwd_cuda builds.
std::vector<torch::Tensor> fwd(bool use_mask, bool is_training, int heads,
                               const torch::Tensor& input, const torch::Tensor& pad_mask,
                               float dropout_prob) {
  CHECK_DIM(input, 3);
  CHECK_HALF(input);
  if (use_mask) {
    CHECK_DIM(pad_mask, 2);
    CHECK_TYPE(pad_mask, Half, "Only Half is supported");
  }
  // The address of the const reference parameter stays valid for the whole fwd_cuda call, because
  // the caller's tensor outlives this call.
  return fwd_cuda(is_training, heads, input, use_mask ? &pad_mask : nullptr, dropout_prob);
}

// Checks that the three tensors are 3D, and that output_grads and softmax_results are Half.
// use_mask is accepted but discarded, and bwd_cuda receives no mask argument at all.
torch::Tensor bwd(bool use_mask, int heads, const torch::Tensor& output_grads,
                  const torch::Tensor& softmax_results, const torch::Tensor& dropout_mask,
                  float dropout_prob) {
  (void)use_mask;
  CHECK_DIM(output_grads, 3);
  CHECK_DIM(softmax_results, 3);
  CHECK_DIM(dropout_mask, 3);
  CHECK_HALF(output_grads);
  CHECK_HALF(softmax_results);
  // dropout_mask gets only its dimension check here. Its element type is left to the launcher.
  return bwd_cuda(heads, output_grads, softmax_results, dropout_mask, dropout_prob);
}

}  // namespace additive_mask_softmax_dropout

namespace mask_softmax_dropout {

// Same checks as the additive variant, except that the optional pad_mask must be 2D Byte rather
// than Half.
std::vector<torch::Tensor> fwd(bool use_mask, bool is_training, int heads,
                               const torch::Tensor& input, const torch::Tensor& pad_mask,
                               float dropout_prob) {
  CHECK_DIM(input, 3);
  CHECK_HALF(input);
  if (use_mask) {
    CHECK_DIM(pad_mask, 2);
    CHECK_BYTE(pad_mask);
  }
  // Null stands for "no padding mask". When use_mask is false the pad_mask argument may be any
  // tensor, since it is never touched.
  return fwd_cuda(is_training, heads, input, use_mask ? &pad_mask : nullptr, dropout_prob);
}

// Unlike the additive backward, this one takes a padding_mask. It forwards the mask as a pointer
// only when use_mask is set. padding_mask itself gets no dimension or type check in this function.
torch::Tensor bwd(bool use_mask, int heads, const torch::Tensor& output_grads,
                  const torch::Tensor& softmax_results, const torch::Tensor& dropout_mask,
                  const torch::Tensor& padding_mask, float dropout_prob) {
  CHECK_DIM(output_grads, 3);
  CHECK_DIM(softmax_results, 3);
  CHECK_DIM(dropout_mask, 3);
  CHECK_HALF(output_grads);
  CHECK_HALF(softmax_results);
  return bwd_cuda(heads, output_grads, softmax_results, dropout_mask,
                  use_mask ? &padding_mask : nullptr, dropout_prob);
}

}  // namespace mask_softmax_dropout
}  // namespace fused_softmax

namespace encdec {
namespace rocblas_gemmex {

// Encoder-decoder forward: queries and keys/values come from separate 3D Half inputs, each with
// its own 2D Half projection weight, plus a shared 2D Half output weight. use_time_mask and
// is_training pass straight through without checks here.
std::vector<torch::Tensor> fwd(bool use_mask, bool use_time_mask, bool is_training, int heads,
                               const torch::Tensor& inputs_q, const torch::Tensor& inputs_kv,
                               const torch::Tensor& input_weights_q,
                               const torch::Tensor& input_weights_kv,
                               const torch::Tensor& output_weights, const torch::Tensor& pad_mask,
                               float dropout_prob) {
  // Every dimension check runs before any type check. A tensor that has both the wrong rank and
  // the wrong type therefore fails on the rank first.
  CHECK_DIM(inputs_q, 3);
  CHECK_DIM(inputs_kv, 3);
  CHECK_DIM(input_weights_q, 2);
  CHECK_DIM(input_weights_kv, 2);
  CHECK_DIM(output_weights, 2);
  CHECK_HALF(inputs_q);
  CHECK_HALF(inputs_kv);
  CHECK_HALF(input_weights_q);
  CHECK_HALF(input_weights_kv);
  CHECK_HALF(output_weights);
  // The pad mask is validated only when it will be forwarded, so callers without a mask can pass a
  // placeholder tensor.
  if (use_mask) {
    CHECK_DIM(pad_mask, 2);
    CHECK_BYTE(pad_mask);
  }
  return fwd_cuda(use_time_mask, is_training, heads, inputs_q, inputs_kv, input_weights_q,
                  input_weights_kv, output_weights, use_mask ? &pad_mask : nullptr,
                  dropout_prob);
}

// Encoder-decoder backward takes the saved forward results plus the original inputs and weights,
// twelve tensors in all. Every tensor is checked for rank, eleven must be Half, and dropout_mask
// must be Byte. It takes no mask flag and no padding mask.
std::vector<torch::Tensor> bwd(int heads, const torch::Tensor& output_grads,
                               const torch::Tensor& matmul2_results,
                               const torch::Tensor& dropout_results,
                               const torch::Tensor& softmax_results,
                               const torch::Tensor& input_lin_q_results,
                               const torch::Tensor& input_lin_kv_results,
                               const torch::Tensor& inputs_q, const torch::Tensor& inputs_kv,
                               const torch::Tensor& input_weights_q,
                               const torch::Tensor& input_weights_kv,
                               const torch::Tensor& output_weights,
                               const torch::Tensor& dropout_mask, float dropout_prob) {
  CHECK_DIM(output_grads, 3);
  CHECK_DIM(matmul2_results, 3);
  CHECK_DIM(dropout_results, 3);
  CHECK_DIM(softmax_results, 3);
  CHECK_DIM(input_lin_q_results, 3);
  CHECK_DIM(input_lin_kv_results, 3);
  CHECK_DIM(inputs_q, 3);
  CHECK_DIM(inputs_kv, 3);
  CHECK_DIM(input_weights_q, 2);
  CHECK_DIM(input_weights_kv, 2);
  CHECK_DIM(output_weights, 2);
  // The dropout mask is 3D like the score tensors, not 2D like the padding mask.
  CHECK_DIM(dropout_mask, 3);
  CHECK_HALF(output_grads);
  CHECK_HALF(matmul2_results);
  CHECK_HALF(dropout_results);
  CHECK_HALF(softmax_results);
  CHECK_HALF(input_lin_q_results);
  CHECK_HALF(input_lin_kv_results);
  CHECK_HALF(inputs_q);
  CHECK_HALF(inputs_kv);
  CHECK_HALF(input_weights_q);
  CHECK_HALF(input_weights_kv);
  CHECK_HALF(output_weights);
  // dropout_mask is the only Byte tensor in this backward; everything else is Half.
  CHECK_BYTE(dropout_mask);
  // Arguments reach bwd_cuda in exactly the order received. Python callers must therefore pass
  // them positionally in this order.
  return bwd_cuda(heads, output_grads, matmul2_results, dropout_results, softmax_results,
                  input_lin_q_results, input_lin_kv_results, inputs_q, inputs_kv,
                  input_weights_q, input_weights_kv, output_weights, dropout_mask, dropout_prob);
}

}  // namespace rocblas_gemmex
}  // namespace encdec

namespace self {
namespace rocblas_gemmex {

// Self-attention forward: one 3D Half input projected by a single 2D input weight, then a 2D
// output weight, all Half. The optional 2D Byte pad mask is checked and forwarded only under
// use_mask.
std::vector<torch::Tensor> fwd(bool use_mask, bool use_time_mask, bool is_training, int heads,
                               const torch::Tensor& inputs, const torch::Tensor& input_weights,
                               const torch::Tensor& output_weights, const torch::Tensor& pad_mask,
                               float dropout_prob) {
  CHECK_DIM(inputs, 3);
  CHECK_DIM(input_weights, 2);
  CHECK_DIM(output_weights, 2);
  CHECK_HALF(inputs);
  CHECK_HALF(input_weights);
  CHECK_HALF(output_weights);
  if (use_mask) {
    CHECK_DIM(pad_mask, 2);
    CHECK_BYTE(pad_mask);
  }
  return fwd_cuda(use_time_mask, is_training, heads, inputs, input_weights, output_weights,
                  use_mask ? &pad_mask : nullptr, dropout_prob);
}

// Self-attention backward over nine tensors: eight must be Half and 3D or 2D as listed, and
// dropout_mask must be 3D Byte. It takes a single input_lin_results where the encoder-decoder
// variant takes separate q and kv results.
std::vector<torch::Tensor> bwd(int heads, const torch::Tensor& output_grads,
                               const torch::Tensor& matmul2_results,
                               const torch::Tensor& dropout_results,
                               const torch::Tensor& softmax_results,
                               const torch::Tensor& input_lin_results,
                               const torch::Tensor& inputs, const torch::Tensor& input_weights,
                               const torch::Tensor& output_weights,
                               const torch::Tensor& dropout_mask, float dropout_prob) {
  CHECK_DIM(output_grads, 3);
  CHECK_DIM(matmul2_results, 3);
  CHECK_DIM(dropout_results, 3);
  CHECK_DIM(softmax_results, 3);
  CHECK_DIM(input_lin_results, 3);
  CHECK_DIM(inputs, 3);
  CHECK_DIM(input_weights, 2);
  CHECK_DIM(output_weights, 2);
  CHECK_DIM(dropout_mask, 3);
  CHECK_HALF(output_grads);
  CHECK_HALF(matmul2_results);
  CHECK_HALF(dropout_results);
  CHECK_HALF(softmax_results);
  CHECK_HALF(input_lin_results);
  CHECK_HALF(inputs);
  CHECK_HALF(input_weights);
  CHECK_HALF(output_weights);
  CHECK_BYTE(dropout_mask);
  return bwd_cuda(heads, output_grads, matmul2_results, dropout_results, softmax_results,
                  input_lin_results, inputs, input_weights, output_weights, dropout_mask,
                  dropout_prob);
}

}  // namespace rocblas_gemmex
}  // namespace self
namespace encdec_norm_add {
namespace rocblas_gemmex {

// Encoder-decoder forward with layer norm and residual add. It adds the 1D Half gamma and beta
// layer-norm weights to the encoder-decoder checks. Gamma and beta reach fwd_cuda between the
// inputs and the projection weights.
std::vector<torch::Tensor> fwd(bool use_mask, bool use_time_mask, bool is_training, int heads,
                               const torch::Tensor& inputs_q, const torch::Tensor& inputs_kv,
                               const torch::Tensor& lyr_nrm_gamma_weights,
                               const torch::Tensor& lyr_nrm_beta_weights,
                               const torch::Tensor& input_weights_q,
                               const torch::Tensor& input_weights_kv,
                               const torch::Tensor& output_weights, const torch::Tensor& pad_mask,
                               float dropout_prob) {
  CHECK_DIM(inputs_q, 3);
  CHECK_DIM(inputs_kv, 3);
  // Layer-norm scale and shift are 1D, one value per feature, unlike the 2D projection weights.
  CHECK_DIM(lyr_nrm_gamma_weights, 1);
  CHECK_DIM(lyr_nrm_beta_weights, 1);
  CHECK_DIM(input_weights_q, 2);
  CHECK_DIM(input_weights_kv, 2);
  CHECK_DIM(output_weights, 2);
  CHECK_HALF(inputs_q);
  CHECK_HALF(inputs_kv);
  CHECK_HALF(lyr_nrm_gamma_weights);
  CHECK_HALF(lyr_nrm_beta_weights);
  CHECK_HALF(input_weights_q);
  CHECK_HALF(input_weights_kv);
  CHECK_HALF(output_weights);
  if (use_mask) {
    CHECK_DIM(pad_mask, 2);
    CHECK_BYTE(pad_mask);
  }
  return fwd_cuda(use_time_mask, is_training, heads, inputs_q, inputs_kv, lyr_nrm_gamma_weights,
                  lyr_nrm_beta_weights, input_weights_q, input_weights_kv, output_weights,
                  use_mask ? &pad_mask : nullptr, dropout_prob);
}

// Backward for the norm-add encoder-decoder block, over eighteen tensors. It adds the saved
// layer-norm output, mean and inverse variance, plus a second dropout mask, dropout_add_mask, to
// the encoder-decoder backward's inputs.
std::vector<torch::Tensor> bwd(
    int heads, const torch::Tensor& output_grads, const torch::Tensor& matmul2_results,
    const torch::Tensor& dropout_results, const torch::Tensor& softmax_results,
    const torch::Tensor& input_lin_q_results, const torch::Tensor& input_lin_kv_results,
    const torch::Tensor& lyr_nrm_results, const torch::Tensor& lyr_nrm_mean,
    const torch::Tensor& lyr_nrm_invvar, const torch::Tensor& inputs_q,
    const torch::Tensor& inputs_kv, const torch::Tensor& lyr_nrm_gamma_weights,
    const torch::Tensor& lyr_nrm_beta_weights, const torch::Tensor& input_weights_q,
    const torch::Tensor& input_weights_kv, const torch::Tensor& output_weights,
    const torch::Tensor& dropout_mask, const torch::Tensor& dropout_add_mask,
    float dropout_prob) {
  CHECK_DIM(output_grads, 3);
  CHECK_DIM(matmul2_results, 3);
  CHECK_DIM(dropout_results, 3);
  CHECK_DIM(softmax_results, 3);
  CHECK_DIM(input_lin_q_results, 3);
  CHECK_DIM(input_lin_kv_results, 3);
  CHECK_DIM(lyr_nrm_results, 3);
  // The saved mean and inverse variance are 1D, whereas lyr_nrm_results is 3D like the other
  // activations.
  CHECK_DIM(lyr_nrm_mean, 1);
  CHECK_DIM(lyr_nrm_invvar, 1);
  CHECK_DIM(inputs_q, 3);
  CHECK_DIM(inputs_kv, 3);
  CHECK_DIM(lyr_nrm_gamma_weights, 1);
  CHECK_DIM(lyr_nrm_beta_weights, 1);
  CHECK_DIM(input_weights_q, 2);
  CHECK_DIM(input_weights_kv, 2);
  CHECK_DIM(output_weights, 2);
  CHECK_DIM(dropout_mask, 3);
  CHECK_DIM(dropout_add_mask, 3);
  CHECK_HALF(output_grads);
  CHECK_HALF(matmul2_results);
  CHECK_HALF(dropout_results);
  CHECK_HALF(softmax_results);
  CHECK_HALF(input_lin_q_results);
  CHECK_HALF(input_lin_kv_results);
  CHECK_HALF(lyr_nrm_results);
  // The layer-norm statistics are the only Float tensors the frontends accept. Passing them as
  // Half trips these checks even though every neighbouring tensor must be Half.
  CHECK_FLOAT(lyr_nrm_mean);
  CHECK_FLOAT(lyr_nrm_invvar);
  CHECK_HALF(inputs_q);
  CHECK_HALF(inputs_kv);
  CHECK_HALF(lyr_nrm_gamma_weights);
  CHECK_HALF(lyr_nrm_beta_weights);
  CHECK_HALF(input_weights_q);
  CHECK_HALF(input_weights_kv);
  CHECK_HALF(output_weights);
  CHECK_BYTE(dropout_mask);
  // Both dropout masks must be Byte; dropout_add_mask gets the same 3D rank check as dropout_mask.
  CHECK_BYTE(dropout_add_mask);
  return bwd_cuda(heads, output_grads, matmul2_results, dropout_results, softmax_results,
                  input_lin_q_results, input_lin_kv_results, lyr_nrm_results, lyr_nrm_mean,
                  lyr_nrm_invvar, inputs_q, inputs_kv, lyr_nrm_gamma_weights,
                  lyr_nrm_beta_weights, input_weights_q, input_weights_kv, output_weights,
                  dropout_mask, dropout_add_mask, dropout_prob);
}

}  // namespace rocblas_gemmex
}  // namespace encdec_norm_add

namespace self_bias {
namespace rocblas_gemmex {

// Self-attention forward with input and output biases. The weights, inputs and optional Byte pad
// mask are checked as in the plain self variant. input_biases and output_biases go to fwd_cuda
// without any check in this function.
std::vector<torch::Tensor> fwd(bool use_mask, bool use_time_mask, bool is_training, int heads,
                               const torch::Tensor& inputs, const torch::Tensor& input_weights,
                               const torch::Tensor& output_weights,
                               const torch::Tensor& input_biases,
                               const torch::Tensor& output_biases, const torch::Tensor& pad_mask,
                               float dropout_prob) {
  CHECK_DIM(inputs, 3);
  CHECK_DIM(input_weights, 2);
  CHECK_DIM(output_weights, 2);
  CHECK_HALF(inputs);
  CHECK_HALF(input_weights);
  CHECK_HALF(output_weights);
  if (use_mask) {
    CHECK_DIM(pad_mask, 2);
    CHECK_BYTE(pad_mask);
  }
  return fwd_cuda(use_time_mask, is_training, heads, inputs, input_weights, output_weights,
                  input_biases, output_biases, use_mask ? &pad_mask : nullptr, dropout_prob);
}

// The signature and checks are identical to the plain self backward. No bias tensors are passed
// in, and the bias gradients, if any, come back in the returned vector from bwd_cuda.
std::vector<torch::Tensor> bwd(int heads, const torch::Tensor& output_grads,
                               const torch::Tensor& matmul2_results,
                               const torch::Tensor& dropout_results,
                               const torch::Tensor& softmax_results,
                               const torch::Tensor& input_lin_results,
                               const torch::Tensor& inputs, const torch::Tensor& input_weights,
                               const torch::Tensor& output_weights,
                               const torch::Tensor& dropout_mask, float dropout_prob) {
  CHECK_DIM(output_grads, 3);
  CHECK_DIM(matmul2_results, 3);
  CHECK_DIM(dropout_results, 3);
  CHECK_DIM(softmax_results, 3);
  CHECK_DIM(input_lin_results, 3);
  CHECK_DIM(inputs, 3);
  CHECK_DIM(input_weights, 2);
  CHECK_DIM(output_weights, 2);
  CHECK_DIM(dropout_mask, 3);
  CHECK_HALF(output_grads);
  CHECK_HALF(matmul2_results);
  CHECK_HALF(dropout_results);
  CHECK_HALF(softmax_results);
  CHECK_HALF(input_lin_results);
  CHECK_HALF(inputs);
  CHECK_HALF(input_weights);
  CHECK_HALF(output_weights);
  CHECK_BYTE(dropout_mask);
  return bwd_cuda(heads, output_grads, matmul2_results, dropout_results, softmax_results,
                  input_lin_results, inputs, input_weights, output_weights, dropout_mask,
                  dropout_prob);
}

}  // namespace rocblas_gemmex
}  // namespace self_bias

namespace self_bias_additive_mask {
namespace rocblas_gemmex {

// The additive-mask bias variant requires a mask. It asserts use_mask, then always checks pad_mask
// as 2D Half and forwards its address, never null.
std::vector<torch::Tensor> fwd(bool use_mask, bool use_time_mask, bool is_training, int heads,
                               const torch::Tensor& inputs, const torch::Tensor& input_weights,
                               const torch::Tensor& output_weights,
                               const torch::Tensor& input_biases,
                               const torch::Tensor& output_biases, const torch::Tensor& pad_mask,
                               float dropout_prob) {
  CHECK_DIM(inputs, 3);
  CHECK_DIM(input_weights, 2);
  CHECK_DIM(output_weights, 2);
  CHECK_HALF(inputs);
  CHECK_HALF(input_weights);
  CHECK_HALF(output_weights);
  // This assertion runs before the mask checks, so a call with use_mask false reports "no mask is
  // not supported" rather than a rank error on a placeholder tensor.
  TORCH_HIP_INTERNAL_ASSERT_AS("use_mask", use_mask, "no mask is not supported");
  CHECK_DIM(pad_mask, 2);
  CHECK_TYPE(pad_mask, Half, "Only Half is supported");
  return fwd_cuda(use_time_mask, is_training, heads, inputs, input_weights, output_weights,
                  input_biases, output_biases, &pad_mask, dropout_prob);
}

// In this backward, bmm1_results sits where the other backwards take softmax_results, and pad_mask
// is passed by reference rather than as a pointer. Neither bmm1_results nor pad_mask is checked
// here. dropout_mask must be 3D Byte.
std::vector<torch::Tensor> bwd(int heads, const torch::Tensor& output_grads,
                               const torch::Tensor& matmul2_results,
                               const torch::Tensor& dropout_results,
                               const torch::Tensor& bmm1_results, const torch::Tensor& pad_mask,
                               const torch::Tensor& input_lin_results,
                               const torch::Tensor& inputs, const torch::Tensor& input_weights,
                               const torch::Tensor& output_weights,
                               const torch::Tensor& dropout_mask, float dropout_prob) {
  CHECK_DIM(output_grads, 3);
  CHECK_DIM(matmul2_results, 3);
  CHECK_DIM(dropout_results, 3);
  CHECK_DIM(input_lin_results, 3);
  CHECK_DIM(inputs, 3);
  CHECK_DIM(input_weights, 2);
  CHECK_DIM(output_weights, 2);
  CHECK_DIM(dropout_mask, 3);
  CHECK_HALF(output_grads);
  CHECK_HALF(matmul2_results);
  CHECK_HALF(dropout_results);
  CHECK_HALF(input_lin_results);
  CHECK_HALF(inputs);
  CHECK_HALF(input_weights);
  CHECK_HALF(output_weights);
  CHECK_BYTE(dropout_mask);
  return bwd_cuda(heads, output_grads, matmul2_results, dropout_results, bmm1_results, pad_mask,
                  input_lin_results, inputs, input_weights, output_weights, dropout_mask,
                  dropout_prob);
}

}  // namespace rocblas_gemmex
}  // namespace self_bias_additive_mask

namespace self_norm_add {
namespace rocblas_gemmex {

// Self-attention forward with layer norm and residual add. The 1D Half gamma and beta sit between
// inputs and the projection weights, both in the checks and in the fwd_cuda call.
std::vector<torch::Tensor> fwd(bool use_mask, bool use_time_mask, bool is_training, int heads,
                               const torch::Tensor& inputs,
                               const torch::Tensor& lyr_nrm_gamma_weights,
                               const torch::Tensor& lyr_nrm_beta_weights,
                               const torch::Tensor& input_weights,
                               const torch::Tensor& output_weights, const torch::Tensor& pad_mask,
                               float dropout_prob) {
  CHECK_DIM(inputs, 3);
  CHECK_DIM(lyr_nrm_gamma_weights, 1);
  CHECK_DIM(lyr_nrm_beta_weights, 1);
  CHECK_DIM(input_weights, 2);
  CHECK_DIM(output_weights, 2);
  CHECK_HALF(inputs);
  CHECK_HALF(lyr_nrm_gamma_weights);
  CHECK_HALF(lyr_nrm_beta_weights);
  CHECK_HALF(input_weights);
  CHECK_HALF(output_weights);
  if (use_mask) {
    CHECK_DIM(pad_mask, 2);
    CHECK_BYTE(pad_mask);
  }
  return fwd_cuda(use_time_mask, is_training, heads, inputs, lyr_nrm_gamma_weights,
                  lyr_nrm_beta_weights, input_weights, output_weights,
                  use_mask ? &pad_mask : nullptr, dropout_prob);
}

// Self norm-add backward over fifteen tensors. It mirrors the encoder-decoder norm-add backward
// with a single inputs tensor and a single input_lin_results. The mean and inverse variance must
// be 1D Float, and both dropout masks must be 3D Byte.
std::vector<torch::Tensor> bwd(
    int heads, const torch::Tensor& output_grads, const torch::Tensor& matmul2_results,
    const torch::Tensor& dropout_results, const torch::Tensor& softmax_results,
    const torch::Tensor& input_lin_results, const torch::Tensor& lyr_nrm_results,
    const torch::Tensor& lyr_nrm_mean, const torch::Tensor& lyr_nrm_invvar,
    const torch::Tensor& inputs, const torch::Tensor& lyr_nrm_gamma_weights,
    const torch::Tensor& lyr_nrm_beta_weights, const torch::Tensor& input_weights,
    const torch::Tensor& output_weights, const torch::Tensor& dropout_mask,
    const torch::Tensor& dropout_add_mask, float dropout_prob) {
  CHECK_DIM(output_grads, 3);
  CHECK_DIM(matmul2_results, 3);
  CHECK_DIM(dropout_results, 3);
  CHECK_DIM(softmax_results, 3);
  CHECK_DIM(input_lin_results, 3);
  CHECK_DIM(lyr_nrm_results, 3);
  CHECK_DIM(lyr_nrm_mean, 1);
  CHECK_DIM(lyr_nrm_invvar, 1);
  CHECK_DIM(inputs, 3);
  CHECK_DIM(lyr_nrm_gamma_weights, 1);
  CHECK_DIM(lyr_nrm_beta_weights, 1);
  CHECK_DIM(input_weights, 2);
  CHECK_DIM(output_weights, 2);
  CHECK_DIM(dropout_mask, 3);
  CHECK_DIM(dropout_add_mask, 3);
  CHECK_HALF(output_grads);
  CHECK_HALF(matmul2_results);
  CHECK_HALF(dropout_results);
  CHECK_HALF(softmax_results);
  CHECK_HALF(input_lin_results);
  CHECK_HALF(lyr_nrm_results);
  CHECK_FLOAT(lyr_nrm_mean);
  CHECK_FLOAT(lyr_nrm_invvar);
  CHECK_HALF(inputs);
  CHECK_HALF(lyr_nrm_gamma_weights);
  CHECK_HALF(lyr_nrm_beta_weights);
  CHECK_HALF(input_weights);
  CHECK_HALF(output_weights);
  CHECK_BYTE(dropout_mask);
  CHECK_BYTE(dropout_add_mask);
  // The order matches the parameter list one to one. Inserting or moving a parameter requires the
  // same change in bwd_cuda's declaration.
  return bwd_cuda(heads, output_grads, matmul2_results, dropout_results, softmax_results,
                  input_lin_results, lyr_nrm_results, lyr_nrm_mean, lyr_nrm_invvar, inputs,
                  lyr_nrm_gamma_weights, lyr_nrm_beta_weights, input_weights, output_weights,
                  dropout_mask, dropout_add_mask, dropout_prob);
}

}  // namespace rocblas_gemmex
}  // namespace self_norm_add
}  // namespace multihead_attn

namespace mha = multihead_attn;

// Registers sixteen functions, a forward and a backward for each of the eight namespaces above.
// There are no py::arg annotations, so Python sees only positional arguments in the C++ parameter
// order. pybind11 converts the bool, int and float parameters from Python values.
PYBIND11_MODULE(zenvoli, m) {
  m.def("additive_mask_softmax_dropout_forward",
        &mha::fused_softmax::additive_mask_softmax_dropout::fwd,
        "Self Multihead Attention masked softmax dropout -- Forward.");
  m.def("additive_mask_softmax_dropout_backward",
        &mha::fused_softmax::additive_mask_softmax_dropout::bwd,
        "Self Multihead Attention masked softmax dropout -- Backward.");
  // This shares its docstring with the additive variant above. The two differ only in name, in the
  // mask type (Byte here, Half there) and in this backward's extra padding_mask argument.
  m.def("mask_softmax_dropout_forward", &mha::fused_softmax::mask_softmax_dropout::fwd,
        "Self Multihead Attention masked softmax dropout -- Forward.");
  m.def("mask_softmax_dropout_backward", &mha::fused_softmax::mask_softmax_dropout::bwd,
        "Self Multihead Attention masked softmax dropout -- Backward.");
  m.def("encdec_multihead_attn_forward", &mha::encdec::rocblas_gemmex::fwd,
        "Encdec Multihead Attention Forward.");
  m.def("encdec_multihead_attn_backward", &mha::encdec::rocblas_gemmex::bwd,
        "Encdec Multihead Attention Backward.");
  m.def("encdec_multihead_attn_norm_add_forward", &mha::encdec_norm_add::rocblas_gemmex::fwd,
        "Encdec Multihead Attention Plus Layer Norm and Residual Add Forward.");
  m.def("encdec_multihead_attn_norm_add_backward", &mha::encdec_norm_add::rocblas_gemmex::bwd,
        "Encdec Multihead Attention Plus Layer Norm and Residual Add Backward.");
  m.def("self_attn_forward", &mha::self::rocblas_gemmex::fwd, "Self Multihead Attention Forward.");
  m.def("self_attn_backward", &mha::self::rocblas_gemmex::bwd,
        "Self Multihead Attention Backward.");
  m.def("self_attn_bias_forward", &mha::self_bias::rocblas_gemmex::fwd,
        "Self Multihead Attention with Bias -- Forward.");
  m.def("self_attn_bias_backward", &mha::self_bias::rocblas_gemmex::bwd,
        "Self Multihead Attention with Bias -- Backward.");
  // This reuses the self_attn_bias docstring. This pair differs in needing a Half additive mask
  // with use_mask set, and in a backward that takes bmm1_results and pad_mask.
  m.def("self_attn_bias_additive_mask_forward",
        &mha::self_bias_additive_mask::rocblas_gemmex::fwd,
        "Self Multihead Attention with Bias -- Forward.");
  m.def("self_attn_bias_additive_mask_backward",
        &mha::self_bias_additive_mask::rocblas_gemmex::bwd,
        "Self Multihead Attention with Bias -- Backward.");
  m.def("self_attn_norm_add_forward", &mha::self_norm_add::rocblas_gemmex::fwd,
        "Self Multihead Attention Plus Layer Norm and Residual Add Forward.");
  m.def("self_attn_norm_add_backward", &mha::self_norm_add::rocblas_gemmex::bwd,
        "Self Multihead Attention Plus Layer Norm and Residual Add Backward.");
}
