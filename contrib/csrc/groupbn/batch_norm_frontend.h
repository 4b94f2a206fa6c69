// Argument checks and preparation shared by the batch-norm frontends
// (batch_norm.hip, batch_norm_add_relu.hip).  Every check runs before the
// generation counter is advanced, before anything is allocated (copies of
// inputs, outputs, scratch) and before any launch, so a refused call leaves
// every tensor it was handed untouched.
//
// Devices: every frontend first refuses tensors that are not all on one
// device.  The inference forwards then make that device current for the
// call; the training forwards and backwards refuse tensors that are not on
// the current device, since the group's exchange buffers (own, and partners'
// opened through get_remote_data_ptr) are mapped for the device current when
// they were made.  Everything taken from "the current device" (scratch,
// compute-unit count, occupancy, stream) is taken after that.
#pragma once

#include <ATen/core/Tensor.h>
#include <ATen/ops/empty.h>
#include <c10/core/MemoryFormat.h>
#include <c10/util/Exception.h>
#include <c10/util/Half.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "bridge/torch_hip.h"
#include "contrib/csrc/groupbn/groupbn.h"
#include "contrib/csrc/groupbn/nhwc_batch_norm_launch.h"

namespace groupbn {

constexpr int64_t kInt32Limit = int64_t(1) << 31;

inline bool aligned_to(const void* p, uintptr_t bytes) {
  return reinterpret_cast<uintptr_t>(p) % bytes == 0;
}

// How the frontends read an activation: NHWC in memory, either a
// channels-last (N, C, H, W) tensor or a contiguous (N, H, W, C) one.
struct NhwcLayout {
  bool channels_last = false;
  at::MemoryFormat format = at::MemoryFormat::Contiguous;
  int64_t n = 0, c = 0, h = 0, w = 0;
  int m = 0;  // N * H * W
  std::vector<int64_t> sizes;

  at::Tensor empty_like_layout(const at::TensorOptions& options) const {
    return at::empty(sizes, options.memory_format(format));
  }
};

// x: a 4-D fp16 device tensor with C a multiple of 4 and 32-bit element
// indices.  `not_initialized` is the text for an empty tensor.
inline NhwcLayout check_activation(const at::Tensor& x, const char* not_initialized) {
  TORCH_CHECK(torch_hip::is_device_tensor(x), "x must be a CUDA tensor");
  (void)x.data_ptr<at::Half>();  // PyTorch's own element-type error
  (void)x.size(3);               // PyTorch's own dimension-range error below 4 dimensions
  TORCH_CHECK(x.dim() == 4, "x must be a 4-D tensor, got ", x.dim(), " dimensions");
  TORCH_CHECK(x.numel() > 0, not_initialized);
  NhwcLayout l;
  l.channels_last = x.is_contiguous(at::MemoryFormat::ChannelsLast) ||
                    x.suggest_memory_format() == at::MemoryFormat::ChannelsLast;
  l.format = l.channels_last ? at::MemoryFormat::ChannelsLast : at::MemoryFormat::Contiguous;
  if (l.channels_last) {
    l.n = x.size(0), l.c = x.size(1), l.h = x.size(2), l.w = x.size(3);
  } else {
    l.n = x.size(0), l.h = x.size(1), l.w = x.size(2), l.c = x.size(3);
  }
  l.sizes = x.sizes().vec();
  TORCH_CHECK(l.c % 4 == 0, "the channel count C must be a multiple of 4, got C = ", l.c);
  const int64_t m = l.n * l.h * l.w;
  TORCH_CHECK(m < kInt32Limit, "N*H*W must be below 2^31, got ", m);
  TORCH_CHECK(m * l.c < kInt32Limit, "N*H*W*C must be below 2^31 (32-bit element indices), got ",
              m * l.c);
  l.m = int(m);
  return l;
}

// An fp16 tensor of x's sizes (z, dy), as the kernel reads it: dense in x's
// layout and 8-byte aligned (a misaligned view is copied).
inline at::Tensor activation_operand(const at::Tensor& t, const char* name, const NhwcLayout& l,
                                     const char* not_initialized) {
  TORCH_CHECK(torch_hip::is_device_tensor(t), name, " must be a CUDA tensor");
  (void)t.data_ptr<at::Half>();
  TORCH_CHECK(t.numel() > 0, not_initialized);
  TORCH_CHECK(t.sizes().vec() == l.sizes, name, " must have the sizes of x ", c10::IntArrayRef(l.sizes),
              ", got ", t.sizes());
  return t;
}

inline at::Tensor dense_aligned(const at::Tensor& t, const NhwcLayout& l) {
  at::Tensor d = t.contiguous(l.format);
  if (!aligned_to(d.data_ptr(), 8)) d = d.clone(l.format);
  return d;
}

// A per-channel fp32 tensor of C elements, contiguous.  One the kernel
// writes must be 16-byte aligned (its update must land in the caller's
// tensor); one it only reads may be misaligned (see aligned_per_channel).
inline void per_channel(const at::Tensor& t, const char* name, int64_t c, bool written,
                        const char* not_initialized) {
  TORCH_CHECK(torch_hip::is_device_tensor(t), name, " must be a CUDA tensor");
  (void)t.data_ptr<float>();
  TORCH_CHECK(t.numel() > 0, not_initialized);
  TORCH_CHECK(t.numel() == c, name, " must have C = ", c, " elements, got ", t.numel());
  TORCH_CHECK(t.is_contiguous(), name, " must be contiguous");
  TORCH_CHECK(!written || aligned_to(t.data_ptr(), 16), name,
              " must be aligned to 16 bytes (the kernels write it with 16-byte stores)");
}

// A per-channel tensor the kernel only reads, as it reads it: 16-byte
// aligned (a misaligned one is copied).  Made after the device checks, on
// the call's device.
inline at::Tensor aligned_per_channel(const at::Tensor& t) {
  return aligned_to(t.data_ptr(), 16) ? t : t.clone();
}

inline void check_ret_cta(const at::Tensor& ret_cta, const char* not_initialized) {
  TORCH_CHECK(torch_hip::is_device_tensor(ret_cta), "ret_cta must be a CUDA tensor");
  (void)ret_cta.data_ptr<uint8_t>();
  TORCH_CHECK(ret_cta.numel() > 0, not_initialized);
  TORCH_CHECK(ret_cta.is_contiguous(), "ret_cta must be contiguous");
  TORCH_CHECK(ret_cta.numel() >= kRetiredCtaBytes, "ret_cta must hold at least ",
              kRetiredCtaBytes, " bytes (retired_cta_bytes), got ", ret_cta.numel());
  TORCH_CHECK(aligned_to(ret_cta.data_ptr(), 4),
              "ret_cta must be aligned to 4 bytes (it holds int32 counters)");
}

inline void check_relu_mask(const at::Tensor& relu_mask, const NhwcLayout& l,
                            const char* not_initialized) {
  TORCH_CHECK(torch_hip::is_device_tensor(relu_mask), "relu_mask must be a CUDA tensor");
  (void)relu_mask.data_ptr<int64_t>();
  TORCH_CHECK(relu_mask.numel() > 0, not_initialized);
  TORCH_CHECK(relu_mask.is_contiguous(), "relu_mask must be contiguous");
  const int64_t channel_blocks = (l.c + kChannelsPerBlock - 1) / kChannelsPerBlock;
  const int64_t words = ((2 * int64_t(l.m) + 6) & ~int64_t(7)) * channel_blocks;
  TORCH_CHECK(words < kInt32Limit, "relu_mask of ", words, " words is beyond 32-bit sizes");
  TORCH_CHECK(relu_mask.numel() >= words, "relu_mask must hold at least ", words,
              " elements for N*H*W = ", l.m, " and C = ", l.c, ", got ", relu_mask.numel());
  TORCH_CHECK(aligned_to(relu_mask.data_ptr(), 8), "relu_mask must be aligned to 8 bytes");
}

inline void check_group_size(int group_size) {
  TORCH_CHECK(group_size == 1 || group_size == 2 || group_size == 4 || group_size == 8,
              "group_size must be 1, 2, 4 or 8, got ", group_size);
}

// Sizes of the scratch areas (32-bit products in the kernels and launch
// classes) and the group's pixel count.
inline void check_sizes(const NhwcLayout& l, int group_size) {
  const int64_t channel_blocks = (l.c + kChannelsPerBlock - 1) / kChannelsPerBlock;
  const int64_t pixel_blocks = (l.m + kPixelsPerBlock - 1) / kPixelsPerBlock;
  TORCH_CHECK(pixel_blocks * channel_blocks * 256 < kInt32Limit,
              "the partial sums of N*H*W = ", l.m, " and C = ", l.c, " are beyond 32-bit sizes");
  TORCH_CHECK(int64_t(l.m) * group_size < kInt32Limit, "N*H*W*group_size must be below 2^31, got ",
              int64_t(l.m) * group_size);
}

inline std::string hex_address(const void* p) {
  char text[24];
  std::snprintf(text, sizeof(text), "0x%" PRIxPTR, reinterpret_cast<uintptr_t>(p));
  return text;
}

// One exchange buffer handed in from Python: the `required` bytes from its
// address (get_buffer_size of the call's stages) must lie in one device
// allocation or opened peer buffer of this process, since the kernels and
// the partners write there.
inline void check_exchange_buffer_memory(const char* name, void* buffer, int stages,
                                         int64_t required) {
  hipDeviceptr_t base = nullptr;
  size_t size = 0;
  if (hipMemGetAddressRange(&base, &size, buffer) != hipSuccess) {
    (void)hipGetLastError();
    TORCH_CHECK(false, name, " (", hex_address(buffer),
                ") is not in device memory of this process (a device allocation or an opened "
                "peer buffer); the exchange needs get_buffer_size(", stages, ") = ", required,
                " bytes there");
  }
  const uintptr_t end = reinterpret_cast<uintptr_t>(base) + size;
  const uint64_t available = end - reinterpret_cast<uintptr_t>(buffer);
  TORCH_CHECK(available >= uint64_t(required), name, " (", hex_address(buffer), ") has ", available,
              " bytes of device memory from its address to the end of its allocation (", size,
              " bytes at ", hex_address(base), "), less than the get_buffer_size(", stages,
              ") = ", required, " bytes the exchange uses");
}

// Exchange buffers of a group: present and aligned for every stage, the
// slots of all channel blocks within one stage's get_buffer_size(1) bytes,
// and each in device memory of get_buffer_size(stages) bytes.
//
// The kernels poll these buffers while the partner GPUs write them, so they
// must be fine-grained (dovrask.allocate_raw's, or hipExtMallocWithFlags with
// hipDeviceMallocFinegrained): a gfx9 GPU sees another GPU's writes to
// coarse-grained memory (hipMalloc's) only at kernel boundaries.  That is the
// caller's contract, not a check: the runtime does not report the kind of a
// device allocation (HIP 5.2 reports flags 0 for every one; later runtimes
// report it for the allocating process only, never for a buffer opened from a
// memory handle), so no check here could tell a fine-grained buffer from a
// coarse-grained one.
inline void check_exchange_buffers(int group_size, const NhwcLayout& l, void* own_buffer,
                                   void* peer_buffer_1, void* peer_buffer_2, void* peer_buffer_3) {
  const int stages = exchange_stages_of(group_size);
  if (stages == 0) return;
  const int64_t channel_blocks = (l.c + kChannelsPerBlock - 1) / kChannelsPerBlock;
  TORCH_CHECK(channel_blocks <= kMaxExchangeChannelBlocks, "group_size ", group_size, ": C = ",
              l.c, " needs ", channel_blocks * 2 * int64_t(kExchangeSlotBytes),
              " bytes of exchange buffer per stage, more than the ", kExchangeStageBytes,
              " of get_buffer_size(1) (at most ", kMaxExchangeChannelBlocks * kChannelsPerBlock,
              " channels)");
  void* const buffers[] = {own_buffer, peer_buffer_1, peer_buffer_2, peer_buffer_3};
  const char* names[] = {"own_buffer", "peer_buffer_1", "peer_buffer_2", "peer_buffer_3"};
  for (int i = 0; i <= stages; ++i) {
    TORCH_CHECK(buffers[i] != nullptr, names[i], " must be given for group_size ", group_size);
    TORCH_CHECK(aligned_to(buffers[i], 8), names[i], " must be aligned to 8 bytes");
  }
  const int64_t required = get_buffer_size(stages);
  for (int i = 0; i <= stages; ++i)
    check_exchange_buffer_memory(names[i], buffers[i], stages, required);
}

inline void check_generation(const at::Tensor& generation) {
  TORCH_CHECK(generation.device().is_cpu() && generation.scalar_type() == at::kInt &&
                  generation.numel() >= 1,
              "generation must be a CPU int32 tensor with at least one element");
}

// Sets element 0 to (value + 1) & 0xff and returns the new value.
inline int advance_generation(const at::Tensor& generation) {
  int* value = generation.data_ptr<int>();
  *value = (*value + 1) & 0xff;
  return *value;
}

inline float inv_count_of(int m, int group_size) { return 1.0f / float(m * group_size); }
inline float inv_count_unbiased_of(int m, int group_size) {
  const int count = m * group_size;
  return count == 1 ? 1.0f : 1.0f / float(count - 1);
}

// The frontends' scratch: `first` caller-supplied entries, then the rest
// carved from one Workspace.
template <class BatchNorm>
inline Workspace make_workspace(BatchNorm& bn, std::vector<void*> addresses) {
  const std::vector<size_t> sizes = bn.numWorkspaceBytes();
  std::vector<size_t> offsets;
  const size_t first = addresses.size();
  Workspace ws(carve_workspace(sizes, first, &offsets));
  for (size_t off : offsets) addresses.push_back(static_cast<char*>(ws.data) + off);
  bn.setWorkspacePointers(addresses, sizes);
  return ws;
}

}  // namespace groupbn
