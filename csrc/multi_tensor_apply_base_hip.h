// Multi-tensor engine, depth-1 variant: the engine of
// multi_tensor_apply_hip.h with the per-launch limits of a single list.
// Use `multi_tensor_apply<1>(...)` exactly as the main variant.
#pragma once

#include "csrc/multi_tensor_apply_hip.h"

template <>
struct MultiTensorLimits<1> {
  static constexpr int tensor_slots = 110;
  static constexpr int block_slots = 320;
};
