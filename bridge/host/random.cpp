// The PyTorch bridge, host face: the device generators and fused dropout.
//
// A CPU build of PyTorch has no GPU generator, so the bridge keeps one
// Philox state (seed, offset) per device here, in the library every module
// links; a reservation draws from the current device's (after the entry
// point's guard, its tensors' device), and never moves another device's
// offset.  The states follow PyTorch's seeding as its GPU generators would:
//
// - torch.manual_seed(s), torch.seed() and torch.cuda.manual_seed_all(s)
//   seed every device; torch.cuda.manual_seed(s) seeds one.  Reseeding sets
//   a device's offset to 0, even when the seed is the one it had.
// - With no GPU initialised (here, never), torch.cuda queues these calls in
//   torch.cuda._lazy_seed_tracker: the latest every-device call and the
//   latest one-device call (each a new (callback, traceback) record, whose
//   callback closes over `seed`), and `call_order`, the two by age, which
//   PyTorch replays at initialisation.  A reservation looks at the records:
//   a new one is applied as that replay would apply it (the older first).
// - A one-device call's callback seeds the device current when it runs,
//   that is when torch.cuda initialises, and choosing a device through
//   torch.cuda initialises it first: a program that seeds before
//   initialising seeds the device it starts on, device 0.  Here torch.cuda
//   never initialises, so torch.cuda.manual_seed seeds device 0.
// - torch.cuda.seed() and seed_all() are queued as plain calls, not
//   records: they do not reach these states.
// - Seeding the CPU generator alone from C++ (at::manual_seed) leaves no
//   record: a change of the CPU default generator's seed reseeds every
//   device too.
// - Before any of that every device's seed is the CPU default generator's.
//
// The states' mutex is held only over the states (never across a Python or
// runtime call), so a fork may take it (fork.cpp); the look at torch.cuda's
// queue holds the GIL, and takes the mutex inside it, never the other way.
#include <Python.h>

#include <ATen/AccumulateType.h>
#include <ATen/CPUGeneratorImpl.h>
#include <ATen/Dispatch.h>
#include <ATen/Parallel.h>
#include <ATen/ops/empty.h>
#include <hip/hip_runtime.h>
#include <rocrand/rocrand_kernel.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <vector>

#include "bridge/host/host_locks.h"
#include "bridge/torch_hip.h"

namespace torch_hip {
namespace {

struct PhiloxState {
  uint64_t seed = 0;
  uint64_t offset = 0;
};

struct DeviceGenerators {
  std::mutex mu;
  bool started = false;
  // The seed of the last seeding of every device, where a device first
  // used starts; devices never used yet have no state.
  uint64_t every_device_seed = 0;
  std::vector<PhiloxState> by_device;
  uint64_t cpu_seed_seen = 0;  // the CPU generator's seed at the last reservation
  // The records last applied, as strong references (taken and dropped with
  // the GIL held), so that their identities stay meaningful.
  PyObject* every_device_record = nullptr;
  PyObject* one_device_record = nullptr;

  PhiloxState& of_device(size_t device) {
    if (by_device.size() <= device) by_device.resize(device + 1, PhiloxState{every_device_seed, 0});
    return by_device[device];
  }
  void seed_every_device(uint64_t seed) {
    every_device_seed = seed;
    for (PhiloxState& s : by_device) s = PhiloxState{seed, 0};
  }
  void seed_device(size_t device, uint64_t seed) { of_device(device) = PhiloxState{seed, 0}; }
};

DeviceGenerators& generators() {
  static DeviceGenerators* g = new DeviceGenerators();  // outlives every module
  return *g;
}

// The seed a queued seeding call carries: its callback closes over `seed`.
bool record_seed(PyObject* record, uint64_t* seed) {
  bool found = false;
  PyObject* callback = PyTuple_Check(record) && PyTuple_Size(record) > 0
                           ? PyTuple_GetItem(record, 0)  // borrowed
                           : nullptr;
  if (callback == nullptr || !PyFunction_Check(callback)) return false;
  PyObject* closure = PyFunction_GetClosure(callback);  // borrowed
  PyObject* code = PyFunction_GetCode(callback);        // borrowed
  PyObject* names = code ? PyObject_GetAttrString(code, "co_freevars") : nullptr;
  if (closure && names && PyTuple_Check(names) && PyTuple_Check(closure)) {
    for (Py_ssize_t i = 0; i < PyTuple_Size(names) && i < PyTuple_Size(closure); ++i) {
      PyObject* name = PyTuple_GetItem(names, i);
      if (!PyUnicode_Check(name) || PyUnicode_CompareWithASCIIString(name, "seed") != 0) continue;
      PyObject* value = PyCell_Get(PyTuple_GetItem(closure, i));  // new reference
      if (value && PyLong_Check(value)) {
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(value, &overflow);
        if (!overflow && v >= 0) {
          *seed = static_cast<uint64_t>(v);
          found = true;
        } else if (overflow > 0) {
          const unsigned long long u = PyLong_AsUnsignedLongLong(value);
          if (!PyErr_Occurred()) {
            *seed = u;
            found = true;
          }
        }
      }
      Py_XDECREF(value);
      break;
    }
  }
  Py_XDECREF(names);
  PyErr_Clear();
  return found;
}

// torch.cuda's queued seeding records (new references, null where there is
// none), found without importing anything; the GIL is held.
struct SeedRecords {
  PyObject* every_device = nullptr;
  PyObject* one_device = nullptr;
  bool one_device_latest = false;  // the one-device call came after the every-device call
};

SeedRecords seed_records() {
  SeedRecords records;
  PyObject* name = PyUnicode_FromString("torch.cuda");
  PyObject* module = name ? PyImport_GetModule(name) : nullptr;
  Py_XDECREF(name);
  PyObject* tracker = module ? PyObject_GetAttrString(module, "_lazy_seed_tracker") : nullptr;
  auto record = [&](const char* attribute) -> PyObject* {
    PyObject* r = tracker ? PyObject_GetAttrString(tracker, attribute) : nullptr;
    if (r == Py_None) Py_CLEAR(r);
    return r;
  };
  records.every_device = record("manual_seed_all_cb");
  records.one_device = record("manual_seed_cb");
  PyObject* order = tracker ? PyObject_GetAttrString(tracker, "call_order") : nullptr;
  if (order && PyList_Check(order) && PyList_Size(order) > 0) {
    PyObject* latest = PyList_GetItem(order, PyList_Size(order) - 1);  // borrowed
    records.one_device_latest = latest != nullptr && latest == records.one_device;
  }
  Py_XDECREF(order);
  Py_XDECREF(tracker);
  Py_XDECREF(module);
  PyErr_Clear();
  return records;
}

uint64_t cpu_seed() {
  at::Generator cpu = at::detail::getDefaultCPUGenerator();
  std::lock_guard<std::mutex> lock(cpu.mutex());
  return cpu.current_seed();
}

}  // namespace

std::mutex& host_locks::generators_mutex() { return generators().mu; }

std::pair<uint64_t, uint64_t> philox_engine_inputs(uint64_t increment) {
  // The mutex is never held across a runtime or Python call.  The GIL is
  // held from the look at the records until they are applied, so that the
  // looks of several threads keep the order of the program's seeding calls.
  const size_t device = static_cast<size_t>(current_device());
  const uint64_t cpu = cpu_seed();
  DeviceGenerators& g = generators();
  const bool python = Py_IsInitialized();
  PyGILState_STATE gil{};
  SeedRecords records;
  if (python) {
    gil = PyGILState_Ensure();
    records = seed_records();
  }
  bool every_device_new = false;
  bool one_device_new = false;
  {
    std::lock_guard<std::mutex> lock(g.mu);
    every_device_new = records.every_device && records.every_device != g.every_device_record;
    one_device_new = records.one_device && records.one_device != g.one_device_record;
  }
  // The seeds of new records (the CPU generator's where a record's cannot be read).
  uint64_t every_device_seed = cpu;
  uint64_t one_device_seed = cpu;
  if (every_device_new) record_seed(records.every_device, &every_device_seed);
  if (one_device_new) record_seed(records.one_device, &one_device_seed);

  std::pair<uint64_t, uint64_t> inputs;
  {
    std::lock_guard<std::mutex> lock(g.mu);
    // Applied once, by whichever thread gets here first.
    every_device_new = every_device_new && records.every_device != g.every_device_record;
    one_device_new = one_device_new && records.one_device != g.one_device_record;
    if (!g.started || (!every_device_new && !one_device_new && cpu != g.cpu_seed_seen)) {
      g.seed_every_device(cpu);
      g.started = true;
    }
    g.cpu_seed_seen = cpu;
    // As PyTorch replays the two, the older first: an every-device call
    // after the one-device call overrides it.
    if (every_device_new && one_device_new && !records.one_device_latest) {
      g.seed_every_device(every_device_seed);
    } else {
      if (every_device_new) g.seed_every_device(every_device_seed);
      if (one_device_new) g.seed_device(0, one_device_seed);
    }
    if (every_device_new) std::swap(g.every_device_record, records.every_device);
    if (one_device_new) std::swap(g.one_device_record, records.one_device);

    PhiloxState& state = g.of_device(device);
    increment = ((increment + 3) / 4) * 4;
    inputs = std::make_pair(state.seed, state.offset);
    state.offset += increment;
  }
  if (python) {
    // The references not kept: this look's, or the records they replace.
    Py_XDECREF(records.every_device);
    Py_XDECREF(records.one_device);
    PyGILState_Release(gil);
  }
  return inputs;
}

at::PhiloxCudaState philox_cuda_state(uint64_t increment) {
  const std::pair<uint64_t, uint64_t> inputs = philox_engine_inputs(increment);
  return at::PhiloxCudaState(inputs.first, inputs.second);
}

// Fused dropout as PyTorch's GPU operator lays it out: 256-thread blocks,
// as many as the device holds at once (at most one per 256 elements), each
// thread striding over the elements four at a time with one Philox4x32-10
// draw (rocRAND's, from (seed, thread index, offset)) per four elements;
// a word w gives u = w * 2^-32 + 2^-32 in (0, 1], the element is kept when
// u <= keep_prob.
std::tuple<at::Tensor, at::Tensor> fused_dropout(const at::Tensor& self, double keep_prob) {
  TORCH_CHECK(keep_prob > 0 && keep_prob <= 1,
              "fused_dropout: the keep probability must lie in (0, 1], got ", keep_prob);
  TORCH_CHECK(self.is_floating_point(), "fused_dropout: expected a floating-point tensor, got ",
              self.scalar_type());
  const at::Tensor src = self.contiguous();
  at::Tensor out = at::empty(src.sizes(), src.options());
  at::Tensor mask = at::empty(src.sizes(), src.options().dtype(at::kByte));
  const int64_t n = src.numel();
  if (n == 0) return std::make_tuple(out, mask);

  const hipDeviceProp_t* props = current_device_properties();
  const int64_t block = 256;
  const int64_t blocks_max =
      std::max<int64_t>(1, int64_t(props->maxThreadsPerMultiProcessor / block) *
                               props->multiProcessorCount);
  const int64_t grid = std::min(blocks_max, (n + block - 1) / block);
  const int64_t threads = grid * block;
  const uint64_t increment = ((n - 1) / (threads * 4) + 1) * 4;
  const std::pair<uint64_t, uint64_t> inputs = philox_engine_inputs(increment);
  const int64_t rounded = ((n - 1) / (threads * 4) + 1) * threads * 4;
  uint8_t* mask_data = mask.data_ptr<uint8_t>();

  AT_DISPATCH_FLOATING_TYPES_AND2(at::kHalf, at::kBFloat16, src.scalar_type(), "fused_dropout", [&] {
    using acc_t = at::acc_type<scalar_t, false>;
    const scalar_t* in = src.data_ptr<scalar_t>();
    scalar_t* result = out.data_ptr<scalar_t>();
    const acc_t scale = acc_t(1) / static_cast<acc_t>(keep_prob);
    const float keep = static_cast<float>(keep_prob);
    at::parallel_for(0, threads, 64, [&](int64_t first, int64_t last) {
      for (int64_t t = first; t < last; ++t) {
        rocrand_state_philox4x32_10 state;
        rocrand_init(inputs.first, static_cast<unsigned long long>(t), inputs.second, &state);
        for (int64_t base = t; base < rounded; base += threads * 4) {
          const uint4 words = rocrand4(&state);
          const uint32_t w[4] = {words.x, words.y, words.z, words.w};
          for (int k = 0; k < 4; ++k) {
            const int64_t e = base + k * threads;
            if (e >= n) continue;
            const float u = std::fma(static_cast<float>(w[k]), 0x1p-32f, 0x1p-32f);
            const bool kept = u <= keep;
            result[e] = static_cast<scalar_t>(static_cast<acc_t>(in[e]) * acc_t(kept ? 1 : 0) * scale);
            mask_data[e] = kept ? 1 : 0;
          }
        }
      }
    });
  });
  return std::make_tuple(out, mask);
}

}  // namespace torch_hip
