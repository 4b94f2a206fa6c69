// The per-head products of the attention blocks: one strided batched fp16
// GEMM (fp32 accumulation) over all attention batches, on the current BLAS
// handle bound to the current stream, with beta 0 (C is never read, so it
// may be uninitialised).  Batch i uses a + i * strideA, b + i * strideB and
// c + i * strideC, column-major with the common leading dimensions.
//
// The callers keep every size, leading dimension and batch count within
// 32 bits (they check their tensors' sizes before any work); the strides
// are passed as 64-bit element counts.
#pragma once

#include <hip/hip_fp16.h>

#include <cstdint>

#include "bridge/hipblas_api.h"
#include "bridge/torch_hip.h"

namespace {

// 't' is the transpose, 'n' the matrix as it is.
inline hipblasOperation_t convertTransToCublasOperation(char trans) {
  if (trans == 't') return HIPBLAS_OP_T;
  if (trans == 'n') return HIPBLAS_OP_N;
  TORCH_CHECK(false, "trans must be one of: t, n, c");
}

// c_i = alpha * op(a_i) * op(b_i) for every batch i.
inline void RocblasStridedBatchedGemm(char transa, char transb, int64_t m, int64_t n, int64_t k,
                                      float alpha, const __half* a, int64_t lda, int64_t strideA,
                                      const __half* b, int64_t ldb, int64_t strideB, __half* c,
                                      int64_t ldc, int64_t strideC, int64_t batchCount) {
  const hipblasOperation_t opa = convertTransToCublasOperation(transa);
  const hipblasOperation_t opb = convertTransToCublasOperation(transb);
  hipblasHandle_t handle = torch_hip::current_blas_handle();
  float fAlpha = alpha;
  float fBeta = 0.0f;
  const hipblasGemmAlgo_t algo = HIPBLAS_GEMM_DEFAULT;
  TORCH_HIPBLAS_CHECK(hipblasGemmStridedBatchedEx(handle, opa, opb, (int)m, (int)n, (int)k, (void*)&fAlpha, (const void*)a, HIPBLAS_R_16F , (int)lda, strideA, (const void*)b, HIPBLAS_R_16F , (int)ldb, strideB, (void*)&fBeta, (void*)c, HIPBLAS_R_16F , (int)ldc, strideC, (int)batchCount, HIPBLAS_R_32F , algo));
}

}  // namespace
