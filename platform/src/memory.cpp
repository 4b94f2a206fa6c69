// Host platform layer: device memory and inter-process memory handles.
//
// Every hipMalloc allocation is a POSIX shared-memory segment mapped into
// the process, so that another process can map the same memory from a
// memory handle without asking the owner, as a peer GPU maps device memory.
//
// Segment names: /hiphost-<owner pid>-<namespace>-<serial>, where the
// namespace is a random value drawn once per process, so that a handle of an
// ended process never names a segment of a later process that got the same
// pid.  The owner unlinks a segment when it frees the allocation or exits;
// the memory itself lives on in every process that still maps it.
//
// A process that ends without running its exit handlers (killed, aborted)
// leaves its segments behind; the next process to allocate removes them.
// Before its first segment a process makes /hiphost-<pid>-<namespace>-live
// and holds an exclusive lock on it (flock) for as long as it or a forked
// child of it runs.  A lock file that can be locked is a dead owner's: its
// segments go, then the file.  Segments without a lock file (of a build
// without it) are never removed, nor are those of a live owner, in this
// pid namespace or in any other that shares /dev/shm.
//
// Kinds: an allocation is coarse-grained (hipMalloc, hipExtMallocWithFlags
// with hipDeviceMallocDefault) or fine-grained (hipDeviceMallocFinegrained).
// Both are the same coherent memory here; the kind is kept with the
// allocation, travels in its memory handle, and is what the spin-point check
// (memory_kinds.cpp) holds kernels to: on a GPU another device's writes to
// coarse-grained memory are seen only at kernel boundaries.  The kind is the
// layer's own: hipPointerGetAttributes reports flags 0 for every device
// allocation, own or opened, as HIP 5.2 does (it reports the memory object's
// flags shifted right by 16, where only hipHostMalloc flags live).  Like a
// node whose GPUs are in no XGMI hive, the layer can be told to have no
// fine-grained device memory (testing::set_fine_grained_device_memory).
//
// Memory handle, 64 bytes, little-endian fields:
//
//   offset  bytes  field
//    0       8     magic "hipIPCmh"
//    8       4     layout version (2)
//   12       4     owner pid
//   16       8     owner's namespace
//   24       8     allocation serial in the owner
//   32       8     allocation size in bytes
//   40       4     device of the allocation
//   44       4     allocation flags (hipDeviceMallocDefault or hipDeviceMallocFinegrained)
//   48       8     zero
//   56       8     FNV-1a 64 checksum of bytes 0 to 55
//
// Every call for one allocation gives the same 64 bytes, whatever address
// inside the allocation it was given.  A handle with a wrong magic, version,
// checksum or zero field is refused without touching the file system; one
// whose segment no longer exists (freed, owner gone) is refused as stale.
// Opening takes exactly hipIpcMemLazyEnablePeerAccess (0 is refused too), and
// the process that made a live allocation may not open its handle
// (hipErrorInvalidContext), as HIP 5.6 and later answer.  An opening maps the
// memory for the current device: opened again under the same device, a
// handle gives the same mapping (counted, unmapped at the last close); under
// another device, a mapping of its own.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "internal.h"

namespace hiphost {
namespace {

constexpr char kHandleMagic[8] = {'h', 'i', 'p', 'I', 'P', 'C', 'm', 'h'};
constexpr uint32_t kHandleVersion = 2;

struct HandleFields {
  uint32_t pid;
  uint64_t space;
  uint64_t serial;
  uint64_t size;
  uint32_t device;
  uint32_t flags;
};

uint64_t fnv1a(const unsigned char* bytes, size_t n) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (size_t i = 0; i < n; ++i) {
    h ^= bytes[i];
    h *= 0x100000001b3ull;
  }
  return h;
}

hipIpcMemHandle_t encode(const HandleFields& f) {
  unsigned char b[HIP_IPC_HANDLE_SIZE] = {};
  std::memcpy(b, kHandleMagic, 8);
  std::memcpy(b + 8, &kHandleVersion, 4);
  std::memcpy(b + 12, &f.pid, 4);
  std::memcpy(b + 16, &f.space, 8);
  std::memcpy(b + 24, &f.serial, 8);
  std::memcpy(b + 32, &f.size, 8);
  std::memcpy(b + 40, &f.device, 4);
  std::memcpy(b + 44, &f.flags, 4);
  const uint64_t sum = fnv1a(b, 56);
  std::memcpy(b + 56, &sum, 8);
  hipIpcMemHandle_t h;
  std::memcpy(h.reserved, b, sizeof(b));
  return h;
}

bool decode(const hipIpcMemHandle_t& h, HandleFields* f) {
  unsigned char b[HIP_IPC_HANDLE_SIZE];
  std::memcpy(b, h.reserved, sizeof(b));
  uint32_t version = 0;
  uint64_t sum = 0;
  std::memcpy(&version, b + 8, 4);
  std::memcpy(&sum, b + 56, 8);
  if (std::memcmp(b, kHandleMagic, 8) != 0 || version != kHandleVersion || sum != fnv1a(b, 56))
    return false;
  for (int i = 48; i < 56; ++i)
    if (b[i] != 0) return false;
  std::memcpy(&f->pid, b + 12, 4);
  std::memcpy(&f->space, b + 16, 8);
  std::memcpy(&f->serial, b + 24, 8);
  std::memcpy(&f->size, b + 32, 8);
  std::memcpy(&f->device, b + 40, 4);
  std::memcpy(&f->flags, b + 44, 4);
  return f->pid != 0 && f->size != 0 &&
         (f->flags == hipDeviceMallocDefault || f->flags == hipDeviceMallocFinegrained);
}

std::string segment_name(uint32_t pid, uint64_t space, uint64_t serial) {
  char name[96];
  std::snprintf(name, sizeof(name), "/hiphost-%" PRIu32 "-%016" PRIx64 "-%" PRIu64, pid, space,
                serial);
  return name;
}

// Where shm_open keeps the segments, as files.
constexpr const char* kSegmentDirectory = "/dev/shm";
constexpr const char* kLiveSuffix = "-live";

std::string live_file(uint32_t pid, uint64_t space) {
  char name[96];
  std::snprintf(name, sizeof(name), "%s/hiphost-%" PRIu32 "-%016" PRIx64 "%s", kSegmentDirectory,
                pid, space, kLiveSuffix);
  return name;
}

// Makes this process's lock file, locked, under its final name at once (a
// sweeper never sees it unlocked).  Returns the descriptor, or -1.
int hold_live_file(uint32_t pid, uint64_t space) {
  const std::string path = live_file(pid, space), partial = path + ".partial";
  const int fd = open(partial.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  if (flock(fd, LOCK_EX | LOCK_NB) != 0 || rename(partial.c_str(), path.c_str()) != 0) {
    unlink(partial.c_str());
    close(fd);
    return -1;
  }
  return fd;
}

// Removes the segments and lock files of owners that are gone.
void sweep_dead_owners(uint32_t own_pid, uint64_t own_space) {
  DIR* dir = opendir(kSegmentDirectory);
  if (!dir) return;
  std::vector<std::string> names;
  while (const dirent* e = readdir(dir)) names.emplace_back(e->d_name);
  closedir(dir);
  const size_t suffix = std::strlen(kLiveSuffix);
  for (const std::string& name : names) {
    uint32_t pid = 0;
    uint64_t space = 0;
    int end = 0;
    if (name.size() <= suffix || name.compare(name.size() - suffix, suffix, kLiveSuffix) != 0 ||
        std::sscanf(name.c_str(), "hiphost-%" SCNu32 "-%16" SCNx64 "%n", &pid, &space, &end) != 2 ||
        size_t(end) != name.size() - suffix || (pid == own_pid && space == own_space))
      continue;
    const std::string path = std::string(kSegmentDirectory) + "/" + name;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {  // nobody holds it: the owner is gone
      const std::string prefix = segment_name(pid, space, 0);
      const std::string stem = prefix.substr(1, prefix.size() - 2);  // "hiphost-<pid>-<space>-"
      for (const std::string& other : names)
        if (other.size() > stem.size() && other.compare(0, stem.size(), stem) == 0 &&
            other.find_first_not_of("0123456789", stem.size()) == std::string::npos)
          shm_unlink(("/" + other).c_str());
      unlink(path.c_str());
    }
    close(fd);
  }
}

// Bytes mapped for an allocation of `size` bytes; 0 when it cannot be.
size_t mapped_bytes(uint64_t size) {
  const size_t page = size_t(sysconf(_SC_PAGESIZE));
  if (size > uint64_t(SIZE_MAX) - page || size > uint64_t(INT64_MAX) - page) return 0;
  return (size_t(size) + page - 1) & ~(page - 1);
}

struct Allocation {
  size_t size;    // as requested
  size_t mapped;  // whole pages
  uint64_t serial;
  uint32_t owner;  // pid that created it (a forked child inherits the map, not the segment)
  int device;
  bool shared;     // a named segment (else private memory that has no handle)
  unsigned flags;  // hipDeviceMallocDefault or hipDeviceMallocFinegrained
  bool exported;   // a memory handle has been made for it
};

// A memory handle as opened for one device (the current one at the opening).
using OpenedKey = std::pair<int, std::array<char, HIP_IPC_HANDLE_SIZE>>;

struct Opened {
  size_t size;
  size_t mapped;
  OpenedKey key;
  int count;  // openings not yet closed
  unsigned flags;  // the kind of the allocation, from its handle
  int device;      // the allocation's, from its handle
};

struct Memory;
Memory& memory();

struct Memory {
  // The segments this process owns are unlinked when it exits normally.
  Memory() {
    std::atexit([] { memory().unlink_own_segments(); });
  }

  std::mutex mu;
  std::atomic<uint64_t> generation{0};  // bumped under the lock on every change
  uint32_t space_pid = 0;  // the pid the namespace was drawn for
  uint64_t space = 0;
  int live_fd = -1;  // the lock file of space_pid's namespace (one inherited from a parent stays open)
  uint64_t next_serial = 1;
  std::map<uintptr_t, Allocation> allocations;                       // base -> allocation
  std::map<uintptr_t, Opened> opened;                                // base -> mapping
  std::map<OpenedKey, uintptr_t> by_key;                             // (device, handle) -> base

  // Called with the lock held.  Drawn again in a forked child.
  uint64_t namespace_id() {
    const uint32_t pid = uint32_t(getpid());
    if (space_pid != pid) {
      uint64_t r = 0;
      if (getrandom(&r, sizeof(r), GRND_NONBLOCK) != ssize_t(sizeof(r)))
        r = uint64_t(std::chrono::steady_clock::now().time_since_epoch().count()) * 0x9e3779b97f4a7c15ull;
      space = r ^ (uint64_t(pid) << 32);
      space_pid = pid;
      live_fd = hold_live_file(pid, space);
      sweep_dead_owners(pid, space);
    }
    return space;
  }

  void unlink_own_segments() {
    std::lock_guard<std::mutex> lock(mu);
    const uint32_t pid = uint32_t(getpid());
    for (auto& a : allocations)
      if (a.second.shared && a.second.owner == pid)
        shm_unlink(segment_name(pid, space, a.second.serial).c_str());
    if (space_pid == pid && live_fd >= 0) unlink(live_file(pid, space).c_str());
  }

  // The allocation or opened mapping that holds p and [p, p + bytes), with
  // the lock held; false when there is none.  A mapping covers [base,
  // base + size): the address one past its end may start the next one.
  bool covers(uintptr_t p, size_t bytes, uintptr_t* base, size_t* size) {
    auto check = [&](uintptr_t b, size_t s) {
      if (p < b || p - b >= s || bytes > s - (p - b)) return false;
      *base = b;
      *size = s;
      return true;
    };
    auto a = allocations.upper_bound(p);
    if (a != allocations.begin() && check(std::prev(a)->first, std::prev(a)->second.size)) return true;
    auto o = opened.upper_bound(p);
    if (o != opened.begin() && check(std::prev(o)->first, std::prev(o)->second.size)) return true;
    return false;
  }

  // The allocation that holds address p (a byte inside it), with the lock held.
  std::map<uintptr_t, Allocation>::iterator allocation_of(uintptr_t p) {
    auto a = allocations.upper_bound(p);
    if (a == allocations.begin()) return allocations.end();
    --a;
    const size_t extent = a->second.size ? a->second.size : 1;
    return p - a->first < extent ? a : allocations.end();
  }
};

// Never destroyed, so that hipFree stays safe in destructors that run at
// exit; the segments this process owns are unlinked when it exits normally.
MadeAtFirstUse<Memory> g_memory;
Memory& memory() { return g_memory.get(); }

// Maps `bytes` of a fresh segment, or of private memory when the system has
// no shared memory to give.  Returns null when neither works.
void* map_new(const std::string& name, size_t bytes, bool* shared) {
  const int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  if (fd >= 0) {
    // Reserve the pages now: a full /dev/shm is an allocation failure here,
    // not a SIGBUS at the first write.
    void* p = MAP_FAILED;
    if (posix_fallocate(fd, 0, off_t(bytes)) == 0)
      p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (p == MAP_FAILED) {
      shm_unlink(name.c_str());
      return nullptr;
    }
    *shared = true;
    return p;
  }
  if (errno != ENOENT && errno != ENOSYS && errno != EACCES) return nullptr;
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  *shared = false;
  return p;
}

hipError_t allocate(void** ptr, size_t size, unsigned flags) {
  *ptr = nullptr;
  if (size == 0) return record(hipSuccess);
  const size_t bytes = mapped_bytes(size);
  if (bytes == 0) return record(hipErrorOutOfMemory);
  Memory& m = memory();
  std::lock_guard<std::mutex> lock(m.mu);
  const uint32_t pid = uint32_t(getpid());
  const uint64_t serial = m.next_serial++;
  bool shared = false;
  void* p = map_new(segment_name(pid, m.namespace_id(), serial), bytes, &shared);
  if (!p) return record(hipErrorOutOfMemory);
  m.allocations[reinterpret_cast<uintptr_t>(p)] =
      Allocation{size, bytes, serial, pid, current_device_ref(), shared, flags, false};
  m.generation.fetch_add(1, std::memory_order_release);
  *ptr = p;
  return record(hipSuccess);
}

// Whether fine-grained device memory can be allocated (see the top).
std::atomic<bool> fine_grained_available{true};

}  // namespace

void memory_at_fork(ForkStep step) { g_memory.at_fork(step, &Memory::mu); }

uint64_t memory_generation() { return memory().generation.load(std::memory_order_acquire); }

bool memory_kind(const void* address, MemoryKind* kind) {
  Memory& m = memory();
  const uintptr_t p = reinterpret_cast<uintptr_t>(address);
  std::lock_guard<std::mutex> lock(m.mu);
  auto a = m.allocation_of(p);
  if (a != m.allocations.end()) {
    *kind = MemoryKind{a->first, a->second.size, a->second.flags, a->second.device,
                       a->second.exported, false};
    return true;
  }
  auto o = m.opened.upper_bound(p);
  if (o == m.opened.begin()) return false;
  --o;
  if (p - o->first >= (o->second.size ? o->second.size : 1)) return false;
  *kind = MemoryKind{o->first, o->second.size, o->second.flags, o->second.device, false, true};
  return true;
}

namespace testing {

int allocation_kind(const void* address) {
  MemoryKind kind;
  return memory_kind(address, &kind) ? int(kind.flags) : -1;
}

void set_fine_grained_device_memory(bool available) { fine_grained_available = available; }

}  // namespace testing

}  // namespace hiphost

using namespace hiphost;

extern "C" {

hipError_t hipMalloc(void** ptr, size_t size) {
  if (!ptr) return record(hipErrorInvalidValue);
  if (hipError_t e = injected_failure("hipMalloc")) return record(e);
  return allocate(ptr, size, hipDeviceMallocDefault);
}

hipError_t hipExtMallocWithFlags(void** ptr, size_t size, unsigned int flags) {
  if (!ptr) return record(hipErrorInvalidValue);
  if (hipError_t e = injected_failure("hipExtMallocWithFlags")) return record(e);
  if (flags != hipDeviceMallocDefault && flags != hipDeviceMallocFinegrained)
    return record(hipErrorInvalidValue);  // signal memory and the rest are not modelled
  // No fine-grained pool (a PCIe-only node without HSA_FORCE_FINE_GRAIN_PCIE=1).
  if (flags == hipDeviceMallocFinegrained && size > 0 && !fine_grained_available) {
    *ptr = nullptr;
    return record(hipErrorOutOfMemory);
  }
  return allocate(ptr, size, flags);
}

hipError_t hipPointerGetAttributes(hipPointerAttribute_t* attributes, const void* ptr) {
  if (hipError_t e = injected_failure("hipPointerGetAttributes")) return record(e);
  if (!attributes || !ptr) return record(hipErrorInvalidValue);
  MemoryKind kind;
  if (!memory_kind(ptr, &kind)) return record(hipErrorInvalidValue);
  std::memset(attributes, 0, sizeof(*attributes));
  attributes->memoryType = hipMemoryTypeDevice;
  attributes->device = kind.device;
  attributes->devicePointer = const_cast<void*>(ptr);
  attributes->allocationFlags = 0;  // HIP 5.2: no kind for device memory (see the top)
  return record(hipSuccess);
}

hipError_t hipFree(void* ptr) {
  if (hipError_t e = injected_failure("hipFree")) return record(e);
  if (!ptr) return record(hipSuccess);
  Memory& m = memory();
  std::lock_guard<std::mutex> lock(m.mu);
  auto it = m.allocations.find(reinterpret_cast<uintptr_t>(ptr));
  if (it == m.allocations.end()) return record(hipErrorInvalidValue);
  const Allocation a = it->second;
  m.allocations.erase(it);
  m.generation.fetch_add(1, std::memory_order_release);
  munmap(ptr, a.mapped);
  if (a.shared && a.owner == uint32_t(getpid()))
    shm_unlink(segment_name(a.owner, m.namespace_id(), a.serial).c_str());
  return record(hipSuccess);
}

hipError_t hipMemset(void* dst, int value, size_t bytes) {
  if (hipError_t e = injected_failure("hipMemset")) return record(e);
  if (bytes == 0) return record(hipSuccess);
  if (!dst) return record(hipErrorInvalidValue);
  {
    Memory& m = memory();
    std::lock_guard<std::mutex> lock(m.mu);
    uintptr_t base;
    size_t size;
    if (!m.covers(reinterpret_cast<uintptr_t>(dst), bytes, &base, &size))
      return record(hipErrorInvalidValue);
  }
  std::memset(dst, value, bytes);
  return record(hipSuccess);
}

hipError_t hipMemGetAddressRange(hipDeviceptr_t* base, size_t* size, hipDeviceptr_t ptr) {
  if (hipError_t e = injected_failure("hipMemGetAddressRange")) return record(e);
  if (!base && !size) return record(hipErrorInvalidValue);
  Memory& m = memory();
  std::lock_guard<std::mutex> lock(m.mu);
  uintptr_t b;
  size_t s;
  if (!m.covers(reinterpret_cast<uintptr_t>(ptr), 0, &b, &s)) return record(hipErrorNotFound);
  if (base) *base = reinterpret_cast<hipDeviceptr_t>(b);
  if (size) *size = s;
  return record(hipSuccess);
}

hipError_t hipIpcGetMemHandle(hipIpcMemHandle_t* handle, void* dev_ptr) {
  if (hipError_t e = injected_failure("hipIpcGetMemHandle")) return record(e);
  if (!handle || !dev_ptr) return record(hipErrorInvalidValue);
  Memory& m = memory();
  std::lock_guard<std::mutex> lock(m.mu);
  auto it = m.allocation_of(reinterpret_cast<uintptr_t>(dev_ptr));
  if (it == m.allocations.end()) return record(hipErrorInvalidValue);  // not an allocation of ours
  const Allocation& a = it->second;
  if (!a.shared || a.owner != uint32_t(getpid())) return record(hipErrorNotSupported);
  if (!it->second.exported) m.generation.fetch_add(1, std::memory_order_release);
  it->second.exported = true;
  *handle = encode(HandleFields{a.owner, m.namespace_id(), a.serial, a.size, uint32_t(a.device), a.flags});
  return record(hipSuccess);
}

hipError_t hipIpcOpenMemHandle(void** dev_ptr, hipIpcMemHandle_t handle, unsigned int flags) {
  if (hipError_t e = injected_failure("hipIpcOpenMemHandle")) return record(e);
  // The one flag there is, and nothing else (0 included).
  if (!dev_ptr || flags != hipIpcMemLazyEnablePeerAccess) return record(hipErrorInvalidValue);
  HandleFields f;
  if (!decode(handle, &f)) return record(hipErrorInvalidHandle);
  const size_t bytes = mapped_bytes(f.size);
  if (bytes == 0) return record(hipErrorInvalidHandle);
  // A mapping is made for the current device: opened again under another
  // current device, the same handle is another mapping.
  OpenedKey key;
  key.first = current_device_ref();
  std::memcpy(key.second.data(), handle.reserved, key.second.size());
  Memory& m = memory();
  std::lock_guard<std::mutex> lock(m.mu);
  // The owner has the memory already: it may not open its own handle.  A
  // handle of an allocation it has freed is stale, as anywhere.
  if (f.pid == uint32_t(getpid()) && m.space_pid == f.pid && f.space == m.space)
    for (const auto& a : m.allocations)
      if (a.second.shared && a.second.owner == f.pid && a.second.serial == f.serial)
        return record(hipErrorInvalidContext);
  auto known = m.by_key.find(key);
  if (known != m.by_key.end()) {  // opened before for this device: the same mapping, counted
    ++m.opened[known->second].count;
    *dev_ptr = reinterpret_cast<void*>(known->second);
    return record(hipSuccess);
  }
  const int fd = shm_open(segment_name(f.pid, f.space, f.serial).c_str(), O_RDWR, 0);
  if (fd < 0) return record(hipErrorInvalidHandle);  // freed, or its owner is gone
  struct stat st;
  void* p = MAP_FAILED;
  if (fstat(fd, &st) == 0 && uint64_t(st.st_size) == bytes)
    p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  const bool sized = uint64_t(st.st_size) == bytes;
  close(fd);
  if (p == MAP_FAILED) return record(sized ? hipErrorMapFailed : hipErrorInvalidHandle);
  const uintptr_t base = reinterpret_cast<uintptr_t>(p);
  m.opened[base] = Opened{size_t(f.size), bytes, key, 1, f.flags, int(f.device)};
  m.by_key[key] = base;
  m.generation.fetch_add(1, std::memory_order_release);
  *dev_ptr = p;
  return record(hipSuccess);
}

hipError_t hipIpcCloseMemHandle(void* dev_ptr) {
  if (hipError_t e = injected_failure("hipIpcCloseMemHandle")) return record(e);
  Memory& m = memory();
  std::lock_guard<std::mutex> lock(m.mu);
  auto it = m.opened.find(reinterpret_cast<uintptr_t>(dev_ptr));
  if (it == m.opened.end()) return record(hipErrorInvalidValue);
  if (--it->second.count > 0) return record(hipSuccess);
  munmap(dev_ptr, it->second.mapped);
  m.by_key.erase(it->second.key);
  m.opened.erase(it);
  m.generation.fetch_add(1, std::memory_order_release);
  return record(hipSuccess);
}

}  // extern "C"
