// Declarations of the hipBLAS calls the modules make, with hipBLAS's names,
// enumerator values and signatures.  Used only where no hipBLAS header is
// installed (bridge/hipblas_api.h decides): enough to compile, not to link.
#pragma once

#include <cstdint>

#include <hip/hip_runtime_api.h>

// Gives module code hipBLAS's type names, enumerator values and C signatures, so GEMM calls
// compile against the same interface a real hipBLAS header provides. The handle is an opaque
// pointer that the calls receive and that no code here looks inside.
typedef void* hipblasHandle_t;
// Distance between consecutive matrices of a batch, in elements; it is 64-bit where the sizes are
// int.
typedef int64_t hipblasStride;

// Only HIPBLAS_STATUS_SUCCESS (0) reports a call that worked.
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

// N uses an operand as stored, T transposed, C conjugate-transposed.
enum hipblasOperation_t { HIPBLAS_OP_N = 111, HIPBLAS_OP_T = 112, HIPBLAS_OP_C = 113 };

enum hipblasDatatype_t { HIPBLAS_R_16F = 150, HIPBLAS_R_32F = 151 };

enum hipblasGemmAlgo_t { HIPBLAS_GEMM_DEFAULT = 100 };

extern "C" {
hipblasStatus_t hipblasCreate(hipblasHandle_t* handle);
hipblasStatus_t hipblasDestroy(hipblasHandle_t handle);
hipblasStatus_t hipblasSetStream(hipblasHandle_t handle, hipStream_t stream);
hipblasStatus_t hipblasGetStream(hipblasHandle_t handle, hipStream_t* stream);
// Column-major C = alpha*op(A)*op(B) + beta*C, with op(A) m×k, op(B) k×n and C m×n; alpha and beta
// point to values of computeType.
hipblasStatus_t hipblasGemmEx(hipblasHandle_t handle, hipblasOperation_t transa,
                              hipblasOperation_t transb, int m, int n, int k, const void* alpha,
                              const void* A, hipblasDatatype_t aType, int lda, const void* B,
                              hipblasDatatype_t bType, int ldb, const void* beta, void* C,
                              hipblasDatatype_t cType, int ldc, hipblasDatatype_t computeType,
                              hipblasGemmAlgo_t algo);
// Runs batchCount such GEMMs, where matrix i of A starts at A + i*strideA, and likewise for B and
// C.
hipblasStatus_t hipblasGemmStridedBatchedEx(
    hipblasHandle_t handle, hipblasOperation_t transa, hipblasOperation_t transb, int m, int n,
    int k, const void* alpha, const void* A, hipblasDatatype_t aType, int lda,
    hipblasStride strideA, const void* B, hipblasDatatype_t bType, int ldb, hipblasStride strideB,
    const void* beta, void* C, hipblasDatatype_t cType, int ldc, hipblasStride strideC,
    int batchCount, hipblasDatatype_t computeType, hipblasGemmAlgo_t algo);
}
