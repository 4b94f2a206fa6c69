// Host platform layer: device math within the GPU's error bounds.
//
// Off by default (the host's results).  HIPHOST_DEVICE_MATH="ulp:SEED" at
// start-up, or testing::set_device_math(SEED), moves each result of a
// device math function by its documented bound less one ulp, up or down
// as a hash of the seed, the function and the argument's bits decides.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "internal.h"

namespace hiphost {
namespace {

uint64_t seed_from_environment() {
  const char* text = std::getenv("HIPHOST_DEVICE_MATH");
  if (!text || !*text || std::strcmp(text, "exact") == 0) return 0;
  if (std::strncmp(text, "ulp:", 4) == 0) {
    char* end = nullptr;
    const uint64_t seed = std::strtoull(text + 4, &end, 0);
    if (*end == '\0' && seed != 0) return seed;
  }
  std::fprintf(stderr, "hiphost: HIPHOST_DEVICE_MATH=%s is not exact or ulp:SEED (SEED > 0)\n", text);
  std::abort();
}

uint64_t mix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

bool moves_up(uint64_t seed, int function, uint64_t x_bits, uint64_t y_bits) {
  return mix(seed ^ mix(x_bits ^ (uint64_t(function) << 56)) ^ mix(y_bits + 0x51)) & 1;
}

}  // namespace

uint64_t device_math_seed = seed_from_environment();

float device_math_moved(float result, float x, float y, int function, int ulps) {
  if (ulps <= 0 || result == 0.0f || result == 1.0f || !std::isfinite(result)) return result;
  uint32_t xb, yb;
  std::memcpy(&xb, &x, 4);
  std::memcpy(&yb, &y, 4);
  const float toward = moves_up(device_math_seed, function, xb, yb) ? INFINITY : -INFINITY;
  float moved = result;
  for (int i = 0; i < ulps; ++i) {
    const float next = std::nextafter(moved, toward);
    if (!std::isfinite(next) || (next == 0.0f)) break;  // stays finite and non-zero, as it was
    moved = next;
  }
  return moved;
}

double device_math_moved(double result, double x, int function, int ulps) {
  if (ulps <= 0 || result == 0.0 || result == 1.0 || !std::isfinite(result)) return result;
  uint64_t xb;
  std::memcpy(&xb, &x, 8);
  const double toward = moves_up(device_math_seed, function, xb, 0) ? INFINITY : -INFINITY;
  double moved = result;
  for (int i = 0; i < ulps; ++i) {
    const double next = std::nextafter(moved, toward);
    if (!std::isfinite(next) || next == 0.0) break;
    moved = next;
  }
  return moved;
}

namespace testing {

void set_device_math(uint64_t seed) { __atomic_store_n(&device_math_seed, seed, __ATOMIC_RELAXED); }

uint64_t device_math() { return __atomic_load_n(&device_math_seed, __ATOMIC_RELAXED); }

}  // namespace testing
}  // namespace hiphost
