// The one skeleton of the attention blocks (attention_block_hip.cpp).
//
// Every block runs the same steps over fp16 activations in sequence-first
// layout [length, sequences, embed_dim]; what differs between blocks is a
// parameter of the plan:
//
//   forward                          backward (reverse order)
//   1 input projections (T, N)       5 output projection: context (N, N) and weight (N, T) gradients
//   2 scores (strided 't','n')       4 probability gradient, V gradient
//   3 softmax (no/padding/time mask)   dropout backward, softmax backward
//     dropout (training)               Q and K gradients
//   4 context (strided 'n','n')      3 per input projection: input (N, N) and weight (N, T) gradients
//   5 output projection (T, N)
//
// Input projections: one (self-attention: Q, K and V interleaved per head in
// one buffer) or two (encoder-decoder: Q from one input, K and V interleaved
// per head from the other); `HeadLayout` says where batch b = s * heads + h
// finds its Q, K and V.  The variants: a bias per projection and on the
// output (buffer pre-filled with the broadcast bias, GEMM with beta 1;
// gradient the column sum of the projection's gradient buffer), an additive
// fp16 score mask with the fused softmax-dropout kernels, PyTorch's fused
// dropout with the fused masked-scale softmax backward (DropoutScheme), and
// a layer norm of the query input before the input projections with a
// residual dropout-add after the output projection (norm_add: steps 0 and 6
// around the others, forward and backward).
//
// Every check runs before any work: heads >= 1 dividing embed_dim, key
// length within the softmax kernels' range (1024; 2048 for the fused
// softmax-dropout in training and backward), dropout_prob in [0, 1), each
// tensor's device, contiguity, element type and sizes against the others,
// each mask's shape for its mode, and sizes whose 32-bit products (the GEMMs' sizes and leading
// dimensions, the flat element counts of the kernels) fit; every tensor on
// the query input's device, which the call then makes current for its
// results, BLAS handle, stream, generator and launches.  A call without
// work (no sequences, or a query or key length of 0) returns zero results
// of the shapes given, queuing nothing and leaving the device generator
// alone.  In inference the forward returns the probabilities as
// `dropout_results` and masks of ones (`dropout_mask`, `dropout_add_mask`).
#pragma once

#include <ATen/core/Tensor.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bridge/hipblas_api.h"

namespace multihead_attn {

// kAdditive: an fp16 mask [sequences, key length] added to the scores
// (with the fused softmax-dropout scheme only).
enum class ScoreMask { kNone, kPadding, kTime, kAdditive };

// How the probabilities are dropped and the dropout undone.
enum class DropoutScheme {
  // The module's element-wise kernels: vorn_fused_dropout_cuda forward;
  // vorn_masked_scale_cuda then the softmax backward.
  kElementwise,
  // PyTorch's fused dropout (torch_hip::fused_dropout) forward; the fused
  // masked-scale softmax backward (mask x scale, then the softmax gradient).
  kFusedOperator,
  // The fused additive-mask softmax-dropout kernels: the forward keeps the
  // scaled scores (`bmm1_results`) where the probabilities would be and
  // writes only the dropped probabilities; the backward recomputes the
  // probabilities from the scores and the mask.  Rows of up to 2048 keys
  // in training and backward, 1024 in inference.
  kFusedSoftmaxDropout,
};

// The text of a single GEMM's call, as its error message quotes it.
struct GemmCall {
  const char* text;
};

// The calls of an input projection's GEMMs.
struct ProjectionCalls {
  GemmCall forward;       // (T, N) into the projection buffer
  GemmCall input_grad;    // (N, N) into the input's gradient
  GemmCall weight_grad;   // (N, T) into the weights' gradient
};

// The calls of the output projection's GEMMs.
struct OutputCalls {
  GemmCall forward;       // (T, N)
  GemmCall context_grad;  // (N, N)
  GemmCall weight_grad;   // (N, T)
};

// One input projection: output [tokens, out_dim] = input [tokens, embed] ·
// weightsᵀ, and its gradients.
struct InputProjection {
  const char* input_name;
  const char* weights_name;
  const at::Tensor* input;    // [length, sequences, embed_dim]
  const at::Tensor* weights;  // [out_dim, embed_dim]
  int64_t length;
  int64_t out_dim;
  ProjectionCalls calls;
  // Forward only: a bias broadcast over the projection buffer before the
  // GEMM, which then accumulates (beta 1); null for none.
  const at::Tensor* bias = nullptr;
  const char* bias_name = nullptr;
};

// The sizes of a call, read from the query input (and the key/value input).
struct AttentionSizes {
  int64_t heads = 0;
  int64_t embed_dim = 0;
  int64_t sequences = 0;
  int64_t q_len = 0;
  int64_t k_len = 0;
  int64_t head_dim = 0;
  int64_t attn_batches = 0;
  float scale = 0.0f;
  bool empty() const { return sequences == 0 || q_len == 0 || k_len == 0; }
};

// Where the core finds the per-head slices: element offsets into the
// projection buffers, leading dimensions (between positions) and batch
// strides (between attention batches).
struct HeadLayout {
  int64_t q_offset, k_offset, v_offset;
  int64_t q_lead, kv_lead;
  int64_t q_stride, kv_stride;
};

// The forward or backward plan of one block.
struct BlockPlan {
  const char* function;  // Python name, for error texts
  std::vector<InputProjection> projections;  // 1 (self) or 2 (Q; K and V)
  bool self_attention;   // Q, K, V in one buffer (projections[0])
  ScoreMask mask_mode = ScoreMask::kNone;
  DropoutScheme dropout = DropoutScheme::kElementwise;
  OutputCalls output_calls;
  // Input and output biases: the forward takes them (InputProjection::bias,
  // ForwardArgs::output_biases), the backward returns their gradients (the
  // column sums of the projections' gradient buffers and of the output
  // gradient) after the weight gradients.
  bool biases = false;
  // A layer norm of the query input before the block (the query projection
  // reads the normalised rows) and a residual dropout-add of the query
  // input after the output projection; the forward results start with the
  // normalised rows and their statistics and carry the residual dropout
  // mask before `outputs`, the backward returns the layer-norm weight
  // gradients after the input gradients.
  bool norm_add = false;
  // What the forward's score tensor is called (`bmm1_results` when it keeps
  // the scaled scores).
  const char* scores_name = "softmax_results";
};

// The plans every variant starts from; a variant sets what else it does
// (BlockPlan::dropout, biases, norm_add, scores_name) on the plan returned.
// The sizes of an input that is not [length, sequences, embed_dim] count as
// 0 here: attention_forward and attention_backward refuse it.
//
// The score mask of the byte-mask variants: a time mask [q_len, k_len] with
// `use_time_mask`, else a padding mask [sequences, k_len].
ScoreMask byte_mask_mode(bool use_time_mask);

// Self-attention: `inputs` projected by `input_weights` to Q, K and V in one
// buffer (3 x embed_dim wide).
BlockPlan self_attention_plan(const char* function, const at::Tensor& inputs,
                              const at::Tensor& input_weights, const ProjectionCalls& input_calls,
                              const OutputCalls& output_calls, ScoreMask mask_mode);

// Encoder-decoder attention: Q from `inputs_q` (embed_dim wide), K and V
// from `inputs_kv` (2 x embed_dim wide).
BlockPlan encdec_plan(const char* function, const at::Tensor& inputs_q,
                      const at::Tensor& inputs_kv, const at::Tensor& input_weights_q,
                      const at::Tensor& input_weights_kv, const ProjectionCalls& q_calls,
                      const ProjectionCalls& kv_calls, const OutputCalls& output_calls,
                      ScoreMask mask_mode);

// Input and output biases on a self-attention plan: `input_biases` on its
// projection (null in the backward, which does not read it).
void add_biases(BlockPlan& plan, const at::Tensor* input_biases);

struct ForwardArgs {
  bool is_training;
  int64_t heads;
  const at::Tensor* output_weights;
  const at::Tensor* mask;  // null without a mask
  float dropout_prob;
  const at::Tensor* output_biases = nullptr;  // with BlockPlan::biases
  // With BlockPlan::norm_add: [embed_dim] fp16 each, or empty for no affine
  // step (the affine step runs only when both are given).
  const at::Tensor* lyr_nrm_gamma = nullptr;
  const at::Tensor* lyr_nrm_beta = nullptr;
};

// Forward results: [lyr_nrm_results, lyr_nrm_mean, lyr_nrm_invvar with
// norm_add], the projection buffers (one per input projection), then
// softmax_results (or bmm1_results), dropout_results, dropout_mask,
// matmul2_results, [dropout_add_mask with norm_add], outputs.
std::vector<at::Tensor> attention_forward(const BlockPlan& plan, const ForwardArgs& args);

struct BackwardArgs {
  int64_t heads;
  const at::Tensor* output_grads;
  const at::Tensor* matmul2_results;
  const at::Tensor* dropout_results;
  const at::Tensor* softmax_results;
  std::vector<const at::Tensor*> projection_results;  // one per input projection
  const at::Tensor* output_weights;
  const at::Tensor* dropout_mask;
  float dropout_prob;
  const at::Tensor* mask = nullptr;  // the additive mask of the fused scheme
  // With BlockPlan::norm_add: the forward's normalised rows, statistics and
  // residual dropout mask, and the layer-norm weights.
  const at::Tensor* lyr_nrm_results = nullptr;
  const at::Tensor* lyr_nrm_mean = nullptr;
  const at::Tensor* lyr_nrm_invvar = nullptr;
  const at::Tensor* lyr_nrm_gamma = nullptr;
  const at::Tensor* lyr_nrm_beta = nullptr;
  const at::Tensor* dropout_add_mask = nullptr;
};

// A norm-add block's backward tensors on `args`: the forward's normalised
// rows, statistics and residual dropout mask, and the layer-norm weights.
void add_norm_add_tensors(BackwardArgs& args, const at::Tensor& lyr_nrm_results,
                          const at::Tensor& lyr_nrm_mean, const at::Tensor& lyr_nrm_invvar,
                          const at::Tensor& lyr_nrm_gamma_weights,
                          const at::Tensor& lyr_nrm_beta_weights,
                          const at::Tensor& dropout_add_mask);

// Backward results: per input projection its input gradient, [the layer-norm
// gamma and beta gradients with norm_add], per input projection its weight
// gradient, the output weight gradient, [per input projection its bias
// gradient and the output bias gradient with biases].
std::vector<at::Tensor> attention_backward(const BlockPlan& plan, const BackwardArgs& args);

}  // namespace multihead_attn
