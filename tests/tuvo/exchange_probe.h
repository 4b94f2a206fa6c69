// Test-only: the record and launcher of the group-exchange probe kernel.
#pragma once

#include <hip/hip_runtime.h>

struct ExchangeProbeParams {
  void* buffers[8];  // one exchange buffer per rank
  int* counters;     // ranks x 2048 int32 column-barrier counters, zero
  float* out;        // [calls][ranks][column_blocks][channel_blocks][2][128]
  int ranks;
  int stages;
  int column_blocks;
  int channel_blocks;
  int calls;
  int first_generation;
  int base_count;  // rank r contributes base_count + r pixels
};

hipError_t launch_exchange_probe(const ExchangeProbeParams& params, bool welford);
