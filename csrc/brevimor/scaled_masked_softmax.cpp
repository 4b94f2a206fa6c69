// Module fennox: scaled softmax over attention scores with an explicit byte
// mask, and its gradient.
#include <torch/extension.h>

#include "csrc/brevimor/softmax_checks.h"

namespace multihead_attn {
namespace fused_softmax {
namespace scaled_masked_softmax {

// Launchers implemented with the device code; fwd and bwd check their arguments here first, then
// call these with the right device made current.
at::Tensor fwd_cuda(const at::Tensor& input, const at::Tensor& mask, float scale_factor);
at::Tensor bwd_cuda(const at::Tensor& output_grads, const at::Tensor& softmax_results,
                    float scale_factor);
int get_batch_per_block_cuda(int query_seq_len, int key_seq_len, int batches, int attn_heads);

// Forward entry point: a 4-D fp16 or bf16 score tensor and a 4-D mask, each checked before
// anything is launched; scale_factor is passed on unchanged.
at::Tensor fwd(const at::Tensor& input, const at::Tensor& mask, float scale_factor) {
  TORCH_INTERNAL_ASSERT(input.dim() == 4, "expected 4D tensor");
  TORCH_INTERNAL_ASSERT((input.scalar_type() == at::ScalarType::Half) ||
                            (input.scalar_type() == at::ScalarType::BFloat16),
                        "Only fp16 and bf16 are supported");
  TORCH_INTERNAL_ASSERT(mask.dim() == 4, "expected 4D tensor");
  check_device_tensor(input, "input");
  check_device_tensor(mask, "mask");
  // The kernel reads mask bytes next to the scores, so both tensors must be on one device; the
  // first argument names the caller in any error.
  torch_hip::check_same_device("fennox.forward", {{"input", input}, {"mask", mask}});
  // One byte per score, 1 masking it.
  TORCH_CHECK(
      mask.scalar_type() == at::ScalarType::Byte || mask.scalar_type() == at::ScalarType::Bool,
      "mask must be a uint8 or bool tensor, got ", mask.scalar_type());
  // The output, the stream and the launches are the input's device's.
  const torch_hip::OptionalDeviceGuard device_guard(input);
  return fwd_cuda(input, mask, scale_factor);
}

// Backward entry point: the incoming gradient and the saved softmax results are each checked on
// their own for rank and type before check_softmax_results_match looks at the pair.
at::Tensor bwd(const at::Tensor& output_grads, const at::Tensor& softmax_results,
               float scale_factor) {
  TORCH_INTERNAL_ASSERT(output_grads.dim() == 4, "expected 4D tensor");
  TORCH_INTERNAL_ASSERT(softmax_results.dim() == 4, "expected 4D tensor");
  TORCH_INTERNAL_ASSERT((output_grads.scalar_type() == at::ScalarType::Half) ||
                            (output_grads.scalar_type() == at::ScalarType::BFloat16),
                        "Only fp16 and bf16 are supported");
  TORCH_INTERNAL_ASSERT((softmax_results.scalar_type() == at::ScalarType::Half) ||
                            (softmax_results.scalar_type() == at::ScalarType::BFloat16),
                        "Only fp16 and bf16 are supported");
  check_softmax_results_match("fennox.backward", output_grads, softmax_results);
  // The guard follows output_grads, so the launch and any allocation in bwd_cuda happen on its
  // device until this scope ends.
  const torch_hip::OptionalDeviceGuard device_guard(output_grads);
  return bwd_cuda(output_grads, softmax_results, scale_factor);
}

// Passes all four sizes straight to the launcher side, which reports how many rows one block
// handles.
int get_batch_per_block(int query_seq_len, int key_seq_len, int batches, int attn_heads) {
  return get_batch_per_block_cuda(query_seq_len, key_seq_len, batches, attn_heads);
}

}  // namespace scaled_masked_softmax
}  // namespace fused_softmax
}  // namespace multihead_attn

// Exposes forward, backward and get_batch_per_block to Python under these names.
PYBIND11_MODULE(fennox, m) {
  using namespace multihead_attn::fused_softmax::scaled_masked_softmax;
  m.def("forward", &fwd, "Self Multihead Attention scaled, time masked softmax -- Forward.");
  m.def("backward", &bwd, "Self Multihead Attention scaled, time masked softmax -- Backward.");
  m.def("get_batch_per_block", &get_batch_per_block, "Return Batch per block size.");
}
