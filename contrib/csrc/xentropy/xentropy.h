// Softmax cross entropy with label smoothing: the host launchers behind the
// frontends of interface.cpp.
//
// Forward: per row of logits [N, C], its loss
//   loss = smoothing * (lse - mean_j x_j) + (1 - smoothing) * (lse - x_label)
// and its log-sum-exp lse (`max_log_sum_exp`).  Backward: the logits
// gradient grad_loss[r] * (softmax_j - (1 - smoothing) * [j == label] -
// smoothing / C).  Every label must be a class index in [0, C).
#pragma once

#include <ATen/core/Tensor.h>

#include <vector>

// [per-row losses (fp32), max_log_sum_exp (fp32 when half_to_float, else the
// input's element type)].
std::vector<at::Tensor> softmax_sollimar(const at::Tensor& input, const at::Tensor& labels,
                                         float smoothing, bool half_to_float);

// The logits gradient, a new contiguous tensor of the logits' sizes and type.
at::Tensor softmax_xentropy_backward_cuda(const at::Tensor& grad_loss, const at::Tensor& logits,
                                          const at::Tensor& max_log_sum_exp,
                                          const at::Tensor& labels, float smoothing);
