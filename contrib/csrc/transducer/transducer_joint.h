// Transducer (RNN-T) joint: the host launchers.
//
// `vandrip_forward` adds f[b, t, :] and g[b, u, :] for every pair of
// positions into a dense [B, maxFLen, maxGLen, H] or packed [packedBatch, H]
// output, optionally with ReLU and dropout (then also returning the keep
// mask); `vandrip_backward` returns the gradients of f and g from one kernel.
#pragma once

#include <ATen/core/Tensor.h>

#include <cstdint>
#include <vector>

std::vector<at::Tensor> vandrip_forward(const at::Tensor& f, const at::Tensor& g,
                                        const at::Tensor& fLen, const at::Tensor& gLen,
                                        const at::Tensor& batchOffset, int64_t packedBatch,
                                        int64_t opt, bool packOutput, bool relu, bool dropout,
                                        float dropoutProb, int64_t tileSize);

std::vector<at::Tensor> vandrip_backward(const std::vector<at::Tensor>& in, const at::Tensor& fLen,
                                         const at::Tensor& gLen, const at::Tensor& batchOffset,
                                         int64_t maxFLen, int64_t maxGLen, bool packOutput,
                                         float scale);
