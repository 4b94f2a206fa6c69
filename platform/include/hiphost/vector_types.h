// Host platform layer: HIP's short vector types, with their alignment.
#pragma once

// For T = float, float1 is aligned to 4 bytes, float2 to 8 and float4 to 16, the size of the whole
// vector; the three-element type gets no alignas because 3 * sizeof(T) is not a power of two, so
// float3 keeps float's 4-byte alignment and is 12 bytes.
#define HIPHOST_VECTOR_TYPES(T, N)                                                      \
  struct alignas(sizeof(T) * 1) N##1 { T x; };                                          \
  struct alignas(sizeof(T) * 2) N##2 { T x, y; };                                       \
  struct N##3 { T x, y, z; };                                                           \
  struct alignas(sizeof(T) * 4) N##4 { T x, y, z, w; };                                 \
  inline N##1 make_##N##1(T x) { return N##1{x}; }                                      \
  inline N##2 make_##N##2(T x, T y) { return N##2{x, y}; }                              \
  inline N##3 make_##N##3(T x, T y, T z) { return N##3{x, y, z}; }                      \
  inline N##4 make_##N##4(T x, T y, T z, T w) { return N##4{x, y, z, w}; }

// Each line stamps out four vector types and their make_ functions for one element type, e.g.
// uchar1 to uchar4 and make_uchar4.
HIPHOST_VECTOR_TYPES(char, char)
HIPHOST_VECTOR_TYPES(unsigned char, uchar)
HIPHOST_VECTOR_TYPES(short, short)
HIPHOST_VECTOR_TYPES(unsigned short, ushort)
HIPHOST_VECTOR_TYPES(int, int)
HIPHOST_VECTOR_TYPES(unsigned int, uint)
HIPHOST_VECTOR_TYPES(long, long)
HIPHOST_VECTOR_TYPES(unsigned long, ulong)
HIPHOST_VECTOR_TYPES(long long, longlong)
HIPHOST_VECTOR_TYPES(unsigned long long, ulonglong)
HIPHOST_VECTOR_TYPES(float, float)
HIPHOST_VECTOR_TYPES(double, double)
#undef HIPHOST_VECTOR_TYPES
