// Test-only module `tuvo_testing`: raw device memory and memory handles for
// the exchange buffers of the multi-process tests, and the group-exchange
// probe kernel (exchange_probe.hip).
#include <torch/extension.h>

#include <cstring>
#include <string>

#include "tests/tuvo/exchange_probe.h"

namespace {

// Reading the last error also clears it, so a failure reported here does not resurface at a later,
// unrelated check.
void check(hipError_t status, const char* what) {
  (void)hipGetLastError();
  TORCH_CHECK(status == hipSuccess, what, ": ", hipGetErrorString(status));
}

// Fine-grained by default: the group's kernels poll what the partners write.
int64_t allocate(int64_t bytes, bool fine_grained) {
  void* p = nullptr;
  // Returns the raw address as an integer so Python can store it, pass it to other calls and free
  // it with release.
  check(hipExtMallocWithFlags(&p, size_t(bytes), fine_grained ? hipDeviceMallocFinegrained : hipDeviceMallocDefault),
        "hipExtMallocWithFlags");
  // The memory is zero-filled before use because the probe kernel expects its barrier counters to
  // start at zero.
  check(hipMemset(p, 0, size_t(bytes)), "hipMemset");
  return reinterpret_cast<int64_t>(p);
}

void release(int64_t address) { check(hipFree(reinterpret_cast<void*>(address)), "hipFree"); }

torch::Tensor ipc_handle(int64_t address) {
  hipIpcMemHandle_t h;
  check(hipIpcGetMemHandle(&h, reinterpret_cast<void*>(address)), "hipIpcGetMemHandle");
  torch::Tensor blob = torch::empty({64}, torch::kUInt8);
  // The handle's 64 reserved bytes go into a CPU uint8 tensor, so another process can receive them
  // and open the same memory.
  std::memcpy(blob.data_ptr(), h.reserved, 64);
  return blob;
}

// pybind11 wraps the returned void* as a capsule, and address turns such a capsule back into the
// integer form.
void* capsule(int64_t address) { return reinterpret_cast<void*>(address); }
int64_t address(void* p) { return reinterpret_cast<int64_t>(p); }

py::bytes read_memory(int64_t address, int64_t bytes) {
  std::string s(size_t(bytes), '\0');
  // The copy is synchronous and reads exactly bytes bytes, so the range must lie inside one
  // allocation.
  check(hipMemcpy(&s[0], reinterpret_cast<void*>(address), size_t(bytes), hipMemcpyDeviceToHost),
        "hipMemcpy");
  return py::bytes(s);
}

void write_memory(int64_t address, const std::string& data) {
  check(hipMemcpy(reinterpret_cast<void*>(address), data.data(), data.size(), hipMemcpyHostToDevice),
        "hipMemcpy");
}

void exchange_probe(std::vector<torch::Tensor> buffers, torch::Tensor counters, torch::Tensor out,
                    int stages, int column_blocks, std::vector<int> channel_blocks, int calls,
                    int first_generation, int base_count, bool welford, int columns,
                    int hold_call) {
  // Value-initialisation leaves the unused buffer slots null when fewer than 8 ranks are given.
  ExchangeProbeParams p{};
  // The upper bound of 8 matches the fixed buffers array in ExchangeProbeParams.
  TORCH_CHECK(buffers.size() >= 1 && buffers.size() <= 8, "1 to 8 buffers");
  TORCH_CHECK(channel_blocks.size() == 2, "channel blocks of the even and the odd calls");
  for (size_t i = 0; i < buffers.size(); ++i) p.buffers[i] = buffers[i].data_ptr();
  // data_ptr<int> and data_ptr<float> reject counters or out tensors that are not int32 and
  // float32.
  p.counters = counters.data_ptr<int>();
  p.out = out.data_ptr<float>();
  p.ranks = int(buffers.size());
  p.stages = stages;
  p.columns = columns;
  p.column_blocks = column_blocks;
  p.channel_blocks[0] = channel_blocks[0];
  p.channel_blocks[1] = channel_blocks[1];
  p.calls = calls;
  p.first_generation = first_generation;
  p.base_count = base_count;
  p.hold_call = hold_call;
  check(launch_exchange_probe(p, welford), "exchange probe launch");
}

}  // namespace

PYBIND11_MODULE(tuvo_testing, m) {
  m.def("allocate", &allocate, py::arg("bytes"), py::arg("fine_grained") = true);
  m.def("release", &release);
  m.def("ipc_handle", &ipc_handle);
  m.def("capsule", &capsule);
  m.def("address", &address);
  m.def("read", &read_memory);
  m.def("write", &write_memory);
  // The default hold_call of -1 turns the hold off, since it only applies when the value is 0 or
  // more.
  m.def("exchange_probe", &exchange_probe, py::arg("buffers"), py::arg("counters"), py::arg("out"),
        py::arg("stages"), py::arg("column_blocks"), py::arg("channel_blocks"), py::arg("calls"),
        py::arg("first_generation"), py::arg("base_count"), py::arg("welford"),
        py::arg("columns") = 1, py::arg("hold_call") = -1);
}
