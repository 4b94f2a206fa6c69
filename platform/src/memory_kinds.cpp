// Host platform layer: holding kernels to the kinds of device memory.
//
// On gfx906/gfx908 a kernel sees another GPU's writes to coarse-grained
// memory only at kernel boundaries: a system-scope atomic load bypasses L1
// but not L2, system-scope stores are plain stores, and nothing writes back
// or invalidates L2 while the kernel runs.  So polling coarse-grained memory
// that another process's GPU writes can read a stale line for ever, and a
// write into another process's coarse-grained allocation need not reach the
// kernels running there.  Here all device memory is coherent, so both would
// pass; instead they stop the run with a report:
//
//  - a spin point (a thread that keeps issuing atomics, i.e. a waiting loop)
//    on coarse-grained memory shared with another process (exported through
//    a memory handle, or opened from one);
//  - a system-scope atomic write into another process's coarse-grained
//    allocation (opened from a memory handle): the writer means a running
//    kernel there to see it.
//
// Coarse-grained memory shared only at kernel boundaries (transfers between
// launches, ordinary tensors) is not touched by either rule.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "internal.h"

namespace hiphost {
namespace {

[[noreturn]] void report(const char* what, const volatile void* address, const char* site,
                         const MemoryKind& kind) {
  std::fflush(stdout);
  std::fprintf(stderr,
               "hiphost: kernel %s %s (%s) at %p, in %s coarse-grained allocation %#" PRIxPTR
               " of %zu bytes on device %d (%s); a GPU sees another GPU's writes to "
               "coarse-grained memory only at kernel boundaries: memory that another device "
               "writes while a kernel polls it must be fine-grained "
               "(hipExtMallocWithFlags with hipDeviceMallocFinegrained)\n",
               running_kernel_name(), what, site, const_cast<const void*>(address),
               kind.opened ? "another process's" : "this process's", kind.base, kind.size,
               kind.device,
               kind.opened ? "opened from a memory handle" : "exported through a memory handle");
  std::abort();
}

// The last range a thread found harmless for a system-scope write, valid
// while no allocation or mapping has come or gone.
struct HarmlessRange {
  uintptr_t begin = 0, end = 0;
  uint64_t generation = ~uint64_t(0);
};
thread_local HarmlessRange harmless_write;

}  // namespace

void check_polled_memory(const volatile void* address, const char* site) {
  MemoryKind kind;
  if (!memory_kind(const_cast<const void*>(address), &kind)) return;
  if (!kind.fine_grained() && kind.shared_between_processes())
    report("polls coarse-grained memory shared with another process", address, site, kind);
}

void check_system_scope_write(const volatile void* address, const char* site) {
  const uintptr_t p = reinterpret_cast<uintptr_t>(address);
  const uint64_t generation = memory_generation();
  HarmlessRange& seen = harmless_write;
  if (seen.generation == generation && p >= seen.begin && p < seen.end) return;
  MemoryKind kind;
  if (!memory_kind(const_cast<const void*>(address), &kind)) {
    seen = HarmlessRange{p, p + 1, generation};
    return;
  }
  if (kind.opened && !kind.fine_grained())
    report("writes with system scope into another process's coarse-grained memory", address,
           site, kind);
  seen = HarmlessRange{kind.base, kind.base + (kind.size ? kind.size : 1), generation};
}

}  // namespace hiphost
