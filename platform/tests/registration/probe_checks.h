// What a program of its own checks of the kernels it registers: each
// kernel's __launch_bounds__, the poison its shared memory starts with and
// its name.  Each check prints what it found wrong and counts one failure.
#pragma once

#include <hip/hip_runtime.h>
#include <hiphost/testing.h>

#include <cstdio>
#include <string>
#include <vector>

namespace registration_probe {

// Block 0 writes out[t] = t + 1.
template <int Bound>
__global__ void __launch_bounds__(Bound) shape_template_kernel(int* out) {
  if (blockIdx.x == 0) out[threadIdx.x] = threadIdx.x + 1;
}

inline int failed(const char* where, const std::string& what) {
  std::printf("%s: %s\n", where, what.c_str());
  return 1;
}

// A block of `bound` threads runs; one more is refused, and runs nothing.
inline int check_bound(const char* where, void (*kernel)(int*), int bound) {
  int* out = nullptr;
  if (hipMalloc(&out, 1025 * sizeof(int)) != hipSuccess) return failed(where, "no memory");
  void* args[] = {&out};
  int failures = 0;
  (void)hipMemset(out, 0, 1025 * sizeof(int));
  if (hipLaunchKernel(kernel, dim3(1), dim3(bound + 1), args, 0, nullptr) != hipErrorLaunchFailure)
    failures += failed(where, "a block of " + std::to_string(bound + 1) + " threads was not refused");
  (void)hipGetLastError();
  int first = 0;
  (void)hipMemcpy(&first, out, sizeof first, hipMemcpyDeviceToHost);
  if (hipLaunchKernel(kernel, dim3(1), dim3(bound), args, 0, nullptr) != hipSuccess)
    failures += failed(where, "a block of " + std::to_string(bound) + " threads was refused");
  int last = 0;
  (void)hipMemcpy(&last, out + bound - 1, sizeof last, hipMemcpyDeviceToHost);
  if (first != 0 || last != bound) failures += failed(where, "the kernel wrote the wrong threads");
  (void)hipFree(out);
  return failures;
}

// The kernel copies its shared memory to out[0..63] before it writes it:
// the poison.
// Launched untyped, so that only its symbol gives its name.
inline int check_shared_and_name(const char* where, void (*kernel)(int*), const std::string& name) {
  int* out = nullptr;
  if (hipMalloc(&out, 64 * sizeof(int)) != hipSuccess) return failed(where, "no memory");
  void* args[] = {&out};
  int failures = 0;
  hiphost::testing::enable_launch_log(true);
  hiphost::testing::clear_launch_log();
  if (hipLaunchKernel(kernel, dim3(1), dim3(64), args, 0, nullptr) != hipSuccess)
    failures += failed(where, "the shared-memory kernel did not run");
  const auto log = hiphost::testing::launch_log();
  hiphost::testing::enable_launch_log(false);
  if (log.size() != 1 || log[0].kernel != name)
    failures += failed(where, "kernel name \"" + (log.empty() ? std::string() : log[0].kernel) + "\", not \"" +
                                  name + "\"");
  std::vector<int> seen(64);
  (void)hipMemcpy(seen.data(), out, 64 * sizeof(int), hipMemcpyDeviceToHost);
  for (int v : seen)
    if (v != 0x7FFF7FFF) {
      failures += failed(where, "shared memory read " + std::to_string(v) + ", not the poison");
      break;
    }
  (void)hipFree(out);
  return failures;
}

}  // namespace registration_probe
