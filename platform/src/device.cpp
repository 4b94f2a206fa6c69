// Host platform layer: devices and their properties.
//
// Every device is modelled on a gfx906 part (64-lane wavefronts, 1024 threads
// a block, 2560 threads and 64 KiB of LDS a compute unit, 60 compute units).
// Tests may change any property per process.
#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "internal.h"

namespace hiphost {
namespace {

// Starts from an all-zero record, so every field not assigned below (computeMode, pciBusID,
// pciDeviceID, integrated, isMultiGpuBoard and others) reads 0; each device begins as a copy of
// this record.
hipDeviceProp_t default_properties() {
  hipDeviceProp_t p;
  std::memset(&p, 0, sizeof(p));
  std::strcpy(p.name, "Host model of AMD gfx906");
  std::strcpy(p.gcnArchName, "gfx906:sramecc+:xnack-");
  p.gcnArch = 906;
  // The shift is done on a size_t because 16 << 30 in int would overflow; the result is
  // 17179869184 bytes.
  p.totalGlobalMem = size_t(16) << 30;
  p.sharedMemPerBlock = 64 * 1024;
  p.regsPerBlock = 65536;
  p.warpSize = 64;
  p.maxThreadsPerBlock = 1024;
  p.maxThreadsDim[0] = p.maxThreadsDim[1] = p.maxThreadsDim[2] = 1024;
  // 2147483647 is INT_MAX, the largest value an int grid dimension can hold.
  p.maxGridSize[0] = p.maxGridSize[1] = p.maxGridSize[2] = 2147483647;
  p.clockRate = 1725000;
  p.memoryClockRate = 1000000;
  p.memoryBusWidth = 4096;
  // At 16 GiB this does not fit in an int, so hipDeviceGetAttribute clamps it when reporting it.
  p.totalConstMem = size_t(16) << 30;
  p.major = 9;
  p.minor = 0;
  p.multiProcessorCount = 60;
  p.l2CacheSize = 4 * 1024 * 1024;
  p.maxThreadsPerMultiProcessor = 2560;
  p.clockInstructionRate = 1000000;
  p.concurrentKernels = 1;
  p.maxSharedMemoryPerMultiProcessor = 64 * 1024;
  p.canMapHostMemory = 1;
  p.cooperativeLaunch = 1;
  p.cooperativeMultiDeviceLaunch = 1;
  p.arch.hasGlobalInt32Atomics = p.arch.hasSharedInt32Atomics = 1;
  p.arch.hasGlobalFloatAtomicExch = p.arch.hasSharedFloatAtomicExch = 1;
  p.arch.hasFloatAtomicAdd = p.arch.hasGlobalInt64Atomics = p.arch.hasSharedInt64Atomics = 1;
  p.arch.hasDoubles = p.arch.hasWarpVote = p.arch.hasWarpBallot = p.arch.hasWarpShuffle = 1;
  p.arch.hasFunnelShift = p.arch.hasThreadFenceSystem = p.arch.hasSyncThreadsExt = 1;
  p.arch.has3dGrid = 1;
  return p;
}

// Integer fields by name; "maxGridSize[1]" style for arrays.
bool set_field(hipDeviceProp_t& p, const std::string& name, long long v) {
  // One settable field: a pointer into the caller's record and the byte width that memcpy writes
  // there, which must match the field's real width.
  struct Field {
    const char* name;
    void* where;
    int size;
  };
  // Rebuilt on each call so the pointers aim into this p; a name not listed here, such as
  // memoryClockRate or cooperativeMultiDeviceLaunch, cannot be set and makes the function return
  // false.
  const Field fields[] = {
      {"totalGlobalMem", &p.totalGlobalMem, 8},
      {"sharedMemPerBlock", &p.sharedMemPerBlock, 8},
      {"regsPerBlock", &p.regsPerBlock, 4},
      {"warpSize", &p.warpSize, 4},
      {"maxThreadsPerBlock", &p.maxThreadsPerBlock, 4},
      {"maxThreadsDim[0]", &p.maxThreadsDim[0], 4},
      {"maxThreadsDim[1]", &p.maxThreadsDim[1], 4},
      {"maxThreadsDim[2]", &p.maxThreadsDim[2], 4},
      {"maxGridSize[0]", &p.maxGridSize[0], 4},
      {"maxGridSize[1]", &p.maxGridSize[1], 4},
      {"maxGridSize[2]", &p.maxGridSize[2], 4},
      {"clockRate", &p.clockRate, 4},
      {"clockInstructionRate", &p.clockInstructionRate, 4},
      {"major", &p.major, 4},
      {"minor", &p.minor, 4},
      {"multiProcessorCount", &p.multiProcessorCount, 4},
      {"l2CacheSize", &p.l2CacheSize, 4},
      {"maxThreadsPerMultiProcessor", &p.maxThreadsPerMultiProcessor, 4},
      {"maxSharedMemoryPerMultiProcessor", &p.maxSharedMemoryPerMultiProcessor, 8},
      {"gcnArch", &p.gcnArch, 4},
      {"cooperativeLaunch", &p.cooperativeLaunch, 4},
  };
  for (const Field& f : fields) {
    if (name == f.name) {
      // Eight-byte fields take v converted to size_t; four-byte fields take v converted to int.
      if (f.size == 8) {
        size_t value = size_t(v);
        std::memcpy(f.where, &value, 8);
      } else {
        int value = int(v);
        std::memcpy(f.where, &value, 4);
      }
      // Stops at the first match; each name appears once in the table.
      return true;
    }
  }
  return false;
}

// One property record per device, all built from the same defaults and overrides; mu is taken by
// the testing setters and reset.
struct Devices {
  std::mutex mu;
  std::vector<hipDeviceProp_t> props;

  // Runs at first use through MadeAtFirstUse, so the environment is read then and not at load
  // time.
  Devices() { reset(); }

  void reset() {
    // Unset or empty gives 1 device, and anything below 1, including non-numeric text that parses
    // to 0, is raised to 1.
    int count = int(env_integer("HIPHOST_DEVICE_COUNT", 1));
    if (count < 1) count = 1;
    props.assign(size_t(count), default_properties());
    // A comma-separated list of name=value items applied to every device, e.g.
    // "warpSize=32,multiProcessorCount=4"; items without '=' (including empty ones from ",,") are
    // skipped, and unknown names are ignored because set_field's result is dropped.
    if (const char* overrides = std::getenv("HIPHOST_DEVICE_PROPERTIES")) {
      std::string s(overrides);
      size_t pos = 0;
      while (pos < s.size()) {
        size_t end = s.find(',', pos);
        if (end == std::string::npos) end = s.size();
        std::string item = s.substr(pos, end - pos);
        size_t eq = item.find('=');
        if (eq != std::string::npos) {
          // Base 0 accepts "0x10000" as hex and a leading 0 as octal; a value with no digits
          // becomes 0.
          const long long value = std::strtoll(item.c_str() + eq + 1, nullptr, 0);
          for (auto& p : props) set_field(p, item.substr(0, eq), value);
        }
        // Steps past the comma; after the last item pos exceeds s.size(), and a trailing comma
        // leaves pos == s.size(), so the loop ends either way.
        pos = end + 1;
      }
    }
  }
};

MadeAtFirstUse<Devices> g_devices;
Devices& devices() { return g_devices.get(); }

}  // namespace

// Unset or empty returns the fallback; any other text goes through strtoll with base 0, so text
// with no leading digits yields 0, not the fallback.
long long env_integer(const char* name, long long fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  return std::strtoll(v, nullptr, 0);
}

int device_count() { return int(devices().props.size()); }

// at() throws std::out_of_range for a bad index; the public entry points check the range before
// calling.
hipDeviceProp_t& device_properties(int device) { return devices().props.at(size_t(device)); }

// thread_local, so every thread starts on device 0 and hipSetDevice changes only the calling
// thread's device.
int& current_device_ref() {
  static thread_local int device = 0;
  return device;
}

// Reads the calling thread's current device, not a device argument, and returns 0 for a block of
// zero or negative threads.
int blocks_per_cu(int threads, size_t shared_bytes, const KernelResources* resources) {
  const hipDeviceProp_t& p = device_properties(current_device_ref());
  if (threads <= 0) return 0;
  // A gfx9 CU has 4 SIMDs; the dispatcher places at most 32 waves on a CU
  // (8 a SIMD), fewer when a wave's registers leave room for fewer.
  constexpr int kSimds = 4, kWavesPerSimd = 8, kVgprs = 256, kVgprGranule = 4;
  constexpr int kSgprs = 800, kSgprGranule = 16;
  // Waves per SIMD start at the hardware limit and only fall as register use leaves room for
  // fewer.
  int waves = kWavesPerSimd;
  if (resources) {
    // The larger of the VGPR and AGPR counts decides, since both come from the same per-SIMD
    // budget here.
    const int vgprs = std::max(resources->vgprs, resources->agprs);
    // Rounds up to a multiple of 4 before dividing: 40 VGPRs give 256/40 = 6 waves, 41 round to 44
    // and give 5, and more than 256 give 0, hence 0 blocks.
    if (vgprs > 0) waves = std::min(waves, kVgprs / ((vgprs + kVgprGranule - 1) / kVgprGranule * kVgprGranule));
    // Same rule in granules of 16: 100 SGPRs round to 112 and give 800/112 = 7 waves.
    if (resources->sgprs > 0)
      waves = std::min(waves, kSgprs / ((resources->sgprs + kSgprGranule - 1) / kSgprGranule * kSgprGranule));
  }
  // A device that reports fewer threads a CU than that (tests shrink the
  // device so) holds no more; the gfx906's 2560 never binds.
  const int cu_waves = std::min(kSimds * waves, p.maxThreadsPerMultiProcessor / p.warpSize);
  // Rounded up: 256 threads make 4 waves, 1000 threads make 16.
  const int waves_per_block = (threads + p.warpSize - 1) / p.warpSize;
  // With 8 waves a SIMD, cu_waves is min(32, 2560/64 = 40) = 32, and 1024-thread blocks need 16
  // waves, so 2 blocks fit; a negative cu_waves counts as 0.
  int blocks = std::max(0, cu_waves) / waves_per_block;
  // Shared memory caps the count too: 20000 bytes a block allows 65536/20000 = 3 blocks, so the
  // result stays min(2, 3) = 2; zero bytes sets no cap.
  if (shared_bytes > 0) {
    const size_t by_lds = p.maxSharedMemoryPerMultiProcessor / shared_bytes;
    if (by_lds < size_t(blocks)) blocks = int(by_lds);
  }
  return blocks;
}

namespace {

// build/device/kernel_resources.tsv, as the device build writes it:
// "target<TAB>mangled name<TAB>vgprs<TAB>agprs<TAB>sgprs<TAB>lds<TAB>max_threads".
// Found through HIPHOST_KERNEL_RESOURCES, else beside the build's lib/
// directory that holds this library.
struct ResourceTable {
  std::map<std::string, KernelResources> kernels;  // "target\tname"
  // Human-readable summary of where the table came from or why it is empty.
  std::string note;
  std::string path;
  // Stays false when the file cannot be opened; an opened file with no valid lines still counts as
  // loaded.
  bool loaded = false;

  ResourceTable() {
    std::string where;
    if (const char* env = std::getenv("HIPHOST_KERNEL_RESOURCES")) {
      where = env;
    } else {
      Dl_info info;
      // dladdr on one of this library's own functions yields the path of the shared object holding
      // it; if that fails, where stays empty and load records a missing file.
      if (dladdr(reinterpret_cast<const void*>(&kernel_resources_note), &info) && info.dli_fname) {
        std::string lib = info.dli_fname;
        // E.g. "/opt/x/lib/libhiphost.so" gives "/opt/x/lib/../device/kernel_resources.tsv"; a
        // bare file name uses ".".
        const size_t slash = lib.rfind('/');
        where = (slash == std::string::npos ? std::string(".") : lib.substr(0, slash)) +
               "/../device/kernel_resources.tsv";
      }
    }
    load(where);
  }

  explicit ResourceTable(const std::string& path) { load(path); }

  void load(const std::string& from) {
    path = from;
    std::ifstream in(path);
    // With no file, kernels stays empty, so kernel_resources returns nullptr and blocks_per_cu
    // counts only wave slots and shared memory.
    if (!in) {
      note = "no kernel resources (device build not run: " + path +
             " missing); occupancy from wave slots and shared memory only";
      return;
    }
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      std::istringstream fields(line);
      std::string target, name;
      KernelResources r;
      // Lines with too few or non-numeric columns are dropped, extra columns are ignored, and a
      // repeated target and name keeps the later line.
      if (std::getline(fields, target, '\t') && std::getline(fields, name, '\t') &&
          (fields >> r.vgprs >> r.agprs >> r.sgprs >> r.lds >> r.max_threads))
        kernels[target + "\t" + name] = r;
    }
    // Counts entries kept, not lines read.
    note = "kernel resources of " + std::to_string(kernels.size()) + " kernels from " + path;
    loaded = true;
  }
};

// The table in use, and those it replaced (never freed: a launch may hold
// an entry of a replaced one).  The first is read at the first use.
struct ResourceTables {
  // Serialises test replacements; readers never take it and only load current atomically.
  std::mutex mu;
  std::atomic<ResourceTable*> current{new ResourceTable};
  std::vector<ResourceTable*> replaced;
};
MadeAtFirstUse<ResourceTables> g_resource_tables;
// The acquire pairs with the acq_rel exchange in load_kernel_resources, so a reader that sees a
// new table also sees it fully loaded.
const ResourceTable& resource_table() {
  return *g_resource_tables.get().current.load(std::memory_order_acquire);
}

}  // namespace

// Keys on the current device's arch name up to its first ':', e.g. "gfx906:sramecc+:xnack-" gives
// "gfx906"; the returned pointer stays valid after a replacement because old tables are kept.
const KernelResources* kernel_resources(const std::string& symbol) {
  if (symbol.empty()) return nullptr;
  const hipDeviceProp_t& p = device_properties(current_device_ref());
  std::string target = p.gcnArchName;
  // With no ':' find returns npos and substr keeps the whole name.
  target = target.substr(0, target.find(':'));
  const ResourceTable& t = resource_table();
  auto it = t.kernels.find(target + "\t" + symbol);
  return it == t.kernels.end() ? nullptr : &it->second;
}

// Returns a reference into the current table; it stays valid after a replacement since replaced
// tables are kept.
const std::string& kernel_resources_note() { return resource_table().note; }

// Hands each first-use holder, with the mutex it owns, to at_fork for the given fork step.
void devices_at_fork(ForkStep step) {
  g_devices.at_fork(step, &Devices::mu);
  g_resource_tables.at_fork(step, &ResourceTables::mu);
}

namespace testing {

// The file is read before the lock is taken; the new table becomes current even if the file could
// not be opened, leaving no kernel resources, and the result says whether it opened.
bool load_kernel_resources(const std::string& path) {
  ResourceTables& tables = g_resource_tables.get();
  ResourceTable* t = new ResourceTable(path);
  std::lock_guard<std::mutex> lock(tables.mu);
  // exchange returns the table being replaced, which is kept in replaced rather than freed.
  tables.replaced.push_back(tables.current.exchange(t, std::memory_order_acq_rel));
  return t->loaded;
}

std::string kernel_resources_note() { return ::hiphost::kernel_resources_note(); }

std::string kernel_resources_path() { return resource_table().path; }

// set_field is called first so every device is changed even after one call fails; since the name
// is the same for all devices, they all succeed or all fail.
bool set_device_property(const std::string& name, long long value) {
  Devices& d = devices();
  std::lock_guard<std::mutex> lock(d.mu);
  bool ok = true;
  for (auto& p : d.props) ok = set_field(p, name, value) && ok;
  return ok;
}

// Re-reads both environment variables, so the device count and overrides follow the environment as
// it is now.
void reset_device_properties() {
  Devices& d = devices();
  std::lock_guard<std::mutex> lock(d.mu);
  d.reset();
}

}  // namespace testing
}  // namespace hiphost

using namespace hiphost;

extern "C" {

hipError_t hipGetDevice(int* device) {
  // Injected failures are checked before argument checks, and every result passes through record.
  if (hipError_t e = injected_failure("hipGetDevice")) return record(e);
  if (!device) return record(hipErrorInvalidValue);
  *device = current_device_ref();
  return record(hipSuccess);
}

hipError_t hipSetDevice(int device) {
  if (hipError_t e = injected_failure("hipSetDevice")) return record(e);
  // Valid devices are 0 to device_count() - 1.
  if (device < 0 || device >= device_count()) return record(hipErrorInvalidDevice);
  current_device_ref() = device;
  return record(hipSuccess);
}

hipError_t hipGetDeviceCount(int* count) {
  if (hipError_t e = injected_failure("hipGetDeviceCount")) return record(e);
  if (!count) return record(hipErrorInvalidValue);
  *count = device_count();
  return record(hipSuccess);
}

hipError_t hipGetDeviceProperties(hipDeviceProp_t* prop, int device) {
  if (hipError_t e = injected_failure("hipGetDeviceProperties")) return record(e);
  if (!prop) return record(hipErrorInvalidValue);
  if (device < 0 || device >= device_count()) return record(hipErrorInvalidDevice);
  *prop = device_properties(device);
  return record(hipSuccess);
}

hipError_t hipDeviceGetAttribute(int* value, hipDeviceAttribute_t attr, int device) {
  if (hipError_t e = injected_failure("hipDeviceGetAttribute")) return record(e);
  if (!value) return record(hipErrorInvalidValue);
  if (device < 0 || device >= device_count()) return record(hipErrorInvalidDevice);
  const hipDeviceProp_t& p = device_properties(device);
  switch (attr) {
    case hipDeviceAttributeMaxThreadsPerBlock: *value = p.maxThreadsPerBlock; break;
    case hipDeviceAttributeMaxBlockDimX: *value = p.maxThreadsDim[0]; break;
    case hipDeviceAttributeMaxBlockDimY: *value = p.maxThreadsDim[1]; break;
    case hipDeviceAttributeMaxBlockDimZ: *value = p.maxThreadsDim[2]; break;
    case hipDeviceAttributeMaxGridDimX: *value = p.maxGridSize[0]; break;
    case hipDeviceAttributeMaxGridDimY: *value = p.maxGridSize[1]; break;
    case hipDeviceAttributeMaxGridDimZ: *value = p.maxGridSize[2]; break;
    // Narrowed to int; the default 65536 fits.
    case hipDeviceAttributeMaxSharedMemoryPerBlock: *value = int(p.sharedMemPerBlock); break;
    // Values above INT_MAX, such as the default 16 GiB, are reported as 2147483647.
    case hipDeviceAttributeTotalConstantMemory: *value = int(p.totalConstMem > 2147483647 ? 2147483647 : p.totalConstMem); break;
    case hipDeviceAttributeWarpSize: *value = p.warpSize; break;
    case hipDeviceAttributeMaxRegistersPerBlock: *value = p.regsPerBlock; break;
    case hipDeviceAttributeClockRate: *value = p.clockRate; break;
    case hipDeviceAttributeMemoryClockRate: *value = p.memoryClockRate; break;
    case hipDeviceAttributeMemoryBusWidth: *value = p.memoryBusWidth; break;
    case hipDeviceAttributeMultiprocessorCount: *value = p.multiProcessorCount; break;
    // These fields stay 0 from default_properties, and set_field cannot change them.
    case hipDeviceAttributeComputeMode: *value = p.computeMode; break;
    case hipDeviceAttributeL2CacheSize: *value = p.l2CacheSize; break;
    case hipDeviceAttributeMaxThreadsPerMultiProcessor: *value = p.maxThreadsPerMultiProcessor; break;
    case hipDeviceAttributeComputeCapabilityMajor: *value = p.major; break;
    case hipDeviceAttributeComputeCapabilityMinor: *value = p.minor; break;
    case hipDeviceAttributeConcurrentKernels: *value = p.concurrentKernels; break;
    case hipDeviceAttributePciBusId: *value = p.pciBusID; break;
    case hipDeviceAttributePciDeviceId: *value = p.pciDeviceID; break;
    case hipDeviceAttributeMaxSharedMemoryPerMultiprocessor: *value = int(p.maxSharedMemoryPerMultiProcessor); break;
    case hipDeviceAttributeIsMultiGpuBoard: *value = p.isMultiGpuBoard; break;
    case hipDeviceAttributeIntegrated: *value = p.integrated; break;
    case hipDeviceAttributeCooperativeLaunch: *value = p.cooperativeLaunch; break;
    case hipDeviceAttributeCooperativeMultiDeviceLaunch: *value = p.cooperativeMultiDeviceLaunch; break;
    // A fixed constant, not a property, so it is the same for every device and tests cannot change
    // it.
    case hipDeviceAttributeWallClockRate: *value = kWallClockKhz; break;
    // Any attribute not listed above is rejected as an invalid value.
    default: return record(hipErrorInvalidValue);
  }
  return record(hipSuccess);
}

}  // extern "C"
