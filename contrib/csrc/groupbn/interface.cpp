// Python module `tuvo`: NHWC group batch norm, its occupancy queries and the
// exchange-buffer helpers.  Every function is bound under its name, with its
// name as docstring (the training and backward calls add what a caller of a
// group must know about its exchange buffers and ordinary launches);
// arguments are positional.
#include <torch/extension.h>

#include <string>

#include "contrib/csrc/groupbn/groupbn.h"

namespace {

// The training and backward calls: the name, then the notes on exchange
// buffers and on launches.
constexpr const char* kBufferNote =
    "\n\nWith group_size > 1, own_buffer and peer_buffer_1..3 must be fine-grained device "
    "memory of get_buffer_size(log2(group_size)) bytes each: dovrask.allocate_raw's (or "
    "hipExtMallocWithFlags with hipDeviceMallocFinegrained), the partners' opened through "
    "get_remote_data_ptr. The kernels poll them while the partner GPUs write them, and a GPU "
    "sees another GPU's writes to coarse-grained memory (hipMalloc's, PyTorch's tensors) only "
    "at kernel boundaries. The runtime does not report the kind of device memory, so this is "
    "not checked: the size is.";
constexpr const char* kLaunchNote =
    "\n\nThe blocks of a grid column wait for each other, and with group_size > 1 "
    "for the other GPUs of the group. cooperative=True launches cooperatively: the runtime "
    "makes every block resident or refuses the launch. An ordinary launch "
    "(cooperative=False) has no co-residency promise: it is refused when the grid exceeds "
    "what the device holds, but a kernel on another stream that holds compute units can "
    "still leave blocks unscheduled while their column waits, and in a group that wait "
    "spans GPUs. Launch a group cooperatively.";

std::string with_group_notes(const char* name) {
  return std::string(name) + kBufferNote + kLaunchNote;
}

}  // namespace

PYBIND11_MODULE(tuvo, m) {
  m.def("get_buffer_size", &get_buffer_size, "get_buffer_size");
  m.def("get_data_ptr", &get_data_ptr, "get_data_ptr");
  m.def("get_remote_data_ptr", &get_remote_data_ptr, "get_remote_data_ptr");
  m.def("close_remote_data", &close_remote_data, "close_remote_data");

  m.def("bn_fwd_nhwc", &nhwc_bn_fwd_train, with_group_notes("bn_fwd_nhwc").c_str());
  m.def("bn_fwd_eval_nhwc", &nhwc_bn_fwd_eval, "bn_fwd_eval_nhwc");
  m.def("bn_bwd_nhwc", &nhwc_bn_bwd, with_group_notes("bn_bwd_nhwc").c_str());
  m.def("bn_fwd_nhwc_occupancy", &nhwc_bn_fwd_occupancy, "bn_fwd_nhwc_occupancy");
  m.def("bn_bwd_nhwc_occupancy", &nhwc_bn_bwd_occupancy, "bn_bwd_nhwc_occupancy");

  m.def("bn_addrelu_fwd_nhwc", &nhwc_bn_addrelu_fwd_train, with_group_notes("bn_addrelu_fwd_nhwc").c_str());
  m.def("bn_addrelu_fwd_eval_nhwc", &nhwc_bn_addrelu_fwd_eval, "bn_addrelu_fwd_eval_nhwc");
  m.def("bn_addrelu_bwd_nhwc", &nhwc_bn_addrelu_bwd, with_group_notes("bn_addrelu_bwd_nhwc").c_str());
  m.def("bn_addrelu_fwd_nhwc_occupancy", &nhwc_bn_addrelu_fwd_occupancy,
        "bn_addrelu_fwd_nhwc_occupancy");
  m.def("bn_addrelu_bwd_nhwc_occupancy", &nhwc_bn_addrelu_bwd_occupancy,
        "bn_addrelu_bwd_nhwc_occupancy");
}
