// Checks of the per-tensor argument tensors of the distributed optimizer
// steps (hyper-parameters, norms, step counts held on the device).  The
// kernels read each one as a dense array from its data pointer, entry t
// belonging to the tensor at list position t, so each must live on the
// lists' device, be contiguous and hold every entry the kernels read.
#pragma once

#include <ATen/core/Tensor.h>
#include <c10/util/Exception.h>

#include <cstdint>

inline void check_per_tensor_arg(const at::Tensor& arg, const char* name,
                                 const at::Tensor& first_list_tensor, int64_t entries) {
  TORCH_CHECK(arg.device() == first_list_tensor.device(), name,
              " must be on the same device as the tensor lists (", first_list_tensor.device(),
              "), got ", arg.device());
  TORCH_CHECK(arg.is_contiguous(), name, " must be contiguous");
  TORCH_CHECK(arg.numel() >= entries, name, " must hold at least ", entries,
              entries == 1 ? " entry" : " entries", ", got ", arg.numel());
}
