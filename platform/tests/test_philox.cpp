// Philox-4x32 of csrc/philox_hip.h: the published known answers of the
// counter-based generators (Random123's test vectors) at 7 and 10 rounds,
// bit equality with rocRAND's Philox4x32-10 engine (which the host build
// compiles against this platform layer) including a start inside a block of
// four, and how a kernel reads at::PhiloxCudaState.
#include <hip/hip_runtime.h>
#include <rocrand/rocrand_kernel.h>

#include <cstdint>

#include "csrc/philox_hip.h"
#include "test_support.h"

namespace platform_tests {
namespace {

struct KnownAnswer {
  uint4 counter;
  uint2 key;
  uint4 result;
};

void expect_block(uint4 got, uint4 want) {
  EXPECT_EQ(got.x, want.x);
  EXPECT_EQ(got.y, want.y);
  EXPECT_EQ(got.z, want.z);
  EXPECT_EQ(got.w, want.w);
}

TEST(Philox, KnownAnswersTenRounds) {
  const KnownAnswer answers[] = {
      {make_uint4(0, 0, 0, 0), make_uint2(0, 0),
       make_uint4(0x6627e8d5u, 0xe169c58du, 0xbc57ac4cu, 0x9b00dbd8u)},
      {make_uint4(~0u, ~0u, ~0u, ~0u), make_uint2(~0u, ~0u),
       make_uint4(0x408f276du, 0x41c83b0eu, 0xa20bc7c6u, 0x6d5451fdu)},
      {make_uint4(0x243f6a88u, 0x85a308d3u, 0x13198a2eu, 0x03707344u),
       make_uint2(0xa4093822u, 0x299f31d0u),
       make_uint4(0xd16cfe09u, 0x94fdccebu, 0x5001e420u, 0x24126ea1u)},
  };
  for (const KnownAnswer& a : answers) expect_block(philox::philox4x32<10>(a.counter, a.key), a.result);
}

TEST(Philox, KnownAnswersSevenRounds) {
  const KnownAnswer answers[] = {
      {make_uint4(0, 0, 0, 0), make_uint2(0, 0),
       make_uint4(0x5f6fb709u, 0x0d893f64u, 0x4f121f81u, 0x4f730a48u)},
      {make_uint4(0x243f6a88u, 0x85a308d3u, 0x13198a2eu, 0x03707344u),
       make_uint2(0xa4093822u, 0x299f31d0u),
       make_uint4(0x4dfccabau, 0x190a87f0u, 0xc47362bau, 0xb6b5242au)},
  };
  for (const KnownAnswer& a : answers) expect_block(philox::philox4x32<7>(a.counter, a.key), a.result);
}

TEST(Philox, TenRoundsEqualRocrand) {
  const uint64_t seeds[] = {0, 42, 0x0123456789abcdefull};
  const uint64_t subsequences[] = {0, 1, 255, (1ull << 32) + 7};
  const uint64_t offsets[] = {0, 4, 8 * 1024, (1ull << 34) + 12};
  for (uint64_t seed : seeds) {
    for (uint64_t subsequence : subsequences) {
      for (uint64_t offset : offsets) {
        rocrand_state_philox4x32_10 state;
        rocrand_init(seed, subsequence, offset, &state);
        for (uint64_t q = 0; q < 3; ++q) {
          SCOPED_TRACE(testing::Message() << seed << " " << subsequence << " " << offset << " " << q);
          expect_block(rocrand4(&state),
                       philox::philox4x32<10>(seed, subsequence, offset / 4 + q));
        }
      }
    }
  }
}

// An offset that is not a multiple of 4 starts inside a block: words s..3
// of block offset / 4, then words 0..s-1 of the next.
TEST(Philox, RocrandStartInsideABlock) {
  const uint64_t seed = 7, subsequence = 3;
  for (uint64_t s = 1; s < 4; ++s) {
    rocrand_state_philox4x32_10 state;
    rocrand_init(seed, subsequence, 40 + s, &state);
    const uint4 first = philox::philox4x32<10>(seed, subsequence, 10);
    const uint4 second = philox::philox4x32<10>(seed, subsequence, 11);
    const uint32_t words[8] = {first.x, first.y, first.z, first.w,
                               second.x, second.y, second.z, second.w};
    const uint4 got = rocrand4(&state);
    EXPECT_EQ(got.x, words[s]);
    EXPECT_EQ(got.y, words[s + 1]);
    EXPECT_EQ(got.z, words[s + 2]);
    EXPECT_EQ(got.w, words[s + 3]);
  }
}

TEST(Philox, UnpackState) {
  const at::PhiloxCudaState plain(0x1122334455667788ull, 4096);
  philox::SeedAndOffset v = philox::unpack(plain);
  EXPECT_EQ(v.seed, 0x1122334455667788ull);
  EXPECT_EQ(v.offset, 4096u);

  int64_t seed = 99, offset = 1000;
  const at::PhiloxCudaState captured(&seed, &offset, 12);
  v = philox::unpack(captured);
  EXPECT_EQ(v.seed, 99u);
  EXPECT_EQ(v.offset, 1012u);
  offset = 2000;  // read at unpack time, as on replay
  EXPECT_EQ(philox::unpack(captured).offset, 2012u);
}

}  // namespace
}  // namespace platform_tests
