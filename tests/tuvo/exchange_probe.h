// Test-only: the record and launcher of the group-exchange probe kernel.
#pragma once

#include <hip/hip_runtime.h>

struct ExchangeProbeParams {
  void* buffers[8];  // one exchange buffer per rank
  int* counters;     // ranks x 2048 int32 barrier counters, zero
  float* out;        // [calls][ranks][column_blocks][max channel blocks][2][128]
  int ranks;
  int stages;
  int columns;                // grid columns per rank: column k has channel blocks k, k + columns, ...
  int column_blocks;          // blocks per column
  int channel_blocks[2];      // of the even and the odd calls (layers of two widths)
  int calls;
  int first_generation;
  int base_count;  // rank r contributes base_count + r pixels
  // When >= 0: in this call the blocks of rank 1's column 0 other than
  // block 0 enter the exchange of channel block 0 only once rank 0, in the
  // next call, has written the words of its last channel block into rank 1's
  // buffer.  Block 0 of that column has published, read and is waiting for
  // them at the exchange barrier, so the slot is still unread and uncleared.
  int hold_call;
};

hipError_t launch_exchange_probe(const ExchangeProbeParams& params, bool welford);
