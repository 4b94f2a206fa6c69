// Python module `vandrip`: the transducer joint entry points.
//
// The frontends check device and contiguity of every tensor, in argument
// order, then hand over to the launchers in transducer_joint_kernel.hip,
// which check sizes, element types, lengths and packed offsets themselves
// before anything is allocated or launched.
#include "contrib/csrc/transducer/transducer_joint.h"

#include <torch/extension.h>

#include <vector>

#include "bridge/torch_hip.h"
#include "contrib/csrc/transducer/transducer_host_checks.h"

std::vector<torch::Tensor> transducer_joint_forward(torch::Tensor f, torch::Tensor g,
                                                    torch::Tensor fLen, torch::Tensor gLen,
                                                    torch::Tensor batchOffset, int64_t packedBatch,
                                                    int opt, bool packOutput, bool relu,
                                                    bool dropout, float dropoutProb, int tileSize) {
  CHECK_INPUT(f);
  CHECK_INPUT(g);
  CHECK_INPUT(fLen);
  CHECK_INPUT(gLen);
  if (packOutput) CHECK_CUDA(batchOffset);
  CHECK_CONTIGUOUS(batchOffset);
  return vandrip_forward(f, g, fLen, gLen, batchOffset, packedBatch, opt, packOutput, relu, dropout,
                         dropoutProb, tileSize);
}

std::vector<torch::Tensor> transducer_joint_backward(std::vector<torch::Tensor> in,
                                                     torch::Tensor fLen, torch::Tensor gLen,
                                                     torch::Tensor batchOffset, int maxFLen,
                                                     int maxGLen, bool packOutput, float scale) {
  for (const torch::Tensor& t : in) {
    CHECK_INPUT(t);
  }
  CHECK_INPUT(fLen);
  CHECK_INPUT(gLen);
  if (packOutput) CHECK_CUDA(batchOffset);
  CHECK_CONTIGUOUS(batchOffset);
  return vandrip_backward(in, fLen, gLen, batchOffset, maxFLen, maxGLen, packOutput, scale);
}

PYBIND11_MODULE(vandrip, m) {
  m.def("forward", &transducer_joint_forward, "transducer joint forward (CUDA)");
  m.def("backward", &transducer_joint_backward, "transducer joint backward (CUDA)");
}
