// A unit whose first kernel with a bound is a template instantiated
// elsewhere too, followed by a plain bounded kernel.
#include "probe_checks.h"

namespace registration_probe {
template __global__ void shape_template_kernel<128>(int*);

__global__ void __launch_bounds__(256) plain_after_template_kernel(int* out) {
  if (blockIdx.x == 0) out[threadIdx.x] = threadIdx.x + 1;
}
}  // namespace registration_probe
