// Fused index-multiply over two-dimensional rows: the host launchers.
//
// Row i of the work pairs row i of `in2` with row idx1[i] of `in1`.  Every
// launcher writes into the tensors it is handed (outputs first) and returns
// nothing; `grad_in1` is accumulated into, never cleared.
#pragma once

#include <ATen/core/Tensor.h>

void index_mul_2d_float_foward_cuda(at::Tensor& out, const at::Tensor& in1, const at::Tensor& in2,
                                    const at::Tensor& idx1);

void index_mul_2d_float_backward_cuda(at::Tensor& grad_in1, at::Tensor& grad_in2,
                                      const at::Tensor& grad_out, const at::Tensor& in1,
                                      const at::Tensor& in2, const at::Tensor& idx1);

void index_mul_2d_float_backward_backward_cuda(at::Tensor& grad_grad_out, at::Tensor& grad_in1,
                                               at::Tensor& grad_in2, const at::Tensor& grad_out,
                                               const at::Tensor& grad_grad_in1,
                                               const at::Tensor& grad_grad_in2,
                                               const at::Tensor& in1, const at::Tensor& in2,
                                               const at::Tensor& idx1);

void index_mul_2d_half_foward_cuda(at::Tensor& out, const at::Tensor& in1, const at::Tensor& in2,
                                   const at::Tensor& idx1);

void index_mul_2d_half_backward_cuda(at::Tensor& grad_in1, at::Tensor& grad_in2,
                                     const at::Tensor& grad_out, const at::Tensor& in1,
                                     const at::Tensor& in2, const at::Tensor& idx1);

void index_mul_2d_half_backward_backward_cuda(at::Tensor& grad_grad_out, at::Tensor& grad_in1,
                                              at::Tensor& grad_in2, const at::Tensor& grad_out,
                                              const at::Tensor& grad_grad_in1,
                                              const at::Tensor& grad_grad_in2,
                                              const at::Tensor& in1, const at::Tensor& in2,
                                              const at::Tensor& idx1);
