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
//  - a poll (a thread whose atomics keep coming back to one address and
//    find it unchanged: a waiting loop) of coarse-grained memory shared with
//    another process (exported through a memory handle, or opened from
//    one).  Atomics that update such memory, or scatter over it, wait for
//    nothing and pass;
//  - a system-scope atomic write into another process's coarse-grained
//    allocation (opened from a memory handle): the writer means a running
//    kernel there to see it.
//
// Coarse-grained memory shared only at kernel boundaries (transfers between
// launches, ordinary tensors) is not touched by either rule.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <unordered_map>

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

// The last range an OS thread found harmless for a system-scope write, or
// for a poll, valid while no allocation or mapping has come, gone or been
// exported.
struct HarmlessRange {
  uintptr_t begin = 0, end = 0;
  uint64_t generation = ~uint64_t(0);
  bool holds(uintptr_t p, uint64_t now) const { return generation == now && p >= begin && p < end; }
};
thread_local HarmlessRange harmless_write, harmless_poll;

// The runtime looks at a GPU thread's atomics once every so many of them (a
// spin point).  A thread whose spin points find the same address holding
// the same word kUnchangedPolls times in a row after the first polls it.
constexpr uint32_t kUnchangedPolls = 3;
struct PollWatch {
  uintptr_t address = 0;
  uint32_t word = 0;
  uint32_t unchanged = 0;
};
// Per GPU thread (its head) of the blocks this OS thread runs; bounded, as
// later blocks and launches use the same heads again.
thread_local std::unordered_map<const ThreadHead*, PollWatch> poll_watches;
constexpr size_t kMaxPollWatches = 4096;

// The aligned 4 bytes at p (all of a 4-byte atomic, the low half of an
// 8-byte one): within the mapping's pages, whatever the atomic's width.
uint32_t word_at(uintptr_t p) {
  return __atomic_load_n(reinterpret_cast<const uint32_t*>(p & ~uintptr_t(3)), __ATOMIC_RELAXED);
}

void forget_poll(const ThreadHead* self) {
  if (!poll_watches.empty()) poll_watches.erase(self);
}

}  // namespace

void check_polled_memory(const volatile void* address, const char* site) {
  const uintptr_t p = reinterpret_cast<uintptr_t>(address);
  const uint64_t generation = memory_generation();
  const ThreadHead* self = this_thread();
  if (harmless_poll.holds(p, generation)) return forget_poll(self);
  MemoryKind kind;
  if (!memory_kind(const_cast<const void*>(address), &kind)) {
    harmless_poll = HarmlessRange{p, p + 1, generation};
    return forget_poll(self);
  }
  if (kind.fine_grained() || !kind.shared_between_processes()) {
    harmless_poll = HarmlessRange{kind.base, kind.base + (kind.size ? kind.size : 1), generation};
    return forget_poll(self);
  }
  if (poll_watches.size() >= kMaxPollWatches) poll_watches.clear();
  PollWatch& watch = poll_watches[self];
  const uint32_t word = word_at(p);
  if (watch.address == p && watch.word == word) {
    if (++watch.unchanged >= kUnchangedPolls)
      report("polls coarse-grained memory shared with another process", address, site, kind);
  } else {
    watch = PollWatch{p, word, 0};
  }
}

void check_system_scope_write(const volatile void* address, const char* site) {
  const uintptr_t p = reinterpret_cast<uintptr_t>(address);
  const uint64_t generation = memory_generation();
  HarmlessRange& seen = harmless_write;
  if (seen.holds(p, generation)) return;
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
