// Launchers of the causal scaled softmax (module glistrum).
#include <ATen/core/Tensor.h>
#include <ATen/ops/empty.h>
#include <c10/util/Exception.h>

#include <cstdint>

#include "csrc/brevimor/scaled_masked_softmax.h"
#include "csrc/brevimor/softmax_checks.h"

namespace multihead_attn {
namespace fused_softmax {
namespace scaled_upper_triang_masked_softmax {

// input [attn_batches, seq_len, seq_len].
at::Tensor fwd_cuda(const at::Tensor& input, float scale_factor) {
  const int64_t attn_batches = input.size(0);
  const int64_t seq_len = input.size(1);
  TORCH_INTERNAL_ASSERT(seq_len <= 2048);
  TORCH_INTERNAL_ASSERT(input.size(1) == input.size(2));
  check_softmax_extent(input, "input", attn_batches * seq_len, seq_len,
                       softmax_batches_per_block(softmax_row_log2(seq_len)));

  // The kernels read dense rows.
  const at::Tensor input_rows = input.contiguous();
  at::Tensor softmax_results = at::empty({attn_batches, seq_len, seq_len}, input.options());

  DISPATCH_SCALED_SOFTMAX_TYPES(
      input.scalar_type(), "dispatch_scaled_upper_triang_masked_softmax_forward", [&] {
        dispatch_scaled_upper_triang_masked_softmax_forward<scalar_t, scalar_t, float>(
            softmax_results.data_ptr<scalar_t>(), input_rows.data_ptr<scalar_t>(),
            scalar_t(scale_factor), int(seq_len), int(seq_len), int(attn_batches));
      });
  return softmax_results;
}

// Writes the gradient of the forward's input into output_grads (or into its
// contiguous copy) and returns that tensor.
at::Tensor bwd_cuda(const at::Tensor& output_grads, const at::Tensor& softmax_results,
                    float scale_factor) {
  const int64_t attn_batches = output_grads.size(0);
  const int64_t seq_len = output_grads.size(1);
  TORCH_INTERNAL_ASSERT(output_grads.size(1) == output_grads.size(2));
  check_softmax_extent(output_grads, "output_grads", attn_batches * seq_len, seq_len,
                       softmax_batches_per_block(softmax_row_log2(seq_len)));

  at::Tensor grads = output_grads.contiguous();
  const at::Tensor results = softmax_results.contiguous();

  DISPATCH_SCALED_SOFTMAX_TYPES(
      output_grads.scalar_type(), "dispatch_scaled_upper_triang_masked_softmax_backward", [&] {
        dispatch_scaled_upper_triang_masked_softmax_backward<scalar_t, scalar_t, float>(
            grads.data_ptr<scalar_t>(), grads.data_ptr<scalar_t>(), results.data_ptr<scalar_t>(),
            scale_factor, int(seq_len), int(seq_len), int(attn_batches));
      });
  return grads;
}

}  // namespace scaled_upper_triang_masked_softmax
}  // namespace fused_softmax
}  // namespace multihead_attn
