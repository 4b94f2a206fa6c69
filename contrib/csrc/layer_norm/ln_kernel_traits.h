// Layer norm kernels of compiled widths: the configuration traits, the
// device helpers that the forward and backward kernels share (vectors, type
// conversions, warp reductions, the exchange between the CTAs of a row) and
// the configure and launch steps that their launchers share.
//
// A warp here is 32 threads, two to a 64-lane wavefront; every lane exchange
// stays inside one such warp.
#pragma once

#include <cstdint>

// Before the HIP runtime header: the standard headers they pull in must not
// see the kernel language's attribute macros.
#include "bridge/torch_hip.h"
#include "contrib/csrc/layer_norm/ln_hip.h"

#include <hip/hip_runtime.h>

namespace layer_norm {

constexpr uint32_t kWarpThreads = 32;

template <uint32_t HIDDEN_SIZE_, typename weight_t_, typename input_t_, typename output_t_,
          typename compute_t_, typename index_t_, uint32_t THREADS_PER_CTA_>
struct Kernel_traits_base {
  using weight_t = weight_t_;
  using input_t = input_t_;
  using output_t = output_t_;
  using compute_t = compute_t_;
  using index_t = index_t_;

  static constexpr uint32_t hidden_size = HIDDEN_SIZE_;
  static constexpr uint32_t cta_threads = THREADS_PER_CTA_;
  static constexpr uint32_t warp_threads = kWarpThreads;
};

// One configuration of the row kernels: `row_ctas` CTAs share a row, each CTA
// holds `warp_rows` x `warp_cols` warps (warps of one warp row share a row),
// and every row access moves `load_bytes` of input per thread.
template <typename weight_t_, typename input_t_, typename output_t_, typename compute_t_,
          typename index_t_, uint32_t HIDDEN_SIZE_, uint32_t CTAS_PER_ROW_, uint32_t WARPS_M_,
          uint32_t WARPS_N_, uint32_t BYTES_PER_LDG_,
          typename Base = Kernel_traits_base<HIDDEN_SIZE_, weight_t_, input_t_, output_t_,
                                             compute_t_, index_t_,
                                             WARPS_M_ * WARPS_N_ * kWarpThreads>>
struct Kernel_traits : public Base {
  static constexpr uint32_t hidden_size = HIDDEN_SIZE_;
  static constexpr uint32_t row_ctas = CTAS_PER_ROW_;
  static constexpr uint32_t warp_rows = WARPS_M_;
  static constexpr uint32_t warp_cols = WARPS_N_;
  static constexpr uint32_t load_bytes = BYTES_PER_LDG_;

  static constexpr uint32_t cta_threads = warp_rows * warp_cols * kWarpThreads;
  static constexpr uint32_t row_threads = row_ctas * warp_cols * kWarpThreads;
  static constexpr uint32_t elements_per_vector = load_bytes / sizeof(input_t_);
  static constexpr uint32_t vectors_per_thread = hidden_size / (row_threads * elements_per_vector);
  static constexpr uint32_t elements_per_thread = vectors_per_thread * elements_per_vector;
  static constexpr uint32_t elements_per_warp = hidden_size / (row_ctas * warp_cols);
  static constexpr uint32_t elements_per_cta_row = hidden_size / row_ctas;
  // A row in units of vectors.
  static constexpr uint32_t vectors_per_row = hidden_size / elements_per_vector;

  // Two alternating buffers of one fp32 pair per warp of a warp row.
  static constexpr uint32_t exchange_bytes = warp_cols > 1 ? 2 * warp_cols * 8 : 0;
  // Backward only: per-warp-row weight gradient staging, fp32.
  static constexpr uint32_t staging_bytes = 4 * warp_rows * hidden_size;

  static constexpr uint32_t fwd_shared_bytes = exchange_bytes;
  static constexpr uint32_t bwd_shared_bytes = (row_ctas == 1 ? staging_bytes : 0) + exchange_bytes;

  static_assert(Base::cta_threads == cta_threads, "CTA size and warp layout disagree");
  static_assert(load_bytes % sizeof(input_t_) == 0, "vector of whole input elements");
  static_assert(vectors_per_thread * row_threads * elements_per_vector == hidden_size,
                "row not an exact number of vectors per thread");
  static_assert(row_ctas == 1 || warp_rows == 1, "shared rows need a CTA per row");
  static_assert(row_ctas <= kWarpThreads, "the row group is reduced within one warp");
};

// The weight-gradient reduction: CTAs of 32 warps, each CTA owning 32 columns.
template <uint32_t HIDDEN_SIZE_, typename weight_t_, typename input_t_, typename output_t_,
          typename compute_t_, typename index_t_, uint32_t THREADS_PER_CTA_,
          uint32_t BYTES_PER_LDG_,
          typename Base = Kernel_traits_base<HIDDEN_SIZE_, weight_t_, input_t_, output_t_,
                                             compute_t_, index_t_, THREADS_PER_CTA_>>
struct Kernel_traits_finalize : public Base {
  static constexpr uint32_t load_bytes = BYTES_PER_LDG_;
  static constexpr uint32_t columns_per_cta = kWarpThreads;
  static constexpr uint32_t warps = THREADS_PER_CTA_ / kWarpThreads;
  static constexpr uint32_t ctas = HIDDEN_SIZE_ / columns_per_cta;

  static_assert(warps == kWarpThreads, "the column tile is warps x lanes, square");
  static_assert(load_bytes == sizeof(compute_t_), "one partial per load");
  static_assert(HIDDEN_SIZE_ % columns_per_cta == 0, "whole column tiles");
};

// ---- vectors and element conversions -------------------------------------------

template <typename T, uint32_t N>
struct alignas(sizeof(T) * N) Vec {
  T data[N];

  __device__ __forceinline__ void load_from(const void* base, uint32_t index) {
    *this = static_cast<const Vec*>(base)[index];
  }
  __device__ __forceinline__ void store_to(void* base, uint32_t index) const {
    static_cast<Vec*>(base)[index] = *this;
  }
};

__device__ __forceinline__ float to_float(float v) { return v; }
__device__ __forceinline__ float to_float(__half v) { return __half2float(v); }

template <typename T>
__device__ __forceinline__ T from_float(float v);
template <>
__device__ __forceinline__ float from_float<float>(float v) {
  return v;
}
template <>
__device__ __forceinline__ __half from_float<__half>(float v) {
  return __float2half_rn(v);
}

// ---- warp reductions -------------------------------------------------------------

// Exclusive-or butterfly over the 32 lanes (distances 1, 2, 4, 8, 16): every
// lane ends with the same total.
__device__ __forceinline__ float warp_allreduce_sum(float v) {
#pragma unroll
  for (int distance = 1; distance < int(kWarpThreads); distance *= 2) {
    v += __shfl_xor(v, distance, kWarpThreads);
  }
  return v;
}

// Shift down by 16, 8, 4, 2, 1 (lane i adds lane i + d): lane 0 holds the total.
__device__ __forceinline__ float warp_reduce_sum_to_lane0(float v) {
#pragma unroll
  for (int distance = kWarpThreads / 2; distance > 0; distance /= 2) {
    v += __shfl_down(v, distance, kWarpThreads);
  }
  return v;
}

struct FloatPair {
  float first;
  float second;
};

// ---- rows shared by the CTAs of a row group ----------------------------------------
//
// The CTAs of row group g (j = 0 .. row_ctas - 1) meet once per row iteration
// t: thread 0 of each CTA stores one fp32 pair into workspace half t mod 2 at
// g * row_ctas + j, then arrives at counter (t mod 2) * ctas_per_col + g of the
// barrier and spins until every CTA of the group has arrived.  A counter is
// used every second iteration and counts alternately up to row_ctas and back
// down to 0, so it never needs resetting; a CTA that runs ahead into the next
// iteration uses the other half and the other counter, and cannot come back
// to this half before every CTA of its group has left it.  Spinning is sound
// only because the cooperative launch keeps every CTA of the grid resident.
template <uint32_t ROW_CTAS>
struct RowGroupExchange {
  FloatPair* workspace;
  int* barrier;
  uint32_t ctas_per_col;
  uint32_t group;
  uint32_t cta_in_group;

  __device__ RowGroupExchange(const ParamsBase& params, uint32_t group_, uint32_t cta_in_group_)
      : workspace(static_cast<FloatPair*>(params.workspace)),
        barrier(params.barrier),
        ctas_per_col(uint32_t(params.ctas_per_col)),
        group(group_),
        cta_in_group(cta_in_group_) {}

  __device__ __forceinline__ FloatPair* half(uint32_t iteration) const {
    return workspace + (iteration % 2) * ctas_per_col * ROW_CTAS + group * ROW_CTAS;
  }

  // Thread 0 of the CTA only.  Returns once every CTA of the group has stored
  // its pair of this iteration; the caller then releases the rest of its CTA
  // with a CTA barrier.
  __device__ void publish_and_wait(FloatPair pair, uint32_t iteration) const {
    half(iteration)[cta_in_group] = pair;
    // Release: the pair is visible device-wide before the arrival counts.
    __threadfence();
    int* counter = barrier + (iteration % 2) * ctas_per_col + group;
    const bool count_up = (iteration / 2) % 2 == 0;
    const int target = count_up ? int(ROW_CTAS) : 0;
    atomicAdd(counter, count_up ? 1 : -1);
    while (atomicCAS(counter, target, target) != target) {
    }
    // Acquire: the group's pairs are read only after every arrival was seen.
    __threadfence();
  }

  __device__ __forceinline__ FloatPair load(uint32_t iteration, uint32_t cta) const {
    return half(iteration)[cta];
  }
};

// ---- the row kernel's configure and launch steps (host) ----------------------------

// Configure: size the persistent grid of row kernel `kernel` from its
// occupancy (ctas_per_col row groups of row_ctas CTAs) and, for rows shared by
// several CTAs, the barrier and the exchange workspace.
template <typename Ktraits, typename Params>
void configure_row_kernel(LaunchParams<Params>& launch_params, void (*kernel)(Params),
                          size_t shared_bytes) {
  Params& params = launch_params.params;
  int ctas_per_cu = 0;
  TORCH_HIP_CHECK(hipOccupancyMaxActiveBlocksPerMultiprocessor(&ctas_per_cu, kernel,
                                                              Ktraits::cta_threads, shared_bytes));
  const int ctas = ctas_per_cu * launch_params.props->multiProcessorCount;
  params.ctas_per_col = ctas / int(Ktraits::row_ctas);
  launch_params.input_vector_bytes = Ktraits::load_bytes;
  launch_params.output_vector_bytes =
      Ktraits::elements_per_vector * sizeof(typename Ktraits::output_t);
  launch_params.weight_vector_bytes =
      Ktraits::elements_per_vector * sizeof(typename Ktraits::weight_t);
  if (Ktraits::row_ctas == 1) {
    launch_params.barrier_size = 0;
    launch_params.workspace_bytes = 0;
  } else {
    launch_params.barrier_size = 2 * size_t(params.ctas_per_col);
    launch_params.workspace_bytes = 16 * size_t(Ktraits::row_ctas) * size_t(params.ctas_per_col);
  }
}

// Launch: queue row kernel `kernel` over the configured grid on the stream,
// cooperatively when CTAs share rows.  `entry` names the operation in the
// index range error.
template <typename Ktraits, typename Params>
void launch_row_kernel(LaunchParams<Params>& launch_params, void (*kernel)(Params),
                       size_t shared_bytes, const char* entry) {
  Params& params = launch_params.params;
  // Element positions are 32-bit counts of vectors.
  TORCH_CHECK(uint64_t(params.rows) * Ktraits::vectors_per_row <= (uint64_t(1) << 32), entry,
              ": ", params.rows, " rows of ", Ktraits::hidden_size,
              " elements are beyond the 32-bit vector indices of the kernel");

  const dim3 grid(uint32_t(params.ctas_per_col) * Ktraits::row_ctas);
  const dim3 block(Ktraits::cta_threads);
  if (Ktraits::row_ctas == 1) {
    hipLaunchKernelGGL(kernel, grid, block, shared_bytes, launch_params.stream, params);
    TORCH_HIP_KERNEL_LAUNCH_CHECK();
  } else {
    void* args[] = {&params};
    TORCH_HIP_CHECK(hipLaunchCooperativeKernel(kernel, grid, block, args, shared_bytes,
                                               launch_params.stream));
  }
}

}  // namespace layer_norm
