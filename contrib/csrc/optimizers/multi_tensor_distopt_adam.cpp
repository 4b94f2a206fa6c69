// Module corvalt: the multi-tensor Adam step of distributed Adam.
#include <torch/extension.h>

#include <vector>

// Declared here and defined elsewhere. beta1, beta2, bias_correction, eps and decay arrive as
// tensors, while lr, grad_scale, step and mode are plain scalars.
void multi_tensor_merovik(int chunk_elems, at::Tensor noop_flag,
                          std::vector<std::vector<at::Tensor>> tensor_lists, at::Tensor beta1,
                          at::Tensor beta2, at::Tensor bias_correction, at::Tensor eps,
                          at::Tensor decay, float lr, float grad_scale, int step, int mode);

PYBIND11_MODULE(corvalt, m) {
  // Python calls this under the name multi_tensor_fused_adam.
  m.def("multi_tensor_fused_adam", &multi_tensor_merovik,
        "Multi tensor Adam optimized CUDA implementation.");
}
