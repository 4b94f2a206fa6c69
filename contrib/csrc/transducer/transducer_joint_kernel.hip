// Transducer (RNN-T) joint: kernels and launchers.
//
// For every batch entry b and positions t < maxFLen of f and u < maxGLen of g
// the joint holds f[b, t, :] + g[b, u, :].  A position is valid when
// t < fLen[b] and u < gLen[b].  Dense output: row (b * maxFLen + t) *
// maxGLen + u, with -1 at the positions that are not valid; packed output:
// only the valid positions, batch entry b from row batchOffset[b - 1] (0 for
// b = 0), row start(b) + t * gLen[b] + u.
//
// The tiled forward gives each thread one hidden index of a tileF x tileG
// tile of positions (f and g read once per tile) and alone applies ReLU and
// dropout, writing the keep mask.  The backward computes each gradient row
// of f (a sum over u) or g (a sum over t) inside one block: per-warp
// contiguous chunks, then a shared-memory transpose and a lane tree
// reduction, so no atomics and a fixed summation order.
#include <ATen/Dispatch.h>
#include <ATen/core/Tensor.h>
#include <ATen/ops/empty.h>
#include <c10/core/ScalarType.h>
#include <c10/util/Exception.h>
#include <c10/util/Half.h>
#include <hip/hip_runtime.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

#include "bridge/torch_hip.h"
#include "contrib/csrc/transducer/transducer_host_checks.h"
#include "contrib/csrc/transducer/transducer_joint.h"
#include "csrc/philox_hip.h"

// ---- output addressing ------------------------------------------------------------

// Row of position (t, u) of batch entry b in the joint output (forward) or
// its gradient and mask (backward), dense or packed.
struct OffsetCalFwd {
  int64_t start;     // row of (0, 0)
  int64_t t_stride;  // rows from (t, u) to (t + 1, u)

  __device__ __forceinline__ OffsetCalFwd(int64_t b, const int64_t* batchOffset, int64_t maxFLen,
                                          int64_t maxGLen, int64_t myGLen, bool packOutput)
      : start(packOutput ? (b == 0 ? 0 : batchOffset[b - 1]) : b * maxFLen * maxGLen),
        t_stride(packOutput ? myGLen : maxGLen) {}

  __device__ __forceinline__ int64_t row(int64_t t, int64_t u) const {
    return start + t * t_stride + u;
  }
};

struct OffsetCalBwd : OffsetCalFwd {
  using OffsetCalFwd::OffsetCalFwd;
};

// ---- forward ----------------------------------------------------------------------

// Threads of a forward block: one per hidden index, at most 128.
constexpr int kForwardMaxThreads = 128;

// One block per position: grid (maxGLen, maxFLen, B), threads striding over
// the hidden dimension.  No ReLU, no dropout, no mask.
template <typename scalar_t, class OffsetCal>
__global__ void __launch_bounds__(kForwardMaxThreads)
    transducer_joint_forward(const scalar_t* f, const scalar_t* g, const int* fLen, const int* gLen,
                             const int64_t* batchOffset, int64_t maxFLen, int64_t maxGLen,
                             int64_t hiddenSize, bool packOutput, int64_t packedBatch,
                             scalar_t* out) {
  const int64_t b = blockIdx.z;
  const int64_t t = blockIdx.y;
  const int64_t u = blockIdx.x;
  const int64_t myFLen = fLen[b];
  const int64_t myGLen = gLen[b];
  const OffsetCal offset(b, batchOffset, maxFLen, maxGLen, myGLen, packOutput);
  if (t < myFLen && u < myGLen) {
    const int64_t row = offset.row(t, u);
    if (packOutput && row >= packedBatch) return;
    const scalar_t* f_row = f + (b * maxFLen + t) * hiddenSize;
    const scalar_t* g_row = g + (b * maxGLen + u) * hiddenSize;
    scalar_t* out_row = out + row * hiddenSize;
    for (int64_t h = threadIdx.x; h < hiddenSize; h += blockDim.x) out_row[h] = f_row[h] + g_row[h];
  } else if (!packOutput && t < maxFLen && u < maxGLen) {
    scalar_t* out_row = out + offset.row(t, u) * hiddenSize;
    for (int64_t h = threadIdx.x; h < hiddenSize; h += blockDim.x) out_row[h] = scalar_t(-1);
  }
}

// The uniform numbers in [0, 1] of one thread's tile: tile element k takes
// output k mod 4 of draw k / 4 of the 7-round Philox, keyed by the seed,
// subsequence the thread's linear index in the grid, counter offset / 4 plus
// the draw number.
template <int kDraws>
__device__ __forceinline__ void joint_dropout_uniforms(const at::PhiloxCudaState& state,
                                                       float (&uniforms)[4 * kDraws]) {
  const philox::SeedAndOffset random = philox::unpack(state);
  const uint64_t subsequence =
      ((static_cast<uint64_t>(blockIdx.z) * gridDim.y + blockIdx.y) * gridDim.x + blockIdx.x) *
          blockDim.x +
      threadIdx.x;
  constexpr float kTwoToMinus32 = 2.3283064365386963e-10f;
  for (int n = 0; n < kDraws; ++n) {
    const uint4 words = philox::philox4x32<7>(random.seed, subsequence, random.offset / 4 + n);
    uniforms[4 * n + 0] = static_cast<float>(words.x) * kTwoToMinus32;
    uniforms[4 * n + 1] = static_cast<float>(words.y) * kTwoToMinus32;
    uniforms[4 * n + 2] = static_cast<float>(words.z) * kTwoToMinus32;
    uniforms[4 * n + 3] = static_cast<float>(words.w) * kTwoToMinus32;
  }
}

// (s * m) * c in the element type: fp16 multiplications for fp16, the fp32
// scale widened for fp64.
template <typename scalar_t>
__device__ __forceinline__ scalar_t masked_value(scalar_t s, bool keep, float scale) {
  return (s * static_cast<scalar_t>(keep ? 1 : 0)) * static_cast<scalar_t>(scale);
}

// Grid (gTiles * hiddenBlocks, fTiles, B), block hiddenPerBlock threads; each
// thread handles hidden index h of the tileF x tileG positions of its tile.
// Masked instances apply ReLU and/or dropout (keep probability p) and write
// the mask; positions that are not valid get -1 (dense only) and mask 0.
template <typename scalar_t, int tileF, int tileG, int kOutputsPerDraw, class OffsetCal,
          bool masked>
__global__ void __launch_bounds__(kForwardMaxThreads)
    transducer_joint_tiled_forward(const scalar_t* f, const scalar_t* g, const int* fLen,
                                   const int* gLen, const int64_t* batchOffset, int64_t maxFLen,
                                   int64_t maxGLen, int64_t hiddenSize, int64_t hiddenPerBlock,
                                   bool packOutput, int64_t packedBatch, bool relu, bool dropout,
                                   float p, at::PhiloxCudaState philoxArgs, scalar_t* out,
                                   uint8_t* mask) {
  constexpr int kTile = tileF * tileG;
  constexpr int kDraws = (kTile + kOutputsPerDraw - 1) / kOutputsPerDraw;
  static_assert(kOutputsPerDraw == 4, "a Philox draw yields four outputs");
  const int64_t hiddenBlocks = (hiddenSize + hiddenPerBlock - 1) / hiddenPerBlock;
  const uint32_t gTile = blockIdx.x / static_cast<uint32_t>(hiddenBlocks);
  const uint32_t hiddenBlock = blockIdx.x % static_cast<uint32_t>(hiddenBlocks);
  const int64_t t0 = static_cast<int64_t>(blockIdx.y) * tileF;
  const int64_t u0 = static_cast<int64_t>(gTile) * tileG;
  const int64_t b = blockIdx.z;
  const int64_t h = hiddenBlock * hiddenPerBlock + threadIdx.x;
  const int64_t myFLen = fLen[b];
  const int64_t myGLen = gLen[b];
  const OffsetCal offset(b, batchOffset, maxFLen, maxGLen, myGLen, packOutput);

  // Dense positions that are not valid: -1, and mask 0.
  auto fill_invalid = [&](int64_t t, int64_t u) {
    if (packOutput || t >= maxFLen || u >= maxGLen) return;
    const int64_t index = offset.row(t, u) * hiddenSize + h;
    out[index] = scalar_t(-1);
    if (masked) mask[index] = 0;
  };

  if (t0 >= myFLen || u0 >= myGLen) {
    if (h < hiddenSize) {
      for (int i = 0; i < tileF; ++i) {
        for (int j = 0; j < tileG; ++j) fill_invalid(t0 + i, u0 + j);
      }
    }
    return;
  }
  if (h >= hiddenSize) return;

  scalar_t f_values[tileF];
  scalar_t g_values[tileG];
  for (int i = 0; i < tileF; ++i) {
    if (t0 + i < myFLen) f_values[i] = f[(b * maxFLen + t0 + i) * hiddenSize + h];
  }
  for (int j = 0; j < tileG; ++j) {
    if (u0 + j < myGLen) g_values[j] = g[(b * maxGLen + u0 + j) * hiddenSize + h];
  }

  float uniforms[4 * kDraws];
  if (masked && dropout) joint_dropout_uniforms<kDraws>(philoxArgs, uniforms);
  const float scale = (masked && dropout) ? (p == 0.0f ? 0.0f : __fdiv_rn(1.0f, p)) : 1.0f;

  for (int i = 0; i < tileF; ++i) {
    for (int j = 0; j < tileG; ++j) {
      const int64_t t = t0 + i;
      const int64_t u = u0 + j;
      if (t >= myFLen || u >= myGLen) {
        fill_invalid(t, u);
        continue;
      }
      const int64_t row = offset.row(t, u);
      if (packOutput && row >= packedBatch) continue;
      const int64_t index = row * hiddenSize + h;
      const scalar_t sum = f_values[i] + g_values[j];
      if (!masked) {
        out[index] = sum;
        continue;
      }
      bool keep = !relu || sum > scalar_t(0);
      if (dropout) keep = keep && uniforms[i * tileG + j] < p;
      mask[index] = keep ? 1 : 0;
      out[index] = masked_value(sum, keep, scale);
    }
  }
}

// ---- backward ---------------------------------------------------------------------

__device__ __forceinline__ float multiply_add(float a, float b, float c) { return fmaf(a, b, c); }
__device__ __forceinline__ double multiply_add(double a, double b, double c) {
  return fma(a, b, c);
}

// Where partial w of column c lies in the backward's shared buffer of 64 rows
// of `warps` (a power of two) values: row c, rotated by c / (B / warps)
// places, B the values of acc_t that fill the 32 four-byte banks once, so
// that rows c, c + 1, ... of one bank cycle start at different banks.
template <typename acc_t>
__device__ __forceinline__ int partial_slot(int c, int w, int warps) {
  constexpr int kBankCycle = 32 * 4 / static_cast<int>(sizeof(acc_t));
  const int rotation = warps >= kBankCycle ? c : c / (kBankCycle / warps);
  return c * warps + ((w + rotation) & (warps - 1));
}

// One gradient row per block: grid (ceil(H / (64 V)), maxFLen + maxGLen, B),
// block (64, warps), dynamic shared memory 64 * warps acc values.  Lane c
// owns the V hidden indices blockIdx.x * 64 V + c V + v; warp w sums one
// contiguous chunk of the positions the row sums over.
template <typename scalar_t, typename acc_t, typename word_t, int V, class OffsetCal, bool masked>
__device__ __forceinline__ void joint_backward_row(const scalar_t* grad, const uint8_t* mask,
                                                   const int* fLen, const int* gLen,
                                                   const int64_t* batchOffset, int64_t maxFLen,
                                                   int64_t maxGLen, int64_t hiddenSize,
                                                   bool packOutput, int64_t packedBatch,
                                                   float scale, scalar_t* fGrad, scalar_t* gGrad) {
  HIP_DYNAMIC_SHARED(char, shared_bytes);
  acc_t* partials = reinterpret_cast<acc_t*>(shared_bytes);
  const int64_t b = blockIdx.z;
  const int64_t r = blockIdx.y;
  const int c = threadIdx.x;
  const int w = threadIdx.y;
  const int warps = blockDim.y;
  const int64_t block_start = static_cast<int64_t>(blockIdx.x) * 64 * V;
  const int64_t h0 = block_start + static_cast<int64_t>(c) * V;
  const int64_t myFLen = fLen[b];
  const int64_t myGLen = gLen[b];
  const OffsetCal offset(b, batchOffset, maxFLen, maxGLen, myGLen, packOutput);

  const bool f_row = r < maxFLen;
  const int64_t position = f_row ? r : r - maxFLen;
  const int64_t length = f_row ? myGLen : myFLen;  // positions summed over
  const int64_t limit = f_row ? myFLen : myGLen;   // the row is valid below it
  scalar_t* out = f_row ? fGrad + (b * maxFLen + position) * hiddenSize
                        : gGrad + (b * maxGLen + position) * hiddenSize;

  if (position >= limit) {
    if (w == 0 && h0 < hiddenSize) {
      if (V == 1) {
        out[h0] = scalar_t(0);
      } else {
        scalar_t zeros[V];
        for (int v = 0; v < V; ++v) zeros[v] = scalar_t(0);
        word_t word;
        memcpy(&word, zeros, sizeof(word_t));
        *reinterpret_cast<word_t*>(out + h0) = word;
      }
    }
    return;
  }

  acc_t sums[V];
  for (int v = 0; v < V; ++v) sums[v] = acc_t(0);
  const int chunk = (warps - 1 + static_cast<int>(length)) / warps;
  const int64_t first = static_cast<int64_t>(w) * chunk;
  const int64_t end = std::min<int64_t>(first + chunk, length);
  if (h0 < hiddenSize) {
    const acc_t scale_acc = static_cast<acc_t>(scale);
    for (int64_t k = first; k < end; ++k) {
      const int64_t row = f_row ? offset.row(position, k) : offset.row(k, position);
      if (packOutput && row >= packedBatch) continue;
      const int64_t index = row * hiddenSize + h0;
      scalar_t values[V];
      if (V == 1) {
        values[0] = grad[index];
      } else {
        const word_t word = *reinterpret_cast<const word_t*>(grad + index);
        memcpy(values, &word, sizeof(word_t));
      }
      for (int v = 0; v < V; ++v) {
        const acc_t value = static_cast<acc_t>(values[v]);
        if (masked) {
          const acc_t kept = value * static_cast<acc_t>(mask[index + v]);
          sums[v] = multiply_add(scale_acc, kept, sums[v]);
        } else {
          sums[v] = sums[v] + value;
        }
      }
    }
  }

  // Transpose through shared memory: the partials of one column land in
  // `warps` consecutive lanes of one wavefront, which add them up.  Column
  // c's partials form row c of the buffer (`warps` values); each row is
  // rotated by its own amount so that the 64 lanes of a warp, which store
  // one value in each of 64 rows, spread over all banks (unrotated, rows of
  // 16 floats would put them in 2 banks), while the lanes that read a row
  // still read whole rows of consecutive values.
  const int L = w * 64 + c;
  const int column = L / warps;
  const int row_slot = partial_slot<acc_t>(c, w, warps);
  const int read_slot = partial_slot<acc_t>(column, L % warps, warps);
  acc_t totals[V];
  for (int v = 0; v < V; ++v) {
    if (v > 0) __syncthreads();
    partials[row_slot] = sums[v];
    __syncthreads();
    acc_t total = partials[read_slot];
    for (int s = warps / 2; s > 0; s /= 2) total += __shfl_down(total, s, warps);
    totals[v] = total;
  }
  if (L % warps != 0) return;
  const int64_t h = block_start + static_cast<int64_t>(column) * V;
  if (h >= hiddenSize) return;
  if (V == 1) {
    out[h] = static_cast<scalar_t>(totals[0]);
  } else {
    scalar_t values[V];
    for (int v = 0; v < V; ++v) values[v] = static_cast<scalar_t>(totals[v]);
    word_t word;
    memcpy(&word, values, sizeof(word_t));
    *reinterpret_cast<word_t*>(out + h) = word;
  }
}

template <typename scalar_t, typename acc_t, class OffsetCal, bool masked>
__global__ void transducer_joint_combined_backward(const scalar_t* grad, const uint8_t* mask,
                                                   const int* fLen, const int* gLen,
                                                   const int64_t* batchOffset, int64_t maxFLen,
                                                   int64_t maxGLen, int64_t hiddenSize,
                                                   bool packOutput, int64_t packedBatch,
                                                   float scale, scalar_t* fGrad, scalar_t* gGrad) {
  joint_backward_row<scalar_t, acc_t, scalar_t, 1, OffsetCal, masked>(
      grad, mask, fLen, gLen, batchOffset, maxFLen, maxGLen, hiddenSize, packOutput, packedBatch,
      scale, fGrad, gGrad);
}

// V gradient values per lane moved as one 8-byte word; the launcher takes it
// only when H is a multiple of V and grad, fGrad and gGrad are 8-byte
// aligned.
template <typename scalar_t, typename acc_t, typename word_t, int V, class OffsetCal, bool masked>
__global__ void transducer_joint_combined_vec_backward(
    const scalar_t* grad, const uint8_t* mask, const int* fLen, const int* gLen,
    const int64_t* batchOffset, int64_t maxFLen, int64_t maxGLen, int64_t hiddenSize,
    bool packOutput, int64_t packedBatch, float scale, scalar_t* fGrad, scalar_t* gGrad) {
  static_assert(sizeof(word_t) == V * sizeof(scalar_t), "one word holds V elements");
  joint_backward_row<scalar_t, acc_t, word_t, V, OffsetCal, masked>(
      grad, mask, fLen, gLen, batchOffset, maxFLen, maxGLen, hiddenSize, packOutput, packedBatch,
      scale, fGrad, gGrad);
}

// ---- launchers ---------------------------------------------------------------------

namespace {

template <typename scalar_t>
struct JointAccumulate {
  using type = float;
};
template <>
struct JointAccumulate<double> {
  using type = double;
};

void check_joint_dtype(const char* dispatch_name, at::ScalarType type) {
  TORCH_CHECK(type == at::kDouble || type == at::kFloat || type == at::kHalf, '"', dispatch_name,
              "\" not implemented for '", c10::toString(type), "'");
}

// The lengths (int32 [B]) and, for the packed layout, the row offsets (int64
// [B]): each length within its padded size, the offsets the running sum of
// fLen * gLen and `packedRows` (what the packed tensor holds) their total.
void check_joint_lengths(const at::Tensor& fLen, const at::Tensor& gLen,
                         const at::Tensor& batchOffset, int64_t B, int64_t maxFLen, int64_t maxGLen,
                         bool packOutput, int64_t packedRows, const char* packedRowsName) {
  using transducer::check_dtype;
  using transducer::check_sizes;
  check_dtype("fLen", fLen, at::kInt);
  check_dtype("gLen", gLen, at::kInt);
  check_sizes("fLen", fLen, {B});
  check_sizes("gLen", gLen, {B});
  if (packOutput) {
    check_dtype("batchOffset", batchOffset, at::kLong);
    check_sizes("batchOffset", batchOffset, {B});
  }
  const std::vector<int32_t> f = transducer::host_values_int32(fLen);
  const std::vector<int32_t> g = transducer::host_values_int32(gLen);
  transducer::check_length_values("fLen", f, 0, maxFLen, "maxFLen");
  transducer::check_length_values("gLen", g, 0, maxGLen, "maxGLen");
  if (packOutput) {
    std::vector<int64_t> rows(B);
    for (int64_t b = 0; b < B; ++b) rows[b] = int64_t(f[b]) * int64_t(g[b]);
    transducer::check_batch_offsets(transducer::host_values_int64(batchOffset), rows, "fLen * gLen",
                                    packedRows, packedRowsName);
  }
}

int64_t ceil_div(int64_t a, int64_t b) { return (a + b - 1) / b; }

}  // namespace

std::vector<at::Tensor> vandrip_forward(const at::Tensor& f, const at::Tensor& g,
                                        const at::Tensor& fLen, const at::Tensor& gLen,
                                        const at::Tensor& batchOffset, int64_t packedBatch,
                                        int64_t opt, bool packOutput, bool relu, bool dropout,
                                        float dropoutProb, int64_t tileSize) {
  transducer::check_devices("vandrip.forward",
                            {{"f", f},
                             {"g", g},
                             {"fLen", fLen},
                             {"gLen", gLen},
                             {"batchOffset", packOutput ? batchOffset : at::Tensor()}});
  TORCH_CHECK(f.dim() == 3, "f must be a 3-D tensor [B, maxFLen, H], got sizes ", f.sizes());
  const int64_t B = f.size(0);
  const int64_t maxFLen = f.size(1);
  const int64_t H = f.size(2);
  TORCH_CHECK(g.dim() == 3 && g.size(0) == B && g.size(2) == H,
              "g must be a 3-D tensor [B, maxGLen, H] with B = ", B, " and H = ", H,
              " like f, got sizes ", g.sizes());
  const int64_t maxGLen = g.size(1);
  TORCH_CHECK(g.scalar_type() == f.scalar_type(), "g must hold ", c10::toString(f.scalar_type()),
              " values like f, got ", c10::toString(g.scalar_type()));
  const bool masked = relu || dropout;

  TORCH_CHECK(opt == 0 || opt == 1, "Got an invalid optimization level ", opt);
  TORCH_CHECK(opt == 1 || !masked,
              "ReLU and dropout need optimization level 1: the level 0 kernel writes no mask");
  if (opt == 1) {
    TORCH_CHECK(tileSize == 1 || tileSize == 2 || tileSize == 4,
                "Expected tileSize to be in [1, 2, 4], but got ", tileSize);
  }
  TORCH_CHECK(!dropout || (dropoutProb >= 0.0f && dropoutProb <= 1.0f),
              "dropoutProb must be a probability in [0, 1], got ", dropoutProb);
  check_joint_dtype("transducer_joint_forward", f.scalar_type());
  if (packOutput) {
    TORCH_CHECK(packedBatch >= 0, "packedBatch must not be negative, got ", packedBatch);
  }
  check_joint_lengths(fLen, gLen, batchOffset, B, maxFLen, maxGLen, packOutput, packedBatch,
                      "packedBatch");

  // threads = min(128, H rounded up to a multiple of 64)
  const int64_t threads = std::min<int64_t>(kForwardMaxThreads, ceil_div(H, 64) * 64);
  const int64_t tile = opt == 1 ? tileSize : 1;
  if (opt == 0) {
    transducer::check_grid("joint forward", maxGLen, maxFLen, B);
  } else if (H > 0) {
    transducer::check_grid("joint forward", ceil_div(maxGLen, tile) * ceil_div(H, threads),
                           ceil_div(maxFLen, tile), B);
  }

  const std::vector<int64_t> shape = packOutput ? std::vector<int64_t>{packedBatch, H}
                                                : std::vector<int64_t>{B, maxFLen, maxGLen, H};
  at::Tensor output = at::empty(shape, f.options());
  at::Tensor mask;
  if (masked) mask = at::empty(shape, f.options().dtype(at::kByte));
  const std::vector<at::Tensor> result =
      masked ? std::vector<at::Tensor>{output, mask} : std::vector<at::Tensor>{output};
  if (output.numel() == 0) return result;

  const int64_t* offsets = packOutput ? batchOffset.data_ptr<int64_t>() : nullptr;
  hipStream_t stream = torch_hip::current_stream();

  if (opt == 0) {
    const dim3 grid(static_cast<uint32_t>(maxGLen), static_cast<uint32_t>(maxFLen),
                    static_cast<uint32_t>(B));
    AT_DISPATCH_FLOATING_TYPES_AND_HALF(f.scalar_type(), "transducer_joint_forward", [&] {
      hipLaunchKernelGGL(HIP_KERNEL_NAME(transducer_joint_forward<scalar_t, OffsetCalFwd>), grid,
                         dim3(static_cast<uint32_t>(threads)), 0, stream, f.data_ptr<scalar_t>(),
                         g.data_ptr<scalar_t>(), fLen.data_ptr<int>(), gLen.data_ptr<int>(),
                         offsets, maxFLen, maxGLen, H, packOutput, packedBatch,
                         output.data_ptr<scalar_t>());
    });
    TORCH_HIP_KERNEL_LAUNCH_CHECK();
    return result;
  }

  const int64_t hiddenBlocks = ceil_div(H, threads);
  const int64_t gTiles = ceil_div(maxGLen, tileSize);
  const int64_t fTiles = ceil_div(maxFLen, tileSize);
  at::PhiloxCudaState rng_state;
  if (masked) {
    // Each thread draws ceil(tileSize^2 / 4) blocks of four numbers (one for
    // tile 1, which uses the first); ReLU-only calls reserve them as well.
    const uint64_t increment = 4 * static_cast<uint64_t>(ceil_div(tileSize * tileSize, 4));
    rng_state = torch_hip::philox_cuda_state(increment);
  }
  const float keep_probability = 1.0f - dropoutProb;
  uint8_t* mask_data = masked ? mask.data_ptr<uint8_t>() : nullptr;
  const dim3 grid(static_cast<uint32_t>(gTiles * hiddenBlocks), static_cast<uint32_t>(fTiles),
                  static_cast<uint32_t>(B));
  const dim3 block(static_cast<uint32_t>(threads));
  AT_DISPATCH_FLOATING_TYPES_AND_HALF(f.scalar_type(), "transducer_joint_forward", [&] {
    auto launch = [&](auto kernel) {
      hipLaunchKernelGGL(kernel, grid, block, 0, stream, f.data_ptr<scalar_t>(),
                         g.data_ptr<scalar_t>(), fLen.data_ptr<int>(), gLen.data_ptr<int>(),
                         offsets, maxFLen, maxGLen, H, threads, packOutput, packedBatch, relu,
                         dropout, keep_probability, rng_state, output.data_ptr<scalar_t>(),
                         mask_data);
    };
    if (!masked) {
      switch (tileSize) {
        case 1:
          launch(transducer_joint_tiled_forward<scalar_t, 1, 1, 4, OffsetCalFwd, false>);
          break;
        case 2:
          launch(transducer_joint_tiled_forward<scalar_t, 2, 2, 4, OffsetCalFwd, false>);
          break;
        default:
          launch(transducer_joint_tiled_forward<scalar_t, 4, 4, 4, OffsetCalFwd, false>);
          break;
      }
    } else {
      switch (tileSize) {
        case 1:
          launch(transducer_joint_tiled_forward<scalar_t, 1, 1, 4, OffsetCalFwd, true>);
          break;
        case 2:
          launch(transducer_joint_tiled_forward<scalar_t, 2, 2, 4, OffsetCalFwd, true>);
          break;
        default:
          launch(transducer_joint_tiled_forward<scalar_t, 4, 4, 4, OffsetCalFwd, true>);
          break;
      }
    }
  });
  TORCH_HIP_KERNEL_LAUNCH_CHECK();
  return result;
}

namespace {

// Rows of 64 lanes per block: the largest power of two not above
// ceil(max(maxFLen, maxGLen) / 32), at least 2, capped by the device's block
// size (kept a power of two for the lane tree reduction).
int64_t backward_warps(int64_t maxFLen, int64_t maxGLen) {
  const int64_t q = (std::max(maxFLen, maxGLen) + 31) / 32;
  int64_t p = 0;
  if (q > 0) {
    p = 1;
    while (p * 2 <= q) p *= 2;
  }
  int64_t warps = p >= 4 ? p : 2;
  const int64_t limit = torch_hip::current_device_properties()->maxThreadsPerBlock / 64;
  while (warps > 1 && warps > limit) warps /= 2;
  return warps;
}

bool aligned_to(const void* p, uintptr_t bytes) {
  return reinterpret_cast<uintptr_t>(p) % bytes == 0;
}

}  // namespace

std::vector<at::Tensor> vandrip_backward(const std::vector<at::Tensor>& in, const at::Tensor& fLen,
                                         const at::Tensor& gLen, const at::Tensor& batchOffset,
                                         int64_t maxFLen, int64_t maxGLen, bool packOutput,
                                         float scale) {
  TORCH_CHECK(!in.empty() && in.size() <= 2,
              "in must hold the gradient of the joint output and, after a masked forward, the "
              "mask: one or two tensors, got ",
              in.size());
  const at::Tensor& grad = in[0];
  const bool masked = in.size() == 2;
  transducer::check_devices("vandrip.backward",
                            {{"the output gradient", grad},
                             {"the mask", masked ? in[1] : at::Tensor()},
                             {"fLen", fLen},
                             {"gLen", gLen},
                             {"batchOffset", packOutput ? batchOffset : at::Tensor()}});
  TORCH_CHECK(maxFLen >= 0 && maxGLen >= 0, "maxFLen and maxGLen must not be negative, got ",
              maxFLen, " and ", maxGLen);
  TORCH_CHECK(fLen.dim() == 1, "fLen must be a 1-D tensor [B], got sizes ", fLen.sizes());
  const int64_t B = fLen.size(0);
  TORCH_CHECK(grad.dim() >= 1, "the output gradient must have a hidden dimension");
  const int64_t H = grad.size(-1);
  if (packOutput) {
    TORCH_CHECK(grad.dim() == 2,
                "the packed output gradient must be a 2-D tensor [rows, H], got sizes ",
                grad.sizes());
  } else {
    transducer::check_sizes("the output gradient", grad, {B, maxFLen, maxGLen, H});
  }
  if (masked) {
    transducer::check_dtype("the mask", in[1], at::kByte);
    transducer::check_sizes("the mask", in[1], grad.sizes());
  }
  check_joint_dtype("vandrip_backward_kernel", grad.scalar_type());
  const int64_t packedRows = packOutput ? grad.size(0) : 0;
  check_joint_lengths(fLen, gLen, batchOffset, B, maxFLen, maxGLen, packOutput, packedRows,
                      "the packed output gradient's row count");

  const int64_t warps = backward_warps(maxFLen, maxGLen);
  transducer::check_grid("joint backward", ceil_div(H, 64), maxFLen + maxGLen, B);

  at::Tensor fGrad = at::empty({B, maxFLen, H}, grad.options());
  at::Tensor gGrad = at::empty({B, maxGLen, H}, grad.options());
  if (B == 0 || H == 0 || maxFLen + maxGLen == 0) return {fGrad, gGrad};

  const uint8_t* mask_data = masked ? in[1].data_ptr<uint8_t>() : nullptr;
  const int64_t* offsets = packOutput ? batchOffset.data_ptr<int64_t>() : nullptr;
  hipStream_t stream = torch_hip::current_stream();
  const dim3 block(64, static_cast<uint32_t>(warps), 1);

  AT_DISPATCH_FLOATING_TYPES_AND_HALF(grad.scalar_type(), "vandrip_backward_kernel", [&] {
    using acc_t = typename JointAccumulate<scalar_t>::type;
    const uint32_t shared = static_cast<uint32_t>(64 * warps * sizeof(acc_t));
    const scalar_t* grad_data = grad.data_ptr<scalar_t>();
    scalar_t* f_data = fGrad.data_ptr<scalar_t>();
    scalar_t* g_data = gGrad.data_ptr<scalar_t>();
    constexpr int V = sizeof(uint64_t) / sizeof(scalar_t);
    const bool vector = V > 1 && H % V == 0 && aligned_to(grad_data, 8) && aligned_to(f_data, 8) &&
                        aligned_to(g_data, 8);
    const dim3 grid(static_cast<uint32_t>(ceil_div(H, 64 * (vector ? V : 1))),
                    static_cast<uint32_t>(maxFLen + maxGLen), static_cast<uint32_t>(B));
    auto launch = [&](auto kernel) {
      hipLaunchKernelGGL(kernel, grid, block, shared, stream, grad_data, mask_data,
                         fLen.data_ptr<int>(), gLen.data_ptr<int>(), offsets, maxFLen, maxGLen, H,
                         packOutput, packedRows, scale, f_data, g_data);
    };
    if constexpr (V > 1) {
      if (vector) {
        if (masked) {
          launch(transducer_joint_combined_vec_backward<scalar_t, acc_t, unsigned long, V,
                                                        OffsetCalBwd, true>);
        } else {
          launch(transducer_joint_combined_vec_backward<scalar_t, acc_t, unsigned long, V,
                                                        OffsetCalBwd, false>);
        }
        return;
      }
    }
    if (masked) {
      launch(transducer_joint_combined_backward<scalar_t, acc_t, OffsetCalBwd, true>);
    } else {
      launch(transducer_joint_combined_backward<scalar_t, acc_t, OffsetCalBwd, false>);
    }
  });
  TORCH_HIP_KERNEL_LAUNCH_CHECK();
  return {fGrad, gGrad};
}
