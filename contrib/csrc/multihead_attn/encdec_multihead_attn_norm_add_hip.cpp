// Pre-normalised encoder-decoder attention: the query input is
// layer-normalised (attention_layer_norm_hip.h) and attends over the raw
// key/value input; the block's output goes through dropout and is added to
// the un-normalised query input.  The backward returns both input
// gradients (the query one through the layer norm plus the incoming
// gradient itself), the layer-norm weight gradients and the three weight
// gradients.  The steps are the attention skeleton's (attention_block_hip.h).
#include <ATen/core/Tensor.h>

#include <vector>

#include "contrib/csrc/multihead_attn/attention_block_hip.h"
#include "contrib/csrc/multihead_attn/multihead_attn.h"

namespace multihead_attn {
namespace encdec_norm_add {
namespace rocblas_gemmex {
namespace {

// The GEMM calls, as their error messages quote them.
constexpr GemmCall kQProjection{
    "hipblasGemmEx(handle, HIPBLAS_OP_T, HIPBLAS_OP_N, output_lin_q_dim, batches_q, embed_dim, static_cast<const void*>(&alpha), static_cast<const void*>(input_weights_q.data_ptr()), HIPBLAS_R_16F , embed_dim, static_cast<const void*>(lyr_nrm_results.data_ptr()), HIPBLAS_R_16F , embed_dim, static_cast<const void*>(&beta), q_lin_results_ptr, HIPBLAS_R_16F , output_lin_q_dim, HIPBLAS_R_32F , HIPBLAS_GEMM_DEFAULT )"};
// Projects the raw key/value input inputs_kv with input_weights_kv into output_lin_kv_dim columns
// over batches_kv rows. Unlike the query projection, it reads no layer-norm result, so only the
// query side is normalised.
constexpr GemmCall kKVProjection{
    "hipblasGemmEx(handle, HIPBLAS_OP_T, HIPBLAS_OP_N, output_lin_kv_dim, batches_kv, embed_dim, static_cast<const void*>(&alpha), static_cast<const void*>(input_weights_kv.data_ptr()), HIPBLAS_R_16F , embed_dim, static_cast<const void*>(inputs_kv.data_ptr()), HIPBLAS_R_16F , embed_dim, static_cast<const void*>(&beta), k_lin_results_ptr, HIPBLAS_R_16F , output_lin_kv_dim, HIPBLAS_R_32F , HIPBLAS_GEMM_DEFAULT )"};
// Output projection: the attention context matmul2_results times output_weights, square in
// embed_dim over batches_q rows, written to output_lin_results. The dropout and the residual add
// follow it.
constexpr GemmCall kOutputProjection{
    "hipblasGemmEx(handle, HIPBLAS_OP_T, HIPBLAS_OP_N, embed_dim, batches_q, embed_dim, static_cast<const void*>(&alpha), static_cast<const void*>(output_weights.data_ptr()), HIPBLAS_R_16F , embed_dim, static_cast<const void*>(matmul2_results.data_ptr()), HIPBLAS_R_16F , embed_dim, static_cast<const void*>(&beta), static_cast<void*>(output_lin_results.data_ptr()), HIPBLAS_R_16F , embed_dim, HIPBLAS_R_32F , HIPBLAS_GEMM_DEFAULT )"};
// Backward of the output projection with respect to its input. It starts from dropout_add_grads,
// the gradient after the dropout-add step, and multiplies it by the untransposed output_weights
// into output_lin_grads.
constexpr GemmCall kContextGrad{
    "hipblasGemmEx(handle, HIPBLAS_OP_N, HIPBLAS_OP_N, embed_dim, batches_q, embed_dim, static_cast<const void*>(&alpha), static_cast<const void*>(output_weights.data_ptr()), HIPBLAS_R_16F , embed_dim, static_cast<const void*>(dropout_add_grads.data_ptr()), HIPBLAS_R_16F , embed_dim, static_cast<const void*>(&beta), static_cast<void*>(output_lin_grads.data_ptr()), HIPBLAS_R_16F , embed_dim, HIPBLAS_R_32F , HIPBLAS_GEMM_DEFAULT )"};
// Output weight gradient: matmul2_results against dropout_add_grads transposed, summed over the
// batches_q rows into an embed_dim by embed_dim result.
constexpr GemmCall kOutputWeightGrad{
    "hipblasGemmEx(handle, HIPBLAS_OP_N, HIPBLAS_OP_T, embed_dim, embed_dim, batches_q, static_cast<const void*>(&alpha), static_cast<const void*>(matmul2_results.data_ptr()), HIPBLAS_R_16F , embed_dim, static_cast<const void*>(dropout_add_grads.data_ptr()), HIPBLAS_R_16F , embed_dim, static_cast<const void*>(&beta), static_cast<void*>(output_weight_grads.data_ptr()), HIPBLAS_R_16F , embed_dim, HIPBLAS_R_32F , HIPBLAS_GEMM_DEFAULT )"};
// Input gradient of the query projection, reduced over output_lin_q_dim into input_lin_q_grads.
// This is the gradient with respect to the layer-normalised query, so it still has to pass back
// through the layer norm.
constexpr GemmCall kQInputGrad{
    "hipblasGemmEx(handle, HIPBLAS_OP_N, HIPBLAS_OP_N, embed_dim, batches_q, output_lin_q_dim, static_cast<const void*>(&alpha), static_cast<const void*>(input_weights_q.data_ptr()), HIPBLAS_R_16F , embed_dim, static_cast<const void*>(q_lin_grads_ptr), HIPBLAS_R_16F , output_lin_q_dim, static_cast<const void*>(&beta), static_cast<void*>(input_lin_q_grads.data_ptr()), HIPBLAS_R_16F , embed_dim, HIPBLAS_R_32F , HIPBLAS_GEMM_DEFAULT )"};
// The query weight gradient reads lyr_nrm_results, which is what the projection actually consumed,
// not inputs_q. Using the raw query here would give the gradient of a different product.
constexpr GemmCall kQWeightGrad{
    "hipblasGemmEx(handle, HIPBLAS_OP_N, HIPBLAS_OP_T, embed_dim, output_lin_q_dim, batches_q, static_cast<const void*>(&alpha), static_cast<const void*>(lyr_nrm_results.data_ptr()), HIPBLAS_R_16F , embed_dim, static_cast<const void*>(q_lin_grads_ptr), HIPBLAS_R_16F , output_lin_q_dim, static_cast<const void*>(&beta), static_cast<void*>(input_weight_q_grads.data_ptr()), HIPBLAS_R_16F , embed_dim, HIPBLAS_R_32F , HIPBLAS_GEMM_DEFAULT )"};
// The key/value input gradient goes straight into input_kv_grads, reduced over output_lin_kv_dim,
// with no layer-norm step after it.
constexpr GemmCall kKVInputGrad{
    "hipblasGemmEx(handle, HIPBLAS_OP_N, HIPBLAS_OP_N, embed_dim, batches_kv, output_lin_kv_dim, static_cast<const void*>(&alpha), static_cast<const void*>(input_weights_kv.data_ptr()), HIPBLAS_R_16F , embed_dim, static_cast<const void*>(k_lin_grads_ptr), HIPBLAS_R_16F , output_lin_kv_dim, static_cast<const void*>(&beta), static_cast<void*>(input_kv_grads.data_ptr()), HIPBLAS_R_16F , embed_dim, HIPBLAS_R_32F , HIPBLAS_GEMM_DEFAULT )"};
// The key/value weight gradient pairs the raw inputs_kv with k_lin_grads_ptr, summed over the
// batches_kv rows.
constexpr GemmCall kKVWeightGrad{
    "hipblasGemmEx(handle, HIPBLAS_OP_N, HIPBLAS_OP_T, embed_dim, output_lin_kv_dim, batches_kv, static_cast<const void*>(&alpha), static_cast<const void*>(inputs_kv.data_ptr()), HIPBLAS_R_16F , embed_dim, static_cast<const void*>(k_lin_grads_ptr), HIPBLAS_R_16F , output_lin_kv_dim, static_cast<const void*>(&beta), static_cast<void*>(input_weight_kv_grads.data_ptr()), HIPBLAS_R_16F , embed_dim, HIPBLAS_R_32F , HIPBLAS_GEMM_DEFAULT )"};

// Builds the plan that both launchers below use. Each triple holds one projection, then its
// input-gradient GEMM, then its weight-gradient GEMM, for the query, key/value and output layers
// in that order. byte_mask_mode turns use_time_mask into the mask mode.
BlockPlan plan(const char* function, const at::Tensor& inputs_q, const at::Tensor& inputs_kv,
               const at::Tensor& input_weights_q, const at::Tensor& input_weights_kv,
               bool use_time_mask) {
  BlockPlan p = encdec_plan(function, inputs_q, inputs_kv, input_weights_q, input_weights_kv,
                            {kQProjection, kQInputGrad, kQWeightGrad},
                            {kKVProjection, kKVInputGrad, kKVWeightGrad},
                            {kOutputProjection, kContextGrad, kOutputWeightGrad},
                            byte_mask_mode(use_time_mask));
  // The one field set beyond what encdec_plan returns. It marks the norm-add path, and because
  // forward and backward both build their plan here, they always agree on it.
  p.norm_add = true;
  return p;
}

}  // namespace

// Gathers the arguments into ForwardArgs and runs the skeleton's attention_forward with this
// file's plan, returning its tensors unchanged.
std::vector<at::Tensor> fwd_cuda(bool use_time_mask, bool is_training, int heads,
                                 const at::Tensor& inputs_q, const at::Tensor& inputs_kv,
                                 const at::Tensor& lyr_nrm_gamma_weights,
                                 const at::Tensor& lyr_nrm_beta_weights,
                                 const at::Tensor& input_weights_q,
                                 const at::Tensor& input_weights_kv,
                                 const at::Tensor& output_weights, const at::Tensor* pad_mask,
                                 float dropout_prob) {
  // ForwardArgs holds pointers to the caller's tensors, so it is only valid for the length of this
  // call. pad_mask stays null when the call has no mask.
  ForwardArgs args{is_training, heads, &output_weights, pad_mask, dropout_prob};
  // Attaching the layer-norm weights is what separates these arguments from the plain
  // encoder-decoder ones. Per the header, empty tensors here mean no affine step.
  args.lyr_nrm_gamma = &lyr_nrm_gamma_weights;
  args.lyr_nrm_beta = &lyr_nrm_beta_weights;
  // The first argument names this launcher in the plan. use_time_mask reaches the plan and nothing
  // else.
  return attention_forward(plan("encdec_multihead_attn_norm_add_forward", inputs_q, inputs_kv,
                                input_weights_q, input_weights_kv, use_time_mask),
                           args);
}

// Packs the saved forward tensors into BackwardArgs, adds the layer-norm and dropout-add tensors,
// then runs attention_backward with a plan built from the same GEMM triples as the forward.
std::vector<at::Tensor> bwd_cuda(
    int heads, const at::Tensor& output_grads, const at::Tensor& matmul2_results,
    const at::Tensor& dropout_results, const at::Tensor& softmax_results,
    const at::Tensor& input_lin_q_results, const at::Tensor& input_lin_kv_results,
    const at::Tensor& lyr_nrm_results, const at::Tensor& lyr_nrm_mean,
    const at::Tensor& lyr_nrm_invvar, const at::Tensor& inputs_q, const at::Tensor& inputs_kv,
    const at::Tensor& lyr_nrm_gamma_weights, const at::Tensor& lyr_nrm_beta_weights,
    const at::Tensor& input_weights_q, const at::Tensor& input_weights_kv,
    const at::Tensor& output_weights, const at::Tensor& dropout_mask,
    const at::Tensor& dropout_add_mask, float dropout_prob) {
  // The two projection results go in as one braced pair, query first and key/value second. As in
  // the forward, the struct holds pointers to the caller's tensors.
  BackwardArgs args{heads, &output_grads, &matmul2_results, &dropout_results, &softmax_results,
                    {&input_lin_q_results, &input_lin_kv_results}, &output_weights,
                    &dropout_mask, dropout_prob};
  // Adds the saved layer-norm output, mean and inverse variance, the layer-norm weights and the
  // dropout-add mask. The backward's layer-norm step and residual-dropout step take these.
  add_norm_add_tensors(args, lyr_nrm_results, lyr_nrm_mean, lyr_nrm_invvar, lyr_nrm_gamma_weights,
                       lyr_nrm_beta_weights, dropout_add_mask);
  // The backward receives no mask argument, so its plan is built with use_time_mask false.
  return attention_backward(plan("encdec_multihead_attn_norm_add_backward", inputs_q, inputs_kv,
                                 input_weights_q, input_weights_kv, false),
                            args);
}

}  // namespace rocblas_gemmex
}  // namespace encdec_norm_add
}  // namespace multihead_attn
