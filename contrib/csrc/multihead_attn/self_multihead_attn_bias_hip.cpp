// Multi-head self-attention with a bias on the input projection and one on
// the output projection: each projection buffer starts as the broadcast
// bias and its GEMM accumulates onto it (beta 1).  Training drops the
// probabilities with PyTorch's fused dropout; the backward undoes it inside
// the fused masked-scale softmax backward and returns the bias gradients
// as column sums.  The steps are the attention skeleton's
// (attention_block_hip.h).
#include <ATen/core/Tensor.h>

#include <vector>

#include "contrib/csrc/multihead_attn/attention_block_hip.h"
#include "contrib/csrc/multihead_attn/multihead_attn.h"

namespace multihead_attn {
namespace self_bias {
namespace rocblas_gemmex {
namespace {

// The GEMM calls, as their error messages quote them.
constexpr GemmCall kInputProjection{
    "hipblasGemmEx(handle, HIPBLAS_OP_T, HIPBLAS_OP_N, output_lin_dim, batches, embed_dim, static_cast<const void*>(&alpha), static_cast<const void*>(input_weights.data_ptr()), HIPBLAS_R_16F, embed_dim, static_cast<const void*>(inputs.data_ptr()), HIPBLAS_R_16F, embed_dim, static_cast<const void*>(&beta_one), q_lin_results_ptr, HIPBLAS_R_16F, output_lin_dim, HIPBLAS_R_32F, HIPBLAS_GEMM_DEFAULT )"};
// Quoted with beta_one, so outputs already holding the output bias is accumulated onto rather than
// overwritten. The quoted call multiplies matmul2_results by the transposed output_weights over
// embed_dim rows and batches columns.
constexpr GemmCall kOutputProjection{
    "hipblasGemmEx(handle, HIPBLAS_OP_T, HIPBLAS_OP_N, embed_dim, batches, embed_dim, static_cast<const void*>(&alpha), static_cast<const void*>(output_weights.data_ptr()), HIPBLAS_R_16F, embed_dim, static_cast<const void*>(matmul2_results.data_ptr()), HIPBLAS_R_16F, embed_dim, static_cast<const void*>(&beta_one), static_cast<void*>(outputs.data_ptr()), HIPBLAS_R_16F, embed_dim, HIPBLAS_R_32F, HIPBLAS_GEMM_DEFAULT )"};
// The gradient GEMMs are quoted with beta instead of beta_one, since their destinations hold no
// bias to add to.
constexpr GemmCall kContextGrad{
    "hipblasGemmEx(handle, HIPBLAS_OP_N, HIPBLAS_OP_N, embed_dim, batches, embed_dim, static_cast<const void*>(&alpha), static_cast<const void*>(output_weights.data_ptr()), HIPBLAS_R_16F, embed_dim, static_cast<const void*>(output_grads.data_ptr()), HIPBLAS_R_16F, embed_dim, static_cast<const void*>(&beta), static_cast<void*>(output_lin_grads.data_ptr()), HIPBLAS_R_16F, embed_dim, HIPBLAS_R_32F, HIPBLAS_GEMM_DEFAULT )"};
// The output weight gradient is quoted as an embed_dim by embed_dim product summed over batches,
// from matmul2_results and output_grads.
constexpr GemmCall kOutputWeightGrad{
    "hipblasGemmEx(handle, HIPBLAS_OP_N, HIPBLAS_OP_T, embed_dim, embed_dim, batches, static_cast<const void*>(&alpha), static_cast<const void*>(matmul2_results.data_ptr()), HIPBLAS_R_16F, embed_dim, static_cast<const void*>(output_grads.data_ptr()), HIPBLAS_R_16F, embed_dim, static_cast<const void*>(&beta), static_cast<void*>(output_weight_grads.data_ptr()), HIPBLAS_R_16F, embed_dim, HIPBLAS_R_32F, HIPBLAS_GEMM_DEFAULT )"};
// Quoted with output_lin_dim as the inner size: the gradient flows from the projected width back
// to embed_dim.
constexpr GemmCall kInputGrad{
    "hipblasGemmEx(handle, HIPBLAS_OP_N, HIPBLAS_OP_N, embed_dim, batches, output_lin_dim, static_cast<const void*>(&alpha), static_cast<const void*>(input_weights.data_ptr()), HIPBLAS_R_16F, embed_dim, static_cast<const void*>(input_lin_output_grads.data_ptr()), HIPBLAS_R_16F, output_lin_dim, static_cast<const void*>(&beta), static_cast<void*>(input_grads.data_ptr()), HIPBLAS_R_16F, embed_dim, HIPBLAS_R_32F, HIPBLAS_GEMM_DEFAULT )"};
// The input weight gradient reads q_lin_grads_ptr across output_lin_dim columns and sums over
// batches.
constexpr GemmCall kInputWeightGrad{
    "hipblasGemmEx(handle, HIPBLAS_OP_N, HIPBLAS_OP_T, embed_dim, output_lin_dim, batches, static_cast<const void*>(&alpha), static_cast<const void*>(inputs.data_ptr()), HIPBLAS_R_16F, embed_dim, static_cast<const void*>(q_lin_grads_ptr), HIPBLAS_R_16F, output_lin_dim, static_cast<const void*>(&beta), static_cast<void*>(input_weight_grads.data_ptr()), HIPBLAS_R_16F, embed_dim, HIPBLAS_R_32F, HIPBLAS_GEMM_DEFAULT )"};

// Builds one plan shared by forward and backward. The forward supplies the input biases and the
// time-mask flag. The backward passes nullptr and false, so mask mode and biases come from the
// forward-only arguments.
BlockPlan plan(const char* function, const at::Tensor& inputs, const at::Tensor& input_weights,
               const at::Tensor* input_biases, bool use_time_mask) {
  // The first triple holds the input-side GEMM descriptions and the second the output-side ones.
  // The mask mode is picked from the Byte-mask modes by use_time_mask.
  BlockPlan p = self_attention_plan(function, inputs, input_weights,
                                    {kInputProjection, kInputGrad, kInputWeightGrad},
                                    {kOutputProjection, kContextGrad, kOutputWeightGrad},
                                    byte_mask_mode(use_time_mask));
  add_biases(p, input_biases);
  // kFusedOperator here, unlike the additive-mask bias variant, which sets kFusedSoftmaxDropout
  // and renames scores_name. This plan leaves scores_name as self_attention_plan set it.
  p.dropout = DropoutScheme::kFusedOperator;
  return p;
}

}  // namespace

// use_time_mask only selects the mask mode in plan(). pad_mask may be null when the frontend got
// use_mask false.
std::vector<at::Tensor> fwd_cuda(bool use_time_mask, bool is_training, int heads,
                                 const at::Tensor& inputs, const at::Tensor& input_weights,
                                 const at::Tensor& output_weights, const at::Tensor& input_biases,
                                 const at::Tensor& output_biases, const at::Tensor* pad_mask,
                                 float dropout_prob) {
  // Brace-initialised in field order: training flag, head count, output weights, optional mask and
  // dropout probability.
  ForwardArgs args{is_training, heads, &output_weights, pad_mask, dropout_prob};
  // output_biases is not part of the brace list, so it is set after construction. It points at the
  // caller's tensor, which lives through the attention_forward call.
  args.output_biases = &output_biases;
  return attention_forward(
      plan("self_attn_bias_forward", inputs, input_weights, &input_biases, use_time_mask), args);
}

std::vector<at::Tensor> bwd_cuda(int heads, const at::Tensor& output_grads,
                                 const at::Tensor& matmul2_results,
                                 const at::Tensor& dropout_results,
                                 const at::Tensor& softmax_results,
                                 const at::Tensor& input_lin_results, const at::Tensor& inputs,
                                 const at::Tensor& input_weights,
                                 const at::Tensor& output_weights,
                                 const at::Tensor& dropout_mask, float dropout_prob) {
  // BackwardArgs is built inline with a one-element list holding input_lin_results. Its mask field
  // is not set here, which the additive-mask variant sets explicitly.
  return attention_backward(plan("self_attn_bias_backward", inputs, input_weights, nullptr, false),
                            {heads, &output_grads, &matmul2_results, &dropout_results,
                             &softmax_results, {&input_lin_results}, &output_weights,
                             &dropout_mask, dropout_prob});
}

}  // namespace rocblas_gemmex
}  // namespace self_bias
}  // namespace multihead_attn
