// Host platform layer: binary16 (`__half`, `__half2`) and its intrinsics.
//
// Conversions round to nearest even, with subnormals, overflow to infinity
// and quiet NaNs.  Arithmetic is exact before one rounding to binary16
// (sums and products are exact in double; fused multiply-adds round once in
// double first, which differs from a single rounding only in ties that no
// binary16 operand set produces in practice).
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

namespace hiphost {

// Rounds a double to binary16 bits. The sign is bit 63 moved to bit 15; magnitudes at or past the
// overflow point become infinity; those below 2^-14 are counted in units of 2^-24; the rest are
// split by frexp into an exponent and an 11-bit significand. nearbyint rounds that significand, to
// nearest even under the default rounding mode.
inline unsigned short half_bits_from_double(double d) {
  uint64_t b;
  std::memcpy(&b, &d, 8);
  const unsigned short sign = (unsigned short)((b >> 48) & 0x8000u);
  // A NaN keeps its sign, gets the quiet bit 0x0200, and keeps the nine payload bits that sit just
  // below the double's quiet bit.
  if (std::isnan(d)) return (unsigned short)(sign | 0x7E00u | ((b >> 42) & 0x1FFu));
  const double a = std::fabs(d);
  // 65520 is halfway between the largest finite half, 65504, and 65536; that tie rounds to even,
  // which is infinity, so it and everything above it overflow.
  if (a >= 65520.0) return (unsigned short)(sign | 0x7C00u);
  if (a < 6.103515625e-05) {  // below 2^-14: subnormal (or zero) in units of 2^-24
    // A value just under 2^-14 may round to m = 1024, which as bits is 0x0400, the smallest
    // normal, so the carry into the exponent field needs no special case.
    const double m = std::nearbyint(a * 16777216.0);
    return (unsigned short)(sign | (unsigned short)m);
  }
  int e2;
  const double f = std::frexp(a, &e2);  // a = f * 2^e2, f in [0.5, 1)
  int exponent = e2 - 1;
  double m = std::nearbyint(f * 2048.0);  // significand in units of 2^-10, in [1024, 2048]
  // Rounding up can reach 2048, e.g. f * 2048 = 2047.6; the significand then restarts at 1024 and
  // the exponent grows by one.
  if (m >= 2048.0) {
    m = 1024.0;
    ++exponent;
  }
  if (exponent + 15 >= 31) return (unsigned short)(sign | 0x7C00u);
  // Drops the implicit leading 1 (1024) and biases the exponent by 15; e.g. 1.5 gives frexp 0.75
  // with e2 = 1, so exponent 0 and m = 1536, giving bits (15 << 10) | 512 = 0x3E00.
  return (unsigned short)(sign | ((exponent + 15) << 10) | ((unsigned)m - 1024u));
}

// Widens binary16 bits to float exactly. Exponent 31 stays infinity or NaN, with the mantissa
// moved up 13 bits. Exponent 0 is the subnormal mantissa * 2^-24, a normal float and so exact.
// Other exponents are rebiased by 127 - 15 = 112.
inline float half_bits_to_float(unsigned short h) {
  const uint32_t sign = (uint32_t)(h & 0x8000u) << 16;
  const uint32_t exponent = (h >> 10) & 0x1Fu;
  const uint32_t mantissa = h & 0x3FFu;
  uint32_t bits;
  if (exponent == 0x1F) {
    bits = sign | 0x7F800000u | (mantissa << 13);
  } else if (exponent == 0) {
    const float v = std::ldexp((float)mantissa, -24);
    std::memcpy(&bits, &v, 4);
    bits |= sign;
  } else {
    bits = sign | ((exponent + 112) << 23) | (mantissa << 13);
  }
  float out;
  std::memcpy(&out, &bits, 4);
  return out;
}

}  // namespace hiphost

struct __half_raw {
  unsigned short x;
};
struct __half2_raw {
  unsigned short x, y;
};

// Holds the raw bits only. The numeric constructors round through half_bits_from_double, while the
// __half_raw constructor takes bits unconverted, which is how the helpers below build results
// without a second rounding.
struct __half {
  unsigned short __x;

  __half() = default;
  constexpr __half(const __half_raw& r) : __x(r.x) {}
  __half(float f) : __x(::hiphost::half_bits_from_double(f)) {}
  __half(double d) : __x(::hiphost::half_bits_from_double(d)) {}
  __half(int i) : __x(::hiphost::half_bits_from_double(i)) {}
  __half(unsigned i) : __x(::hiphost::half_bits_from_double(i)) {}
  __half(long long i) : __x(::hiphost::half_bits_from_double((double)i)) {}
  __half(unsigned long long i) : __x(::hiphost::half_bits_from_double((double)i)) {}
  __half(short i) : __x(::hiphost::half_bits_from_double(i)) {}
  __half(unsigned short i) : __x(::hiphost::half_bits_from_double(i)) {}
  operator float() const { return ::hiphost::half_bits_to_float(__x); }
  operator __half_raw() const { return __half_raw{__x}; }

  __half& operator+=(const __half& o);
  __half& operator-=(const __half& o);
  __half& operator*=(const __half& o);
  __half& operator/=(const __half& o);
};

// Aligned to 4 so that the pair fills one 32-bit word, with x at the lower address.
struct alignas(4) __half2 {
  __half x, y;
  __half2() = default;
  constexpr __half2(const __half& a, const __half& b) : x(a), y(b) {}
  constexpr __half2(const __half2_raw& r) : x(__half_raw{r.x}), y(__half_raw{r.y}) {}
  operator __half2_raw() const { return __half2_raw{x.__x, y.__x}; }
};

typedef __half half;
typedef __half2 half2;

namespace hiphost {
inline __half half_from_double(double d) { return __half_raw{half_bits_from_double(d)}; }
}  // namespace hiphost

// ---- conversions ----------------------------------------------------------------
inline __half __float2half(float f) { return ::hiphost::half_from_double(f); }
inline __half __float2half_rn(float f) { return ::hiphost::half_from_double(f); }
inline float __half2float(__half h) { return ::hiphost::half_bits_to_float(h.__x); }
inline __half __double2half(double d) { return ::hiphost::half_from_double(d); }
inline __half __int2half_rn(int i) { return ::hiphost::half_from_double(i); }
inline __half __uint2half_rn(unsigned i) { return ::hiphost::half_from_double(i); }
inline __half __short2half_rn(short i) { return ::hiphost::half_from_double(i); }
// nearbyint rounds halfway cases to even under the default rounding mode, e.g. 2.5 gives 2;
// __half2int_rz instead truncates toward zero through the float-to-int conversion.
inline int __half2int_rn(__half h) { return (int)std::nearbyint(__half2float(h)); }
inline int __half2int_rz(__half h) { return (int)__half2float(h); }
inline unsigned short __half_as_ushort(__half h) { return h.__x; }
inline short __half_as_short(__half h) { return (short)h.__x; }
inline __half __ushort_as_half(unsigned short u) { return __half_raw{u}; }
inline __half __short_as_half(short s) { return __half_raw{(unsigned short)s}; }

inline __half2 __halves2half2(__half a, __half b) { return __half2(a, b); }
inline __half2 __half2half2(__half a) { return __half2(a, a); }
inline __half2 __float2half2_rn(float f) { return __half2(__float2half(f), __float2half(f)); }
inline __half2 __floats2half2_rn(float a, float b) {
  return __half2(__float2half(a), __float2half(b));
}
inline __half __low2half(__half2 h) { return h.x; }
inline __half __high2half(__half2 h) { return h.y; }
inline float __low2float(__half2 h) { return __half2float(h.x); }
inline float __high2float(__half2 h) { return __half2float(h.y); }

// ---- arithmetic ---------------------------------------------------------------------
inline double __hiphost_h2d(__half h) { return (double)__half2float(h); }
// Each operand widens exactly to double, and half_from_double rounds the result to binary16 once.
inline __half __hadd(__half a, __half b) {
  return ::hiphost::half_from_double(__hiphost_h2d(a) + __hiphost_h2d(b));
}
inline __half __hsub(__half a, __half b) {
  return ::hiphost::half_from_double(__hiphost_h2d(a) - __hiphost_h2d(b));
}
inline __half __hmul(__half a, __half b) {
  return ::hiphost::half_from_double(__hiphost_h2d(a) * __hiphost_h2d(b));
}
inline __half __hdiv(__half a, __half b) {
  return ::hiphost::half_from_double(__hiphost_h2d(a) / __hiphost_h2d(b));
}
inline __half __hfma(__half a, __half b, __half c) {
  return ::hiphost::half_from_double(std::fma(__hiphost_h2d(a), __hiphost_h2d(b), __hiphost_h2d(c)));
}
// Flips the sign bit only, so NaN payloads and signed zeros pass through unchanged; __habs clears
// the same bit.
inline __half __hneg(__half a) { return __half_raw{(unsigned short)(a.__x ^ 0x8000u)}; }
inline __half __habs(__half a) { return __half_raw{(unsigned short)(a.__x & 0x7FFFu)}; }
// A NaN has all exponent bits set (0x7C00) and a nonzero mantissa, so its magnitude bits exceed
// 0x7C00; exactly 0x7C00 is infinity.
inline bool __hisnan(__half a) { return (a.__x & 0x7FFFu) > 0x7C00u; }
inline bool __hisinf(__half a) { return (a.__x & 0x7FFFu) == 0x7C00u; }
inline bool __heq(__half a, __half b) { return __half2float(a) == __half2float(b); }
inline bool __hne(__half a, __half b) { return __half2float(a) != __half2float(b); }
inline bool __hlt(__half a, __half b) { return __half2float(a) < __half2float(b); }
inline bool __hle(__half a, __half b) { return __half2float(a) <= __half2float(b); }
inline bool __hgt(__half a, __half b) { return __half2float(a) > __half2float(b); }
inline bool __hge(__half a, __half b) { return __half2float(a) >= __half2float(b); }
// A NaN operand yields the other operand, so the result is NaN only when both are; on equal
// values, such as +0 and -0, the first operand a is returned, and __hmin does the same.
inline __half __hmax(__half a, __half b) {
  return __hisnan(a) ? b : (__hisnan(b) ? a : (__hlt(a, b) ? b : a));
}
inline __half __hmin(__half a, __half b) {
  return __hisnan(a) ? b : (__hisnan(b) ? a : (__hlt(b, a) ? b : a));
}
// These compute in float and round once to binary16; hrsqrt of zero gives infinity through 1/0.
inline __half hexp(__half a) { return __float2half(std::exp(__half2float(a))); }
inline __half hlog(__half a) { return __float2half(std::log(__half2float(a))); }
inline __half hsqrt(__half a) { return __float2half(std::sqrt(__half2float(a))); }
inline __half hrsqrt(__half a) { return __float2half(1.0f / std::sqrt(__half2float(a))); }

// Each lane is computed on its own, with one rounding.
inline __half2 __hadd2(__half2 a, __half2 b) { return __half2(__hadd(a.x, b.x), __hadd(a.y, b.y)); }
inline __half2 __hsub2(__half2 a, __half2 b) { return __half2(__hsub(a.x, b.x), __hsub(a.y, b.y)); }
inline __half2 __hmul2(__half2 a, __half2 b) { return __half2(__hmul(a.x, b.x), __hmul(a.y, b.y)); }
inline __half2 __hfma2(__half2 a, __half2 b, __half2 c) {
  return __half2(__hfma(a.x, b.x, c.x), __hfma(a.y, b.y, c.y));
}

inline __half operator+(__half a, __half b) { return __hadd(a, b); }
inline __half operator-(__half a, __half b) { return __hsub(a, b); }
inline __half operator*(__half a, __half b) { return __hmul(a, b); }
inline __half operator/(__half a, __half b) { return __hdiv(a, b); }
inline __half operator-(__half a) { return __hneg(a); }
// Defined outside the struct because __hadd and the others are declared after __half; each assigns
// the rounded result and returns *this.
inline __half& __half::operator+=(const __half& o) { return *this = __hadd(*this, o); }
inline __half& __half::operator-=(const __half& o) { return *this = __hsub(*this, o); }
inline __half& __half::operator*=(const __half& o) { return *this = __hmul(*this, o); }
inline __half& __half::operator/=(const __half& o) { return *this = __hdiv(*this, o); }
inline __half2 operator+(__half2 a, __half2 b) { return __hadd2(a, b); }
inline __half2 operator*(__half2 a, __half2 b) { return __hmul2(a, b); }
