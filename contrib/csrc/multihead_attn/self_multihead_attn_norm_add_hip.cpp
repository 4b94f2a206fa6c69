// Pre-normalised multi-head self-attention: the input is layer-normalised
// (attention_layer_norm_hip.h), goes through self-attention without biases,
// and the block's output goes through dropout and is added to the
// un-normalised input (the residual).  The backward returns the input
// gradient (the layer-norm gradient plus the incoming gradient itself) and
// the layer-norm weight gradients.  The steps are the attention skeleton's
// (attention_block_hip.h).
#include <ATen/core/Tensor.h>

#include <vector>

#include "contrib/csrc/multihead_attn/attention_block_hip.h"
#include "contrib/csrc/multihead_attn/multihead_attn.h"

namespace multihead_attn {
namespace self_norm_add {
namespace rocblas_gemmex {
namespace {

// The GEMM calls, as their error messages quote them.
constexpr GemmCall kInputProjection{
    "hipblasGemmEx(handle, HIPBLAS_OP_T, HIPBLAS_OP_N, output_lin_dim, batches, embed_dim, static_cast<const void*>(&alpha), static_cast<const void*>(input_weights.data_ptr()), HIPBLAS_R_16F , embed_dim, static_cast<const void*>(lyr_nrm_results.data_ptr()), HIPBLAS_R_16F , embed_dim, static_cast<const void*>(&beta), q_lin_results_ptr, HIPBLAS_R_16F , output_lin_dim, HIPBLAS_R_32F , HIPBLAS_GEMM_DEFAULT )"};
// Quotes the output projection: the transposed output weights times the per-head context
// (matmul2_results), an embed_dim by batches product with no bias term, accumulated in fp32 and
// stored as fp16.
constexpr GemmCall kOutputProjection{
    "hipblasGemmEx(handle, HIPBLAS_OP_T, HIPBLAS_OP_N, embed_dim, batches, embed_dim, static_cast<const void*>(&alpha), static_cast<const void*>(output_weights.data_ptr()), HIPBLAS_R_16F , embed_dim, static_cast<const void*>(matmul2_results.data_ptr()), HIPBLAS_R_16F , embed_dim, static_cast<const void*>(&beta), static_cast<void*>(output_lin_results.data_ptr()), HIPBLAS_R_16F , embed_dim, HIPBLAS_R_32F , HIPBLAS_GEMM_DEFAULT )"};
// Quotes the backward through the output projection, which starts from dropout_add_grads, the
// incoming gradient after the residual dropout mask, and multiplies it by the untransposed output
// weights to give output_lin_grads.
constexpr GemmCall kContextGrad{
    "hipblasGemmEx(handle, HIPBLAS_OP_N, HIPBLAS_OP_N, embed_dim, batches, embed_dim, static_cast<const void*>(&alpha), static_cast<const void*>(output_weights.data_ptr()), HIPBLAS_R_16F , embed_dim, static_cast<const void*>(dropout_add_grads.data_ptr()), HIPBLAS_R_16F , embed_dim, static_cast<const void*>(&beta), static_cast<void*>(output_lin_grads.data_ptr()), HIPBLAS_R_16F , embed_dim, HIPBLAS_R_32F , HIPBLAS_GEMM_DEFAULT )"};
// Quotes the output weight gradient, whose inner dimension is batches, so the embed_dim by
// embed_dim result sums matmul2_results times dropout_add_grads over every token.
constexpr GemmCall kOutputWeightGrad{
    "hipblasGemmEx(handle, HIPBLAS_OP_N, HIPBLAS_OP_T, embed_dim, embed_dim, batches, static_cast<const void*>(&alpha), static_cast<const void*>(matmul2_results.data_ptr()), HIPBLAS_R_16F , embed_dim, static_cast<const void*>(dropout_add_grads.data_ptr()), HIPBLAS_R_16F , embed_dim, static_cast<const void*>(&beta), static_cast<void*>(output_weight_grads.data_ptr()), HIPBLAS_R_16F , embed_dim, HIPBLAS_R_32F , HIPBLAS_GEMM_DEFAULT )"};
// Quotes the backward through the input projection: q_lin_grads, with output_lin_dim rows, goes
// back through input_weights to input_lin_grads. Because kInputProjection read lyr_nrm_results,
// this is the gradient with respect to the normalised input, not yet the raw input.
constexpr GemmCall kInputGrad{
    "hipblasGemmEx(handle, HIPBLAS_OP_N, HIPBLAS_OP_N, embed_dim, batches, output_lin_dim, static_cast<const void*>(&alpha), static_cast<const void*>(input_weights.data_ptr()), HIPBLAS_R_16F , embed_dim, static_cast<const void*>(q_lin_grads_ptr), HIPBLAS_R_16F , output_lin_dim, static_cast<const void*>(&beta), static_cast<void*>(input_lin_grads.data_ptr()), HIPBLAS_R_16F , embed_dim, HIPBLAS_R_32F , HIPBLAS_GEMM_DEFAULT )"};
// Quotes the input weight gradient, which pairs q_lin_grads with lyr_nrm_results rather than the
// raw inputs, because the forward projected the normalised input.
constexpr GemmCall kInputWeightGrad{
    "hipblasGemmEx(handle, HIPBLAS_OP_N, HIPBLAS_OP_T, embed_dim, output_lin_dim, batches, static_cast<const void*>(&alpha), static_cast<const void*>(lyr_nrm_results.data_ptr()), HIPBLAS_R_16F , embed_dim, static_cast<const void*>(q_lin_grads_ptr), HIPBLAS_R_16F , output_lin_dim, static_cast<const void*>(&beta), static_cast<void*>(input_weight_grads.data_ptr()), HIPBLAS_R_16F , embed_dim, HIPBLAS_R_32F , HIPBLAS_GEMM_DEFAULT )"};

// Builds the one plan that both fwd_cuda and bwd_cuda run, so the two directions describe the same
// GEMMs and mask mode.
BlockPlan plan(const char* function, const at::Tensor& inputs, const at::Tensor& input_weights,
               bool use_time_mask) {
  // Hands the self-attention skeleton the input-side calls in the order projection, data gradient,
  // weight gradient, and the output-side calls in the same order.
  BlockPlan p = self_attention_plan(function, inputs, input_weights,
                                    {kInputProjection, kInputGrad, kInputWeightGrad},
                                    {kOutputProjection, kContextGrad, kOutputWeightGrad},
                                    byte_mask_mode(use_time_mask));
  // Only this field differs from the plain self-attention plan; it marks the plan as the norm-add
  // variant.
  p.norm_add = true;
  return p;
}

}  // namespace

// Forward entry: packs the arguments, builds the plan under the forward's function name and
// returns whatever attention_forward returns.
std::vector<at::Tensor> fwd_cuda(bool use_time_mask, bool is_training, int heads,
                                 const at::Tensor& inputs,
                                 const at::Tensor& lyr_nrm_gamma_weights,
                                 const at::Tensor& lyr_nrm_beta_weights,
                                 const at::Tensor& input_weights,
                                 const at::Tensor& output_weights, const at::Tensor* pad_mask,
                                 float dropout_prob) {
  ForwardArgs args{is_training, heads, &output_weights, pad_mask, dropout_prob};
  // The layer-norm weights are not among the aggregate's leading fields, so they are set by name
  // after construction. The pointers refer to the caller's tensors and are only used during this
  // call.
  args.lyr_nrm_gamma = &lyr_nrm_gamma_weights;
  args.lyr_nrm_beta = &lyr_nrm_beta_weights;
  return attention_forward(plan("self_attn_norm_add_forward", inputs, input_weights, use_time_mask),
                           args);
}

// Backward entry: takes the tensors the forward saved, together with the layer-norm statistics and
// both dropout masks.
std::vector<at::Tensor> bwd_cuda(
    int heads, const at::Tensor& output_grads, const at::Tensor& matmul2_results,
    const at::Tensor& dropout_results, const at::Tensor& softmax_results,
    const at::Tensor& input_lin_results, const at::Tensor& lyr_nrm_results,
    const at::Tensor& lyr_nrm_mean, const at::Tensor& lyr_nrm_invvar, const at::Tensor& inputs,
    const at::Tensor& lyr_nrm_gamma_weights, const at::Tensor& lyr_nrm_beta_weights,
    const at::Tensor& input_weights, const at::Tensor& output_weights,
    const at::Tensor& dropout_mask, const at::Tensor& dropout_add_mask, float dropout_prob) {
  // The braces hold the single input-projection result, since self-attention has one projected
  // input.
  BackwardArgs args{heads, &output_grads, &matmul2_results, &dropout_results, &softmax_results,
                    {&input_lin_results}, &output_weights, &dropout_mask, dropout_prob};
  // Attaches what only the norm-add backward needs: the saved layer-norm output, mean and inverse
  // variance, the layer-norm weights and the residual's dropout mask.
  add_norm_add_tensors(args, lyr_nrm_results, lyr_nrm_mean, lyr_nrm_invvar, lyr_nrm_gamma_weights,
                       lyr_nrm_beta_weights, dropout_add_mask);
  // The time-mask choice is fixed to false because bwd_cuda receives no mask flag, so the
  // forward's choice does not reach the backward plan.
  return attention_backward(plan("self_attn_norm_add_backward", inputs, input_weights, false),
                            args);
}

}  // namespace rocblas_gemmex
}  // namespace self_norm_add
}  // namespace multihead_attn
