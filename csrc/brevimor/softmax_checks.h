// Argument checks shared by the scaled softmax operators of both modules.
#pragma once

#include <ATen/core/Tensor.h>
#include <c10/util/Exception.h>

#include <cstdint>
#include <limits>

#include "bridge/torch_hip.h"

namespace multihead_attn {
namespace fused_softmax {

inline void check_device_tensor(const at::Tensor& t, const char* name) {
  TORCH_CHECK(torch_hip::is_device_tensor(t), name, " must be a CUDA tensor");
}

// The backward reads softmax_results as rows of output_grads (on its
// device: `function` names the entry point in the message).
inline void check_softmax_results_match(const char* function, const at::Tensor& output_grads,
                                        const at::Tensor& softmax_results) {
  check_device_tensor(output_grads, "output_grads");
  check_device_tensor(softmax_results, "softmax_results");
  torch_hip::check_same_device(
      function, {{"output_grads", output_grads}, {"softmax_results", softmax_results}});
  TORCH_CHECK(softmax_results.sizes() == output_grads.sizes(),
              "softmax_results must have the sizes of output_grads, got ", softmax_results.sizes(),
              " and ", output_grads.sizes());
  TORCH_CHECK(softmax_results.scalar_type() == output_grads.scalar_type(),
              "softmax_results must have the element type of output_grads, got ",
              softmax_results.scalar_type(), " and ", output_grads.scalar_type());
}

// The kernels read sizes as 32-bit ints and form element offsets in 32-bit
// signed arithmetic, over the rows rounded up to whole blocks.
inline void check_softmax_extent(const at::Tensor& t, const char* name, int64_t rows,
                                 int64_t row_elements, int64_t rows_per_block) {
  constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
  bool fits = true;
  for (const int64_t size : t.sizes()) fits = fits && size <= kMax;
  const int64_t block_rows = (rows + rows_per_block - 1) / rows_per_block * rows_per_block;
  fits = fits && (row_elements == 0 || block_rows <= kMax / row_elements);
  TORCH_CHECK(fits, name, " of sizes ", t.sizes(),
              " is too large: the softmax kernels index at most 2147483647 elements");
}

}  // namespace fused_softmax
}  // namespace multihead_attn
