// __half: conversions and arithmetic against an exact reference, which
// rounds to the nearest binary16 value (ties to even) by searching the table
// of all binary16 values; sums, products and fused multiply-adds of halves
// are exact in __float128.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <hip/hip_fp16.h>

#include "kernels/test_kernels.h"
#include "test_support.h"

namespace platform_tests {
namespace {

using Exact = __float128;

// Every finite non-negative binary16 value in order (index = bits), and
// 65536 in the place of infinity: whatever rounds up past 65504 overflows.
const std::vector<Exact>& half_values() {
  static const std::vector<Exact> values = [] {
    std::vector<Exact> v;
    for (unsigned bits = 0; bits < 0x7C00; ++bits) {
      const unsigned e = bits >> 10, m = bits & 0x3FF;
      v.push_back(e == 0 ? Exact(m) / Exact(16777216.0)
                         : Exact(1024 + m) * Exact(std::ldexp(1.0, int(e) - 25)));
    }
    v.push_back(Exact(65536.0));
    return v;
  }();
  return values;
}

bool sign_of(Exact x) {
  unsigned char bytes[sizeof(Exact)];
  std::memcpy(bytes, &x, sizeof(x));
  return bytes[sizeof(Exact) - 1] & 0x80;
}

constexpr unsigned short kNaN = 0x7E00;

// The binary16 nearest to x, ties to even; kNaN for any NaN.
unsigned short reference_half(Exact x) {
  if (x != x) return kNaN;
  const unsigned short sign = sign_of(x) ? 0x8000 : 0;
  const Exact a = sign ? -x : x;
  const std::vector<Exact>& v = half_values();
  if (a >= v.back()) return sign | 0x7C00;
  const size_t lo = size_t(std::upper_bound(v.begin(), v.end(), a) - v.begin()) - 1;
  if (v[lo] == a) return sign | unsigned(lo);
  const Exact twice = a * 2, ends = v[lo] + v[lo + 1];
  size_t pick = twice < ends ? lo : (twice > ends ? lo + 1 : (lo % 2 == 0 ? lo : lo + 1));
  return sign | unsigned(pick == v.size() - 1 ? 0x7C00 : pick);
}

bool is_nan_bits(unsigned short h) { return (h & 0x7FFF) > 0x7C00; }

Exact exact_value(unsigned short h) {
  if (is_nan_bits(h)) return Exact(std::numeric_limits<double>::quiet_NaN());
  const Exact mag = (h & 0x7FFF) == 0x7C00 ? Exact(std::numeric_limits<double>::infinity())
                                           : half_values()[h & 0x7FFF];
  return h & 0x8000 ? -mag : mag;
}

float float_from_bits(uint32_t bits) {
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

std::string hex(unsigned short h) {
  char text[8];
  std::snprintf(text, sizeof(text), "0x%04X", h);
  return text;
}

::testing::AssertionResult same_half(unsigned short got, unsigned short want) {
  if (got == want || (is_nan_bits(got) && is_nan_bits(want))) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << hex(got) << " instead of " << hex(want);
}

class HalfTest : public PlatformTest {};

// float -> half rounds to nearest even, with subnormals, overflow from
// 65520 on, 65504 kept, signed zeros and NaN; half -> float is exact.
TEST_F(HalfTest, FloatConversionRoundsToNearestEven) {
  std::vector<float> in = {
      0.0f, -0.0f, 1.0f, -1.0f,
      1.0f + 0x1p-11f,             // tie: down to 1
      1.0f + 3 * 0x1p-11f,         // tie: up to the even 1 + 2^-9
      1.0f + 0x1p-11f + 0x1p-23f,  // just past the tie
      65504.0f, 65519.996f, 65520.0f, -65520.0f, 1e10f,
      std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
      0x1p-24f,                    // smallest subnormal
      0x1p-25f,                    // tie: down to 0
      0x1p-25f * 1.0000001f,       // just past the tie
      3 * 0x1p-25f,                // tie: up to 2 * 2^-24
      1023.5f * 0x1p-24f,          // tie between the largest subnormal and the smallest normal
      0x1p-14f, 1e-10f, -1e-10f, std::numeric_limits<float>::quiet_NaN(),
  };
  // Every midpoint between neighbouring halves and the floats next to it.
  const std::vector<Exact>& v = half_values();
  for (size_t i = 0; i + 1 < v.size(); ++i) {
    const float mid = float((v[i] + v[i + 1]) / 2);
    for (float f : {mid, std::nextafter(mid, 0.0f), std::nextafter(mid, 1e30f)}) {
      in.push_back(f);
      in.push_back(-f);
    }
  }
  for (uint64_t i = 0; i < 200000; ++i) {
    const float f = float_from_bits(uint32_t(mix(i)));
    if (!std::isnan(f)) in.push_back(f);
  }

  const int n = int(in.size());
  DeviceArray<float> d_in(in), back(n);
  DeviceArray<unsigned short> bits(n);
  hipLaunchKernelGGL(test_kernels::half_convert_kernel, dim3((n + 255) / 256), dim3(256), 0, 0,
                     d_in.get(), bits.get(), back.get(), n);
  ASSERT_EQ(hipGetLastError(), hipSuccess);
  const std::vector<unsigned short> got = bits.download();
  const std::vector<float> got_back = back.download();
  int failures = 0;
  for (int i = 0; i < n && failures < 10; ++i) {
    const unsigned short want = reference_half(Exact(in[i]));
    const bool ok = same_half(got[i], want);
    const float want_back = float(exact_value(want));
    const bool back_ok = std::isnan(want_back) ? std::isnan(got_back[i])
                                               : std::memcmp(&got_back[i], &want_back, 4) == 0;
    if (ok && back_ok) continue;
    ++failures;
    ADD_FAILURE() << "__float2half(" << in[i] << " = " << std::hexfloat << in[i] << ") "
                  << same_half(got[i], want).message() << "; back " << got_back[i];
  }
}

// Every half survives half -> float -> half.
TEST_F(HalfTest, EveryHalfRoundTripsThroughFloat) {
  for (unsigned bits = 0; bits < 0x10000; ++bits) {
    const __half h = __ushort_as_half((unsigned short)bits);
    const float f = __half2float(h);
    if (is_nan_bits((unsigned short)bits)) {
      ASSERT_TRUE(std::isnan(f)) << bits;
      ASSERT_TRUE(__hisnan(__float2half(f))) << bits;
      continue;
    }
    ASSERT_EQ(double(f), double(exact_value((unsigned short)bits))) << bits;
    ASSERT_EQ(__half_as_ushort(__float2half(f)), bits);
  }
}

// double -> half rounds once, straight from the double.
TEST_F(HalfTest, DoubleConversionRoundsOnce) {
  const double tie_and_a_bit = 1.0 + 0x1p-11 + 0x1p-40;  // rounding through float loses the bit
  EXPECT_TRUE(same_half(__half_as_ushort(__double2half(tie_and_a_bit)), 0x3C01));
  EXPECT_TRUE(same_half(__half_as_ushort(__half(tie_and_a_bit)), 0x3C01));
  EXPECT_TRUE(same_half(__half_as_ushort(__double2half(65519.99999999)), 0x7BFF));
  EXPECT_TRUE(same_half(__half_as_ushort(__double2half(-65520.0)), 0xFC00));
  for (uint64_t i = 0; i < 200000; ++i) {
    const uint64_t r = mix(i + 12345);
    const double d = std::ldexp(1.0 + double(r >> 12) * 0x1p-52, int(r % 48) - 30) * (r & 1 ? -1 : 1);
    ASSERT_TRUE(same_half(__half_as_ushort(__double2half(d)), reference_half(Exact(d))))
        << std::hexfloat << d;
  }
}

// __hadd, __hmul and __hfma round the exact result once.
TEST_F(HalfTest, ArithmeticRoundsTheExactResultOnce) {
  std::vector<unsigned short> a, b, c;
  auto add = [&](unsigned short x, unsigned short y, unsigned short z) {
    a.push_back(x);
    b.push_back(y);
    c.push_back(z);
  };
  add(0x3C01, 0x3C01, 0xBC02);  // (1+2^-10)^2 - (1+2^-9): fused 2^-20, unfused 0
  add(0x7BFF, 0x3C00, 0x7BFF);  // 65504 * 1 + 65504 overflows
  add(0x0001, 0x0001, 0x0000);  // 2^-48 underflows to 0
  add(0x8000, 0x0000, 0x8000);  // signed zeros
  add(0x7C00, 0xFC00, 0x3C00);  // inf + -inf, inf * -inf
  add(0x0000, 0x7C00, 0x0000);  // 0 * inf
  add(0x7E00, 0x3C00, 0x3C00);  // NaN
  for (uint64_t i = 0; i < 200000; ++i) {
    const uint64_t r = mix(i + 777);
    // Half the operands from a narrow exponent range, so that sums cancel
    // and ties occur; the rest anything, NaN and infinity included.
    auto pick = [&](unsigned shift) {
      const unsigned short h = (unsigned short)(r >> shift);
      return (r >> (shift + 16)) & 1 ? (unsigned short)((h & 0x83FF) | 0x3800) : h;
    };
    add(pick(0), pick(17), pick(34));
  }
  const int n = int(a.size());
  DeviceArray<unsigned short> da(a), db(b), dc(c), sum(n), product(n), fma(n);
  hipLaunchKernelGGL(test_kernels::half_arithmetic_kernel, dim3((n + 255) / 256), dim3(256), 0, 0,
                     da.get(), db.get(), dc.get(), sum.get(), product.get(), fma.get(), n);
  ASSERT_EQ(hipGetLastError(), hipSuccess);
  const std::vector<unsigned short> got_sum = sum.download(), got_product = product.download(),
                                    got_fma = fma.download();
  for (int i = 0; i < n; ++i) {
    const Exact x = exact_value(a[i]), y = exact_value(b[i]), z = exact_value(c[i]);
    ASSERT_TRUE(same_half(got_sum[i], reference_half(x + y)))
        << "__hadd(" << hex(a[i]) << ", " << hex(b[i]) << ")";
    ASSERT_TRUE(same_half(got_product[i], reference_half(x * y)))
        << "__hmul(" << hex(a[i]) << ", " << hex(b[i]) << ")";
    ASSERT_TRUE(same_half(got_fma[i], reference_half(x * y + z)))
        << "__hfma(" << hex(a[i]) << ", " << hex(b[i]) << ", " << hex(c[i]) << ")";
  }
}

}  // namespace
}  // namespace platform_tests
