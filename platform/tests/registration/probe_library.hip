// The kernels of a shared object that a program opens (dlopen), maybe by a
// relative path and before it changes its working directory.
#include "probe_checks.h"

namespace {

__global__ void __launch_bounds__(192) library_bounded_kernel(int* out) {
  if (blockIdx.x == 0) out[threadIdx.x] = threadIdx.x + 1;
}

__global__ void library_shared_kernel(int* out) {
  __shared__ int tile[64];
  out[threadIdx.x] = tile[threadIdx.x];
  tile[threadIdx.x] = 0;
}

}  // namespace

extern "C" int registration_probe_library_checks() {
  using namespace registration_probe;
  return check_bound("library", library_bounded_kernel, 192) +
         check_shared_and_name("library", library_shared_kernel, "library_shared_kernel");
}
