// Test-only: the group exchange of the batch-norm kernels driven on its own,
// with the GPUs of a group played by groups of blocks of one cooperative
// launch, over many consecutive calls in one launch (so a fast "GPU" runs
// into the next call while its partner is still in the previous one).
//
// With one column per rank the blocks run from call to call with no kernel
// boundary.  With several columns each rank's blocks meet at a barrier at
// the end of every call, as the end of a kernel launch orders them on a GPU.
#include <hip/hip_runtime.h>

#include <cstdint>

#include "contrib/csrc/groupbn/nhwc_batch_norm_kernel.h"
#include "tests/tuvo/exchange_probe.h"

using namespace groupbn;

namespace {

// Deterministic per-GPU column values: the sum and M2 of `count` pixels
// with an integer mean, so that the float64 check is exact up to rounding.
__device__ __forceinline__ float probe_mean(int rank, int call, int cb, int ch) {
  return float((rank * 37 + call * 11 + ch * 3 + cb * 5) % 17 - 8);
}

// Waits (thread 0, then the whole block) until the first word of `slot`
// carries `tag`.
__device__ __forceinline__ void wait_for_tag(uint64_t* slot, uint32_t tag) {
  if (threadIdx.x == 0) {
    while (uint32_t(__hip_atomic_load(reinterpret_cast<unsigned long long*>(slot),
                                      __ATOMIC_RELAXED, __HIP_MEMORY_SCOPE_SYSTEM) >>
                    32) != tag) {
    }
  }
  __syncthreads();
}

template <bool kWelford>
__global__ void __launch_bounds__(kThreadsPerBlock) exchange_probe_kernel(ExchangeProbeParams p) {
  __shared__ float4 rows[kReductionRows * 32];
  const int t = threadIdx.x;
  const int rank_blocks = p.columns * p.column_blocks;
  const int rank = int(blockIdx.x) / rank_blocks;
  const int column = (int(blockIdx.x) / p.column_blocks) % p.columns;
  const int b = int(blockIdx.x) % p.column_blocks;
  const int max_channel_blocks =
      p.channel_blocks[0] > p.channel_blocks[1] ? p.channel_blocks[0] : p.channel_blocks[1];
  void* peers[4] = {nullptr, nullptr, nullptr, nullptr};
  for (int s = 0; s < p.stages; ++s) peers[s] = p.buffers[rank ^ (1 << s)];
  int* counters = p.counters + rank * kRetiredCtaCounters;
  const float count = float(p.base_count + rank);
  for (int call = 0; call < p.calls; ++call) {
    const int generation = (p.first_generation + call + 1) & 0xff;
    const int channel_blocks = p.channel_blocks[call % 2];
    const GroupExchange ex = group_exchange_of(p.buffers[rank], peers, p.stages, generation);
    for (int cb = column; cb < channel_blocks; cb += p.columns) {
      if (call == p.hold_call && rank == 1 && cb == 0 && b != 0) {
        const int next_generation = (generation + 1) & 0xff;
        const int next_last = p.channel_blocks[(call + 1) % 2] - 1;
        wait_for_tag(exchange_slot(p.buffers[1], 0, next_generation & 1, next_last),
                     uint32_t(next_generation) + 1u);
      }
      float first[4], second[4];
      for (int j = 0; j < 4; ++j) {
        const int ch = 4 * (t % kThreadsPerPixel) + j;
        const float mean = probe_mean(rank, call, cb, ch);
        first[j] = kWelford ? mean * count : mean;
        second[j] = float((rank + call + ch) % 5);
      }
      exchange_across_group<kWelford>(ex, cb, count, first, second, rows,
                                      exchange_counter(counters, cb, p.columns), p.column_blocks,
                                      b);
      if (t < kThreadsPerPixel) {
        const size_t row =
            ((size_t(call) * p.ranks + rank) * p.column_blocks + b) * max_channel_blocks + cb;
        float* out = p.out + row * 2 * kChannelsPerBlock;
        for (int j = 0; j < 4; ++j) {
          out[4 * t + j] = first[j];
          out[kChannelsPerBlock + 4 * t + j] = second[j];
        }
      }
      __syncthreads();
    }
    // The end of the call's "kernel" (two counters in turn, past the
    // exchange's).
    if (p.columns > 1)
      column_barrier(counters + 4 * p.columns + call % 2, rank_blocks,
                     column * p.column_blocks + b);
  }
}

}  // namespace

hipError_t launch_exchange_probe(const ExchangeProbeParams& params, bool welford) {
  const dim3 grid(unsigned(params.ranks * params.columns * params.column_blocks), 1, 1);
  const dim3 block(kThreadsPerBlock, 1, 1);
  ExchangeProbeParams copy = params;
  void* args[] = {&copy};
  if (welford) return hipLaunchCooperativeKernel(&exchange_probe_kernel<true>, grid, block, args, 0, nullptr);
  return hipLaunchCooperativeKernel(&exchange_probe_kernel<false>, grid, block, args, 0, nullptr);
}
