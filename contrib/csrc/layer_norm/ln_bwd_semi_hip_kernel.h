// Layer norm backward over rows of a compiled width: the row kernel (dx and
// per-row-group weight gradient partials), the finalize kernel (column sums
// of the partials), their launcher template and the macro that defines and
// registers one configuration's launcher.  The registered configurations are
// in ln_bwd_semi_hip_kernel_*.hip.
//
// The weight gradients are reduced in two fixed stages, per row group in
// registers and then per column across row groups, so no atomic touches
// gradient data and the results do not depend on scheduling.
#pragma once

#include <cstdint>

#include "bridge/torch_hip.h"
#include "contrib/csrc/layer_norm/ln_hip.h"
#include "contrib/csrc/layer_norm/ln_kernel_traits.h"

namespace layer_norm {

template <typename Ktraits>
__global__ __launch_bounds__(Ktraits::cta_threads) void ln_bwd_kernel(BwdParams params) {
  using weight_t = typename Ktraits::weight_t;
  using input_t = typename Ktraits::input_t;
  using output_t = typename Ktraits::output_t;
  constexpr uint32_t E = Ktraits::elements_per_vector;
  constexpr uint32_t L = Ktraits::vectors_per_thread;
  constexpr uint32_t WARP_ROWS = Ktraits::warp_rows;
  constexpr uint32_t WARP_COLS = Ktraits::warp_cols;
  constexpr uint32_t ROW_CTAS = Ktraits::row_ctas;
  constexpr uint32_t HIDDEN = Ktraits::hidden_size;
  constexpr float rn_hidden = 1.f / float(HIDDEN);
  using Ivec = Vec<input_t, E>;
  using Wvec = Vec<weight_t, E>;
  using Ovec = Vec<output_t, E>;
  using Cvec = Vec<float, E>;

  // [weight gradient staging: WARP_ROWS x HIDDEN fp32, when ROW_CTAS is 1]
  // [row sum exchange: 2 x WARP_COLS pairs, when WARP_COLS > 1]
  HIP_DYNAMIC_SHARED(float, shared);
  float* staging = shared;
  FloatPair* warp_sums = reinterpret_cast<FloatPair*>(
      shared + (ROW_CTAS == 1 ? Ktraits::staging_bytes / sizeof(float) : 0));

  const uint32_t tid = threadIdx.x;
  const uint32_t warp = tid / kWarpThreads;
  const uint32_t lane = tid % kWarpThreads;
  const uint32_t warp_m = warp / WARP_COLS;
  const uint32_t warp_n = warp % WARP_COLS;
  const uint32_t group = blockIdx.x / ROW_CTAS;
  const uint32_t cta_in_group = blockIdx.x % ROW_CTAS;
  const uint32_t col = cta_in_group * WARP_COLS * kWarpThreads + warp_n * kWarpThreads + lane;

  float gamma[L][E];
#pragma unroll
  for (uint32_t k = 0; k < L; ++k) {
    Wvec v;
    v.load_from(params.gamma, k * Ktraits::row_threads + col);
#pragma unroll
    for (uint32_t e = 0; e < E; ++e) gamma[k][e] = to_float(v.data[e]);
  }
  float dgamma_sum[L][E];
  float dbeta_sum[L][E];
#pragma unroll
  for (uint32_t k = 0; k < L; ++k) {
#pragma unroll
    for (uint32_t e = 0; e < E; ++e) {
      dgamma_sum[k][e] = 0.f;
      dbeta_sum[k][e] = 0.f;
    }
  }

  const RowGroupExchange<ROW_CTAS> exchange(params, group, cta_in_group);
  const int row_stride = params.ctas_per_col * int(WARP_ROWS);
  const float* mu = static_cast<const float*>(params.mu);
  const float* rs = static_cast<const float*>(params.rs);

  uint32_t it = 0;
  for (int row = int(group * WARP_ROWS + warp_m); row < params.rows; row += row_stride, ++it) {
    const uint32_t row_vector = uint32_t(row) * Ktraits::vectors_per_row;
    const float m = mu[row];
    const float s = rs[row];
    float y[L][E];
    float dy[L][E];
    float sum_dy = 0.f;
    float sum_dyy = 0.f;
#pragma unroll
    for (uint32_t k = 0; k < L; ++k) {
      Ivec xv;
      Ovec dzv;
      xv.load_from(params.x, row_vector + k * Ktraits::row_threads + col);
      dzv.load_from(params.dz, row_vector + k * Ktraits::row_threads + col);
#pragma unroll
      for (uint32_t e = 0; e < E; ++e) {
        const float dz = to_float(dzv.data[e]);
        y[k][e] = s * (to_float(xv.data[e]) - m);
        dy[k][e] = gamma[k][e] * dz;
        sum_dy += dy[k][e];
        sum_dyy += dy[k][e] * y[k][e];
        dgamma_sum[k][e] += dz * y[k][e];
        dbeta_sum[k][e] += dz;
      }
    }

    if constexpr (WARP_COLS == 1) {
      // The warp owns the row.
      sum_dy = warp_allreduce_sum(sum_dy);
      sum_dyy = warp_allreduce_sum(sum_dyy);
    } else {
      sum_dy = warp_reduce_sum_to_lane0(sum_dy);
      sum_dyy = warp_reduce_sum_to_lane0(sum_dyy);
      FloatPair* buffer = warp_sums + (it % 2) * WARP_COLS;
      if (lane == 0) buffer[warp_n] = FloatPair{sum_dy, sum_dyy};
      __syncthreads();
      if constexpr (ROW_CTAS == 1) {
        sum_dy = 0.f;
        sum_dyy = 0.f;
#pragma unroll
        for (uint32_t w = 0; w < WARP_COLS; ++w) {
          sum_dy += buffer[w].first;
          sum_dyy += buffer[w].second;
        }
      } else {
        if (tid == 0) {
          FloatPair cta{0.f, 0.f};
#pragma unroll
          for (uint32_t w = 0; w < WARP_COLS; ++w) {
            cta.first += buffer[w].first;
            cta.second += buffer[w].second;
          }
          exchange.publish_and_wait(cta, it);
        }
        __syncthreads();
        FloatPair part{0.f, 0.f};
        if (lane < ROW_CTAS) part = exchange.load(it, lane);
        sum_dy = warp_allreduce_sum(part.first);
        sum_dyy = warp_allreduce_sum(part.second);
      }
    }

    const float mean_dy = sum_dy * rn_hidden;
    const float mean_dyy = sum_dyy * rn_hidden;
#pragma unroll
    for (uint32_t k = 0; k < L; ++k) {
      Ivec dx;
#pragma unroll
      for (uint32_t e = 0; e < E; ++e) {
        dx.data[e] = from_float<input_t>(s * (dy[k][e] - (mean_dyy * y[k][e] + mean_dy)));
      }
      dx.store_to(params.dx, row_vector + k * Ktraits::row_threads + col);
    }
  }

  if constexpr (WARP_ROWS == 1) {
    // Row group `group` of the partials; each CTA of the group its own columns.
#pragma unroll
    for (uint32_t k = 0; k < L; ++k) {
      Cvec dg;
      Cvec db;
#pragma unroll
      for (uint32_t e = 0; e < E; ++e) {
        dg.data[e] = dgamma_sum[k][e];
        db.data[e] = dbeta_sum[k][e];
      }
      dg.store_to(params.dgamma_part, group * Ktraits::vectors_per_row + k * Ktraits::row_threads + col);
      db.store_to(params.dbeta_part, group * Ktraits::vectors_per_row + k * Ktraits::row_threads + col);
    }
  } else {
    // The warps of the CTA summed different rows: add their partials column
    // by column in warp order through the staging area.
    constexpr uint32_t COLS_PER_THREAD = HIDDEN / Ktraits::cta_threads;
    static_assert(COLS_PER_THREAD * Ktraits::cta_threads == HIDDEN, "whole columns per thread");
    float* staging_row = staging + warp_m * HIDDEN;
    // Stages every warp's partials of one gradient, then sums the columns of
    // this thread (tid, tid + cta_threads, ...) over the warp rows.
    auto sum_over_warp_rows = [&](const float(&partial)[L][E], float(&cols)[COLS_PER_THREAD]) {
#pragma unroll
      for (uint32_t k = 0; k < L; ++k) {
#pragma unroll
        for (uint32_t e = 0; e < E; ++e) {
          staging_row[(k * Ktraits::row_threads + col) * E + e] = partial[k][e];
        }
      }
      __syncthreads();
#pragma unroll
      for (uint32_t q = 0; q < COLS_PER_THREAD; ++q) {
        float sum = 0.f;
#pragma unroll
        for (uint32_t w = 0; w < WARP_ROWS; ++w) {
          sum += staging[w * HIDDEN + tid + q * Ktraits::cta_threads];
        }
        cols[q] = sum;
      }
    };
    float dbeta_cols[COLS_PER_THREAD];
    float dgamma_cols[COLS_PER_THREAD];
    sum_over_warp_rows(dbeta_sum, dbeta_cols);
    // Every thread has read the staged dbeta partials before dgamma's overwrite them.
    __syncthreads();
    sum_over_warp_rows(dgamma_sum, dgamma_cols);

    float* dgamma_part = static_cast<float*>(params.dgamma_part) + blockIdx.x * HIDDEN;
    float* dbeta_part = static_cast<float*>(params.dbeta_part) + blockIdx.x * HIDDEN;
#pragma unroll
    for (uint32_t q = 0; q < COLS_PER_THREAD; ++q) {
      dgamma_part[tid + q * Ktraits::cta_threads] = dgamma_cols[q];
      dbeta_part[tid + q * Ktraits::cta_threads] = dbeta_cols[q];
    }
  }
}

// CTA b owns columns 32b .. 32b + 31; warp w adds the partial rows w, w + 32,
// ... of its lane's column, a 32 x 32 tile transposes the warp sums, and warp
// w reduces those of column 32b + w.
template <typename Ktraits>
__global__ __launch_bounds__(Ktraits::cta_threads) void ln_bwd_finalize_kernel(BwdParams params) {
  using weight_t = typename Ktraits::weight_t;
  constexpr uint32_t HIDDEN = Ktraits::hidden_size;
  constexpr uint32_t TILE = Ktraits::columns_per_cta;

  // Element (w, l) of a tile sits in column l ^ w of row w, so that the
  // row-wise writes and the column-wise reads of a warp hit distinct banks.
  __shared__ float dgamma_tile[TILE][TILE];
  __shared__ float dbeta_tile[TILE][TILE];
  __shared__ float dgamma_cols[TILE];
  __shared__ float dbeta_cols[TILE];

  const uint32_t warp = threadIdx.x / kWarpThreads;
  const uint32_t lane = threadIdx.x % kWarpThreads;
  const uint32_t first_col = blockIdx.x * TILE;
  const float* dgamma_part = static_cast<const float*>(params.dgamma_part);
  const float* dbeta_part = static_cast<const float*>(params.dbeta_part);

  float dgamma = 0.f;
  float dbeta = 0.f;
  for (uint32_t row = warp; row < uint32_t(params.ctas_per_col); row += Ktraits::warps) {
    dgamma += dgamma_part[row * HIDDEN + first_col + lane];
    dbeta += dbeta_part[row * HIDDEN + first_col + lane];
  }
  dgamma_tile[warp][lane ^ warp] = dgamma;
  dbeta_tile[warp][lane ^ warp] = dbeta;
  __syncthreads();

  dgamma = warp_allreduce_sum(dgamma_tile[lane][warp ^ lane]);
  dbeta = warp_allreduce_sum(dbeta_tile[lane][warp ^ lane]);
  if (lane == 0) {
    dgamma_cols[warp] = dgamma;
    dbeta_cols[warp] = dbeta;
  }
  __syncthreads();

  // Two adjacent columns per store: threads 0-15 write dgamma, 16-31 dbeta.
  using Wpair = Vec<weight_t, 2>;
  const uint32_t tid = threadIdx.x;
  if (tid < TILE) {
    const uint32_t pair = tid % (TILE / 2);
    const float* cols = tid < TILE / 2 ? dgamma_cols : dbeta_cols;
    void* out = tid < TILE / 2 ? params.dgamma : params.dbeta;
    Wpair v;
    v.data[0] = from_float<weight_t>(cols[2 * pair]);
    v.data[1] = from_float<weight_t>(cols[2 * pair + 1]);
    v.store_to(out, first_col / 2 + pair);
  }
}

}  // namespace layer_norm

// Configure: size the persistent grid of the row kernel from its occupancy
// and, for rows shared by several CTAs, the workspace and barrier.  Launch:
// queue the row kernel (cooperatively when CTAs share rows) and then the
// finalize kernel on the stream; a failed row kernel launch raises before the
// finalize is queued.
template <typename weight_t, typename input_t, typename output_t, typename compute_t,
          typename index_t, uint32_t HIDDEN_SIZE, uint32_t CTAS_PER_ROW, uint32_t WARPS_M,
          uint32_t WARPS_N, uint32_t BYTES_PER_LDG_MAIN, uint32_t BYTES_PER_LDG_FINAL>
void launch_(layer_norm::LaunchParams<layer_norm::BwdParams>& launch_params, const bool configure) {
  using Kernel_traits =
      layer_norm::Kernel_traits<weight_t, input_t, output_t, compute_t, index_t, HIDDEN_SIZE,
                                CTAS_PER_ROW, WARPS_M, WARPS_N, BYTES_PER_LDG_MAIN>;
  using Kernel_traits_f =
      layer_norm::Kernel_traits_finalize<HIDDEN_SIZE, weight_t, input_t, output_t, compute_t,
                                         index_t, 1024, BYTES_PER_LDG_FINAL>;
  constexpr size_t shared_bytes = Kernel_traits::bwd_shared_bytes;

  if (configure) {
    layer_norm::configure_row_kernel<Kernel_traits>(
        launch_params, layer_norm::ln_bwd_kernel<Kernel_traits>, shared_bytes);
    return;
  }
  layer_norm::launch_row_kernel<Kernel_traits>(
      launch_params, layer_norm::ln_bwd_kernel<Kernel_traits>, shared_bytes, "ln_bwd");

  hipLaunchKernelGGL(HIP_KERNEL_NAME(layer_norm::ln_bwd_finalize_kernel<Kernel_traits_f>),
                     dim3(Kernel_traits_f::ctas), dim3(Kernel_traits_f::cta_threads), 0,
                     launch_params.stream, launch_params.params);
  TORCH_HIP_KERNEL_LAUNCH_CHECK();
}

// Defines launcher ln_bwd_<hidden>_<w>_<i>_<o>_<c> of one configuration and its
// registrar reg_<hidden>_<w>_<i>_<o>_<c>.
#define REGISTER_BWD_LAUNCHER(HIDDEN_SIZE, WTYPE, ITYPE, OTYPE, CTYPE, CTAS_PER_ROW, WARPS_M,   \
                              WARPS_N, BYTES_PER_LDG, BYTES_PER_LDG_FINAL)                     \
  void ln_bwd_##HIDDEN_SIZE##_##WTYPE##_##ITYPE##_##OTYPE##_##CTYPE(                           \
      layer_norm::LaunchParams<layer_norm::BwdParams>& launch_params, const bool configure) { \
    launch_<layer_norm::WTYPE, layer_norm::ITYPE, layer_norm::OTYPE, layer_norm::CTYPE,       \
            uint32_t, HIDDEN_SIZE, CTAS_PER_ROW, WARPS_M, WARPS_N, BYTES_PER_LDG,             \
            BYTES_PER_LDG_FINAL>(launch_params, configure);                                   \
  }                                                                                           \
  static layer_norm::BwdRegistrar<layer_norm::WTYPE, layer_norm::ITYPE, layer_norm::OTYPE,    \
                                  layer_norm::CTYPE, HIDDEN_SIZE>                             \
      reg_##HIDDEN_SIZE##_##WTYPE##_##ITYPE##_##OTYPE##_##CTYPE(                              \
          ln_bwd_##HIDDEN_SIZE##_##WTYPE##_##ITYPE##_##OTYPE##_##CTYPE)
