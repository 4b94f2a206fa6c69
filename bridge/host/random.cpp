// The PyTorch bridge, host face: the device generators and fused dropout.
//
// A CPU build of PyTorch has no GPU generator, so the bridge keeps one
// Philox state (seed, offset) per device here, in the library every module
// links; a reservation draws from the current device's (after the entry
// point's guard, its tensors' device), and never moves another device's
// offset.  A device's stream starts (its offset 0, even when the seed is
// the one it had) at its first use and at the seedings below, and at
// nothing else.
//
// In a Python process the states follow the seeding calls PyTorch applies to
// its GPU generators, and only those:
//
// - torch.manual_seed(s), torch.seed() and torch.cuda.manual_seed_all(s)
//   seed every device; torch.cuda.manual_seed(s) seeds one.
// - With no GPU initialised (here, never), torch.cuda queues these calls in
//   torch.cuda._lazy_seed_tracker: the latest every-device call and the
//   latest one-device call (each a new (callback, traceback) record, whose
//   callback closes over `seed`), and `call_order`, the two by age, which
//   PyTorch replays at initialisation.  A reservation looks at the records:
//   a new one is applied as that replay would apply it (the older first; a
//   one-device call older than the every-device call is overridden by it).
// - A one-device call's callback seeds the device current when it runs,
//   that is when torch.cuda initialises, and choosing a device through
//   torch.cuda initialises it first: a program that seeds before
//   initialising seeds the device it starts on, device 0.  Here torch.cuda
//   never initialises, so torch.cuda.manual_seed seeds device 0.
// - A seed is read as PyTorch's generators read it: v in [-2**63, 2**64),
//   a negative one as 2**64 + v.  A record whose seed lies outside (which
//   the replay would refuse) is not applied: the reservation raises, naming
//   the call and the seed, until a later seeding call overrides it.
// - A device first used before any every-device seeding starts at PyTorch's
//   default seed (c10::default_rng_seed_val), as a GPU's default generator
//   does.
// - The CPU generator is never read: setting or restoring its state
//   (torch.set_rng_state, leaving torch.random.fork_rng,
//   torch.default_generator.manual_seed) leaves every device's stream where
//   it is.  torch.cuda.seed() and seed_all() are queued as plain calls, not
//   records: they do not reach these states.
//
// In a program without Python, every device starts at the CPU default
// generator's seed at its first use, and a change of that seed
// (at::manual_seed) reseeds every device at the next reservation.  The
// seed is read under that generator's mutex, which the fork handler then
// takes too (fork.cpp).
//
// The states' mutex is held only over the states (never across a Python or
// runtime call, nor with another lock), so a fork may take it (fork.cpp); the
// look at torch.cuda's queue holds the GIL, and takes the mutex inside it,
// never the other way.
#include <Python.h>

#include <ATen/AccumulateType.h>
#include <ATen/CPUGeneratorImpl.h>
#include <ATen/Dispatch.h>
#include <ATen/Parallel.h>
#include <ATen/ops/empty.h>
#include <c10/core/GeneratorImpl.h>
#include <hip/hip_runtime.h>
#include <rocrand/rocrand_kernel.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <string>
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
  // The seed of the last seeding of every device, where a device first
  // used starts; devices never used yet have no state.
  uint64_t every_device_seed = c10::default_rng_seed_val;
  std::vector<PhiloxState> by_device;
  // Without Python: whether a reservation has been made, and the CPU
  // generator's seed at the last one.
  bool started = false;
  uint64_t cpu_seed_seen = 0;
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
  // `increment` values per thread, rounded up to a multiple of 4.
  std::pair<uint64_t, uint64_t> reserve(size_t device, uint64_t increment) {
    PhiloxState& state = of_device(device);
    const std::pair<uint64_t, uint64_t> inputs(state.seed, state.offset);
    state.offset += ((increment + 3) / 4) * 4;
    return inputs;
  }
};

DeviceGenerators& generators() {
  static DeviceGenerators* g = new DeviceGenerators();  // outlives every module
  return *g;
}

// A Python int as PyTorch's generators take a seed: v in [-2**63, 2**64),
// a negative one as 2**64 + v; false for any other value.
bool seed_of_int(PyObject* value, uint64_t* seed) {
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(value, &overflow);
  if (overflow == 0 && !(v == -1 && PyErr_Occurred())) {
    *seed = static_cast<uint64_t>(v);  // modulo 2**64
    return true;
  }
  if (overflow > 0) {
    const unsigned long long u = PyLong_AsUnsignedLongLong(value);
    if (!PyErr_Occurred()) {
      *seed = u;
      return true;
    }
  }
  PyErr_Clear();
  return false;
}

// The seed a queued seeding call carries (its callback closes over `seed`),
// or, where it cannot be taken, why: the GIL is held.
bool record_seed(PyObject* record, const char* call, uint64_t* seed, std::string* error) {
  PyObject* value = nullptr;  // new reference
  PyObject* callback = PyTuple_Check(record) && PyTuple_Size(record) > 0
                           ? PyTuple_GetItem(record, 0)  // borrowed
                           : nullptr;
  if (callback != nullptr && PyFunction_Check(callback)) {
    PyObject* closure = PyFunction_GetClosure(callback);  // borrowed
    PyObject* code = PyFunction_GetCode(callback);        // borrowed
    PyObject* names = code ? PyObject_GetAttrString(code, "co_freevars") : nullptr;
    if (closure && names && PyTuple_Check(names) && PyTuple_Check(closure)) {
      for (Py_ssize_t i = 0; i < PyTuple_Size(names) && i < PyTuple_Size(closure); ++i) {
        PyObject* name = PyTuple_GetItem(names, i);
        if (PyUnicode_Check(name) && PyUnicode_CompareWithASCIIString(name, "seed") == 0) {
          value = PyCell_Get(PyTuple_GetItem(closure, i));
          break;
        }
      }
    }
    Py_XDECREF(names);
  }
  PyErr_Clear();
  bool found = false;
  if (value == nullptr || !PyLong_Check(value)) {
    *error = std::string(call) +
             ": its record in torch.cuda._lazy_seed_tracker holds no integer seed that the "
             "device generators can read";
  } else if (seed_of_int(value, seed)) {
    found = true;
  } else {
    PyObject* text = PyObject_Str(value);
    const char* digits = text ? PyUnicode_AsUTF8(text) : nullptr;
    *error = std::string(call) + "(" + (digits ? digits : "?") +
             "): the seed lies outside [-2**63, 2**64), which PyTorch's generators refuse";
    Py_XDECREF(text);
    PyErr_Clear();
  }
  Py_XDECREF(value);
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

// Without Python: every device follows the CPU default generator's seed,
// read under that generator's mutex (and released before the states' is
// taken).
std::pair<uint64_t, uint64_t> reserve_following_cpu_seed(size_t device, uint64_t increment) {
  uint64_t cpu = 0;
  {
    c10::GeneratorImpl* generator = at::detail::getDefaultCPUGenerator().unsafeGetGeneratorImpl();
    std::lock_guard<std::mutex> lock(generator->mutex_);
    cpu = generator->current_seed();
  }
  DeviceGenerators& g = generators();
  std::lock_guard<std::mutex> lock(g.mu);
  if (!g.started || cpu != g.cpu_seed_seen) g.seed_every_device(cpu);
  g.started = true;
  g.cpu_seed_seen = cpu;
  return g.reserve(device, increment);
}

// With Python: the states follow torch.cuda's seeding records alone.  The
// GIL is held from the look at the records until they are applied, so that
// the looks of several threads keep the order of the program's seeding
// calls.
std::pair<uint64_t, uint64_t> reserve_following_seeding_calls(size_t device, uint64_t increment) {
  DeviceGenerators& g = generators();
  const PyGILState_STATE gil = PyGILState_Ensure();
  SeedRecords records = seed_records();
  bool every_device_new = false;
  bool one_device_new = false;
  {
    std::lock_guard<std::mutex> lock(g.mu);
    every_device_new = records.every_device && records.every_device != g.every_device_record;
    one_device_new = records.one_device && records.one_device != g.one_device_record;
  }
  // The seeds of the records that take effect: a one-device call older than
  // a new every-device call is overridden by it, as PyTorch's replay would.
  const bool one_device_overridden = every_device_new && !records.one_device_latest;
  uint64_t every_device_seed = 0;
  uint64_t one_device_seed = 0;
  std::string error;
  if (every_device_new) {
    record_seed(records.every_device, "torch.cuda.manual_seed_all", &every_device_seed, &error);
  }
  if (error.empty() && one_device_new && !one_device_overridden) {
    record_seed(records.one_device, "torch.cuda.manual_seed", &one_device_seed, &error);
  }

  std::pair<uint64_t, uint64_t> inputs;
  if (error.empty()) {
    std::lock_guard<std::mutex> lock(g.mu);
    // Applied once, by whichever thread gets here first.
    every_device_new = every_device_new && records.every_device != g.every_device_record;
    one_device_new = one_device_new && records.one_device != g.one_device_record;
    if (every_device_new) g.seed_every_device(every_device_seed);
    if (one_device_new && !one_device_overridden) g.seed_device(0, one_device_seed);
    if (every_device_new) std::swap(g.every_device_record, records.every_device);
    if (one_device_new) std::swap(g.one_device_record, records.one_device);
    inputs = g.reserve(device, increment);
  }
  // The references not kept: this look's, or the records they replace.
  Py_XDECREF(records.every_device);
  Py_XDECREF(records.one_device);
  PyGILState_Release(gil);
  TORCH_CHECK(error.empty(), error);
  return inputs;
}

}  // namespace

std::mutex& host_locks::generators_mutex() { return generators().mu; }

std::pair<uint64_t, uint64_t> philox_engine_inputs(uint64_t increment) {
  const size_t device = static_cast<size_t>(current_device());
  return Py_IsInitialized() ? reserve_following_seeding_calls(device, increment)
                            : reserve_following_cpu_seed(device, increment);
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
