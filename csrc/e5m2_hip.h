// e5m2: an 8-bit float held in a uint8_t, the high byte of the binary16
// encoding of its value (sign, five exponent bits with bias 15, two fraction
// bits).  Largest finite value 57344 (0x7B), +infinity 0x7C, -infinity 0xFC.
//
// Also the element conversions between fp32, fp16 and e5m2 bytes that the
// casts and the parameter copies use (`convert_element<OUT>(in)`).
#pragma once

#include <c10/util/Half.h>
#include <hip/hip_runtime.h>

#include <cstdint>
#include <type_traits>

namespace e5m2 {

// Rounds S * 2^exp2 (S < 2^25, non-negative) once to binary16, to nearest
// with ties to even, keeping subnormals and overflowing to infinity; returns
// the encoding without sign.
__device__ __forceinline__ uint32_t round_to_half_bits(uint32_t S, int exp2) {
  if (S == 0) return 0;
  const int top = 31 - __builtin_clz(S);
  int exponent = exp2 + top;  // the value lies in [2^exponent, 2^(exponent+1))
  if (exponent < -14) exponent = -14;
  if (exponent > 16) return 0x7C00u;
  const int shift = (exponent - 10) - exp2;  // low bits of S below binary16's quantum
  uint32_t r;
  if (shift <= 0) {
    r = S << -shift;
  } else if (shift > 26) {
    r = 0;
  } else {
    r = S >> shift;
    const uint32_t rem = S & ((1u << shift) - 1u);
    const uint32_t half = 1u << (shift - 1);
    if (rem > half || (rem == half && (r & 1u))) ++r;
  }
  // r counts quanta of 2^(exponent-10) including the implicit bit; a carry
  // out of the significand moves into the exponent field by itself.
  const uint32_t bits = (uint32_t(exponent + 14) << 10) + r;
  return bits >= 0x7C00u ? 0x7C00u : bits;
}

// Narrowing of an fp32 value: x + s/8, with s = x with its fraction bits
// cleared, rounded once to binary16; the byte is the high half of its
// encoding.  Halfway cases of the normal range round away from zero.
__device__ __forceinline__ uint8_t from_float(float x) {
  const uint32_t b = __float_as_uint(x);
  const uint32_t sign = (b >> 24) & 0x80u;
  const uint32_t exponent_field = (b >> 23) & 0xFFu;
  const uint32_t fraction = b & 0x7FFFFFu;
  if (exponent_field == 0xFFu) return uint8_t(sign | (fraction ? 0x7Eu : 0x7Cu));
  if (exponent_field == 0) return uint8_t(sign);  // zero or fp32 subnormal: s = 0, rounds to 0
  // x = M * 2^(e-23) and s/8 = 2^20 * 2^(e-23).
  const uint32_t M = 0x800000u | fraction;
  const int exp2 = int(exponent_field) - 127 - 23;
  return uint8_t(sign | (round_to_half_bits(M + 0x100000u, exp2) >> 8));
}

__device__ __forceinline__ uint8_t from_half(c10::Half x) { return from_float(float(x)); }

__device__ __forceinline__ c10::Half to_half(uint8_t byte) {
  return c10::Half(static_cast<uint16_t>(uint16_t(byte) << 8), c10::Half::from_bits());
}

__device__ __forceinline__ float to_float(uint8_t byte) { return float(to_half(byte)); }

}  // namespace e5m2

// Element conversion between fp32, fp16 and e5m2 bytes (uint8_t): bit copies
// for equal types, IEEE round-to-nearest-even fp32 -> fp16, exact widenings,
// e5m2 narrowing and widening.
template <typename OUT, typename IN>
__device__ __forceinline__ OUT convert_element(IN x) {
  if constexpr (std::is_same<IN, OUT>::value) {
    return x;
  } else if constexpr (std::is_same<OUT, uint8_t>::value) {
    return e5m2::from_float(static_cast<float>(x));
  } else if constexpr (std::is_same<IN, uint8_t>::value) {
    return static_cast<OUT>(e5m2::to_half(x));
  } else {
    return static_cast<OUT>(x);
  }
}
