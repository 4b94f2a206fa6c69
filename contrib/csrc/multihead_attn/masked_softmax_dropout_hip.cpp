// The attention softmax with dropout on its own, for callers that compute
// the scores themselves: scores [attn_batches, L, L] (attn_batches =
// sequences * heads square score matrices), an optional padding mask
// [sequences, L] (bytes, 1 masks a key position) or additive fp16 mask;
// dropout through the device generator (PyTorch's fused dropout contract).
// The backwards undo the dropout (mask x 1 / (1 - dropout_prob)) and apply
// the softmax gradient in place on the incoming gradient, which they return.
#include <ATen/ops/empty.h>
#include <c10/util/Exception.h>
#include <hip/hip_fp16.h>

#include <limits>
#include <tuple>
#include <vector>

#include "bridge/torch_hip.h"
#include "contrib/csrc/multihead_attn/multihead_attn.h"
#include "contrib/csrc/multihead_attn/softmax_hip.h"

namespace multihead_attn {
namespace fused_softmax {
namespace {

// Sizes that score_sizes derives from a checked score tensor. sequences is the row count a padding
// mask must have; for example, attn_batches 16 with heads 8 gives 2.
struct ScoreSizes {
  int64_t attn_batches;
  int64_t length;     // L
  int64_t sequences;  // attn_batches / heads
};

// Device, element type and contiguity checks for any score-shaped tensor or mask. Contiguity
// matters because the kernels receive raw pointers with only row counts and lengths, and no
// strides.
void check_scores(const char* function, const char* name, const at::Tensor& t,
                  at::ScalarType type) {
  TORCH_CHECK(torch_hip::is_device_tensor(t), function, ": ", name,
              " must be a device tensor, got one on ", t.device());
  TORCH_CHECK(t.scalar_type() == type, function, ": ", name, " must be ", type, ", got ",
              t.scalar_type());
  TORCH_CHECK(t.is_contiguous(), function, ": ", name, " must be contiguous");
}

// Square scores [attn_batches, L, L], heads >= 1 dividing attn_batches,
// 32-bit element count; L <= 1024 where `check_length` (the backwards leave
// that to their dispatcher's range assertion, raised before any launch).
ScoreSizes score_sizes(const char* function, const char* name, const at::Tensor& scores,
                       int64_t heads, bool check_length) {
  // The && stops before size(1) and size(2) are read when the rank is not 3.
  TORCH_CHECK(scores.dim() == 3 && scores.size(1) == scores.size(2), function, ": ", name,
              " must be square scores [attn_batches, L, L], got ", scores.sizes());
  check_scores(function, name, scores, at::kHalf);
  // sequences stays 0 until heads has been checked, so the division below never sees heads = 0.
  ScoreSizes s{scores.size(0), scores.size(1), 0};
  TORCH_CHECK(heads >= 1, function, ": heads must be at least 1, got ", heads);
  TORCH_CHECK(s.attn_batches % heads == 0, function, ": attn_batches (", s.attn_batches,
              ") must be divisible by heads (", heads, ")");
  TORCH_CHECK(!check_length || s.length <= kMaxSoftmaxElements, function, ": key length ", s.length,
              " exceeds the softmax limit of ", kMaxSoftmaxElements, " elements");
  // rows and length are later cast to int. Bounding numel by the int32 maximum keeps rows =
  // attn_batches * L in range, since that is at most numel whenever L >= 1.
  TORCH_CHECK(scores.numel() <= std::numeric_limits<int32_t>::max(), function, ": ", name,
              " has ", scores.numel(), " elements, more than 32-bit indexing reaches");
  s.sequences = s.attn_batches / heads;
  return s;
}

// An additive mask gets the full fp16 check. A byte mask is first limited to uint8 or bool, and
// check_scores then re-checks it against its own type, which leaves only device and contiguity to
// test. Both families must be [sequences, L].
void check_mask(const char* function, const char* name, const at::Tensor& mask,
                const ScoreSizes& s, bool additive) {
  if (additive) {
    check_scores(function, name, mask, at::kHalf);
  } else {
    TORCH_CHECK(mask.scalar_type() == at::kByte || mask.scalar_type() == at::kBool, function,
                ": ", name, " must be uint8 (or bool), got ", mask.scalar_type());
    check_scores(function, name, mask, mask.scalar_type());
  }
  TORCH_CHECK(mask.dim() == 2 && mask.size(0) == s.sequences && mask.size(1) == s.length,
              function, ": ", name, " must have sizes [", s.sequences, ", ", s.length, "], got ",
              mask.sizes());
}

// A tensor the call may not have (null) as the device checks take it: an
// undefined tensor, which they skip.
const at::Tensor& given(const at::Tensor* t) {
  // Function-local static, so the returned reference stays valid after the call. It is never given
  // a value.
  static const at::Tensor none;
  return t != nullptr ? *t : none;
}

void check_dropout_prob(const char* function, float dropout_prob) {
  // 1 is excluded because the backward scales by 1 / (1 - dropout_prob). For example, 0.1 gives
  // about 1.111, and 1 would divide by zero.
  TORCH_CHECK(dropout_prob >= 0.0f && dropout_prob < 1.0f, function,
              ": dropout_prob must lie in [0, 1), got ", dropout_prob);
}

const __half* half_data(const at::Tensor& t) {
  // at::Half and __half are both 16-bit floats, so the pointer is reinterpreted without
  // conversion. data_ptr<at::Half> throws if the tensor is not fp16.
  return reinterpret_cast<const __half*>(t.data_ptr<at::Half>());
}
__half* half_data(at::Tensor& t) { return reinterpret_cast<__half*>(t.data_ptr<at::Half>()); }

// The forward of both operations; `additive` picks the mask family.
std::vector<at::Tensor> softmax_dropout_forward(const char* function, bool additive,
                                                bool is_training, int heads,
                                                const at::Tensor& input,
                                                const at::Tensor* pad_mask, float dropout_prob) {
  // The forward enforces L <= kMaxSoftmaxElements itself (check_length true), so the dispatch
  // below should not fail on length.
  const ScoreSizes s = score_sizes(function, "input", input, heads, true);
  if (pad_mask != nullptr) check_mask(function, "pad_mask", *pad_mask, s, additive);
  torch_hip::check_same_device(function, {{"input", input}, {"pad_mask", given(pad_mask)}});
  check_dropout_prob(function, dropout_prob);

  // The results, the stream, the generator and the launches are the input's
  // device's.
  const torch_hip::OptionalDeviceGuard device_guard(input);
  (void)torch_hip::current_blas_handle();  // bound to the current stream, as every launcher does
  // Results are created without requires_grad, otherwise with the input's dtype and device.
  const at::TensorOptions options = input.options().requires_grad(false);
  at::Tensor softmax_results = at::empty({s.attn_batches, s.length, s.length}, options);
  at::Tensor dropout_results = at::empty({s.attn_batches, s.length, s.length}, options);
  at::Tensor dropout_mask =
      at::empty({s.attn_batches, s.length, s.length}, options.dtype(at::kByte));
  // The outputs share the input's [attn_batches, L, L] shape, so when attn_batches or L is 0 they
  // are empty too. They are returned unfilled and nothing is launched.
  if (input.numel() == 0) return {dropout_results, dropout_mask, softmax_results};

  // Each score row is one softmax of length L. For example, attn_batches 16 and L 64 give 1024
  // rows, which fits in int after the numel check.
  const int rows = static_cast<int>(s.attn_batches * s.length);
  const int length = static_cast<int>(s.length);
  bool softmax_done;
  if (pad_mask == nullptr) {
    softmax_done = dispatch_softmax_forward<__half, __half, float>(
        half_data(softmax_results), half_data(input), rows, length, length);
  } else if (additive) {
    // The last argument, rows / sequences, equals heads * L, the number of score rows per
    // sequence. With heads 8 and L 64 it is 512, so one mask row serves 512 score rows.
    softmax_done = dispatch_additive_masked_softmax_forward<__half, __half, float>(
        half_data(softmax_results), half_data(input), half_data(*pad_mask), rows, length, length,
        static_cast<int>(rows / s.sequences));
  } else {
    // A bool mask is read through the same uint8 pointer as a byte mask.
    softmax_done = dispatch_masked_softmax_forward<__half, __half, float>(
        half_data(softmax_results), half_data(input),
        static_cast<const uint8_t*>(pad_mask->data_ptr()), rows, length, length,
        static_cast<int>(rows / s.sequences));
  }
  // A false result here would mean the length check above and the dispatcher's range disagree.
  TORCH_INTERNAL_ASSERT(softmax_done, function, ": softmax rows of ", length, " elements");
  if (is_training) {
    // fused_dropout takes the keep probability, so dropout_prob 0.1 passes 0.9. The tensors it
    // returns replace the preallocated ones.
    std::tie(dropout_results, dropout_mask) = torch_hip::fused_dropout(
        softmax_results, static_cast<double>(1.0f - dropout_prob));
  } else {
    // Outside training the output equals the softmax and the mask is all ones, which keeps the
    // return shape and order the same as in training.
    dropout_results.copy_(softmax_results);
    dropout_mask.fill_(1);
  }
  // The order is dropout output, mask, softmax. The backwards take the mask and the softmax.
  return {dropout_results, dropout_mask, softmax_results};
}

// The backward of both operations, in place on output_grads; with a
// padding mask the gradient of masked key positions is +0.
at::Tensor softmax_dropout_backward(const char* function, int heads,
                                    const at::Tensor& output_grads,
                                    const at::Tensor& softmax_results,
                                    const at::Tensor& dropout_mask,
                                    const at::Tensor* padding_mask, float dropout_prob) {
  const ScoreSizes s = score_sizes(function, "output_grads", output_grads, heads, false);
  // softmax_results and dropout_mask must match output_grads exactly, because the rows and length
  // taken from output_grads index all three.
  TORCH_CHECK(softmax_results.sizes() == output_grads.sizes(), function,
              ": softmax_results must have the sizes of output_grads ", output_grads.sizes(),
              ", got ", softmax_results.sizes());
  check_scores(function, "softmax_results", softmax_results, at::kHalf);
  TORCH_CHECK(dropout_mask.scalar_type() == at::kByte || dropout_mask.scalar_type() == at::kBool,
              function, ": dropout_mask must be uint8 (or bool), got ",
              dropout_mask.scalar_type());
  TORCH_CHECK(dropout_mask.sizes() == output_grads.sizes(), function,
              ": dropout_mask must have the sizes of output_grads ", output_grads.sizes(),
              ", got ", dropout_mask.sizes());
  check_scores(function, "dropout_mask", dropout_mask, dropout_mask.scalar_type());
  // In the backward, padding masks are always checked as the byte family (additive false).
  if (padding_mask != nullptr) check_mask(function, "padding_mask", *padding_mask, s, false);
  torch_hip::check_same_device(function, {{"output_grads", output_grads},
                                          {"softmax_results", softmax_results},
                                          {"dropout_mask", dropout_mask},
                                          {"padding_mask", given(padding_mask)}});
  check_dropout_prob(function, dropout_prob);

  const torch_hip::OptionalDeviceGuard device_guard(output_grads);
  // The stream is passed explicitly to the backward dispatchers; the forward's dispatchers take
  // none.
  hipStream_t stream = torch_hip::current_stream();
  (void)torch_hip::current_blas_handle();
  // Computed in double before narrowing. dropout_prob 0.2 gives scale 1.25, the same factor
  // fused_dropout applies to the elements it keeps.
  const float scale = static_cast<float>(1.0 / (1.0 - static_cast<double>(dropout_prob)));
  const int rows = static_cast<int>(s.attn_batches * s.length);
  const int length = static_cast<int>(s.length);
  // Copying an at::Tensor shares its storage, so grads is output_grads and the kernels below
  // overwrite the caller's gradient.
  at::Tensor grads = output_grads;
  const uint8_t* mask = static_cast<const uint8_t*>(dropout_mask.data_ptr());
  if (padding_mask != nullptr) {
    // Input and output are the same buffer. heads is passed only on this path, alongside the
    // padding mask.
    dispatch_masked_scale_softmax_backward_masked_out_stream<__half, __half, float>(
        half_data(grads), half_data(grads), half_data(softmax_results), mask,
        static_cast<const uint8_t*>(padding_mask->data_ptr()), scale, rows, length, length,
        heads, stream);
  } else {
    dispatch_masked_scale_softmax_backward_stream<__half, __half, float>(
        half_data(grads), half_data(grads), half_data(softmax_results), mask, scale, rows, length,
        length, stream);
  }
  // Returns the caller's own tensor, which now holds the gradient of the softmax input.
  return grads;
}

}  // namespace

namespace additive_mask_softmax_dropout {

std::vector<at::Tensor> fwd_cuda(bool is_training, int heads, const at::Tensor& input,
                                 const at::Tensor* pad_mask, float dropout_prob) {
  // true selects the additive fp16 mask family.
  return softmax_dropout_forward("additive_mask_softmax_dropout_forward", true, is_training,
                                 heads, input, pad_mask, dropout_prob);
}

// `heads` has no effect here (no mask): any value is accepted.
at::Tensor bwd_cuda(int heads, const at::Tensor& output_grads, const at::Tensor& softmax_results,
                    const at::Tensor& dropout_mask, float dropout_prob) {
  (void)heads;
  // heads is fixed at 1, so the divisibility check always passes. With no padding mask, sequences
  // goes unused.
  return softmax_dropout_backward("additive_mask_softmax_dropout_backward", 1, output_grads,
                                  softmax_results, dropout_mask, nullptr, dropout_prob);
}

}  // namespace additive_mask_softmax_dropout

namespace mask_softmax_dropout {

std::vector<at::Tensor> fwd_cuda(bool is_training, int heads, const at::Tensor& input,
                                 const at::Tensor* pad_mask, float dropout_prob) {
  // false selects the byte mask family.
  return softmax_dropout_forward("mask_softmax_dropout_forward", false, is_training, heads, input,
                                 pad_mask, dropout_prob);
}

at::Tensor bwd_cuda(int heads, const at::Tensor& output_grads, const at::Tensor& softmax_results,
                    const at::Tensor& dropout_mask, const at::Tensor* padding_mask,
                    float dropout_prob) {
  // heads is passed through and must divide attn_batches, even when padding_mask is null.
  return softmax_dropout_backward("mask_softmax_dropout_backward", heads, output_grads,
                                  softmax_results, dropout_mask, padding_mask, dropout_prob);
}

}  // namespace mask_softmax_dropout
}  // namespace fused_softmax
}  // namespace multihead_attn
