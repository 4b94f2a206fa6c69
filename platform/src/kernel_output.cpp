// Host platform layer: where the lines that kernels print go.
//
// Kernels print with printf, as device code does, and HIP hands their lines
// to the host's standard output as whole lines.  Here a kernel's printf
// writes to standard output directly, so standard output is line-buffered:
// every complete line is out at once, in order with the launches, and the
// last line of a kernel that gives up and aborts the process is not lost.
#include <cstdio>

namespace hiphost {
namespace {

struct LineBufferedOutput {
  LineBufferedOutput() { std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ); }
};
const LineBufferedOutput line_buffered_output;

}  // namespace
}  // namespace hiphost
