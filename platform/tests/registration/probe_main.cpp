// registration_probe [--library PATH] [--chdir DIR]: opens the library (as
// given, maybe relative), changes directory, then checks its own kernels
// and the library's.  Exits with the number of failed checks.
#include <dlfcn.h>
#include <unistd.h>

#include <cstring>

#include "probe_checks.h"

namespace registration_probe {
// extern template: these two instantiations are not emitted here, so the kernels used are the
// instantiations the program links against.
extern template __global__ void shape_template_kernel<128>(int*);
extern template __global__ void shape_template_kernel<192>(int*);
__global__ void plain_after_template_kernel(int* out);
__global__ void plain_before_template_kernel(int* out);
}  // namespace registration_probe

namespace {

// Each thread copies its tile slot to out before writing 0 to it, so out shows what shared memory
// held when the block started; check_shared_and_name expects the logged name to be plain
// program_shared_kernel.
__global__ void program_shared_kernel(int* out) {
  __shared__ int tile[64];
  out[threadIdx.x] = tile[threadIdx.x];
  tile[threadIdx.x] = 0;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace registration_probe;
  const char* library = nullptr;
  const char* directory = nullptr;
  // Arguments are read in pairs: an unknown flag is skipped, a lone trailing argument is ignored
  // and a repeated flag keeps its last value.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--library") == 0) library = argv[i + 1];
    if (std::strcmp(argv[i], "--chdir") == 0) directory = argv[i + 1];
  }
  // RTLD_NOW resolves every symbol at open, so an unresolved one fails here with dlerror's text.
  void* handle = library ? dlopen(library, RTLD_NOW) : nullptr;
  if (library && !handle) return failed("library", dlerror());
  if (directory && chdir(directory) != 0) return failed("chdir", directory);
  int failures = check_bound("template first", shape_template_kernel<128>, 128) +
                 check_bound("plain after a template", plain_after_template_kernel, 256) +
                 check_bound("plain before a template", plain_before_template_kernel, 320) +
                 check_bound("template later", shape_template_kernel<192>, 192) +
                 check_shared_and_name("program", program_shared_kernel, "program_shared_kernel");
  if (handle) {
    // The library's entry returns its own failure count; without it, one failure is counted.
    auto checks = reinterpret_cast<int (*)()>(dlsym(handle, "registration_probe_library_checks"));
    failures += checks ? checks() : failed("library", "no checks");
  }
  return failures;
}
