// The skeleton of the attention blocks: checks, sizes, the projection GEMMs
// and the attention core, forward and backward (see attention_block_hip.h).
#include "contrib/csrc/multihead_attn/attention_block_hip.h"

#include <ATen/ops/empty.h>
#include <ATen/ops/empty_like.h>
#include <ATen/ops/zeros.h>
#include <ATen/ops/zeros_like.h>
#include <c10/util/Exception.h>
#include <c10/util/Half.h>
#include <hip/hip_fp16.h>
#include <hip/hip_runtime.h>

#include <cmath>
#include <initializer_list>
#include <utility>
#include <limits>

#include "bridge/torch_hip.h"
#include "contrib/csrc/multihead_attn/dropout_hip.h"
#include "contrib/csrc/multihead_attn/softmax_hip.h"
#include "contrib/csrc/multihead_attn/strided_batched_gemm_hip.h"

namespace multihead_attn {
namespace {

constexpr int64_t kInt32Max = std::numeric_limits<int32_t>::max();

// ---- checks -----------------------------------------------------------------------

void check_fits(const char* function, const char* what, int64_t value) {
  TORCH_CHECK(value <= kInt32Max, function, ": ", what, " (", value,
              ") does not fit in 32 bits; the block addresses its buffers with 32-bit sizes");
}

void check_dropout_prob(const char* function, float dropout_prob) {
  TORCH_CHECK(dropout_prob >= 0.0f && dropout_prob < 1.0f, function,
              ": dropout_prob must lie in [0, 1), got ", dropout_prob);
}

// A tensor the block reads or writes: on the device, contiguous, of the
// given element type and sizes.
void check_tensor(const char* function, const char* name, const at::Tensor& t,
                  at::IntArrayRef sizes, at::ScalarType type) {
  TORCH_CHECK(t.defined(), function, ": ", name, " is undefined");
  TORCH_CHECK(torch_hip::is_device_tensor(t), function, ": ", name,
              " must be a device tensor, got one on ", t.device());
  TORCH_CHECK(t.scalar_type() == type, function, ": ", name, " must be ", type, ", got ",
              t.scalar_type());
  TORCH_CHECK(t.sizes() == sizes, function, ": ", name, " must have sizes ", sizes, ", got ",
              t.sizes());
  TORCH_CHECK(t.is_contiguous(), function, ": ", name, " must be contiguous");
}

// A byte mask: uint8 (bool accepted), on the device, contiguous, of `sizes`.
void check_byte_mask(const char* function, const char* name, const at::Tensor& t,
                     at::IntArrayRef sizes) {
  TORCH_CHECK(t.scalar_type() == at::kByte || t.scalar_type() == at::kBool, function, ": ", name,
              " must be uint8 (or bool), got ", t.scalar_type());
  check_tensor(function, name, t, sizes, t.scalar_type());
}

// Every tensor of the call on the device of the query input.
void check_same_device(const char* function, const at::Tensor& first,
                       std::initializer_list<std::pair<const char*, const at::Tensor*>> tensors) {
  for (const auto& named : tensors) {
    if (named.second == nullptr) continue;
    TORCH_CHECK(named.second->device() == first.device(), function, ": ", named.first,
                " is on ", named.second->device(), ", the inputs on ", first.device());
  }
}

AttentionSizes read_sizes(const BlockPlan& plan, int64_t heads) {
  const char* f = plan.function;
  const at::Tensor& q_input = *plan.projections.front().input;
  const at::Tensor& kv_input = *plan.projections.back().input;
  TORCH_CHECK(q_input.dim() == 3 && kv_input.dim() == 3, f,
              ": inputs must be [length, sequences, embed_dim]");
  AttentionSizes s;
  s.heads = heads;
  s.q_len = q_input.size(0);
  s.sequences = q_input.size(1);
  s.embed_dim = q_input.size(2);
  s.k_len = kv_input.size(0);
  TORCH_CHECK(heads >= 1, f, ": heads must be at least 1, got ", heads);
  TORCH_CHECK(s.embed_dim >= 1, f, ": embed_dim must be at least 1, got ", s.embed_dim);
  TORCH_CHECK(s.embed_dim % heads == 0, f, ": embed_dim (", s.embed_dim,
              ") must be divisible by heads (", heads, ")");
  TORCH_CHECK(kv_input.size(1) == s.sequences && kv_input.size(2) == s.embed_dim, f,
              ": the key/value input must have sizes [", s.k_len, ", ", s.sequences, ", ",
              s.embed_dim, "], got ", kv_input.sizes());
  TORCH_CHECK(s.k_len <= kMaxSoftmaxElements, f, ": key length ", s.k_len,
              " exceeds the softmax limit of ", kMaxSoftmaxElements, " elements");
  s.head_dim = s.embed_dim / heads;
  s.attn_batches = heads * s.sequences;
  s.scale = 1.0f / sqrtf(static_cast<float>(s.head_dim));
  // 32-bit sizes: tokens times projection widths (GEMM sizes and leading
  // dimensions), the score elements of the kernels.
  for (const InputProjection& p : plan.projections) {
    check_fits(f, "tokens x projection width", p.length * s.sequences * p.out_dim);
  }
  check_fits(f, "attention batches x query length x key length",
             s.attn_batches * s.q_len * s.k_len);
  check_fits(f, "tokens x embed_dim", s.q_len * s.sequences * s.embed_dim);
  check_fits(f, "embed_dim x 3 x embed_dim", 3 * s.embed_dim * s.embed_dim);
  return s;
}

void check_projection_inputs(const BlockPlan& plan, const AttentionSizes& s) {
  for (const InputProjection& p : plan.projections) {
    check_tensor(plan.function, p.input_name, *p.input, {p.length, s.sequences, s.embed_dim},
                 at::kHalf);
    check_tensor(plan.function, p.weights_name, *p.weights, {p.out_dim, s.embed_dim}, at::kHalf);
  }
}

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

const __half* half_data(const at::Tensor& t) {
  return reinterpret_cast<const __half*>(t.data_ptr<at::Half>());
}
__half* half_data(at::Tensor& t) { return reinterpret_cast<__half*>(t.data_ptr<at::Half>()); }

}  // namespace

// ---- forward ------------------------------------------------------------------------

std::vector<at::Tensor> attention_forward(const BlockPlan& plan, const ForwardArgs& args) {
  const char* f = plan.function;
  const AttentionSizes s = read_sizes(plan, args.heads);
  check_projection_inputs(plan, s);
  check_tensor(f, "output_weights", *args.output_weights, {s.embed_dim, s.embed_dim}, at::kHalf);
  if (args.mask != nullptr) {
    if (plan.mask_mode == ScoreMask::kTime) {
      check_byte_mask(f, "pad_mask (time mask)", *args.mask, {s.q_len, s.k_len});
    } else {
      check_byte_mask(f, "pad_mask (padding mask)", *args.mask, {s.sequences, s.k_len});
    }
  }
  check_dropout_prob(f, args.dropout_prob);
  const at::Tensor& q_input = *plan.projections.front().input;
  const InputProjection& last = plan.projections.back();
  check_same_device(f, q_input,
                    {{last.input_name, last.input},
                     {plan.projections.front().weights_name, plan.projections.front().weights},
                     {last.weights_name, last.weights},
                     {"output_weights", args.output_weights},
                     {"pad_mask", args.mask}});

  const at::TensorOptions options = q_input.options().requires_grad(false);
  const auto allocate = [&](at::IntArrayRef sizes, at::TensorOptions o) {
    return s.empty() ? at::zeros(sizes, o) : at::empty(sizes, o);
  };
  std::vector<at::Tensor> results;
  for (const InputProjection& p : plan.projections) {
    results.push_back(allocate({p.length, s.sequences, p.out_dim}, options));
  }
  at::Tensor softmax_results = allocate({s.attn_batches, s.q_len, s.k_len}, options);
  at::Tensor dropout_results = allocate({s.attn_batches, s.q_len, s.k_len}, options);
  at::Tensor dropout_mask =
      allocate({s.attn_batches, s.q_len, s.k_len}, options.dtype(at::kByte));
  at::Tensor matmul2_results = allocate({s.q_len, s.attn_batches, s.head_dim}, options);
  at::Tensor outputs = allocate(q_input.sizes(), options);
  const auto finish = [&] {
    for (at::Tensor* t : {&softmax_results, &dropout_results, &dropout_mask, &matmul2_results,
                          &outputs}) {
      results.push_back(*t);
    }
    return results;
  };
  if (s.empty()) return finish();

  const float alpha = 1.0f, beta = 0.0f;
  hipblasHandle_t handle = torch_hip::current_blas_handle();

  // 1. Input projections.
  for (size_t i = 0; i < plan.projections.size(); ++i) {
    const InputProjection& p = plan.projections[i];
    gemm_ex(p.forward, handle, HIPBLAS_OP_T, HIPBLAS_OP_N, p.out_dim, p.length * s.sequences,
            s.embed_dim, &alpha, p.weights->data_ptr(), s.embed_dim, p.input->data_ptr(),
            s.embed_dim, &beta, results[i].data_ptr(), p.out_dim);
  }
  const HeadLayout layout = head_layout(plan, s);
  const __half* q_buffer = half_data(results.front());
  const __half* kv_buffer = half_data(results.back());
  const int64_t scores_stride = s.q_len * s.k_len;

  // 2. Scores: scale * Q_b K_bᵀ as row-major [q_len, k_len] per batch.
  RocblasStridedBatchedGemm('t', 'n', s.k_len, s.q_len, s.head_dim, s.scale,
                            kv_buffer + layout.k_offset, layout.kv_lead, layout.kv_stride,
                            q_buffer + layout.q_offset, layout.q_lead, layout.q_stride,
                            half_data(softmax_results), s.k_len, scores_stride, s.attn_batches);

  // 3. Softmax in place over attn_batches * q_len rows, then dropout.
  const int rows = static_cast<int>(s.attn_batches * s.q_len);
  const int row_length = static_cast<int>(s.k_len);
  __half* scores = half_data(softmax_results);
  bool softmax_done = false;
  if (args.mask == nullptr) {
    softmax_done = dispatch_softmax_forward<__half, __half, float>(scores, scores, rows,
                                                                   row_length, row_length);
  } else if (plan.mask_mode == ScoreMask::kTime) {
    softmax_done = dispatch_time_masked_softmax_forward<__half, __half, float>(
        scores, scores, static_cast<const uint8_t*>(args.mask->data_ptr()), rows, row_length,
        row_length, static_cast<int>(s.q_len));
  } else {
    softmax_done = dispatch_masked_softmax_forward<__half, __half, float>(
        scores, scores, static_cast<const uint8_t*>(args.mask->data_ptr()), rows, row_length,
        row_length, static_cast<int>(rows / s.sequences));
  }
  TORCH_INTERNAL_ASSERT(softmax_done, f, ": softmax rows of ", row_length, " elements");
  const unsigned score_elements = static_cast<unsigned>(rows) * static_cast<unsigned>(s.k_len);
  if (args.is_training) {
    vorn_fused_dropout_cuda<c10::Half, float, unsigned>(
        softmax_results.data_ptr<at::Half>(), dropout_results.data_ptr<at::Half>(),
        dropout_mask.data_ptr<uint8_t>(), score_elements, 1.0f - args.dropout_prob);
  } else {
    dropout_results.copy_(softmax_results);
    dropout_mask.fill_(1);
  }

  // 4. Context: P_b V_b into row q of head slot b of [q_len, attn_batches, head_dim].
  RocblasStridedBatchedGemm('n', 'n', s.head_dim, s.q_len, s.k_len, 1.0f,
                            kv_buffer + layout.v_offset, layout.kv_lead, layout.kv_stride,
                            half_data(args.is_training ? dropout_results : softmax_results),
                            s.k_len, scores_stride, half_data(matmul2_results),
                            s.head_dim * s.attn_batches, s.head_dim, s.attn_batches);

  // 5. Output projection.
  gemm_ex(plan.output_forward, handle, HIPBLAS_OP_T, HIPBLAS_OP_N, s.embed_dim,
          s.q_len * s.sequences, s.embed_dim, &alpha, args.output_weights->data_ptr(),
          s.embed_dim, matmul2_results.data_ptr(), s.embed_dim, &beta, outputs.data_ptr(),
          s.embed_dim);
  return finish();
}

// ---- backward -----------------------------------------------------------------------

std::vector<at::Tensor> attention_backward(const BlockPlan& plan, const BackwardArgs& args) {
  const char* f = plan.function;
  const AttentionSizes s = read_sizes(plan, args.heads);
  check_projection_inputs(plan, s);
  const at::Tensor& q_input = *plan.projections.front().input;
  const std::vector<int64_t> scores_sizes{s.attn_batches, s.q_len, s.k_len};
  check_tensor(f, "output_grads", *args.output_grads, q_input.sizes(), at::kHalf);
  check_tensor(f, "matmul2_results", *args.matmul2_results, {s.q_len, s.attn_batches, s.head_dim},
               at::kHalf);
  check_tensor(f, "dropout_results", *args.dropout_results, scores_sizes, at::kHalf);
  check_tensor(f, "softmax_results", *args.softmax_results, scores_sizes, at::kHalf);
  for (size_t i = 0; i < plan.projections.size(); ++i) {
    const InputProjection& p = plan.projections[i];
    check_tensor(f, plan.projections.size() == 1 ? "input_lin_results"
                    : i == 0                     ? "input_lin_q_results"
                                                 : "input_lin_kv_results",
                 *args.projection_results[i], {p.length, s.sequences, p.out_dim}, at::kHalf);
  }
  check_tensor(f, "output_weights", *args.output_weights, {s.embed_dim, s.embed_dim}, at::kHalf);
  check_byte_mask(f, "dropout_mask", *args.dropout_mask, scores_sizes);
  check_dropout_prob(f, args.dropout_prob);
  const InputProjection& last = plan.projections.back();
  check_same_device(f, q_input,
                    {{last.input_name, last.input},
                     {plan.projections.front().weights_name, plan.projections.front().weights},
                     {last.weights_name, last.weights},
                     {"output_grads", args.output_grads},
                     {"matmul2_results", args.matmul2_results},
                     {"dropout_results", args.dropout_results},
                     {"softmax_results", args.softmax_results},
                     {"projection results", args.projection_results.front()},
                     {"projection results", args.projection_results.back()},
                     {"output_weights", args.output_weights},
                     {"dropout_mask", args.dropout_mask}});

  const auto allocate = [&](const at::Tensor& like) {
    return s.empty() ? at::zeros_like(like) : at::empty_like(like);
  };
  std::vector<at::Tensor> input_grads, weight_grads;
  for (const InputProjection& p : plan.projections) {
    input_grads.push_back(allocate(*p.input));
    weight_grads.push_back(allocate(*p.weights));
  }
  at::Tensor output_weight_grads = allocate(*args.output_weights);
  const auto finish = [&] {
    std::vector<at::Tensor> results = input_grads;
    results.insert(results.end(), weight_grads.begin(), weight_grads.end());
    results.push_back(output_weight_grads);
    return results;
  };
  if (s.empty()) return finish();

  at::Tensor output_lin_grads = at::empty_like(*args.matmul2_results);
  at::Tensor matmul2_grads = at::empty_like(*args.dropout_results);
  std::vector<at::Tensor> projection_grads;
  for (const at::Tensor* r : args.projection_results) projection_grads.push_back(at::empty_like(*r));

  const float alpha = 1.0f, beta = 0.0f;
  hipblasHandle_t handle = torch_hip::current_blas_handle();
  const int64_t tokens_q = s.q_len * s.sequences;

  // 5. Output projection: context gradient and output weight gradient.
  gemm_ex(plan.context_grad, handle, HIPBLAS_OP_N, HIPBLAS_OP_N, s.embed_dim, tokens_q,
          s.embed_dim, &alpha, args.output_weights->data_ptr(), s.embed_dim,
          args.output_grads->data_ptr(), s.embed_dim, &beta, output_lin_grads.data_ptr(),
          s.embed_dim);
  gemm_ex(plan.output_weight_grad, handle, HIPBLAS_OP_N, HIPBLAS_OP_T, s.embed_dim, s.embed_dim,
          tokens_q, &alpha, args.matmul2_results->data_ptr(), s.embed_dim,
          args.output_grads->data_ptr(), s.embed_dim, &beta, output_weight_grads.data_ptr(),
          s.embed_dim);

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
  const unsigned score_elements = static_cast<unsigned>(rows) * static_cast<unsigned>(s.k_len);
  vorn_masked_scale_cuda<c10::Half, float, unsigned>(
      matmul2_grads.data_ptr<at::Half>(), matmul2_grads.data_ptr<at::Half>(),
      static_cast<const uint8_t*>(args.dropout_mask->data_ptr()), score_elements,
      static_cast<float>(1.0 / (1.0 - static_cast<double>(args.dropout_prob))));
  const bool softmax_done = dispatch_softmax_backward<__half, __half, float>(
      half_data(matmul2_grads), half_data(matmul2_grads), half_data(*args.softmax_results), rows,
      static_cast<int>(s.k_len), static_cast<int>(s.k_len));
  TORCH_INTERNAL_ASSERT(softmax_done, f, ": softmax rows of ", s.k_len, " elements");
  // Q and K gradients (the scores were scaled).
  RocblasStridedBatchedGemm('n', 'n', s.head_dim, s.q_len, s.k_len, s.scale,
                            kv_buffer + layout.k_offset, layout.kv_lead, layout.kv_stride,
                            half_data(matmul2_grads), s.k_len, scores_stride,
                            q_grads + layout.q_offset, layout.q_lead, layout.q_stride,
                            s.attn_batches);
  RocblasStridedBatchedGemm('n', 't', s.head_dim, s.k_len, s.q_len, s.scale,
                            q_buffer + layout.q_offset, layout.q_lead, layout.q_stride,
                            half_data(matmul2_grads), s.k_len, scores_stride,
                            kv_grads + layout.k_offset, layout.kv_lead, layout.kv_stride,
                            s.attn_batches);

  // 3. Input projections: input and weight gradients.
  for (size_t i = 0; i < plan.projections.size(); ++i) {
    const InputProjection& p = plan.projections[i];
    const int64_t tokens = p.length * s.sequences;
    gemm_ex(p.input_grad, handle, HIPBLAS_OP_N, HIPBLAS_OP_N, s.embed_dim, tokens, p.out_dim,
            &alpha, p.weights->data_ptr(), s.embed_dim, projection_grads[i].data_ptr(), p.out_dim,
            &beta, input_grads[i].data_ptr(), s.embed_dim);
    gemm_ex(p.weight_grad, handle, HIPBLAS_OP_N, HIPBLAS_OP_T, s.embed_dim, p.out_dim, tokens,
            &alpha, p.input->data_ptr(), s.embed_dim, projection_grads[i].data_ptr(), p.out_dim,
            &beta, weight_grads[i].data_ptr(), s.embed_dim);
  }
  return finish();
}

}  // namespace multihead_attn
