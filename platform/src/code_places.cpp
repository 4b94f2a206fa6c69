// Host platform layer: naming a place in the code, for reports.
#include <dlfcn.h>

#include <cstdio>
#include <string>
#include <vector>

#include "internal.h"

namespace hiphost {

// Names the code at a return address by asking addr2line for each inlined frame's function and
// file:line, joined innermost first; if that yields nothing, it falls back to the nearest symbol
// or the object file's name.
std::string code_place(uintptr_t return_address) {
  Dl_info info;
  if (return_address == 0 || dladdr(reinterpret_cast<void*>(return_address), &info) == 0 || !info.dli_fname)
    return "an unknown place";
  // One is subtracted so the address falls inside the call instruction, not after it, and the
  // offset is taken from the object's load base.
  const uintptr_t offset = return_address - 1 - reinterpret_cast<uintptr_t>(info.dli_fbase);
  char command[4096];
  std::snprintf(command, sizeof command, "addr2line -f -C -i -e '%s' 0x%lx 2>/dev/null",
                info.dli_fname, static_cast<unsigned long>(offset));
  std::string out;
  if (FILE* p = popen(command, "r")) {
    char line[1024];
    std::vector<std::string> lines;
    while (std::fgets(line, sizeof line, p)) {
      std::string text(line);
      while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
      // Drops the discriminator suffix that addr2line appends to some file:line lines.
      const size_t discriminator = text.find(" (discriminator");
      if (discriminator != std::string::npos) text.erase(discriminator);
      lines.push_back(text);
    }
    pclose(p);
    // Pairs of function and file:line, innermost first.
    for (size_t i = 0; i + 1 < lines.size(); i += 2) {
      if (!out.empty()) out += "\n      inlined into ";
      out += lines[i];
      if (lines[i + 1].compare(0, 2, "??") != 0) out += " at " + lines[i + 1];  // without line tables
    }
  }
  // The symbol name is null when no symbol covers the address.
  if (out.empty()) out = std::string(info.dli_sname ? info.dli_sname : info.dli_fname);
  return out;
}

}  // namespace hiphost
