// Module `ruvatte`: collective unique ids, the process's communicators, the
// left/right halo exchange and the delay kernel.
//
// Communicators live in one list per process (ManagedObjects) and are known
// to Python by their index in it; they are destroyed, in creation order, at
// process exit.  A forked child inherits the list but not the communicators:
// their connections and the collective library's threads belong to the
// process that made them, so the child neither uses nor destroys them.
//
// A communicator belongs to the device current when init_nccl_comm made it.
// An exchange refuses halos that are not all on that device, and runs with
// it current: one group of the collective library's sends and receives on
// that device's current stream.  Every argument is checked, and every halo's
// data taken, before the group starts (the devices before anything is
// allocated), so a refused call moves nothing; the group is ended on every
// way out of the call.  A group that fails once it has started leaves the
// communicator broken (what the peers have sent or received is unknown):
// every later call on it is refused before it writes anything.
#include <ATen/core/Tensor.h>
#include <ATen/core/grad_mode.h>
#include <ATen/ops/empty.h>
#include <ATen/ops/empty_like.h>
#include <c10/util/Exception.h>
#include <hip/hip_runtime.h>
#include <rccl/rccl.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "bridge/torch_hip.h"
#include "contrib/csrc/nccl_p2p/nccl_p2p.h"

namespace vorn {
namespace contrib {
namespace nccl_p2p {
namespace {

// Counts its own iterations until clock64() has advanced by delay / 1000
// ticks (t = ticks * 10^9 / 10^6 reaches delay); at least one iteration.
// clock64() counts core-clock cycles on gfx9, so the delay is a number of
// cycles: how long it lasts follows the core clock, which changes at run time.
__global__ void AddDelay_kernel(const int delay, int* out) {
  if (threadIdx.x != 0 || blockIdx.x != 0) return;
  const int64_t start = clock64();
  int count = 0;
  double elapsed;
  do {
    ++count;
    const int64_t now = clock64();
    elapsed = static_cast<double>(now - start) * 1e9 / 1e6;
  } while (elapsed < static_cast<double>(delay));
  out[0] = count;
}

constexpr int64_t kUniqueIdBytes = NCCL_UNIQUE_ID_BYTES;

std::string collective_failure(ncclResult_t result, const char* call) {
  return std::string(call) + " failed: " + ncclGetErrorString(result);
}

// Raises unless a collective call succeeded.
void check_collective(ncclResult_t result, const char* call) {
  TORCH_CHECK(result == ncclSuccess, collective_failure(result, call));
}

// One communicator of this process.
class NcclCommWrapper {
 public:
  ncclComm_t communicator = nullptr;
  int32_t rank = 0;
  int32_t rank_count = 0;
  int device = 0;       // the device current at init_nccl_comm
  pid_t owner = 0;      // the process that made it (a forked child does not own it)
  std::string failure;  // why it is broken; empty while it works

  ncclDataType_t get_nccl_type(const at::Tensor& t);

  // Raises unless the defined tensors are all on one device, this
  // communicator's; `handle` names it in the message.
  void check_devices(const char* function, int handle,
                     std::initializer_list<torch_hip::NamedTensor> halos) const;

  // Every check of an exchange but the devices'.
  void check_exchange(int left_peer, int right_peer, const at::Tensor& left_out_halo,
                      const at::Tensor& right_out_halo, const at::Tensor& left_inp_halo,
                      const at::Tensor& right_inp_halo);

  // The exchange of halos both checks have passed, with this communicator's
  // device current.
  void exchange(int left_peer, int right_peer, const at::Tensor& left_out_halo,
                const at::Tensor& right_out_halo, const at::Tensor& left_inp_halo,
                const at::Tensor& right_inp_halo);
};

// The communicators of this process, in creation order; the list owns them.
class ManagedObjects {
 public:
  ~ManagedObjects() {
    const pid_t self = getpid();
    for (NcclCommWrapper* wrapper : _nccl_comms) {
      // A forked child leaves its parent's communicators alone: destroying
      // one would close connections the parent still uses, from a process
      // without the collective library's threads.
      if (wrapper == nullptr || wrapper->owner != self) continue;
      std::printf("ncclCommDestroy()\n");
      std::fflush(stdout);
      ncclCommDestroy(wrapper->communicator);
      delete wrapper;
    }
    _nccl_comms.clear();
  }

  // The communicator of `handle`, refused unless this process made it and
  // it is not broken.
  NcclCommWrapper& get_comm(int handle) {
    TORCH_HIP_CHECK_AS("handle >= 0 && handle < _nccl_comms.size()",
                       handle >= 0 && static_cast<size_t>(handle) < _nccl_comms.size());
    NcclCommWrapper& wrapper = *_nccl_comms[handle];
    TORCH_CHECK(wrapper.owner == getpid(), "communicator ", handle, " belongs to process ",
                wrapper.owner, ", which forked this one: a forked child cannot use its parent's "
                "communicators; make its own with init_nccl_comm");
    TORCH_CHECK(wrapper.failure.empty(), "communicator ", handle,
                " is broken by an earlier failure (", wrapper.failure,
                "): it moves no halos any more; make a new one with init_nccl_comm");
    return wrapper;
  }

  std::vector<NcclCommWrapper*> _nccl_comms;
};

ManagedObjects managed_objects;

ncclDataType_t NcclCommWrapper::get_nccl_type(const at::Tensor& t) {
  switch (t.scalar_type()) {
    case at::kByte:
      return ncclUint8;
    case at::kChar:
      return ncclInt8;
    case at::kInt:
      return ncclInt32;
    case at::kLong:
      return ncclInt64;
    case at::kHalf:
      return ncclFloat16;
    case at::kFloat:
      return ncclFloat32;
    case at::kDouble:
      return ncclFloat64;
    case at::kBFloat16:
      return ncclBfloat16;
    default:
      TORCH_HIP_CHECK_AS("false", false);
  }
  return ncclNumTypes;  // not reached
}

// Only a strided tensor has a data buffer to send from or receive into.
void check_strided(const at::Tensor& halo, const char* name) {
  TORCH_CHECK(halo.layout() == at::kStrided, name, " must be a strided (dense) tensor, got layout ",
              halo.layout());
}

void check_device_tensor(const at::Tensor& halo, const char* name) {
  TORCH_CHECK(torch_hip::is_device_tensor(halo), name, " must be a device tensor");
}

// A halo the exchange treats as a flat buffer of `n` elements of `type`.
void check_halo(const at::Tensor& halo, const char* name, at::ScalarType type, int64_t n) {
  check_strided(halo, name);
  check_device_tensor(halo, name);
  TORCH_CHECK(halo.scalar_type() == type, name, " must have the element type of left_out_halo (",
              type, "), got ", halo.scalar_type());
  TORCH_CHECK(halo.is_contiguous(), name, " must be contiguous");
  TORCH_CHECK(halo.numel() == n, name, " must hold left_n = ", n, " elements, got ",
              halo.numel());
}

void check_peer(int peer, const char* name, int rank_count) {
  TORCH_CHECK(peer < rank_count, name, " (", peer,
              ") must be a rank of the communicator (rank_count = ", rank_count,
              ") or negative for no neighbour");
}

// One group of the collective library, ended on every way out of the scope
// that started it: an exception between start and end must not leave the
// thread's group open, which would swallow every later exchange.
class CollectiveGroup {
 public:
  CollectiveGroup() { check_collective(ncclGroupStart(), "ncclGroupStart"); }
  ~CollectiveGroup() {
    if (open_) (void)ncclGroupEnd();
  }
  CollectiveGroup(const CollectiveGroup&) = delete;
  CollectiveGroup& operator=(const CollectiveGroup&) = delete;

  ncclResult_t end() {
    open_ = false;
    return ncclGroupEnd();
  }

 private:
  bool open_ = true;
};

void NcclCommWrapper::check_devices(const char* function, int handle,
                                   std::initializer_list<torch_hip::NamedTensor> halos) const {
  torch_hip::check_same_device(function, halos);
  const c10::Device own(c10::DeviceType::CUDA, static_cast<c10::DeviceIndex>(device));
  for (const torch_hip::NamedTensor& halo : halos) {
    if (!halo.tensor.defined()) continue;
    const c10::Device here = torch_hip::tensor_device(halo.tensor);
    TORCH_CHECK(here == own, function, ": ", halo.name, " is on ", here, ", but communicator ",
                handle, " is on ", own, " (the device current at init_nccl_comm)");
    break;  // the others are on its device
  }
}

void NcclCommWrapper::check_exchange(int left_peer, int right_peer,
                                     const at::Tensor& left_out_halo,
                                     const at::Tensor& right_out_halo,
                                     const at::Tensor& left_inp_halo,
                                     const at::Tensor& right_inp_halo) {
  (void)get_nccl_type(left_out_halo);
  const int64_t left_n = left_out_halo.numel();
  const int64_t right_n = right_out_halo.numel();
  TORCH_HIP_CHECK_AS("left_n > 0 && left_n == right_n", left_n > 0 && left_n == right_n);
  const at::ScalarType element = left_out_halo.scalar_type();
  check_halo(left_out_halo, "left_out_halo", element, left_n);
  check_halo(right_out_halo, "right_out_halo", element, left_n);
  check_halo(left_inp_halo, "left_inp_halo", element, left_n);
  check_halo(right_inp_halo, "right_inp_halo", element, left_n);
  check_peer(left_peer, "left_peer", rank_count);
  check_peer(right_peer, "right_peer", rank_count);
}

void NcclCommWrapper::exchange(int left_peer, int right_peer, const at::Tensor& left_out_halo,
                               const at::Tensor& right_out_halo, const at::Tensor& left_inp_halo,
                               const at::Tensor& right_inp_halo) {
  // Everything that can fail happens before the group starts: the checks
  // (done), taking every halo's data address and the zero fills of the
  // sides without a neighbour (queued on the stream ahead of the group, as
  // they would run anyway: the group's transfers start when it ends).
  const ncclDataType_t type = get_nccl_type(left_out_halo);
  const int64_t left_n = left_out_halo.numel();
  const void* left_send = left_out_halo.data_ptr();
  const void* right_send = right_out_halo.data_ptr();
  void* left_receive = left_inp_halo.data_ptr();
  void* right_receive = right_inp_halo.data_ptr();
  const hipStream_t stream = torch_hip::current_stream();
  const size_t count = static_cast<size_t>(left_n);
  {
    // The receives write the input halos without autograd; so do the fills.
    at::NoGradGuard no_grad;
    if (left_peer < 0) left_inp_halo.zero_();
    if (right_peer < 0) right_inp_halo.zero_();
  }

  // Queue order: send left, receive left, send right, receive right.  A
  // refused transfer fails the group, which then moves nothing.
  CollectiveGroup group;
  ncclResult_t queued = ncclSuccess;
  const char* failed_call = nullptr;
  auto queue = [&](ncclResult_t result, const char* call) {
    if (queued == ncclSuccess && result != ncclSuccess) {
      queued = result;
      failed_call = call;
    }
  };
  if (left_peer >= 0) {
    queue(ncclSend(left_send, count, type, left_peer, communicator, stream),
          "ncclSend to left_peer");
    queue(ncclRecv(left_receive, count, type, left_peer, communicator, stream),
          "ncclRecv from left_peer");
  }
  if (right_peer >= 0) {
    queue(ncclSend(right_send, count, type, right_peer, communicator, stream),
          "ncclSend to right_peer");
    queue(ncclRecv(right_receive, count, type, right_peer, communicator, stream),
          "ncclRecv from right_peer");
  }
  const ncclResult_t ended = group.end();
  check_collective(queued, failed_call);  // refused before anything moved
  if (ended != ncclSuccess) {
    failure = collective_failure(ended, "ncclGroupEnd");
    TORCH_CHECK(false, failure);
  }
}

}  // namespace

at::Tensor get_unique_nccl_id(int n) {
  at::Tensor ids = at::empty({n, kUniqueIdBytes}, at::TensorOptions().dtype(at::kByte));
  uint8_t* rows = ids.data_ptr<uint8_t>();
  for (int i = 0; i < n; ++i) {
    ncclUniqueId id;
    check_collective(ncclGetUniqueId(&id), "ncclGetUniqueId");
    std::memcpy(rows + int64_t(i) * kUniqueIdBytes, id.internal, kUniqueIdBytes);
  }
  return ids;
}

int init_nccl_comm(at::Tensor unique_id, int rank, int rank_count) {
  TORCH_CHECK(unique_id.device().is_cpu(), "unique_id must be a CPU tensor, got one on ",
              unique_id.device());
  TORCH_CHECK(unique_id.scalar_type() == at::kByte, "unique_id must be a uint8 tensor, got ",
              unique_id.scalar_type());
  TORCH_CHECK(unique_id.is_contiguous() && unique_id.numel() >= kUniqueIdBytes,
              "unique_id must hold at least ", kUniqueIdBytes,
              " contiguous bytes (a row of get_unique_nccl_id), got ", unique_id.numel(),
              unique_id.is_contiguous() ? "" : " non-contiguous", " bytes");
  TORCH_CHECK(rank_count >= 1, "rank_count must be at least 1, got ", rank_count);
  TORCH_CHECK(rank >= 0 && rank < rank_count, "rank must lie in [0, rank_count = ", rank_count,
              "), got ", rank);
  ncclUniqueId id;
  std::memcpy(id.internal, unique_id.data_ptr<uint8_t>(), kUniqueIdBytes);
  // The collective library binds the communicator to the current device.
  const int device = torch_hip::current_device();
  ncclComm_t communicator = nullptr;
  check_collective(ncclCommInitRank(&communicator, rank_count, id, rank), "ncclCommInitRank");
  auto* wrapper = new NcclCommWrapper;
  wrapper->communicator = communicator;
  wrapper->rank = rank;
  wrapper->rank_count = rank_count;
  wrapper->device = device;
  wrapper->owner = getpid();
  managed_objects._nccl_comms.push_back(wrapper);
  return static_cast<int>(managed_objects._nccl_comms.size() - 1);
}

void left_right_halo_exchange_inplace(int handle, int left_peer, int right_peer,
                                      at::Tensor left_out_halo, at::Tensor right_out_halo,
                                      at::Tensor left_inp_halo, at::Tensor right_inp_halo) {
  NcclCommWrapper& wrapper = managed_objects.get_comm(handle);
  wrapper.check_exchange(left_peer, right_peer, left_out_halo, right_out_halo, left_inp_halo,
                         right_inp_halo);
  wrapper.check_devices("left_right_halo_exchange_inplace", handle,
                        {{"left_out_halo", left_out_halo}, {"right_out_halo", right_out_halo},
                         {"left_inp_halo", left_inp_halo}, {"right_inp_halo", right_inp_halo}});
  const torch_hip::OptionalDeviceGuard device_guard(left_out_halo);
  wrapper.exchange(left_peer, right_peer, left_out_halo, right_out_halo, left_inp_halo,
                   right_inp_halo);
}

std::vector<at::Tensor> left_right_halo_exchange(int handle, int left_peer, int right_peer,
                                                 at::Tensor left_out_halo,
                                                 at::Tensor right_out_halo) {
  NcclCommWrapper& wrapper = managed_objects.get_comm(handle);
  check_strided(left_out_halo, "left_out_halo");
  check_strided(right_out_halo, "right_out_halo");
  check_device_tensor(left_out_halo, "left_out_halo");
  check_device_tensor(right_out_halo, "right_out_halo");
  wrapper.check_devices("left_right_halo_exchange", handle,
                        {{"left_out_halo", left_out_halo}, {"right_out_halo", right_out_halo}});
  // The input halos are made on the output halos' device, now current.
  const torch_hip::OptionalDeviceGuard device_guard(left_out_halo);
  at::Tensor left_inp_halo = at::empty_like(right_out_halo);
  at::Tensor right_inp_halo = at::empty_like(left_out_halo);
  wrapper.check_exchange(left_peer, right_peer, left_out_halo, right_out_halo, left_inp_halo,
                         right_inp_halo);
  wrapper.exchange(left_peer, right_peer, left_out_halo, right_out_halo, left_inp_halo,
                   right_inp_halo);
  return {left_inp_halo, right_inp_halo};
}

void add_delay(int delay) {
  at::Tensor out = at::empty({1}, at::TensorOptions()
                                      .dtype(at::kInt)
                                      .device(torch_hip::current_torch_device()));
  hipLaunchKernelGGL(AddDelay_kernel, dim3(1), dim3(1), 0, torch_hip::current_stream(), delay,
                     out.data_ptr<int>());
  TORCH_HIP_KERNEL_LAUNCH_CHECK();
}

}  // namespace nccl_p2p
}  // namespace contrib
}  // namespace vorn
