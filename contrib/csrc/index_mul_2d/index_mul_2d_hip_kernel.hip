// Fused index-multiply over two-dimensional rows: kernels and launchers.
//
// Row i of the work is row i of `in2` together with row j = idx1[i] of `in1`:
//   forward          out[i]           = in1[j] * in2[i]
//   backward         grad_in2[i]      = grad_out[i] * in1[j]
//                    grad_in1[j]     += grad_out[i] * in2[i]
//   double backward  grad_grad_out[i] = grad_grad_in1[j] * in2[i] + grad_grad_in2[i] * in1[j]
//                    grad_in2[i]      = grad_grad_in1[j] * grad_out[i]
//                    grad_in1[j]     += grad_grad_in2[i] * grad_out[i]
// Several rows may share one j, so the additions into grad_in1 are atomic.
//
// Two kernel shapes: the generic kernels give each row 32 lanes striding
// along it (8 rows per block); the 64-wide fp32 kernels give each row 16
// lanes that move four floats each as one 16-byte vector (16 rows per block).
#include <ATen/core/Tensor.h>
#include <ATen/ops/aminmax.h>
#include <c10/util/Exception.h>
#include <c10/util/Half.h>
#include <hip/hip_fp16.h>
#include <hip/hip_runtime.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <tuple>

#include "bridge/torch_hip.h"
#include "contrib/csrc/index_mul_2d/index_mul_2d.h"

namespace {

// Generic kernels: block (kRowLanes, kRowsPerBlock).
constexpr int kRowLanes = 32;
constexpr int kRowsPerBlock = 8;
// 64-wide fp32 kernels: block (kVectorsPerRow, kVectorRowsPerBlock).
constexpr int kVectorRowWidth = 64;
constexpr int kVectorsPerRow = kVectorRowWidth / 4;
constexpr int kVectorRowsPerBlock = 16;

// Row counts stay within an int (the kernels' row loops run in 64 bits).
constexpr int64_t kMaxRowCount = INT32_MAX - (kVectorRowsPerBlock - 1);
// The 64-wide kernels also form row * kVectorsPerRow + lane in an int.
constexpr int64_t kMaxVectorRowCount = (int64_t(INT32_MAX) + 1) / kVectorsPerRow;

}  // namespace

// ---- element arithmetic -------------------------------------------------------
// fp32 works in fp32 throughout; fp16 rounds each product once to fp16 and
// adds into grad_in1 in fp16.

__device__ __forceinline__ float product(float a, float b) { return a * b; }
__device__ __forceinline__ at::Half product(at::Half a, at::Half b) {
  return at::Half(static_cast<float>(a) * static_cast<float>(b));
}

// a * b + c * d, the second product fused onto the first.
__device__ __forceinline__ float product_sum(float a, float b, float c, float d) {
  return fmaf(c, d, a * b);
}
__device__ __forceinline__ at::Half product_sum(at::Half a, at::Half b, at::Half c, at::Half d) {
  return at::Half(fmaf(static_cast<float>(c), static_cast<float>(d),
                       static_cast<float>(a) * static_cast<float>(b)));
}

// *address += value as a compare-and-swap loop on the float's bits.
__device__ __forceinline__ void atomic_accumulate(float* address, float value) {
  unsigned int* word = reinterpret_cast<unsigned int*>(address);
  unsigned int observed = __hip_atomic_load(word, __ATOMIC_RELAXED, __HIP_MEMORY_SCOPE_AGENT);
  unsigned int expected;
  do {
    expected = observed;
    observed = atomicCAS(word, expected, __float_as_uint(__uint_as_float(expected) + value));
  } while (observed != expected);
}

// *address += value in fp16, as a compare-and-swap loop on the element's
// 16 bits.  (A target without 16-bit atomics swaps the aligned word that
// holds them; an element at the end of a tensor is never widened past it
// here.)
__device__ __forceinline__ void atomic_accumulate(at::Half* address, at::Half value) {
  unsigned short* bits = reinterpret_cast<unsigned short*>(address);
  const __half addend = __ushort_as_half(value.x);
  unsigned short expected = __hip_atomic_load(bits, __ATOMIC_RELAXED, __HIP_MEMORY_SCOPE_AGENT);
  while (!__hip_atomic_compare_exchange_strong(
      bits, &expected, __half_as_ushort(__hadd(__ushort_as_half(expected), addend)),
      __ATOMIC_RELAXED, __ATOMIC_RELAXED, __HIP_MEMORY_SCOPE_AGENT)) {
  }
}

// ---- generic kernels: 32 lanes per row, any width --------------------------------

// The grid is capped (see row_grid): each thread row takes the rows
// first_row(), first_row() + row_stride(), ...
__device__ __forceinline__ int64_t first_row() {
  return static_cast<int64_t>(blockIdx.x) * blockDim.y + threadIdx.y;
}
__device__ __forceinline__ int64_t row_stride() {
  return static_cast<int64_t>(gridDim.x) * blockDim.y;
}

template <typename scalar_t>
__device__ __forceinline__ void index_mul_2d_rows(scalar_t* out, const scalar_t* in1,
                                                  const scalar_t* in2, const int64_t* idx1,
                                                  int64_t row_count, int64_t row_width) {
  for (int64_t row = first_row(); row < row_count; row += row_stride()) {
    const int64_t j = idx1[row];
    const int64_t row_start = row * row_width;
    const int64_t in1_start = j * row_width;
    for (int64_t c = threadIdx.x; c < row_width; c += blockDim.x) {
      out[row_start + c] = product(in1[in1_start + c], in2[row_start + c]);
    }
  }
}

template <typename scalar_t>
__device__ __forceinline__ void index_mul_2d_grad_rows(scalar_t* grad_in1, scalar_t* grad_in2,
                                                       const scalar_t* grad_out,
                                                       const scalar_t* in1, const scalar_t* in2,
                                                       const int64_t* idx1, int64_t row_count,
                                                       int64_t row_width) {
  for (int64_t row = first_row(); row < row_count; row += row_stride()) {
    const int64_t j = idx1[row];
    const int64_t row_start = row * row_width;
    const int64_t in1_start = j * row_width;
    for (int64_t c = threadIdx.x; c < row_width; c += blockDim.x) {
      const scalar_t g = grad_out[row_start + c];
      grad_in2[row_start + c] = product(g, in1[in1_start + c]);
      atomic_accumulate(&grad_in1[in1_start + c], product(g, in2[row_start + c]));
    }
  }
}

template <typename scalar_t>
__device__ __forceinline__ void index_mul_2d_grad_grad_rows(
    scalar_t* grad_grad_out, scalar_t* grad_in1, scalar_t* grad_in2, const scalar_t* grad_out,
    const scalar_t* grad_grad_in1, const scalar_t* grad_grad_in2, const scalar_t* in1,
    const scalar_t* in2, const int64_t* idx1, int64_t row_count, int64_t row_width) {
  for (int64_t row = first_row(); row < row_count; row += row_stride()) {
    const int64_t j = idx1[row];
    const int64_t row_start = row * row_width;
    const int64_t in1_start = j * row_width;
    for (int64_t c = threadIdx.x; c < row_width; c += blockDim.x) {
      const scalar_t g = grad_out[row_start + c];
      const scalar_t gg1 = grad_grad_in1[in1_start + c];
      const scalar_t gg2 = grad_grad_in2[row_start + c];
      grad_grad_out[row_start + c] = product_sum(gg1, in2[row_start + c], gg2, in1[in1_start + c]);
      grad_in2[row_start + c] = product(gg1, g);
      atomic_accumulate(&grad_in1[in1_start + c], product(gg2, g));
    }
  }
}

__global__ void index_mul_2d_float(float* out, const float* in1, const float* in2,
                                   const int64_t* idx1, int64_t row_count, int64_t row_width) {
  index_mul_2d_rows(out, in1, in2, idx1, row_count, row_width);
}

__global__ void index_mul_2d_half(at::Half* out, const at::Half* in1, const at::Half* in2,
                                  const int64_t* idx1, int64_t row_count, int64_t row_width) {
  index_mul_2d_rows(out, in1, in2, idx1, row_count, row_width);
}

__global__ void index_mul_2d_grad_float(float* grad_in1, float* grad_in2, const float* grad_out,
                                        const float* in1, const float* in2, const int64_t* idx1,
                                        int64_t row_count, int64_t row_width) {
  index_mul_2d_grad_rows(grad_in1, grad_in2, grad_out, in1, in2, idx1, row_count, row_width);
}

__global__ void index_mul_2d_grad_half(at::Half* grad_in1, at::Half* grad_in2,
                                       const at::Half* grad_out, const at::Half* in1,
                                       const at::Half* in2, const int64_t* idx1,
                                       int64_t row_count, int64_t row_width) {
  index_mul_2d_grad_rows(grad_in1, grad_in2, grad_out, in1, in2, idx1, row_count, row_width);
}

__global__ void index_mul_2d_grad_grad_float(float* grad_grad_out, float* grad_in1,
                                             float* grad_in2, const float* grad_out,
                                             const float* grad_grad_in1,
                                             const float* grad_grad_in2, const float* in1,
                                             const float* in2, const int64_t* idx1,
                                             int64_t row_count, int64_t row_width) {
  index_mul_2d_grad_grad_rows(grad_grad_out, grad_in1, grad_in2, grad_out, grad_grad_in1,
                              grad_grad_in2, in1, in2, idx1, row_count, row_width);
}

__global__ void index_mul_2d_grad_grad_half(at::Half* grad_grad_out, at::Half* grad_in1,
                                            at::Half* grad_in2, const at::Half* grad_out,
                                            const at::Half* grad_grad_in1,
                                            const at::Half* grad_grad_in2, const at::Half* in1,
                                            const at::Half* in2, const int64_t* idx1,
                                            int64_t row_count, int64_t row_width) {
  index_mul_2d_grad_grad_rows(grad_grad_out, grad_in1, grad_in2, grad_out, grad_grad_in1,
                              grad_grad_in2, in1, in2, idx1, row_count, row_width);
}

// ---- 64-wide fp32 kernels: 16 lanes per row, one float4 per lane -----------------
// Every row starts on a 16-byte boundary (the launcher checks the base
// addresses).  The vector index of a row of in2 is formed in 32 bits.

__device__ __forceinline__ float4 product(const float4& a, const float4& b) {
  return make_float4(a.x * b.x, a.y * b.y, a.z * b.z, a.w * b.w);
}

__device__ __forceinline__ void atomic_accumulate(float4* address, const float4& value) {
  float* element = reinterpret_cast<float*>(address);
  atomic_accumulate(element + 0, value.x);
  atomic_accumulate(element + 1, value.y);
  atomic_accumulate(element + 2, value.z);
  atomic_accumulate(element + 3, value.w);
}

__global__ void index_mul_2d_float_dim64(float* out, const float* in1, const float* in2,
                                         const int64_t* idx1, int64_t row_count) {
  for (int64_t row = first_row(); row < row_count; row += row_stride()) {
    const int vector = static_cast<int>(row) * kVectorsPerRow + static_cast<int>(threadIdx.x);
    const int64_t in1_vector = idx1[row] * kVectorsPerRow + threadIdx.x;
    reinterpret_cast<float4*>(out)[vector] = product(
        reinterpret_cast<const float4*>(in1)[in1_vector], reinterpret_cast<const float4*>(in2)[vector]);
  }
}

__global__ void index_mul_2d_grad_float_dim64(float* grad_in1, float* grad_in2,
                                              const float* grad_out, const float* in1,
                                              const float* in2, const int64_t* idx1,
                                              int64_t row_count) {
  for (int64_t row = first_row(); row < row_count; row += row_stride()) {
    const int vector = static_cast<int>(row) * kVectorsPerRow + static_cast<int>(threadIdx.x);
    const int64_t in1_vector = idx1[row] * kVectorsPerRow + threadIdx.x;
    const float4 g = reinterpret_cast<const float4*>(grad_out)[vector];
    reinterpret_cast<float4*>(grad_in2)[vector] =
        product(g, reinterpret_cast<const float4*>(in1)[in1_vector]);
    atomic_accumulate(reinterpret_cast<float4*>(grad_in1) + in1_vector,
                      product(g, reinterpret_cast<const float4*>(in2)[vector]));
  }
}

__global__ void index_mul_2d_grad_grad_float_dim64(float* grad_grad_out, float* grad_in1,
                                                   float* grad_in2, const float* grad_out,
                                                   const float* grad_grad_in1,
                                                   const float* grad_grad_in2, const float* in1,
                                                   const float* in2, const int64_t* idx1,
                                                   int64_t row_count) {
  for (int64_t row = first_row(); row < row_count; row += row_stride()) {
    const int vector = static_cast<int>(row) * kVectorsPerRow + static_cast<int>(threadIdx.x);
    const int64_t in1_vector = idx1[row] * kVectorsPerRow + threadIdx.x;
    const float4 g = reinterpret_cast<const float4*>(grad_out)[vector];
    const float4 gg1 = reinterpret_cast<const float4*>(grad_grad_in1)[in1_vector];
    const float4 gg2 = reinterpret_cast<const float4*>(grad_grad_in2)[vector];
    const float4 a = reinterpret_cast<const float4*>(in1)[in1_vector];
    const float4 b = reinterpret_cast<const float4*>(in2)[vector];
    reinterpret_cast<float4*>(grad_grad_out)[vector] =
        make_float4(product_sum(gg1.x, b.x, gg2.x, a.x), product_sum(gg1.y, b.y, gg2.y, a.y),
                    product_sum(gg1.z, b.z, gg2.z, a.z), product_sum(gg1.w, b.w, gg2.w, a.w));
    reinterpret_cast<float4*>(grad_in2)[vector] = product(gg1, g);
    atomic_accumulate(reinterpret_cast<float4*>(grad_in1) + in1_vector, product(gg2, g));
  }
}

// ---- launchers ---------------------------------------------------------------------

namespace {

// What a tensor argument must look like, besides being a dense tensor on
// the current device.
enum class Extent {
  kRows,     // [row_count, row_width], like in2
  kIn1Rows,  // [rows of in1, row_width], like in1
  kIndex,    // row_count int64 row numbers of in1
};

struct TensorArg {
  const char* name;
  const at::Tensor& tensor;
  Extent extent;
};

struct Work {
  int64_t row_count;
  int64_t row_width;
};

// Checks the devices, sizes and layout of every tensor of one call (`args`,
// in argument order) of entry point `function`.  The kernels run on the
// current device, which every tensor must be on (refused otherwise, as
// tensors on different devices are).  The launchers then take the typed data
// addresses (PyTorch's own element-type check) and check the index values,
// all before anything is launched or written.
Work check_arguments(const char* function, std::initializer_list<TensorArg> args,
                     const at::Tensor& in1, const at::Tensor& in2, const at::Tensor& idx1) {
  for (const TensorArg& arg : args) {
    TORCH_CHECK(torch_hip::is_device_tensor(arg.tensor), arg.name, " must be a CUDA tensor");
  }
  const TensorArg& first = *args.begin();
  for (const TensorArg& arg : args) {
    torch_hip::check_same_device(function, {{first.name, first.tensor}, {arg.name, arg.tensor}});
  }
  for (const TensorArg& arg : args) {
    torch_hip::check_on_current_device(function, {{arg.name, arg.tensor}});
  }

  TORCH_CHECK(in2.dim() == 2, "in2 must be a 2-D tensor [rows, row_width], got sizes ",
              in2.sizes());
  const Work work{in2.size(0), in2.size(1)};
  TORCH_CHECK(work.row_count <= kMaxRowCount, "in2 has ", work.row_count,
              " rows, more than the ", kMaxRowCount, " supported");
  TORCH_CHECK(in1.dim() == 2 && in1.size(1) == work.row_width,
              "in1 must be a 2-D tensor with rows of ", work.row_width,
              " elements like in2, got sizes ", in1.sizes());
  TORCH_CHECK(idx1.numel() == work.row_count, "idx1 must hold one index per row of in2 (",
              work.row_count, "), got ", idx1.numel());
  for (const TensorArg& arg : args) {
    if (arg.extent == Extent::kIndex) continue;
    const at::Tensor& like = arg.extent == Extent::kRows ? in2 : in1;
    TORCH_CHECK(arg.tensor.sizes() == like.sizes(), arg.name, " must have sizes ", like.sizes(),
                " like ", arg.extent == Extent::kRows ? "in2" : "in1", ", got ",
                arg.tensor.sizes());
  }
  for (const TensorArg& arg : args) {
    TORCH_CHECK(arg.tensor.is_contiguous(), arg.name, " must be contiguous");
  }
  return work;
}

// Every index must name a row of in1: the kernels read in1 and grad_grad_in1
// and add into grad_in1 at the rows idx1 names.  Reads idx1 (already known to
// hold int64) and waits for the stream.
void check_index_range(const at::Tensor& idx1, const at::Tensor& in1) {
  if (idx1.numel() == 0) return;
  const auto range = at::aminmax(idx1);
  const int64_t lowest = std::get<0>(range).item<int64_t>();
  const int64_t highest = std::get<1>(range).item<int64_t>();
  TORCH_CHECK(lowest >= 0 && highest < in1.size(0), "idx1 must hold row numbers of in1 in [0, ",
              in1.size(0), "), got values from ", lowest, " to ", highest);
}

// One block per kRowsPerBlock rows, up to a few times the blocks the device
// keeps resident; the kernels loop over the rest.  (A grid of one block per
// rows would reach 2^32 work items in x, which a launch may not, from 2^30
// rows.)
constexpr int64_t kGridsPerResidentGrid = 4;
int64_t capped_blocks(int64_t row_count, int rows_per_block, int threads_per_block) {
  const hipDeviceProp_t* props = torch_hip::current_device_properties();
  const int64_t resident = int64_t(props->multiProcessorCount) *
                           std::max(1, props->maxThreadsPerMultiProcessor / threads_per_block);
  const int64_t wanted = (row_count + rows_per_block - 1) / rows_per_block;
  return std::max<int64_t>(1, std::min(wanted, resident * kGridsPerResidentGrid));
}
dim3 row_block() { return dim3(kRowLanes, kRowsPerBlock, 1); }
dim3 row_grid(int64_t row_count) {
  return dim3(static_cast<uint32_t>(capped_blocks(row_count, kRowsPerBlock, kRowLanes * kRowsPerBlock)), 1, 1);
}
dim3 vector_block() { return dim3(kVectorsPerRow, kVectorRowsPerBlock, 1); }
dim3 vector_grid(int64_t row_count) {
  return dim3(static_cast<uint32_t>(capped_blocks(row_count, kVectorRowsPerBlock,
                                                  kVectorsPerRow * kVectorRowsPerBlock)),
              1, 1);
}

// The 64-wide kernels need rows of exactly 64 floats, 16-byte aligned rows
// and vector indices that fit in 32 bits.
bool use_vector_kernel(const Work& work, std::initializer_list<const float*> data) {
  if (work.row_width != kVectorRowWidth || work.row_count > kMaxVectorRowCount) return false;
  for (const float* p : data) {
    if (reinterpret_cast<uintptr_t>(p) % sizeof(float4) != 0) return false;
  }
  return true;
}

}  // namespace

void index_mul_2d_float_foward_cuda(at::Tensor& out, const at::Tensor& in1, const at::Tensor& in2,
                                    const at::Tensor& idx1) {
  const Work work = check_arguments("wexomir.float_forward",
                                    {{"out", out, Extent::kRows},
                                     {"in1", in1, Extent::kIn1Rows},
                                     {"in2", in2, Extent::kRows},
                                     {"idx1", idx1, Extent::kIndex}},
                                    in1, in2, idx1);
  float* out_data = out.data_ptr<float>();
  const float* in1_data = in1.data_ptr<float>();
  const float* in2_data = in2.data_ptr<float>();
  const int64_t* idx1_data = idx1.data_ptr<int64_t>();
  check_index_range(idx1, in1);
  if (work.row_count == 0) return;
  hipStream_t stream = torch_hip::current_stream();
  if (use_vector_kernel(work, {out_data, in1_data, in2_data})) {
    hipLaunchKernelGGL(index_mul_2d_float_dim64, vector_grid(work.row_count), vector_block(), 0,
                       stream, out_data, in1_data, in2_data, idx1_data, work.row_count);
  } else {
    hipLaunchKernelGGL(index_mul_2d_float, row_grid(work.row_count), row_block(), 0, stream,
                       out_data, in1_data, in2_data, idx1_data, work.row_count, work.row_width);
  }
  TORCH_HIP_KERNEL_LAUNCH_CHECK();
}

void index_mul_2d_float_backward_cuda(at::Tensor& grad_in1, at::Tensor& grad_in2,
                                      const at::Tensor& grad_out, const at::Tensor& in1,
                                      const at::Tensor& in2, const at::Tensor& idx1) {
  const Work work = check_arguments("wexomir.float_backward",
                                    {{"grad_in1", grad_in1, Extent::kIn1Rows},
                                     {"grad_in2", grad_in2, Extent::kRows},
                                     {"grad_out", grad_out, Extent::kRows},
                                     {"in1", in1, Extent::kIn1Rows},
                                     {"in2", in2, Extent::kRows},
                                     {"idx1", idx1, Extent::kIndex}},
                                    in1, in2, idx1);
  float* grad_in1_data = grad_in1.data_ptr<float>();
  float* grad_in2_data = grad_in2.data_ptr<float>();
  const float* grad_out_data = grad_out.data_ptr<float>();
  const float* in1_data = in1.data_ptr<float>();
  const float* in2_data = in2.data_ptr<float>();
  const int64_t* idx1_data = idx1.data_ptr<int64_t>();
  check_index_range(idx1, in1);
  if (work.row_count == 0) return;
  hipStream_t stream = torch_hip::current_stream();
  if (use_vector_kernel(work, {grad_in1_data, grad_in2_data, grad_out_data, in1_data, in2_data})) {
    hipLaunchKernelGGL(index_mul_2d_grad_float_dim64, vector_grid(work.row_count), vector_block(),
                       0, stream, grad_in1_data, grad_in2_data, grad_out_data, in1_data, in2_data,
                       idx1_data, work.row_count);
  } else {
    hipLaunchKernelGGL(index_mul_2d_grad_float, row_grid(work.row_count), row_block(), 0, stream,
                       grad_in1_data, grad_in2_data, grad_out_data, in1_data, in2_data, idx1_data,
                       work.row_count, work.row_width);
  }
  TORCH_HIP_KERNEL_LAUNCH_CHECK();
}

void index_mul_2d_float_backward_backward_cuda(at::Tensor& grad_grad_out, at::Tensor& grad_in1,
                                               at::Tensor& grad_in2, const at::Tensor& grad_out,
                                               const at::Tensor& grad_grad_in1,
                                               const at::Tensor& grad_grad_in2,
                                               const at::Tensor& in1, const at::Tensor& in2,
                                               const at::Tensor& idx1) {
  const Work work = check_arguments("wexomir.float_backward_backward",
                                    {{"grad_grad_out", grad_grad_out, Extent::kRows},
                                     {"grad_in1", grad_in1, Extent::kIn1Rows},
                                     {"grad_in2", grad_in2, Extent::kRows},
                                     {"grad_out", grad_out, Extent::kRows},
                                     {"grad_grad_in1", grad_grad_in1, Extent::kIn1Rows},
                                     {"grad_grad_in2", grad_grad_in2, Extent::kRows},
                                     {"in1", in1, Extent::kIn1Rows},
                                     {"in2", in2, Extent::kRows},
                                     {"idx1", idx1, Extent::kIndex}},
                                    in1, in2, idx1);
  float* grad_grad_out_data = grad_grad_out.data_ptr<float>();
  float* grad_in1_data = grad_in1.data_ptr<float>();
  float* grad_in2_data = grad_in2.data_ptr<float>();
  const float* grad_out_data = grad_out.data_ptr<float>();
  const float* grad_grad_in1_data = grad_grad_in1.data_ptr<float>();
  const float* grad_grad_in2_data = grad_grad_in2.data_ptr<float>();
  const float* in1_data = in1.data_ptr<float>();
  const float* in2_data = in2.data_ptr<float>();
  const int64_t* idx1_data = idx1.data_ptr<int64_t>();
  check_index_range(idx1, in1);
  if (work.row_count == 0) return;
  hipStream_t stream = torch_hip::current_stream();
  if (use_vector_kernel(work, {grad_grad_out_data, grad_in1_data, grad_in2_data, grad_out_data,
                               grad_grad_in1_data, grad_grad_in2_data, in1_data, in2_data})) {
    hipLaunchKernelGGL(index_mul_2d_grad_grad_float_dim64, vector_grid(work.row_count),
                       vector_block(), 0, stream, grad_grad_out_data, grad_in1_data,
                       grad_in2_data, grad_out_data, grad_grad_in1_data, grad_grad_in2_data,
                       in1_data, in2_data, idx1_data, work.row_count);
  } else {
    hipLaunchKernelGGL(index_mul_2d_grad_grad_float, row_grid(work.row_count), row_block(), 0,
                       stream, grad_grad_out_data, grad_in1_data, grad_in2_data, grad_out_data,
                       grad_grad_in1_data, grad_grad_in2_data, in1_data, in2_data, idx1_data,
                       work.row_count, work.row_width);
  }
  TORCH_HIP_KERNEL_LAUNCH_CHECK();
}

void index_mul_2d_half_foward_cuda(at::Tensor& out, const at::Tensor& in1, const at::Tensor& in2,
                                   const at::Tensor& idx1) {
  const Work work = check_arguments("wexomir.half_forward",
                                    {{"out", out, Extent::kRows},
                                     {"in1", in1, Extent::kIn1Rows},
                                     {"in2", in2, Extent::kRows},
                                     {"idx1", idx1, Extent::kIndex}},
                                    in1, in2, idx1);
  at::Half* out_data = out.data_ptr<at::Half>();
  const at::Half* in1_data = in1.data_ptr<at::Half>();
  const at::Half* in2_data = in2.data_ptr<at::Half>();
  const int64_t* idx1_data = idx1.data_ptr<int64_t>();
  check_index_range(idx1, in1);
  if (work.row_count == 0) return;
  hipStream_t stream = torch_hip::current_stream();
  hipLaunchKernelGGL(index_mul_2d_half, row_grid(work.row_count), row_block(), 0, stream,
                     out_data, in1_data, in2_data, idx1_data, work.row_count, work.row_width);
  TORCH_HIP_KERNEL_LAUNCH_CHECK();
}

void index_mul_2d_half_backward_cuda(at::Tensor& grad_in1, at::Tensor& grad_in2,
                                     const at::Tensor& grad_out, const at::Tensor& in1,
                                     const at::Tensor& in2, const at::Tensor& idx1) {
  const Work work = check_arguments("wexomir.half_backward",
                                    {{"grad_in1", grad_in1, Extent::kIn1Rows},
                                     {"grad_in2", grad_in2, Extent::kRows},
                                     {"grad_out", grad_out, Extent::kRows},
                                     {"in1", in1, Extent::kIn1Rows},
                                     {"in2", in2, Extent::kRows},
                                     {"idx1", idx1, Extent::kIndex}},
                                    in1, in2, idx1);
  at::Half* grad_in1_data = grad_in1.data_ptr<at::Half>();
  at::Half* grad_in2_data = grad_in2.data_ptr<at::Half>();
  const at::Half* grad_out_data = grad_out.data_ptr<at::Half>();
  const at::Half* in1_data = in1.data_ptr<at::Half>();
  const at::Half* in2_data = in2.data_ptr<at::Half>();
  const int64_t* idx1_data = idx1.data_ptr<int64_t>();
  check_index_range(idx1, in1);
  if (work.row_count == 0) return;
  hipStream_t stream = torch_hip::current_stream();
  hipLaunchKernelGGL(index_mul_2d_grad_half, row_grid(work.row_count), row_block(), 0, stream,
                     grad_in1_data, grad_in2_data, grad_out_data, in1_data, in2_data, idx1_data,
                     work.row_count, work.row_width);
  TORCH_HIP_KERNEL_LAUNCH_CHECK();
}

void index_mul_2d_half_backward_backward_cuda(at::Tensor& grad_grad_out, at::Tensor& grad_in1,
                                              at::Tensor& grad_in2, const at::Tensor& grad_out,
                                              const at::Tensor& grad_grad_in1,
                                              const at::Tensor& grad_grad_in2,
                                              const at::Tensor& in1, const at::Tensor& in2,
                                              const at::Tensor& idx1) {
  const Work work = check_arguments("wexomir.half_backward_backward",
                                    {{"grad_grad_out", grad_grad_out, Extent::kRows},
                                     {"grad_in1", grad_in1, Extent::kIn1Rows},
                                     {"grad_in2", grad_in2, Extent::kRows},
                                     {"grad_out", grad_out, Extent::kRows},
                                     {"grad_grad_in1", grad_grad_in1, Extent::kIn1Rows},
                                     {"grad_grad_in2", grad_grad_in2, Extent::kRows},
                                     {"in1", in1, Extent::kIn1Rows},
                                     {"in2", in2, Extent::kRows},
                                     {"idx1", idx1, Extent::kIndex}},
                                    in1, in2, idx1);
  at::Half* grad_grad_out_data = grad_grad_out.data_ptr<at::Half>();
  at::Half* grad_in1_data = grad_in1.data_ptr<at::Half>();
  at::Half* grad_in2_data = grad_in2.data_ptr<at::Half>();
  const at::Half* grad_out_data = grad_out.data_ptr<at::Half>();
  const at::Half* grad_grad_in1_data = grad_grad_in1.data_ptr<at::Half>();
  const at::Half* grad_grad_in2_data = grad_grad_in2.data_ptr<at::Half>();
  const at::Half* in1_data = in1.data_ptr<at::Half>();
  const at::Half* in2_data = in2.data_ptr<at::Half>();
  const int64_t* idx1_data = idx1.data_ptr<int64_t>();
  check_index_range(idx1, in1);
  if (work.row_count == 0) return;
  hipStream_t stream = torch_hip::current_stream();
  hipLaunchKernelGGL(index_mul_2d_grad_grad_half, row_grid(work.row_count), row_block(), 0,
                     stream, grad_grad_out_data, grad_in1_data, grad_in2_data, grad_out_data,
                     grad_grad_in1_data, grad_grad_in2_data, in1_data, in2_data, idx1_data,
                     work.row_count, work.row_width);
  TORCH_HIP_KERNEL_LAUNCH_CHECK();
}
