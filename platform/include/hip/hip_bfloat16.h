// Host platform layer: `hip_bfloat16`, the upper 16 bits of a binary32.
//
// Conversion from float rounds to nearest even; a NaN stays a (quiet) NaN.
#pragma once

#include <cstdint>
#include <cstring>

struct hip_bfloat16 {
  uint16_t data;

  hip_bfloat16() = default;
  explicit hip_bfloat16(float f) : data(from_float(f)) {}

  operator float() const {
    const uint32_t bits = uint32_t(data) << 16;
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
  }

  static uint16_t from_float(float f) {
    uint32_t bits;
    std::memcpy(&bits, &f, 4);
    if ((bits & 0x7FFFFFFFu) > 0x7F800000u) return uint16_t((bits >> 16) | 0x0040u);
    bits += 0x7FFFu + ((bits >> 16) & 1u);
    return uint16_t(bits >> 16);
  }
};
