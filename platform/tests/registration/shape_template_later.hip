// A unit with a plain bounded kernel first and a template instantiated
// elsewhere too after it.
#include "probe_checks.h"

namespace registration_probe {
__global__ void __launch_bounds__(320) plain_before_template_kernel(int* out) {
  if (blockIdx.x == 0) out[threadIdx.x] = threadIdx.x + 1;
}

template __global__ void shape_template_kernel<192>(int*);
}  // namespace registration_probe
