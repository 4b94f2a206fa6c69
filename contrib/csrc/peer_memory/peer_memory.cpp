// Python module `dovrask`: peer memory and the halo exchange through it.
//
// The bound functions are the native ones of peer_memory_hip.hip, which
// check their arguments before they touch memory or launch.
#include <torch/extension.h>

#include "contrib/csrc/peer_memory/peer_memory_hip.h"

namespace pm = vorn::contrib::peer_memory;

PYBIND11_MODULE(dovrask, m) {
  // Views of raw memory and handle blobs reach Python through torch's own
  // types: without torch imported, returning the first one would crash the
  // interpreter.
  pybind11::module_::import("torch");
  m.def("allocate_raw", &pm::allocate_raw, "allocate_raw");
  m.def("free_raw", &pm::free_raw, "free_raw");
  m.def("zero", &pm::zero, "zero");
  m.def("get_raw_ipc_address", &pm::get_raw_ipc_address, "get_raw_ipc_address");
  m.def("get_raw_peers", &pm::get_raw_peers, "get_raw_peers");
  m.def("blob_view_half", &pm::blob_view_half, "blob_view_half");
  m.def("blob_view_float", &pm::blob_view_float, "blob_view_float");
  m.def("blob_view_int", &pm::blob_view_int, "blob_view_int");
  m.def("push_pull_halos_1d", &pm::push_pull_halos_1d, "push_pull_halos_1d");
}
