// The PyTorch bridge, host face: the BLAS handle.  A CPU build of PyTorch
// has none, so the bridge keeps them (bridge/blas_handles.h, shared with the
// ROCm face): one hipBLAS handle per thread and device.
#include "bridge/blas_handles.h"

namespace torch_hip {

hipblasHandle_t current_blas_handle() { return blas_handles::of_this_thread(); }

}  // namespace torch_hip
