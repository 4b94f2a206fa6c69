// Module glistrum: scaled softmax over square attention scores with the
// causal (upper-triangular) mask implied, and its gradient.
#include <torch/extension.h>

#include "csrc/brevimor/softmax_checks.h"

namespace multihead_attn {
namespace fused_softmax {
namespace scaled_upper_triang_masked_softmax {

// fwd and bwd call these only after their checks have passed and with the argument's device made
// current by the guard.
at::Tensor fwd_cuda(const at::Tensor& input, float scale_factor);
at::Tensor bwd_cuda(const at::Tensor& output_grads, const at::Tensor& softmax_results,
                    float scale_factor);

at::Tensor fwd(const at::Tensor& input, float scale_factor) {
  // Scores arrive as one 3-D tensor; no mask tensor is taken, so there is nothing else to check
  // for the mask.
  TORCH_INTERNAL_ASSERT(input.dim() == 3, "expected 3D tensor");
  TORCH_INTERNAL_ASSERT((input.scalar_type() == at::ScalarType::Half) ||
                            (input.scalar_type() == at::ScalarType::BFloat16),
                        "Only fp16 and bf16 are supported");
  // Runs after the type assert, so a float32 CPU tensor is reported as a type error first.
  check_device_tensor(input, "input");
  // The output, the stream and the launches are the input's device's.
  const torch_hip::OptionalDeviceGuard device_guard(input);
  return fwd_cuda(input, scale_factor);
}

at::Tensor bwd(const at::Tensor& output_grads, const at::Tensor& softmax_results,
               float scale_factor) {
  TORCH_INTERNAL_ASSERT(output_grads.dim() == 3, "expected 3D tensor");
  TORCH_INTERNAL_ASSERT(softmax_results.dim() == 3, "expected 3D tensor");
  TORCH_INTERNAL_ASSERT((output_grads.scalar_type() == at::ScalarType::Half) ||
                            (output_grads.scalar_type() == at::ScalarType::BFloat16),
                        "Only fp16 and bf16 are supported");
  TORCH_INTERNAL_ASSERT((softmax_results.scalar_type() == at::ScalarType::Half) ||
                            (softmax_results.scalar_type() == at::ScalarType::BFloat16),
                        "Only fp16 and bf16 are supported");
  // Adds what the asserts leave open: both tensors on the GPU, on one device, with equal sizes and
  // one element type, so fp16 grads paired with bf16 results fail here.
  check_softmax_results_match("glistrum.backward", output_grads, softmax_results);
  // This is output_grads's device, which the check above made equal to softmax_results's device.
  const torch_hip::OptionalDeviceGuard device_guard(output_grads);
  return bwd_cuda(output_grads, softmax_results, scale_factor);
}

}  // namespace scaled_upper_triang_masked_softmax
}  // namespace fused_softmax
}  // namespace multihead_attn

// Python sees forward and backward; both take the scale factor as a float.
PYBIND11_MODULE(glistrum, m) {
  using namespace multihead_attn::fused_softmax::scaled_upper_triang_masked_softmax;
  m.def("forward", &fwd, "Self Multihead Attention scaled, time masked softmax -- Forward.");
  m.def("backward", &bwd, "Self Multihead Attention scaled, time masked softmax -- Backward.");
}
