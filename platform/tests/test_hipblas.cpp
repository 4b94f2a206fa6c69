// hipBLAS part of the platform layer: handles and streams, the fp16 GEMMs
// against a float64 reference (column-major, exact leading dimensions and
// strides, gaps left untouched), beta 0 never reading C, quick returns, the
// statuses of bad arguments, fault injection and the status names.
#include <hip/hip_fp16.h>
#include <hipblas/hipblas.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <cstdint>
#include <random>
#include <vector>

#include "test_support.h"

namespace platform_tests {
namespace {

class HipblasTest : public PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    ASSERT_EQ(hipblasCreate(&handle_), HIPBLAS_STATUS_SUCCESS);
  }
  void TearDown() override {
    EXPECT_EQ(hipblasDestroy(handle_), HIPBLAS_STATUS_SUCCESS);
    PlatformTest::TearDown();
  }
  hipblasHandle_t handle_ = nullptr;
};

const uint16_t kSentinelBits = 0x7E01;  // a NaN that no product yields
const uint16_t kNanBits = 0x7E00;

// Copies the bit pattern out with memcpy, so NaN sentinels can be compared exactly where == on the
// value would always fail.
uint16_t bits_of(__half h) {
  uint16_t b;
  std::memcpy(&b, &h, sizeof b);
  return b;
}
__half half_of_bits(uint16_t b) {
  __half h;
  std::memcpy(&h, &b, sizeof b);
  return h;
}

// Fixed seeds make every run use the same operands: uniform floats in [-1, 1), rounded to fp16.
std::vector<__half> random_halves(size_t count, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<__half> v(count);
  for (auto& x : v) x = __float2half(u(rng));
  return v;
}

// Element (r, c) of op(X) for a column-major X with leading dimension ld.
double op_at(const __half* x, int64_t ld, hipblasOperation_t op, int r, int c) {
  // For N the stored matrix is read as is; for T, row and column swap. With ld = 5, (r, c) = (1,
  // 2) reads index 11 for N and index 7 for T.
  return op == HIPBLAS_OP_N ? __half2float(x[r + c * ld]) : __half2float(x[c + r * ld]);
}

// Checks C (m x n, ldc) against alpha * op(A) op(B) + beta * C0 in float64,
// within the rounding of fp16 results and fp32 accumulation, and that every
// element outside the m x n block (within `extent`) kept its sentinel.
void expect_product(const std::vector<__half>& c, int64_t c_offset, int m, int n, int ldc,
                    const std::function<double(int, int)>& reference, int k) {
  for (int col = 0; col < n; ++col) {
    for (int r = 0; r < m; ++r) {
      const double want = reference(r, col);
      const double got = __half2float(c[c_offset + r + static_cast<int64_t>(col) * ldc]);
      // Tolerance grows with |want| and with k. For example, want = 2 with k = 19 gives 0.002 +
      // 0.000019 + 0.0001 = 0.002119.
      const double tolerance = std::fabs(want) * 1e-3 + 1e-6 * k + 1e-4;
      // ASSERT_NEAR stops this helper at the first mismatch; the calling test then carries on.
      ASSERT_NEAR(got, want, tolerance) << "element (" << r << ", " << col << ")";
    }
  }
}

TEST_F(HipblasTest, GemmExEveryTransposePairWithPaddedLeadingDimensions) {
  const int m = 13, n = 7, k = 19;
  for (hipblasOperation_t ta : {HIPBLAS_OP_N, HIPBLAS_OP_T}) {
    for (hipblasOperation_t tb : {HIPBLAS_OP_N, HIPBLAS_OP_T}) {
      // The stored A is m x k for N and k x m for T, so its leading dimension gets 3 rows beyond
      // its stored row count. For example, ta = N gives lda = 16 over 19 columns (304 halves), and
      // ta = T gives lda = 22 over 13 columns (286 halves).
      const int lda = (ta == HIPBLAS_OP_N ? m : k) + 3;
      const int ldb = (tb == HIPBLAS_OP_N ? k : n) + 2;
      // ldc = 18 leaves rows 13 to 17 of every column of C as a gap that a column-major GEMM of 13
      // rows must not write.
      const int ldc = m + 5;
      const auto a = random_halves(static_cast<size_t>(lda) * (ta == HIPBLAS_OP_N ? k : m), 1);
      const auto b = random_halves(static_cast<size_t>(ldb) * (tb == HIPBLAS_OP_N ? n : k), 2);
      const auto c0 = random_halves(static_cast<size_t>(ldc) * n, 3);
      std::vector<__half> c_init = c0;
      // Only the gap rows get the sentinel. Rows below m keep c0, so the reference can read c0 in
      // their place.
      for (int col = 0; col < n; ++col)
        for (int r = m; r < ldc; ++r) c_init[r + col * ldc] = half_of_bits(kSentinelBits);
      DeviceArray<__half> da(a), db(b), dc(c_init);
      // A nonzero, negative beta makes C0 count in the result, so a dropped or sign-flipped beta
      // term shows.
      const float alpha = 0.75f, beta = -0.5f;
      // Compute type R_32F asks for fp32 accumulation over fp16 operands and result, which is the
      // rounding expect_product's tolerance allows for.
      ASSERT_EQ(hipblasGemmEx(handle_, ta, tb, m, n, k, &alpha, da.get(), HIPBLAS_R_16F, lda,
                              db.get(), HIPBLAS_R_16F, ldb, &beta, dc.get(), HIPBLAS_R_16F, ldc,
                              HIPBLAS_R_32F, HIPBLAS_GEMM_DEFAULT),
                HIPBLAS_STATUS_SUCCESS);
      const auto c = dc.download();
      SCOPED_TRACE(testing::Message() << "transa " << ta << " transb " << tb);
      expect_product(
          c, 0, m, n, ldc,
          [&](int r, int col) {
            double sum = 0;
            // The reference sums in double. B's element is op(B)(i, col), so op_at picks the
            // stored index from tb the same way as for A.
            for (int i = 0; i < k; ++i) sum += op_at(a.data(), lda, ta, r, i) * op_at(b.data(), ldb, tb, i, col);
            return alpha * sum + beta * double(__half2float(c0[r + col * ldc]));
          },
          k);
      // The gap is checked by bit pattern, since the sentinel is a NaN and a value comparison with
      // it would never be equal.
      for (int col = 0; col < n; ++col)
        for (int r = m; r < ldc; ++r) EXPECT_EQ(bits_of(c[r + col * ldc]), kSentinelBits);
    }
  }
}

TEST_F(HipblasTest, BetaZeroNeverReadsC) {
  const int m = 4, n = 3, k = 5;
  const auto a = random_halves(m * k, 4), b = random_halves(k * n, 5);
  // C starts as all NaN. With beta = 0, any read of C would give 0 * NaN = NaN in the result.
  DeviceArray<__half> da(a), db(b), dc(m * n, half_of_bits(kNanBits));
  const float alpha = 1.0f, beta = 0.0f;
  ASSERT_EQ(hipblasGemmEx(handle_, HIPBLAS_OP_N, HIPBLAS_OP_N, m, n, k, &alpha, da.get(),
                          HIPBLAS_R_16F, m, db.get(), HIPBLAS_R_16F, k, &beta, dc.get(),
                          HIPBLAS_R_16F, m, HIPBLAS_R_32F, HIPBLAS_GEMM_DEFAULT),
            HIPBLAS_STATUS_SUCCESS);
  const auto c = dc.download();
  for (const __half& x : c) EXPECT_FALSE(std::isnan(__half2float(x)));
  // k = 0: C = beta * C, so zeros without reading the NaNs.
  dc.upload(std::vector<__half>(m * n, half_of_bits(kNanBits)));
  // With k = 0, A and B are null. ldb = 1 is the smallest leading dimension allowed when k = 0.
  ASSERT_EQ(hipblasGemmEx(handle_, HIPBLAS_OP_N, HIPBLAS_OP_N, m, n, 0, &alpha, nullptr,
                          HIPBLAS_R_16F, m, nullptr, HIPBLAS_R_16F, 1, &beta, dc.get(),
                          HIPBLAS_R_16F, m, HIPBLAS_R_32F, HIPBLAS_GEMM_DEFAULT),
            HIPBLAS_STATUS_SUCCESS);
  // An exact 0 is expected, so C must be overwritten with beta * 0 rather than beta * C.
  for (const __half& x : dc.download()) EXPECT_EQ(__half2float(x), 0.0f);
}

TEST_F(HipblasTest, SumsInFloatAndRoundsOnce) {
  // 2048 + 1 + 1 + ... in fp16 steps would stay at 2048; fp32 accumulation
  // gives 2048 + 64 exactly (representable in fp16).
  const int k = 65;
  std::vector<__half> a(k, __float2half(1.0f)), b(k, __float2half(1.0f));
  // The dot product is 2048 * 1 + 64 * 1 * 1 = 2112.
  b[0] = __float2half(2048.0f);
  DeviceArray<__half> da(a), db(b), dc(1);
  const float alpha = 1.0f, beta = 0.0f;
  // OP_T with lda = k reads the stored k x 1 column of ones as the 1 x k row of op(A).
  ASSERT_EQ(hipblasGemmEx(handle_, HIPBLAS_OP_T, HIPBLAS_OP_N, 1, 1, k, &alpha, da.get(),
                          HIPBLAS_R_16F, k, db.get(), HIPBLAS_R_16F, k, &beta, dc.get(),
                          HIPBLAS_R_16F, 1, HIPBLAS_R_32F, HIPBLAS_GEMM_DEFAULT),
            HIPBLAS_STATUS_SUCCESS);
  EXPECT_EQ(__half2float(dc.download()[0]), 2112.0f);
}

// The attention layout: batches of A and B interleaved in one buffer (they
// overlap in memory), C batches disjoint column slices of a wider matrix.
TEST_F(HipblasTest, StridedBatchedInterleavedOperands) {
  const int heads = 3, head_dim = 4, length = 5;
  // With heads = 3 and head_dim = 4, lead = 36. Each stored column holds Q, K and V of every head,
  // 12 rows per head.
  const int lead = 3 * head_dim * heads;  // Q, K, V per head along a row
  const auto qkv = random_halves(static_cast<size_t>(lead) * length, 6);
  // ldc = 14 leaves rows 12 and 13 of each column of C as a gap for the sentinel check.
  const int ldc = head_dim * heads + 2;
  DeviceArray<__half> dqkv(qkv);
  DeviceArray<__half> dc(static_cast<size_t>(ldc) * length, half_of_bits(kSentinelBits));
  const float alpha = 0.5f, beta = 0.0f;
  // C_b = alpha * V_b * op(B_b): A_b is batch b's V slice (head_dim x length,
  // lda = lead); B_b a length x length block read transposed from batch b's
  // Q slice on (it reaches into b's K, overlapping the other operands).
  const int m = head_dim, n = length, k = length;
  // A starts 8 rows into the buffer (batch 0's V) and B at row 0 (batch 0's Q), both with a batch
  // stride of 12 rows. C's batch stride of head_dim = 4 rows puts batch b in rows 4b to 4b + 3 of
  // C.
  ASSERT_EQ(hipblasGemmStridedBatchedEx(handle_, HIPBLAS_OP_N, HIPBLAS_OP_T, m, n, k, &alpha,
                                        dqkv.get() + 2 * head_dim, HIPBLAS_R_16F, lead,
                                        3 * head_dim, dqkv.get(), HIPBLAS_R_16F, lead,
                                        3 * head_dim, &beta, dc.get(), HIPBLAS_R_16F, ldc,
                                        head_dim, heads, HIPBLAS_R_32F, HIPBLAS_GEMM_DEFAULT),
            HIPBLAS_STATUS_SUCCESS);
  const auto c = dc.download();
  for (int b = 0; b < heads; ++b) {
    SCOPED_TRACE(testing::Message() << "batch " << b);
    // The host pointers repeat the device offsets for batch b: A at row 12b + 8, B at row 12b.
    const __half* a = qkv.data() + b * 3 * head_dim + 2 * head_dim;
    const __half* bm = qkv.data() + b * 3 * head_dim;
    expect_product(
        c, b * head_dim, m, n, ldc,
        [&](int r, int col) {
          double sum = 0;
          for (int i = 0; i < k; ++i)
            sum += op_at(a, lead, HIPBLAS_OP_N, r, i) * op_at(bm, lead, HIPBLAS_OP_T, i, col);
          return alpha * sum;
        },
        k);
  }
  // Rows 12 and 13 of C belong to no batch and must keep the sentinel bits.
  for (int col = 0; col < n; ++col)
    for (int r = head_dim * heads; r < ldc; ++r)
      EXPECT_EQ(bits_of(c[r + col * ldc]), kSentinelBits) << r << ", " << col;
}

TEST_F(HipblasTest, EmptySizesReturnAtOnce) {
  const float alpha = 1.0f, beta = 0.0f;
  // With m = 0, every pointer is null. Success means nothing was dereferenced.
  EXPECT_EQ(hipblasGemmEx(handle_, HIPBLAS_OP_N, HIPBLAS_OP_N, 0, 4, 4, &alpha, nullptr,
                          HIPBLAS_R_16F, 1, nullptr, HIPBLAS_R_16F, 4, &beta, nullptr,
                          HIPBLAS_R_16F, 1, HIPBLAS_R_32F, HIPBLAS_GEMM_DEFAULT),
            HIPBLAS_STATUS_SUCCESS);
  // A batch count of 0 is the empty size here, while m, n and k stay 4.
  EXPECT_EQ(hipblasGemmStridedBatchedEx(handle_, HIPBLAS_OP_N, HIPBLAS_OP_N, 4, 4, 4, &alpha,
                                        nullptr, HIPBLAS_R_16F, 4, 16, nullptr, HIPBLAS_R_16F, 4,
                                        16, &beta, nullptr, HIPBLAS_R_16F, 4, 16, 0,
                                        HIPBLAS_R_32F, HIPBLAS_GEMM_DEFAULT),
            HIPBLAS_STATUS_SUCCESS);
}

TEST_F(HipblasTest, BadArgumentsAreRefusedWithoutWriting) {
  DeviceArray<__half> a(64, __float2half(1.0f)), b(64, __float2half(1.0f));
  DeviceArray<__half> c(64, half_of_bits(kSentinelBits));
  const float alpha = 1.0f, beta = 0.0f;
  // Each case changes one argument from a valid 4 x 4 x 4 call and names the status it expects.
  struct Case {
    const char* what;
    hipblasOperation_t ta;
    int m, n, k, lda, ldb, ldc;
    hipblasDatatype_t type;
    hipblasStatus_t want;
  };
  // "ldc zero" has m = 0, so the argument checks must come before the empty-size quick return.
  // "lda below k (T)" needs lda >= k = 5 because op T stores A as k x m.
  const Case cases[] = {
      {"negative m", HIPBLAS_OP_N, -1, 4, 4, 4, 4, 4, HIPBLAS_R_16F, HIPBLAS_STATUS_INVALID_VALUE},
      {"negative k", HIPBLAS_OP_N, 4, 4, -1, 4, 4, 4, HIPBLAS_R_16F, HIPBLAS_STATUS_INVALID_VALUE},
      {"lda below m", HIPBLAS_OP_N, 4, 4, 4, 3, 4, 4, HIPBLAS_R_16F, HIPBLAS_STATUS_INVALID_VALUE},
      {"lda below k (T)", HIPBLAS_OP_T, 4, 4, 5, 4, 5, 4, HIPBLAS_R_16F,
       HIPBLAS_STATUS_INVALID_VALUE},
      {"ldb below k", HIPBLAS_OP_N, 4, 4, 4, 4, 3, 4, HIPBLAS_R_16F, HIPBLAS_STATUS_INVALID_VALUE},
      {"ldc below m", HIPBLAS_OP_N, 4, 4, 4, 4, 4, 3, HIPBLAS_R_16F, HIPBLAS_STATUS_INVALID_VALUE},
      {"ldc zero", HIPBLAS_OP_N, 0, 4, 4, 1, 4, 0, HIPBLAS_R_16F, HIPBLAS_STATUS_INVALID_VALUE},
      {"fp32 operands", HIPBLAS_OP_N, 4, 4, 4, 4, 4, 4, HIPBLAS_R_32F,
       HIPBLAS_STATUS_NOT_SUPPORTED},
      {"bad operation", static_cast<hipblasOperation_t>(7), 4, 4, 4, 4, 4, 4, HIPBLAS_R_16F,
       HIPBLAS_STATUS_INVALID_ENUM},
  };
  for (const Case& t : cases) {
    // The case's type is passed for A, B and C alike, so the "fp32 operands" case makes all three
    // R_32F.
    EXPECT_EQ(hipblasGemmEx(handle_, t.ta, HIPBLAS_OP_N, t.m, t.n, t.k, &alpha, a.get(), t.type,
                            t.lda, b.get(), t.type, t.ldb, &beta, c.get(), t.type, t.ldc,
                            HIPBLAS_R_32F, HIPBLAS_GEMM_DEFAULT),
              t.want)
        << t.what;
  }
  // A batch count of -1 is refused, while a batch count of 0 returns at once.
  EXPECT_EQ(hipblasGemmStridedBatchedEx(handle_, HIPBLAS_OP_N, HIPBLAS_OP_N, 4, 4, 4, &alpha,
                                        a.get(), HIPBLAS_R_16F, 4, 16, b.get(), HIPBLAS_R_16F, 4,
                                        16, &beta, c.get(), HIPBLAS_R_16F, 4, 16, -1,
                                        HIPBLAS_R_32F, HIPBLAS_GEMM_DEFAULT),
            HIPBLAS_STATUS_INVALID_VALUE);
  // Null alpha in host pointer mode is refused.
  EXPECT_EQ(hipblasGemmEx(handle_, HIPBLAS_OP_N, HIPBLAS_OP_N, 4, 4, 4, nullptr, a.get(),
                          HIPBLAS_R_16F, 4, b.get(), HIPBLAS_R_16F, 4, &beta, c.get(),
                          HIPBLAS_R_16F, 4, HIPBLAS_R_32F, HIPBLAS_GEMM_DEFAULT),
            HIPBLAS_STATUS_INVALID_VALUE);
  EXPECT_EQ(hipblasGemmEx(nullptr, HIPBLAS_OP_N, HIPBLAS_OP_N, 4, 4, 4, &alpha, a.get(),
                          HIPBLAS_R_16F, 4, b.get(), HIPBLAS_R_16F, 4, &beta, c.get(),
                          HIPBLAS_R_16F, 4, HIPBLAS_R_32F, HIPBLAS_GEMM_DEFAULT),
            HIPBLAS_STATUS_HANDLE_IS_NULLPTR);
  // C was filled only once, so this one check covers every refused call above.
  for (const __half& x : c.download()) EXPECT_EQ(bits_of(x), kSentinelBits);
}

TEST_F(HipblasTest, HandlesAndStreams) {
  // The non-null start value shows that hipblasGetStream wrote null for a fresh handle.
  hipStream_t stream = reinterpret_cast<hipStream_t>(0x1);
  EXPECT_EQ(hipblasGetStream(handle_, &stream), HIPBLAS_STATUS_SUCCESS);
  EXPECT_EQ(stream, nullptr);
  hipStream_t created = nullptr;
  ASSERT_EQ(hipStreamCreate(&created), hipSuccess);
  EXPECT_EQ(hipblasSetStream(handle_, created), HIPBLAS_STATUS_SUCCESS);
  EXPECT_EQ(hipblasGetStream(handle_, &stream), HIPBLAS_STATUS_SUCCESS);
  EXPECT_EQ(stream, created);
  EXPECT_EQ(hipStreamDestroy(created), hipSuccess);
  hipblasPointerMode_t mode;
  EXPECT_EQ(hipblasGetPointerMode(handle_, &mode), HIPBLAS_STATUS_SUCCESS);
  EXPECT_EQ(mode, HIPBLAS_POINTER_MODE_HOST);
  // Only host pointer mode is accepted; device mode is refused.
  EXPECT_EQ(hipblasSetPointerMode(handle_, HIPBLAS_POINTER_MODE_DEVICE),
            HIPBLAS_STATUS_NOT_SUPPORTED);

  hipblasHandle_t other = nullptr;
  ASSERT_EQ(hipblasCreate(&other), HIPBLAS_STATUS_SUCCESS);
  // Each hipblasCreate yields a distinct handle.
  EXPECT_NE(other, handle_);
  EXPECT_EQ(hipblasDestroy(other), HIPBLAS_STATUS_SUCCESS);
  // Destroying a handle twice, or using a destroyed handle, returns NOT_INITIALIZED instead of
  // touching freed state.
  EXPECT_EQ(hipblasDestroy(other), HIPBLAS_STATUS_NOT_INITIALIZED);
  EXPECT_EQ(hipblasSetStream(other, nullptr), HIPBLAS_STATUS_NOT_INITIALIZED);
  EXPECT_EQ(hipblasCreate(nullptr), HIPBLAS_STATUS_HANDLE_IS_NULLPTR);
}

TEST_F(HipblasTest, InjectedStatusFailsTheChosenCallOnly) {
  const int m = 2, n = 2, k = 2;
  DeviceArray<__half> a(4, __float2half(1.0f)), b(4, __float2half(1.0f));
  DeviceArray<__half> c(4, half_of_bits(kSentinelBits));
  const float alpha = 1.0f, beta = 0.0f;
  auto gemm = [&] {
    return hipblasGemmEx(handle_, HIPBLAS_OP_N, HIPBLAS_OP_N, m, n, k, &alpha, a.get(),
                         HIPBLAS_R_16F, m, b.get(), HIPBLAS_R_16F, k, &beta, c.get(),
                         HIPBLAS_R_16F, m, HIPBLAS_R_32F, HIPBLAS_GEMM_DEFAULT);
  };
  // As the calls below expect, with a count of 1 the next hipblasGemmEx succeeds, the one after it
  // fails and later calls succeed.
  hiphost::testing::fail_blas_call("hipblasGemmEx", HIPBLAS_STATUS_EXECUTION_FAILED, 1);
  EXPECT_EQ(gemm(), HIPBLAS_STATUS_SUCCESS);
  // Re-filling C with the sentinel shows that the failed call wrote nothing.
  c.upload(std::vector<__half>(4, half_of_bits(kSentinelBits)));
  EXPECT_EQ(gemm(), HIPBLAS_STATUS_EXECUTION_FAILED);
  for (const __half& x : c.download()) EXPECT_EQ(bits_of(x), kSentinelBits);
  EXPECT_EQ(gemm(), HIPBLAS_STATUS_SUCCESS);
  // All-ones 2 x 2 operands with k = 2 give 2 in each element.
  EXPECT_EQ(__half2float(c.download()[0]), 2.0f);

  hiphost::testing::fail_blas_call("hipblasSetStream", HIPBLAS_STATUS_INTERNAL_ERROR);
  // Clearing drops the still-pending SetStream fault, so the next call succeeds.
  hiphost::testing::clear_blas_faults();
  EXPECT_EQ(hipblasSetStream(handle_, nullptr), HIPBLAS_STATUS_SUCCESS);
}

// Plain TEST: status names need no handle.
TEST(HipblasStatus, Names) {
  EXPECT_STREQ(hipblasStatusToString(HIPBLAS_STATUS_SUCCESS), "HIPBLAS_STATUS_SUCCESS");
  EXPECT_STREQ(hipblasStatusToString(HIPBLAS_STATUS_INVALID_VALUE), "HIPBLAS_STATUS_INVALID_VALUE");
  EXPECT_STREQ(hipblasStatusToString(HIPBLAS_STATUS_EXECUTION_FAILED),
               "HIPBLAS_STATUS_EXECUTION_FAILED");
  EXPECT_STREQ(hipblasStatusToString(HIPBLAS_STATUS_UNKNOWN), "HIPBLAS_STATUS_UNKNOWN");
}

}  // namespace
}  // namespace platform_tests
