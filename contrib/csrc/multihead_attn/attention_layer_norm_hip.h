// Layer norm of the attention blocks with a layer norm before and a residual
// dropout-add after them (attention_layer_norm_hip.hip).
//
// Rows of a row-major fp16 matrix [n1, n2] are normalised over their n2
// elements with fp32 statistics: Welford accumulation per thread, merged
// across lanes and thread rows by Chan's rule, epsilon 1e-5, the biased
// variance; invvar = 1 / sqrt(var + epsilon).  The affine step (gamma * n +
// beta) runs in fp16 with one rounding, and only when both weights are given.
//
//   kernel                        grid                          block    shared
//   cuApplyLayerNorm              (1, min(n1, maxGridSize[1]))  (32, 4)  24 B
//   cuComputePartGradGammaBeta    (ceil(n2 / 32), 16)           (32, 4)  4224 B
//   cuComputeGradGammaBeta        (ceil(n2 / 32), 1)            (32, 8)  1024 B
//   cuComputeGradInput            (1, min(n1, maxGridSize[1]))  (32, 4)  512 B
//
// A block row takes rows blockIdx.y, blockIdx.y + gridDim.y, ... so any
// number of rows fits the device's grid height.  The weight gradients are
// reduced in two launches (16 partial rows of fp32, then a final pass); the
// input gradient adds a residual gradient `dout_resid` (fp16 addition).
//
// The launchers take contiguous tensors whose sizes the caller has checked
// (n1 * n2 elements, n2 >= 1, sizes within 32 bits); they launch nothing for
// n1 = 0, queue their kernels on the current stream and check each launch.
#pragma once

#include <ATen/core/Tensor.h>

#include <cstdint>

namespace multihead_attn {

constexpr float kAttentionLayerNormEpsilon = 1e-5f;
constexpr int kLayerNormPartialRows = 16;

// output [n1, n2] fp16, mean and invvar [n1] fp32 from input [n1, n2] fp16;
// gamma and beta ([n2] fp16) both null for no affine step, else both given.
void attention_layer_norm_forward(const at::Tensor& input, const at::Tensor* gamma,
                                  const at::Tensor* beta, int64_t n1, int64_t n2,
                                  at::Tensor& output, at::Tensor& mean, at::Tensor& invvar);

// grad_input [n1, n2] = the layer-norm gradient of dout (through gamma when
// the weights are given) + dout_resid.  With the weights given, grad_gamma
// and grad_beta ([n2] fp16) receive the weight gradients; without them both
// are left alone (null allowed) and the input gradient uses no gamma.
void attention_layer_norm_backward(const at::Tensor& dout, const at::Tensor& dout_resid,
                                   const at::Tensor& input, const at::Tensor& mean,
                                   const at::Tensor& invvar, const at::Tensor* gamma,
                                   const at::Tensor* beta, int64_t n1, int64_t n2,
                                   at::Tensor& grad_input, at::Tensor* grad_gamma,
                                   at::Tensor* grad_beta);

}  // namespace multihead_attn
