// Philox-4x32 with the round count as a parameter, and the kernels' reading
// of at::PhiloxCudaState.
//
// philox4x32<10> is the published Philox4x32-10 (the generator behind
// rocRAND's philox4x32_10 engine, bit for bit); the dropout kernels that
// take one fresh block of four words per group of four elements use
// philox4x32<7>.  Counter words: x, y = low/high 32 bits of the 64-bit
// counter, z, w = low/high 32 bits of the 64-bit subsequence; key words:
// x, y = low/high 32 bits of the seed.
#pragma once

#include <hip/hip_runtime.h>

#include <cstdint>

#include "bridge/philox_cuda_state.h"

namespace philox {

constexpr uint32_t kMultiplier0 = 0xD2511F53u;
constexpr uint32_t kMultiplier1 = 0xCD9E8D57u;
constexpr uint32_t kWeyl0 = 0x9E3779B9u;
constexpr uint32_t kWeyl1 = 0xBB67AE85u;

__host__ __device__ inline uint4 philox_round(uint4 counter, uint2 key) {
  const uint64_t product0 = static_cast<uint64_t>(kMultiplier0) * counter.x;
  const uint64_t product1 = static_cast<uint64_t>(kMultiplier1) * counter.z;
  const uint32_t hi0 = static_cast<uint32_t>(product0 >> 32), lo0 = static_cast<uint32_t>(product0);
  const uint32_t hi1 = static_cast<uint32_t>(product1 >> 32), lo1 = static_cast<uint32_t>(product1);
  return make_uint4(hi1 ^ counter.y ^ key.x, lo1, hi0 ^ counter.w ^ key.y, lo0);
}

// `Rounds` rounds, the key bumped by the Weyl constants between rounds.
template <int Rounds>
__host__ __device__ inline uint4 philox4x32(uint4 counter, uint2 key) {
  static_assert(Rounds > 0, "Philox needs at least one round");
#pragma unroll
  for (int round = 0; round < Rounds; ++round) {
    if (round > 0) {
      key.x += kWeyl0;
      key.y += kWeyl1;
    }
    counter = philox_round(counter, key);
  }
  return counter;
}

// The block of four words for `counter` (64 bits) of `subsequence` under
// `seed`, in the word order above.
template <int Rounds>
__host__ __device__ inline uint4 philox4x32(uint64_t seed, uint64_t subsequence,
                                            uint64_t counter) {
  return philox4x32<Rounds>(
      make_uint4(static_cast<uint32_t>(counter), static_cast<uint32_t>(counter >> 32),
                 static_cast<uint32_t>(subsequence), static_cast<uint32_t>(subsequence >> 32)),
      make_uint2(static_cast<uint32_t>(seed), static_cast<uint32_t>(seed >> 32)));
}

struct SeedAndOffset {
  uint64_t seed;
  uint64_t offset;
};

// What a kernel reads from its random state: the seed and offset values, or,
// for a state captured for graph replay, the values at their addresses with
// the intra-graph offset added.
__host__ __device__ inline SeedAndOffset unpack(const at::PhiloxCudaState& state) {
  if (state.captured_) {
    return {static_cast<uint64_t>(*state.seed_.ptr),
            static_cast<uint64_t>(*state.offset_.ptr) + state.offset_intragraph_};
  }
  return {state.seed_.val, state.offset_.val};
}

}  // namespace philox
