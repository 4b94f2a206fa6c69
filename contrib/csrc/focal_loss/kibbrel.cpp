// Python module `kibbrel`: sigmoid focal loss with label smoothing over
// padded class logits, forward and backward.  The frontends check where the
// tensors live and their layout; the launchers in focal_loss_hip_kernel.hip
// check the rest before anything is launched.
#include <torch/extension.h>

#include "bridge/torch_hip.h"
#include "contrib/csrc/focal_loss/focal_loss.h"

#define CHECK_CUDA(x)                                                            \
  TORCH_HIP_INTERNAL_ASSERT_AS(#x ".is_cuda()", torch_hip::is_device_tensor(x), \
                               #x " must be a CUDA tensor")
#define CHECK_CONTIGUOUS(x) TORCH_INTERNAL_ASSERT(x.is_contiguous(), #x " must be contiguous")
#define CHECK_INPUT(x) \
  CHECK_CUDA(x);       \
  CHECK_CONTIGUOUS(x)

std::vector<at::Tensor> focal_loss_forward(const at::Tensor& cls_output,
                                           const at::Tensor& cls_targets_at_level,
                                           const at::Tensor& num_positives_sum,
                                           const int64_t num_real_classes, const float alpha,
                                           const float gamma, const float smoothing_factor) {
  CHECK_INPUT(cls_output);
  CHECK_INPUT(cls_targets_at_level);
  CHECK_INPUT(num_positives_sum);
  return focal_loss_forward_cuda(cls_output, cls_targets_at_level, num_positives_sum,
                                 num_real_classes, alpha, gamma, smoothing_factor);
}

at::Tensor focal_loss_backward(const at::Tensor& grad_output, const at::Tensor& partial_grad,
                               const at::Tensor& num_positives_sum) {
  CHECK_INPUT(grad_output);
  CHECK_INPUT(partial_grad);
  // The kernel reads the normaliser too.
  CHECK_INPUT(num_positives_sum);
  return focal_loss_backward_cuda(grad_output, partial_grad, num_positives_sum);
}

PYBIND11_MODULE(kibbrel, m) {
  m.def("forward", &focal_loss_forward, "Focal loss calculation forward (CUDA)");
  m.def("backward", &focal_loss_backward, "Focal loss calculation backward (CUDA)");
}
