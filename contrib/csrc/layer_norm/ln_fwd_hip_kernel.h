// Layer norm forward over rows of a compiled width: the kernel, its launcher
// template and the macro that defines and registers one configuration's
// launcher.  The registered configurations are in ln_fwd_hip_kernel_*.hip.
//
// The kernel keeps a whole row in registers.  Narrow rows go to one warp each
// (4 rows per CTA), wider rows to the 4 warps of a CTA, the widest to 2, 4 or
// 8 CTAs that exchange partial statistics through a global workspace
// (cooperative launch).  Statistics are (mean, m2) pairs, m2 the sum of
// squared deviations from the mean: exact two-pass within a warp, pairwise
// combination across warps and CTAs, so no floating-point atomics are used.
#pragma once

#include <cstdint>

#include "bridge/torch_hip.h"
#include "contrib/csrc/layer_norm/ln_hip.h"
#include "contrib/csrc/layer_norm/ln_kernel_traits.h"

namespace layer_norm {

// Partial statistics of `count` elements.
struct Stats {
  float count;
  float mean;
  float m2;
};

// Pairwise combination of two partial statistics (Chan et al.).
__device__ __forceinline__ Stats combine_stats(const Stats& a, const Stats& b) {
  const float count = a.count + b.count;
  const float r = 1.f / count;
  const float delta = a.mean - b.mean;
  const float mean = r * fmaf(a.count, a.mean, b.count * b.mean);
  const float m2 = fmaf(r, (a.count * (delta * delta)) * b.count, a.m2 + b.m2);
  return Stats{count, mean, m2};
}

// Lanes 0 .. PARTS - 1 hold a partial each (the others count 0): combine them
// by shifting down PARTS / 2, ..., 1 and hand lane 0's result to every lane.
template <uint32_t PARTS>
__device__ __forceinline__ Stats combine_lanes(Stats s) {
#pragma unroll
  for (int distance = PARTS / 2; distance > 0; distance /= 2) {
    const Stats other{__shfl_down(s.count, distance, kWarpThreads),
                      __shfl_down(s.mean, distance, kWarpThreads),
                      __shfl_down(s.m2, distance, kWarpThreads)};
    s = combine_stats(s, other);
  }
  s.mean = __shfl(s.mean, 0, kWarpThreads);
  s.m2 = __shfl(s.m2, 0, kWarpThreads);
  return s;
}

// z = gamma * y + beta, one fused multiply-add in the weight type (y rounded
// to fp16 first for fp16 weights).
__device__ __forceinline__ float affine(float gamma, float y, float beta) {
  return fmaf(gamma, y, beta);
}
__device__ __forceinline__ __half affine(__half gamma, float y, __half beta) {
  return __hfma(gamma, __float2half_rn(y), beta);
}

template <typename Ktraits>
__global__ __launch_bounds__(Ktraits::cta_threads) void ln_fwd_kernel(FwdParams params) {
  using weight_t = typename Ktraits::weight_t;
  using input_t = typename Ktraits::input_t;
  using output_t = typename Ktraits::output_t;
  constexpr uint32_t E = Ktraits::elements_per_vector;
  constexpr uint32_t L = Ktraits::vectors_per_thread;
  constexpr uint32_t WARP_COLS = Ktraits::warp_cols;
  constexpr uint32_t ROW_CTAS = Ktraits::row_ctas;
  constexpr float rn_warp = 1.f / float(Ktraits::elements_per_warp);
  constexpr float rn_hidden = 1.f / float(Ktraits::hidden_size);
  using Ivec = Vec<input_t, E>;
  using Wvec = Vec<weight_t, E>;
  using Ovec = Vec<output_t, E>;

  HIP_DYNAMIC_SHARED(FloatPair, warp_stats);  // 2 x WARP_COLS, when WARP_COLS > 1

  const uint32_t tid = threadIdx.x;
  const uint32_t warp = tid / kWarpThreads;
  const uint32_t lane = tid % kWarpThreads;
  const uint32_t warp_m = warp / WARP_COLS;
  const uint32_t warp_n = warp % WARP_COLS;
  const uint32_t group = blockIdx.x / ROW_CTAS;
  const uint32_t cta_in_group = blockIdx.x % ROW_CTAS;

  int row = int(group * Ktraits::warp_rows + warp_m);
  // With one warp row per CTA the whole CTA, and with it its row group, leaves.
  if (row >= params.rows) return;

  const uint32_t col = cta_in_group * WARP_COLS * kWarpThreads + warp_n * kWarpThreads + lane;

  Wvec gamma[L];
  Wvec beta[L];
#pragma unroll
  for (uint32_t k = 0; k < L; ++k) {
    gamma[k].load_from(params.gamma, k * Ktraits::row_threads + col);
    beta[k].load_from(params.beta, k * Ktraits::row_threads + col);
  }

  const RowGroupExchange<ROW_CTAS> exchange(params, group, cta_in_group);
  const int row_stride = params.ctas_per_col * int(Ktraits::warp_rows);

  for (uint32_t t = 0; row < params.rows; row += row_stride, ++t) {
    const uint32_t row_vector = uint32_t(row) * Ktraits::vectors_per_row;
    // The row's elements; with one warp per row they become the deviations
    // from the mean once the mean is known (the row kept in registers once).
    float v[L][E];
#pragma unroll
    for (uint32_t k = 0; k < L; ++k) {
      Ivec in;
      in.load_from(params.x, row_vector + k * Ktraits::row_threads + col);
#pragma unroll
      for (uint32_t e = 0; e < E; ++e) v[k][e] = to_float(in.data[e]);
    }

    // Warp statistics, two passes over the registers.
    float s = 0.f;
#pragma unroll
    for (uint32_t k = 0; k < L; ++k) {
#pragma unroll
      for (uint32_t e = 0; e < E; ++e) s += v[k][e];
    }
    s = warp_allreduce_sum(s);
    const float warp_mean = s * rn_warp;
    float q = 0.f;
#pragma unroll
    for (uint32_t k = 0; k < L; ++k) {
#pragma unroll
      for (uint32_t e = 0; e < E; ++e) {
        const float d = fmaf(s, -rn_warp, v[k][e]);
        q = fmaf(d, d, q);
        if constexpr (WARP_COLS == 1) v[k][e] = d;
      }
    }
    q = warp_allreduce_sum(q);

    float mean = warp_mean;
    float m2 = q;
    if constexpr (WARP_COLS > 1) {
      FloatPair* buffer = warp_stats + (t % 2) * WARP_COLS;
      if (lane == 0) buffer[warp_n] = FloatPair{warp_mean, q};
      __syncthreads();
      Stats part{0.f, 0.f, 0.f};
      if (lane < WARP_COLS) {
        const FloatPair p = buffer[lane];
        part = Stats{float(Ktraits::elements_per_warp), p.first, p.second};
      }
      const Stats cta = combine_lanes<WARP_COLS>(part);
      mean = cta.mean;
      m2 = cta.m2;
    }
    if constexpr (ROW_CTAS > 1) {
      if (tid == 0) exchange.publish_and_wait(FloatPair{mean, m2}, t);
      __syncthreads();
      Stats part{0.f, 0.f, 0.f};
      if (lane < ROW_CTAS) {
        const FloatPair p = exchange.load(t, lane);
        part = Stats{float(Ktraits::elements_per_cta_row), p.first, p.second};
      }
      const Stats whole = combine_lanes<ROW_CTAS>(part);
      mean = whole.mean;
      m2 = whole.m2;
    }

    const float rsigma = rsqrtf(fmaf(m2, rn_hidden, params.epsilon));

    const bool writes_stats = WARP_COLS == 1 ? lane == 0 : (tid == 0 && cta_in_group == 0);
    if (writes_stats) {
      static_cast<float*>(params.mu)[row] = mean;
      static_cast<float*>(params.rs)[row] = rsigma;
    }

#pragma unroll
    for (uint32_t k = 0; k < L; ++k) {
      Ovec z;
#pragma unroll
      for (uint32_t e = 0; e < E; ++e) {
        const float centred = WARP_COLS == 1 ? v[k][e] : v[k][e] - mean;
        z.data[e] = affine(gamma[k].data[e], centred * rsigma, beta[k].data[e]);
      }
      z.store_to(params.z, row_vector + k * Ktraits::row_threads + col);
    }
  }
}

}  // namespace layer_norm

// Configure: size the persistent grid from the occupancy of the kernel and,
// for rows shared by several CTAs, the workspace and barrier.  Launch: queue
// the kernel on the stream, cooperatively when CTAs share rows.
template <typename weight_t, typename input_t, typename output_t, typename compute_t,
          typename index_t, uint32_t HIDDEN_SIZE, uint32_t CTAS_PER_ROW, uint32_t WARPS_M,
          uint32_t WARPS_N, uint32_t BYTES_PER_LDG>
void launch_(layer_norm::LaunchParams<layer_norm::FwdParams>& launch_params, const bool configure) {
  using Kernel_traits =
      layer_norm::Kernel_traits<weight_t, input_t, output_t, compute_t, index_t, HIDDEN_SIZE,
                                CTAS_PER_ROW, WARPS_M, WARPS_N, BYTES_PER_LDG>;
  constexpr size_t shared_bytes = Kernel_traits::fwd_shared_bytes;

  if (configure) {
    layer_norm::configure_row_kernel<Kernel_traits>(
        launch_params, layer_norm::ln_fwd_kernel<Kernel_traits>, shared_bytes);
    return;
  }
  layer_norm::launch_row_kernel<Kernel_traits>(
      launch_params, layer_norm::ln_fwd_kernel<Kernel_traits>, shared_bytes, "ln_fwd");
}

// Defines launcher ln_fwd_<hidden>_<w>_<i>_<o>_<c> of one configuration and its
// registrar reg_<hidden>_<w>_<i>_<o>_<c>.
#define REGISTER_FWD_LAUNCHER(HIDDEN_SIZE, WTYPE, ITYPE, OTYPE, CTYPE, CTAS_PER_ROW, WARPS_M,   \
                              WARPS_N, BYTES_PER_LDG)                                          \
  void ln_fwd_##HIDDEN_SIZE##_##WTYPE##_##ITYPE##_##OTYPE##_##CTYPE(                           \
      layer_norm::LaunchParams<layer_norm::FwdParams>& launch_params, const bool configure) { \
    launch_<layer_norm::WTYPE, layer_norm::ITYPE, layer_norm::OTYPE, layer_norm::CTYPE,       \
            uint32_t, HIDDEN_SIZE, CTAS_PER_ROW, WARPS_M, WARPS_N, BYTES_PER_LDG>(            \
        launch_params, configure);                                                            \
  }                                                                                           \
  static layer_norm::FwdRegistrar<layer_norm::WTYPE, layer_norm::ITYPE, layer_norm::OTYPE,    \
                                  layer_norm::CTYPE, HIDDEN_SIZE>                             \
      reg_##HIDDEN_SIZE##_##WTYPE##_##ITYPE##_##OTYPE##_##CTYPE(                              \
          ln_fwd_##HIDDEN_SIZE##_##WTYPE##_##ITYPE##_##OTYPE##_##CTYPE)
