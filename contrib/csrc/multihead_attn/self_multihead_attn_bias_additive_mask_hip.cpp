// Multi-head self-attention with input and output biases and an fp16
// additive key mask [sequences, L] (required).  In training the mask
// addition, the row softmax and the dropout run as one fused kernel and the
// forward keeps the scaled scores (`bmm1_results`) instead of the
// probabilities; the backward recomputes the probabilities from them and
// the mask in one fused kernel that also undoes the dropout.  Rows of up to
// 2048 keys in training and backward, 1024 in inference.  The steps are the
// attention skeleton's (attention_block_hip.h).
#include <ATen/core/Tensor.h>

#include <vector>

#include "contrib/csrc/multihead_attn/attention_block_hip.h"
#include "contrib/csrc/multihead_attn/multihead_attn.h"

namespace multihead_attn {
namespace self_bias_additive_mask {
namespace rocblas_gemmex {
namespace {

// The GEMM calls, as their error messages quote them.
constexpr GemmCall kInputProjection{
    "hipblasGemmEx(handle, HIPBLAS_OP_T, HIPBLAS_OP_N, output_lin_dim, batches, embed_dim, static_cast<const void*>(&alpha), static_cast<const void*>(input_weights.data_ptr()), HIPBLAS_R_16F, embed_dim, static_cast<const void*>(inputs.data_ptr()), HIPBLAS_R_16F, embed_dim, static_cast<const void*>(&beta_one), q_lin_results_ptr, HIPBLAS_R_16F, output_lin_dim, HIPBLAS_R_32F, HIPBLAS_GEMM_DEFAULT )"};
constexpr GemmCall kOutputProjection{
    "hipblasGemmEx(handle, HIPBLAS_OP_T, HIPBLAS_OP_N, embed_dim, batches, embed_dim, static_cast<const void*>(&alpha), static_cast<const void*>(output_weights.data_ptr()), HIPBLAS_R_16F, embed_dim, static_cast<const void*>(matmul2_results.data_ptr()), HIPBLAS_R_16F, embed_dim, static_cast<const void*>(&beta_one), static_cast<void*>(outputs.data_ptr()), HIPBLAS_R_16F, embed_dim, HIPBLAS_R_32F, HIPBLAS_GEMM_DEFAULT )"};
constexpr GemmCall kContextGrad{
    "hipblasGemmEx(handle, HIPBLAS_OP_N, HIPBLAS_OP_N, embed_dim, batches, embed_dim, static_cast<const void*>(&alpha), static_cast<const void*>(output_weights.data_ptr()), HIPBLAS_R_16F, embed_dim, static_cast<const void*>(output_grads.data_ptr()), HIPBLAS_R_16F, embed_dim, static_cast<const void*>(&beta), static_cast<void*>(output_lin_grads.data_ptr()), HIPBLAS_R_16F, embed_dim, HIPBLAS_R_32F, HIPBLAS_GEMM_DEFAULT )"};
constexpr GemmCall kOutputWeightGrad{
    "hipblasGemmEx(handle, HIPBLAS_OP_N, HIPBLAS_OP_T, embed_dim, embed_dim, batches, static_cast<const void*>(&alpha), static_cast<const void*>(matmul2_results.data_ptr()), HIPBLAS_R_16F, embed_dim, static_cast<const void*>(output_grads.data_ptr()), HIPBLAS_R_16F, embed_dim, static_cast<const void*>(&beta), static_cast<void*>(output_weight_grads.data_ptr()), HIPBLAS_R_16F, embed_dim, HIPBLAS_R_32F, HIPBLAS_GEMM_DEFAULT )"};
constexpr GemmCall kInputGrad{
    "hipblasGemmEx(handle, HIPBLAS_OP_N, HIPBLAS_OP_N, embed_dim, batches, output_lin_dim, static_cast<const void*>(&alpha), static_cast<const void*>(input_weights.data_ptr()), HIPBLAS_R_16F, embed_dim, static_cast<const void*>(input_lin_output_grads.data_ptr()), HIPBLAS_R_16F, output_lin_dim, static_cast<const void*>(&beta), static_cast<void*>(input_grads.data_ptr()), HIPBLAS_R_16F, embed_dim, HIPBLAS_R_32F, HIPBLAS_GEMM_DEFAULT )"};
constexpr GemmCall kInputWeightGrad{
    "hipblasGemmEx(handle, HIPBLAS_OP_N, HIPBLAS_OP_T, embed_dim, output_lin_dim, batches, static_cast<const void*>(&alpha), static_cast<const void*>(inputs.data_ptr()), HIPBLAS_R_16F, embed_dim, static_cast<const void*>(q_lin_grads_ptr), HIPBLAS_R_16F, output_lin_dim, static_cast<const void*>(&beta), static_cast<void*>(input_weight_grads.data_ptr()), HIPBLAS_R_16F, embed_dim, HIPBLAS_R_32F, HIPBLAS_GEMM_DEFAULT )"};

BlockPlan plan(const char* function, const at::Tensor& inputs, const at::Tensor& input_weights,
               const at::Tensor* input_biases) {
  BlockPlan p = self_attention_plan(function, inputs, input_weights,
                                    {kInputProjection, kInputGrad, kInputWeightGrad},
                                    {kOutputProjection, kContextGrad, kOutputWeightGrad},
                                    ScoreMask::kAdditive);
  add_biases(p, input_biases);
  p.dropout = DropoutScheme::kFusedSoftmaxDropout;
  p.scores_name = "bmm1_results";
  return p;
}

}  // namespace

// `use_time_mask` has no effect: the mask is always the additive one.
std::vector<at::Tensor> fwd_cuda(bool use_time_mask, bool is_training, int heads,
                                 const at::Tensor& inputs, const at::Tensor& input_weights,
                                 const at::Tensor& output_weights, const at::Tensor& input_biases,
                                 const at::Tensor& output_biases, const at::Tensor* pad_mask,
                                 float dropout_prob) {
  (void)use_time_mask;
  ForwardArgs args{is_training, heads, &output_weights, pad_mask, dropout_prob};
  args.output_biases = &output_biases;
  return attention_forward(
      plan("self_attn_bias_additive_mask_forward", inputs, input_weights, &input_biases), args);
}

std::vector<at::Tensor> bwd_cuda(int heads, const at::Tensor& output_grads,
                                 const at::Tensor& matmul2_results,
                                 const at::Tensor& dropout_results,
                                 const at::Tensor& bmm1_results, const at::Tensor& pad_mask,
                                 const at::Tensor& input_lin_results, const at::Tensor& inputs,
                                 const at::Tensor& input_weights,
                                 const at::Tensor& output_weights,
                                 const at::Tensor& dropout_mask, float dropout_prob) {
  BackwardArgs args{heads, &output_grads, &matmul2_results, &dropout_results, &bmm1_results,
                    {&input_lin_results}, &output_weights, &dropout_mask, dropout_prob};
  args.mask = &pad_mask;
  return attention_backward(
      plan("self_attn_bias_additive_mask_backward", inputs, input_weights, nullptr), args);
}

}  // namespace rocblas_gemmex
}  // namespace self_bias_additive_mask
}  // namespace multihead_attn
