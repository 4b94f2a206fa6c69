// hip_bfloat16: conversion from float against an exact reference (the nearer
// of the two neighbouring bfloat16 values, ties to even, compared in double),
// and the round trip of every bfloat16 value through float.
#include <gtest/gtest.h>
#include <hip/hip_bfloat16.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

namespace platform_tests {
namespace {

float float_of_bits(uint32_t bits) {
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

uint32_t bits_of_float(float f) {
  uint32_t bits;
  std::memcpy(&bits, &f, 4);
  return bits;
}

// The bfloat16 nearest to a finite f, ties to even; past the largest value
// the upper neighbour is infinity, as it is for the exact rounding.
uint16_t reference_bfloat16(float f) {
  const uint32_t bits = bits_of_float(f);
  const uint16_t below = uint16_t(bits >> 16);  // toward zero
  const uint16_t above = uint16_t(below + 1);   // away from zero (0x7F80: infinity)
  const double a = std::fabs(double(f));
  const double lo = std::fabs(double(float_of_bits(uint32_t(below) << 16)));
  const double hi = (above & 0x7FFF) == 0x7F80 ? std::ldexp(1.0, 128)
                                               : std::fabs(double(float_of_bits(uint32_t(above) << 16)));
  if (a - lo < hi - a) return below;
  if (a - lo > hi - a) return above;
  return (below & 1) == 0 ? below : above;
}

TEST(BFloat16Test, FloatConversionRoundsToNearestEven) {
  std::vector<float> values = {0.0f, -0.0f, 1.0f, -1.0f, 1.00390625f /* tie, even below */,
                               1.01171875f /* tie, odd below */, 3.0e38f, -3.4e38f,
                               std::numeric_limits<float>::max(),
                               std::numeric_limits<float>::denorm_min(),
                               std::numeric_limits<float>::min()};
  std::mt19937 gen(7);
  for (int i = 0; i < 200000; ++i) {
    const float f = float_of_bits(uint32_t(gen()));
    if (std::isfinite(f)) values.push_back(f);
  }
  for (float f : values) {
    EXPECT_EQ(hip_bfloat16(f).data, reference_bfloat16(f)) << f;
  }
}

TEST(BFloat16Test, InfinitiesAndNaNs) {
  const float inf = std::numeric_limits<float>::infinity();
  EXPECT_EQ(hip_bfloat16(inf).data, 0x7F80);
  EXPECT_EQ(hip_bfloat16(-inf).data, 0xFF80);
  for (uint32_t bits : {0x7FC00000u, 0x7F800001u, 0xFF800001u, 0x7FFFFFFFu}) {
    const hip_bfloat16 b(float_of_bits(bits));
    EXPECT_TRUE(std::isnan(float(b))) << std::hex << bits;
    EXPECT_EQ(b.data & 0x0040, 0x0040) << std::hex << bits;  // quiet
    EXPECT_EQ(b.data & 0x8000, (bits >> 16) & 0x8000) << std::hex << bits;
  }
}

TEST(BFloat16Test, EveryBFloat16RoundTripsThroughFloat) {
  for (uint32_t data = 0; data < 0x10000; ++data) {
    hip_bfloat16 b;
    b.data = uint16_t(data);
    const float f = b;
    EXPECT_EQ(bits_of_float(f), data << 16);
    if (!std::isnan(f)) EXPECT_EQ(hip_bfloat16(f).data, data);
  }
}

}  // namespace
}  // namespace platform_tests
