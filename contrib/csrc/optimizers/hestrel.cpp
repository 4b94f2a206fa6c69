// Module hestrel: the LAMB step.  The multi-tensor L2 and max norms it is
// built on (csrc/multi_tensor_l2norm_kernel.h) are native functions only.
#include <torch/extension.h>

#include <vector>

void multi_tensor_lamb_cuda(int chunk_elems, at::Tensor noop_flag,
                            std::vector<std::vector<at::Tensor>> tensor_lists, const float lr,
                            const float beta1, const float beta2, const float epsilon,
                            const int step, const int bias_correction, const float weight_decay,
                            const int grad_averaging, const int mode, const float global_grad_norm,
                            const float max_grad_norm);

PYBIND11_MODULE(hestrel, m) {
  m.def("lamb", &multi_tensor_lamb_cuda, "Computes and apply update for LAMB optimizer");
}
