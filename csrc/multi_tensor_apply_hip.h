// Multi-tensor engine: runs one element-wise device functor over `depth`
// parallel lists of tensors, one thread block per chunk of `chunk_elems`
// elements, in as few launches as the per-launch limits allow.
//
// This header is the main variant (depths 2 to 5); the depth-1 variant is
// multi_tensor_apply_base_hip.h, which adds only its own limits.
//
// How a functor uses it
// ---------------------
// A functor is a member-less struct whose device call operator receives the
// engine's arguments followed by the caller's extra arguments:
//
//   template <int depth>
//   struct ScaleFunctor {
//     __device__ __forceinline__ void operator()(int chunk_elems, int volatile* noop_flag,
//                                                TensorListMetadata<depth>& tl, float s) {
//       const auto frame = multi_tensor::chunk_frame(chunk_elems, tl);  // tensor, chunk, n
//       const float* in = multi_tensor::chunk_start<const float>(frame, 0);
//       float* out = multi_tensor::chunk_start<float>(frame, 1);
//       if (multi_tensor::chunk_is_vectorisable(frame, in, out)) {
//         multi_tensor::vectorised_loop(frame, [&](int i) {  // elements i .. i+3
//           float r[multi_tensor::kChunkILP];
//           multi_tensor::load_vector(r, in, i);
//           for (int k = 0; k < multi_tensor::kChunkILP; ++k) r[k] *= s;
//           multi_tensor::store_vector(out, r, i);
//         });
//       } else {
//         multi_tensor::elementwise_loop(frame, [&](const multi_tensor::ElementwisePass& pass) {
//           float r[multi_tensor::kChunkILP];
//           multi_tensor::load_pass(r, in, pass);  // missing elements read as 0
//           for (int k = 0; k < multi_tensor::kChunkILP; ++k) r[k] *= s;
//           multi_tensor::store_pass(out, r, pass);  // only existing elements
//         });
//       }
//     }
//   };
//
//   multi_tensor_apply<2>(512, chunk_elems, noop_flag, lists, ScaleFunctor<2>(), 2.0f);
//
// `frame.tensor_position` is the tensor's position in the lists (empty tensors
// counted); per-tensor arrays are indexed by it.  `tl.first_tensor_index` +
// slot equals it only when no empty tensor precedes the slot in the launch.
//
// Host side: a launcher that reads element types from the lists calls
// `multi_tensor::check_tensor_lists` first (so that it never looks into an
// empty or missing list), dispatches, checks each list's element type with
// `multi_tensor::check_list_element_type`, and, if its functor reads or writes
// the flag, checks it with `multi_tensor::check_noop_flag`.  The engine
// repeats its own checks; they are cheap.  The engine makes the lists'
// device current for its launches; a launcher that allocates, reads device
// properties or launches anything else makes it current itself
// (`torch_hip::OptionalDeviceGuard guard(tensor_lists[0][0])`) once every
// tensor it was handed has been checked against the lists' device.
#pragma once

#include <ATen/core/Tensor.h>
#include <c10/core/MemoryFormat.h>
#include <c10/util/Exception.h>
#include <hip/hip_runtime.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "bridge/torch_hip.h"

// Per-launch limits of a variant at a depth: tensors and chunks per launch.
template <int depth>
struct MultiTensorLimits;

template <>
struct MultiTensorLimits<2> {
  static constexpr int tensor_slots = 64;
  static constexpr int block_slots = 2560;
};
template <>
struct MultiTensorLimits<3> {
  static constexpr int tensor_slots = 48;
  static constexpr int block_slots = 2560;
};
template <>
struct MultiTensorLimits<4> {
  static constexpr int tensor_slots = 36;
  static constexpr int block_slots = 2560;
};
template <>
struct MultiTensorLimits<5> {
  static constexpr int tensor_slots = 30;
  static constexpr int block_slots = 2560;
};

// Description of one launch, filled on the host and passed to the kernel by
// value.  Slots are numbered over the launch's non-empty tensors.
template <int depth>
struct TensorListMetadata {
  static constexpr int kTensorSlots = MultiTensorLimits<depth>::tensor_slots;
  static constexpr int kBlockSlots = MultiTensorLimits<depth>::block_slots;

  void* tensor_ptrs[depth][kTensorSlots];   // [list][slot]: first element
  int tensor_numels[kTensorSlots];          // element count of the slot's tensor
  unsigned char block_tensor[kBlockSlots];  // per block: its tensor's slot
  int block_chunk[kBlockSlots];             // per block: chunk index within its tensor
  int first_tensor_index;                   // list position the launch starts from
  int tensor_positions[kTensorSlots];       // per slot: the tensor's list position
};

// Blocks of at most this many threads (every caller launches 512); the
// compiler budgets registers for it.
constexpr int kMultiTensorMaxBlockThreads = 512;

template <typename Metadata, typename Functor, typename... Args>
__global__ void __launch_bounds__(kMultiTensorMaxBlockThreads)
    multi_tensor_apply_kernel(int chunk_elems, int volatile* noop_flag, Metadata tl,
                              Functor functor, Args... args) {
  functor(chunk_elems, noop_flag, tl, args...);
}

namespace multi_tensor {

// Elements per thread and pass, in both loop shapes.
constexpr int kChunkILP = 4;

// ---- device side: the chunk frame and the two loops --------------------------

template <int depth>
struct ChunkFrame {
  const TensorListMetadata<depth>& tl;
  int slot;             // the tensor's slot in this launch
  int chunk;            // the chunk's index within its tensor
  int n;                // elements left in the tensor from the chunk's first element
  int chunk_elems;      // elements per chunk
  int limit;            // elements of this chunk: min(n, chunk_elems)
  int chunk_offset;     // chunk * chunk_elems: the chunk's first element
  int tensor_position;  // the tensor's position in the lists
};

template <int depth>
__device__ __forceinline__ ChunkFrame<depth> chunk_frame(int chunk_elems,
                                                         const TensorListMetadata<depth>& tl) {
  const int slot = tl.block_tensor[blockIdx.x];
  const int chunk = tl.block_chunk[blockIdx.x];
  const int chunk_offset = chunk * chunk_elems;
  const int n = tl.tensor_numels[slot] - chunk_offset;
  return ChunkFrame<depth>{tl,           slot,
                           chunk,        n,
                           chunk_elems,  n < chunk_elems ? n : chunk_elems,
                           chunk_offset, tl.tensor_positions[slot]};
}

// The chunk's first element in list `list`, as a pointer to T.
template <typename T, int depth>
__device__ __forceinline__ T* chunk_start(const ChunkFrame<depth>& frame, int list) {
  return static_cast<T*>(frame.tl.tensor_ptrs[list][frame.slot]) + frame.chunk_offset;
}

// The calling thread's elements in one pass of the element-wise loop:
// index(k) = first + k * step for k < kChunkILP, each present while below limit.
struct ElementwisePass {
  int first;
  int step;
  int limit;
  __device__ __forceinline__ int index(int k) const { return first + k * step; }
  __device__ __forceinline__ bool has(int k) const {
    return int64_t(first) + int64_t(k) * step < limit;
  }
};

// Element-wise loop: body(pass) once per pass of kChunkILP * blockDim.x
// elements.
template <int depth, typename Body>
__device__ __forceinline__ void elementwise_loop(const ChunkFrame<depth>& frame, Body&& body) {
  const int step = static_cast<int>(blockDim.x);
  const int64_t pass_elems = int64_t(kChunkILP) * step;
  for (int64_t base = 0; base < frame.limit; base += pass_elems) {
    body(
        ElementwisePass{static_cast<int>(base) + static_cast<int>(threadIdx.x), step, frame.limit});
  }
}

// Vectorised loop: body(i) for the calling thread's kChunkILP consecutive
// elements i .. i + 3.  Only for chunks that pass chunk_is_vectorisable.
template <int depth, typename Body>
__device__ __forceinline__ void vectorised_loop(const ChunkFrame<depth>& frame, Body&& body) {
  const int vectors = frame.limit / kChunkILP;
  for (int j = static_cast<int>(threadIdx.x); j < vectors; j += static_cast<int>(blockDim.x)) {
    body(j * kChunkILP);
  }
}

template <typename T>
struct alignas(kChunkILP * sizeof(T)) ElementVector {
  T val[kChunkILP];
};

template <typename T>
__device__ __forceinline__ bool is_vector_aligned(const T* p) {
  return reinterpret_cast<uintptr_t>(p) % sizeof(ElementVector<T>) == 0;
}

// Alignment test of the vectorised loop: n and chunk_elems multiples of four
// and every given chunk start aligned to four elements of its type.
template <int depth, typename... T>
__device__ __forceinline__ bool chunk_is_vectorisable(const ChunkFrame<depth>& frame,
                                                      const T*... starts) {
  bool aligned = frame.n % kChunkILP == 0 && frame.chunk_elems % kChunkILP == 0;
  // Expanded as an initialiser list: evaluates every start in order.
  const bool each[] = {true, is_vector_aligned(starts)...};
  for (bool a : each) aligned = aligned && a;
  return aligned;
}

// Loads of one element-wise pass: missing elements read as R(0).
template <typename R, typename T>
__device__ __forceinline__ void load_pass(R (&r)[kChunkILP], const T* src,
                                          const ElementwisePass& pass) {
#pragma unroll
  for (int k = 0; k < kChunkILP; ++k) {
    r[k] = pass.has(k) ? static_cast<R>(src[pass.index(k)]) : R(0);
  }
}

// Stores of one element-wise pass: only the elements that exist.
template <typename T, typename R>
__device__ __forceinline__ void store_pass(T* dst, const R (&r)[kChunkILP],
                                           const ElementwisePass& pass) {
#pragma unroll
  for (int k = 0; k < kChunkILP; ++k) {
    if (pass.has(k)) dst[pass.index(k)] = static_cast<T>(r[k]);
  }
}

// One four-element load or store at element i (a multiple of four).
template <typename R, typename T>
__device__ __forceinline__ void load_vector(R (&r)[kChunkILP], const T* src, int i) {
  const ElementVector<T> v = *reinterpret_cast<const ElementVector<T>*>(src + i);
#pragma unroll
  for (int k = 0; k < kChunkILP; ++k) r[k] = static_cast<R>(v.val[k]);
}

template <typename T, typename R>
__device__ __forceinline__ void store_vector(T* dst, const R (&r)[kChunkILP], int i) {
  ElementVector<T> v;
#pragma unroll
  for (int k = 0; k < kChunkILP; ++k) v.val[k] = static_cast<T>(r[k]);
  *reinterpret_cast<ElementVector<T>*>(dst + i) = v;
}

// ---- host side: checks --------------------------------------------------------

using TensorLists = std::vector<std::vector<at::Tensor>>;

// Where the lists a check is handed stand among those its caller was handed
// (a launcher that runs a pass over some of its lists checks them before
// the pass), so that a refusal names each tensor as the caller passed it:
// handed list l is the caller's tensor_lists[first + l], and every tensor
// belongs on the device of the caller's tensor_lists[0][0] (`lists_first`).
// By default the handed lists are the caller's own.
struct CallerLists {
  size_t first = 0;
  const at::Tensor* lists_first = nullptr;
};

// The tensor whose device the lists share, named tensor_lists[0][0].
inline const at::Tensor& lists_first_tensor(const TensorLists& tensor_lists,
                                            const CallerLists& caller) {
  return caller.lists_first != nullptr ? *caller.lists_first : tensor_lists[0][0];
}

// The lists' checks, in order; raises before anything is launched.  Beyond
// the count, device, layout and size checks: no sparse tensors, one element
// type per list, fewer than 2^31 elements per tensor, chunk_elems >= 1.
// Every tensor must be on the device of the first (the bridge's device of a
// tensor), which the engine then makes current for its launches.
inline void check_tensor_lists(int depth, int chunk_elems, const TensorLists& tensor_lists,
                               const CallerLists& caller = {}) {
  TORCH_CHECK(tensor_lists.size() == static_cast<size_t>(depth), "tensor_lists.size() != depth");
  const int64_t len0 = static_cast<int64_t>(tensor_lists[0].size());
  TORCH_CHECK(static_cast<int32_t>(len0) > 0, "tensor_lists[", caller.first,
              "].size() is not > 0");
  const at::Tensor& first = lists_first_tensor(tensor_lists, caller);
  TORCH_CHECK(torch_hip::is_device_tensor(first), "expected input to be on cuda");
  const c10::Device device = torch_hip::tensor_device(first);
  for (size_t l = 0; l < tensor_lists.size(); ++l) {
    const auto& list = tensor_lists[l];
    TORCH_CHECK(static_cast<int64_t>(list.size()) == len0, "Size mismatch among tensor lists");
    for (size_t t = 0; t < list.size(); ++t) {
      const at::Tensor& tensor = list[t];
      TORCH_CHECK(!tensor.is_sparse(),
                  "A tensor was sparse; the multi-tensor engine takes dense tensors only.");
      TORCH_CHECK(tensor.is_contiguous() || tensor.is_contiguous(at::MemoryFormat::ChannelsLast) ||
                      tensor.is_contiguous(at::MemoryFormat::ChannelsLast3d),
                  "A tensor was not contiguous.");
      const c10::Device here = torch_hip::tensor_device(tensor);
      TORCH_CHECK(here == device,
                  "A tensor was not on the same device as the first tensor: tensor_lists[",
                  caller.first + l, "][", t, "] is on ", here, ", tensor_lists[0][0] on ", device);
      TORCH_CHECK(tensor.numel() == tensor_lists[0][t].numel(), "Size mismatch");
      TORCH_CHECK(tensor.scalar_type() == list[0].scalar_type(), "A tensor's element type (",
                  tensor.scalar_type(), ") differs from that of the first tensor of its list (",
                  list[0].scalar_type(), ")");
      TORCH_CHECK(tensor.numel() < (int64_t(1) << 31), "A tensor had ", tensor.numel(),
                  " elements; the multi-tensor engine takes fewer than 2^31 per tensor");
    }
  }
  TORCH_CHECK(chunk_elems >= 1, "chunk_elems must be at least 1, got ", chunk_elems);
}

// For launchers, after dispatch: the tensors of one list hold T (PyTorch's
// typed-access error otherwise).  check_tensor_lists has made each list
// uniform, so its first tensor speaks for all.
template <typename T>
inline void check_list_element_type(const std::vector<at::Tensor>& list) {
  if (!list.empty()) (void)list[0].data_ptr<T>();
}

// The flag on the lists' device (after check_tensor_lists).  The engine
// hands every kernel the flag's address, so it checks this itself too.
inline void check_noop_flag_device(const at::Tensor& noop_flag, const TensorLists& tensor_lists,
                                   const CallerLists& caller = {}) {
  if (!noop_flag.defined()) return;
  const c10::Device here = torch_hip::tensor_device(noop_flag);
  const c10::Device device = torch_hip::tensor_device(lists_first_tensor(tensor_lists, caller));
  TORCH_CHECK(here == device, "noop flag should be on the same device as tensors: noop_flag is on ",
              here, ", tensor_lists[0][0] on ", device);
}

// For launchers whose functor reads or writes the flag: int32, on the lists'
// device, and with an element unless an empty flag means "no flag".
inline void check_noop_flag(const at::Tensor& noop_flag, const TensorLists& tensor_lists,
                            bool empty_means_none, const CallerLists& caller = {}) {
  TORCH_CHECK(noop_flag.scalar_type() == at::ScalarType::Int,
              "noop flag must be an int32 tensor, got ", noop_flag.scalar_type());
  check_noop_flag_device(noop_flag, tensor_lists, caller);
  TORCH_CHECK(empty_means_none || noop_flag.numel() > 0, "noop flag must have an element");
}

}  // namespace multi_tensor

// ---- host side: the engine --------------------------------------------------------

template <int depth, typename Functor, typename... Args>
void multi_tensor_apply(int block_size, int chunk_elems, const at::Tensor& noop_flag,
                        const std::vector<std::vector<at::Tensor>>& tensor_lists, Functor functor,
                        Args... args) {
  using Metadata = TensorListMetadata<depth>;
  TORCH_INTERNAL_ASSERT(block_size >= 1 && block_size <= kMultiTensorMaxBlockThreads,
                        "multi_tensor_apply: block size ", block_size, " out of range");
  multi_tensor::check_tensor_lists(depth, chunk_elems, tensor_lists);
  multi_tensor::check_noop_flag_device(noop_flag, tensor_lists);

  // The lists' device is current for every launch (and whatever the caller
  // takes from the current device after its own guard is that device's).
  torch_hip::OptionalDeviceGuard device_guard(tensor_lists[0][0]);
  const hipStream_t stream = torch_hip::current_stream();

  const auto& list0 = tensor_lists[0];
  const int ntensors = static_cast<int>(list0.size());
  int last_nonempty = -1;
  for (int t = 0; t < ntensors; ++t) {
    if (static_cast<int32_t>(list0[t].numel()) != 0) last_nonempty = t;
  }

  Metadata tl;
  tl.first_tensor_index = 0;
  int slots = 0;
  int blocks = 0;

  auto launch = [&]() {
    // An empty flag reaches the functors as a null address.
    int* flag = noop_flag.data_ptr<int>();
    if (noop_flag.numel() == 0) flag = nullptr;
    hipLaunchKernelGGL(HIP_KERNEL_NAME(multi_tensor_apply_kernel<Metadata, Functor, Args...>),
                       dim3(blocks), dim3(block_size), 0, stream, chunk_elems, flag, tl, functor,
                       args...);
    TORCH_HIP_KERNEL_LAUNCH_CHECK();
  };

  for (int t = 0; t < ntensors; ++t) {
    const int64_t numel = list0[t].numel();
    tl.tensor_numels[slots] = static_cast<int32_t>(numel);
    if (static_cast<int32_t>(numel) == 0) continue;
    for (int d = 0; d < depth; ++d) tl.tensor_ptrs[d][slots] = tensor_lists[d][t].data_ptr();
    tl.tensor_positions[slots] = t;
    ++slots;
    const int64_t chunks = (numel + chunk_elems - 1) / chunk_elems;
    for (int64_t c = 0; c < chunks; ++c) {
      tl.block_tensor[blocks] = static_cast<unsigned char>(slots - 1);
      tl.block_chunk[blocks] = static_cast<int>(c);
      ++blocks;
      const bool last_chunk = c == chunks - 1;
      const bool slots_full = slots == Metadata::kTensorSlots && last_chunk;
      const bool blocks_full = blocks == Metadata::kBlockSlots;
      const bool all_done = t == last_nonempty && last_chunk;
      if (!(slots_full || blocks_full || all_done)) continue;
      launch();
      blocks = 0;
      if (last_chunk) {
        slots = 0;
        tl.first_tensor_index = t + 1;
      } else {
        // The tensor's remaining chunks continue in slot 0 of the next launch.
        tl.tensor_numels[0] = tl.tensor_numels[slots - 1];
        tl.tensor_positions[0] = tl.tensor_positions[slots - 1];
        for (int d = 0; d < depth; ++d) tl.tensor_ptrs[d][0] = tl.tensor_ptrs[d][slots - 1];
        slots = 1;
        tl.first_tensor_index = t;
      }
    }
  }
}
