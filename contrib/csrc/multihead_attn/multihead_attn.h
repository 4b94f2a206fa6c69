// The launchers of the attention module, as its frontends call them
// (multihead_attn_frontend_hip.cpp).  A mask arrives as a pointer to its
// tensor, null when the call has none; every launcher checks its arguments
// (sizes against each other, devices, contiguity, element types, heads,
// lengths, probabilities) before any work.
#pragma once

#include <ATen/core/Tensor.h>

#include <vector>

namespace multihead_attn {

namespace fused_softmax {
namespace additive_mask_softmax_dropout {
// pad_mask: fp16 [sequences, L], added to the scores.
std::vector<at::Tensor> fwd_cuda(bool is_training, int heads, const at::Tensor& input,
                                 const at::Tensor* pad_mask, float dropout_prob);
// Takes the softmax results and dropout mask that the forward returns third and second. It writes
// the gradient into output_grads in place and returns that tensor. It has no mask argument, and
// any heads value is accepted.
at::Tensor bwd_cuda(int heads, const at::Tensor& output_grads, const at::Tensor& softmax_results,
                    const at::Tensor& dropout_mask, float dropout_prob);
}  // namespace additive_mask_softmax_dropout

namespace mask_softmax_dropout {
// pad_mask / padding_mask: uint8 [sequences, L], 1 masks a key position.
std::vector<at::Tensor> fwd_cuda(bool is_training, int heads, const at::Tensor& input,
                                 const at::Tensor* pad_mask, float dropout_prob);
// padding_mask may be null. When given, it is uint8 or bool with sizes [attn_batches / heads, L],
// and heads must divide attn_batches in every case.
at::Tensor bwd_cuda(int heads, const at::Tensor& output_grads, const at::Tensor& softmax_results,
                    const at::Tensor& dropout_mask, const at::Tensor* padding_mask,
                    float dropout_prob);
}  // namespace mask_softmax_dropout
}  // namespace fused_softmax

namespace encdec {
namespace rocblas_gemmex {
// Takes the query and key/value inputs with separate input weights. Compared with the norm-add
// variant, it has no layer-norm weights.
std::vector<at::Tensor> fwd_cuda(bool use_time_mask, bool is_training, int heads,
                                 const at::Tensor& inputs_q, const at::Tensor& inputs_kv,
                                 const at::Tensor& input_weights_q,
                                 const at::Tensor& input_weights_kv,
                                 const at::Tensor& output_weights, const at::Tensor* pad_mask,
                                 float dropout_prob);
// The query and key/value projection results come as two separate tensors. No layer-norm or
// dropout-add tensors are taken.
std::vector<at::Tensor> bwd_cuda(
    int heads, const at::Tensor& output_grads, const at::Tensor& matmul2_results,
    const at::Tensor& dropout_results, const at::Tensor& softmax_results,
    const at::Tensor& input_lin_q_results, const at::Tensor& input_lin_kv_results,
    const at::Tensor& inputs_q, const at::Tensor& inputs_kv, const at::Tensor& input_weights_q,
    const at::Tensor& input_weights_kv, const at::Tensor& output_weights,
    const at::Tensor& dropout_mask, float dropout_prob);
}  // namespace rocblas_gemmex
}  // namespace encdec

namespace self {
namespace rocblas_gemmex {
// A single input and a single input_weights tensor stand where the encoder-decoder variant takes
// query and key/value pairs.
std::vector<at::Tensor> fwd_cuda(bool use_time_mask, bool is_training, int heads,
                                 const at::Tensor& inputs, const at::Tensor& input_weights,
                                 const at::Tensor& output_weights, const at::Tensor* pad_mask,
                                 float dropout_prob);
// Takes one input_lin_results where the encoder-decoder backward takes two.
std::vector<at::Tensor> bwd_cuda(int heads, const at::Tensor& output_grads,
                                 const at::Tensor& matmul2_results,
                                 const at::Tensor& dropout_results,
                                 const at::Tensor& softmax_results,
                                 const at::Tensor& input_lin_results, const at::Tensor& inputs,
                                 const at::Tensor& input_weights,
                                 const at::Tensor& output_weights,
                                 const at::Tensor& dropout_mask, float dropout_prob);
}  // namespace rocblas_gemmex
}  // namespace self

namespace encdec_norm_add {
namespace rocblas_gemmex {
// lyr_nrm_gamma_weights / lyr_nrm_beta_weights: [embed_dim] fp16, or empty
// tensors for no affine step (it runs only when both are given).
std::vector<at::Tensor> fwd_cuda(bool use_time_mask, bool is_training, int heads,
                                 const at::Tensor& inputs_q, const at::Tensor& inputs_kv,
                                 const at::Tensor& lyr_nrm_gamma_weights,
                                 const at::Tensor& lyr_nrm_beta_weights,
                                 const at::Tensor& input_weights_q,
                                 const at::Tensor& input_weights_kv,
                                 const at::Tensor& output_weights, const at::Tensor* pad_mask,
                                 float dropout_prob);
// Beyond the plain encoder-decoder backward, takes the saved layer-norm output, mean and inverse
// variance, the layer-norm weights and dropout_add_mask. Its plan is built with use_time_mask
// false.
std::vector<at::Tensor> bwd_cuda(
    int heads, const at::Tensor& output_grads, const at::Tensor& matmul2_results,
    const at::Tensor& dropout_results, const at::Tensor& softmax_results,
    const at::Tensor& input_lin_q_results, const at::Tensor& input_lin_kv_results,
    const at::Tensor& lyr_nrm_results, const at::Tensor& lyr_nrm_mean,
    const at::Tensor& lyr_nrm_invvar, const at::Tensor& inputs_q, const at::Tensor& inputs_kv,
    const at::Tensor& lyr_nrm_gamma_weights, const at::Tensor& lyr_nrm_beta_weights,
    const at::Tensor& input_weights_q, const at::Tensor& input_weights_kv,
    const at::Tensor& output_weights, const at::Tensor& dropout_mask,
    const at::Tensor& dropout_add_mask, float dropout_prob);
}  // namespace rocblas_gemmex
}  // namespace encdec_norm_add

namespace self_bias {
namespace rocblas_gemmex {
// input_biases broadcast to [L, S, 3 * embed_dim], output_biases to [L, S, embed_dim].
std::vector<at::Tensor> fwd_cuda(bool use_time_mask, bool is_training, int heads,
                                 const at::Tensor& inputs, const at::Tensor& input_weights,
                                 const at::Tensor& output_weights, const at::Tensor& input_biases,
                                 const at::Tensor& output_biases, const at::Tensor* pad_mask,
                                 float dropout_prob);
// Takes no bias tensors. Its arguments are the same as the plain self-attention backward's.
std::vector<at::Tensor> bwd_cuda(int heads, const at::Tensor& output_grads,
                                 const at::Tensor& matmul2_results,
                                 const at::Tensor& dropout_results,
                                 const at::Tensor& softmax_results,
                                 const at::Tensor& input_lin_results, const at::Tensor& inputs,
                                 const at::Tensor& input_weights,
                                 const at::Tensor& output_weights,
                                 const at::Tensor& dropout_mask, float dropout_prob);
}  // namespace rocblas_gemmex
}  // namespace self_bias

namespace self_bias_additive_mask {
namespace rocblas_gemmex {
// pad_mask: fp16 [sequences, L], added to the scores (required).
std::vector<at::Tensor> fwd_cuda(bool use_time_mask, bool is_training, int heads,
                                 const at::Tensor& inputs, const at::Tensor& input_weights,
                                 const at::Tensor& output_weights, const at::Tensor& input_biases,
                                 const at::Tensor& output_biases, const at::Tensor* pad_mask,
                                 float dropout_prob);
// Takes bmm1_results and a pad_mask passed by reference (never null) where the other backwards
// take softmax_results.
std::vector<at::Tensor> bwd_cuda(int heads, const at::Tensor& output_grads,
                                 const at::Tensor& matmul2_results,
                                 const at::Tensor& dropout_results,
                                 const at::Tensor& bmm1_results, const at::Tensor& pad_mask,
                                 const at::Tensor& input_lin_results, const at::Tensor& inputs,
                                 const at::Tensor& input_weights,
                                 const at::Tensor& output_weights,
                                 const at::Tensor& dropout_mask, float dropout_prob);
}  // namespace rocblas_gemmex
}  // namespace self_bias_additive_mask

namespace self_norm_add {
namespace rocblas_gemmex {
// Layer-norm weights as for encdec_norm_add.
std::vector<at::Tensor> fwd_cuda(bool use_time_mask, bool is_training, int heads,
                                 const at::Tensor& inputs,
                                 const at::Tensor& lyr_nrm_gamma_weights,
                                 const at::Tensor& lyr_nrm_beta_weights,
                                 const at::Tensor& input_weights,
                                 const at::Tensor& output_weights, const at::Tensor* pad_mask,
                                 float dropout_prob);
// Self-attention counterpart of the encdec_norm_add backward: one input and one projection result,
// plus the layer-norm tensors and dropout_add_mask.
std::vector<at::Tensor> bwd_cuda(
    int heads, const at::Tensor& output_grads, const at::Tensor& matmul2_results,
    const at::Tensor& dropout_results, const at::Tensor& softmax_results,
    const at::Tensor& input_lin_results, const at::Tensor& lyr_nrm_results,
    const at::Tensor& lyr_nrm_mean, const at::Tensor& lyr_nrm_invvar, const at::Tensor& inputs,
    const at::Tensor& lyr_nrm_gamma_weights, const at::Tensor& lyr_nrm_beta_weights,
    const at::Tensor& input_weights, const at::Tensor& output_weights,
    const at::Tensor& dropout_mask, const at::Tensor& dropout_add_mask, float dropout_prob);
}  // namespace rocblas_gemmex
}  // namespace self_norm_add

}  // namespace multihead_attn
