// Host platform layer: the part of hipBLAS the modules use, executed on the
// CPU.
//
// Stands where hipBLAS's own header would (`#include <hipblas/hipblas.h>`),
// with hipBLAS's names, enumerator values and signatures: handles bound to a
// stream, the mixed-precision GEMMs `hipblasGemmEx` and
// `hipblasGemmStridedBatchedEx` with fp16 A, B and C and fp32 compute, and
// the status codes and their names.  Scalars (alpha, beta) are host values
// (HIPBLAS_POINTER_MODE_HOST, the only mode).  Every call completes before
// it returns, as every launch of the host platform does.
//
// Matrices are column-major, as in every BLAS.  Arithmetic: A and B are
// widened to fp32, the product is accumulated in fp32 by the system BLAS
// (sgemm), alpha and beta are applied in fp32, and each element of C is
// rounded once to fp16.  C is not read when beta is 0; only the m x n
// elements of each C (batch) are written, never the gaps a leading dimension
// or a stride leaves.
#pragma once

#include <cstdint>

#include "hip/hip_runtime_api.h"

typedef void* hipblasHandle_t;
typedef int64_t hipblasStride;

enum hipblasStatus_t {
  HIPBLAS_STATUS_SUCCESS = 0,
  HIPBLAS_STATUS_NOT_INITIALIZED = 1,
  HIPBLAS_STATUS_ALLOC_FAILED = 2,
  HIPBLAS_STATUS_INVALID_VALUE = 3,
  HIPBLAS_STATUS_MAPPING_ERROR = 4,
  HIPBLAS_STATUS_EXECUTION_FAILED = 5,
  HIPBLAS_STATUS_INTERNAL_ERROR = 6,
  HIPBLAS_STATUS_NOT_SUPPORTED = 7,
  HIPBLAS_STATUS_ARCH_MISMATCH = 8,
  HIPBLAS_STATUS_HANDLE_IS_NULLPTR = 9,
  HIPBLAS_STATUS_INVALID_ENUM = 10,
  HIPBLAS_STATUS_UNKNOWN = 11,
};

enum hipblasOperation_t {
  HIPBLAS_OP_N = 111,
  HIPBLAS_OP_T = 112,
  HIPBLAS_OP_C = 113,
};

enum hipblasPointerMode_t {
  HIPBLAS_POINTER_MODE_HOST = 0,
  HIPBLAS_POINTER_MODE_DEVICE = 1,
};

enum hipblasDatatype_t {
  HIPBLAS_R_16F = 150,
  HIPBLAS_R_32F = 151,
  HIPBLAS_R_64F = 152,
  HIPBLAS_C_16F = 153,
  HIPBLAS_C_32F = 154,
  HIPBLAS_C_64F = 155,
  HIPBLAS_R_8I = 160,
  HIPBLAS_R_8U = 161,
  HIPBLAS_R_32I = 162,
  HIPBLAS_R_32U = 163,
  HIPBLAS_R_16B = 168,
};

enum hipblasGemmAlgo_t {
  HIPBLAS_GEMM_DEFAULT = 100,
};

extern "C" {

// HIPBLAS_STATUS_HANDLE_IS_NULLPTR for a null `handle` pointer.
hipblasStatus_t hipblasCreate(hipblasHandle_t* handle);
// HIPBLAS_STATUS_NOT_INITIALIZED for a handle that is not live.
hipblasStatus_t hipblasDestroy(hipblasHandle_t handle);
hipblasStatus_t hipblasSetStream(hipblasHandle_t handle, hipStream_t stream);
hipblasStatus_t hipblasGetStream(hipblasHandle_t handle, hipStream_t* stream);
// Only HIPBLAS_POINTER_MODE_HOST is supported.
hipblasStatus_t hipblasSetPointerMode(hipblasHandle_t handle, hipblasPointerMode_t mode);
hipblasStatus_t hipblasGetPointerMode(hipblasHandle_t handle, hipblasPointerMode_t* mode);

// C = alpha * op(A) * op(B) + beta * C, op(A) m x k, op(B) k x n, C m x n.
// Supported: a/b/c types HIPBLAS_R_16F, compute type HIPBLAS_R_32F,
// HIPBLAS_GEMM_DEFAULT (otherwise HIPBLAS_STATUS_NOT_SUPPORTED).  Negative
// sizes, lda < max(1, rows of A as stored), likewise ldb, ldc < max(1, m),
// or null scalars or matrices where they are needed give
// HIPBLAS_STATUS_INVALID_VALUE; m = 0 or n = 0 returns at once.
hipblasStatus_t hipblasGemmEx(hipblasHandle_t handle, hipblasOperation_t transa,
                              hipblasOperation_t transb, int m, int n, int k, const void* alpha,
                              const void* A, hipblasDatatype_t aType, int lda, const void* B,
                              hipblasDatatype_t bType, int ldb, const void* beta, void* C,
                              hipblasDatatype_t cType, int ldc, hipblasDatatype_t computeType,
                              hipblasGemmAlgo_t algo);

// The same for batchCount products; batch i uses A + i * strideA,
// B + i * strideB and C + i * strideC (element offsets).  batchCount < 0 is
// HIPBLAS_STATUS_INVALID_VALUE, 0 returns at once.
hipblasStatus_t hipblasGemmStridedBatchedEx(
    hipblasHandle_t handle, hipblasOperation_t transa, hipblasOperation_t transb, int m, int n,
    int k, const void* alpha, const void* A, hipblasDatatype_t aType, int lda,
    hipblasStride strideA, const void* B, hipblasDatatype_t bType, int ldb, hipblasStride strideB,
    const void* beta, void* C, hipblasDatatype_t cType, int ldc, hipblasStride strideC,
    int batchCount, hipblasDatatype_t computeType, hipblasGemmAlgo_t algo);

// The enumerator's name, e.g. "HIPBLAS_STATUS_INVALID_VALUE".
const char* hipblasStatusToString(hipblasStatus_t status);

}  // extern "C"
