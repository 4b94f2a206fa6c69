// Host platform layer: what the runtime's sources share among themselves.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "hip/hip_runtime.h"
#include "hiphost/testing.h"

namespace hiphost {

// ---- errors -----------------------------------------------------------------
// Records `error` as the calling thread's last error (unless success) and
// returns it.
hipError_t record(hipError_t error);
// A pending injected failure for the named runtime function, or hipSuccess.
hipError_t injected_failure(const char* function);
hipError_t injected_launch_failure();

// ---- devices --------------------------------------------------------------------
hipDeviceProp_t& device_properties(int device);
int device_count();
int& current_device_ref();

// ---- kernels ----------------------------------------------------------------------
struct KernelInfo {
  std::string name;  // demangled, without return type and parameter list
  KernelUnpacker unpack = nullptr;
  int max_dynamic_shared = 0;
};
// Null when the kernel was never launched or registered.
const KernelInfo* find_kernel(const void* kernel);
std::string kernel_name(const void* kernel, const char* text);

// Blocks of `threads` threads using `shared_bytes` of shared memory that fit
// on one compute unit at once.
int blocks_per_cu(int threads, size_t shared_bytes);

// ---- execution -------------------------------------------------------------------
struct LaunchInfo {
  const LaunchRequest* request;
  std::string name;
  uint64_t blocks;
  uint32_t threads;
};
void execute(const LaunchInfo& launch);

// ---- settings read at start-up ------------------------------------------------------
uint64_t perturbation_seed();
double watchdog_seconds();
long long env_integer(const char* name, long long fallback);

}  // namespace hiphost
