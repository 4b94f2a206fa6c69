// Test-only: the group exchange of the batch-norm kernels driven on its own,
// with the GPUs of a group played by groups of blocks of one cooperative
// launch, over many consecutive calls without a kernel boundary between
// them (so a fast "GPU" runs into the next call while its partner is still
// in the previous one).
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

template <bool kWelford>
__global__ void __launch_bounds__(kThreadsPerBlock) exchange_probe_kernel(ExchangeProbeParams p) {
  __shared__ float4 rows[kReductionRows * 32];
  const int t = threadIdx.x;
  const int rank = int(blockIdx.x) / p.column_blocks;
  const int b = int(blockIdx.x) % p.column_blocks;
  void* peers[4] = {nullptr, nullptr, nullptr, nullptr};
  for (int s = 0; s < p.stages; ++s) peers[s] = p.buffers[rank ^ (1 << s)];
  int* counters = p.counters + rank * kRetiredCtaCounters;
  const float count = float(p.base_count + rank);
  for (int call = 0; call < p.calls; ++call) {
    const int generation = (p.first_generation + call + 1) & 0xff;
    const GroupExchange ex =
        group_exchange_of(p.buffers[rank], peers, p.stages, generation, p.channel_blocks);
    for (int cb = 0; cb < p.channel_blocks; ++cb) {
      float first[4], second[4];
      for (int j = 0; j < 4; ++j) {
        const int ch = 4 * (t % kThreadsPerPixel) + j;
        const float mean = probe_mean(rank, call, cb, ch);
        first[j] = kWelford ? mean * count : mean;
        second[j] = float((rank + call + ch) % 5);
      }
      exchange_across_group<kWelford>(ex, cb, count, first, second, rows,
                                      exchange_counter(counters, cb, 1), p.column_blocks, b);
      if (t < kThreadsPerPixel) {
        const size_t row =
            ((size_t(call) * p.ranks + rank) * p.column_blocks + b) * p.channel_blocks + cb;
        float* out = p.out + row * 2 * kChannelsPerBlock;
        for (int j = 0; j < 4; ++j) {
          out[4 * t + j] = first[j];
          out[kChannelsPerBlock + 4 * t + j] = second[j];
        }
      }
      __syncthreads();
    }
  }
}

}  // namespace

hipError_t launch_exchange_probe(const ExchangeProbeParams& params, bool welford) {
  const dim3 grid(unsigned(params.ranks * params.column_blocks), 1, 1);
  const dim3 block(kThreadsPerBlock, 1, 1);
  ExchangeProbeParams copy = params;
  void* args[] = {&copy};
  if (welford) return hipLaunchCooperativeKernel(&exchange_probe_kernel<true>, grid, block, args, 0, nullptr);
  return hipLaunchCooperativeKernel(&exchange_probe_kernel<false>, grid, block, args, 0, nullptr);
}
