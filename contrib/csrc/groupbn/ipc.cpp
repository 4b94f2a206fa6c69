// Exchange-buffer sizes, device addresses, and the per-process registry of
// memory handles opened from blobs of other processes.
//
// hipIpcOpenMemHandle maps the memory for the current device: the same
// handle opened under two current devices is two mappings.  So a handle is
// opened once per process and device: the registry, keyed by (current
// device, handle), counts the openings still in use and closes a mapping
// when its count returns to zero.  Opening and closing both act under the
// current device.
#include <ATen/core/Tensor.h>
#include <c10/util/Exception.h>
#include <hip/hip_runtime.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>

#include "bridge/torch_hip.h"
#include "contrib/csrc/groupbn/groupbn.h"

namespace {

constexpr int kHandleBytes = 64;
static_assert(sizeof(hipIpcMemHandle_t) == kHandleBytes, "a memory-handle blob is 64 bytes");

// The process ends when the runtime cannot open or close a mapping.
[[noreturn]] void fatal_ipc_error(const char* operation, hipError_t status, const char* file,
                                  int line) {
  std::fprintf(stderr, "Fatal error: %s (%s at %s:%d)\n", operation, hipGetErrorString(status),
               file, line);
  std::fprintf(stderr, "*** FAILED - ABORTING\n");
  std::exit(1);
}

// A handle as opened under one device.
struct OpenedHandle {
  int device;
  hipIpcMemHandle_t handle;
};

struct HandleHash {
  size_t operator()(const OpenedHandle& key) const {
    uint64_t sum = 0;
    for (int i = 0; i < kHandleBytes; ++i) sum += static_cast<unsigned char>(key.handle.reserved[i]);
    return size_t(sum) * 31 + size_t(key.device);
  }
};

struct HandleEqual {
  bool operator()(const OpenedHandle& a, const OpenedHandle& b) const {
    return a.device == b.device &&
           std::memcmp(a.handle.reserved, b.handle.reserved, kHandleBytes) == 0;
  }
};

class IpcMemHandleRegistry {
 public:
  struct RegistryEntry {
    void* address;
    int32_t open_count;
  };

  // The mapping of `handle` for the current device.
  void* getPtr(const hipIpcMemHandle_t& handle) {
    const OpenedHandle key{torch_hip::current_device(), handle};
    auto it = registry_.find(key);
    if (it == registry_.end()) {
      void* address = nullptr;
      const hipError_t status = hipIpcOpenMemHandle(&address, handle, hipIpcMemLazyEnablePeerAccess);
      (void)hipGetLastError();
      if (status != hipSuccess) fatal_ipc_error("ipc init", status, __FILE__, __LINE__);
      it = registry_.emplace(key, RegistryEntry{address, 0}).first;
    }
    it->second.open_count += 1;
    return it->second.address;
  }

  // Gives back one opening of `handle` for the current device.
  void releasePtr(const hipIpcMemHandle_t& handle) {
    const int device = torch_hip::current_device();
    auto it = registry_.find(OpenedHandle{device, handle});
    if (it == registry_.end()) {
      std::string elsewhere;
      for (const auto& entry : registry_)
        if (HandleEqual()(entry.first, OpenedHandle{entry.first.device, handle}))
          elsewhere += (elsewhere.empty() ? "; it is open on cuda:" : ", cuda:") +
                       std::to_string(entry.first.device);
      TORCH_CHECK(false, "close_remote_data: this memory handle is not open in this process on "
                  "the current device (cuda:", device, ")", elsewhere);
    }
    if (it->second.open_count == 1) {
      const hipError_t status = hipIpcCloseMemHandle(it->second.address);
      (void)hipGetLastError();
      if (status != hipSuccess) fatal_ipc_error("ipc close", status, __FILE__, __LINE__);
      registry_.erase(it);
    } else {
      it->second.open_count -= 1;
    }
  }

 private:
  std::unordered_map<OpenedHandle, RegistryEntry, HandleHash, HandleEqual> registry_;
};

IpcMemHandleRegistry ipc_mem_registry;

hipIpcMemHandle_t handle_of(const at::Tensor& blob) {
  TORCH_CHECK(blob.device().is_cpu() && blob.scalar_type() == at::kByte && blob.is_contiguous() &&
                  blob.numel() >= kHandleBytes,
              "the memory handle must be a contiguous CPU uint8 tensor of at least 64 bytes");
  hipIpcMemHandle_t handle;
  std::memcpy(handle.reserved, blob.data_ptr<uint8_t>(), kHandleBytes);
  return handle;
}

}  // namespace

int64_t get_buffer_size(int steps) {
  TORCH_CHECK(steps >= 0 && steps <= 4095, "get_buffer_size: steps must be in 0..4095, got ",
              steps);
  return int64_t(steps << 19);
}

void* get_data_ptr(const at::Tensor& data) { return data.data_ptr<uint8_t>(); }

void* get_remote_data_ptr(const at::Tensor& handle, int64_t offset) {
  const hipIpcMemHandle_t h = handle_of(handle);
  return static_cast<char*>(ipc_mem_registry.getPtr(h)) + offset;
}

void close_remote_data(const at::Tensor& handle) {
  const hipIpcMemHandle_t h = handle_of(handle);
  ipc_mem_registry.releasePtr(h);
}
