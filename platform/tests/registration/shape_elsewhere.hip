// A unit that instantiates the kernel templates the others instantiate too.
// Linked first, its copies are the ones the program keeps.
#include "probe_checks.h"

namespace registration_probe {
template __global__ void shape_template_kernel<128>(int*);
template __global__ void shape_template_kernel<192>(int*);
}  // namespace registration_probe
