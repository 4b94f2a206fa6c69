// NHWC batch norm kernels: the kernel parameter records, the block and
// grid-column reductions, the exchange of statistics across a group of GPUs,
// and the four kernel families (training forward, inference forward,
// backward, in its plain, ReLU and add-ReLU forms).
//
// Geometry, the same for every kernel: a block has 512 threads; 32 threads
// serve one pixel and each of them 4 consecutive channels, so a block covers
// 16 pixels by 128 channels.  The element of pixel p and channel ch lies at
// p * C + ch.  Blocks with the same y index form a grid column; the column of
// y works on channel blocks y, y + grid.y, ...  The blocks of a column meet at
// counter barriers in `ret_cta`, so every block of the grid must be resident
// at once (the launchers see to it).
//
// Group reduction: with exchange_stages = log2(group size) > 0 the column
// totals of every GPU of the group are combined in butterfly stages through
// exchange buffers (see exchange_across_group and docs/GROUP_BATCH_NORM.md).
#pragma once

#include <hip/hip_fp16.h>
#include <hip/hip_runtime.h>

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace groupbn {

constexpr int kThreadsPerBlock = 512;
constexpr int kThreadsPerPixel = 32;
constexpr int kPixelsPerBlock = kThreadsPerBlock / kThreadsPerPixel;  // 16
constexpr int kChannelsPerThread = 4;
constexpr int kChannelsPerBlock = kThreadsPerPixel * kChannelsPerThread;  // 128
constexpr int kWaveLanes = 64;
constexpr int kSimdsPerComputeUnit = 4;
// Waves each SIMD must hold for `occupancy` blocks of the training and
// backward kernels on one compute unit: the second launch bound, which caps
// the registers a thread may use (at most 64 VGPRs for 4 waves of 512-thread
// blocks, two blocks per unit).
constexpr int waves_per_simd(int occupancy) {
  return occupancy * kThreadsPerBlock / (kWaveLanes * kSimdsPerComputeUnit);
}
constexpr int kReductionRows = kThreadsPerBlock / kWaveLanes;  // 8 rows of 32 float4
constexpr int kRetiredCtaBytes = 8192;
constexpr int kRetiredCtaCounters = kRetiredCtaBytes / 4;
constexpr int MAX_GBN_BLOCK_Y = 256;
// The inference kernel gives each thread at most 4 pixels.
constexpr int kInferencePixelsPerBlock = 64;

// Exchange buffers: one region of kExchangeStageBytes per butterfly stage;
// a region holds, for each call parity, one slot for every channel block a
// group call may have, each at a fixed place whatever the call's channel
// count.  A slot is 32 records of 8 tagged words (one record per channel
// slot of a pixel: 4 first values, 4 second values) and one word for the
// count, padded to whole 64-byte lines.
constexpr size_t kExchangeStageBytes = size_t(1) << 19;
constexpr int kExchangeWordsPerThread = 2 * kChannelsPerThread;
constexpr int kExchangeCountWord = kThreadsPerPixel * kExchangeWordsPerThread;  // 256
constexpr int kExchangeSlotWords = kExchangeCountWord + 8;
constexpr size_t kExchangeSlotBytes = size_t(kExchangeSlotWords) * 8;  // 2112
constexpr int kMaxExchangeStages = 3;
// Channel blocks whose slots (two parities) fit in one stage region: the
// most a group call may have (C <= 15872).
constexpr int kMaxExchangeChannelBlocks = int(kExchangeStageBytes / (2 * kExchangeSlotBytes));
static_assert(2 * size_t(kMaxExchangeChannelBlocks) * kExchangeSlotBytes <= kExchangeStageBytes,
              "the slots of both parities fit in one stage region");

// ---- kernel parameter records ------------------------------------------------------

struct NhwcBatchNormFwdParams {
  const uint16_t* x;
  uint16_t* y;
  const uint16_t* z;
  const float* bias;
  const float* scale;
  float* running_mean;
  float* running_var;
  float* batch_mean;
  float* batch_inv_var;
  uint64_t* relu_mask;
  int nhw;
  int c;
  float inv_count;
  float inv_count_unbiased;
  float* partial_sums;
  int* partial_counts;
  int* ret_cta;
  float epsilon;
  int outer_iterations;
  float momentum;
  int channel_blocks;
  void* own_buffer;
  void* peer_buffers[4];
  int generation;
  int exchange_stages;
};

struct NhwcBatchNormBwdParams {
  const uint16_t* x;
  const uint16_t* dy;
  uint16_t* dx;
  uint16_t* dz;
  float* dscale;
  float* dbias;
  const float* scale;
  const float* bias;
  const float* batch_mean;
  const float* batch_inv_var;
  const uint64_t* relu_mask;
  int nhw;
  int c;
  float inv_count;
  float* partial_sums;
  int* ret_cta;
  int outer_iterations;
  int channel_blocks;
  void* own_buffer;
  void* peer_buffers[4];
  int generation;
  int exchange_stages;
  float group_grad_scale;
};

struct NhwcBatchNormFwdInferenceParams {
  const uint16_t* x;
  uint16_t* y;
  const uint16_t* z;
  const float* running_mean;
  const float* running_var;
  const float* bias;
  const float* scale;
  int nhw;
  int c;
  float epsilon;
};

// The exchange as one column of one GPU sees it.
struct GroupExchange {
  void* own_buffer;
  void* peer_buffers[kMaxExchangeStages];  // [s]: the buffer of the stage-s partner
  int stages;
  int generation;
};

__device__ __forceinline__ GroupExchange group_exchange_of(void* own_buffer,
                                                           void* const (&peer_buffers)[4],
                                                           int stages, int generation) {
  return GroupExchange{own_buffer,
                       {peer_buffers[0], peer_buffers[1], peer_buffers[2]},
                       stages,
                       generation};
}

// ---- element helpers ---------------------------------------------------------------

__device__ __forceinline__ float half_bits_to_float(uint16_t h) {
  return __half2float(__ushort_as_half(h));
}
__device__ __forceinline__ uint16_t float_to_half_bits(float f) {
  return __half_as_ushort(__float2half_rn(f));
}

// Element `index` of an area below 2^32 bytes (the activations, m * C < 2^31
// fp16 values; the mask words; the partial areas; an exchange slot), so that
// the byte offset fits 32 bits: the address is the base, in scalar registers
// where it is a kernel argument, plus one 32-bit offset per thread.  A 64-bit
// address per thread and tensor would take two vector registers, and the
// compiler keeps such addresses live through the whole channel-block loop.
template <class T>
__device__ __forceinline__ T* element(T* base, int index) {
  using Byte = typename std::conditional<std::is_const<T>::value, const char, char>::type;
  const uint32_t offset = uint32_t(index) * uint32_t(sizeof(T));
  return reinterpret_cast<T*>(reinterpret_cast<Byte*>(base) + offset);
}

// 4 fp16 values of one thread: one 8-byte access.
__device__ __forceinline__ void load_half4(float (&v)[4], const uint16_t* p) {
  const uint2 raw = *reinterpret_cast<const uint2*>(p);
  v[0] = half_bits_to_float(uint16_t(raw.x & 0xffffu));
  v[1] = half_bits_to_float(uint16_t(raw.x >> 16));
  v[2] = half_bits_to_float(uint16_t(raw.y & 0xffffu));
  v[3] = half_bits_to_float(uint16_t(raw.y >> 16));
}
__device__ __forceinline__ void store_half4(uint16_t* p, const uint16_t (&h)[4]) {
  uint2 raw;
  raw.x = uint32_t(h[0]) | (uint32_t(h[1]) << 16);
  raw.y = uint32_t(h[2]) | (uint32_t(h[3]) << 16);
  *reinterpret_cast<uint2*>(p) = raw;
}
// 4 fp16 values kept as loaded, two to a 32-bit register: what the kernels
// hold across their reductions (x, dy) takes half the registers of the
// widened values.  Widening is exact, so widening the same bits again where
// the values are used gives the same floats, NaN payloads included.
struct Half4 {
  uint32_t lo;  // values 0 (low half) and 1
  uint32_t hi;  // values 2 and 3
};
__device__ __forceinline__ Half4 load_half4_bits(const uint16_t* p) {
  const uint2 raw = *reinterpret_cast<const uint2*>(p);
  return Half4{raw.x, raw.y};
}
__device__ __forceinline__ void widen_half4(float (&v)[4], Half4 h) {
  v[0] = half_bits_to_float(uint16_t(h.lo & 0xffffu));
  v[1] = half_bits_to_float(uint16_t(h.lo >> 16));
  v[2] = half_bits_to_float(uint16_t(h.hi & 0xffffu));
  v[3] = half_bits_to_float(uint16_t(h.hi >> 16));
}
// Value j replaced by +0 where zero[j].
__device__ __forceinline__ Half4 zero_half4(Half4 h, const bool (&zero)[4]) {
  const uint32_t keep_lo = (zero[0] ? 0u : 0xffffu) | (zero[1] ? 0u : 0xffff0000u);
  const uint32_t keep_hi = (zero[2] ? 0u : 0xffffu) | (zero[3] ? 0u : 0xffff0000u);
  return Half4{h.lo & keep_lo, h.hi & keep_hi};
}

// 4 fp32 per-channel values: one 16-byte access.
__device__ __forceinline__ void load_float4(float (&v)[4], const float* p) {
  const float4 raw = *reinterpret_cast<const float4*>(p);
  v[0] = raw.x;
  v[1] = raw.y;
  v[2] = raw.z;
  v[3] = raw.w;
}
__device__ __forceinline__ void store_float4(float* p, const float (&v)[4]) {
  *reinterpret_cast<float4*>(p) = make_float4(v[0], v[1], v[2], v[3]);
}

// 1/sqrt(a) with the hardware reciprocal square root; arguments below 2^-100
// are scaled up by 2^100 first and the result by 2^50.
__device__ __forceinline__ float scaled_rsqrt(float a) {
  if (a < 0x1p-100f) return rsqrtf(a * 0x1p100f) * 0x1p50f;
  return rsqrtf(a);
}

// ---- block reduction ------------------------------------------------------------------
// Sums 4 values per thread over every thread of the block that serves the
// same channel slot (t mod 32); every thread gets the totals of its slot.
// `rows` is the block's 4096 bytes of shared memory (8 rows of 32 float4).

__device__ __forceinline__ void block_reduce(float (&v)[4], float4* rows) {
  const int t = threadIdx.x;
  const int lane = t % kWaveLanes;
  const int wave = t / kWaveLanes;
  for (int j = 0; j < 4; ++j) v[j] += __shfl_xor(v[j], 32);
  if (lane < 32) rows[wave * 32 + lane] = make_float4(v[0], v[1], v[2], v[3]);
  __syncthreads();
  if (wave == 0) {
    const float4 a = rows[t];
    const float4 b = rows[t + 64];
    const float4 c = rows[t + 128];
    const float4 d = rows[t + 192];
    float s[4] = {a.x + b.x + c.x + d.x, a.y + b.y + c.y + d.y, a.z + b.z + c.z + d.z,
                  a.w + b.w + c.w + d.w};
    for (int j = 0; j < 4; ++j) s[j] += __shfl_xor(s[j], 32);
    if (t < 32) rows[t] = make_float4(s[0], s[1], s[2], s[3]);
  }
  __syncthreads();
  const float4 total = rows[t % 32];
  v[0] = total.x;
  v[1] = total.y;
  v[2] = total.z;
  v[3] = total.w;
  __syncthreads();  // row 0 is read by every thread before the next reduction writes it
}

// ---- grid-column barrier -------------------------------------------------------------
// Every block of a column of G blocks adds to one counter: block 0 adds 1 - G,
// the others 1, so the counter reads 0 again only once all have added; each
// waits for that.  The counter is back at 0 for its next use.

__device__ __forceinline__ void column_barrier(int* counter, int column_blocks, int block_in_column) {
  __syncthreads();  // the block's stores are issued ...
  if (threadIdx.x == 0) {
    __threadfence();  // ... and visible device-wide before the arrival
    atomicAdd(counter, block_in_column == 0 ? 1 - column_blocks : 1);
    while (atomicAdd(counter, 0) != 0) {
    }
    __threadfence();  // acquire: later loads see the other blocks' stores (drops stale L1 lines)
  }
  __syncthreads();
}

// ---- exchange across the group ------------------------------------------------------------
// Butterfly: in stage s a GPU sends its current values to the partner whose
// rank differs in bit s (peer_buffers[s]) and receives the partner's into its
// own buffer; both then hold the combination.  Every word carries the tag
// generation + 1 (never 0) in its upper half, so neither a word of an earlier
// call nor the zero-filled buffer reads as fresh; slots alternate with the
// parity of the generation, so a GPU already in the next call writes to other
// slots than the ones its partner may still read; after the column has read
// a slot, block 0 clears it, so every slot is zero between calls.
//
// The slot of (stage, parity, channel block) has one place whatever the
// call's channel count: layers of different widths share the buffer, and a
// GPU already in the next call (of another width) must not land in a slot
// that its partner still reads or is about to clear.

__device__ __forceinline__ uint64_t* exchange_slot(void* buffer, int stage, int parity,
                                                   int channel_block) {
  // (the offset stays below 3 stages of 2^19 bytes: 32-bit arithmetic)
  const uint32_t offset =
      uint32_t(stage) * uint32_t(kExchangeStageBytes) +
      (uint32_t(parity) * uint32_t(kMaxExchangeChannelBlocks) + uint32_t(channel_block)) *
          uint32_t(kExchangeSlotBytes);
  return reinterpret_cast<uint64_t*>(static_cast<char*>(buffer) + offset);
}

// Words of the exchange are read and written with system-scope atomics: the
// buffers are written by other GPUs.
__device__ __forceinline__ void exchange_publish(uint64_t* word, float value, uint32_t tag) {
  const unsigned long long v = (static_cast<unsigned long long>(tag) << 32) | __float_as_uint(value);
  __hip_atomic_store(reinterpret_cast<unsigned long long*>(word), v, __ATOMIC_RELAXED,
                     __HIP_MEMORY_SCOPE_SYSTEM);
}

__device__ __forceinline__ float exchange_receive(uint64_t* word, uint32_t tag) {
  unsigned long long v;
  do {
    v = __hip_atomic_load(reinterpret_cast<unsigned long long*>(word), __ATOMIC_RELAXED,
                          __HIP_MEMORY_SCOPE_SYSTEM);
  } while (uint32_t(v >> 32) != tag);
  return __uint_as_float(uint32_t(v));
}

__device__ __forceinline__ void exchange_clear(uint64_t* word) {
  __hip_atomic_store(reinterpret_cast<unsigned long long*>(word), 0ull, __ATOMIC_RELAXED,
                     __HIP_MEMORY_SCOPE_SYSTEM);
}

// Combines (first, second) of the column over the group.  kWelford: first is
// a sum S, second a sum of squared deviations M2 around S / count, combined
// with Chan's formula; else both are plain sums.  The combination is the same
// expression on both sides of a pair, so every GPU ends with the same bits.
// Called by every thread of every block of the column; `counter` is a second
// column-barrier counter, `rows` the block's shared reduction rows.
template <bool kWelford>
__device__ __forceinline__ void exchange_across_group(const GroupExchange& ex, int channel_block,
                                                      float local_count, float (&first)[4],
                                                      float (&second)[4], float4* rows,
                                                      int* counter, int column_blocks,
                                                      int block_in_column) {
  const int t = threadIdx.x;
  const uint32_t tag = uint32_t(ex.generation) + 1u;
  const int parity = ex.generation & 1;
  if (t < kThreadsPerPixel) {
    float count = local_count;
    for (int s = 0; s < ex.stages; ++s) {
      uint64_t* in = exchange_slot(ex.own_buffer, s, parity, channel_block);
      if (block_in_column == 0) {
        // (a select, not an indexed load: the buffers stay in registers)
        void* peer = s == 0 ? ex.peer_buffers[0] : s == 1 ? ex.peer_buffers[1] : ex.peer_buffers[2];
        uint64_t* out = exchange_slot(peer, s, parity, channel_block);
        for (int j = 0; j < 4; ++j) {
          exchange_publish(element(out, kExchangeWordsPerThread * t + j), first[j], tag);
          exchange_publish(element(out, kExchangeWordsPerThread * t + 4 + j), second[j], tag);
        }
        if (kWelford && t == 0) exchange_publish(out + kExchangeCountWord, count, tag);
        __threadfence_system();
      }
      float peer_first[4], peer_second[4];
      for (int j = 0; j < 4; ++j) {
        peer_first[j] = exchange_receive(element(in, kExchangeWordsPerThread * t + j), tag);
        peer_second[j] = exchange_receive(element(in, kExchangeWordsPerThread * t + 4 + j), tag);
      }
      if (kWelford) {
        const float peer_count = exchange_receive(in + kExchangeCountWord, tag);
        const float total = count + peer_count;
        const float weight = (count * peer_count) / total;
        for (int j = 0; j < 4; ++j) {
          const float delta = peer_first[j] / peer_count - first[j] / count;
          second[j] = (second[j] + peer_second[j]) + (delta * delta) * weight;
          first[j] = first[j] + peer_first[j];
        }
        count = total;
      } else {
        for (int j = 0; j < 4; ++j) {
          first[j] = first[j] + peer_first[j];
          second[j] = second[j] + peer_second[j];
        }
      }
    }
    rows[t] = make_float4(first[0], first[1], first[2], first[3]);
    rows[kThreadsPerPixel + t] = make_float4(second[0], second[1], second[2], second[3]);
  }
  __syncthreads();
  const float4 f = rows[t % kThreadsPerPixel];
  const float4 g = rows[kThreadsPerPixel + t % kThreadsPerPixel];
  first[0] = f.x;
  first[1] = f.y;
  first[2] = f.z;
  first[3] = f.w;
  second[0] = g.x;
  second[1] = g.y;
  second[2] = g.z;
  second[3] = g.w;
  // Every block of the column has read the received slots: clear them.
  column_barrier(counter, column_blocks, block_in_column);
  if (block_in_column == 0 && t < kThreadsPerPixel) {
    for (int s = 0; s < ex.stages; ++s) {
      uint64_t* in = exchange_slot(ex.own_buffer, s, parity, channel_block);
      for (int w = 0; w < kExchangeWordsPerThread; ++w)
        exchange_clear(element(in, kExchangeWordsPerThread * t + w));
      if (kWelford && t == 0) exchange_clear(in + kExchangeCountWord);
    }
    __threadfence_system();
  }
}

// Counters in ret_cta: the column barrier of channel block cb uses counter
// cb mod 2Y, the exchange's second barrier counter 2Y + cb mod 2Y.
__device__ __forceinline__ int* column_counter(int* ret_cta, int channel_block, int grid_y) {
  return ret_cta + channel_block % (2 * grid_y);
}
__device__ __forceinline__ int* exchange_counter(int* ret_cta, int channel_block, int grid_y) {
  return ret_cta + 2 * grid_y + channel_block % (2 * grid_y);
}

// Pixels of [first, first + 16) that lie in [0, m).
__device__ __forceinline__ int pixels_in_range(int first, int m) {
  const int lo = first < 0 ? 0 : first;
  const int hi = first + kPixelsPerBlock < m ? first + kPixelsPerBlock : m;
  return hi > lo ? hi - lo : 0;
}

// ---- training forward ------------------------------------------------------------------------

// Outputs that few threads write (block 0's saved and running statistics,
// lanes 0-3's mask words), with what they need: kept in shared memory rather
// than in scalar registers through the whole kernel.
struct ColdOutputs {
  float* batch_mean;
  float* batch_inv_var;
  float* running_mean;
  float* running_var;
  uint64_t* relu_mask;
  float momentum;
  float inv_count_unbiased;
};

template <bool kSinglePass, bool kRelu, bool kAddRelu, int kOccupancy>
__global__ void __launch_bounds__(kThreadsPerBlock, waves_per_simd(kOccupancy))
    nhwc_batch_norm_fwd(NhwcBatchNormFwdParams params) {
  __shared__ float4 rows[kReductionRows * 32];
  __shared__ GroupExchange exchange_state;
  __shared__ ColdOutputs update;
  const int t = threadIdx.x;
  const int slot = t % kThreadsPerPixel;
  const int pixel_in_block = t / kThreadsPerPixel;
  const int G = int(gridDim.x);
  const int Y = int(gridDim.y);
  const int b = int(blockIdx.x);
  if (int(blockIdx.y) >= params.channel_blocks) return;
  if (t == 0) {
    exchange_state = group_exchange_of(params.own_buffer, params.peer_buffers,
                                       params.exchange_stages, params.generation);
    update = ColdOutputs{params.batch_mean,   params.batch_inv_var, params.running_mean,
                         params.running_var,  params.relu_mask,     params.momentum,
                         params.inv_count_unbiased};
  }
  __syncthreads();
  const int m = params.nhw;
  const int C = params.c;
  const int outer = kSinglePass ? 1 : params.outer_iterations;
  const int pass_stride = kPixelsPerBlock * G;
  const int shift = kSinglePass ? 0 : ((pass_stride * outer - m) & ~31);
  const int block_first = kPixelsPerBlock * b - shift;
  const int first_pixel = block_first + pixel_in_block;
  const int mask_words = (2 * m + 6) & ~7;
  int block_pixels = 0;
  for (int k = 0; k < outer; ++k) block_pixels += pixels_in_range(block_first + k * pass_stride, m);

  for (int cb = int(blockIdx.y); cb < params.channel_blocks; cb += Y) {
    const int ch = cb * kChannelsPerBlock + kChannelsPerThread * slot;
    const bool channel_valid = ch < C;
    const int ch_addr = channel_valid ? ch : C - kChannelsPerThread;

    // 1. Per-thread statistics (Welford over the passes).  The x of the last
    // pass is held, as loaded, until the output.
    Half4 x_bits{0u, 0u};
    float n = 0.f;
    float mean[4] = {0.f, 0.f, 0.f, 0.f};
    float m2[4] = {0.f, 0.f, 0.f, 0.f};
    for (int k = 0; k < outer; ++k) {
      const int p = first_pixel + k * pass_stride;
      if (channel_valid && unsigned(p) < unsigned(m)) {
        x_bits = load_half4_bits(element(params.x, p * C + ch));
        float x[4];
        widen_half4(x, x_bits);
        if (kSinglePass) {
          n = 1.f;
          for (int j = 0; j < 4; ++j) mean[j] = x[j];
        } else {
          n = n + 1.f;
          const float inv_n = 1.f / n;
          for (int j = 0; j < 4; ++j) {
            const float delta = x[j] - mean[j];
            mean[j] = mean[j] + delta * inv_n;
            m2[j] = m2[j] + delta * (x[j] - mean[j]);
          }
        }
      }
    }

    // 2. Block statistics.
    float block_sum[4];
    for (int j = 0; j < 4; ++j) block_sum[j] = n * mean[j];
    block_reduce(block_sum, rows);
    const float inv_block_pixels = block_pixels > 0 ? 1.f / float(block_pixels) : 0.f;
    float block_m2[4];
    for (int j = 0; j < 4; ++j) {
      const float d = block_sum[j] * inv_block_pixels - mean[j];
      block_m2[j] = m2[j] + n * (d * d);
    }
    block_reduce(block_m2, rows);

    // 3. Publish the block's partials.
    // (indices of partial_sums, whose size is below 2^31 bytes)
    const int sums = cb * 256 * G;
    const int m2s = sums + 128 * G;
    if (t < kThreadsPerPixel) {
      store_float4(element(params.partial_sums, sums + b * 128 + 4 * t), block_sum);
      store_float4(element(params.partial_sums, m2s + b * 128 + 4 * t), block_m2);
      if (t == 0) *element(params.partial_counts, cb * G + b) = block_pixels;
    }

    // 4. Column barrier.
    column_barrier(column_counter(params.ret_cta, cb, Y), G, b);

    // 5. Column sum and mean.
    float total[4] = {0.f, 0.f, 0.f, 0.f};
    for (int e = t; e < 32 * G; e += kThreadsPerBlock) {
      float v[4];
      load_float4(v, element(params.partial_sums, sums + 4 * e));
      for (int j = 0; j < 4; ++j) total[j] += v[j];
    }
    block_reduce(total, rows);
    const float local_inv_count = exchange_state.stages > 0 ? 1.f / float(m) : params.inv_count;
    float col_mean[4];
    for (int j = 0; j < 4; ++j) col_mean[j] = total[j] * local_inv_count;

    // 6. Column M2 around the column mean.
    float col_m2[4] = {0.f, 0.f, 0.f, 0.f};
    for (int e = t; e < 32 * G; e += kThreadsPerBlock) {
      const float nb = float(*element(params.partial_counts, cb * G + e / 32));
      const float inv_nb = nb > 0.f ? 1.f / nb : 0.f;
      float s[4], q[4];
      load_float4(s, element(params.partial_sums, sums + 4 * e));
      load_float4(q, element(params.partial_sums, m2s + 4 * e));
      for (int j = 0; j < 4; ++j) {
        const float d = col_mean[j] - s[j] * inv_nb;
        col_m2[j] += q[j] + nb * (d * d);
      }
    }
    block_reduce(col_m2, rows);

    // 7. Combination over the group.
    if (exchange_state.stages > 0) {
      exchange_across_group<true>(exchange_state, cb, float(m), total, col_m2, rows,
                                  exchange_counter(params.ret_cta, cb, Y), G, b);
      for (int j = 0; j < 4; ++j) col_mean[j] = total[j] * params.inv_count;
    }

    // 8. Inverse standard deviation (biased variance).
    float inv_std[4];
    for (int j = 0; j < 4; ++j) inv_std[j] = scaled_rsqrt(fmaf(col_m2[j], params.inv_count, params.epsilon));

    // 9. Saved and running statistics.
    if (b == 0 && t < kThreadsPerPixel && channel_valid) {
      store_float4(update.batch_mean + ch, col_mean);
      store_float4(update.batch_inv_var + ch, inv_std);
      const float momentum = update.momentum;
      float old_mean[4] = {0.f, 0.f, 0.f, 0.f};
      float old_var[4] = {0.f, 0.f, 0.f, 0.f};
      if (momentum != 1.0f) {
        load_float4(old_mean, update.running_mean + ch);
        load_float4(old_var, update.running_var + ch);
      }
      float new_mean[4], new_var[4];
      for (int j = 0; j < 4; ++j) {
        new_mean[j] = momentum * col_mean[j] + (1.f - momentum) * old_mean[j];
        new_var[j] = momentum * (col_m2[j] * update.inv_count_unbiased) + (1.f - momentum) * old_var[j];
      }
      store_float4(update.running_mean + ch, new_mean);
      store_float4(update.running_var + ch, new_var);
    }

    // 10. Output: the pass held in registers first, then the earlier ones.
    // (scale and bias are loaded only now: held through the reductions and
    // the exchange they would cost the registers of a second block per
    // compute unit.)
    float scale[4] = {0.f, 0.f, 0.f, 0.f};
    float bias[4] = {0.f, 0.f, 0.f, 0.f};
    if (channel_valid) {
      load_float4(scale, params.scale + ch);
      load_float4(bias, params.bias + ch);
    }
    float scale_eff[4];
    for (int j = 0; j < 4; ++j) scale_eff[j] = scale[j] * inv_std[j];
    for (int k = outer - 1; k >= 0; --k) {
      const int p = first_pixel + k * pass_stride;
      const bool valid = channel_valid && unsigned(p) < unsigned(m);
      if (k != outer - 1 && valid) x_bits = load_half4_bits(element(params.x, p * C + ch));
      float x[4];
      widen_half4(x, x_bits);
      float v[4];
      for (int j = 0; j < 4; ++j) v[j] = fmaf(x[j] - col_mean[j], scale_eff[j], bias[j]);
      uint16_t out[4];
      if (kAddRelu) {
        float z[4];
        load_half4(z, element(params.z, valid ? p * C + ch : ch_addr));
        bool zeroed[4];
        for (int j = 0; j < 4; ++j) {
          const uint16_t h = float_to_half_bits(v[j] + z[j]);
          zeroed[j] = half_bits_to_float(h) <= 0.f;
          out[j] = zeroed[j] ? uint16_t(0) : h;
        }
        // One mask word per channel slot j for the wavefront's pixel pair.
        const int p0 = p - (pixel_in_block & 1);
        const int lane = t % kWaveLanes;
        const bool pair_valid = unsigned(p0) < unsigned(m);
        for (int j = 0; j < 4; ++j) {
          const uint64_t word = __ballot(zeroed[j]);
          if (lane == j && pair_valid) *element(update.relu_mask, cb * mask_words + 2 * p0 + j) = word;
        }
      } else {
        for (int j = 0; j < 4; ++j) {
          const float r = (kRelu && v[j] < 0.f) ? 0.f : v[j];
          out[j] = float_to_half_bits(r);
        }
      }
      if (valid) store_half4(element(params.y, p * C + ch), out);
    }

    // 11. Next channel block.
    __syncthreads();
  }
}

// ---- inference forward ------------------------------------------------------------------------

template <bool kRelu, bool kAddRelu>
__global__ void __launch_bounds__(kThreadsPerBlock)
    nhwc_batch_norm_fwd_inference(NhwcBatchNormFwdInferenceParams params) {
  const int t = threadIdx.x;
  const int ch = int(blockIdx.y) * kChannelsPerBlock + kChannelsPerThread * (t % kThreadsPerPixel);
  const int C = params.c;
  const int m = params.nhw;
  if (ch >= C) return;
  float mean[4], var[4], scale[4], bias[4];
  load_float4(mean, params.running_mean + ch);
  load_float4(var, params.running_var + ch);
  load_float4(scale, params.scale + ch);
  load_float4(bias, params.bias + ch);
  float scale_eff[4];
  for (int j = 0; j < 4; ++j) scale_eff[j] = scale[j] * scaled_rsqrt(var[j] + params.epsilon);
  const int stride = kPixelsPerBlock * int(gridDim.x);
  for (int p = kPixelsPerBlock * int(blockIdx.x) + t / kThreadsPerPixel; p < m; p += stride) {
    float x[4];
    load_half4(x, params.x + p * C + ch);
    float z[4] = {0.f, 0.f, 0.f, 0.f};
    if (kAddRelu) load_half4(z, params.z + p * C + ch);
    uint16_t out[4];
    for (int j = 0; j < 4; ++j) {
      float v = fmaf(x[j] - mean[j], scale_eff[j], bias[j]);
      if (kAddRelu) {
        v = v + z[j];
        if (v < 0.f) v = 0.f;
      } else if (kRelu && v < 0.f) {
        v = 0.f;
      }
      out[j] = float_to_half_bits(v);
    }
    store_half4(params.y + p * C + ch, out);
  }
}

// ---- backward ---------------------------------------------------------------------------------

enum class BwdKind { kPlain, kRelu, kAddRelu };

// The three backward families share one body.
template <BwdKind kKind, bool kSinglePass>
__device__ __forceinline__ void nhwc_batch_norm_bwd_body(const NhwcBatchNormBwdParams& params,
                                                         float4* rows, GroupExchange& exchange_state) {
  const int t = threadIdx.x;
  const int slot = t % kThreadsPerPixel;
  const int pixel_in_block = t / kThreadsPerPixel;
  const int G = int(gridDim.x);
  const int Y = int(gridDim.y);
  const int b = int(blockIdx.x);
  if (int(blockIdx.y) >= params.channel_blocks) return;
  if (t == 0)
    exchange_state = group_exchange_of(params.own_buffer, params.peer_buffers,
                                       params.exchange_stages, params.generation);
  __syncthreads();
  const int m = params.nhw;
  const int C = params.c;
  const int outer = kSinglePass ? 1 : params.outer_iterations;
  const int pass_stride = kPixelsPerBlock * G;
  int shift = 0;
  if (!kSinglePass) {
    shift = pass_stride * outer - m;
    if (kKind == BwdKind::kAddRelu) shift &= ~31;
  }
  const int first_pixel = kPixelsPerBlock * b - shift + pixel_in_block;
  const int mask_words = (2 * m + 6) & ~7;
  const int lane = t % kWaveLanes;

  for (int cb = int(blockIdx.y); cb < params.channel_blocks; cb += Y) {
    const int ch = cb * kChannelsPerBlock + kChannelsPerThread * slot;
    const bool channel_valid = ch < C;

    // 1. Per-channel data.  What the sums and the input gradient need of
    // batch_mean, batch_inv_var, scale and bias (the ReLU family's as
    // inv_std * scale and bias) is read before the sums and read again for
    // the input gradient: held through the reductions and the exchange it
    // would cost the registers of a second block per compute unit.
    float mean[4] = {0.f, 0.f, 0.f, 0.f};
    float relu_scale[4] = {0.f, 0.f, 0.f, 0.f};
    float bias[4] = {0.f, 0.f, 0.f, 0.f};
    auto load_mean = [&]() {
      if (channel_valid) load_float4(mean, params.batch_mean + ch);
    };
    auto load_relu_terms = [&]() {
      if (kKind == BwdKind::kRelu && channel_valid) {
        float inv_std[4], scale[4];
        load_float4(inv_std, params.batch_inv_var + ch);
        load_float4(scale, params.scale + ch);
        load_float4(bias, params.bias + ch);
        for (int j = 0; j < 4; ++j) relu_scale[j] = inv_std[j] * scale[j];
      }
    };
    load_mean();
    load_relu_terms();

    // The ReLU's verdict per channel at pixel p: whether dy is zeroed there.
    auto relu_zeroed = [&](bool (&zero)[4], const float (&x)[4], int p) {
      for (int j = 0; j < 4; ++j) zero[j] = false;
      if (kKind == BwdKind::kRelu) {
        for (int j = 0; j < 4; ++j) {
          const float u = fmaf(x[j], relu_scale[j], fmaf(-mean[j], relu_scale[j], bias[j]));
          zero[j] = u <= 0.f;
        }
      } else if (kKind == BwdKind::kAddRelu) {
        // Every lane reads, of the pixel pair's 4 words, the 32-bit halves
        // that hold its bits (the same address across each half-wave): no
        // lane exchange, whose lane addresses would stay in registers.
        const int p0 = p - (pixel_in_block & 1);
        if (unsigned(p0) < unsigned(m)) {
          const uint32_t* halves = reinterpret_cast<const uint32_t*>(
              element(params.relu_mask, cb * mask_words + 2 * p0));
          for (int j = 0; j < 4; ++j)
            zero[j] = ((halves[2 * j + lane / 32] >> (lane % 32)) & 1u) != 0;
        }
      }
    };

    // 2-4. Per-thread sums over the passes.  x and dy' of the last pass are
    // held, as fp16 bits, until the input gradient.
    Half4 x_bits{0u, 0u};
    Half4 dyp_bits{0u, 0u};
    float n = 0.f;
    float mean_a[4] = {0.f, 0.f, 0.f, 0.f};
    float mean_b[4] = {0.f, 0.f, 0.f, 0.f};
    for (int k = 0; k < outer; ++k) {
      const int p = first_pixel + k * pass_stride;
      const bool valid = channel_valid && unsigned(p) < unsigned(m);
      Half4 xk{0u, 0u};
      Half4 dyk{0u, 0u};
      if (valid) {
        xk = load_half4_bits(element(params.x, p * C + ch));
        dyk = load_half4_bits(element(params.dy, p * C + ch));
      }
      float x[4];
      widen_half4(x, xk);
      bool zero[4];
      relu_zeroed(zero, x, p);
      const Half4 dypk = zero_half4(dyk, zero);
      float dyp[4];
      widen_half4(dyp, dypk);
      if (kKind == BwdKind::kAddRelu && valid) {
        uint16_t h[4];
        for (int j = 0; j < 4; ++j) h[j] = float_to_half_bits(dyp[j]);
        store_half4(element(params.dz, p * C + ch), h);
      }
      if (valid) {
        x_bits = xk;
        dyp_bits = dypk;
        if (kSinglePass) {
          n = 1.f;
          for (int j = 0; j < 4; ++j) {
            mean_a[j] = (x[j] - mean[j]) * dyp[j];
            mean_b[j] = dyp[j];
          }
        } else {
          n = n + 1.f;
          const float inv_n = 1.f / n;
          for (int j = 0; j < 4; ++j) {
            mean_a[j] = mean_a[j] + ((x[j] - mean[j]) * dyp[j] - mean_a[j]) * inv_n;
            mean_b[j] = mean_b[j] + (dyp[j] - mean_b[j]) * inv_n;
          }
        }
      }
    }
    float sum_a[4], sum_b[4];
    for (int j = 0; j < 4; ++j) {
      sum_a[j] = n * mean_a[j];
      sum_b[j] = n * mean_b[j];
    }

    // 5-6. Block sums, published.
    block_reduce(sum_a, rows);
    block_reduce(sum_b, rows);
    // (indices of partial_sums, whose size is below 2^31 bytes)
    const int sums_a = cb * 256 * G;
    const int sums_b = sums_a + 128 * G;
    if (t < kThreadsPerPixel) {
      store_float4(element(params.partial_sums, sums_a + b * 128 + 4 * t), sum_a);
      store_float4(element(params.partial_sums, sums_b + b * 128 + 4 * t), sum_b);
    }

    // 7. Column barrier.
    column_barrier(column_counter(params.ret_cta, cb, Y), G, b);

    // 8. Column totals.
    float total_a[4] = {0.f, 0.f, 0.f, 0.f};
    float total_b[4] = {0.f, 0.f, 0.f, 0.f};
    for (int e = t; e < 32 * G; e += kThreadsPerBlock) {
      float va[4], vb[4];
      load_float4(va, element(params.partial_sums, sums_a + 4 * e));
      load_float4(vb, element(params.partial_sums, sums_b + 4 * e));
      for (int j = 0; j < 4; ++j) {
        total_a[j] += va[j];
        total_b[j] += vb[j];
      }
    }
    block_reduce(total_a, rows);
    block_reduce(total_b, rows);
    if (exchange_state.stages > 0) {
      exchange_across_group<false>(exchange_state, cb, 0.f, total_a, total_b, rows,
                                   exchange_counter(params.ret_cta, cb, Y), G, b);
    }

    // 9. Weight gradients.
    float inv_std[4] = {0.f, 0.f, 0.f, 0.f};
    if (channel_valid) load_float4(inv_std, params.batch_inv_var + ch);
    float dscale[4], dbias[4];
    for (int j = 0; j < 4; ++j) {
      dscale[j] = total_a[j] * inv_std[j];
      dbias[j] = total_b[j];
    }
    if (b == 0 && t < kThreadsPerPixel && channel_valid) {
      float ws[4], wb[4];
      for (int j = 0; j < 4; ++j) {
        ws[j] = dscale[j];
        wb[j] = dbias[j];
        if (params.exchange_stages >= 1) {
          ws[j] = ws[j] * params.group_grad_scale;
          wb[j] = wb[j] * params.group_grad_scale;
        }
      }
      store_float4(params.dscale + ch, ws);
      store_float4(params.dbias + ch, wb);
    }

    // 10. Input gradient: the pass in registers first, then the earlier ones.
    load_mean();
    float out_scale[4] = {0.f, 0.f, 0.f, 0.f};
    if (kKind == BwdKind::kRelu && !kSinglePass) {
      // The mask's inv_std * scale is the output scale too.
      load_relu_terms();
      for (int j = 0; j < 4; ++j) out_scale[j] = relu_scale[j];
    } else if (channel_valid) {
      float scale[4];
      load_float4(scale, params.scale + ch);
      for (int j = 0; j < 4; ++j) out_scale[j] = inv_std[j] * scale[j];
    }
    float x_scale[4];
    for (int j = 0; j < 4; ++j) x_scale[j] = params.inv_count * (inv_std[j] * dscale[j]);
    for (int k = outer - 1; k >= 0; --k) {
      const int p = first_pixel + k * pass_stride;
      const bool valid = channel_valid && unsigned(p) < unsigned(m);
      if (k != outer - 1 && valid) {
        x_bits = load_half4_bits(element(params.x, p * C + ch));
        if (kKind == BwdKind::kAddRelu) {
          dyp_bits = load_half4_bits(element(params.dz, p * C + ch));
        } else {
          dyp_bits = load_half4_bits(element(params.dy, p * C + ch));
          if (kKind == BwdKind::kRelu) {
            float x[4];
            widen_half4(x, x_bits);
            bool zero[4];
            relu_zeroed(zero, x, p);
            dyp_bits = zero_half4(dyp_bits, zero);
          }
        }
      }
      if (valid) {
        float x[4], dyp[4];
        widen_half4(x, x_bits);
        widen_half4(dyp, dyp_bits);
        uint16_t out[4];
        for (int j = 0; j < 4; ++j) {
          float r = fmaf(-params.inv_count, dbias[j], dyp[j]);
          r = fmaf(-(x[j] - mean[j]), x_scale[j], r);
          out[j] = float_to_half_bits(r * out_scale[j]);
        }
        store_half4(element(params.dx, p * C + ch), out);
      }
    }

    // 11. Next channel block.
    __syncthreads();
  }
}

template <bool kSinglePass, int kOccupancy>
__global__ void __launch_bounds__(kThreadsPerBlock, waves_per_simd(kOccupancy))
    nhwc_batch_norm_bwd(NhwcBatchNormBwdParams params) {
  __shared__ float4 rows[kReductionRows * 32];
  __shared__ GroupExchange exchange_state;
  nhwc_batch_norm_bwd_body<BwdKind::kPlain, kSinglePass>(params, rows, exchange_state);
}

template <bool kSinglePass, int kOccupancy>
__global__ void __launch_bounds__(kThreadsPerBlock, waves_per_simd(kOccupancy))
    nhwc_batch_norm_bwd_relu(NhwcBatchNormBwdParams params) {
  __shared__ float4 rows[kReductionRows * 32];
  __shared__ GroupExchange exchange_state;
  nhwc_batch_norm_bwd_body<BwdKind::kRelu, kSinglePass>(params, rows, exchange_state);
}

template <bool kSinglePass, int kOccupancy>
__global__ void __launch_bounds__(kThreadsPerBlock, waves_per_simd(kOccupancy))
    nhwc_batch_norm_bwd_add_relu(NhwcBatchNormBwdParams params) {
  __shared__ float4 rows[kReductionRows * 32];
  __shared__ GroupExchange exchange_state;
  nhwc_batch_norm_bwd_body<BwdKind::kAddRelu, kSinglePass>(params, rows, exchange_state);
}

}  // namespace groupbn
