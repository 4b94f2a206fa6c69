// Host platform layer: what tests can see and steer.
//
// Reachable from C++ tests directly and from Python through the test-only
// module `hiphost_testing`.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "hip/hip_runtime_api.h"

namespace hiphost {
namespace testing {

struct LaunchRecord {
  std::string kernel;  // demangled kernel name, e.g. "cleanup<float>"
  dim3 grid;
  dim3 block;
  size_t shared_bytes;
  hipStream_t stream;
  bool cooperative;
  hipError_t status;  // what the launch returned
};

// Launch log: off by default; enabling clears it.
void enable_launch_log(bool on);
std::vector<LaunchRecord> launch_log();
void clear_launch_log();

// Fault injection: the next launch (or the next call of the named runtime
// function, e.g. "hipMalloc") fails with `error` instead of running.
void fail_next_launch(hipError_t error);
void fail_next_call(const std::string& function, hipError_t error);
void clear_faults();

// hipBLAS fault injection: the call of the named hipBLAS function (e.g.
// "hipblasGemmEx") that comes after `skip` further calls of it returns
// `status` (a hipblasStatus_t) without doing anything.  One pending fault per
// function; clear_blas_faults() drops them all.
void fail_blas_call(const std::string& function, int status, int skip = 0);
void clear_blas_faults();

// Schedule perturbation: with a seed, blocks start in a shuffled order and
// the fibers of a block interleave in a seeded random order, with extra
// yields at atomics and fences.  `seed` 0 turns it off.
void set_schedule_perturbation(uint64_t seed);

// Device properties of the current device.  Names are the fields of
// hipDeviceProp_t ("multiProcessorCount", "maxGridSize[1]", ...); the
// environment variable HIPHOST_DEVICE_PROPERTIES="name=value,..." sets them
// at start-up too.  Returns false for an unknown name.
bool set_device_property(const std::string& name, long long value);
void reset_device_properties();

// Watchdog: a launch that makes no progress (no block finished, no barrier
// released) for this long aborts the process with a report naming the
// kernel and where its threads wait.  Also HIPHOST_WATCHDOG_SECONDS.
void set_watchdog_seconds(double seconds);

// Worker threads that run blocks of ordinary launches (HIPHOST_WORKERS).
int worker_count();

}  // namespace testing
}  // namespace hiphost
