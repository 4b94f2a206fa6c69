// Peer memory: raw device buffers, memory-handle blobs, peer views, and the
// one-dimensional halo exchange (its kernel and launcher).
//
// Failures of the memory-handle calls print one line and go on:
//   "<host>: CUDA failure <this file>:<line> '<runtime error string>'"
// and the runtime's last error is cleared, so that it is not raised later by
// an unrelated check.  Addresses handed in from Python are checked against
// the device memory the runtime knows before anything reads or writes them.
#include <ATen/Dispatch.h>
#include <ATen/core/Tensor.h>
#include <ATen/ops/empty.h>
#include <ATen/ops/from_blob.h>
#include <c10/util/Exception.h>
#include <c10/util/Half.h>
#include <hip/hip_cooperative_groups.h>
#include <hip/hip_runtime.h>
#include <unistd.h>

#include <atomic>
#include <cinttypes>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

#include "bridge/torch_hip.h"
#include "contrib/csrc/peer_memory/peer_memory_hip.h"

// HIP 5.2's header declares wall_clock64() in the device pass only; the
// host pass parses the device functions that call it too.
__device__ long long int wall_clock64();

namespace vorn {
namespace contrib {
namespace peer_memory {
namespace {

void print_runtime_failure(hipError_t error, const char* file, int line) {
  char host[1024];
  if (gethostname(host, sizeof(host)) != 0) std::strcpy(host, "unknown host");
  host[sizeof(host) - 1] = '\0';
  std::printf("%s: CUDA failure %s:%d '%s'\n", host, file, line, hipGetErrorString(error));
  (void)hipGetLastError();
}

// Runs a memory-handle call; on failure prints the runtime failure line
// with this source's name and the call's line.
#define PEER_MEMORY_CALL(status, call) \
  const hipError_t status = (call);    \
  if (status != hipSuccess) print_runtime_failure(status, __FILE__, __LINE__)

void* as_pointer(int64_t address) { return reinterpret_cast<void*>(static_cast<uintptr_t>(address)); }

std::string hex(uintptr_t address) {
  char text[24];
  std::snprintf(text, sizeof(text), "0x%" PRIxPTR, address);
  return text;
}

}  // namespace

// ---- raw memory and memory handles ---------------------------------------------------------

namespace {

// The allocations allocate_raw made and free_raw has not released: free_raw
// releases nothing else (not PyTorch's memory, not a peer's mapping).
std::set<uintptr_t>& raw_allocations() {
  static std::set<uintptr_t> addresses;
  return addresses;
}

// Whether [address, address + size) lies in one allocation or opened peer
// buffer of this process.
bool in_device_memory(uintptr_t address, uint64_t size) {
  void* base = nullptr;
  size_t extent = 0;
  if (hipMemGetAddressRange(&base, &extent, as_pointer(int64_t(address))) != hipSuccess) {
    (void)hipGetLastError();
    return false;
  }
  return size <= reinterpret_cast<uintptr_t>(base) + extent - address;
}

// The first failed allocation of the process says why allocate_raw returned
// 0: on a node whose GPUs are in no XGMI hive, ROCm has no fine-grained
// device memory unless HSA_FORCE_FINE_GRAIN_PCIE=1 is set, and every
// allocation fails where hipMalloc would have succeeded.
void warn_allocation_failed(int64_t size, hipError_t status) {
  static std::atomic<bool> warned{false};
  if (warned.exchange(true)) return;
  TORCH_WARN("allocate_raw: the runtime could not allocate ", size,
             " bytes of fine-grained device memory (", hipGetErrorString(status),
             "), so it returns 0. ROCm has fine-grained device memory only for GPUs in an XGMI "
             "hive, or with HSA_FORCE_FINE_GRAIN_PCIE=1 in the environment of the process; the "
             "halo exchange and group batch norm need it. (Said once per process.)");
}

}  // namespace

// Fine-grained: the halo kernel polls the signal slots, and pulls the
// transfer buffers, while the neighbours' kernels write them; a GPU sees
// another GPU's writes to coarse-grained memory only at kernel boundaries.
int64_t allocate_raw(int64_t size) {
  void* address = nullptr;
  const hipError_t status =
      hipExtMallocWithFlags(&address, static_cast<size_t>(size), hipDeviceMallocFinegrained);
  if (status != hipSuccess) {
    (void)hipGetLastError();  // no error raised: the caller sees 0
    warn_allocation_failed(size, status);
    return 0;
  }
  if (hipMemset(address, 0, static_cast<size_t>(size)) != hipSuccess) (void)hipGetLastError();
  raw_allocations().insert(reinterpret_cast<uintptr_t>(address));
  return static_cast<int64_t>(reinterpret_cast<uintptr_t>(address));
}

void free_raw(int64_t address) {
  if (address == 0) return;  // nothing to free, as hipFree(nullptr)
  auto known = raw_allocations().find(uintptr_t(address));
  const hipError_t status =
      known == raw_allocations().end() ? hipErrorInvalidValue : hipFree(as_pointer(address));
  if (status != hipSuccess) {
    (void)hipGetLastError();
    TORCH_CHECK(false, "free_raw: ", hex(uintptr_t(address)),
                " is not the address of a raw allocation of this process (",
                hipGetErrorString(status), ")");
  }
  raw_allocations().erase(known);
}

void zero(int64_t address, int64_t size) {
  TORCH_CHECK(size >= 0, "zero: size must not be negative (got ", size, ")");
  // The runtime's memset need not check that the range stays inside one
  // allocation: the module does, before anything is written.
  const bool known = size == 0 || in_device_memory(uintptr_t(address), uint64_t(size));
  const hipError_t status =
      known ? hipMemset(as_pointer(address), 0, static_cast<size_t>(size)) : hipErrorInvalidValue;
  if (status != hipSuccess) {
    (void)hipGetLastError();
    TORCH_CHECK(false, "zero: the ", size, " bytes at ", hex(uintptr_t(address)),
                " are not device memory of this process (", hipGetErrorString(status), ")");
  }
}

at::Tensor get_raw_ipc_address(int64_t address) {
  hipIpcMemHandle_t handle;
  PEER_MEMORY_CALL(status, hipIpcGetMemHandle(&handle, as_pointer(address)));
  // After a failure the blob is 64 zero bytes, which no runtime opens.
  if (status != hipSuccess) std::memset(&handle, 0, sizeof(handle));
  at::Tensor blob = at::empty({HIP_IPC_HANDLE_SIZE}, at::TensorOptions().dtype(at::kByte).device(at::kCPU));
  std::memcpy(blob.data_ptr<uint8_t>(), handle.reserved, HIP_IPC_HANDLE_SIZE);
  return blob;
}

std::vector<int64_t> get_raw_peers(at::Tensor handle_table, int own_rank, int64_t own_address) {
  TORCH_CHECK(handle_table.device().is_cpu(), "get_raw_peers: handle_table must be a CPU tensor (got ",
              handle_table.device(), ")");
  const uint8_t* rows = handle_table.data_ptr<uint8_t>();
  TORCH_CHECK(handle_table.dim() == 2 && handle_table.size(1) == HIP_IPC_HANDLE_SIZE,
              "get_raw_peers: handle_table must have the shape [n, ", HIP_IPC_HANDLE_SIZE,
              "], one memory-handle blob per rank (got ", handle_table.sizes(), ")");
  TORCH_CHECK(handle_table.is_contiguous(), "get_raw_peers: handle_table must be contiguous");
  const int64_t n = handle_table.size(0);
  std::vector<int64_t> peers(static_cast<size_t>(n), 0);
  for (int64_t i = 0; i < n; ++i) {
    if (static_cast<uint32_t>(i) == static_cast<uint32_t>(own_rank)) {
      peers[i] = own_address;
      continue;
    }
    hipIpcMemHandle_t handle;
    std::memcpy(handle.reserved, rows + i * HIP_IPC_HANDLE_SIZE, HIP_IPC_HANDLE_SIZE);
    void* address = nullptr;
    PEER_MEMORY_CALL(status, hipIpcOpenMemHandle(&address, handle, hipIpcMemLazyEnablePeerAccess));
    peers[i] = status == hipSuccess ? static_cast<int64_t>(reinterpret_cast<uintptr_t>(address)) : 0;
  }
  return peers;
}

// ---- views of raw memory -------------------------------------------------------------------

namespace {

template <class T>
const char* view_function_name();
template <>
const char* view_function_name<c10::Half>() { return "blob_view_half"; }
template <>
const char* view_function_name<float>() { return "blob_view_float"; }
template <>
const char* view_function_name<int>() { return "blob_view_int"; }

// A tensor over `raw` that does not own it: sizes `shape`, strides
// row-major, or with `channels_last_view` those of an N, C, H, W tensor laid
// out as N, H, W, C.  The view must lie inside one allocation or opened peer
// buffer of this process.
template <class T>
at::Tensor blob_view(T* raw, std::vector<int64_t> shape, const at::TensorOptions& options,
                     bool channels_last_view) {
  const char* name = view_function_name<T>();
  const uintptr_t address = reinterpret_cast<uintptr_t>(raw);
  if (channels_last_view) TORCH_HIP_CHECK_AS("shape.size() == 4", shape.size() == 4);
  TORCH_CHECK(address != 0, name, ": address 0 is not device memory");
  TORCH_CHECK(address % sizeof(T) == 0, name, ": address ", hex(address),
              " is not aligned to the element size (", sizeof(T), " bytes)");
  uint64_t elements = 1;   // of the view
  uint64_t nonzero = 1;    // product of the non-zero sizes, which bounds every stride
  for (int64_t s : shape) {
    TORCH_CHECK(s >= 0, name, ": sizes must not be negative (shape ", at::IntArrayRef(shape), ")");
    TORCH_CHECK(s == 0 || !__builtin_mul_overflow(nonzero, uint64_t(s), &nonzero), name,
                ": shape ", at::IntArrayRef(shape), " has more elements than memory can hold");
    elements *= uint64_t(s);
  }
  uint64_t max_bytes = 0;
  TORCH_CHECK(!__builtin_mul_overflow(nonzero, uint64_t(sizeof(T)), &max_bytes) && max_bytes <= INT64_MAX,
              name, ": shape ", at::IntArrayRef(shape), " has more elements than memory can hold");
  const uint64_t bytes = elements * sizeof(T);
  void* base = nullptr;
  size_t size = 0;
  if (hipMemGetAddressRange(&base, &size, raw) != hipSuccess) {
    (void)hipGetLastError();
    TORCH_CHECK(false, name, ": address ", hex(address),
                " is not in device memory of this process (a raw allocation or an opened peer buffer)");
  }
  const uint64_t available = reinterpret_cast<uintptr_t>(base) + size - address;
  TORCH_CHECK(bytes <= available, name, ": a view of ", bytes, " bytes at ", hex(address),
              " reaches past the end of its memory (", size, " bytes at ",
              hex(reinterpret_cast<uintptr_t>(base)), ")");

  std::vector<int64_t> strides(shape.size());
  if (channels_last_view) {
    strides = {shape[1] * shape[3] * shape[2], 1, shape[1] * shape[3], shape[1]};
  } else if (!shape.empty()) {
    strides.back() = 1;
    for (size_t k = shape.size() - 1; k > 0; --k) strides[k - 1] = strides[k] * shape[k];
  }
  return at::from_blob(raw, shape, strides, [](void*) {}, options);
}

at::TensorOptions view_options(at::ScalarType type) {
  // The device type without an index: the device is the address's own.
  return at::TensorOptions().dtype(type).device(torch_hip::current_torch_device().type());
}

}  // namespace

at::Tensor blob_view_half(int64_t address, std::vector<int64_t> shape, bool channels_last_view) {
  return blob_view<c10::Half>(static_cast<c10::Half*>(as_pointer(address)), shape,
                              view_options(at::kHalf), channels_last_view);
}

at::Tensor blob_view_float(int64_t address, std::vector<int64_t> shape, bool channels_last_view) {
  return blob_view<float>(static_cast<float*>(as_pointer(address)), shape, view_options(at::kFloat),
                          channels_last_view);
}

at::Tensor blob_view_int(int64_t address, std::vector<int64_t> shape, bool channels_last_view) {
  return blob_view<int>(static_cast<int*>(as_pointer(address)), shape, view_options(at::kInt),
                        channels_last_view);
}

// ---- halo push/pull kernel -----------------------------------------------------------------
//
// Every rank of a chain runs one grid per exchange; only thread 0 of block 0
// (the leader) touches signal slots.  A slot is four int32 words, written and
// read as one 16-byte access: a neighbour writes the signal pattern into it
// when its halo has arrived in the owner's transfer buffer, and the owner
// clears it (four zeros) after it has pulled the halo out.  Before pushing,
// a rank waits until the neighbour's slot is clear, i.e. the neighbour has
// pulled the previous exchange, so a push never overwrites a halo that has
// not been taken yet.  Every wait gives up after `wait_limit` ticks of
// wall_clock64(), which counts at a constant rate (clock64() counts
// core-clock cycles, whose rate changes at run time), printing what did not
// come, and aborts (a limit of 0 waits for ever).

namespace {

constexpr int kHaloThreads = 128;

typedef int slot_words __attribute__((vector_size(16)));

__device__ __forceinline__ slot_words signal_pattern() {
  return slot_words{0x68616c6f, 0x2d707573, 0x682d7075, 0x6c6c2121};
}

__device__ __forceinline__ void store_slot(int* slot, slot_words value) {
  *reinterpret_cast<volatile slot_words*>(slot) = value;
}

// Word 0 alone first (a system-scope atomic load, which also lets the rest
// of the grid run while the leader polls); all four words only when it
// matches.
__device__ __forceinline__ bool slot_holds_signal(const int* slot) {
  const slot_words pattern = signal_pattern();
  if (__hip_atomic_load(slot, __ATOMIC_ACQUIRE, __HIP_MEMORY_SCOPE_SYSTEM) != pattern[0]) return false;
  const slot_words seen = *reinterpret_cast<const volatile slot_words*>(slot);
  return seen[0] == pattern[0] && seen[1] == pattern[1] && seen[2] == pattern[2] &&
         seen[3] == pattern[3];
}

// Out of line: the report and the abort stay off the kernels' register budget.
__device__ __noinline__ void give_up_waiting(const char* what, long long wait_limit, const int* slot) {
  printf("push_pull_halos_1d_kernel: gave up waiting for %s after %lld clock ticks "
         "(signal slot %p); is the neighbour calling push_pull_halos_1d?\n",
         what, wait_limit, static_cast<const void*>(slot));
  abort();
}

__device__ void wait_for_slot(const int* slot, bool signalled, long long wait_limit,
                              const char* what) {
  const long long start = wall_clock64();
  while (slot_holds_signal(slot) != signalled) {
    if (wait_limit > 0 && wall_clock64() - start > wait_limit) give_up_waiting(what, wait_limit, slot);
  }
}

// Everything written before it, by any thread, to own or peer memory, is
// complete before any thread goes on.
__device__ __forceinline__ void grid_barrier() {
  __threadfence_system();
  cooperative_groups::this_grid().sync();
}

__device__ __forceinline__ int64_t element_offset(int c, int h, int w, int c_stride, int h_stride,
                                                  int w_stride) {
  return c * int64_t(c_stride) + h * int64_t(h_stride) + w * int64_t(w_stride);
}

// Calls visit(c, h, w) for the elements i = first, first + step, ... below
// NC * NH * NW of this thread, where first is the thread's index in the grid
// and step the grid's thread count.  With is_nhwc, i splits as c fastest,
// then w, then h; otherwise w fastest, then h, then c.  The index is split
// once and then advanced by the split step with carries, with no division per
// element (and no divisor kept live across the kernel's phases).
template <bool is_nhwc, class Visit>
__device__ __forceinline__ void for_each_halo_element(int NC, int NH, int NW, Visit visit) {
  const int64_t total = int64_t(NC) * NH * NW;
  const int64_t first = int64_t(blockIdx.x) * blockDim.x + threadIdx.x;
  if (first >= total) return;
  const int64_t grid_threads = int64_t(gridDim.x) * blockDim.x;
  const int step = int(grid_threads < total ? grid_threads : total);  // one visit each beyond
  const int n0 = is_nhwc ? NC : NW, n1 = is_nhwc ? NW : NH, n2 = is_nhwc ? NH : NC;
  int p0 = int(first) % n0, p1 = int(first) / n0 % n1;
  int64_t p2 = int(first) / n0 / n1;
  const int s0 = step % n0, s1 = step / n0 % n1, s2 = step / n0 / n1;
  while (p2 < n2) {
    if (is_nhwc) visit(p0, int(p2), p1);
    else visit(int(p2), p1, p0);
    p0 += s0;
    int carry = p0 >= n0;
    if (carry) p0 -= n0;
    p1 += s1 + carry;
    carry = p1 >= n1;
    if (carry) p1 -= n1;
    p2 += s2 + carry;
  }
}

template <class T, bool is_nhwc>
__device__ void copy_halo(const T* src, int src_c, int src_h, int src_w, T* dst, int dst_c,
                          int dst_h, int dst_w, int NC, int NH, int NW) {
  for_each_halo_element<is_nhwc>(NC, NH, NW, [&](int c, int h, int w) {
    dst[element_offset(c, h, w, dst_c, dst_h, dst_w)] = src[element_offset(c, h, w, src_c, src_h, src_w)];
  });
}

template <class T, bool is_nhwc>
__device__ void fill_halo_with_zeros(T* dst, int dst_c, int dst_h, int dst_w, int NC, int NH,
                                     int NW) {
  for_each_halo_element<is_nhwc>(NC, NH, NW, [&](int c, int h, int w) {
    dst[element_offset(c, h, w, dst_c, dst_h, dst_w)] = T{};
  });
}

}  // namespace

template <class T, bool is_nhwc, bool top_zero, bool btm_zero>
__global__ void __launch_bounds__(kHaloThreads) push_pull_halos_1d_kernel(
    const T* toh, int toh_c, int toh_h, int toh_w,  // own top output halo
    T* tox, int tox_c, int tox_h, int tox_w,        // top neighbour's transfer buffer
    T* tix, int tix_c, int tix_h, int tix_w,        // own transfer buffer, from the top
    T* tih, int tih_c, int tih_h, int tih_w,        // own top input halo
    const T* boh, int boh_c, int boh_h, int boh_w,  // own bottom output halo
    T* box, int box_c, int box_h, int box_w,        // bottom neighbour's transfer buffer
    T* bix, int bix_c, int bix_h, int bix_w,        // own transfer buffer, from the bottom
    T* bih, int bih_c, int bih_h, int bih_w,        // own bottom input halo
    int NC, int NH, int NW,
    int* top_signal_slot,  // the top neighbour's slot for this rank's signal
    int* btm_signal_slot,  // the bottom neighbour's slot for this rank's signal
    int* top_wait_slot,    // own slot, signalled by the top neighbour
    int* btm_wait_slot,    // own slot, signalled by the bottom neighbour
    long long wait_limit) {
  static_assert(!(top_zero && btm_zero), "a rank has at least one neighbour");
  const bool leader = blockIdx.x == 0 && threadIdx.x == 0;

  if (leader) {
    __threadfence_system();
    if (!top_zero)
      wait_for_slot(top_signal_slot, false, wait_limit,
                    "the top neighbour to take the previous halo (its slot stayed signalled)");
    if (!btm_zero)
      wait_for_slot(btm_signal_slot, false, wait_limit,
                    "the bottom neighbour to take the previous halo (its slot stayed signalled)");
  }
  grid_barrier();

  if (!top_zero) copy_halo<T, is_nhwc>(toh, toh_c, toh_h, toh_w, tox, tox_c, tox_h, tox_w, NC, NH, NW);
  if (!btm_zero) copy_halo<T, is_nhwc>(boh, boh_c, boh_h, boh_w, box, box_c, box_h, box_w, NC, NH, NW);
  grid_barrier();

  if (leader) {
    if (!top_zero) store_slot(top_signal_slot, signal_pattern());
    if (!btm_zero) store_slot(btm_signal_slot, signal_pattern());
  }
  if (top_zero) fill_halo_with_zeros<T, is_nhwc>(tih, tih_c, tih_h, tih_w, NC, NH, NW);

  if (!top_zero) {
    if (leader) wait_for_slot(top_wait_slot, true, wait_limit, "the top neighbour's halo");
    grid_barrier();
    copy_halo<T, is_nhwc>(tix, tix_c, tix_h, tix_w, tih, tih_c, tih_h, tih_w, NC, NH, NW);
    grid_barrier();
    if (leader) store_slot(top_wait_slot, slot_words{0, 0, 0, 0});
  }
  if (!btm_zero) {
    if (leader) wait_for_slot(btm_wait_slot, true, wait_limit, "the bottom neighbour's halo");
    grid_barrier();
    copy_halo<T, is_nhwc>(bix, bix_c, bix_h, bix_w, bih, bih_c, bih_h, bih_w, NC, NH, NW);
    grid_barrier();
    if (leader) store_slot(btm_wait_slot, slot_words{0, 0, 0, 0});
  }
  if (btm_zero) fill_halo_with_zeros<T, is_nhwc>(bih, bih_c, bih_h, bih_w, NC, NH, NW);
}

// ---- halo push/pull launcher ---------------------------------------------------------------

namespace {

// Halos in argument order: toh, tox, tix, tih, boh, box, bix, bih.
constexpr int kHalos = 8;
const char* const kHaloNames[kHalos] = {"toh", "tox", "tix", "tih", "boh", "box", "bix", "bih"};
const char* const kHaloArguments[kHalos] = {"top_out_halo", "top_out_tx", "top_inp_tx", "top_inp_halo",
                                            "btm_out_halo", "btm_out_tx", "btm_inp_tx", "btm_inp_halo"};

struct Dims {
  int N, C, H, W;
};

int as_int(int64_t value, const char* argument, const char* what) {
  TORCH_CHECK(value >= INT_MIN && value <= INT_MAX, "push_pull_halos_1d: ", argument, " has ", what,
              " ", value, ", which does not fit in 32 bits");
  return static_cast<int>(value);
}

void require_halo_rank(const at::Tensor& t) {
  if (t.dim() != 3 && t.dim() != 4) {
    std::printf("%s;%d - t.dim() must be either 3 or 4 (was %d)\n", __FILE__, __LINE__, int(t.dim()));
    TORCH_HIP_CHECK_AS("t.dim() == 3 || t.dim() == 4", false);
  }
}

// N, C, H, W extents of a 3-D (one image) or 4-D halo.
Dims tensor_shape(const at::Tensor& t, bool explicit_nhwc, const char* argument) {
  require_halo_rank(t);
  const char* size = "a size";
  if (t.dim() == 3) {
    const int s0 = as_int(t.size(0), argument, size), s1 = as_int(t.size(1), argument, size),
              s2 = as_int(t.size(2), argument, size);
    return explicit_nhwc ? Dims{1, s2, s0, s1} : Dims{1, s0, s1, s2};
  }
  const int s0 = as_int(t.size(0), argument, size), s1 = as_int(t.size(1), argument, size),
            s2 = as_int(t.size(2), argument, size), s3 = as_int(t.size(3), argument, size);
  return explicit_nhwc ? Dims{s0, s3, s1, s2} : Dims{s0, s1, s2, s3};
}

// N, C, H, W strides in elements (N of a 3-D halo: its element count).
Dims tensor_strides(const at::Tensor& t, bool explicit_nhwc, const char* argument) {
  require_halo_rank(t);
  const char* stride = "a stride";
  if (t.dim() == 3) {
    int64_t count = 0;
    const bool overflow = __builtin_mul_overflow(t.size(0), t.size(1), &count) ||
                          __builtin_mul_overflow(count, t.size(2), &count);
    const int n = as_int(overflow ? INT64_MAX : count, argument, "an element count");
    const int s0 = as_int(t.stride(0), argument, stride), s1 = as_int(t.stride(1), argument, stride),
              s2 = as_int(t.stride(2), argument, stride);
    return explicit_nhwc ? Dims{n, s2, s0, s1} : Dims{n, s0, s1, s2};
  }
  const int s0 = as_int(t.stride(0), argument, stride), s1 = as_int(t.stride(1), argument, stride),
            s2 = as_int(t.stride(2), argument, stride), s3 = as_int(t.stride(3), argument, stride);
  return explicit_nhwc ? Dims{s0, s3, s1, s2} : Dims{s0, s1, s2, s3};
}

void check_same_extents(const Dims* d, const char* o, const char* x, const char* i, const char* h) {
  const bool same = (d[0].N == d[1].N && d[1].N == d[2].N && d[2].N == d[3].N) &&
                    (d[0].C == d[1].C && d[1].C == d[2].C && d[2].C == d[3].C) &&
                    (d[0].H == d[1].H && d[1].H == d[2].H && d[2].H == d[3].H) &&
                    (d[0].W == d[1].W && d[1].W == d[2].W && d[2].W == d[3].W);
  const std::string condition = c10::str(
      "(", o, "_N == ", x, "_N && ", x, "_N == ", i, "_N && ", i, "_N == ", h, "_N) && (", o, "_C == ", x,
      "_C && ", x, "_C == ", i, "_C && ", i, "_C == ", h, "_C) && (", o, "_H == ", x, "_H && ", x, "_H == ",
      i, "_H && ", i, "_H == ", h, "_H) && (", o, "_W == ", x, "_W && ", x, "_W == ", i, "_W && ", i,
      "_W == ", h, "_W)");
  TORCH_HIP_CHECK_AS(condition, same);
}

// A signal tensor whose words [first, first + 4) form a slot: int32 (the
// typed access refuses other types), contiguous, long enough and 16-byte
// aligned at the slot.
int* signal_slot(const at::Tensor& t, const char* argument, int64_t first, int64_t words, bool used) {
  int* data = t.data_ptr<int>();
  if (!used) return data + first;
  TORCH_CHECK(t.is_contiguous(), "push_pull_halos_1d: ", argument, " must be contiguous");
  TORCH_CHECK(t.numel() >= words, "push_pull_halos_1d: ", argument, " must hold at least ", words,
              " int32 words (has ", t.numel(), ")");
  TORCH_CHECK(reinterpret_cast<uintptr_t>(data + first) % 16 == 0, "push_pull_halos_1d: the signal slot at word ",
              first, " of ", argument, " must be 16-byte aligned (it is at ",
              hex(reinterpret_cast<uintptr_t>(data + first)), ")");
  return data + first;
}

struct HaloLaunch {
  void* data[kHalos];
  Dims strides[kHalos];
  int NC, NH, NW;
  int* top_signal_slot;
  int* btm_signal_slot;
  int* top_wait_slot;
  int* btm_wait_slot;
  long long wait_limit;
  int numSM;
  hipStream_t stream;
};

template <class T, bool is_nhwc, bool top_zero, bool btm_zero>
void launch_halo_kernel(const HaloLaunch& l) {
  auto kernel = push_pull_halos_1d_kernel<T, is_nhwc, top_zero, btm_zero>;
  int blocks_per_cu = 0;
  TORCH_HIP_CHECK(hipOccupancyMaxActiveBlocksPerMultiprocessor(&blocks_per_cu, kernel, kHaloThreads, 0));
  TORCH_CHECK(blocks_per_cu > 0, "push_pull_halos_1d: no block of ", kHaloThreads,
              " threads of the halo kernel fits on a compute unit");
  const T* toh = static_cast<const T*>(l.data[0]);
  T* tox = static_cast<T*>(l.data[1]);
  T* tix = static_cast<T*>(l.data[2]);
  T* tih = static_cast<T*>(l.data[3]);
  const T* boh = static_cast<const T*>(l.data[4]);
  T* box = static_cast<T*>(l.data[5]);
  T* bix = static_cast<T*>(l.data[6]);
  T* bih = static_cast<T*>(l.data[7]);
  int s[kHalos][3];
  for (int k = 0; k < kHalos; ++k) {
    s[k][0] = l.strides[k].C;
    s[k][1] = l.strides[k].H;
    s[k][2] = l.strides[k].W;
  }
  int NC = l.NC, NH = l.NH, NW = l.NW;
  int* top_signal_slot = l.top_signal_slot;
  int* btm_signal_slot = l.btm_signal_slot;
  int* top_wait_slot = l.top_wait_slot;
  int* btm_wait_slot = l.btm_wait_slot;
  long long wait_limit = l.wait_limit;
  void* args[] = {&toh, &s[0][0], &s[0][1], &s[0][2], &tox, &s[1][0], &s[1][1], &s[1][2],
                  &tix, &s[2][0], &s[2][1], &s[2][2], &tih, &s[3][0], &s[3][1], &s[3][2],
                  &boh, &s[4][0], &s[4][1], &s[4][2], &box, &s[5][0], &s[5][1], &s[5][2],
                  &bix, &s[6][0], &s[6][1], &s[6][2], &bih, &s[7][0], &s[7][1], &s[7][2],
                  &NC,  &NH,      &NW,      &top_signal_slot, &btm_signal_slot,
                  &top_wait_slot, &btm_wait_slot, &wait_limit};
  TORCH_HIP_CHECK(hipLaunchCooperativeKernel(kernel, dim3(blocks_per_cu * l.numSM), dim3(kHaloThreads),
                                             args, 0, l.stream));
}

template <class T, bool is_nhwc>
void launch_for_sides(bool top_zero, bool btm_zero, const HaloLaunch& l) {
  if (top_zero) launch_halo_kernel<T, is_nhwc, true, false>(l);
  else if (btm_zero) launch_halo_kernel<T, is_nhwc, false, true>(l);
  else launch_halo_kernel<T, is_nhwc, false, false>(l);
}

}  // namespace

void push_pull_halos_1d(bool print_diagnostics, bool shape_is_nhwc, int numSM, bool top_zero,
                        at::Tensor top_out_halo, at::Tensor top_out_tx, at::Tensor top_inp_tx,
                        at::Tensor top_inp_halo, bool btm_zero, at::Tensor btm_out_halo,
                        at::Tensor btm_out_tx, at::Tensor btm_inp_tx, at::Tensor btm_inp_halo,
                        at::Tensor top_signal, at::Tensor btm_signal, at::Tensor waits) {
  const at::Tensor* halos[kHalos] = {&top_out_halo, &top_out_tx, &top_inp_tx, &top_inp_halo,
                                     &btm_out_halo, &btm_out_tx, &btm_inp_tx, &btm_inp_halo};
  TORCH_HIP_CHECK_AS("top_out_halo.is_cuda()", torch_hip::is_device_tensor(top_out_halo));
  TORCH_HIP_CHECK_AS("top_out_tx.is_cuda()", torch_hip::is_device_tensor(top_out_tx));
  TORCH_HIP_CHECK_AS("top_inp_tx.is_cuda()", torch_hip::is_device_tensor(top_inp_tx));
  TORCH_HIP_CHECK_AS("top_inp_halo.is_cuda()", torch_hip::is_device_tensor(top_inp_halo));
  TORCH_HIP_CHECK_AS("btm_out_halo.is_cuda()", torch_hip::is_device_tensor(btm_out_halo));
  TORCH_HIP_CHECK_AS("btm_out_tx.is_cuda()", torch_hip::is_device_tensor(btm_out_tx));
  TORCH_HIP_CHECK_AS("btm_inp_tx.is_cuda()", torch_hip::is_device_tensor(btm_inp_tx));
  TORCH_HIP_CHECK_AS("btm_inp_halo.is_cuda()", torch_hip::is_device_tensor(btm_inp_halo));
  TORCH_HIP_CHECK_AS("top_signal.is_cuda()", torch_hip::is_device_tensor(top_signal));
  TORCH_HIP_CHECK_AS("btm_signal.is_cuda()", torch_hip::is_device_tensor(btm_signal));
  TORCH_HIP_CHECK_AS("waits.is_cuda()", torch_hip::is_device_tensor(waits));
  TORCH_HIP_CHECK_AS("!(top_zero && btm_zero)", !(top_zero && btm_zero));
  // The transfer buffers and signal slots are peer memory, mapped for the
  // device that was current when get_raw_peers opened them: the exchange
  // runs on the current device and refuses tensors on another one rather
  // than switching to it.  The compute units, the wall-clock rate and the
  // stream below are the current device's.
  torch_hip::check_same_device(
      "push_pull_halos_1d",
      {{"top_out_halo", top_out_halo}, {"top_out_tx", top_out_tx}, {"top_inp_tx", top_inp_tx},
       {"top_inp_halo", top_inp_halo}, {"btm_out_halo", btm_out_halo}, {"btm_out_tx", btm_out_tx},
       {"btm_inp_tx", btm_inp_tx}, {"btm_inp_halo", btm_inp_halo}, {"top_signal", top_signal},
       {"btm_signal", btm_signal}, {"waits", waits}});
  torch_hip::check_on_current_device("push_pull_halos_1d", {{"top_out_halo", top_out_halo}});

  Dims dims[kHalos];
  for (int k = 0; k < 4; ++k) dims[k] = tensor_shape(*halos[k], shape_is_nhwc, kHaloArguments[k]);
  check_same_extents(dims, "toh", "tox", "tix", "tih");
  for (int k = 4; k < 8; ++k) dims[k] = tensor_shape(*halos[k], shape_is_nhwc, kHaloArguments[k]);
  check_same_extents(dims + 4, "boh", "box", "bix", "bih");
  TORCH_HIP_CHECK_AS("(toh_N == boh_N) && (toh_C == boh_C) && (toh_H == boh_H) && (toh_W == boh_W)",
                     dims[0].N == dims[4].N && dims[0].C == dims[4].C && dims[0].H == dims[4].H &&
                         dims[0].W == dims[4].W);

  int NC = dims[4].C, NH = dims[4].H, NW = dims[4].W;
  if (print_diagnostics) std::printf("NC=%d, NH=%d, NW=%d\n", NC, NH, NW);
  // The kernel forms c, h, w and their product in int32.
  int64_t halo_elements = 0;
  TORCH_CHECK(!__builtin_mul_overflow(int64_t(NC) * NH, int64_t(NW), &halo_elements) &&
                  halo_elements <= INT_MAX,
              "push_pull_halos_1d: a halo of ", NC, " x ", NH,
              " x ", NW, " elements is too large (at most ", INT_MAX, " elements)");

  Dims strides[kHalos];
  for (int k = 0; k < kHalos; ++k) strides[k] = tensor_strides(*halos[k], shape_is_nhwc, kHaloArguments[k]);
  const bool is_nhwc = strides[0].C == 1;
  if (print_diagnostics) std::printf("is_nhwc = %s\n", is_nhwc ? "true" : "false");

  const hipDeviceProp_t* prop = torch_hip::current_device_properties();
  TORCH_HIP_CHECK_AS("numSM > 0 && numSM <= prop.multiProcessorCount",
                     numSM > 0 && numSM <= prop->multiProcessorCount);

  HaloLaunch launch;
  launch.numSM = numSM;
  launch.stream = torch_hip::current_stream();
  // kHaloWaitSeconds of the wall clock; for ever where its rate is unknown.
  launch.wait_limit = static_cast<long long>(kHaloWaitSeconds) * torch_hip::wall_clock_rate_khz() * 1000;
  // With no images (N = 0) there is nothing to move, but the signals still
  // pair this call with the neighbours'.
  const bool no_images = dims[0].N == 0;

  AT_DISPATCH_ALL_TYPES_AND(at::ScalarType::Half, top_out_halo.scalar_type(), "push_pull_halos_1d_kernel", [&] {
    if (print_diagnostics) std::printf("size(scalar_t) = %ld\n", long(sizeof(scalar_t)));
    for (int k = 0; k < kHalos; ++k) launch.data[k] = halos[k]->data_ptr<scalar_t>();
    if (print_diagnostics) std::printf("waypoint1\n");
    launch.top_signal_slot = signal_slot(top_signal, "top_signal", 4, 8, !top_zero);
    launch.btm_signal_slot = signal_slot(btm_signal, "btm_signal", 0, 4, !btm_zero);
    launch.top_wait_slot = signal_slot(waits, "waits", 0, 8, true);
    launch.btm_wait_slot = launch.top_wait_slot + 4;
    if (print_diagnostics) std::printf("waypoint2\n");

    const int elem_size_in_bytes = NC * int(sizeof(scalar_t));
    const int elem_size_in_int4 = elem_size_in_bytes / 16;
    if (print_diagnostics)
      std::printf("elem_size_in_bytes = %d, elem_size_in_int4 = %d\n", elem_size_in_bytes, elem_size_in_int4);
    // 16 bytes a thread when every halo has its channels contiguous and
    // 16-byte aligned at every pixel.
    bool int4_path = is_nhwc && elem_size_in_int4 > 0 && elem_size_in_int4 * 16 == elem_size_in_bytes;
    const int divisor = int4_path ? NC / elem_size_in_int4 : 1;
    for (int k = 0; k < kHalos && int4_path; ++k) {
      const Dims& s = strides[k];
      int4_path = s.C == 1 && reinterpret_cast<uintptr_t>(launch.data[k]) % 16 == 0 &&
                  s.N % divisor == 0 && s.H % divisor == 0 && s.W % divisor == 0;
    }
    for (int k = 0; k < kHalos; ++k) launch.strides[k] = strides[k];
    if (int4_path) {
      if (print_diagnostics) std::printf("CAN DO INT4 :: divisor = %d\n", divisor);
      for (int k = 0; k < kHalos; ++k) {
        launch.strides[k].N /= divisor;
        launch.strides[k].H /= divisor;
        launch.strides[k].W /= divisor;
      }
      NC /= divisor;
      if (print_diagnostics) {
        std::printf("divisor=%d\n", divisor);
        for (int k = 0; k < kHalos; ++k)
          std::printf("%s_stride :: N=%d, C=%d, H=%d, W=%d\n", kHaloNames[k], launch.strides[k].N,
                      launch.strides[k].C, launch.strides[k].H, launch.strides[k].W);
        std::printf("NC=%d, NH=%d, NW=%d\n", NC, NH, NW);
      }
    } else if (print_diagnostics) {
      std::printf("CAN NOT DO INT4\n");
    }
    launch.NC = no_images ? 0 : NC;
    launch.NH = NH;
    launch.NW = NW;
    if (int4_path) launch_for_sides<int4, true>(top_zero, btm_zero, launch);
    else if (is_nhwc) launch_for_sides<scalar_t, true>(top_zero, btm_zero, launch);
    else launch_for_sides<scalar_t, false>(top_zero, btm_zero, launch);
  });
}

}  // namespace peer_memory
}  // namespace contrib
}  // namespace vorn
