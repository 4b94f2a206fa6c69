// Checks of the per-tensor argument tensors of the distributed optimizer
// steps (hyper-parameters, norms, step counts held on the device).  The
// kernels read each one as a dense array from its data pointer, entry t
// belonging to the tensor at list position t, so each must live on the
// lists' device, be contiguous and hold every entry the kernels read.
#pragma once

#include <ATen/core/Tensor.h>
#include <c10/util/Exception.h>

#include <cstdint>

#include "bridge/torch_hip.h"

// On the lists' device (the bridge's device of a tensor), as every tensor of
// a step must be, read or not.
inline void check_on_lists_device(const at::Tensor& arg, const char* name,
                                  const at::Tensor& first_list_tensor) {
  const c10::Device device = torch_hip::tensor_device(first_list_tensor);
  const c10::Device here = torch_hip::tensor_device(arg);
  TORCH_CHECK(here == device, name, " must be on the same device as the tensor lists: ", name,
              " is on ", here, ", tensor_lists[0][0] on ", device);
}

inline void check_per_tensor_arg(const at::Tensor& arg, const char* name,
                                 const at::Tensor& first_list_tensor, int64_t entries) {
  check_on_lists_device(arg, name, first_list_tensor);
  TORCH_CHECK(arg.is_contiguous(), name, " must be contiguous");
  TORCH_CHECK(arg.numel() >= entries, name, " must hold at least ", entries,
              entries == 1 ? " entry" : " entries", ", got ", arg.numel());
}

// An index array of positions into another device array of `target_entries`
// entries (`target`): entry t of `index` (int64, already checked with
// check_per_tensor_arg) is read for tensor t where `read` holds (a bool tensor
// of `entries` elements), or for every tensor when `read` is undefined.  Each
// entry that is read must name an entry of the target, or the kernel would
// read outside it; entries that are never read may hold anything.  One
// reduction and one read on the host, before anything is queued.
inline void check_per_tensor_index(const at::Tensor& index, const char* name, int64_t entries,
                                   const at::Tensor& read, const char* target,
                                   int64_t target_entries) {
  if (entries == 0) return;
  const at::Tensor used = index.reshape({-1}).narrow(0, 0, entries);
  at::Tensor outside = used.lt(0).logical_or(used.ge(target_entries));
  if (read.defined()) outside = outside.logical_and(read);
  if (!outside.any().item<bool>()) return;
  // Refused: the first offending entry names the fault.
  const int64_t t = outside.nonzero().select(1, 0)[0].item<int64_t>();
  TORCH_CHECK(false, name, "[", t, "] is ", used[t].item<int64_t>(), ", which names no entry of ",
              target, " (", target_entries, target_entries == 1 ? " entry" : " entries",
              "); every index the step reads must lie in [0, ", target_entries, ")");
}
