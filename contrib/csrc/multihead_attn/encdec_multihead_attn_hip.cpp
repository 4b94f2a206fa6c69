// Multi-head encoder-decoder attention: queries from one sequence-first
// input, keys and values from another (of its own length); Q is projected
// alone, K and V together (interleaved per head: K, V of head 0, then of
// head 1, ...); the rest as in self-attention, through the attention
// skeleton (attention_block_hip.h).  Both input gradients and both input
// weight gradients come back.
#include <ATen/core/Tensor.h>

#include <vector>

#include "contrib/csrc/multihead_attn/attention_block_hip.h"
#include "contrib/csrc/multihead_attn/multihead_attn.h"

namespace multihead_attn {
namespace encdec {
namespace rocblas_gemmex {
namespace {

// The GEMM calls, as their error messages quote them.
constexpr GemmCall kQProjection{
    "hipblasGemmEx(handle, HIPBLAS_OP_T, HIPBLAS_OP_N, output_lin_q_dim, batches_q, embed_dim, static_cast<const void*>(&alpha), static_cast<const void*>(input_weights_q.data_ptr()), HIPBLAS_R_16F, embed_dim, static_cast<const void*>(inputs_q.data_ptr()), HIPBLAS_R_16F, embed_dim, static_cast<const void*>(&beta), q_lin_results_ptr, HIPBLAS_R_16F, output_lin_q_dim, HIPBLAS_R_32F, HIPBLAS_GEMM_DEFAULT )"};
// The K and V projection (T, N) of inputs_kv, output_lin_kv_dim wide, into the buffer that holds K
// and V interleaved per head; batches_kv counts the key-side tokens, so its rows follow the key
// length, not the query length. Like every GemmCall here, the string is only the text an error
// message quotes; the skeleton makes the call.
constexpr GemmCall kKVProjection{
    "hipblasGemmEx(handle, HIPBLAS_OP_T, HIPBLAS_OP_N, output_lin_kv_dim, batches_kv, embed_dim, static_cast<const void*>(&alpha), static_cast<const void*>(input_weights_kv.data_ptr()), HIPBLAS_R_16F, embed_dim, static_cast<const void*>(inputs_kv.data_ptr()), HIPBLAS_R_16F, embed_dim, static_cast<const void*>(&beta), k_lin_results_ptr, HIPBLAS_R_16F, output_lin_kv_dim, HIPBLAS_R_32F, HIPBLAS_GEMM_DEFAULT )"};
// Output projection (T, N): outputs = context (matmul2_results) · output_weightsᵀ over the
// batches_q query tokens, since the context has the query length.
constexpr GemmCall kOutputProjection{
    "hipblasGemmEx(handle, HIPBLAS_OP_T, HIPBLAS_OP_N, embed_dim, batches_q, embed_dim, static_cast<const void*>(&alpha), static_cast<const void*>(output_weights.data_ptr()), HIPBLAS_R_16F, embed_dim, static_cast<const void*>(matmul2_results.data_ptr()), HIPBLAS_R_16F, embed_dim, static_cast<const void*>(&beta), static_cast<void*>(outputs.data_ptr()), HIPBLAS_R_16F, embed_dim, HIPBLAS_R_32F, HIPBLAS_GEMM_DEFAULT )"};
// Backward step 5, the context gradient (N, N): output_grads times output_weights untransposed,
// embed_dim wide for each query token.
constexpr GemmCall kContextGrad{
    "hipblasGemmEx(handle, HIPBLAS_OP_N, HIPBLAS_OP_N, embed_dim, batches_q, embed_dim, static_cast<const void*>(&alpha), static_cast<const void*>(output_weights.data_ptr()), HIPBLAS_R_16F, embed_dim, static_cast<const void*>(output_grads.data_ptr()), HIPBLAS_R_16F, embed_dim, static_cast<const void*>(&beta), static_cast<void*>(output_lin_grads.data_ptr()), HIPBLAS_R_16F, embed_dim, HIPBLAS_R_32F, HIPBLAS_GEMM_DEFAULT )"};
// Output weight gradient (N, T): the inner dimension is batches_q, so the product sums context ⊗
// output gradient over every query token into one [embed_dim, embed_dim] result.
constexpr GemmCall kOutputWeightGrad{
    "hipblasGemmEx(handle, HIPBLAS_OP_N, HIPBLAS_OP_T, embed_dim, embed_dim, batches_q, static_cast<const void*>(&alpha), static_cast<const void*>(matmul2_results.data_ptr()), HIPBLAS_R_16F, embed_dim, static_cast<const void*>(output_grads.data_ptr()), HIPBLAS_R_16F, embed_dim, static_cast<const void*>(&beta), static_cast<void*>(output_weight_grads.data_ptr()), HIPBLAS_R_16F, embed_dim, HIPBLAS_R_32F, HIPBLAS_GEMM_DEFAULT )"};
// Q input gradient (N, N): the reduction runs over output_lin_q_dim, the width of the Q projection
// buffer's gradient, giving embed_dim values per query token.
constexpr GemmCall kQInputGrad{
    "hipblasGemmEx(handle, HIPBLAS_OP_N, HIPBLAS_OP_N, embed_dim, batches_q, output_lin_q_dim, static_cast<const void*>(&alpha), static_cast<const void*>(input_weights_q.data_ptr()), HIPBLAS_R_16F, embed_dim, static_cast<const void*>(q_lin_grads_ptr), HIPBLAS_R_16F, output_lin_q_dim, static_cast<const void*>(&beta), static_cast<void*>(input_q_grads.data_ptr()), HIPBLAS_R_16F, embed_dim, HIPBLAS_R_32F, HIPBLAS_GEMM_DEFAULT )"};
// Q weight gradient (N, T), summed over the batches_q query tokens.
constexpr GemmCall kQWeightGrad{
    "hipblasGemmEx(handle, HIPBLAS_OP_N, HIPBLAS_OP_T, embed_dim, output_lin_q_dim, batches_q, static_cast<const void*>(&alpha), static_cast<const void*>(inputs_q.data_ptr()), HIPBLAS_R_16F, embed_dim, static_cast<const void*>(q_lin_grads_ptr), HIPBLAS_R_16F, output_lin_q_dim, static_cast<const void*>(&beta), static_cast<void*>(input_weight_q_grads.data_ptr()), HIPBLAS_R_16F, embed_dim, HIPBLAS_R_32F, HIPBLAS_GEMM_DEFAULT )"};
// K/V input gradient: the same shape of call as the Q one, but with 2 x embed_dim of K and V
// gradient per key token and batches_kv rows.
constexpr GemmCall kKVInputGrad{
    "hipblasGemmEx(handle, HIPBLAS_OP_N, HIPBLAS_OP_N, embed_dim, batches_kv, output_lin_kv_dim, static_cast<const void*>(&alpha), static_cast<const void*>(input_weights_kv.data_ptr()), HIPBLAS_R_16F, embed_dim, static_cast<const void*>(k_lin_grads_ptr), HIPBLAS_R_16F, output_lin_kv_dim, static_cast<const void*>(&beta), static_cast<void*>(input_kv_grads.data_ptr()), HIPBLAS_R_16F, embed_dim, HIPBLAS_R_32F, HIPBLAS_GEMM_DEFAULT )"};
// K/V weight gradient (N, T), summed over the batches_kv key tokens into [output_lin_kv_dim,
// embed_dim].
constexpr GemmCall kKVWeightGrad{
    "hipblasGemmEx(handle, HIPBLAS_OP_N, HIPBLAS_OP_T, embed_dim, output_lin_kv_dim, batches_kv, static_cast<const void*>(&alpha), static_cast<const void*>(inputs_kv.data_ptr()), HIPBLAS_R_16F, embed_dim, static_cast<const void*>(k_lin_grads_ptr), HIPBLAS_R_16F, output_lin_kv_dim, static_cast<const void*>(&beta), static_cast<void*>(input_weight_kv_grads.data_ptr()), HIPBLAS_R_16F, embed_dim, HIPBLAS_R_32F, HIPBLAS_GEMM_DEFAULT )"};

// The plan lists the Q projection first and the K/V projection second. That order fixes the order
// of the projection buffers in the forward results and of the gradients in the backward results.
BlockPlan plan(const char* function, const at::Tensor& inputs_q, const at::Tensor& inputs_kv,
               const at::Tensor& input_weights_q, const at::Tensor& input_weights_kv,
               bool use_time_mask) {
  // Each brace list fills a ProjectionCalls or OutputCalls in field order: forward, then the input
  // (or context) gradient, then the weight gradient.
  return encdec_plan(function, inputs_q, inputs_kv, input_weights_q, input_weights_kv,
                     {kQProjection, kQInputGrad, kQWeightGrad},
                     {kKVProjection, kKVInputGrad, kKVWeightGrad},
                     {kOutputProjection, kContextGrad, kOutputWeightGrad},
                     byte_mask_mode(use_time_mask));
}

}  // namespace

// Returns the Q buffer, the K/V buffer, softmax_results, dropout_results, dropout_mask,
// matmul2_results and outputs. pad_mask is a [q_len, k_len] time mask with use_time_mask, a
// [sequences, k_len] padding mask otherwise, or null for none.
std::vector<at::Tensor> fwd_cuda(bool use_time_mask, bool is_training, int heads,
                                 const at::Tensor& inputs_q, const at::Tensor& inputs_kv,
                                 const at::Tensor& input_weights_q,
                                 const at::Tensor& input_weights_kv,
                                 const at::Tensor& output_weights, const at::Tensor* pad_mask,
                                 float dropout_prob) {
  // The ForwardArgs aggregate is filled by position. Output biases and layer-norm weights stay
  // null, matching a plan whose biases and norm_add stay false.
  return attention_forward(plan("encdec_multihead_attn_forward", inputs_q, inputs_kv,
                                input_weights_q, input_weights_kv, use_time_mask),
                           {is_training, heads, &output_weights, pad_mask, dropout_prob});
}

// Returns the Q input gradient, the K/V input gradient, the Q weight gradient, the K/V weight
// gradient and the output weight gradient, in that order.
std::vector<at::Tensor> bwd_cuda(
    int heads, const at::Tensor& output_grads, const at::Tensor& matmul2_results,
    const at::Tensor& dropout_results, const at::Tensor& softmax_results,
    const at::Tensor& input_lin_q_results, const at::Tensor& input_lin_kv_results,
    const at::Tensor& inputs_q, const at::Tensor& inputs_kv, const at::Tensor& input_weights_q,
    const at::Tensor& input_weights_kv, const at::Tensor& output_weights,
    const at::Tensor& dropout_mask, float dropout_prob) {
  // Passing false selects the padding mode. BackwardArgs::mask stays null, and the projection
  // results are listed in the plan's order, Q then K/V.
  return attention_backward(
      plan("encdec_multihead_attn_backward", inputs_q, inputs_kv, input_weights_q,
           input_weights_kv, false),
      {heads, &output_grads, &matmul2_results, &dropout_results, &softmax_results,
       {&input_lin_q_results, &input_lin_kv_results}, &output_weights, &dropout_mask,
       dropout_prob});
}

}  // namespace rocblas_gemmex
}  // namespace encdec
}  // namespace multihead_attn
