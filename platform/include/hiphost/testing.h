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
  std::string symbol;  // the kernel's mangled name, when known
  // Whether the registers, static shared memory and launch bounds the device
  // build compiled the kernel to (build/device/kernel_resources.tsv, or
  // HIPHOST_KERNEL_RESOURCES) drove the launch's checks and occupancy; if
  // not, why not.
  bool device_resources;
  std::string resources_note;
  int device;  // the device the launch was made on (the launching thread's current one)
};

// Launch log: off by default; enabling clears it.
void enable_launch_log(bool on);
std::vector<LaunchRecord> launch_log();
void clear_launch_log();

// Fault injection: the next launch (or the next call of the named runtime
// function, e.g. "hipMalloc") fails with `error` instead of running.  With
// `skip`, that many launches run first and the one after them fails.
void fail_next_launch(hipError_t error, int skip = 0);
void fail_next_call(const std::string& function, hipError_t error);
void clear_faults();

// hipBLAS fault injection: the call of the named hipBLAS function (e.g.
// "hipblasGemmEx") that comes after `skip` further calls of it returns
// `status` (a hipblasStatus_t) without doing anything.  One pending fault per
// function; clear_blas_faults() drops them all.
void fail_blas_call(const std::string& function, int status, int skip = 0);
void clear_blas_faults();

// The schedule of the whole run: the order in which the threads of a block
// take turns between synchronisation points, and parked blocks take theirs
// (as they parked, by descending block, or seeded random).  Blocks start in
// ascending order under every schedule, as a GPU dispatches them.
//   "ascending"    thread 0 first; the thread that completes a barrier or
//                  warp operation goes on at once (the default)
//   "descending"   the highest thread first, after every barrier and warp
//                  operation too
//   "random:SEED"  a fresh seeded order for every barrier interval and warp
//                  operation (which lane goes on first, too), threads falling
//                  behind now and then, extra yields at atomics and fences;
//                  "random" is seed 1
// Also HIPHOST_SCHEDULE at start-up.  Returns false for an unknown name.
bool set_schedule(const std::string& name);
std::string schedule();

// Whether this is the race-detector build, in which two accesses of
// different GPU threads to one byte that nothing orders stop the run with a
// report (kernels that race on purpose cannot run there).
bool race_detector();

// Schedule perturbation for a stretch of a run: with a seed, the random
// schedule with that seed, whatever the run's schedule; 0 goes back to the
// run's schedule.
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

// The device build's table of kernel resources (registers, static shared
// memory, launch bounds per target and kernel), read at start-up from
// HIPHOST_KERNEL_RESOURCES or build/device/kernel_resources.tsv.  Reads
// `path` instead ("" for none) and returns whether it could; no launch may
// run meanwhile.
bool load_kernel_resources(const std::string& path);
// Where the table came from, or why there is none; the path last read.
std::string kernel_resources_note();
std::string kernel_resources_path();

// Device math: with a seed, every device math function's result moves
// within the error bound HIP documents for it, deterministically per
// argument (the seed picks the direction); 0 gives the host's results.
// Also HIPHOST_DEVICE_MATH="ulp:SEED" at start-up.
void set_device_math(uint64_t seed);
uint64_t device_math();

// Device time: with `scale` > 1 the device's clocks (clock64, wall_clock64)
// run that many times faster than the host's, so that a kernel that waits a
// minute by its clocks gives up in a fraction of it; 1 is real time.  The
// counters stay monotonic across a change.
void set_device_time_scale(double scale);
double device_time_scale();

// Worker threads that run blocks of ordinary launches (HIPHOST_WORKERS).
int worker_count();

// The kind of the allocation (own, or opened from a memory handle) that
// holds `address`: hipDeviceMallocDefault (coarse-grained) or
// hipDeviceMallocFinegrained; -1 for memory the runtime does not know.  The
// layer keeps it for its own checks: hipPointerGetAttributes reports flags 0
// for every device allocation, as HIP 5.2 does.
int allocation_kind(const void* address);

// Fine-grained device memory (hipExtMallocWithFlags with
// hipDeviceMallocFinegrained): ROCm has it only for GPUs in an XGMI hive, or
// with HSA_FORCE_FINE_GRAIN_PCIE=1 in the environment.  With `available`
// false every such allocation fails with hipErrorOutOfMemory, as on a
// PCIe-only node; true (the default) gives it back.
void set_fine_grained_device_memory(bool available);

}  // namespace testing
}  // namespace hiphost
