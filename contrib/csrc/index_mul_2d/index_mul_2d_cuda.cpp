// Python module `wexomir`: the fused index-multiply entry points.
//
// The frontends forward to the launchers in index_mul_2d_hip_kernel.hip,
// which check every argument before anything is launched or written.
#include <torch/extension.h>

#include "contrib/csrc/index_mul_2d/index_mul_2d.h"

// Hands its arguments unchanged to the float launcher, which checks them before anything is
// written; the result lands in the caller's `out` and nothing is returned.
void index_mul_2d_float_forward(at::Tensor& out, const at::Tensor& in1, const at::Tensor& in2,
                                const at::Tensor& idx1) {
  index_mul_2d_float_foward_cuda(out, in1, in2, idx1);
}

// grad_in1 and grad_in2 are written in place through the launcher, and grad_in1 is accumulated
// into rather than cleared, so it must already hold zeros or the running sum when passed in.
void index_mul_2d_float_backward(at::Tensor& grad_in1, at::Tensor& grad_in2,
                                 const at::Tensor& grad_out, const at::Tensor& in1,
                                 const at::Tensor& in2, const at::Tensor& idx1) {
  index_mul_2d_float_backward_cuda(grad_in1, grad_in2, grad_out, in1, in2, idx1);
}

// The second-order pass writes into grad_grad_out, grad_in1 and grad_in2 as handed in (outputs
// first), with grad_in1 again added into; the float backward_backward launcher does all the work.
void index_mul_2d_float_backwrad_backward(at::Tensor& grad_grad_out, at::Tensor& grad_in1,
                                          at::Tensor& grad_in2, const at::Tensor& grad_out,
                                          const at::Tensor& grad_grad_in1,
                                          const at::Tensor& grad_grad_in2, const at::Tensor& in1,
                                          const at::Tensor& in2, const at::Tensor& idx1) {
  index_mul_2d_float_backward_backward_cuda(grad_grad_out, grad_in1, grad_in2, grad_out,
                                            grad_grad_in1, grad_grad_in2, in1, in2, idx1);
}

// The half entry points keep the float ones' argument order and forward, in the same way, to the
// half launchers.
void index_mul_2d_half_forward(at::Tensor& out, const at::Tensor& in1, const at::Tensor& in2,
                               const at::Tensor& idx1) {
  index_mul_2d_half_foward_cuda(out, in1, in2, idx1);
}

void index_mul_2d_half_backward(at::Tensor& grad_in1, at::Tensor& grad_in2,
                                const at::Tensor& grad_out, const at::Tensor& in1,
                                const at::Tensor& in2, const at::Tensor& idx1) {
  index_mul_2d_half_backward_cuda(grad_in1, grad_in2, grad_out, in1, in2, idx1);
}

void index_mul_2d_half_backwrad_backward(at::Tensor& grad_grad_out, at::Tensor& grad_in1,
                                         at::Tensor& grad_in2, const at::Tensor& grad_out,
                                         const at::Tensor& grad_grad_in1,
                                         const at::Tensor& grad_grad_in2, const at::Tensor& in1,
                                         const at::Tensor& in2, const at::Tensor& idx1) {
  index_mul_2d_half_backward_backward_cuda(grad_grad_out, grad_in1, grad_in2, grad_out,
                                           grad_grad_in1, grad_grad_in2, in1, in2, idx1);
}

// Each Python entry point takes its output tensors first and returns None, so callers allocate
// those tensors beforehand and read the results from them afterwards.
PYBIND11_MODULE(wexomir, m) {
  m.def("float_forward", &index_mul_2d_float_forward, "index mul float calculation forward (CUDA)");
  m.def("float_backward", &index_mul_2d_float_backward,
        "index mul float calculation backward (CUDA)");
  m.def("float_backward_backward", &index_mul_2d_float_backwrad_backward,
        "index mul float calculation backward backward (CUDA)");
  m.def("half_forward", &index_mul_2d_half_forward, "index mul half calculation forward (CUDA)");
  m.def("half_backward", &index_mul_2d_half_backward,
        "index mul half calculation backward (CUDA)");
  m.def("half_backward_backward", &index_mul_2d_half_backwrad_backward,
        "index mul half calculation backward backward (CUDA)");
}
