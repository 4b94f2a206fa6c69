// Launchers of the test-only module's kernels.
#pragma once

#include <hip/hip_runtime_api.h>

#include <cstdint>

namespace hiphost_testing {

// out[i] = a[i] + b[i] for i < n on `stream`; returns the launch's error.
hipError_t vector_add(const float* a, const float* b, float* out, int64_t n, hipStream_t stream);

}  // namespace hiphost_testing
