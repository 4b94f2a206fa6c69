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
// finds its Q, K and V.  Room for the other blocks: a bias per projection
// (buffer pre-filled with the broadcast bias, GEMM with beta 1; gradient the
// column sum of the projection's gradient buffer), an additive fp16 score
// mask (ScoreMask), PyTorch's fused dropout with the fused masked-scale
// softmax backward or the fused softmax-dropout kernels (DropoutScheme), and
// a layer norm before the input projections with a residual dropout-add
// after the output projection (applied around steps 1 and 5 by the block).
//
// Every check runs before any work: heads >= 1 dividing embed_dim, key
// length <= 1024, dropout_prob in [0, 1), each tensor's device, contiguity,
// element type and sizes against the others, each mask's shape for its
// mode, and sizes whose 32-bit products (the GEMMs' sizes and leading
// dimensions, the flat element counts of the kernels) fit.  A call without
// work (no sequences, or a query or key length of 0) returns zero results
// of the shapes given, queuing nothing and leaving the device generator
// alone.  In inference the forward returns the probabilities as
// `dropout_results` and a mask of ones.
#pragma once

#include <ATen/core/Tensor.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bridge/hipblas_api.h"

namespace multihead_attn {

enum class ScoreMask { kNone, kPadding, kTime };

// How the probabilities are dropped and the dropout undone.
enum class DropoutScheme {
  // The module's element-wise kernels: vorn_fused_dropout_cuda forward;
  // vorn_masked_scale_cuda then the softmax backward.
  kElementwise,
};

// The text of a single GEMM's call, as its error message quotes it.
struct GemmCall {
  const char* text;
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
  GemmCall forward;       // (T, N) into the projection buffer
  GemmCall input_grad;    // (N, N) into the input's gradient
  GemmCall weight_grad;   // (N, T) into the weights' gradient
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
  GemmCall output_forward;      // (T, N)
  GemmCall context_grad;        // (N, N)
  GemmCall output_weight_grad;  // (N, T)
};

struct ForwardArgs {
  bool is_training;
  int64_t heads;
  const at::Tensor* output_weights;
  const at::Tensor* mask;  // null without a mask
  float dropout_prob;
};

// Forward results: the projection buffers (one per input projection), then
// softmax_results, dropout_results, dropout_mask, matmul2_results, outputs.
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
};

// Backward results: per input projection its input gradient, then per input
// projection its weight gradient, then the output weight gradient.
std::vector<at::Tensor> attention_backward(const BlockPlan& plan, const BackwardArgs& args);

}  // namespace multihead_attn
