// Python module `yombrel`: the transducer loss entry points.
//
// The frontends check device and contiguity of every tensor, in argument
// order, then hand over to the launchers in transducer_loss_kernel.hip, which
// check sizes, element types and the lengths, labels and offsets themselves
// before anything is allocated or launched.
#include "contrib/csrc/transducer/transducer_loss.h"

#include <torch/extension.h>

#include <vector>

#include "bridge/torch_hip.h"
#include "contrib/csrc/transducer/transducer_host_checks.h"

std::vector<torch::Tensor> transducer_loss_forward(torch::Tensor x, torch::Tensor label,
                                                   torch::Tensor fLen, torch::Tensor yLen,
                                                   torch::Tensor batchOffset, int64_t maxFLen,
                                                   int64_t blankIdx, int64_t opt,
                                                   bool packedInput) {
  CHECK_INPUT(x);
  CHECK_INPUT(label);
  CHECK_INPUT(fLen);
  CHECK_INPUT(yLen);
  if (packedInput) CHECK_CUDA(batchOffset);
  CHECK_CONTIGUOUS(batchOffset);
  return yombrel_forward(x, label, fLen, yLen, batchOffset, maxFLen, blankIdx, opt, packedInput);
}

torch::Tensor transducer_loss_backward(torch::Tensor x, torch::Tensor lossGrad, torch::Tensor alpha,
                                       torch::Tensor beta, torch::Tensor fLen, torch::Tensor yLen,
                                       torch::Tensor label, torch::Tensor batchOffset,
                                       int64_t maxFLen, int64_t blankIdx, int64_t opt,
                                       bool fuseSoftmaxBackward, bool packedInput) {
  CHECK_INPUT(x);
  CHECK_INPUT(label);
  CHECK_INPUT(lossGrad);
  CHECK_INPUT(alpha);
  CHECK_INPUT(beta);
  CHECK_INPUT(fLen);
  CHECK_INPUT(yLen);
  if (packedInput) CHECK_CUDA(batchOffset);
  CHECK_CONTIGUOUS(batchOffset);
  return yombrel_backward(x, lossGrad, alpha, beta, fLen, yLen, label, batchOffset, maxFLen,
                          blankIdx, opt, fuseSoftmaxBackward, packedInput);
}

PYBIND11_MODULE(yombrel, m) {
  m.def("forward", &transducer_loss_forward, "transducer loss forward (CUDA)");
  m.def("backward", &transducer_loss_backward, "transducer loss backward (CUDA)");
}
