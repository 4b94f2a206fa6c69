// The skeleton of the attention blocks: checks, sizes, the projection GEMMs
// and the attention core, forward and backward (see attention_block_hip.h).
#include "contrib/csrc/multihead_attn/attention_block_hip.h"

#include <ATen/ExpandUtils.h>
#include <ATen/ops/empty.h>
#include <ATen/ops/empty_like.h>
#include <ATen/ops/zeros.h>
#include <ATen/ops/zeros_like.h>
#include <c10/util/Exception.h>
#include <c10/util/Half.h>
#include <hip/hip_fp16.h>
#include <hip/hip_runtime.h>

#include <cmath>
#include <limits>
#include <tuple>

#include "bridge/torch_hip.h"
#include "contrib/csrc/multihead_attn/additive_masked_softmax_dropout_hip.h"
#include "contrib/csrc/multihead_attn/attention_layer_norm_hip.h"
#include "contrib/csrc/multihead_attn/dropout_hip.h"
#include "contrib/csrc/multihead_attn/softmax_hip.h"
#include "contrib/csrc/multihead_attn/strided_batched_gemm_hip.h"

namespace multihead_attn {
namespace {

// Upper bound for every size this block hands to hipBLAS as an int and to the kernels as int or
// unsigned; check_fits compares against it before any cast is made.
constexpr int64_t kInt32Max = std::numeric_limits<int32_t>::max();

// ---- checks -----------------------------------------------------------------------

void check_fits(const char* function, const char* what, int64_t value) {
  // Raises with the caller's name when a product of sizes exceeds 2^31 - 1, for example 65536
  // tokens times a projection width of 3 * 12288 gives about 2.4e9 and is refused. The
  // static_cast<int> in gemm_ex and the int row counts below are sound only after these checks.
  TORCH_CHECK(value <= kInt32Max, function, ": ", what, " (", value,
              ") does not fit in 32 bits; the block addresses its buffers with 32-bit sizes");
}

// 1 is excluded so that keep_prob = 1 - dropout_prob stays positive and the backward scale 1 / (1
// - dropout_prob) stays finite; a NaN fails both comparisons and is refused too.
void check_dropout_prob(const char* function, float dropout_prob) {
  TORCH_CHECK(dropout_prob >= 0.0f && dropout_prob < 1.0f, function,
              ": dropout_prob must lie in [0, 1), got ", dropout_prob);
}

// Sparse and opaque layouts have no data address; refused with the other
// checks, before the call draws random numbers or queues work.
void check_strided(const char* function, const char* name, const at::Tensor& t) {
  TORCH_CHECK(t.layout() == at::kStrided, function, ": ", name,
              " must be a strided (dense) tensor, got layout ", t.layout());
}

// A tensor the block reads or writes: strided, on the device, contiguous,
// of the given element type and sizes.
void check_tensor(const char* function, const char* name, const at::Tensor& t,
                  at::IntArrayRef sizes, at::ScalarType type) {
  // Checked first, so the later layout, device and size queries run on a defined tensor; sizes
  // must match exactly, with no broadcasting.
  TORCH_CHECK(t.defined(), function, ": ", name, " is undefined");
  check_strided(function, name, t);
  TORCH_CHECK(torch_hip::is_device_tensor(t), function, ": ", name,
              " must be a device tensor, got one on ", t.device());
  TORCH_CHECK(t.scalar_type() == type, function, ": ", name, " must be ", type, ", got ",
              t.scalar_type());
  TORCH_CHECK(t.sizes() == sizes, function, ": ", name, " must have sizes ", sizes, ", got ",
              t.sizes());
  // Contiguity lets the GEMMs and kernels address the buffer with plain leading dimensions derived
  // from the sizes alone.
  TORCH_CHECK(t.is_contiguous(), function, ": ", name, " must be contiguous");
}

// A byte mask: uint8 (bool accepted), on the device, contiguous, of `sizes`.
void check_byte_mask(const char* function, const char* name, const at::Tensor& t,
                     at::IntArrayRef sizes) {
  // The element type is checked here against uint8 or bool; check_tensor then compares the type
  // with itself, so only layout, device, sizes and contiguity are checked further.
  TORCH_CHECK(t.scalar_type() == at::kByte || t.scalar_type() == at::kBool, function, ": ", name,
              " must be uint8 (or bool), got ", t.scalar_type());
  check_tensor(function, name, t, sizes, t.scalar_type());
}

// A tensor the call may not have (null) as the device checks take it: an
// undefined tensor, which they skip.
const at::Tensor& given(const at::Tensor* t) {
  // A function-local static, so the returned reference stays valid after the call; an absent
  // optional tensor becomes this undefined one.
  static const at::Tensor none;
  return t != nullptr ? *t : none;
}

// What the backward calls the forward's projection buffer `i`.
const char* projection_results_name(const BlockPlan& plan, size_t i) {
  // One projection is the self-attention block's fused buffer; two are the encoder-decoder block's
  // query and key/value buffers, in that order.
  if (plan.projections.size() == 1) return "input_lin_results";
  return i == 0 ? "input_lin_q_results" : "input_lin_kv_results";
}

// Sizes come from the first projection's input (queries) and the last one's (keys and values),
// which are the same tensor for self-attention. For example, embed_dim 512 with 8 heads gives
// head_dim 64, scale 1/8 = 0.125, and attn_batches = 8 * sequences.
AttentionSizes read_sizes(const BlockPlan& plan, int64_t heads,
                          int64_t max_key_length = kMaxSoftmaxElements) {
  const char* f = plan.function;
  const at::Tensor& q_input = *plan.projections.front().input;
  const at::Tensor& kv_input = *plan.projections.back().input;
  // The rank is checked before any size(i) call below indexes the dimensions.
  TORCH_CHECK(q_input.dim() == 3 && kv_input.dim() == 3, f,
              ": inputs must be [length, sequences, embed_dim]");
  AttentionSizes s;
  s.heads = heads;
  s.q_len = q_input.size(0);
  s.sequences = q_input.size(1);
  s.embed_dim = q_input.size(2);
  s.k_len = kv_input.size(0);
  // heads is checked before the modulo on the next line, so the division never sees zero.
  TORCH_CHECK(heads >= 1, f, ": heads must be at least 1, got ", heads);
  TORCH_CHECK(s.embed_dim >= 1, f, ": embed_dim must be at least 1, got ", s.embed_dim);
  TORCH_CHECK(s.embed_dim % heads == 0, f, ": embed_dim (", s.embed_dim,
              ") must be divisible by heads (", heads, ")");
  TORCH_CHECK(kv_input.size(1) == s.sequences && kv_input.size(2) == s.embed_dim, f,
              ": the key/value input must have sizes [", s.k_len, ", ", s.sequences, ", ",
              s.embed_dim, "], got ", kv_input.sizes());
  // The key length is the softmax row length; the limit depends on which softmax kernel the plan
  // will run (see max_key_length).
  TORCH_CHECK(s.k_len <= max_key_length, f, ": key length ", s.k_len,
              " exceeds the softmax limit of ", max_key_length, " elements");
  s.head_dim = s.embed_dim / heads;
  s.attn_batches = heads * s.sequences;
  s.scale = 1.0f / sqrtf(static_cast<float>(s.head_dim));
  // 32-bit sizes: tokens times projection widths (GEMM sizes and leading
  // dimensions), the score elements of the kernels.
  for (const InputProjection& p : plan.projections) {
    // For self-attention out_dim is 3 * embed_dim, so this bounds length * sequences * 3 *
    // embed_dim, the element count of the fused projection buffer.
    check_fits(f, "tokens x projection width", p.length * s.sequences * p.out_dim);
  }
  // The element count of each score buffer, for example 16 heads * 8 sequences * 1024 * 1024 =
  // 134217728 elements, well inside the bound.
  check_fits(f, "attention batches x query length x key length",
             s.attn_batches * s.q_len * s.k_len);
  check_fits(f, "tokens x embed_dim", s.q_len * s.sequences * s.embed_dim);
  // Bounds the largest weight tensor, the self-attention block's [3 * embed_dim, embed_dim] input
  // weights.
  check_fits(f, "embed_dim x 3 x embed_dim", 3 * s.embed_dim * s.embed_dim);
  return s;
}

// Each input must be [length, sequences, embed_dim] fp16 and each weight [out_dim, embed_dim]
// fp16, with out_dim 3 * embed_dim, embed_dim or 2 * embed_dim as set by the plan builders.
void check_projection_inputs(const BlockPlan& plan, const AttentionSizes& s) {
  for (const InputProjection& p : plan.projections) {
    check_tensor(plan.function, p.input_name, *p.input, {p.length, s.sequences, s.embed_dim},
                 at::kHalf);
    check_tensor(plan.function, p.weights_name, *p.weights, {p.out_dim, s.embed_dim}, at::kHalf);
  }
}

// A bias: fp16 on the device, broadcast over `target` by the copy.
void check_bias(const char* function, const char* name, const at::Tensor& bias,
                at::IntArrayRef target) {
  TORCH_CHECK(bias.defined(), function, ": ", name, " is undefined");
  check_strided(function, name, bias);
  TORCH_CHECK(torch_hip::is_device_tensor(bias), function, ": ", name,
              " must be a device tensor, got one on ", bias.device());
  TORCH_CHECK(bias.scalar_type() == at::kHalf, function, ": ", name, " must be ", at::kHalf,
              ", got ", bias.scalar_type());
  // A non-empty bias of no higher rank than the target whose sizes broadcast to it, such as [3E]
  // or [1, 1, 3E] for a [L, N, 3E] projection; the copy_ before each biased GEMM relies on this.
  TORCH_CHECK(bias.dim() <= static_cast<int64_t>(target.size()) && bias.numel() > 0 &&
                  at::is_expandable_to(bias.sizes(), target),
              function, ": ", name, " must broadcast to ", target, ", got sizes ", bias.sizes());
}

// A layer-norm weight: [embed_dim] fp16, or empty for no affine step.
// Returns whether it is given.
bool check_layer_norm_weight(const char* function, const char* name, const at::Tensor* w,
                             int64_t embed_dim) {
  // A missing or undefined weight is an error; only an empty (numel 0) one means no affine step.
  TORCH_CHECK(w != nullptr && w->defined(), function, ": ", name, " is undefined");
  if (w->numel() == 0) return false;
  check_tensor(function, name, *w, {embed_dim}, at::kHalf);
  return true;
}

// The largest key length the plan's softmax kernels take.
int64_t max_key_length(const BlockPlan& plan, bool training_or_backward) {
  // The fused softmax-dropout kernel takes rows of up to 2048 elements in training and in the
  // backward; inference runs dispatch_additive_masked_softmax_forward instead, so it is bound by
  // kMaxSoftmaxElements.
  return plan.dropout == DropoutScheme::kFusedSoftmaxDropout && training_or_backward
             ? kMaxFusedSoftmaxElements
             : kMaxSoftmaxElements;
}

// With d = head_dim and b = attn_batches, self-attention reads Q, K and V of one attention batch
// as slices d apart inside a 3d-wide group, with groups 3d apart and sequence positions 3d * b (=
// 3 * embed_dim * sequences) apart. The encoder-decoder block reads Q from its own buffer
// (position stride d * b, batch stride d) and K and V d apart in the key/value buffer (position
// stride 2d * b, batch stride 2d).
HeadLayout head_layout(const BlockPlan& plan, const AttentionSizes& s) {
  const int64_t d = s.head_dim, b = s.attn_batches;
  if (plan.self_attention) return {0, d, 2 * d, 3 * d * b, 3 * d * b, 3 * d, 3 * d};
  return {0, 0, d, d * b, 2 * d * b, d, 2 * d};
}

// ---- GEMMs ------------------------------------------------------------------------

void gemm_ex(const GemmCall& call, hipblasHandle_t handle, hipblasOperation_t transa,
             hipblasOperation_t transb, int64_t m, int64_t n, int64_t k, const float* alpha,
             const void* a, int64_t lda, const void* b, int64_t ldb, const float* beta, void* c,
             int64_t ldc) {
  // All matrices are fp16 with fp32 accumulation; the int casts are covered by the earlier
  // check_fits calls. A non-success status is raised through the c10 check machinery with the
  // call's text, so the error names the failing product.
  const hipblasStatus_t status = hipblasGemmEx(
      handle, transa, transb, static_cast<int>(m), static_cast<int>(n), static_cast<int>(k),
      alpha, a, HIPBLAS_R_16F, static_cast<int>(lda), b, HIPBLAS_R_16F, static_cast<int>(ldb),
      beta, c, HIPBLAS_R_16F, static_cast<int>(ldc), HIPBLAS_R_32F, HIPBLAS_GEMM_DEFAULT);
  if (C10_UNLIKELY(status != HIPBLAS_STATUS_SUCCESS)) {
    ::c10::detail::torchCheckFail(
        __func__, __FILE__, static_cast<uint32_t>(__LINE__),
        ::c10::str("CUDA error: ", torch_hip::blas_status_name(status), " when calling `",
                   call.text, "`"));
  }
}

// at::Half and __half are both 16-bit halves with the same bit layout, so the storage is
// reinterpreted in place.
const __half* half_data(const at::Tensor& t) {
  return reinterpret_cast<const __half*>(t.data_ptr<at::Half>());
}
__half* half_data(at::Tensor& t) { return reinterpret_cast<__half*>(t.data_ptr<at::Half>()); }

}  // namespace

// ---- plans and arguments ----------------------------------------------------------

ScoreMask byte_mask_mode(bool use_time_mask) {
  return use_time_mask ? ScoreMask::kTime : ScoreMask::kPadding;
}

// The dimension guards keep plan building from indexing a malformed input; read_sizes reports it
// afterwards. The plan keeps addresses of the argument tensors, so they must outlive it.
BlockPlan self_attention_plan(const char* function, const at::Tensor& inputs,
                              const at::Tensor& input_weights, const ProjectionCalls& input_calls,
                              const OutputCalls& output_calls, ScoreMask mask_mode) {
  BlockPlan p;
  p.function = function;
  const int64_t embed_dim = inputs.dim() == 3 ? inputs.size(2) : 0;
  p.projections.push_back({"inputs", "input_weights", &inputs, &input_weights,
                           inputs.dim() == 3 ? inputs.size(0) : 0, 3 * embed_dim, input_calls});
  p.self_attention = true;
  p.mask_mode = mask_mode;
  p.output_calls = output_calls;
  return p;
}

// The query projection has width embed_dim and the key/value projection 2 * embed_dim, with K and
// V side by side per head (see head_layout).
BlockPlan encdec_plan(const char* function, const at::Tensor& inputs_q,
                      const at::Tensor& inputs_kv, const at::Tensor& input_weights_q,
                      const at::Tensor& input_weights_kv, const ProjectionCalls& q_calls,
                      const ProjectionCalls& kv_calls, const OutputCalls& output_calls,
                      ScoreMask mask_mode) {
  BlockPlan p;
  p.function = function;
  const int64_t embed_dim = inputs_q.dim() == 3 ? inputs_q.size(2) : 0;
  p.projections.push_back({"inputs_q", "input_weights_q", &inputs_q, &input_weights_q,
                           inputs_q.dim() == 3 ? inputs_q.size(0) : 0, embed_dim, q_calls});
  p.projections.push_back({"inputs_kv", "input_weights_kv", &inputs_kv, &input_weights_kv,
                           inputs_kv.dim() == 3 ? inputs_kv.size(0) : 0, 2 * embed_dim,
                           kv_calls});
  p.self_attention = false;
  p.mask_mode = mask_mode;
  p.output_calls = output_calls;
  return p;
}

// Only the front projection receives the bias pointer and name here.
void add_biases(BlockPlan& plan, const at::Tensor* input_biases) {
  InputProjection& projection = plan.projections.front();
  projection.bias = input_biases;
  projection.bias_name = "input_biases";
  plan.biases = true;
}

// Stores addresses only; the referenced tensors must outlive args.
void add_norm_add_tensors(BackwardArgs& args, const at::Tensor& lyr_nrm_results,
                          const at::Tensor& lyr_nrm_mean, const at::Tensor& lyr_nrm_invvar,
                          const at::Tensor& lyr_nrm_gamma_weights,
                          const at::Tensor& lyr_nrm_beta_weights,
                          const at::Tensor& dropout_add_mask) {
  args.lyr_nrm_results = &lyr_nrm_results;
  args.lyr_nrm_mean = &lyr_nrm_mean;
  args.lyr_nrm_invvar = &lyr_nrm_invvar;
  args.lyr_nrm_gamma = &lyr_nrm_gamma_weights;
  args.lyr_nrm_beta = &lyr_nrm_beta_weights;
  args.dropout_add_mask = &dropout_add_mask;
}

// ---- forward ------------------------------------------------------------------------

std::vector<at::Tensor> attention_forward(const BlockPlan& plan, const ForwardArgs& args) {
  const char* f = plan.function;
  const bool fused_softmax_dropout = plan.dropout == DropoutScheme::kFusedSoftmaxDropout;
  // The training flag picks the key-length bound, so the same shapes can pass at inference and
  // fail in training under the fused scheme.
  const AttentionSizes s =
      read_sizes(plan, args.heads, max_key_length(plan, args.is_training));
  check_projection_inputs(plan, s);
  check_tensor(f, "output_weights", *args.output_weights, {s.embed_dim, s.embed_dim}, at::kHalf);
  const at::Tensor& q_input = *plan.projections.front().input;
  if (plan.biases) {
    for (const InputProjection& p : plan.projections) {
      check_bias(f, p.bias_name, *p.bias, {p.length, s.sequences, p.out_dim});
    }
    // The output bias must broadcast to [q_len, sequences, embed_dim], the shape of outputs it is
    // copied into.
    check_bias(f, "output_biases", *args.output_biases, q_input.sizes());
  }
  bool affine = false;
  if (plan.norm_add) {
    const bool gamma = check_layer_norm_weight(f, "lyr_nrm_gamma_weights", args.lyr_nrm_gamma,
                                               s.embed_dim);
    const bool beta = check_layer_norm_weight(f, "lyr_nrm_beta_weights", args.lyr_nrm_beta,
                                              s.embed_dim);
    // The affine step runs only when both gamma and beta are given; one alone is treated as
    // neither.
    affine = gamma && beta;
  }
  TORCH_CHECK(!fused_softmax_dropout || args.mask != nullptr, f,
              ": the fused softmax-dropout takes an additive mask");
  // Additive masks are fp16 [sequences, k_len], time masks byte [q_len, k_len] and padding masks
  // byte [sequences, k_len].
  if (args.mask != nullptr) {
    if (plan.mask_mode == ScoreMask::kAdditive) {
      check_tensor(f, "pad_mask (additive mask)", *args.mask, {s.sequences, s.k_len}, at::kHalf);
    } else if (plan.mask_mode == ScoreMask::kTime) {
      check_byte_mask(f, "pad_mask (time mask)", *args.mask, {s.q_len, s.k_len});
    } else {
      check_byte_mask(f, "pad_mask (padding mask)", *args.mask, {s.sequences, s.k_len});
    }
  }
  check_dropout_prob(f, args.dropout_prob);
  const InputProjection& last = plan.projections.back();
  const InputProjection& first = plan.projections.front();
  // Runs before the device guard, so every given tensor must already sit on the query input's
  // device; absent ones go in as undefined and are skipped.
  torch_hip::check_same_device(f, {{first.input_name, q_input},
                                   {last.input_name, *last.input},
                                   {first.weights_name, *first.weights},
                                   {last.weights_name, *last.weights},
                                   {"output_weights", *args.output_weights},
                                   {"pad_mask", given(args.mask)},
                                   {"input_biases", given(first.bias)},
                                   {"output_biases", given(args.output_biases)},
                                   {"lyr_nrm_gamma_weights", given(args.lyr_nrm_gamma)},
                                   {"lyr_nrm_beta_weights", given(args.lyr_nrm_beta)}});
  // Everything from here on (the results, the BLAS handle and stream, the
  // generator, the launches) is the query input's device's.
  const torch_hip::OptionalDeviceGuard device_guard(q_input);

  const at::TensorOptions options = q_input.options().requires_grad(false);
  // When s.empty() holds no kernel runs, so results are zero-filled to return defined values;
  // otherwise uninitialised storage is enough because each buffer is fully written below.
  const auto allocate = [&](at::IntArrayRef sizes, at::TensorOptions o) {
    return s.empty() ? at::zeros(sizes, o) : at::empty(sizes, o);
  };
  // Result order: the three layer-norm tensors (norm-add only), the projection buffers, then what
  // finish appends; output_lin_results is scratch and is not returned.
  std::vector<at::Tensor> results;
  at::Tensor lyr_nrm_results, lyr_nrm_mean, lyr_nrm_invvar, output_lin_results, dropout_add_mask;
  if (plan.norm_add) {
    lyr_nrm_results = allocate(q_input.sizes(), options);
    lyr_nrm_mean = allocate({s.q_len * s.sequences}, options.dtype(at::kFloat));
    lyr_nrm_invvar = allocate({s.q_len * s.sequences}, options.dtype(at::kFloat));
    results = {lyr_nrm_results, lyr_nrm_mean, lyr_nrm_invvar};
  }
  // Index of the first projection buffer in results: 3 with norm-add, 0 without.
  const size_t first_projection = results.size();
  for (const InputProjection& p : plan.projections) {
    results.push_back(allocate({p.length, s.sequences, p.out_dim}, options));
  }
  at::Tensor softmax_results = allocate({s.attn_batches, s.q_len, s.k_len}, options);
  at::Tensor dropout_results = allocate({s.attn_batches, s.q_len, s.k_len}, options);
  at::Tensor dropout_mask =
      allocate({s.attn_batches, s.q_len, s.k_len}, options.dtype(at::kByte));
  at::Tensor matmul2_results = allocate({s.q_len, s.attn_batches, s.head_dim}, options);
  if (plan.norm_add) {
    output_lin_results = allocate(q_input.sizes(), options);
    dropout_add_mask = allocate(q_input.sizes(), options.dtype(at::kByte));
  }
  at::Tensor outputs = allocate(q_input.sizes(), options);
  const auto finish = [&] {
    for (at::Tensor* t : {&softmax_results, &dropout_results, &dropout_mask, &matmul2_results}) {
      results.push_back(*t);
    }
    if (plan.norm_add) results.push_back(dropout_add_mask);
    results.push_back(outputs);
    return results;
  };
  // Returns before taking the BLAS handle or touching the generator, so an empty call queues
  // nothing.
  if (s.empty()) return finish();

  const float alpha = 1.0f, beta = 0.0f, beta_one = 1.0f;
  hipblasHandle_t handle = torch_hip::current_blas_handle();
  const float keep_prob = 1.0f - args.dropout_prob;
  const int64_t tokens_q = s.q_len * s.sequences;

  // 0. Layer norm of the query input (norm-add blocks).
  if (plan.norm_add) {
    // Fills lyr_nrm_results, which step 1 reads in place of the raw query input; mean and inverse
    // variance are kept for the backward.
    attention_layer_norm_forward(q_input, affine ? args.lyr_nrm_gamma : nullptr,
                                 affine ? args.lyr_nrm_beta : nullptr, tokens_q, s.embed_dim,
                                 lyr_nrm_results, lyr_nrm_mean, lyr_nrm_invvar);
  }

  // 1. Input projections (onto the broadcast bias, when there is one).
  for (size_t i = 0; i < plan.projections.size(); ++i) {
    const InputProjection& p = plan.projections[i];
    at::Tensor& projection = results[first_projection + i];
    // The broadcast bias is copied into the output first and the GEMM then runs with beta 1,
    // adding W·x onto it instead of overwriting.
    if (plan.biases) projection.copy_(*p.bias);
    const void* input = plan.norm_add && i == 0 ? lyr_nrm_results.data_ptr() : p.input->data_ptr();
    // In column-major terms, the row-major [out_dim, embed_dim] weights are an embed_dim x out_dim
    // matrix, transposed here, times the row-major [tokens, embed_dim] input seen as embed_dim x
    // tokens; the out_dim x tokens result is row-major [tokens, out_dim].
    gemm_ex(p.calls.forward, handle, HIPBLAS_OP_T, HIPBLAS_OP_N, p.out_dim, p.length * s.sequences,
            s.embed_dim, &alpha, p.weights->data_ptr(), s.embed_dim, input, s.embed_dim,
            plan.biases ? &beta_one : &beta, projection.data_ptr(), p.out_dim);
  }
  const HeadLayout layout = head_layout(plan, s);
  // For self-attention results[first_projection] and results.back() are the same buffer, so Q, K
  // and V are all read from the one fused projection.
  const __half* q_buffer = half_data(results[first_projection]);
  const __half* kv_buffer = half_data(results.back());
  const int64_t scores_stride = s.q_len * s.k_len;

  // 2. Scores: scale * Q_b K_bᵀ as row-major [q_len, k_len] per batch.
  RocblasStridedBatchedGemm('t', 'n', s.k_len, s.q_len, s.head_dim, s.scale,
                            kv_buffer + layout.k_offset, layout.kv_lead, layout.kv_stride,
                            q_buffer + layout.q_offset, layout.q_lead, layout.q_stride,
                            half_data(softmax_results), s.k_len, scores_stride, s.attn_batches);

  // 3. Softmax over attn_batches * q_len rows, then dropout.
  const int rows = static_cast<int>(s.attn_batches * s.q_len);
  const int row_length = static_cast<int>(s.k_len);
  __half* scores = half_data(softmax_results);
  // Stays below 2^31 by the attention-batch check in read_sizes, so the unsigned product does not
  // wrap.
  const unsigned score_elements = static_cast<unsigned>(rows) * static_cast<unsigned>(s.k_len);
  if (fused_softmax_dropout) {
    // The scores stay; the (dropped) probabilities go to dropout_results.
    // The mask is read four elements at a time where it is aligned: a copy
    // in fresh storage keeps the random scheme independent of where the
    // caller's mask starts.
    at::Tensor mask = *args.mask;
    if (!fused_softmax_vec4_aligned(mask.data_ptr())) mask = at::empty_like(mask).copy_(mask);
    // Mask row r / (heads * q_len) serves row r; for example with 8 heads and q_len 10, score rows
    // 0..79 use mask row 0, the first sequence, since attention batches run sequence-major (batch
    // = sequence * heads + head).
    const int pad_batch_stride = static_cast<int>(s.heads * s.q_len);
    if (args.is_training) {
      // Scores are read unmodified and the dropped, rescaled probabilities go to dropout_results
      // with the keep mask; the row stride equals the row length because the score buffer is
      // contiguous.
      dispatch_additive_masked_softmax_dropout_forward(
          half_data(dropout_results), dropout_mask.data_ptr<uint8_t>(), scores, half_data(mask),
          rows, row_length, row_length, pad_batch_stride, keep_prob);
    } else {
      // Inference keeps every element: the mask is set to all ones so a later backward treats
      // nothing as dropped.
      const bool softmax_done = dispatch_additive_masked_softmax_forward<__half, __half, float>(
          half_data(dropout_results), scores, half_data(mask), rows, row_length, row_length,
          pad_batch_stride);
      // read_sizes already bounded the row length, so a false return here is an internal error,
      // not a user error.
      TORCH_INTERNAL_ASSERT(softmax_done, f, ": softmax rows of ", row_length, " elements");
      dropout_mask.fill_(1);
    }
  } else {
    bool softmax_done = false;
    if (args.mask == nullptr) {
      // Without a mask the softmax overwrites the scores in place, so softmax_results ends up
      // holding probabilities in this branch.
      softmax_done = dispatch_softmax_forward<__half, __half, float>(scores, scores, rows,
                                                                     row_length, row_length);
    } else if (plan.mask_mode == ScoreMask::kTime) {
      // The time mask repeats every q_len rows, one mask row per query position; the scores are
      // normalised in place.
      softmax_done = dispatch_time_masked_softmax_forward<__half, __half, float>(
          scores, scores, static_cast<const uint8_t*>(args.mask->data_ptr()), rows, row_length,
          row_length, static_cast<int>(s.q_len));
    } else {
      // rows / sequences = heads * q_len consecutive rows share one padding-mask row, for the same
      // sequence-major order as the additive mask.
      softmax_done = dispatch_masked_softmax_forward<__half, __half, float>(
          scores, scores, static_cast<const uint8_t*>(args.mask->data_ptr()), rows, row_length,
          row_length, static_cast<int>(rows / s.sequences));
    }
    TORCH_INTERNAL_ASSERT(softmax_done, f, ": softmax rows of ", row_length, " elements");
    if (!args.is_training) {
      // Without dropout the context reads softmax_results anyway (read_dropped is false); the copy
      // keeps the returned dropout_results equal to the probabilities.
      dropout_results.copy_(softmax_results);
      dropout_mask.fill_(1);
    } else if (plan.dropout == DropoutScheme::kFusedOperator) {
      // The operator returns fresh tensors, so the preallocated dropout_results and dropout_mask
      // are replaced, not filled.
      std::tie(dropout_results, dropout_mask) =
          torch_hip::fused_dropout(softmax_results, static_cast<double>(keep_prob));
    } else {
      vorn_fused_dropout_cuda<c10::Half, float, unsigned>(
          softmax_results.data_ptr<at::Half>(), dropout_results.data_ptr<at::Half>(),
          dropout_mask.data_ptr<uint8_t>(), score_elements, keep_prob);
    }
  }

  // 4. Context: P_b V_b into row q of head slot b of [q_len, attn_batches, head_dim].
  const bool read_dropped = args.is_training || fused_softmax_dropout;
  // The output has leading dimension head_dim * attn_batches and batch stride head_dim, so batch b
  // fills its head slot of each query row; row-major this is [q_len, sequences, embed_dim], the
  // token-by-embed_dim matrix step 5 reads.
  RocblasStridedBatchedGemm('n', 'n', s.head_dim, s.q_len, s.k_len, 1.0f,
                            kv_buffer + layout.v_offset, layout.kv_lead, layout.kv_stride,
                            half_data(read_dropped ? dropout_results : softmax_results),
                            s.k_len, scores_stride, half_data(matmul2_results),
                            s.head_dim * s.attn_batches, s.head_dim, s.attn_batches);

  // 5. Output projection (onto the broadcast bias, when there is one), then
  // the residual dropout-add of the norm-add blocks.
  if (plan.biases) outputs.copy_(*args.output_biases);
  // Norm-add blocks project into scratch and build outputs afterwards from the residual
  // dropout-add; the other blocks project straight into outputs.
  at::Tensor& projected = plan.norm_add ? output_lin_results : outputs;
  gemm_ex(plan.output_calls.forward, handle, HIPBLAS_OP_T, HIPBLAS_OP_N, s.embed_dim, tokens_q,
          s.embed_dim, &alpha, args.output_weights->data_ptr(), s.embed_dim,
          matmul2_results.data_ptr(), s.embed_dim, plan.biases ? &beta_one : &beta,
          projected.data_ptr(), s.embed_dim);
  if (plan.norm_add) {
    const unsigned elements = static_cast<unsigned>(tokens_q * s.embed_dim);
    if (args.is_training) {
      // outputs = dropout(output_lin_results) + q_input: the residual is the raw query input, not
      // its normalised form, and the keep mask is saved for the backward.
      vorn_dropout_add_cuda<c10::Half, float, unsigned>(
          output_lin_results.data_ptr<at::Half>(), q_input.data_ptr<at::Half>(),
          outputs.data_ptr<at::Half>(), dropout_add_mask.data_ptr<uint8_t>(), elements,
          keep_prob);
    } else {
      vorn_add_cuda<c10::Half, float, unsigned>(output_lin_results.data_ptr<at::Half>(),
                                                q_input.data_ptr<at::Half>(),
                                                outputs.data_ptr<at::Half>(), elements);
      // At inference the residual add has no dropout, so the mask is all ones for the backward.
      dropout_add_mask.fill_(1);
    }
  }
  return finish();
}

// ---- backward -----------------------------------------------------------------------

std::vector<at::Tensor> attention_backward(const BlockPlan& plan, const BackwardArgs& args) {
  const char* f = plan.function;
  const bool fused_softmax_dropout = plan.dropout == DropoutScheme::kFusedSoftmaxDropout;
  // The backward always takes the training bound, matching a forward run in training.
  const AttentionSizes s = read_sizes(plan, args.heads, max_key_length(plan, true));
  check_projection_inputs(plan, s);
  const at::Tensor& q_input = *plan.projections.front().input;
  const std::vector<int64_t> scores_sizes{s.attn_batches, s.q_len, s.k_len};
  check_tensor(f, "output_grads", *args.output_grads, q_input.sizes(), at::kHalf);
  check_tensor(f, "matmul2_results", *args.matmul2_results, {s.q_len, s.attn_batches, s.head_dim},
               at::kHalf);
  check_tensor(f, "dropout_results", *args.dropout_results, scores_sizes, at::kHalf);
  check_tensor(f, plan.scores_name, *args.softmax_results, scores_sizes, at::kHalf);
  if (fused_softmax_dropout) {
    TORCH_CHECK(args.mask != nullptr, f, ": the fused softmax-dropout takes an additive mask");
    check_tensor(f, "pad_mask (additive mask)", *args.mask, {s.sequences, s.k_len}, at::kHalf);
  }
  for (size_t i = 0; i < plan.projections.size(); ++i) {
    const InputProjection& p = plan.projections[i];
    check_tensor(f, projection_results_name(plan, i), *args.projection_results[i],
                 {p.length, s.sequences, p.out_dim}, at::kHalf);
  }
  const int64_t tokens_q = s.q_len * s.sequences;
  // As in the forward, the affine step counts only when gamma and beta are both given.
  bool affine = false, has_gamma = false, has_beta = false;
  if (plan.norm_add) {
    check_tensor(f, "lyr_nrm_results", *args.lyr_nrm_results, q_input.sizes(), at::kHalf);
    check_tensor(f, "lyr_nrm_mean", *args.lyr_nrm_mean, {tokens_q}, at::kFloat);
    check_tensor(f, "lyr_nrm_invvar", *args.lyr_nrm_invvar, {tokens_q}, at::kFloat);
    has_gamma = check_layer_norm_weight(f, "lyr_nrm_gamma_weights", args.lyr_nrm_gamma,
                                        s.embed_dim);
    has_beta = check_layer_norm_weight(f, "lyr_nrm_beta_weights", args.lyr_nrm_beta,
                                       s.embed_dim);
    affine = has_gamma && has_beta;
  }
  check_tensor(f, "output_weights", *args.output_weights, {s.embed_dim, s.embed_dim}, at::kHalf);
  check_byte_mask(f, "dropout_mask", *args.dropout_mask, scores_sizes);
  if (plan.norm_add) check_byte_mask(f, "dropout_add_mask", *args.dropout_add_mask, q_input.sizes());
  check_dropout_prob(f, args.dropout_prob);
  const InputProjection& last = plan.projections.back();
  const InputProjection& first = plan.projections.front();
  torch_hip::check_same_device(f, {{first.input_name, q_input},
                                   {last.input_name, *last.input},
                                   {first.weights_name, *first.weights},
                                   {last.weights_name, *last.weights},
                                   {"output_grads", *args.output_grads},
                                   {"matmul2_results", *args.matmul2_results},
                                   {"dropout_results", *args.dropout_results},
                                   {plan.scores_name, *args.softmax_results},
                                   {projection_results_name(plan, 0),
                                    *args.projection_results.front()},
                                   {projection_results_name(plan, plan.projections.size() - 1),
                                    *args.projection_results.back()},
                                   {"output_weights", *args.output_weights},
                                   {"dropout_mask", *args.dropout_mask},
                                   {"pad_mask", given(args.mask)},
                                   {"lyr_nrm_results", given(args.lyr_nrm_results)},
                                   {"lyr_nrm_mean", given(args.lyr_nrm_mean)},
                                   {"lyr_nrm_invvar", given(args.lyr_nrm_invvar)},
                                   {"lyr_nrm_gamma_weights", given(args.lyr_nrm_gamma)},
                                   {"lyr_nrm_beta_weights", given(args.lyr_nrm_beta)},
                                   {"dropout_add_mask", given(args.dropout_add_mask)}});
  // Everything from here on (the gradients, the BLAS handle and stream, the
  // launches) is the query input's device's.
  const torch_hip::OptionalDeviceGuard device_guard(q_input);

  // Gradients take the sizes, type and device of the tensor they differentiate; zero-filled when
  // s.empty() holds, since no kernel writes them then.
  const auto allocate = [&](const at::Tensor& like) {
    return s.empty() ? at::zeros_like(like) : at::empty_like(like);
  };
  std::vector<at::Tensor> input_grads, weight_grads, bias_grads;
  for (const InputProjection& p : plan.projections) {
    input_grads.push_back(allocate(*p.input));
    weight_grads.push_back(allocate(*p.weights));
  }
  at::Tensor output_weight_grads = allocate(*args.output_weights);
  // Weight gradients that are not computed (no affine step) are zero.
  at::Tensor lyr_nrm_gamma_grads, lyr_nrm_beta_grads;
  if (plan.norm_add) {
    // Without the affine step the gradients are zeros of the weight's own shape, which is itself
    // empty for an empty weight.
    lyr_nrm_gamma_grads = affine ? allocate(*args.lyr_nrm_gamma) : at::zeros_like(*args.lyr_nrm_gamma);
    lyr_nrm_beta_grads = affine ? allocate(*args.lyr_nrm_beta) : at::zeros_like(*args.lyr_nrm_beta);
  }
  // Result order: input gradients, the two layer-norm weight gradients (norm-add only), projection
  // weight gradients, the output weight gradient, then bias gradients (projections first, output
  // bias last).
  const auto finish = [&] {
    std::vector<at::Tensor> results = input_grads;
    if (plan.norm_add) results.insert(results.end(), {lyr_nrm_gamma_grads, lyr_nrm_beta_grads});
    results.insert(results.end(), weight_grads.begin(), weight_grads.end());
    results.push_back(output_weight_grads);
    results.insert(results.end(), bias_grads.begin(), bias_grads.end());
    return results;
  };
  // Bias gradients are zero vectors of each projection's width and of embed_dim, in the same order
  // the full path pushes them.
  if (s.empty()) {
    if (plan.biases) {
      for (const InputProjection& p : plan.projections) {
        bias_grads.push_back(at::zeros({p.out_dim}, q_input.options()));
      }
      bias_grads.push_back(at::zeros({s.embed_dim}, q_input.options()));
    }
    return finish();
  }

  at::Tensor output_lin_grads = at::empty_like(*args.matmul2_results);
  at::Tensor matmul2_grads = at::empty_like(*args.dropout_results);
  std::vector<at::Tensor> projection_grads;
  for (const at::Tensor* r : args.projection_results) projection_grads.push_back(at::empty_like(*r));

  const float alpha = 1.0f, beta = 0.0f;
  // Computed in double and rounded once: dropout_prob 0.1 gives 1/0.9, about 1.1111, the factor
  // the forward scaled kept elements by.
  const float scale = static_cast<float>(1.0 / (1.0 - static_cast<double>(args.dropout_prob)));
  hipblasHandle_t handle = torch_hip::current_blas_handle();

  // 6. The residual dropout backward of the norm-add blocks: the output
  // projection's gradient is the incoming one through the dropout mask.
  at::Tensor dropout_add_grads = *args.output_grads;
  // The output projection fed a dropped residual, so its gradient is output_grads *
  // dropout_add_mask * scale; the other blocks use output_grads as it is.
  if (plan.norm_add) {
    dropout_add_grads = at::empty_like(*args.output_grads);
    vorn_masked_scale_cuda<c10::Half, float, unsigned>(
        args.output_grads->data_ptr<at::Half>(), dropout_add_grads.data_ptr<at::Half>(),
        static_cast<const uint8_t*>(args.dropout_add_mask->data_ptr()),
        static_cast<unsigned>(tokens_q * s.embed_dim), scale);
  }

  // 5. Output projection: context gradient and output weight gradient.
  gemm_ex(plan.output_calls.context_grad, handle, HIPBLAS_OP_N, HIPBLAS_OP_N, s.embed_dim, tokens_q,
          s.embed_dim, &alpha, args.output_weights->data_ptr(), s.embed_dim,
          dropout_add_grads.data_ptr(), s.embed_dim, &beta, output_lin_grads.data_ptr(),
          s.embed_dim);
  // The context (embed_dim x tokens) times the transposed gradient gives, row-major, [out, in] =
  // gradᵀ · context, the layout of output_weights.
  gemm_ex(plan.output_calls.weight_grad, handle, HIPBLAS_OP_N, HIPBLAS_OP_T, s.embed_dim,
          s.embed_dim, tokens_q, &alpha, args.matmul2_results->data_ptr(), s.embed_dim,
          dropout_add_grads.data_ptr(), s.embed_dim, &beta, output_weight_grads.data_ptr(),
          s.embed_dim);
  at::Tensor output_bias_grads;
  // The output bias gradient is the sum of output_grads over every token row.
  if (plan.biases) output_bias_grads = args.output_grads->view({-1, s.embed_dim}).sum(0);

  // 4. The attention core.
  const HeadLayout layout = head_layout(plan, s);
  const __half* q_buffer = half_data(*args.projection_results.front());
  const __half* kv_buffer = half_data(*args.projection_results.back());
  __half* q_grads = half_data(projection_grads.front());
  __half* kv_grads = half_data(projection_grads.back());
  const int64_t scores_stride = s.q_len * s.k_len;
  const int64_t context_lead = s.head_dim * s.attn_batches;
  // Gradient of the (dropped) probabilities.
  RocblasStridedBatchedGemm('t', 'n', s.k_len, s.q_len, s.head_dim, 1.0f,
                            kv_buffer + layout.v_offset, layout.kv_lead, layout.kv_stride,
                            half_data(output_lin_grads), context_lead, s.head_dim,
                            half_data(matmul2_grads), s.k_len, scores_stride, s.attn_batches);
  // V gradient.
  RocblasStridedBatchedGemm('n', 't', s.head_dim, s.k_len, s.q_len, 1.0f,
                            half_data(output_lin_grads), context_lead, s.head_dim,
                            half_data(*args.dropout_results), s.k_len, scores_stride,
                            kv_grads + layout.v_offset, layout.kv_lead, layout.kv_stride,
                            s.attn_batches);
  // Dropout backward, then the softmax backward, in place.
  const int rows = static_cast<int>(s.attn_batches * s.q_len);
  const int row_length = static_cast<int>(s.k_len);
  const unsigned score_elements = static_cast<unsigned>(rows) * static_cast<unsigned>(s.k_len);
  const uint8_t* dropout_mask = static_cast<const uint8_t*>(args.dropout_mask->data_ptr());
  if (fused_softmax_dropout) {
    // Recomputes the probabilities from the stored scores and the additive mask, undoes the
    // dropout and applies the softmax gradient in one pass, writing over matmul2_grads.
    dispatch_masked_scale_softmax_backward_recompute(
        half_data(matmul2_grads), half_data(matmul2_grads), half_data(*args.softmax_results),
        half_data(*args.mask), dropout_mask, scale, rows, row_length,
        static_cast<int>(s.heads * s.q_len), row_length);
  } else if (plan.dropout == DropoutScheme::kFusedOperator) {
    // Dropout undo and softmax gradient in one kernel, reading the stored probabilities from
    // softmax_results on the current stream.
    dispatch_masked_scale_softmax_backward_stream<__half, __half, float>(
        half_data(matmul2_grads), half_data(matmul2_grads), half_data(*args.softmax_results),
        dropout_mask, scale, rows, row_length, row_length, torch_hip::current_stream());
  } else {
    // Two passes: the dropout mask and scale first, then the softmax gradient in place, reading
    // the probabilities softmax_results holds in this scheme.
    vorn_masked_scale_cuda<c10::Half, float, unsigned>(
        matmul2_grads.data_ptr<at::Half>(), matmul2_grads.data_ptr<at::Half>(), dropout_mask,
        score_elements, scale);
    const bool softmax_done = dispatch_softmax_backward<__half, __half, float>(
        half_data(matmul2_grads), half_data(matmul2_grads), half_data(*args.softmax_results),
        rows, row_length, row_length);
    TORCH_INTERNAL_ASSERT(softmax_done, f, ": softmax rows of ", s.k_len, " elements");
  }
  // Q and K gradients (the scores were scaled).
  RocblasStridedBatchedGemm('n', 'n', s.head_dim, s.q_len, s.k_len, s.scale,
                            kv_buffer + layout.k_offset, layout.kv_lead, layout.kv_stride,
                            half_data(matmul2_grads), s.k_len, scores_stride,
                            q_grads + layout.q_offset, layout.q_lead, layout.q_stride,
                            s.attn_batches);
  // dK = scale · dSᵀ · Q, written into the K slice of the key/value gradient buffer.
  RocblasStridedBatchedGemm('n', 't', s.head_dim, s.k_len, s.q_len, s.scale,
                            q_buffer + layout.q_offset, layout.q_lead, layout.q_stride,
                            half_data(matmul2_grads), s.k_len, scores_stride,
                            kv_grads + layout.k_offset, layout.kv_lead, layout.kv_stride,
                            s.attn_batches);

  // 3. Input projections: input and weight gradients (the norm-add blocks'
  // query projection read the normalised rows: its input gradient goes on
  // through the layer-norm backward).
  at::Tensor input_lin_grads;
  for (size_t i = 0; i < plan.projections.size(); ++i) {
    const InputProjection& p = plan.projections[i];
    const int64_t tokens = p.length * s.sequences;
    // The norm-add blocks' query projection read lyr_nrm_results, so its input gradient goes to a
    // scratch tensor for the layer-norm backward, not to input_grads[0].
    const bool normalised = plan.norm_add && i == 0;
    if (normalised) input_lin_grads = at::empty_like(q_input);
    at::Tensor& input_grad = normalised ? input_lin_grads : input_grads[i];
    // The untransposed weights (embed_dim x out_dim column-major) times the projection gradient
    // (out_dim x tokens) give row-major [tokens, embed_dim] = grad · W.
    gemm_ex(p.calls.input_grad, handle, HIPBLAS_OP_N, HIPBLAS_OP_N, s.embed_dim, tokens, p.out_dim,
            &alpha, p.weights->data_ptr(), s.embed_dim, projection_grads[i].data_ptr(), p.out_dim,
            &beta, input_grad.data_ptr(), s.embed_dim);
    const void* input = normalised ? args.lyr_nrm_results->data_ptr() : p.input->data_ptr();
    // The input the forward projected (normalised rows for norm-add) times the transposed gradient
    // give row-major [out_dim, embed_dim], the weights' layout.
    gemm_ex(p.calls.weight_grad, handle, HIPBLAS_OP_N, HIPBLAS_OP_T, s.embed_dim, p.out_dim, tokens,
            &alpha, input, s.embed_dim, projection_grads[i].data_ptr(), p.out_dim, &beta,
            weight_grads[i].data_ptr(), s.embed_dim);
    // Each projection's bias gradient is its gradient summed over all tokens; pushed in projection
    // order, before the output bias.
    if (plan.biases) bias_grads.push_back(projection_grads[i].view({-1, p.out_dim}).sum(0));
  }
  if (plan.biases) bias_grads.push_back(output_bias_grads);

  // 2. Layer-norm backward with the residual gradient (norm-add blocks).
  if (plan.norm_add) {
    // The residual sent q_input straight to the outputs, so output_grads adds to the gradient
    // flowing back through the layer norm; the sum lands in input_grads[0] along with the gamma
    // and beta gradients.
    attention_layer_norm_backward(input_lin_grads, *args.output_grads, q_input, *args.lyr_nrm_mean,
                                  *args.lyr_nrm_invvar, affine ? args.lyr_nrm_gamma : nullptr,
                                  affine ? args.lyr_nrm_beta : nullptr, tokens_q, s.embed_dim,
                                  input_grads[0], &lyr_nrm_gamma_grads, &lyr_nrm_beta_grads);
  }
  return finish();
}

}  // namespace multihead_attn
