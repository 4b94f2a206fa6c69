// Test-only module hestrel_native_testing: binds the native norm functions of
// module hestrel, which hestrel itself does not bind, for the Python tests.
#include <torch/extension.h>

#include "csrc/multi_tensor_l2norm_kernel.h"

PYBIND11_MODULE(hestrel_native_testing, m) {
  m.def("multi_tensor_l2norm_cuda", &multi_tensor_l2norm_cuda,
        "(chunk_elems, noop_flag, tensor_lists, per_tensor) -> (total_norm, tensor_norms)");
  m.def("multi_tensor_norm_out_cuda", &multi_tensor_norm_out_cuda,
        "(chunk_elems, noop_flag, tensor_lists, out, old_weight, new_weight, norm_type)");
}
