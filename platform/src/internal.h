// Host platform layer: what the runtime's sources share among themselves.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "hip/hip_runtime.h"
#include "hiphost/testing.h"

namespace hiphost {

// ---- errors -----------------------------------------------------------------
// Records `error`, success included, as the calling thread's last error and
// returns it: every runtime call ends here, so that the last error is the
// status of the latest call (hipGetLastError and hipPeekAtLastError aside).
hipError_t record(hipError_t error);
// A pending injected failure for the named runtime function, or hipSuccess.
hipError_t injected_failure(const char* function);
hipError_t injected_launch_failure();

// ---- devices --------------------------------------------------------------------
// The rate of wall_clock64() on every device (hipDeviceAttributeWallClockRate).
constexpr int kWallClockKhz = 100000;
hipDeviceProp_t& device_properties(int device);
int device_count();
int& current_device_ref();

// ---- memory ---------------------------------------------------------------------
// What the runtime knows of the device memory that holds an address.
struct MemoryKind {
  uintptr_t base;
  size_t size;
  unsigned flags;  // hipDeviceMallocDefault (coarse-grained) or hipDeviceMallocFinegrained
  int device;
  bool exported;   // an allocation of this process with a memory handle made for it
  bool opened;     // another process's allocation, mapped from its handle
  bool fine_grained() const { return flags == hipDeviceMallocFinegrained; }
  bool shared_between_processes() const { return exported || opened; }
};
// False when the address is in no allocation or opened mapping.
bool memory_kind(const void* address, MemoryKind* kind);
// Changes whenever an allocation or mapping comes or goes, or is exported.
uint64_t memory_generation();

// ---- kernels ----------------------------------------------------------------------
// What the device build compiled a kernel to, for the current device's
// target (build/device/kernel_resources.tsv).
struct KernelResources {
  int vgprs = 0;
  int agprs = 0;
  int sgprs = 0;
  size_t lds = 0;         // static shared memory of a block
  int max_threads = 1024;  // __launch_bounds__, or the compiler's default
};
// Null when the table lacks the kernel (or was not found: see
// kernel_resources_note()).  `symbol` is the mangled name.
const KernelResources* kernel_resources(const std::string& symbol);
// Where the table came from, or why there is none, for the launch log.
const std::string& kernel_resources_note();

// The `__shared__` variables a kernel declares: static thread-local storage
// of the object that holds the kernel, found by their symbols.
struct StaticShared {
  size_t tls_module = 0;  // 0: none
  std::vector<std::pair<size_t, size_t>> vars;  // offset in the module's TLS block, bytes
  size_t bytes = 0;
  // Every function-local thread-local static of the module: the `__shared__`
  // variables of the device functions the kernel may call, too (for the race
  // detector, which clears their history for each block).
  // (The object's table, read once and kept for the process.)
  const std::vector<std::pair<size_t, size_t>>* module_locals = nullptr;
};

struct KernelInfo {
  std::string name;  // demangled, without return type and parameter list
  std::string symbol;  // mangled; empty when unknown
  KernelUnpacker unpack = nullptr;
  int max_dynamic_shared = 0;
  StaticShared statics;
  int launch_bound = 0;  // its __launch_bounds__ as the source gives it; 0: none
  // From the device build, when known.
  const KernelResources* resources() const { return kernel_resources(symbol); }
  // The largest block it runs (0: any the device allows): its
  // __launch_bounds__, and the device build's figure, when known.
  int block_limit() const {
    const KernelResources* r = resources();
    if (!r) return launch_bound;
    return launch_bound > 0 ? std::min(launch_bound, r->max_threads) : r->max_threads;
  }
  // Static shared memory of a block: the device build's figure, else the
  // kernel's own __shared__ variables.
  size_t static_shared() const {
    const KernelResources* r = resources();
    return r ? r->lds : statics.bytes;
  }
};
// Null when the kernel was never launched or registered.
const KernelInfo* find_kernel(const void* kernel);
std::string kernel_name(const void* kernel, const char* text);

// Blocks of `threads` threads using `shared_bytes` of shared memory (static
// and dynamic) that fit on one compute unit at once: wave slots and LDS,
// and with the kernel's resources also its registers, as HIP counts a gfx9
// CU (4 SIMDs of at most 8 waves, 256 VGPRs a lane and 800 SGPRs a SIMD),
// and never more waves than the device's maxThreadsPerMultiProcessor.
int blocks_per_cu(int threads, size_t shared_bytes, const KernelResources* resources = nullptr);

// ---- execution -------------------------------------------------------------------
struct LaunchInfo {
  const LaunchRequest* request;
  std::string name;
  uint64_t blocks;
  uint32_t threads;
  const StaticShared* statics;  // null when unknown
  // Blocks of this launch the device holds at once (blocks a CU x CUs).
  uint64_t resident;
};

// Fills shared memory with a pattern that reads as NaN in every floating
// type and as a huge value in every signed and unsigned integer type.
void poison_fill(void* where, size_t bytes);

// The order in which the threads of a block take turns (and parked blocks
// take theirs).
enum class ScheduleOrder : uint8_t { Ascending, Descending, Random };
void execute(const LaunchInfo& launch);
// The demangled name of the kernel the calling GPU thread runs.
const char* running_kernel_name();

// The function, file and line (inlined frames too, where the object has line
// tables) of the instruction before `return_address`, through addr2line.
std::string code_place(uintptr_t return_address);

// ---- settings read at start-up ------------------------------------------------------
uint64_t perturbation_seed();
double watchdog_seconds();
long long env_integer(const char* name, long long fallback);

// ---- fork (process.cpp) -----------------------------------------------------------
// The locks that runtime calls hold only briefly are taken before a fork and
// released after it, in the parent and in the child (process.cpp has the
// order).  Each part of the runtime that has such locks takes them at
// `Take` and releases them at `Release`.
enum class ForkStep { Take, Release };
void runtime_at_fork(ForkStep step);     // injected faults, launch log, kernel registry, streams
void devices_at_fork(ForkStep step);     // device properties, kernel resource tables
void clocks_at_fork(ForkStep step);      // device time
void memory_at_fork(ForkStep step);      // allocations and opened memory handles
void blas_at_fork(ForkStep step);        // hipBLAS handles
void collective_at_fork(ForkStep step);  // rendezvous directories, settings, communicators

// An object of the runtime's own, made at its first use and never destroyed
// (destructors of other libraries may call the runtime at exit).  It is made
// under a lock of its own, which a fork takes: a fork while another thread
// makes it waits for it (a guard of the C++ runtime's, which function-local
// statics have, would stay held in the child), and a fork never makes it
// (what it reads from the environment is read at its first use).  Constant-
// initialized: it has no guard itself.
template <class T>
class MadeAtFirstUse {
 public:
  constexpr MadeAtFirstUse() = default;
  T& get() {
    T* made = made_.load(std::memory_order_acquire);
    return made ? *made : make();
  }
  T* if_made() { return made_.load(std::memory_order_acquire); }
  // At a fork: the making lock, then the object's lock `own` if it is made.
  void at_fork(ForkStep step, std::mutex T::*own) {
    if (step == ForkStep::Take) {
      making_.lock();
      if (T* made = made_.load(std::memory_order_relaxed)) (made->*own).lock();
    } else {
      if (T* made = made_.load(std::memory_order_relaxed)) (made->*own).unlock();
      making_.unlock();
    }
  }

 private:
  T& make() {
    std::lock_guard<std::mutex> lock(making_);
    T* made = made_.load(std::memory_order_relaxed);
    if (!made) {
      made = new T;
      made_.store(made, std::memory_order_release);
    }
    return *made;
  }
  std::mutex making_;
  std::atomic<T*> made_{nullptr};
};

}  // namespace hiphost
