// Host platform layer: hipBLAS handles and the fp16 GEMMs, on the system
// BLAS (cblas_sgemm after widening the operands to fp32).
#include "hipblas/hipblas.h"

#include <cblas.h>
#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "hip/hip_fp16.h"
#include "hiphost/testing.h"
#include "internal.h"

namespace hiphost {
namespace {

struct BlasHandle {
  hipStream_t stream = nullptr;
};

// Shared by every handle call and test hook, always under mu: `live` holds the handles created and
// not yet destroyed, and `faults` holds at most one pending injected status per function name.
struct BlasState {
  std::mutex mu;
  std::set<BlasHandle*> live;
  struct Fault {
    hipblasStatus_t status;
    int skip;
  };
  std::map<std::string, Fault> faults;
};
// Made at first use and never destroyed; blas_at_fork takes its making lock and mu around a fork.
MadeAtFirstUse<BlasState> g_blas_state;
BlasState& blas_state() { return g_blas_state.get(); }

// The handle, if it is live (null otherwise).
BlasHandle* live_handle(hipblasHandle_t handle) {
  BlasState& s = blas_state();
  std::lock_guard<std::mutex> lock(s.mu);
  // The pointer is only compared against the live set, never dereferenced here, so a destroyed or
  // made-up handle gives null instead of a read of freed memory.
  auto* h = static_cast<BlasHandle*>(handle);
  return s.live.count(h) ? h : nullptr;
}

// A pending injected status for this call of `function`, or success.
hipblasStatus_t injected_status(const char* function) {
  BlasState& s = blas_state();
  std::lock_guard<std::mutex> lock(s.mu);
  auto it = s.faults.find(function);
  if (it == s.faults.end()) return HIPBLAS_STATUS_SUCCESS;
  // The handle keeps only the stream for hipblasGetStream; the GEMMs below run on the calling
  // thread and never read it.
  if (it->second.skip > 0) {
    --it->second.skip;
    return HIPBLAS_STATUS_SUCCESS;
  }
  const hipblasStatus_t status = it->second.status;
  s.faults.erase(it);
  return status;
}

bool valid_operation(hipblasOperation_t op) {
  return op == HIPBLAS_OP_N || op == HIPBLAS_OP_T || op == HIPBLAS_OP_C;
}

CBLAS_TRANSPOSE cblas_operation(hipblasOperation_t op) {
  // Real data: the conjugate transpose is the transpose.
  return op == HIPBLAS_OP_N ? CblasNoTrans : CblasTrans;
}

// One product of a (possibly strided batched) GEMM, the arguments checked.
struct Gemm {
  // alpha and beta are already read from the caller's pointers as fp32; the leading dimensions
  // count elements, not bytes.
  hipblasOperation_t transa, transb;
  int m, n, k;
  float alpha, beta;
  const __half* A;
  int lda;
  const __half* B;
  int ldb;
  __half* C;
  int ldc;
};

// fp16 <-> fp32 over a run of elements: the processor's conversion
// instructions where it has them (F16C: exact widening, narrowing rounded
// to nearest even, as __float2half), else element by element.
__attribute__((target("f16c,avx"))) void widen_f16c(const __half* in, float* out, int count) {
  // Eight halves (16 bytes) become eight floats per step, with a scalar tail. With count 20, two
  // vector steps cover 16 elements and the tail loop converts the last 4.
  int i = 0;
  for (; i + 8 <= count; i += 8) {
    const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    _mm256_storeu_ps(out + i, _mm256_cvtph_ps(h));
  }
  for (; i < count; ++i) out[i] = __half2float(in[i]);
}
__attribute__((target("f16c,avx"))) void narrow_f16c(const float* in, __half* out, int count) {
  int i = 0;
  for (; i + 8 <= count; i += 8) {
    const __m128i h = _mm256_cvtps_ph(_mm256_loadu_ps(in + i), _MM_FROUND_TO_NEAREST_INT);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), h);
  }
  for (; i < count; ++i) out[i] = __float2half(in[i]);
}
// Evaluated once at start-up. The target attribute lets these functions use F16C and AVX without
// the whole file needing them, so they may only be called when the processor reports both.
const bool kHasF16c = __builtin_cpu_supports("f16c") && __builtin_cpu_supports("avx");

void widen_run(const __half* in, float* out, int count) {
  if (kHasF16c) return widen_f16c(in, out, count);
  for (int i = 0; i < count; ++i) out[i] = __half2float(in[i]);
}
void narrow_run(const float* in, __half* out, int count) {
  if (kHasF16c) return narrow_f16c(in, out, count);
  for (int i = 0; i < count; ++i) out[i] = __float2half(in[i]);
}

// Copies the rows x cols column-major matrix at `src` (leading dimension
// ld) into `dst` as fp32, densely (leading dimension rows).
void widen(const __half* src, int64_t ld, int rows, int cols, std::vector<float>& dst) {
  // The source column c starts c * ld halves in, and the copy is packed with no gap. With rows 3,
  // ld 5 and cols 2, it reads src[0..2] and src[5..7] and writes dst[0..5].
  dst.resize(static_cast<size_t>(rows) * cols);
  for (int c = 0; c < cols; ++c) {
    widen_run(src + c * ld, dst.data() + static_cast<size_t>(c) * rows, rows);
  }
}

// OpenBLAS holds a lock of its own (its buffers' allocator) across a GEMM,
// which a fork while another thread computes would leave held in the child.
// A product starts through the gate and counts itself in progress; a fork
// holds the gate and waits for the products in progress to end
// (blas_at_fork), so that new ones wait for the fork.
struct Products {
  std::mutex gate;
  std::atomic<int> in_progress{0};
};
Products g_products;

struct ProductsInProgress {
  // The gate is locked only long enough to count this product in, so a fork that holds the gate
  // stalls new products here. Any product counted before the fork took the gate is one
  // blas_at_fork waits for.
  ProductsInProgress() {
    std::lock_guard<std::mutex> through(g_products.gate);
    g_products.in_progress.fetch_add(1, std::memory_order_acquire);
  }
  // Uncounts when the caller's scope ends, after run_product has written C back.
  ~ProductsInProgress() { g_products.in_progress.fetch_sub(1, std::memory_order_release); }
};

void run_product(const Gemm& g, std::vector<float>& a, std::vector<float>& b,
                 std::vector<float>& c) {
  // When beta is 0, C is never read, so NaN or garbage already in C cannot reach the result (0 *
  // NaN would be NaN); c starts as zeros instead.
  const bool read_c = g.beta != 0.0f;
  c.assign(static_cast<size_t>(g.m) * g.n, 0.0f);
  if (read_c) widen(g.C, g.ldc, g.m, g.n, c);
  // With k == 0 or alpha == 0, A and B are never read (check_gemm lets them be null then), and the
  // result is beta * C, or zeros.
  if (g.k > 0 && g.alpha != 0.0f) {
    // These are the shapes of A and B as stored, not of op(A) and op(B). With transa T, m 4 and k
    // 6, A is widened as 6 x 4 with ld 6, and cblas transposes it.
    const int a_rows = g.transa == HIPBLAS_OP_N ? g.m : g.k;
    const int a_cols = g.transa == HIPBLAS_OP_N ? g.k : g.m;
    const int b_rows = g.transb == HIPBLAS_OP_N ? g.k : g.n;
    const int b_cols = g.transb == HIPBLAS_OP_N ? g.n : g.k;
    widen(g.A, g.lda, a_rows, a_cols, a);
    widen(g.B, g.ldb, b_rows, b_cols, b);
    // The packed copies have leading dimensions equal to their row counts. beta is passed as 0
    // when C was not read, since c is then all zeros.
    cblas_sgemm(CblasColMajor, cblas_operation(g.transa), cblas_operation(g.transb), g.m, g.n,
                g.k, g.alpha, a.data(), a_rows, b.data(), b_rows, read_c ? g.beta : 0.0f,
                c.data(), g.m);
  } else if (read_c) {
    for (float& v : c) v *= g.beta;
  }
  // Narrows column by column through ldc, so rows m..ldc-1 of each column of C are left as they
  // were.
  for (int col = 0; col < g.n; ++col) {
    narrow_run(c.data() + static_cast<size_t>(col) * g.m, g.C + static_cast<int64_t>(col) * g.ldc,
               g.m);
  }
}

// The checks both GEMMs share, in hipBLAS's order: handle, enumerations,
// types, sizes and leading dimensions, then (unless the call is empty) the
// pointers.  `empty` is set when nothing is to be computed.
hipblasStatus_t check_gemm(hipblasHandle_t handle, hipblasOperation_t transa,
                           hipblasOperation_t transb, int m, int n, int k, const void* alpha,
                           const void* A, hipblasDatatype_t aType, int lda, const void* B,
                           hipblasDatatype_t bType, int ldb, const void* beta, const void* C,
                           hipblasDatatype_t cType, int ldc, hipblasDatatype_t computeType,
                           hipblasGemmAlgo_t algo, int batch_count, bool* empty) {
  // The order of the checks decides which status a call with several faults gets.
  if (handle == nullptr) return HIPBLAS_STATUS_HANDLE_IS_NULLPTR;
  if (live_handle(handle) == nullptr) return HIPBLAS_STATUS_NOT_INITIALIZED;
  if (!valid_operation(transa) || !valid_operation(transb)) return HIPBLAS_STATUS_INVALID_ENUM;
  if (aType != HIPBLAS_R_16F || bType != HIPBLAS_R_16F || cType != HIPBLAS_R_16F ||
      computeType != HIPBLAS_R_32F || algo != HIPBLAS_GEMM_DEFAULT) {
    return HIPBLAS_STATUS_NOT_SUPPORTED;
  }
  if (m < 0 || n < 0 || k < 0 || batch_count < 0) return HIPBLAS_STATUS_INVALID_VALUE;
  const int a_rows = transa == HIPBLAS_OP_N ? m : k;
  const int b_rows = transb == HIPBLAS_OP_N ? k : n;
  // The minimum is 1 even for zero rows. With transa N and m 0, lda must still be at least 1.
  if (lda < std::max(1, a_rows) || ldb < std::max(1, b_rows) || ldc < std::max(1, m)) {
    return HIPBLAS_STATUS_INVALID_VALUE;
  }
  *empty = m == 0 || n == 0 || batch_count == 0;
  // Returns before the pointer checks, so an empty call may pass null pointers. k == 0 is not
  // empty, because C is still scaled by beta.
  if (*empty) return HIPBLAS_STATUS_SUCCESS;
  if (alpha == nullptr || beta == nullptr || C == nullptr) return HIPBLAS_STATUS_INVALID_VALUE;
  // alpha is read only after the null check, and only it decides whether A and B must be non-null.
  const bool reads_ab = k > 0 && *static_cast<const float*>(alpha) != 0.0f;
  if (reads_ab && (A == nullptr || B == nullptr)) return HIPBLAS_STATUS_INVALID_VALUE;
  return HIPBLAS_STATUS_SUCCESS;
}

}  // namespace

// At Take, the BlasState locks come first, then the gate, then the wait for running products,
// polled every 100 µs. A counted product takes no BlasState lock while it runs, so the wait ends
// once those products finish. Release undoes the steps in reverse order.
void blas_at_fork(ForkStep step) {
  if (step == ForkStep::Take) {
    g_blas_state.at_fork(step, &BlasState::mu);
    g_products.gate.lock();
    while (g_products.in_progress.load(std::memory_order_acquire) != 0)
      std::this_thread::sleep_for(std::chrono::microseconds(100));
  } else {
    g_products.gate.unlock();
    g_blas_state.at_fork(step, &BlasState::mu);
  }
}

namespace testing {

// Replaces any fault already pending for `function`. A negative skip counts as 0, and the status
// arrives as int and is cast unchanged.
void fail_blas_call(const std::string& function, int status, int skip) {
  BlasState& s = blas_state();
  std::lock_guard<std::mutex> lock(s.mu);
  s.faults[function] = {static_cast<hipblasStatus_t>(status), std::max(0, skip)};
}

void clear_blas_faults() {
  BlasState& s = blas_state();
  std::lock_guard<std::mutex> lock(s.mu);
  s.faults.clear();
}

}  // namespace testing
}  // namespace hiphost

using hiphost::BlasHandle;
using hiphost::injected_status;
using hiphost::live_handle;

extern "C" {

hipblasStatus_t hipblasCreate(hipblasHandle_t* handle) {
  // The null check comes before injection, so an injected fault never hides a null argument. On
  // failure *handle is left untouched.
  if (handle == nullptr) return HIPBLAS_STATUS_HANDLE_IS_NULLPTR;
  if (hipblasStatus_t s = injected_status("hipblasCreate")) return s;
  auto* h = new BlasHandle();
  hiphost::BlasState& state = hiphost::blas_state();
  std::lock_guard<std::mutex> lock(state.mu);
  state.live.insert(h);
  *handle = h;
  return HIPBLAS_STATUS_SUCCESS;
}

hipblasStatus_t hipblasDestroy(hipblasHandle_t handle) {
  if (handle == nullptr) return HIPBLAS_STATUS_HANDLE_IS_NULLPTR;
  if (hipblasStatus_t s = injected_status("hipblasDestroy")) return s;
  hiphost::BlasState& state = hiphost::blas_state();
  std::lock_guard<std::mutex> lock(state.mu);
  auto* h = static_cast<BlasHandle*>(handle);
  // A handle never created or already destroyed gives NOT_INITIALIZED and is not deleted. Erasing
  // and deleting under one lock lets only one of two racing destroys delete it.
  if (state.live.erase(h) == 0) return HIPBLAS_STATUS_NOT_INITIALIZED;
  delete h;
  return HIPBLAS_STATUS_SUCCESS;
}

hipblasStatus_t hipblasSetStream(hipblasHandle_t handle, hipStream_t stream) {
  if (handle == nullptr) return HIPBLAS_STATUS_HANDLE_IS_NULLPTR;
  if (hipblasStatus_t s = injected_status("hipblasSetStream")) return s;
  BlasHandle* h = live_handle(handle);
  if (h == nullptr) return HIPBLAS_STATUS_NOT_INITIALIZED;
  // Any stream value is stored, null included.
  h->stream = stream;
  return HIPBLAS_STATUS_SUCCESS;
}

hipblasStatus_t hipblasGetStream(hipblasHandle_t handle, hipStream_t* stream) {
  if (handle == nullptr) return HIPBLAS_STATUS_HANDLE_IS_NULLPTR;
  if (stream == nullptr) return HIPBLAS_STATUS_INVALID_VALUE;
  if (hipblasStatus_t s = injected_status("hipblasGetStream")) return s;
  BlasHandle* h = live_handle(handle);
  if (h == nullptr) return HIPBLAS_STATUS_NOT_INITIALIZED;
  *stream = h->stream;
  return HIPBLAS_STATUS_SUCCESS;
}

hipblasStatus_t hipblasSetPointerMode(hipblasHandle_t handle, hipblasPointerMode_t mode) {
  if (handle == nullptr) return HIPBLAS_STATUS_HANDLE_IS_NULLPTR;
  if (live_handle(handle) == nullptr) return HIPBLAS_STATUS_NOT_INITIALIZED;
  // No fault injection here, and nothing is stored. Host mode is the only mode accepted, device
  // mode is reported as not supported, and any other value is an invalid enumeration.
  if (mode == HIPBLAS_POINTER_MODE_HOST) return HIPBLAS_STATUS_SUCCESS;
  return mode == HIPBLAS_POINTER_MODE_DEVICE ? HIPBLAS_STATUS_NOT_SUPPORTED
                                             : HIPBLAS_STATUS_INVALID_ENUM;
}

hipblasStatus_t hipblasGetPointerMode(hipblasHandle_t handle, hipblasPointerMode_t* mode) {
  if (handle == nullptr) return HIPBLAS_STATUS_HANDLE_IS_NULLPTR;
  if (mode == nullptr) return HIPBLAS_STATUS_INVALID_VALUE;
  if (live_handle(handle) == nullptr) return HIPBLAS_STATUS_NOT_INITIALIZED;
  *mode = HIPBLAS_POINTER_MODE_HOST;
  return HIPBLAS_STATUS_SUCCESS;
}

hipblasStatus_t hipblasGemmEx(hipblasHandle_t handle, hipblasOperation_t transa,
                              hipblasOperation_t transb, int m, int n, int k, const void* alpha,
                              const void* A, hipblasDatatype_t aType, int lda, const void* B,
                              hipblasDatatype_t bType, int ldb, const void* beta, void* C,
                              hipblasDatatype_t cType, int ldc, hipblasDatatype_t computeType,
                              hipblasGemmAlgo_t algo) {
  // An injected fault comes before every argument check, even a null handle.
  if (hipblasStatus_t s = injected_status("hipblasGemmEx")) return s;
  bool empty = false;
  if (hipblasStatus_t s = hiphost::check_gemm(handle, transa, transb, m, n, k, alpha, A, aType,
                                              lda, B, bType, ldb, beta, C, cType, ldc,
                                              computeType, algo, 1, &empty)) {
    return s;
  }
  if (empty) return HIPBLAS_STATUS_SUCCESS;
  // The library's work is kernel launches on the stream: theirs is the last error.
  hiphost::record(hipSuccess);
  std::vector<float> a, b, c;
  // Counted from here to return, so a fork waits for this product to end.
  const hiphost::ProductsInProgress products;
  // alpha and beta are read as fp32, as check_gemm required computeType R_32F.
  hiphost::run_product({transa, transb, m, n, k, *static_cast<const float*>(alpha),
                        *static_cast<const float*>(beta), static_cast<const __half*>(A), lda,
                        static_cast<const __half*>(B), ldb, static_cast<__half*>(C), ldc},
                       a, b, c);
  return HIPBLAS_STATUS_SUCCESS;
}

hipblasStatus_t hipblasGemmStridedBatchedEx(
    hipblasHandle_t handle, hipblasOperation_t transa, hipblasOperation_t transb, int m, int n,
    int k, const void* alpha, const void* A, hipblasDatatype_t aType, int lda,
    hipblasStride strideA, const void* B, hipblasDatatype_t bType, int ldb, hipblasStride strideB,
    const void* beta, void* C, hipblasDatatype_t cType, int ldc, hipblasStride strideC,
    int batchCount, hipblasDatatype_t computeType, hipblasGemmAlgo_t algo) {
  if (hipblasStatus_t s = injected_status("hipblasGemmStridedBatchedEx")) return s;
  bool empty = false;
  if (hipblasStatus_t s = hiphost::check_gemm(handle, transa, transb, m, n, k, alpha, A, aType,
                                              lda, B, bType, ldb, beta, C, cType, ldc,
                                              computeType, algo, batchCount, &empty)) {
    return s;
  }
  if (empty) return HIPBLAS_STATUS_SUCCESS;
  // The library's work is kernel launches on the stream: theirs is the last error.
  hiphost::record(hipSuccess);
  // Reused by every entry of the batch, so their storage grows once, not once per product.
  std::vector<float> a, b, c;
  const hiphost::ProductsInProgress products;
  // Strides are in elements of __half. With strideC = ldc * n, entry i writes from C + i * ldc *
  // n. Entries run one after another on this thread, so an entry whose C overlaps an earlier
  // entry's sees that entry's result.
  for (int i = 0; i < batchCount; ++i) {
    hiphost::run_product(
        {transa, transb, m, n, k, *static_cast<const float*>(alpha),
         *static_cast<const float*>(beta), static_cast<const __half*>(A) + i * strideA, lda,
         static_cast<const __half*>(B) + i * strideB, ldb, static_cast<__half*>(C) + i * strideC,
         ldc},
        a, b, c);
  }
  return HIPBLAS_STATUS_SUCCESS;
}

const char* hipblasStatusToString(hipblasStatus_t status) {
  switch (status) {
    case HIPBLAS_STATUS_SUCCESS: return "HIPBLAS_STATUS_SUCCESS";
    case HIPBLAS_STATUS_NOT_INITIALIZED: return "HIPBLAS_STATUS_NOT_INITIALIZED";
    case HIPBLAS_STATUS_ALLOC_FAILED: return "HIPBLAS_STATUS_ALLOC_FAILED";
    case HIPBLAS_STATUS_INVALID_VALUE: return "HIPBLAS_STATUS_INVALID_VALUE";
    case HIPBLAS_STATUS_MAPPING_ERROR: return "HIPBLAS_STATUS_MAPPING_ERROR";
    case HIPBLAS_STATUS_EXECUTION_FAILED: return "HIPBLAS_STATUS_EXECUTION_FAILED";
    case HIPBLAS_STATUS_INTERNAL_ERROR: return "HIPBLAS_STATUS_INTERNAL_ERROR";
    case HIPBLAS_STATUS_NOT_SUPPORTED: return "HIPBLAS_STATUS_NOT_SUPPORTED";
    case HIPBLAS_STATUS_ARCH_MISMATCH: return "HIPBLAS_STATUS_ARCH_MISMATCH";
    case HIPBLAS_STATUS_HANDLE_IS_NULLPTR: return "HIPBLAS_STATUS_HANDLE_IS_NULLPTR";
    case HIPBLAS_STATUS_INVALID_ENUM: return "HIPBLAS_STATUS_INVALID_ENUM";
    case HIPBLAS_STATUS_UNKNOWN: return "HIPBLAS_STATUS_UNKNOWN";
  }
  // Values outside the enumeration fall through the switch to this text.
  return "<undefined hipblasStatus_t value>";
}

}  // extern "C"
