// Warp shuffles and votes against a model of HIP's documented lane rules:
// a logical warp of `width` lanes (a power of two up to 64) is a
// subsection of the 64-lane wavefront.  __shfl reads lane srcLane mod width
// of the caller's subsection; __shfl_up/__shfl_down keep the caller's own
// value when the source lies outside its subsection; __shfl_xor may read
// from an earlier subsection but keeps its own value for a later one.  A
// lane that has exited (or does not exist in a partial last wave) reads as
// zero.
#include <gmock/gmock.h>

#include <cstring>
#include <string>
#include <vector>

#include "kernels/test_kernels.h"
#include "test_support.h"

namespace platform_tests {
namespace {

using test_kernels::kShuffleDown;
using test_kernels::kShuffleIdx;
using test_kernels::kShuffleUp;
using test_kernels::kShuffleXor;

constexpr int kLanes = 64;
const int kWidths[] = {1, 2, 4, 8, 16, 32, 64};

struct Geometry {
  dim3 block;
  unsigned blocks;
  unsigned threads() const { return block.x * block.y * block.z; }
  unsigned total() const { return threads() * blocks; }
};

// Full waves, one lane, partial last waves, two- and three-dimensional blocks.
const Geometry kGeometries[] = {
    {dim3(64), 2}, {dim3(1), 2}, {dim3(100), 2}, {dim3(130), 1}, {dim3(10, 7), 2}, {dim3(8, 4, 5), 1},
};

// Which threads leave, and when: 0 stays, 1 leaves before the first warp
// operation, 2 between the first and the second.
enum class Exits { kNone, kScattered, kSparse };
const Exits kExitPatterns[] = {Exits::kNone, Exits::kScattered, Exits::kSparse};

std::vector<int> exit_points(Exits pattern, unsigned total) {
  std::vector<int> exits(total, 0);
  for (unsigned t = 0; t < total; ++t) {
    const uint64_t h = mix(t * 31 + 7);
    if (pattern == Exits::kScattered) exits[t] = h % 4 == 0 ? 1 : (h % 4 == 1 ? 2 : 0);
    if (pattern == Exits::kSparse) exits[t] = (t % kLanes) % 16 == 5 ? 0 : 1;
  }
  return exits;
}

const char* kind_name(int kind) {
  switch (kind) {
    case kShuffleUp: return "__shfl_up";
    case kShuffleDown: return "__shfl_down";
    case kShuffleXor: return "__shfl_xor";
    default: return "__shfl";
  }
}

// Lane arguments (first) and per-lane steps (second) tried for each kind.
std::vector<std::pair<int, int>> arguments(int kind) {
  std::vector<std::pair<int, int>> out;
  if (kind == kShuffleIdx) {
    for (int arg : {0, 1, 3, 17, 63, 64, 65, -1, -70})
      for (int step : {0, 1, 5, -3}) out.emplace_back(arg, step);
  } else if (kind == kShuffleXor) {
    for (int mask : {0, 1, 2, 3, 4, 7, 8, 15, 16, 31, 32, 33, 48, 63, 64, 127})
      for (int step : {0, 1}) out.emplace_back(mask, step);
  } else {
    for (int delta : {0, 1, 2, 3, 5, 8, 16, 31, 32, 33, 63, 64, 65, 200})
      for (int step : {0, 1}) out.emplace_back(delta, step);
  }
  return out;
}

// The lane (0..63 of the caller's wavefront) whose value `lane` reads.
int source_lane(int kind, int lane, int arg, int width) {
  const int base = lane / width * width;
  switch (kind) {
    case kShuffleIdx:
      return base + ((arg % width) + width) % width;
    case kShuffleUp: {
      const long long src = lane - (long long)(unsigned)arg;
      return src < base ? lane : int(src);
    }
    case kShuffleDown: {
      const long long src = lane + (long long)(unsigned)arg;
      return src >= base + width ? lane : int(src);
    }
    default: {
      const int src = lane ^ arg;
      return src >= base + width ? lane : src;
    }
  }
}

// One shuffle of `values` by every thread with active[t].
template <class T>
std::vector<T> model_shuffle(const std::vector<T>& values, const std::vector<bool>& active,
                             const Geometry& g, int kind, int arg, int step, int width) {
  std::vector<T> out(values.size(), T(0));
  const unsigned n = g.threads();
  for (unsigned t = 0; t < g.total(); ++t) {
    if (!active[t]) continue;
    const unsigned block_first = t / n * n;
    const unsigned local = t - block_first;
    const int lane = int(local % kLanes);
    const unsigned wave_first = local - unsigned(lane);
    const int src = source_lane(kind, lane, arg + step * lane, width);
    const unsigned source = wave_first + unsigned(src);
    if (src == lane) out[t] = values[t];
    else if (source < n && active[block_first + source]) out[t] = values[block_first + source];
  }
  return out;
}

template <class T>
std::vector<T> distinct_values(unsigned total) {
  std::vector<T> v(total);
  for (unsigned t = 0; t < total; ++t) {
    if (sizeof(T) == 8)
      v[t] = T(((unsigned long long)(t + 1) << 36) + 3 * t + 1);  // exact in a double too
    else
      v[t] = T(int((t + 1) * 2654435761u >> 8) | 1);
  }
  return v;
}

template <class T>
bool same_bits(const T& a, const T& b) {
  return std::memcmp(&a, &b, sizeof(T)) == 0;
}

template <class T>
std::string show(const T& v) {
  return std::to_string(v);
}

template <class T>
class ShuffleTest : public PlatformTest {};

using ShuffleTypes = ::testing::Types<int, float, double, unsigned long long>;
TYPED_TEST_SUITE(ShuffleTest, ShuffleTypes);

// Every kind of shuffle at every width, with lane arguments inside and
// outside the logical warp, per-lane arguments, exited lanes, partial last
// waves and multi-dimensional blocks.  Lanes that exit do not write.
TYPED_TEST(ShuffleTest, FollowsTheLaneRulesAtEveryWidth) {
  using T = TypeParam;
  T sentinel;
  std::memset(&sentinel, 0xA5, sizeof(T));
  int failures = 0;
  for (const Geometry& g : kGeometries) {
    const unsigned total = g.total();
    const std::vector<T> values = distinct_values<T>(total);
    DeviceArray<T> in(values);
    DeviceArray<T> first(total);
    DeviceArray<T> second(total);
    for (Exits pattern : kExitPatterns) {
      const std::vector<int> exits = exit_points(pattern, total);
      DeviceArray<int> exit_at(exits);
      std::vector<bool> active_first(total), active_second(total);
      for (unsigned t = 0; t < total; ++t) {
        active_first[t] = exits[t] != 1;
        active_second[t] = exits[t] == 0;
      }
      for (int kind : {kShuffleIdx, kShuffleUp, kShuffleDown, kShuffleXor}) {
        for (int width : kWidths) {
          for (const auto& a : arguments(kind)) {
            first.fill_bytes(0xA5);
            second.fill_bytes(0xA5);
            hipLaunchKernelGGL(test_kernels::shuffle_kernel<T>, dim3(g.blocks), g.block, 0, 0,
                               in.get(), first.get(), second.get(), exit_at.get(), kind, a.first,
                               a.second, width);
            ASSERT_EQ(hipGetLastError(), hipSuccess);
            std::vector<T> want1 =
                model_shuffle(values, active_first, g, kind, a.first, a.second, width);
            std::vector<T> want2 =
                model_shuffle(want1, active_second, g, kind, a.first, a.second, width);
            for (unsigned t = 0; t < total; ++t) {
              if (!active_first[t]) want1[t] = sentinel;
              if (!active_second[t]) want2[t] = sentinel;
            }
            const std::vector<T> got1 = first.download();
            const std::vector<T> got2 = second.download();
            for (unsigned t = 0; t < total; ++t) {
              const bool ok1 = same_bits(got1[t], want1[t]);
              const bool ok2 = same_bits(got2[t], want2[t]);
              if (ok1 && ok2) continue;
              ADD_FAILURE() << kind_name(kind) << " width " << width << " arg " << a.first
                            << " + " << a.second << " * lane, block (" << g.block.x << ","
                            << g.block.y << "," << g.block.z << ") x " << g.blocks
                            << ", exit pattern " << int(pattern) << ": thread " << t << " lane "
                            << t % g.threads() % kLanes << (ok1 ? " second" : " first")
                            << " shuffle gave " << show(ok1 ? got2[t] : got1[t]) << ", expected "
                            << show(ok1 ? want2[t] : want1[t]);
              if (++failures >= 20) return;
              break;
            }
          }
        }
      }
    }
  }
}

// Values keep every bit through a shuffle, including negative zero, quiet and
// signalling NaN payloads, infinities and the high word of 64-bit values.
TEST_F(PlatformTest, ShufflesMoveValuesBitForBit) {
  std::vector<double> values(64);
  const uint64_t patterns[] = {0x8000000000000000ull, 0x7FF8000000000123ull, 0x7FF0000000000000ull,
                               0xFFFFFFFF00000001ull, 0x0000000000000001ull, 0x7FF0000000000001ull};
  for (unsigned t = 0; t < 64; ++t) std::memcpy(&values[t], &patterns[t % 6], 8);
  DeviceArray<double> in(values), first(64), second(64);
  DeviceArray<int> exit_at(64, 0);
  hipLaunchKernelGGL(test_kernels::shuffle_kernel<double>, dim3(1), dim3(64), 0, 0, in.get(),
                     first.get(), second.get(), exit_at.get(), int(kShuffleXor), 1, 0, 64);
  ASSERT_EQ(hipGetLastError(), hipSuccess);
  const std::vector<double> got = first.download();
  for (unsigned t = 0; t < 64; ++t) EXPECT_TRUE(same_bits(got[t], values[t ^ 1])) << t;
}

// ---- votes ---------------------------------------------------------------------

enum class Predicates { kRandom, kAllTrue, kAllFalse, kOneLane };

class VoteTest : public PlatformTest {};

// __ballot, __any and __all see exactly the active lanes of the caller's
// wavefront: exited lanes and the missing lanes of a partial wave count as
// neither true nor false.  Any non-zero predicate is true.
TEST_F(VoteTest, CountOnlyActiveLanes) {
  for (const Geometry& g : kGeometries) {
    for (Exits pattern : kExitPatterns) {
      for (Predicates p : {Predicates::kRandom, Predicates::kAllTrue, Predicates::kAllFalse,
                           Predicates::kOneLane}) {
        const unsigned total = g.total(), n = g.threads();
        const std::vector<int> exits = exit_points(pattern, total);
        std::vector<int> exited(total), predicate(total);
        for (unsigned t = 0; t < total; ++t) {
          exited[t] = exits[t] != 0;
          const uint64_t h = mix(t + 1000);
          switch (p) {
            case Predicates::kRandom: predicate[t] = h % 2 ? (int(h % 7) - 3) | 1 : 0; break;
            case Predicates::kAllTrue: predicate[t] = -2; break;
            case Predicates::kAllFalse: predicate[t] = 0; break;
            case Predicates::kOneLane: predicate[t] = t % n % kLanes == 37; break;
          }
        }
        DeviceArray<int> d_exited(exited), d_predicate(predicate);
        DeviceArray<unsigned long long> ballot(total, 0);
        DeviceArray<int> any(total, -1), all(total, -1);
        hipLaunchKernelGGL(test_kernels::vote_kernel, dim3(g.blocks), g.block, 0, 0,
                           d_predicate.get(), d_exited.get(), ballot.get(), any.get(), all.get());
        ASSERT_EQ(hipGetLastError(), hipSuccess);
        const auto got_ballot = ballot.download();
        const auto got_any = any.download();
        const auto got_all = all.download();
        for (unsigned t = 0; t < total; ++t) {
          if (exited[t]) {
            EXPECT_EQ(got_any[t], -1) << "an exited thread wrote";
            continue;
          }
          const unsigned first = t - t % n % kLanes;  // wave's first thread
          const unsigned last = std::min(first + kLanes, t / n * n + n);
          unsigned long long want = 0, active = 0;
          for (unsigned s = first; s < last; ++s) {
            if (exited[s]) continue;
            active |= 1ull << (s - first);
            if (predicate[s]) want |= 1ull << (s - first);
          }
          ASSERT_EQ(got_ballot[t], want) << "thread " << t << " block (" << g.block.x << ","
                                         << g.block.y << "," << g.block.z << "), pattern "
                                         << int(pattern) << ", predicates " << int(p);
          EXPECT_EQ(got_any[t] != 0, want != 0) << t;
          EXPECT_EQ(got_all[t] != 0, want == active) << t;
        }
      }
    }
  }
}

}  // namespace
}  // namespace platform_tests

namespace platform_tests {
namespace {

class WarpDeathTest : public PlatformTest {};

void run_divergent_shuffle() {
  DeviceArray<float> out(64);
  hipLaunchKernelGGL(test_kernels::divergent_shuffle_kernel, dim3(1), dim3(64), 0, 0, out.get());
}

// The lanes of a wavefront run in lock step: a warp operation that some
// lanes reach at one place and others at another is two operations, not
// one.
TEST_F(WarpDeathTest, LanesAtDifferentWarpOperationsAreAnError) {
  EXPECT_DEATH(run_divergent_shuffle(),
               ::testing::AllOf(
                   ::testing::HasSubstr("kernel test_kernels::divergent_shuffle_kernel, block "
                                        "(0,0,0): lanes of one wavefront reached different warp "
                                        "operations"),
                   ::testing::HasSubstr("(__shfl_xor)"), ::testing::HasSubstr("(__shfl_down)"),
                   ::testing::HasSubstr("platform/tests/kernels/test_kernels.hip:")));
}

}  // namespace
}  // namespace platform_tests
