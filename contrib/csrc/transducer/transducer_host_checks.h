// Host-side argument checks shared by the transducer joint and loss
// launchers: devices, element types and sizes of the tensors, and the values
// of the lengths and packed row offsets, which the kernels use as indices;
// and the device and contiguity checks of their Python frontends
// (CHECK_CUDA, CHECK_CONTIGUOUS, CHECK_INPUT).
//
// The value checks copy the (small) length, label and offset tensors to the
// host and so wait for the stream that produced them; they run before
// anything is allocated or launched.
#pragma once

#include <ATen/core/Tensor.h>
#include <c10/core/ScalarType.h>
#include <c10/util/Exception.h>

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "bridge/torch_hip.h"

namespace transducer {

// The joint and the loss run on the current device and refuse tensors on
// any other: every tensor on one device (undefined ones skipped), and that
// device current.
inline void check_devices(const char* function,
                          std::initializer_list<torch_hip::NamedTensor> tensors) {
  torch_hip::check_same_device(function, tensors);
  torch_hip::check_on_current_device(function, tensors);
}

inline void check_dtype(const char* name, const at::Tensor& t, at::ScalarType expected) {
  TORCH_CHECK(t.scalar_type() == expected, name, " must hold ", c10::toString(expected),
              " values, got ", c10::toString(t.scalar_type()));
}

inline void check_sizes(const char* name, const at::Tensor& t, at::IntArrayRef expected) {
  TORCH_CHECK(t.sizes() == expected, name, " must have sizes ", expected, ", got ", t.sizes());
}

// The values of an int32 tensor (already checked to be int32 and 1-D or
// 2-D), on the host.
inline std::vector<int32_t> host_values_int32(const at::Tensor& t) {
  const at::Tensor host = t.cpu().contiguous();
  const int32_t* p = host.data_ptr<int32_t>();
  return std::vector<int32_t>(p, p + host.numel());
}

inline std::vector<int64_t> host_values_int64(const at::Tensor& t) {
  const at::Tensor host = t.cpu().contiguous();
  const int64_t* p = host.data_ptr<int64_t>();
  return std::vector<int64_t>(p, p + host.numel());
}

// Every length in [lowest, highest].
inline void check_length_values(const char* name, const std::vector<int32_t>& lengths,
                                int64_t lowest, int64_t highest, const char* highest_name) {
  for (size_t b = 0; b < lengths.size(); ++b) {
    TORCH_CHECK(lengths[b] >= lowest && lengths[b] <= highest, name, " must hold lengths in [",
                lowest, ", ", highest_name, " = ", highest, "], but ", name, "[", b, "] is ",
                lengths[b]);
  }
}

// The packed layout: batchOffset[b] is the running sum (inclusive) of the
// rows of batch entries 0..b, and the packed tensor has that many rows in
// all.  `rows[b]` is the number of rows of batch entry b.
inline void check_batch_offsets(const std::vector<int64_t>& batchOffset,
                                const std::vector<int64_t>& rows, const char* rows_text,
                                int64_t packed_rows, const char* packed_rows_name) {
  int64_t sum = 0;
  for (size_t b = 0; b < rows.size(); ++b) {
    sum += rows[b];
    TORCH_CHECK(batchOffset[b] == sum, "batchOffset must hold the running sum of ", rows_text, " (",
                sum, " through batch entry ", b, "), but batchOffset[", b, "] is ", batchOffset[b]);
  }
  TORCH_CHECK(packed_rows == sum, packed_rows_name, " must be the number of packed rows (", sum,
              "), got ", packed_rows);
}

// A grid the device can launch, checked before anything is allocated.
inline void check_grid(const char* what, int64_t x, int64_t y, int64_t z) {
  const hipDeviceProp_t* props = torch_hip::current_device_properties();
  TORCH_CHECK(
      x <= props->maxGridSize[0] && y <= props->maxGridSize[1] && z <= props->maxGridSize[2],
      "the ", what, " needs a grid of (", x, ", ", y, ", ", z,
      ") blocks, beyond the device's limits (", props->maxGridSize[0], ", ", props->maxGridSize[1],
      ", ", props->maxGridSize[2], ")");
}

}  // namespace transducer

// Frontend checks: the tensor's argument name goes into the message.
#define CHECK_CUDA(x) TORCH_CHECK(torch_hip::is_device_tensor(x), #x " must be a CUDA tensor")
#define CHECK_CONTIGUOUS(x) TORCH_CHECK(x.is_contiguous(), #x " must be contiguous")
#define CHECK_INPUT(x) \
  CHECK_CUDA(x);       \
  CHECK_CONTIGUOUS(x)
