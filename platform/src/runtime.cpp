// Host platform layer: errors, memory copies and fills, streams, the kernel registry and the
// checks every launch goes through before it runs.
#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <link.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal.h"

namespace hiphost {
namespace {

// Each OS thread keeps its own last error. record() overwrites it with every call's result,
// including hipSuccess; hipGetLastError returns it and resets it; hipPeekAtLastError only reads
// it.
thread_local hipError_t last_error = hipSuccess;

// Failures armed by the testing functions. `mu` guards every field except `any`. `any` is set
// whenever something is armed and is recomputed after an armed failure fires.
struct Faults {
  std::mutex mu;
  hipError_t next_launch = hipSuccess;
  int launches_to_skip = 0;  // launches that run before next_launch fails one
  // One pending error per runtime function name. Arming the same name again replaces the earlier
  // error rather than queueing a second one.
  std::map<std::string, hipError_t> next_call;
  // Read relaxed and without the lock, so calls made while nothing is armed never take `mu`.
  std::atomic<bool> any{false};
};
MadeAtFirstUse<Faults> g_faults;
Faults& faults() { return g_faults.get(); }

// Records are collected only while `on` is set. Each launch that reaches log_launch adds one
// record, failed or not, because launch() logs before it returns an error.
struct LaunchLog {
  std::mutex mu;
  bool on = false;
  std::vector<testing::LaunchRecord> records;
};
MadeAtFirstUse<LaunchLog> g_launch_log;
LaunchLog& launch_log_state() { return g_launch_log.get(); }

// Keyed by the kernel's host function address. References to unordered_map elements survive the
// rehashing that inserts cause, so the pointer find_kernel hands out stays usable after the lock
// is released, as long as that entry is not erased.
struct Registry {
  std::mutex mu;
  std::unordered_map<const void*, KernelInfo> kernels;
};
MadeAtFirstUse<Registry> g_registry;
Registry& registry() { return g_registry.get(); }

// Handles created by hipStreamCreate and not yet destroyed. The default stream (nullptr) is never
// stored; stream_valid accepts it separately.
struct Streams {
  std::mutex mu;
  std::set<hipStream_t> streams;
};
MadeAtFirstUse<Streams> g_streams;
Streams& streams() { return g_streams.get(); }

// "void foo<float, 4>(float*, int)" -> "foo<float, 4>"
std::string strip_signature(const std::string& s) {
  // Scans from the end, counting parentheses, and cuts at the '(' that matches the last ')'.
  // Nested parameter parentheses such as a function-pointer argument therefore stay inside the
  // cut-off part. A string with no '(' keeps its full length.
  int depth = 0;
  size_t cut = s.size();
  for (size_t i = s.size(); i-- > 0;) {
    const char c = s[i];
    if (c == ')') ++depth;
    if (c == '(') {
      --depth;
      if (depth == 0) {
        cut = i;
        break;
      }
    }
  }
  std::string head = s.substr(0, cut);
  // Drop a leading return type ("void ") that is outside template brackets.
  depth = 0;
  // Only '<' and '>' nesting counts here. In "void foo<float, 4>", the space inside the brackets
  // is at depth 1 and is skipped, while the one after "void" is at depth 0 and ends the scan.
  for (size_t i = 0; i < head.size(); ++i) {
    const char c = head[i];
    if (c == '<') ++depth;
    if (c == '>') --depth;
    if (c == ' ' && depth == 0) return head.substr(i + 1);
  }
  return head;
}

std::string name_from_text(const char* text) {
  // A launch that comes with no source text gets a placeholder name.
  if (!text) return "<unnamed kernel>";
  std::string s(text);
  const std::string wrapper = "HIP_KERNEL_NAME(";
  // The prefix test comes first, so back() is never reached on a string shorter than the wrapper
  // (an empty one included). For example, "HIP_KERNEL_NAME(foo<int>)" becomes "foo<int>".
  if (s.compare(0, wrapper.size(), wrapper) == 0 && s.back() == ')')
    s = s.substr(wrapper.size(), s.size() - wrapper.size() - 1);
  while (s.size() >= 2 && s.front() == '(' && s.back() == ')') s = s.substr(1, s.size() - 2);
  return s;
}

// A loaded object (the executable or a shared object) as the dynamic loader
// mapped it: found by address through dl_iterate_phdr, never by the name it
// was started or loaded under (argv[0], a relative dlopen path), which the
// working directory or `exec -a` can make point elsewhere.
struct LoadedObject {
  uintptr_t base = 0;                  // load bias: addresses are base + vaddr
  const ElfW(Phdr)* phdr = nullptr;    // its mapped program headers
  size_t phnum = 0;
  size_t tls_module = 0;               // 0: no TLS block
  bool executable = false;             // the program itself
  uintptr_t segment_start = 0;         // the loaded segment that holds the address
  uintptr_t first_segment = 0;         // the object's first loaded segment
};

bool find_loaded_object(const void* address, LoadedObject* out) {
  struct Search {
    uintptr_t address;
    LoadedObject* out;
    int index;
  } search{reinterpret_cast<uintptr_t>(address), out, 0};
  // Called once per loaded object. Returning 1 stops the walk, and dl_iterate_phdr passes that
  // value back, so the function returns true only when some object's loaded segment contains the
  // address.
  auto visit = [](dl_phdr_info* info, size_t, void* data) -> int {
    Search& s = *static_cast<Search*>(data);
    const bool executable = s.index++ == 0;  // the loader lists the program first
    uintptr_t first = 0;
    for (size_t i = 0; i < info->dlpi_phnum; ++i) {
      const ElfW(Phdr)& ph = info->dlpi_phdr[i];
      if (ph.p_type != PT_LOAD) continue;
      const uintptr_t start = info->dlpi_addr + ph.p_vaddr;
      // Set at the first PT_LOAD, before the containing segment is tested, so it is the object's
      // first loaded segment even when the address lies in a later one.
      if (first == 0) first = start;
      // The range test subtracts instead of adding start + p_memsz. Since address >= start is
      // checked first, the unsigned difference cannot wrap.
      if (s.address < start || s.address - start >= ph.p_memsz) continue;
      *s.out = LoadedObject{info->dlpi_addr, info->dlpi_phdr, info->dlpi_phnum,
                            info->dlpi_tls_modid, executable, start, first};
      return 1;
    }
    return 0;
  };
  return dl_iterate_phdr(visit, &search) != 0;
}

std::vector<char> read_whole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // An unreadable file and an empty file both give an empty vector, and callers treat both as "no
  // data".
  if (!in) return {};
  return std::vector<char>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The file an object was mapped from: the program through /proc/self/exe, a
// shared object through the mapping of its first segment (the file itself
// where /proc/self/map_files may be opened, else the path the kernel
// resolved).  Empty when it cannot be read.
std::vector<char> object_file(const LoadedObject& object) {
  if (object.executable) return read_whole("/proc/self/exe");
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    unsigned long start = 0, end = 0;
    int path_at = -1;
    // %n does not count toward sscanf's result, so `< 2` checks only that both addresses were
    // parsed. path_at stays -1 when scanning stops before the path field. Only the mapping that
    // holds the object's first segment is accepted.
    if (std::sscanf(line.c_str(), "%lx-%lx %*s %*s %*s %*s %n", &start, &end, &path_at) < 2 ||
        path_at < 0 || object.first_segment < start || object.first_segment >= end)
      continue;
    // The map_files entry is named by the line's "start-end" text, which is everything before the
    // first space.
    std::vector<char> data = read_whole("/proc/self/map_files/" + line.substr(0, line.find(' ')));
    // The path named in maps is a fallback used only when it is absolute. Bracketed pseudo-names
    // are never opened. The first matching line decides the result, even an empty one.
    if (data.empty() && line[path_at] == '/') data = read_whole(line.substr(path_at));
    return data;
  }
  return {};
}

// Function symbols of a loaded object's full symbol table (.symtab), by
// offset from the object's load base: kernels with internal linkage (static,
// anonymous namespaces) are not in the dynamic symbol table that dladdr reads.
class ObjectSymbols {
 public:
  // `data` is the object's file, taken only when its program headers are
  // the ones mapped.
  ObjectSymbols(const std::vector<char>& data, const LoadedObject& object) {
    // Every early return leaves both tables empty, so find() yields nullptr and no statics are
    // reported.
    if (data.size() < sizeof(Elf64_Ehdr)) return;
    Elf64_Ehdr eh;
    std::memcpy(&eh, data.data(), sizeof(eh));
    if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64) return;
    // The file's program headers must match the mapped ones byte for byte. A file whose contents
    // differ from what was mapped therefore yields no symbols rather than offsets from another
    // build.
    if (eh.e_phnum != object.phnum || eh.e_phentsize != sizeof(ElfW(Phdr)) ||
        eh.e_phoff + object.phnum * sizeof(ElfW(Phdr)) > data.size() ||
        std::memcmp(data.data() + eh.e_phoff, object.phdr, object.phnum * sizeof(ElfW(Phdr))) != 0)
      return;
    // Section headers must exist and lie wholly inside the file. The 64-bit product keeps e_shnum
    // * entry size from wrapping.
    if (eh.e_shoff == 0 || eh.e_shentsize != sizeof(Elf64_Shdr) ||
        eh.e_shoff + uint64_t(eh.e_shnum) * sizeof(Elf64_Shdr) > data.size())
      return;
    std::vector<Elf64_Shdr> sections(eh.e_shnum);
    std::memcpy(sections.data(), data.data() + eh.e_shoff, eh.e_shnum * sizeof(Elf64_Shdr));
    for (const Elf64_Shdr& sh : sections) {
      // Only SHT_SYMTAB, the full table, is read. sh_link names its string table, and an
      // out-of-range link skips the table.
      if (sh.sh_type != SHT_SYMTAB || sh.sh_link >= sections.size()) continue;
      const Elf64_Shdr& strtab = sections[sh.sh_link];
      if (sh.sh_offset + sh.sh_size > data.size() || strtab.sh_offset + strtab.sh_size > data.size())
        continue;
      // The division truncates, so a partial trailing entry is never read.
      const size_t count = sh.sh_size / sizeof(Elf64_Sym);
      for (size_t i = 0; i < count; ++i) {
        Elf64_Sym sym;
        std::memcpy(&sym, data.data() + sh.sh_offset + i * sizeof(Elf64_Sym), sizeof(sym));
        const int type = ELF64_ST_TYPE(sym.st_info);
        // Functions and TLS objects are the only types kept. A name offset outside the string
        // table skips the symbol.
        if ((type != STT_FUNC && type != STT_TLS) || sym.st_name >= strtab.sh_size) continue;
        const char* name = data.data() + strtab.sh_offset + sym.st_name;
        // The length is bounded by the rest of the string table, so an unterminated name stops at
        // the table's end.
        std::string text(name, strnlen(name, strtab.sh_size - sym.st_name));
        if (type == STT_TLS) {
          // Function-local statics ("_ZZ<function>E<name>"): a kernel's __shared__ variables.
          if (text.compare(0, 3, "_ZZ") == 0 && sym.st_size > 0)
            locals_.emplace(std::move(text), std::make_pair(size_t(sym.st_value), size_t(sym.st_size)));
          continue;
        }
        // Symbols with value 0 are skipped: they give no offset from the load base.
        if (sym.st_value == 0) continue;
        // emplace keeps the first name seen at an offset, so a later alias at the same offset is
        // ignored.
        by_offset_.emplace(sym.st_value, std::move(text));
      }
    }
    // Filled in locals_'s order, which is sorted by mangled name.
    for (const auto& local : locals_) all_locals_.push_back(local.second);
  }

  // The function at `offset` from the load base (a symbol value).
  const std::string* find(uint64_t offset) const {
    // Only an exact symbol value matches. An address inside a function finds nothing.
    auto it = by_offset_.find(offset);
    return it == by_offset_.end() ? nullptr : &it->second;
  }

  // Every function-local thread-local static of the object: offset in the
  // object's TLS block and size.
  const std::vector<std::pair<size_t, size_t>>& all_statics() const { return all_locals_; }

  // The thread-local statics that function `mangled` ("_Z...") declares itself.
  std::vector<std::pair<size_t, size_t>> statics_of(const std::string& mangled) const {
    std::vector<std::pair<size_t, size_t>> out;
    // Non-"_Z" names (C linkage) cannot own mangled local statics, so the result is empty.
    if (mangled.compare(0, 2, "_Z") != 0) return out;
    // For "_Z3fooPf" the prefix is "_ZZ3fooPfE", which matches "_ZZ3fooPfE4tile". Because the map
    // is sorted, lower_bound lands on the first candidate and the loop ends at the first key
    // without the prefix.
    const std::string prefix = "_ZZ" + mangled.substr(2) + "E";
    for (auto it = locals_.lower_bound(prefix); it != locals_.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it)
      out.push_back(it->second);
    return out;
  }

 private:
  std::unordered_map<uint64_t, std::string> by_offset_;
  // Mangled name to (TLS offset, size). It is an ordered map so that statics_of can scan by
  // prefix.
  std::map<std::string, std::pair<size_t, size_t>> locals_;
  std::vector<std::pair<size_t, size_t>> all_locals_;  // locals_'s values
};

std::string demangled_kernel_name(const char* mangled) {
  int status = 0;
  // __cxa_demangle returns a malloc'd buffer and status 0 on success. Any failure, such as a plain
  // C name, returns the input unchanged.
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  if (status != 0 || !demangled) return mangled;
  // The anonymous-namespace marker goes first: its space would pass for the
  // one after a return type.
  std::string out = demangled;
  std::free(demangled);
  const std::string anonymous = "(anonymous namespace)::";
  // Every occurrence is removed. Kept, "(anonymous namespace)::k(int)" would reach strip_signature
  // as the head "(anonymous namespace)::k", and its depth-0 space would leave "namespace)::k".
  for (size_t at; (at = out.find(anonymous)) != std::string::npos;) out.erase(at, anonymous.size());
  return strip_signature(out);
}

// The full symbol table of a loaded object (read once, by its mapped
// program headers).  Called with the registry's lock held.
const ObjectSymbols& object_symbols(const LoadedObject& object) {
  // Keyed by the mapped program-header address, which identifies each loaded object. The map is
  // static and unlocked; the registry lock the callers hold serialises it.
  static std::map<const void*, std::unique_ptr<ObjectSymbols>> objects;
  std::unique_ptr<ObjectSymbols>& symbols = objects[object.phdr];
  // Each object is read at most once. A table built from an unreadable file is cached too, so the
  // read is not retried.
  if (!symbols) symbols.reset(new ObjectSymbols(object_file(object), object));
  return *symbols;
}

// The kernel's mangled symbol and its `__shared__` variables.  Called with
// the registry's lock held.
std::string mangled_symbol(const void* kernel, const LoadedObject* object, StaticShared* statics) {
  Dl_info info;
  std::string mangled;
  // The dynamic symbol is taken only when its address is exactly the kernel's, meaning the kernel
  // is the start of that symbol and not a point inside another function.
  if (dladdr(kernel, &info) != 0 && info.dli_sname && info.dli_saddr == kernel) mangled = info.dli_sname;
  if (!object) return mangled;
  const ObjectSymbols& symbols = object_symbols(*object);
  if (mangled.empty()) {
    // The .symtab fallback is keyed by offset from the load base, because that is what symbol
    // values hold.
    const std::string* name = symbols.find(reinterpret_cast<uintptr_t>(kernel) - object->base);
    if (name) mangled = *name;
  }
  // Statics are filled only when asked for, when a symbol was found, and when the object has both
  // a TLS module and function-local thread-local statics.
  if (statics && !mangled.empty() && !symbols.all_statics().empty() && object->tls_module != 0) {
    statics->tls_module = object->tls_module;
    statics->vars = symbols.statics_of(mangled);
    // Points into the cached table rather than copying it.
    statics->module_locals = &symbols.all_statics();
    // The size of the kernel's statics is the sum of the sizes of the statics it declares.
    for (const auto& var : statics->vars) statics->bytes += var.second;
  }
  return mangled;
}

// The kernel's __launch_bounds__, which the kernel language records as that
// many one-byte no-ops and HIPHOST_LAUNCH_PAD_MARK more right in front of the
// kernel's entry, the run starting at a 16-byte boundary; 0 when it has
// none.  Read from the code itself: the object's list of such runs
// (__patchable_function_entries) does not survive every link.
int recorded_launch_bound(const void* kernel, uintptr_t segment_start) {
  constexpr unsigned char kNop = 0x90;
  constexpr uintptr_t kLongest = 65535;  // the longest run the compiler emits
  const uintptr_t entry = reinterpret_cast<uintptr_t>(kernel);
  // The walk goes back at most kLongest bytes and never below the start of the segment holding the
  // entry.
  const uintptr_t floor = entry - segment_start > kLongest ? entry - kLongest : segment_start;
  uintptr_t start = entry;
  while (start > floor && *reinterpret_cast<const unsigned char*>(start - 1) == kNop) --start;
  // The code in front may end in a no-op byte or two of its own (alignment
  // fill, an instruction's last byte): the run begins at the boundary.
  start = (start + 15) & ~uintptr_t(15);
  // Example: with the run at a 16-byte boundary B and the entry at B + 256 +
  // HIPHOST_LAUNCH_PAD_MARK, the bound is 256. If the previous function's code ends in a stray
  // no-op at B - 1, the walk reaches B - 1 and the rounding brings the start back to B. A run no
  // longer than the mark gives 0.
  return start < entry && entry - start > HIPHOST_LAUNCH_PAD_MARK ? int(entry - start - HIPHOST_LAUNCH_PAD_MARK) : 0;
}

std::string symbol_name(const void* kernel) {
  LoadedObject object;
  const bool found = find_loaded_object(kernel, &object);
  // Passing no statics skips all TLS work. An empty result means no symbol was found.
  const std::string mangled = mangled_symbol(kernel, found ? &object : nullptr, nullptr);
  return mangled.empty() ? "" : demangled_kernel_name(mangled.c_str());
}

bool stream_valid(hipStream_t stream) {
  // The null default stream is always valid. Any other handle must be one that was created and not
  // yet destroyed.
  if (stream == nullptr) return true;
  Streams& m = streams();
  std::lock_guard<std::mutex> lock(m.mu);
  return m.streams.count(stream) != 0;
}

void log_launch(const std::string& name, const std::string& symbol, const LaunchRequest& r,
                hipError_t status, bool device_resources) {
  LaunchLog& l = launch_log_state();
  std::lock_guard<std::mutex> lock(l.mu);
  // The `on` flag is tested under the lock, so a record cannot land between enable_launch_log's
  // clear and a reader's copy.
  if (!l.on) return;
  l.records.push_back(testing::LaunchRecord{name, r.grid, r.block, r.shared_bytes, r.stream,
                                            r.cooperative, status, symbol, device_resources,
                                            device_resources ? std::string() : kernel_resources_note(),
                                            current_device_ref()});
}

}  // namespace

// Hands each of the four states' own mutex to the fork step, in the same order at every step.
void runtime_at_fork(ForkStep step) {
  g_faults.at_fork(step, &Faults::mu);
  g_launch_log.at_fork(step, &LaunchLog::mu);
  g_registry.at_fork(step, &Registry::mu);
  g_streams.at_fork(step, &Streams::mu);
}

// Every entry point returns through this function, so a successful call also clears an earlier
// error from the thread's last error.
hipError_t record(hipError_t error) {
  last_error = error;
  return error;
}

hipError_t injected_failure(const char* function) {
  Faults& f = faults();
  // Fast path: nothing is armed, so no lock is taken.
  if (!f.any.load(std::memory_order_relaxed)) return hipSuccess;
  std::lock_guard<std::mutex> lock(f.mu);
  auto it = f.next_call.find(function);
  if (it == f.next_call.end()) return hipSuccess;
  const hipError_t e = it->second;
  // Failures are one-shot. After fail_next_call("hipMemcpy", hipErrorOutOfMemory), the next
  // hipMemcpy returns that error and the one after it succeeds.
  f.next_call.erase(it);
  f.any = f.next_launch != hipSuccess || !f.next_call.empty();
  return e;
}

hipError_t injected_launch_failure() {
  Faults& f = faults();
  if (!f.any.load(std::memory_order_relaxed)) return hipSuccess;
  std::lock_guard<std::mutex> lock(f.mu);
  if (f.next_launch == hipSuccess) return hipSuccess;
  // With skip 2, the first two launches run, the third fails, and the fourth runs again.
  if (f.launches_to_skip > 0) {
    --f.launches_to_skip;
    return hipSuccess;
  }
  const hipError_t e = f.next_launch;
  f.next_launch = hipSuccess;
  f.any = !f.next_call.empty();
  return e;
}

void register_kernel(const void* kernel, const char* text, KernelUnpacker unpack) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  auto it = r.kernels.find(kernel);
  // Registering again only fills in a missing unpacker. The name, symbol and launch bound from the
  // first registration stay.
  if (it != r.kernels.end()) {
    if (!it->second.unpack) it->second.unpack = unpack;
    return;
  }
  KernelInfo info;
  LoadedObject object;
  const bool found = find_loaded_object(kernel, &object);
  // The name comes from the mangled symbol when one is found. Otherwise, or when demangling yields
  // nothing, it comes from the source text.
  info.symbol = mangled_symbol(kernel, found ? &object : nullptr, &info.statics);
  if (!info.symbol.empty()) info.name = demangled_kernel_name(info.symbol.c_str());
  if (info.name.empty()) info.name = name_from_text(text);
  info.unpack = unpack;
  // The launch bound is read only when the kernel lies in a loaded object; otherwise it keeps
  // KernelInfo's default.
  if (found) info.launch_bound = recorded_launch_bound(kernel, object.segment_start);
  r.kernels.emplace(kernel, std::move(info));
}

const KernelInfo* find_kernel(const void* kernel) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  auto it = r.kernels.find(kernel);
  // The pointer outlives the lock (see Registry).
  return it == r.kernels.end() ? nullptr : &it->second;
}

std::string kernel_name(const void* kernel, const char* text) {
  Registry& r = registry();
  // The lock is held through symbol_name as well, because object_symbols' cache needs it.
  std::lock_guard<std::mutex> lock(r.mu);
  auto it = r.kernels.find(kernel);
  if (it != r.kernels.end()) return it->second.name;
  const std::string s = symbol_name(kernel);
  return s.empty() ? name_from_text(text) : s;
}

hipError_t launch(const LaunchRequest& r) {
  const KernelInfo* kernel = find_kernel(r.kernel);
  const std::string name = kernel ? kernel->name : kernel_name(r.kernel, r.text);
  const StaticShared* statics = kernel ? &kernel->statics : nullptr;
  const KernelResources* resources = kernel ? kernel->resources() : nullptr;
  // The resources' LDS size is preferred over the summed sizes of the thread-local statics.
  const size_t static_shared = resources ? resources->lds : statics ? statics->bytes : 0;
  const int block_limit = kernel ? kernel->block_limit() : 0;
  const hipDeviceProp_t& p = device_properties(current_device_ref());
  const uint64_t threads = uint64_t(r.block.x) * r.block.y * r.block.z;
  const uint64_t blocks = uint64_t(r.grid.x) * r.grid.y * r.grid.z;
  char why[256] = "";
  uint64_t resident = 0;
  hipError_t status = injected_launch_failure();
  // Checks run in order and the first failure wins. An armed launch failure comes before all of
  // them.
  if (status == hipSuccess) {
    if (threads == 0 || blocks == 0) {
      status = hipErrorInvalidConfiguration;
    } else if (threads > 1024 || threads > uint64_t(p.maxThreadsPerBlock) || r.block.x > uint32_t(p.maxThreadsDim[0]) ||
               r.block.y > uint32_t(p.maxThreadsDim[1]) || r.block.z > uint32_t(p.maxThreadsDim[2])) {
      status = hipErrorInvalidConfiguration;
    } else if (r.grid.x > uint32_t(p.maxGridSize[0]) || r.grid.y > uint32_t(p.maxGridSize[1]) ||
               r.grid.z > uint32_t(p.maxGridSize[2])) {
      status = hipErrorInvalidConfiguration;
    } else if (uint64_t(r.grid.x) * r.block.x >= (uint64_t(1) << 32) ||
               uint64_t(r.grid.y) * r.block.y >= (uint64_t(1) << 32) ||
               uint64_t(r.grid.z) * r.block.z >= (uint64_t(1) << 32)) {
      // The dispatch packet holds the grid's size in work items per
      // dimension as 32-bit numbers.
      status = hipErrorInvalidConfiguration;
      // Picks the first offending dimension. For example, grid.x = 4194304 with block.x = 1024
      // gives exactly 2^32 work items and fails in x.
      const int d = uint64_t(r.grid.x) * r.block.x >= (uint64_t(1) << 32)   ? 0
                    : uint64_t(r.grid.y) * r.block.y >= (uint64_t(1) << 32) ? 1
                                                                           : 2;
      const uint64_t g[3] = {r.grid.x, r.grid.y, r.grid.z}, b[3] = {r.block.x, r.block.y, r.block.z};
      std::snprintf(why, sizeof why, "grid x block in dimension %c is %llu x %llu = %llu work items, 2^32 or more",
                    "xyz"[d], (unsigned long long)g[d], (unsigned long long)b[d],
                    (unsigned long long)(g[d] * b[d]));
    } else if (block_limit > 0 && threads > uint64_t(block_limit)) {
      // The code object holds registers for blocks of up to its
      // __launch_bounds__ (or the compiler's default of 1024 threads).
      status = hipErrorLaunchFailure;
      std::snprintf(why, sizeof why, "a block of %llu threads, more than the %d of its __launch_bounds__",
                    (unsigned long long)threads, block_limit);
    } else if (r.shared_bytes + static_shared > p.sharedMemPerBlock) {
      status = hipErrorInvalidValue;
      std::snprintf(why, sizeof why, "%zu bytes of static and %zu of dynamic shared memory, more than the %zu a block may have",
                    static_shared, r.shared_bytes, size_t(p.sharedMemPerBlock));
    } else if (!stream_valid(r.stream)) {
      status = hipErrorInvalidHandle;
    } else {
      // For example, 2 resident blocks per CU on 60 CUs gives 120, and a cooperative grid of 121
      // blocks fails. `resident` is computed only when every earlier check passes.
      resident = uint64_t(blocks_per_cu(int(threads), r.shared_bytes + static_shared, resources)) *
                 uint64_t(p.multiProcessorCount);
      if (r.cooperative && !p.cooperativeLaunch) status = hipErrorNotSupported;
      else if (r.cooperative && blocks > resident) status = hipErrorCooperativeLaunchTooLarge;
    }
  }
  // Only the three checks that fill `why` print a reason. The others fail with just their status.
  if (*why) std::fprintf(stderr, "hiphost: launch of kernel %s fails (%s): %s\n", name.c_str(), hipGetErrorName(status), why);
  log_launch(name, kernel ? kernel->symbol : std::string(), r, status, resources != nullptr);
  if (status != hipSuccess) return record(status);
  execute(LaunchInfo{&r, name, blocks, uint32_t(threads), statics, resident});
  // A launch is a runtime call like any other: its success is the last error
  // too, whether it came by hipLaunchKernel or by the launch macro.
  return record(hipSuccess);
}

namespace testing {

// Clears the records both when turning logging on and when turning it off.
void enable_launch_log(bool on) {
  LaunchLog& l = launch_log_state();
  std::lock_guard<std::mutex> lock(l.mu);
  l.on = on;
  l.records.clear();
}

std::vector<LaunchRecord> launch_log() {
  LaunchLog& l = launch_log_state();
  std::lock_guard<std::mutex> lock(l.mu);
  // Returns a copy taken under the lock.
  return l.records;
}

void clear_launch_log() {
  LaunchLog& l = launch_log_state();
  std::lock_guard<std::mutex> lock(l.mu);
  l.records.clear();
}

void fail_next_launch(hipError_t error, int skip) {
  Faults& f = faults();
  std::lock_guard<std::mutex> lock(f.mu);
  f.next_launch = error;
  // A negative skip clamps to 0. Arming again replaces the earlier launch failure and its skip
  // count.
  f.launches_to_skip = skip > 0 ? skip : 0;
  f.any = true;
}

void fail_next_call(const std::string& function, hipError_t error) {
  Faults& f = faults();
  std::lock_guard<std::mutex> lock(f.mu);
  f.next_call[function] = error;
  f.any = true;
}

void clear_faults() {
  Faults& f = faults();
  std::lock_guard<std::mutex> lock(f.mu);
  f.next_launch = hipSuccess;
  f.launches_to_skip = 0;
  // Clears everything armed, so `any` can return to false and calls go back to the lock-free path.
  f.next_call.clear();
  f.any = false;
}

}  // namespace testing
}  // namespace hiphost

using namespace hiphost;

extern "C" {

hipError_t hipGetLastError(void) {
  // Does not go through record(); it clears the error itself.
  const hipError_t e = last_error;
  last_error = hipSuccess;
  return e;
}

hipError_t hipPeekAtLastError(void) { return last_error; }

const char* hipGetErrorName(hipError_t error) {
  // Values not listed fall through to "hipErrorUnknown".
  switch (error) {
    case hipSuccess: return "hipSuccess";
    case hipErrorInvalidValue: return "hipErrorInvalidValue";
    case hipErrorOutOfMemory: return "hipErrorOutOfMemory";
    case hipErrorNotInitialized: return "hipErrorNotInitialized";
    case hipErrorDeinitialized: return "hipErrorDeinitialized";
    case hipErrorInvalidConfiguration: return "hipErrorInvalidConfiguration";
    case hipErrorInvalidPitchValue: return "hipErrorInvalidPitchValue";
    case hipErrorInvalidSymbol: return "hipErrorInvalidSymbol";
    case hipErrorInvalidDevicePointer: return "hipErrorInvalidDevicePointer";
    case hipErrorInvalidMemcpyDirection: return "hipErrorInvalidMemcpyDirection";
    case hipErrorInvalidDeviceFunction: return "hipErrorInvalidDeviceFunction";
    case hipErrorNoDevice: return "hipErrorNoDevice";
    case hipErrorInvalidDevice: return "hipErrorInvalidDevice";
    case hipErrorInvalidImage: return "hipErrorInvalidImage";
    case hipErrorInvalidContext: return "hipErrorInvalidContext";
    case hipErrorMapFailed: return "hipErrorMapFailed";
    case hipErrorInvalidHandle: return "hipErrorInvalidHandle";
    case hipErrorNotFound: return "hipErrorNotFound";
    case hipErrorNotReady: return "hipErrorNotReady";
    case hipErrorIllegalAddress: return "hipErrorIllegalAddress";
    case hipErrorLaunchOutOfResources: return "hipErrorLaunchOutOfResources";
    case hipErrorLaunchTimeOut: return "hipErrorLaunchTimeOut";
    case hipErrorPeerAccessAlreadyEnabled: return "hipErrorPeerAccessAlreadyEnabled";
    case hipErrorPeerAccessNotEnabled: return "hipErrorPeerAccessNotEnabled";
    case hipErrorLaunchFailure: return "hipErrorLaunchFailure";
    case hipErrorCooperativeLaunchTooLarge: return "hipErrorCooperativeLaunchTooLarge";
    case hipErrorNotSupported: return "hipErrorNotSupported";
    case hipErrorUnknown: return "hipErrorUnknown";
  }
  return "hipErrorUnknown";
}

const char* hipGetErrorString(hipError_t error) {
  switch (error) {
    case hipSuccess: return "no error";
    case hipErrorInvalidValue: return "invalid argument";
    case hipErrorOutOfMemory: return "out of memory";
    case hipErrorNotInitialized: return "initialization error";
    case hipErrorDeinitialized: return "driver shutting down";
    case hipErrorInvalidConfiguration: return "invalid configuration argument";
    case hipErrorInvalidPitchValue: return "invalid pitch argument";
    case hipErrorInvalidSymbol: return "invalid device symbol";
    case hipErrorInvalidDevicePointer: return "invalid device pointer";
    case hipErrorInvalidMemcpyDirection: return "invalid copy direction for memcpy";
    case hipErrorInvalidDeviceFunction: return "invalid device function";
    case hipErrorNoDevice: return "no ROCm-capable device is detected";
    case hipErrorInvalidDevice: return "invalid device ordinal";
    case hipErrorInvalidImage: return "device kernel image is invalid";
    case hipErrorInvalidContext: return "invalid device context";
    case hipErrorMapFailed: return "mapping of buffer object failed";
    case hipErrorInvalidHandle: return "invalid resource handle";
    case hipErrorNotFound: return "named symbol not found";
    case hipErrorNotReady: return "device not ready";
    case hipErrorIllegalAddress: return "an illegal memory access was encountered";
    case hipErrorLaunchOutOfResources: return "too many resources requested for launch";
    case hipErrorLaunchTimeOut: return "the launch timed out and was terminated";
    case hipErrorPeerAccessAlreadyEnabled: return "peer access is already enabled";
    case hipErrorPeerAccessNotEnabled: return "peer access has not been enabled";
    case hipErrorLaunchFailure: return "unspecified launch failure";
    case hipErrorCooperativeLaunchTooLarge: return "too many blocks in cooperative launch";
    case hipErrorNotSupported: return "operation not supported";
    case hipErrorUnknown: return "unknown error";
  }
  return "unknown error";
}

hipError_t hipDeviceSynchronize(void) {
  // Only an armed failure can make this fail.
  if (hipError_t e = injected_failure("hipDeviceSynchronize")) return record(e);
  return record(hipSuccess);  // launches complete before they return
}

// Returns success without touching the registry, streams, armed failures or the launch log.
hipError_t hipDeviceReset(void) { return record(hipSuccess); }

hipError_t hipMemsetAsync(void* dst, int value, size_t bytes, hipStream_t stream) {
  if (hipError_t e = injected_failure("hipMemsetAsync")) return record(e);
  // Order: armed failure, then stream, then pointer. Zero bytes with a null destination succeeds.
  if (!stream_valid(stream)) return record(hipErrorInvalidHandle);
  if (bytes && !dst) return record(hipErrorInvalidValue);
  if (bytes) std::memset(dst, value, bytes);
  return record(hipSuccess);
}

hipError_t hipMemsetD32(void* dst, int value, size_t count) {
  if (hipError_t e = injected_failure("hipMemsetD32")) return record(e);
  // `count` is in 32-bit ints, not bytes. There is no stream, so no stream check is made.
  if (count && !dst) return record(hipErrorInvalidValue);
  int* p = static_cast<int*>(dst);
  for (size_t i = 0; i < count; ++i) p[i] = value;
  return record(hipSuccess);
}

hipError_t hipMemcpy(void* dst, const void* src, size_t bytes, hipMemcpyKind kind) {
  if (hipError_t e = injected_failure("hipMemcpy")) return record(e);
  // The range check relies on the enum running from hipMemcpyHostToHost to hipMemcpyDefault. Every
  // valid kind copies the same way.
  if (kind < hipMemcpyHostToHost || kind > hipMemcpyDefault) return record(hipErrorInvalidMemcpyDirection);
  if (bytes && (!dst || !src)) return record(hipErrorInvalidValue);
  // memmove, so overlapping source and destination ranges are copied correctly.
  if (bytes) std::memmove(dst, src, bytes);
  return record(hipSuccess);
}

hipError_t hipMemcpyAsync(void* dst, const void* src, size_t bytes, hipMemcpyKind kind,
                          hipStream_t stream) {
  if (hipError_t e = injected_failure("hipMemcpyAsync")) return record(e);
  if (!stream_valid(stream)) return record(hipErrorInvalidHandle);
  if (kind < hipMemcpyHostToHost || kind > hipMemcpyDefault) return record(hipErrorInvalidMemcpyDirection);
  if (bytes && (!dst || !src)) return record(hipErrorInvalidValue);
  if (bytes) std::memmove(dst, src, bytes);
  return record(hipSuccess);
}

hipError_t hipStreamCreate(hipStream_t* stream) {
  if (hipError_t e = injected_failure("hipStreamCreate")) return record(e);
  if (!stream) return record(hipErrorInvalidValue);
  // A stream is an identity only: work completes when it is queued.
  hipStream_t s = reinterpret_cast<hipStream_t>(new char(0));
  Streams& m = streams();
  std::lock_guard<std::mutex> lock(m.mu);
  m.streams.insert(s);
  *stream = s;
  return record(hipSuccess);
}

hipError_t hipStreamDestroy(hipStream_t stream) {
  if (hipError_t e = injected_failure("hipStreamDestroy")) return record(e);
  // The default stream cannot be destroyed.
  if (!stream) return record(hipErrorInvalidHandle);
  Streams& m = streams();
  std::lock_guard<std::mutex> lock(m.mu);
  // erase returns 0 for a handle that is unknown or already destroyed, so a second destroy is
  // rejected before any delete.
  if (!m.streams.erase(stream)) return record(hipErrorInvalidHandle);
  delete reinterpret_cast<char*>(stream);
  return record(hipSuccess);
}

hipError_t hipStreamSynchronize(hipStream_t stream) {
  if (hipError_t e = injected_failure("hipStreamSynchronize")) return record(e);
  if (!stream_valid(stream)) return record(hipErrorInvalidHandle);
  return record(hipSuccess);
}

hipError_t hipLaunchKernel(const void* function, dim3 grid, dim3 block, void** args,
                           size_t shared_bytes, hipStream_t stream) {
  const KernelInfo* k = find_kernel(function);
  // An unregistered kernel, or one without an unpacker, is recorded here. Otherwise the unpacker's
  // own result is returned as it is.
  if (!k || !k->unpack) return record(hipErrorInvalidDeviceFunction);
  return k->unpack(function, grid, block, args, shared_bytes, stream, false);
}

hipError_t hipLaunchCooperativeKernel(const void* function, dim3 grid, dim3 block, void** args,
                                      unsigned int shared_bytes, hipStream_t stream) {
  const KernelInfo* k = find_kernel(function);
  if (!k || !k->unpack) return record(hipErrorInvalidDeviceFunction);
  return k->unpack(function, grid, block, args, shared_bytes, stream, true);
}

hipError_t hipFuncSetAttribute(const void* function, hipFuncAttribute attr, int value) {
  if (hipError_t e = injected_failure("hipFuncSetAttribute")) return record(e);
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  auto it = r.kernels.find(function);
  if (it == r.kernels.end()) return record(hipErrorInvalidDeviceFunction);
  // The value must lie in 0..sharedMemPerBlock. The carveout attribute is accepted and ignored,
  // and any other attribute is an invalid value. The entry is changed under the registry lock.
  if (attr == hipFuncAttributeMaxDynamicSharedMemorySize) {
    if (value < 0 || size_t(value) > device_properties(current_device_ref()).sharedMemPerBlock)
      return record(hipErrorInvalidValue);
    it->second.max_dynamic_shared = value;
  } else if (attr != hipFuncAttributePreferredSharedMemoryCarveout) {
    return record(hipErrorInvalidValue);
  }
  return record(hipSuccess);
}

hipError_t hipFuncGetAttributes(hipFuncAttributes* attr, const void* function) {
  if (hipError_t e = injected_failure("hipFuncGetAttributes")) return record(e);
  if (!attr) return record(hipErrorInvalidValue);
  const KernelInfo* k = find_kernel(function);
  if (!k) return record(hipErrorInvalidDeviceFunction);
  // Zeroed first, so numRegs stays 0 when the kernel's resources are unknown.
  std::memset(attr, 0, sizeof(*attr));
  const hipDeviceProp_t& p = device_properties(current_device_ref());
  const KernelResources* resources = k->resources();
  const int block_limit = k->block_limit();
  // The kernel's launch bound, capped by the device limit, when one is recorded; otherwise the
  // device limit.
  attr->maxThreadsPerBlock = block_limit > 0 ? std::min(block_limit, p.maxThreadsPerBlock) : p.maxThreadsPerBlock;
  attr->maxDynamicSharedSizeBytes = k->max_dynamic_shared;
  attr->sharedSizeBytes = k->static_shared();
  if (resources) attr->numRegs = resources->vgprs;
  return record(hipSuccess);
}

hipError_t hipOccupancyMaxActiveBlocksPerMultiprocessor(int* num_blocks, const void* function,
                                                        int block_size, size_t dyn_shared_bytes) {
  if (hipError_t e = injected_failure("hipOccupancyMaxActiveBlocksPerMultiprocessor")) return record(e);
  if (!num_blocks) return record(hipErrorInvalidValue);
  const KernelInfo* k = find_kernel(function);
  if (!k) return record(hipErrorInvalidDeviceFunction);
  const hipDeviceProp_t& p = device_properties(current_device_ref());
  // The block size must be 1..maxThreadsPerBlock. Occupancy counts dynamic plus static shared
  // memory, as launch() does.
  if (block_size <= 0 || block_size > p.maxThreadsPerBlock) return record(hipErrorInvalidValue);
  *num_blocks = blocks_per_cu(block_size, dyn_shared_bytes + k->static_shared(), k->resources());
  return record(hipSuccess);
}

}  // extern "C"
