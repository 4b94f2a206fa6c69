// The PyTorch bridge, host face: the device generator and fused dropout.
//
// A CPU build of PyTorch has no GPU generator, so the bridge keeps the one
// Philox state (seed, offset) of the process here, in the library every
// module links.  It follows the seeding of PyTorch as a GPU generator would:
//
// - torch.manual_seed(s), torch.seed() and torch.cuda.manual_seed[_all](s)
//   seed the GPU generators too; with no GPU initialised, torch.cuda queues
//   each such call as a new record (torch.cuda._lazy_seed_tracker).  A new
//   latest record since the last reservation reseeds this generator with its
//   seed and resets the offset to 0, as reseeding a GPU generator does, even
//   when the seed is the one it had.
// - Seeding the CPU generator alone from C++ (at::manual_seed) leaves no
//   record: a change of the CPU default generator's seed reseeds too.
// - Before any of that the seed is the CPU default generator's.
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

#include "bridge/torch_hip.h"

namespace torch_hip {
namespace {

struct DeviceGenerator {
  std::mutex mu;
  bool started = false;
  uint64_t seed = 0;
  uint64_t offset = 0;
  uint64_t cpu_seed_seen = 0;    // the CPU generator's seed at the last reservation
  PyObject* latest_record = nullptr;  // strong reference: identity stays meaningful
};

DeviceGenerator& generator() {
  static DeviceGenerator* g = new DeviceGenerator();  // outlives every module
  return *g;
}

// A seeding request found in torch.cuda's queue since the last look.
struct Reseed {
  bool requested = false;
  bool has_seed = false;
  uint64_t seed = 0;
};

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

// Looks at torch.cuda's queue of seeding calls (without importing anything)
// and takes the latest record; called without the generator's mutex held.
Reseed look_for_seeding(DeviceGenerator& g) {
  Reseed result;
  if (!Py_IsInitialized()) return result;
  PyGILState_STATE gil = PyGILState_Ensure();
  PyObject* name = PyUnicode_FromString("torch.cuda");
  PyObject* module = name ? PyImport_GetModule(name) : nullptr;
  Py_XDECREF(name);
  PyObject* tracker = module ? PyObject_GetAttrString(module, "_lazy_seed_tracker") : nullptr;
  PyObject* order = tracker ? PyObject_GetAttrString(tracker, "call_order") : nullptr;
  PyObject* latest = nullptr;
  if (order && PyList_Check(order) && PyList_Size(order) > 0) {
    latest = PyList_GetItem(order, PyList_Size(order) - 1);  // borrowed
    if (latest == Py_None) latest = nullptr;
  }
  {
    std::lock_guard<std::mutex> lock(g.mu);
    if (latest != nullptr && latest != g.latest_record) {
      Py_INCREF(latest);
      Py_XDECREF(g.latest_record);
      g.latest_record = latest;
      result.requested = true;
    }
  }
  if (result.requested) result.has_seed = record_seed(latest, &result.seed);
  Py_XDECREF(order);
  Py_XDECREF(tracker);
  Py_XDECREF(module);
  PyErr_Clear();
  PyGILState_Release(gil);
  return result;
}

uint64_t cpu_seed() {
  at::Generator cpu = at::detail::getDefaultCPUGenerator();
  std::lock_guard<std::mutex> lock(cpu.mutex());
  return cpu.current_seed();
}

}  // namespace

std::pair<uint64_t, uint64_t> philox_engine_inputs(uint64_t increment) {
  DeviceGenerator& g = generator();
  const Reseed reseed = look_for_seeding(g);
  const uint64_t cpu = cpu_seed();
  std::lock_guard<std::mutex> lock(g.mu);
  if (!g.started || reseed.requested || cpu != g.cpu_seed_seen) {
    g.seed = reseed.requested && reseed.has_seed ? reseed.seed : cpu;
    g.offset = 0;
    g.started = true;
  }
  g.cpu_seed_seen = cpu;
  increment = ((increment + 3) / 4) * 4;
  const std::pair<uint64_t, uint64_t> inputs(g.seed, g.offset);
  g.offset += increment;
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
