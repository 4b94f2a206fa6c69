// Test-only Python module `hiphost_testing`: the host platform layer's
// launch log, fault injection, schedule perturbation and device-property
// overrides (hiphost/testing.h), the runtime's error codes, and a plain
// element-wise kernel for the platform micro-benchmark, and the current
// device and tensors' placement on devices.  Not one of the operator
// modules; it needs no PyTorch (placing a tensor imports the bridge's test
// module torch_hip_testing, which does).
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <string>

#include "hip/hip_runtime_api.h"
#include "hipblas/hipblas.h"
#include "hiphost/testing.h"
#include "platform/python/testing_kernels.h"

namespace py = pybind11;
namespace testing = hiphost::testing;

namespace {

// Turns a dim3 into a Python (x, y, z) tuple, so tests compare grid and block against plain
// tuples.
py::tuple dim3_tuple(const dim3& d) { return py::make_tuple(d.x, d.y, d.z); }

// Copies the layer's launch log into a fresh list of dicts, one per LaunchRecord, keyed by the
// record's field names; the list is a snapshot and does not follow later launches.
py::list launch_log() {
  py::list records;
  for (const testing::LaunchRecord& r : testing::launch_log()) {
    py::dict record;
    record["kernel"] = r.kernel;
    record["grid"] = dim3_tuple(r.grid);
    record["block"] = dim3_tuple(r.block);
    record["shared_bytes"] = r.shared_bytes;
    // The stream handle goes out as its address in an integer, so tests can tell streams apart or
    // check for the null stream (0) without holding a HIP object.
    record["stream"] = reinterpret_cast<uintptr_t>(r.stream);
    record["cooperative"] = r.cooperative;
    // The status is the plain int code, so it compares directly with the hipError constants set as
    // module attributes at the end.
    record["status"] = static_cast<int>(r.status);
    record["symbol"] = r.symbol;
    record["device_resources"] = r.device_resources;
    record["resources_note"] = r.resources_note;
    record["device"] = r.device;
    records.append(std::move(record));
  }
  return records;
}

// Python passes error codes as plain ints; the cast does no range check, so any int reaches the
// layer as a hipError_t.
hipError_t to_error(int code) { return static_cast<hipError_t>(code); }

// A one-dimensional, C-contiguous float32 buffer (e.g. `tensor.numpy()`).
py::buffer_info float_vector(const py::buffer& buffer, const char* name, bool writable) {
  // With writable true the buffer is requested as writable, so a read-only exporter given as `out`
  // fails here, before the checks below.
  py::buffer_info info = buffer.request(writable);
  // The stride matters only with two or more elements; a vector of 0 or 1 floats passes whatever
  // stride its exporter reports. A slice such as t[::2].numpy() has a stride of 8 bytes and is
  // rejected.
  if (info.format != py::format_descriptor<float>::format() || info.ndim != 1 ||
      (info.shape[0] > 1 && info.strides[0] != static_cast<py::ssize_t>(sizeof(float)))) {
    throw py::value_error(std::string(name) + " must be a contiguous 1-D float32 buffer");
  }
  return info;
}

// Turns a failing HIP status into a RuntimeError carrying the runtime's text for it; hipSuccess
// returns quietly.
void check(hipError_t error) {
  if (error != hipSuccess) {
    throw std::runtime_error(std::string("HIP error: ") + hipGetErrorString(error));
  }
}

// Checks all three buffers first, so a bad argument raises before any kernel runs; the
// buffer_infos stay in scope until the call returns, holding the buffer views for the kernel's
// whole run.
void vector_add(const py::buffer& a, const py::buffer& b, const py::buffer& out, int64_t blocks) {
  const py::buffer_info ia = float_vector(a, "a", false);
  const py::buffer_info ib = float_vector(b, "b", false);
  const py::buffer_info io = float_vector(out, "out", true);
  // Only lengths are compared; a length of 0 passes and reaches the kernel with no elements.
  if (ia.shape[0] != ib.shape[0] || ia.shape[0] != io.shape[0]) {
    throw py::value_error("a, b and out must have the same length");
  }
  // The status is kept outside the released scope and checked after it, so the GIL is held again
  // when check's exception reaches pybind11.
  hipError_t error;
  {
    // The GIL is dropped for the launch, which returns only after every block has run, so other
    // Python threads are not held up meanwhile.
    py::gil_scoped_release released;
    // The trailing nullptr is the stream: the launch goes to the null stream. `blocks` passes
    // through unchanged, 0 included.
    error = hiphost_testing::vector_add(static_cast<const float*>(ia.ptr),
                                        static_cast<const float*>(ib.ptr),
                                        static_cast<float*>(io.ptr), ia.shape[0], blocks,
                                        nullptr);
  }
  check(error);
}

// The occupancy query for vector_add's kernel; a failing query raises instead of returning the 0
// that `blocks` starts with.
int vector_add_blocks_per_cu() {
  int blocks = 0;
  check(hiphost_testing::vector_add_blocks_per_cu(&blocks));
  return blocks;
}

// Runs the barrier test kernel with the GIL dropped, as vector_add does; `arrived` receives the
// counter the kernel's blocks added to, and is returned only when the launch succeeded.
int volatile_grid_barrier(int64_t blocks, int threads) {
  int arrived = 0;
  hipError_t error;
  {
    py::gil_scoped_release released;
    error = hiphost_testing::volatile_grid_barrier(blocks, threads, &arrived);
  }
  check(error);
  return arrived;
}

}  // namespace

// Most entries bind testing.h functions directly; the lambdas adapt ints to HIP enums, join the
// two fault clears, or wrap runtime calls that testing.h does not cover.
PYBIND11_MODULE(hiphost_testing, m) {
  m.doc() = "Test hooks of the host platform layer (launch log, faults, scheduling, properties).";

  m.def("enable_launch_log", &testing::enable_launch_log, py::arg("on"),
        "Turns the launch log on (clearing it) or off.");
  m.def("launch_log", &launch_log,
        "Launches recorded since the log was enabled or cleared, oldest first: dicts with "
        "kernel, grid, block, shared_bytes, stream, cooperative, status and device (the "
        "device the launch was made on).");
  m.def("clear_launch_log", &testing::clear_launch_log);

  // The code arrives as an int and goes through to_error, so a test can inject any of the error
  // constants exported below.
  m.def("fail_next_launch",
        [](int code, int skip) { testing::fail_next_launch(to_error(code), skip); },
        py::arg("code"), py::arg("skip") = 0,
        "The next kernel launch fails with `code` instead of running; with `skip`, that many "
        "launches run first and the one after them fails.");
  m.def("fail_next_call",
        [](const std::string& function, int code) {
          testing::fail_next_call(function, to_error(code));
        },
        py::arg("function"), py::arg("code"),
        "The next call of the named runtime function (e.g. 'hipMalloc') fails with `code`.");
  // The status stays an int, as testing.h takes it; the HIPBLAS_STATUS_ constants below supply its
  // values.
  m.def("fail_blas_call", &testing::fail_blas_call, py::arg("function"), py::arg("status"),
        py::arg("skip") = 0,
        "The call of the named hipBLAS function (e.g. 'hipblasGemmEx') after `skip` further "
        "calls of it returns `status` (a hipblasStatus_t) without doing anything.");
  // One Python call clears both fault tables, which testing.h keeps apart: runtime calls and
  // launches, and hipBLAS calls.
  m.def("clear_faults",
        [] {
          testing::clear_faults();
          testing::clear_blas_faults();
        },
        "Drops every pending fault (runtime calls, launches and hipBLAS calls).");
  // Gives a readable name for a hipBLAS status int, for assertion messages; the int is cast to
  // hipblasStatus_t unchecked.
  m.def("blas_status_name",
        [](int status) {
          return std::string(hipblasStatusToString(static_cast<hipblasStatus_t>(status)));
        });

  m.def("set_schedule", &testing::set_schedule, py::arg("name"),
        "Sets the run's schedule: 'ascending', 'descending', 'random' or 'random:SEED' "
        "(also HIPHOST_SCHEDULE); False for an unknown name.");
  m.def("schedule", &testing::schedule, "The run's schedule, e.g. 'descending' or 'random:7'.");
  m.def("set_schedule_perturbation", &testing::set_schedule_perturbation, py::arg("seed"),
        "The random schedule with this seed until set back to 0 (the run's schedule again).");
  m.def("set_device_property", &testing::set_device_property, py::arg("name"), py::arg("value"),
        "Overrides a hipDeviceProp_t field of the current device; False for an unknown name.");
  m.def("reset_device_properties", &testing::reset_device_properties);
  m.def("set_watchdog_seconds", &testing::set_watchdog_seconds, py::arg("seconds"));
  m.def("worker_count", &testing::worker_count);
  m.def("race_detector", &testing::race_detector, "True in the race detector's build.");
  // The answer is fixed when this module is compiled, by whether __SANITIZE_ADDRESS__ was defined
  // then.
  m.def(
      "address_sanitizer",
      [] {
#if defined(__SANITIZE_ADDRESS__)
        return true;
#else
        return false;
#endif
      },
      "True in the AddressSanitizer build.");
  // The address arrives from Python as an integer (e.g. a tensor's data_ptr()) and is turned back
  // into a pointer; only a negative kind becomes None, so 0 and 1 stay ints.
  m.def("allocation_flags",
        [](int64_t address) -> py::object {
          const int kind = testing::allocation_kind(reinterpret_cast<const void*>(address));
          if (kind < 0) return py::none();
          return py::int_(kind);
        },
        py::arg("address"),
        "The flags the device allocation holding `address` was made with (0: coarse-grained, "
        "1: fine-grained), own or opened, or None for memory the runtime does not know.  The "
        "layer's own record: hipPointerGetAttributes reports 0 for every device allocation, as "
        "HIP 5.2 does.");
  m.def("set_fine_grained_device_memory", &testing::set_fine_grained_device_memory,
        py::arg("available"),
        "False: fine-grained device allocations fail with hipErrorOutOfMemory, as on a node "
        "whose GPUs are in no XGMI hive (without HSA_FORCE_FINE_GRAIN_PCIE=1); True: the default.");
  m.def("set_device_time_scale", &testing::set_device_time_scale, py::arg("scale"),
        "The device's clocks run `scale` times faster than the host's (1: real time).");
  m.def("set_device_math", &testing::set_device_math, py::arg("seed"),
        "Moves device math results within their documented ulp bounds, the seed picking the "
        "direction per argument; 0 gives the host's results (also HIPHOST_DEVICE_MATH=ulp:SEED).");
  m.def("device_math", &testing::device_math, "The device-math seed (0: the host's results).");
  m.def("load_kernel_resources", &testing::load_kernel_resources, py::arg("path"),
        "Reads the device build's kernel resource table from `path` ('' for none); "
        "False if it cannot.");
  m.def("kernel_resources_note", &testing::kernel_resources_note,
        "Where the kernel resource table came from, or why there is none.");
  m.def("kernel_resources_path", &testing::kernel_resources_path,
        "The path the kernel resource table was last read from (or looked for at).");

  // get_last_error clears the runtime's sticky error while peek_at_last_error leaves it, so a test
  // can look first and clear after.
  m.def("get_last_error", [] { return static_cast<int>(hipGetLastError()); },
        "Reads and clears the runtime's last error.");
  m.def("peek_at_last_error", [] { return static_cast<int>(hipPeekAtLastError()); });
  // Both take any int, cast unchecked; what comes back for a code the runtime does not know is up
  // to hipGetErrorName and hipGetErrorString.
  m.def("error_name", [](int code) { return std::string(hipGetErrorName(to_error(code))); });
  m.def("error_string", [](int code) { return std::string(hipGetErrorString(to_error(code))); });

  m.def("vector_add", &vector_add, py::arg("a"), py::arg("b"), py::arg("out"),
        py::arg("blocks") = 0,
        "out = a + b by a grid-stride kernel of 256-thread blocks; contiguous 1-D float32 "
        "buffers.  `blocks`: the grid (0: enough to fill every CU, at most one element per "
        "thread).");
  m.def("vector_add_blocks_per_cu", &vector_add_blocks_per_cu,
        "Blocks of vector_add's kernel that one CU holds at once (the occupancy query); times "
        "multiProcessorCount, the grid that the device runs all at once.");

  // Unlike check, a failure raises ValueError naming the requested device, since the bad value is
  // the caller's index.
  m.def(
      "set_device",
      [](int device) {
        const hipError_t error = hipSetDevice(device);
        if (error != hipSuccess) {
          throw py::value_error("set_device(" + std::to_string(device) +
                                "): " + hipGetErrorString(error));
        }
      },
      py::arg("index"), "Makes device `index` the calling thread's current device (hipSetDevice).");
  m.def(
      "current_device",
      [] {
        // -1 is only a placeholder: if hipGetDevice fails, check raises before it could be
        // returned.
        int device = -1;
        check(hipGetDevice(&device));
        return device;
      },
      "The calling thread's current device (hipGetDevice).");
  // torch_hip_testing is imported inside the call, not at load, so this module loads without
  // PyTorch; Python caches the import after the first call.
  m.def(
      "place_on_device",
      [](py::object tensor, int device) {
        py::module_::import("torch_hip_testing").attr("place_on_device")(tensor, device);
      },
      py::arg("tensor"), py::arg("index"),
      "From now on the tensor's storage, and every view of it, is memory of device `index` for "
      "the modules; a tensor never placed is on device 0.  The record ends with the storage.");

  // `threads` is per block; when every block arrives, the returned counter equals `blocks`.
  m.def("volatile_grid_barrier", &volatile_grid_barrier, py::arg("blocks"), py::arg("threads") = 64,
        "Every block adds 1 to a counter, then thread 0 polls it with volatile loads until it "
        "reaches `blocks` (blocks that wait on each other, all resident or not); returns the "
        "counter.");

// Exports each HIP error code as a module attribute with its C++ name, e.g.
// hiphost_testing.hipErrorOutOfMemory, for use with fail_next_launch and comparison with
// launch-log statuses.
#define HIPHOST_TESTING_ERROR(name) m.attr(#name) = static_cast<int>(name)
  HIPHOST_TESTING_ERROR(hipSuccess);
  HIPHOST_TESTING_ERROR(hipErrorInvalidValue);
  HIPHOST_TESTING_ERROR(hipErrorOutOfMemory);
  HIPHOST_TESTING_ERROR(hipErrorMemoryAllocation);
  HIPHOST_TESTING_ERROR(hipErrorNotInitialized);
  HIPHOST_TESTING_ERROR(hipErrorDeinitialized);
  HIPHOST_TESTING_ERROR(hipErrorInvalidConfiguration);
  HIPHOST_TESTING_ERROR(hipErrorInvalidPitchValue);
  HIPHOST_TESTING_ERROR(hipErrorInvalidSymbol);
  HIPHOST_TESTING_ERROR(hipErrorInvalidDevicePointer);
  HIPHOST_TESTING_ERROR(hipErrorInvalidMemcpyDirection);
  HIPHOST_TESTING_ERROR(hipErrorInvalidDeviceFunction);
  HIPHOST_TESTING_ERROR(hipErrorNoDevice);
  HIPHOST_TESTING_ERROR(hipErrorInvalidDevice);
  HIPHOST_TESTING_ERROR(hipErrorInvalidImage);
  HIPHOST_TESTING_ERROR(hipErrorInvalidContext);
  HIPHOST_TESTING_ERROR(hipErrorMapFailed);
  HIPHOST_TESTING_ERROR(hipErrorInvalidHandle);
  HIPHOST_TESTING_ERROR(hipErrorInvalidResourceHandle);
  HIPHOST_TESTING_ERROR(hipErrorNotFound);
  HIPHOST_TESTING_ERROR(hipErrorNotReady);
  HIPHOST_TESTING_ERROR(hipErrorIllegalAddress);
  HIPHOST_TESTING_ERROR(hipErrorLaunchOutOfResources);
  HIPHOST_TESTING_ERROR(hipErrorLaunchTimeOut);
  HIPHOST_TESTING_ERROR(hipErrorPeerAccessAlreadyEnabled);
  HIPHOST_TESTING_ERROR(hipErrorPeerAccessNotEnabled);
  HIPHOST_TESTING_ERROR(hipErrorLaunchFailure);
  HIPHOST_TESTING_ERROR(hipErrorCooperativeLaunchTooLarge);
  HIPHOST_TESTING_ERROR(hipErrorNotSupported);
  HIPHOST_TESTING_ERROR(hipErrorUnknown);
#undef HIPHOST_TESTING_ERROR

// The same for hipBLAS statuses, whose ints fail_blas_call and blas_status_name take.
#define HIPHOST_TESTING_BLAS_STATUS(name) m.attr(#name) = static_cast<int>(name)
  HIPHOST_TESTING_BLAS_STATUS(HIPBLAS_STATUS_SUCCESS);
  HIPHOST_TESTING_BLAS_STATUS(HIPBLAS_STATUS_NOT_INITIALIZED);
  HIPHOST_TESTING_BLAS_STATUS(HIPBLAS_STATUS_ALLOC_FAILED);
  HIPHOST_TESTING_BLAS_STATUS(HIPBLAS_STATUS_INVALID_VALUE);
  HIPHOST_TESTING_BLAS_STATUS(HIPBLAS_STATUS_MAPPING_ERROR);
  HIPHOST_TESTING_BLAS_STATUS(HIPBLAS_STATUS_EXECUTION_FAILED);
  HIPHOST_TESTING_BLAS_STATUS(HIPBLAS_STATUS_INTERNAL_ERROR);
  HIPHOST_TESTING_BLAS_STATUS(HIPBLAS_STATUS_NOT_SUPPORTED);
  HIPHOST_TESTING_BLAS_STATUS(HIPBLAS_STATUS_ARCH_MISMATCH);
  HIPHOST_TESTING_BLAS_STATUS(HIPBLAS_STATUS_HANDLE_IS_NULLPTR);
  HIPHOST_TESTING_BLAS_STATUS(HIPBLAS_STATUS_INVALID_ENUM);
  HIPHOST_TESTING_BLAS_STATUS(HIPBLAS_STATUS_UNKNOWN);
#undef HIPHOST_TESTING_BLAS_STATUS
}
