// Sigmoid focal loss over padded class logits: the host launchers behind
// the frontends of kibbrel.cpp.
//
// cls_output [..., K] holds num_real_classes real classes followed by
// padding (K a multiple of the elements of a 16-byte vector); the targets
// [...] give each row its positive class (-2: row ignored, other negative
// values or a value naming no real class: every class negative).
#pragma once

#include <ATen/core/Tensor.h>

#include <cstdint>
#include <vector>

// [loss (fp32, zero dimensions, divided by num_positives_sum), partial_grad
// (like cls_output: the gradient of the undivided loss)].
std::vector<at::Tensor> focal_loss_forward_cuda(const at::Tensor& cls_output,
                                                const at::Tensor& cls_targets_at_level,
                                                const at::Tensor& num_positives_sum,
                                                int64_t num_real_classes, float alpha,
                                                float gamma, float smoothing_factor);

// Scales partial_grad in place by grad_output / num_positives_sum and
// returns it.
at::Tensor focal_loss_backward_cuda(const at::Tensor& grad_output, const at::Tensor& partial_grad,
                                    const at::Tensor& num_positives_sum);
