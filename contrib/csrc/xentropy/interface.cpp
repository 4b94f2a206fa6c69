// Python module `sollimar`: softmax cross entropy with label smoothing,
// forward and backward.  The frontends check where the tensors live and
// their layout; the launchers in xentropy_kernel.hip check the rest before
// anything is launched.
#include <torch/extension.h>

#include "bridge/torch_hip.h"
#include "contrib/csrc/xentropy/xentropy.h"

#define CHECK_CUDA(x)                                                                  \
  TORCH_HIP_INTERNAL_ASSERT_AS(#x ".type().is_cuda()", torch_hip::is_device_tensor(x), \
                               #x " must be a CUDA tensor")
#define CHECK_CONTIGUOUS(x) TORCH_INTERNAL_ASSERT(x.is_contiguous(), #x " must be contiguous")
#define CHECK_INPUT(x) \
  CHECK_CUDA(x);       \
  CHECK_CONTIGUOUS(x)

std::vector<at::Tensor> softmax_xentropy_forward(const at::Tensor& input, const at::Tensor& labels,
                                                 const float smoothing, const bool half_to_float) {
  // The logits may be strided: the launcher reads a contiguous copy.
  CHECK_CUDA(input);
  CHECK_INPUT(labels);
  return softmax_sollimar(input, labels, smoothing, half_to_float);
}

at::Tensor softmax_xentropy_backward(const at::Tensor& grad_loss, const at::Tensor& logits,
                                     const at::Tensor& max_log_sum_exp, const at::Tensor& labels,
                                     const float smoothing) {
  CHECK_CUDA(grad_loss);
  CHECK_CUDA(logits);
  CHECK_INPUT(max_log_sum_exp);
  CHECK_INPUT(labels);
  return softmax_xentropy_backward_cuda(grad_loss, logits, max_log_sum_exp, labels, smoothing);
}

PYBIND11_MODULE(sollimar, m) {
  m.def("forward", &softmax_xentropy_forward,
        "Softmax cross entropy loss with label smoothing forward (CUDA)");
  m.def("backward", &softmax_xentropy_backward,
        "Softmax cross entropy loss with label smoothing backward (CUDA)");
}
