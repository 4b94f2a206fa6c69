// Multi-tensor L2 and max norms (multi_tensor_l2norm_kernel.hip): native
// functions of module hestrel, called from C++ and not bound to Python.
#pragma once

#include <ATen/core/Tensor.h>
#include <c10/util/Optional.h>

#include <cstddef>
#include <tuple>
#include <vector>

// L2 norm of all tensors of the one list together and, when `per_tensor`
// holds true, of each tensor: returns (total_norm, tensor_norms), both fp32
// on the list's device; tensor_norms has no elements without `per_tensor`.
// Sets noop_flag[0] to 1 when a chunk's partial sum is not finite.
std::tuple<at::Tensor, at::Tensor> multi_tensor_l2norm_cuda(
    int chunk_elems, at::Tensor noop_flag, std::vector<std::vector<at::Tensor>> tensor_lists,
    c10::optional<bool> per_tensor);

// Blends each tensor's norm into out[t]: the L2 norm (norm_type != 0) as
// sqrt(old_weight * out[t]^2 + new_weight * sum of squares), the max norm
// (norm_type == 0) as old_weight * out[t] + new_weight * largest magnitude.
void multi_tensor_norm_out_cuda(int chunk_elems, at::Tensor noop_flag,
                                std::vector<std::vector<at::Tensor>> tensor_lists, at::Tensor out,
                                float old_weight, float new_weight, int norm_type);

// The checks multi_tensor_l2norm_cuda makes before it queues anything, in its
// order; a caller that queues other work before the norm runs them first.
void check_multi_tensor_l2norm_args(int chunk_elems, const at::Tensor& noop_flag,
                                    const std::vector<std::vector<at::Tensor>>& tensor_lists);
// The same checks of the norm of the caller's tensor_lists[list] alone,
// naming each tensor as the caller passed it (tensor_lists[list][i]) and
// holding every tensor, and the flag, to the device of its tensor_lists[0][0].
void check_multi_tensor_l2norm_args(int chunk_elems, const at::Tensor& noop_flag,
                                    const std::vector<std::vector<at::Tensor>>& caller_lists,
                                    size_t list);
