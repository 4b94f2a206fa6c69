// Python module `ruvatte`: collective unique ids, communicators and the
// left/right halo exchange (nccl_p2p_hip.hip).
#include <torch/extension.h>

#include "contrib/csrc/nccl_p2p/nccl_p2p.h"

namespace p2p = vorn::contrib::nccl_p2p;

PYBIND11_MODULE(ruvatte, m) {
  // Tensors reach Python through torch's own types: without torch imported,
  // returning the first one would crash the interpreter.
  pybind11::module_::import("torch");
  m.def("get_unique_nccl_id", &p2p::get_unique_nccl_id, "get_unique_nccl_id");
  m.def("init_nccl_comm", &p2p::init_nccl_comm, "init_nccl_comm");
  m.def("left_right_halo_exchange_inplace", &p2p::left_right_halo_exchange_inplace,
        "left_right_halo_exchange_inplace");
  m.def("left_right_halo_exchange", &p2p::left_right_halo_exchange, "left_right_halo_exchange");
  m.def("add_delay", &p2p::add_delay, "add_delay");
}
