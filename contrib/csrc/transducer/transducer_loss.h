// Transducer (RNN-T) loss: the host launchers.
//
// `yombrel_forward` fills the alpha and beta lattices of every sequence in
// log space and returns [alpha, beta, loss]; `yombrel_backward` turns the
// gradient of the losses into the gradient of the log-probabilities `x`, or,
// fused with the softmax backward, of the logits `x` was taken from.
#pragma once

#include <ATen/core/Tensor.h>

#include <cstdint>
#include <vector>

std::vector<at::Tensor> yombrel_forward(const at::Tensor& x, const at::Tensor& label,
                                        const at::Tensor& fLen, const at::Tensor& yLen,
                                        const at::Tensor& batchOffset, int64_t maxFLen,
                                        int64_t blankIdx, int64_t opt, bool packedInput);

at::Tensor yombrel_backward(const at::Tensor& x, const at::Tensor& lossGrad,
                            const at::Tensor& alpha, const at::Tensor& beta, const at::Tensor& fLen,
                            const at::Tensor& yLen, const at::Tensor& label,
                            const at::Tensor& batchOffset, int64_t maxFLen, int64_t blankIdx,
                            int64_t opt, bool fuseSoftmaxBackward, bool packedInput);
