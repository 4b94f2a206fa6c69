// The PyTorch bridge, host face: the devices tensors were placed on (see
// placement.h).  One record per storage, keyed by the storage object and
// holding a weak reference to it, so that the key's address cannot be
// reused while the record exists and a dead storage's record is dropped at
// its next look-up.
#include "bridge/host/placement.h"

#include <c10/core/StorageImpl.h>
#include <c10/util/intrusive_ptr.h>

#include <mutex>
#include <unordered_map>

#include "bridge/host/host_locks.h"
#include "bridge/torch_hip.h"

namespace torch_hip {
namespace {

struct Placement {
  c10::weak_intrusive_ptr<c10::StorageImpl> storage;
  int device;
};

struct Placements {
  std::mutex mu;
  std::unordered_map<const c10::StorageImpl*, Placement> by_storage;
};

Placements& placements() {
  static Placements* p = new Placements();  // outlives every module's static storage
  return *p;
}

int placed_device(const at::Tensor& t) {
  if (!t.has_storage()) return 0;
  const c10::StorageImpl* storage = t.storage().unsafeGetStorageImpl();
  Placements& p = placements();
  std::lock_guard<std::mutex> lock(p.mu);
  if (p.by_storage.empty()) return 0;
  auto it = p.by_storage.find(storage);
  if (it == p.by_storage.end()) return 0;
  if (it->second.storage.expired()) {
    p.by_storage.erase(it);
    return 0;
  }
  return it->second.device;
}

}  // namespace

std::mutex& host_locks::placements_mutex() { return placements().mu; }

// A tensor that is not a device tensor (a meta tensor, say) is on its own
// device, as the ROCm face answers for every tensor: never on a GPU.
c10::Device tensor_device(const at::Tensor& t) {
  if (!is_device_tensor(t)) return t.device();
  return c10::Device(c10::DeviceType::CUDA, static_cast<c10::DeviceIndex>(placed_device(t)));
}

namespace testing {

void place_on_device(const at::Tensor& t, int device) {
  TORCH_CHECK(t.defined(), "place_on_device: the tensor is undefined");
  TORCH_CHECK(is_device_tensor(t), "place_on_device: not a device tensor (", t.device(), ")");
  TORCH_CHECK(t.has_storage(), "place_on_device: the tensor has no storage");
  int count = 0;
  TORCH_CHECK(hipGetDeviceCount(&count) == hipSuccess && device >= 0 && device < count,
              "place_on_device: no device ", device, " (the runtime has ", count, ")");
  c10::weak_intrusive_ptr<c10::StorageImpl> storage = t.storage().getWeakStorageImpl();
  const c10::StorageImpl* key = t.storage().unsafeGetStorageImpl();
  Placements& p = placements();
  std::lock_guard<std::mutex> lock(p.mu);
  // Drop the records of storages that died since, whose keys may come back.
  for (auto it = p.by_storage.begin(); it != p.by_storage.end();) {
    it = it->second.storage.expired() ? p.by_storage.erase(it) : std::next(it);
  }
  auto it = p.by_storage.find(key);
  if (it == p.by_storage.end()) {
    p.by_storage.emplace(key, Placement{std::move(storage), device});
  } else {
    it->second.device = device;
  }
}

}  // namespace testing
}  // namespace torch_hip
