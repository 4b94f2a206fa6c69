// Launchers of the explicit-mask scaled softmax (module fennox).
#include <ATen/core/Tensor.h>
#include <ATen/ops/empty.h>
#include <c10/util/Exception.h>

#include <cstdint>

#include "csrc/brevimor/scaled_masked_softmax.h"
#include "csrc/brevimor/softmax_checks.h"

namespace multihead_attn {
namespace fused_softmax {
namespace scaled_masked_softmax {

int get_batch_per_block_cuda(int query_seq_len, int key_seq_len, int batches, int attn_heads) {
  return get_batch_per_block(query_seq_len, key_seq_len, batches, attn_heads);
}

// input [batches, attn_heads, query_seq_len, key_seq_len], mask [pad_batches,
// 1, query_seq_len, key_seq_len] with pad_batches 1 or batches.
at::Tensor fwd_cuda(const at::Tensor& input, const at::Tensor& mask, float scale_factor) {
  const int64_t batches = input.size(0);
  const int64_t pad_batches = mask.size(0);
  const int64_t attn_heads = input.size(1);
  const int64_t query_seq_len = input.size(2);
  const int64_t key_seq_len = input.size(3);
  TORCH_INTERNAL_ASSERT(key_seq_len <= 2048);
  TORCH_INTERNAL_ASSERT(query_seq_len > 1);
  TORCH_INTERNAL_ASSERT(pad_batches == 1 || pad_batches == batches);
  TORCH_INTERNAL_ASSERT(mask.size(1) == 1);
  TORCH_INTERNAL_ASSERT(mask.size(2) == query_seq_len);
  TORCH_INTERNAL_ASSERT(mask.size(3) == key_seq_len);
  check_softmax_extent(input, "input", batches * attn_heads * query_seq_len, key_seq_len,
                       get_batch_per_block_cuda(0, key_seq_len, 0, 0));

  // The kernels read dense rows.
  const at::Tensor input_rows = input.contiguous();
  const at::Tensor mask_rows = mask.contiguous();
  at::Tensor softmax_results =
      at::empty({batches, attn_heads, query_seq_len, key_seq_len}, input.options());

  DISPATCH_SCALED_SOFTMAX_TYPES(input.scalar_type(), "dispatch_scaled_masked_softmax_forward", [&] {
    dispatch_scaled_masked_softmax_forward<scalar_t, scalar_t, float>(
        softmax_results.data_ptr<scalar_t>(), input_rows.data_ptr<scalar_t>(),
        static_cast<const uint8_t*>(mask_rows.data_ptr()), scalar_t(scale_factor),
        int(query_seq_len), int(key_seq_len), int(batches), int(attn_heads), int(pad_batches));
  });
  return softmax_results;
}

// Writes the gradient of the forward's input into output_grads (or into its
// contiguous copy) and returns that tensor.
at::Tensor bwd_cuda(const at::Tensor& output_grads, const at::Tensor& softmax_results,
                    float scale_factor) {
  const int64_t batches = output_grads.size(0);
  const int64_t attn_heads = output_grads.size(1);
  const int64_t query_seq_len = output_grads.size(2);
  const int64_t key_seq_len = output_grads.size(3);
  check_softmax_extent(output_grads, "output_grads", batches * attn_heads * query_seq_len,
                       key_seq_len, get_batch_per_block_cuda(0, key_seq_len, 0, 0));

  at::Tensor grads = output_grads.contiguous();
  const at::Tensor results = softmax_results.contiguous();

  DISPATCH_SCALED_SOFTMAX_TYPES(
      output_grads.scalar_type(), "dispatch_scaled_masked_softmax_backward", [&] {
        dispatch_scaled_masked_softmax_backward<scalar_t, scalar_t, float>(
            grads.data_ptr<scalar_t>(), grads.data_ptr<scalar_t>(), results.data_ptr<scalar_t>(),
            scale_factor, int(query_seq_len), int(key_seq_len), int(batches), int(attn_heads));
      });
  return grads;
}

}  // namespace scaled_masked_softmax
}  // namespace fused_softmax
}  // namespace multihead_attn
