// The rocBLAS names that PyTorch's GPU headers use (the handle, the status
// and its success value, the pointer mode), with rocBLAS's values; enough to
// compile them, not to call rocBLAS.
#pragma once

#include <stdint.h>

typedef struct _rocblas_handle* rocblas_handle;

typedef enum rocblas_status_ {
  rocblas_status_success = 0,
} rocblas_status;

typedef enum rocblas_pointer_mode_ {
  rocblas_pointer_mode_host = 0,
  rocblas_pointer_mode_device = 1,
} rocblas_pointer_mode;
