// Multi-tensor L2 and max norms, in two stages.
//
// Stage one is a pass of the depth-1 multi-tensor engine: every block reduces
// its chunk to one fp32 partial value (sum of squares, or largest magnitude)
// and leaves it in `partials[block]` (accumulated over the launches of the
// pass) and, in per-tensor mode, in the cell (tensor position, chunk) of
// `tensor_partials`.  Stage two (`cleanup`, `cleanup_v2`) reduces the
// partials to the total norm and one norm per tensor.
#include "csrc/multi_tensor_l2norm_kernel.h"

#include <ATen/Dispatch.h>
#include <ATen/ops/empty.h>
#include <ATen/ops/zeros.h>
#include <c10/util/BFloat16.h>
#include <c10/util/Half.h>
#include <hip/hip_runtime.h>

#include <algorithm>

#include "bridge/torch_hip.h"
#include "csrc/multi_tensor_apply_base_hip.h"

namespace {

constexpr int kNormBlockSize = 512;
// One slot per block position of a depth-1 launch.
constexpr int kPartialSlots = MultiTensorLimits<1>::block_slots;

// ---- block reductions ------------------------------------------------------------

struct SumOp {
  __device__ __forceinline__ float operator()(float a, float b) const { return a + b; }
};

// Largest magnitude; a NaN operand yields the other operand.
struct MaxAbsOp {
  __device__ __forceinline__ float operator()(float a, float b) const {
    return fmaxf(fabsf(a), fabsf(b));
  }
};

// Reduces one value per thread to one value per block over `scratch`
// (blockDim.x floats; blockDim.x a power of two).  Halves through shared
// memory down to two wavefronts, then the first wavefront finishes with lane
// shuffles.  Only thread 0's result is the block's.  The caller separates two
// reductions on the same scratch with a barrier.
template <typename Op>
__device__ __forceinline__ float block_reduce(float* scratch, float value, Op op) {
  const int t = static_cast<int>(threadIdx.x);
  const int threads = static_cast<int>(blockDim.x);
  float f = value;
  if (threads >= 2 * warpSize) {
    scratch[t] = value;
    __syncthreads();
    for (int h = threads / 2; h >= 2 * warpSize; h /= 2) {
      if (t < h) scratch[t] = op(scratch[t], scratch[t + h]);
      __syncthreads();
    }
    if (t < warpSize) f = op(scratch[t], scratch[t + warpSize]);
  }
  if (t < warpSize) {
    for (int d = warpSize / 2; d >= 1; d /= 2) f = op(f, __shfl_down(f, d));
  }
  return f;
}

// ---- stage one: one partial value per chunk ------------------------------------------

// What a chunk contributes: the square of each element, or its magnitude.
struct SquareSum {
  using Reduce = SumOp;
  __device__ __forceinline__ static float accumulate(float acc, float e) { return fmaf(e, e, acc); }
};
struct MagnitudeMax {
  using Reduce = MaxAbsOp;
  __device__ __forceinline__ static float accumulate(float acc, float e) {
    return fmaxf(fabsf(acc), fabsf(e));
  }
};

// The chunk pass both norm functors share: four accumulators per thread, a
// block reduction, and thread 0's stores (flag, launch slot, per-tensor cell).
template <typename T, typename Norm>
__device__ __forceinline__ void reduce_chunk(int chunk_elems, int volatile* noop_flag,
                                             TensorListMetadata<1>& tl, float* partials,
                                             float* tensor_partials, bool per_tensor,
                                             int max_chunks) {
  __shared__ float scratch[kNormBlockSize];
  using Reduce = typename Norm::Reduce;
  const auto frame = multi_tensor::chunk_frame(chunk_elems, tl);
  const T* x = multi_tensor::chunk_start<const T>(frame, 0);

  float acc[multi_tensor::kChunkILP] = {0.f, 0.f, 0.f, 0.f};
  if (multi_tensor::chunk_is_vectorisable(frame, x)) {
    multi_tensor::vectorised_loop(frame, [&](int i) {
      float e[multi_tensor::kChunkILP];
      multi_tensor::load_vector(e, x, i);
#pragma unroll
      for (int k = 0; k < multi_tensor::kChunkILP; ++k) acc[k] = Norm::accumulate(acc[k], e[k]);
    });
  } else {
    multi_tensor::elementwise_loop(frame, [&](const multi_tensor::ElementwisePass& pass) {
      float e[multi_tensor::kChunkILP];
      multi_tensor::load_pass(e, x, pass);
#pragma unroll
      for (int k = 0; k < multi_tensor::kChunkILP; ++k) {
        if (pass.has(k)) acc[k] = Norm::accumulate(acc[k], e[k]);
      }
    });
  }
  float v = 0.f;
#pragma unroll
  for (int k = 0; k < multi_tensor::kChunkILP; ++k) v = Reduce()(v, acc[k]);
  const float f = block_reduce(scratch, v, Reduce());

  if (threadIdx.x == 0) {
    // (Blocks may raise the flag together: one atomic store each.)
    if (!isfinite(f) && noop_flag != nullptr)
      __hip_atomic_store(const_cast<int*>(noop_flag), 1, __ATOMIC_RELAXED, __HIP_MEMORY_SCOPE_AGENT);
    partials[blockIdx.x] = Reduce()(partials[blockIdx.x], f);
    if (per_tensor) {
      tensor_partials[int64_t(frame.tensor_position) * max_chunks + frame.chunk] = f;
    }
  }
}

}  // namespace

template <typename T>
struct L2NormFunctor {
  __device__ __forceinline__ void operator()(int chunk_elems, int volatile* noop_flag,
                                             TensorListMetadata<1>& tl, float* partials,
                                             float* tensor_partials, bool per_tensor,
                                             int max_chunks) {
    reduce_chunk<T, SquareSum>(chunk_elems, noop_flag, tl, partials, tensor_partials, per_tensor,
                               max_chunks);
  }
};

template <typename T>
struct MaxNormFunctor {
  __device__ __forceinline__ void operator()(int chunk_elems, int volatile* noop_flag,
                                             TensorListMetadata<1>& tl, float* partials,
                                             float* tensor_partials, bool per_tensor,
                                             int max_chunks) {
    reduce_chunk<T, MagnitudeMax>(chunk_elems, noop_flag, tl, partials, tensor_partials,
                                  per_tensor, max_chunks);
  }
};

// ---- stage two ----------------------------------------------------------------------

// Block 0: the total L2 norm from the launch slots.  Every block b in
// per-tensor mode: the L2 norm of row b of tensor_partials.
__global__ void cleanup(float* partials, float* tensor_partials, float* total,
                        float* tensor_results, bool per_tensor, int max_chunks) {
  __shared__ float scratch[kNormBlockSize];
  const int t = static_cast<int>(threadIdx.x);
  if (blockIdx.x == 0) {
    const float v = t < kPartialSlots ? partials[t] : 0.f;
    const float f = block_reduce(scratch, v, SumOp());
    if (t == 0) total[0] = sqrtf(f);
    __syncthreads();  // the per-tensor reduction below reuses the scratch
  }
  if (!per_tensor) return;

  const float* row = tensor_partials + int64_t(blockIdx.x) * max_chunks;
  float v = 0.f;
  for (int i = t; i < max_chunks; i += static_cast<int>(blockDim.x)) v += row[i];
  const float f = block_reduce(scratch, v, SumOp());
  if (t == 0) tensor_results[blockIdx.x] = sqrtf(f);
}

// As cleanup, for the L2 norm (norm_type != 0) or the max norm (0), blending
// each result into the value already there with old_weight and new_weight.
__global__ void cleanup_v2(float* partials, float* tensor_partials, float* total,
                           float* tensor_results, bool per_tensor, int max_chunks, int norm_type,
                           float old_weight, float new_weight) {
  __shared__ float scratch[kNormBlockSize];
  const int t = static_cast<int>(threadIdx.x);
  const bool max_norm = norm_type == 0;
  if (blockIdx.x == 0) {
    const float v = t < kPartialSlots ? partials[t] : 0.f;
    if (max_norm) {
      const float f = block_reduce(scratch, v, MaxAbsOp());
      if (t == 0) total[0] = fmaf(new_weight, f, old_weight * total[0]);
    } else {
      const float f = block_reduce(scratch, v, SumOp());
      if (t == 0) total[0] = sqrtf(fmaf(new_weight, f, old_weight * total[0] * total[0]));
    }
    __syncthreads();  // the per-tensor reduction below reuses the scratch
  }
  if (!per_tensor) return;

  const float* row = tensor_partials + int64_t(blockIdx.x) * max_chunks;
  const int step = static_cast<int>(blockDim.x);
  if (max_norm) {
    float v = 0.f;
    for (int i = t; i < max_chunks; i += step) v = fmaxf(fabsf(v), fabsf(row[i]));
    const float f = block_reduce(scratch, v, MaxAbsOp());
    if (t == 0) {
      const float r = tensor_results[blockIdx.x];
      tensor_results[blockIdx.x] = fmaf(new_weight, f, old_weight * r);
    }
  } else {
    float v = 0.f;
    for (int i = t; i < max_chunks; i += step) v += row[i];
    const float f = block_reduce(scratch, v, SumOp());
    if (t == 0) {
      const float r = tensor_results[blockIdx.x];
      tensor_results[blockIdx.x] = sqrtf(fmaf(new_weight, f, old_weight * r * r));
    }
  }
}

// ---- host launchers ---------------------------------------------------------------

// The element types the norms measure.
#define NORM_ELEMENT_TYPE_CASES(...)                  \
  AT_DISPATCH_CASE(at::ScalarType::Half, __VA_ARGS__) \
  AT_DISPATCH_CASE(at::ScalarType::Float, __VA_ARGS__) \
  AT_DISPATCH_CASE(at::ScalarType::BFloat16, __VA_ARGS__)

namespace {

// The list shape the engine requires, without raising: true when the first
// tensor of list 0 may be looked at.
bool has_first_tensor(const std::vector<std::vector<at::Tensor>>& tensor_lists) {
  return tensor_lists.size() == 1 && static_cast<int32_t>(tensor_lists[0].size()) > 0;
}

// The largest chunk count over the tensors of list 0 (at least 0).
int max_chunk_count(int chunk_elems, const std::vector<at::Tensor>& list) {
  int64_t max_chunks = 0;
  for (const at::Tensor& t : list) {
    max_chunks = std::max(max_chunks, (t.numel() + chunk_elems - 1) / chunk_elems);
  }
  return static_cast<int>(max_chunks);
}

void check_l2norm_args(int chunk_elems, const at::Tensor& noop_flag,
                       const std::vector<std::vector<at::Tensor>>& tensor_lists,
                       const multi_tensor::CallerLists& caller) {
  if (has_first_tensor(tensor_lists)) {
    AT_DISPATCH_SWITCH(tensor_lists[0][0].scalar_type(), "multi_tensor_l2norm_cuda",
                       NORM_ELEMENT_TYPE_CASES([] {}));
  }
  multi_tensor::check_tensor_lists(1, chunk_elems, tensor_lists, caller);
  multi_tensor::check_noop_flag(noop_flag, tensor_lists, /*empty_means_none=*/false, caller);
}

}  // namespace

void check_multi_tensor_l2norm_args(int chunk_elems, const at::Tensor& noop_flag,
                                    const std::vector<std::vector<at::Tensor>>& tensor_lists) {
  check_l2norm_args(chunk_elems, noop_flag, tensor_lists, {});
}

void check_multi_tensor_l2norm_args(int chunk_elems, const at::Tensor& noop_flag,
                                    const std::vector<std::vector<at::Tensor>>& caller_lists,
                                    size_t list) {
  TORCH_INTERNAL_ASSERT(list < caller_lists.size() && !caller_lists[0].empty());
  check_l2norm_args(chunk_elems, noop_flag, {caller_lists[list]},
                    multi_tensor::CallerLists{list, &caller_lists[0][0]});
}

std::tuple<at::Tensor, at::Tensor> multi_tensor_l2norm_cuda(
    int chunk_elems, at::Tensor noop_flag, std::vector<std::vector<at::Tensor>> tensor_lists,
    c10::optional<bool> per_tensor_python) {
  check_multi_tensor_l2norm_args(chunk_elems, noop_flag, tensor_lists);
  const bool per_tensor = per_tensor_python.has_value() && per_tensor_python.value();
  const auto& list = tensor_lists[0];
  const int64_t ntensors = static_cast<int64_t>(list.size());
  // Partials, both passes and the results on the tensors' device.
  const torch_hip::OptionalDeviceGuard device_guard(list[0]);

  const auto float_options = list[0].options().dtype(at::kFloat);
  at::Tensor partials = at::zeros({kPartialSlots}, float_options);
  at::Tensor tensor_partials;
  at::Tensor tensor_norms;
  int max_chunks = -1;
  if (per_tensor) {
    max_chunks = max_chunk_count(chunk_elems, list);
    tensor_partials = at::zeros({ntensors, int64_t(max_chunks)}, float_options);
    tensor_norms = at::empty({ntensors}, float_options);
  } else {
    tensor_norms = at::empty({0}, float_options);
  }
  float* tensor_partials_ptr = per_tensor ? tensor_partials.data_ptr<float>() : nullptr;

  AT_DISPATCH_SWITCH(list[0].scalar_type(), "multi_tensor_l2norm_cuda",
                     NORM_ELEMENT_TYPE_CASES([&] {
                       multi_tensor_apply<1>(kNormBlockSize, chunk_elems, noop_flag, tensor_lists,
                                             L2NormFunctor<scalar_t>(), partials.data_ptr<float>(),
                                             tensor_partials_ptr, per_tensor, max_chunks);
                     }));

  at::Tensor total_norm = at::empty({1}, partials.options());
  const hipStream_t stream = torch_hip::current_stream();
  hipLaunchKernelGGL(cleanup, dim3(per_tensor ? ntensors : 1), dim3(kNormBlockSize), 0, stream,
                     partials.data_ptr<float>(), tensor_partials_ptr,
                     total_norm.data_ptr<float>(),
                     per_tensor ? tensor_norms.data_ptr<float>() : nullptr, per_tensor,
                     max_chunks);
  TORCH_HIP_KERNEL_LAUNCH_CHECK();
  return std::tuple<at::Tensor, at::Tensor>(total_norm, tensor_norms);
}

void multi_tensor_norm_out_cuda(int chunk_elems, at::Tensor noop_flag,
                                std::vector<std::vector<at::Tensor>> tensor_lists, at::Tensor out,
                                float old_weight, float new_weight, int norm_type) {
  // Everything is checked before the pass: its blocks may set the flag.
  if (!has_first_tensor(tensor_lists)) {
    multi_tensor::check_tensor_lists(1, chunk_elems, tensor_lists);
  }
  multi_tensor::check_noop_flag(noop_flag, tensor_lists, /*empty_means_none=*/false);
  const auto& list = tensor_lists[0];
  const at::ScalarType type = list[0].scalar_type();
  if (norm_type == 0) {
    AT_DISPATCH_SWITCH(type, "multi_tensor_maxnorm_cuda", NORM_ELEMENT_TYPE_CASES([] {}));
  } else {
    AT_DISPATCH_SWITCH(type, "multi_tensor_l2norm_cuda", NORM_ELEMENT_TYPE_CASES([] {}));
  }
  multi_tensor::check_tensor_lists(1, chunk_elems, tensor_lists);
  const int64_t ntensors = static_cast<int64_t>(list.size());
  float* out_ptr = out.data_ptr<float>();
  const c10::Device out_device = torch_hip::tensor_device(out);
  const c10::Device device = torch_hip::tensor_device(list[0]);
  TORCH_CHECK(out_device == device, "out should be on the same device as tensors: out is on ",
              out_device, ", tensor_lists[0][0] on ", device);
  TORCH_CHECK(out.is_contiguous(), "out must be contiguous");
  TORCH_CHECK(out.numel() >= ntensors, "out must hold one element per tensor (", ntensors,
              " tensors, ", out.numel(), " elements)");

  const torch_hip::OptionalDeviceGuard device_guard(list[0]);
  const auto float_options = list[0].options().dtype(at::kFloat);
  at::Tensor partials = at::zeros({kPartialSlots}, float_options);
  const int max_chunks = max_chunk_count(chunk_elems, list);
  at::Tensor tensor_partials = at::zeros({ntensors, int64_t(max_chunks)}, float_options);

  auto run = [&](auto functor) {
    multi_tensor_apply<1>(kNormBlockSize, chunk_elems, noop_flag, tensor_lists, functor,
                          partials.data_ptr<float>(), tensor_partials.data_ptr<float>(), true,
                          max_chunks);
  };
  if (norm_type == 0) {
    AT_DISPATCH_SWITCH(type, "multi_tensor_maxnorm_cuda",
                       NORM_ELEMENT_TYPE_CASES([&] { run(MaxNormFunctor<scalar_t>()); }));
  } else {
    AT_DISPATCH_SWITCH(type, "multi_tensor_l2norm_cuda",
                       NORM_ELEMENT_TYPE_CASES([&] { run(L2NormFunctor<scalar_t>()); }));
  }

  // The kernel's total is blended like the per-tensor norms and then dropped.
  at::Tensor total = at::zeros({1}, partials.options());
  const hipStream_t stream = torch_hip::current_stream();
  hipLaunchKernelGGL(cleanup_v2, dim3(ntensors), dim3(kNormBlockSize), 0, stream,
                     partials.data_ptr<float>(), tensor_partials.data_ptr<float>(),
                     total.data_ptr<float>(), out_ptr, true, max_chunks, norm_type, old_weight,
                     new_weight);
  TORCH_HIP_KERNEL_LAUNCH_CHECK();
}
