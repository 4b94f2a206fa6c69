// Module trelquin: the two steps of distributed LAMB.
#include <torch/extension.h>

#include <vector>

// First step: forms the update term. The betas, bias correction, step, eps, decay, gradient scale
// and gradient norm all arrive as tensors; only mode and clip_norm are scalars.
void multi_tensor_lamb_compute_update_term_cuda(
    int chunk_elems, at::Tensor noop_flag, std::vector<std::vector<at::Tensor>> tensor_lists,
    at::Tensor beta1, at::Tensor beta2, at::Tensor spare, at::Tensor bias_correction,
    at::Tensor step, at::Tensor eps, int mode, at::Tensor decay, at::Tensor grad_scale,
    at::Tensor grad_norm, float clip_norm);

// Second step: applies the update term using parameter and update norms given as tensors.
void multi_tensor_lamb_update_weights_cuda(
    int chunk_elems, at::Tensor noop_flag, std::vector<std::vector<at::Tensor>> tensor_lists,
    at::Tensor param_norm, at::Tensor update_norm, at::Tensor update_norm_index, at::Tensor lr,
    at::Tensor decay, at::Tensor spare, bool ratio_for_all);

// The two steps are bound separately: an update term from multi_tensor_lamb_compute_update_term is
// what multi_tensor_lamb_update_weights then applies.
PYBIND11_MODULE(trelquin, m) {
  m.def("multi_tensor_lamb_compute_update_term", &multi_tensor_lamb_compute_update_term_cuda,
        "Computes update term for LAMB optimizer");
  m.def("multi_tensor_lamb_update_weights", &multi_tensor_lamb_update_weights_cuda,
        "Applies update term for LAMB optimizer");
}
