// Test-only module multi_tensor_probe: runs the multi-tensor engine (both
// variants, depths 1 to 5) with a functor that reports what each block saw.
//
// Every block adds (its tensor's list position + 1) to each element of its
// chunk in every list (fp32 lists), so after one call each element holds
// position + 1 exactly when it was visited once by a block of the right
// tensor.  Thread 0 of each block appends one record row:
//   grid size, block index, first_tensor_index, slot, tensor position, chunk,
//   n, vectorised loop taken (0/1), flag address non-null (0/1).
// Rows of one launch are contiguous and launches come in stream order.
#include <torch/extension.h>

#include "csrc/multi_tensor_apply_base_hip.h"
#include "csrc/multi_tensor_apply_hip.h"

namespace {

constexpr int kRecordFields = 9;

template <int depth>
struct ProbeFunctor {
  __device__ void operator()(int chunk_elems, int volatile* noop_flag,
                             TensorListMetadata<depth>& tl, int64_t* records, int* counter) {
    using multi_tensor::kChunkILP;
    const auto frame = multi_tensor::chunk_frame(chunk_elems, tl);
    const float add = static_cast<float>(frame.tensor_position + 1);
    bool vectorisable = true;
    for (int d = 0; d < depth; ++d) {
      vectorisable = vectorisable && multi_tensor::chunk_is_vectorisable(
                                         frame, multi_tensor::chunk_start<float>(frame, d));
    }
    for (int d = 0; d < depth; ++d) {
      float* x = multi_tensor::chunk_start<float>(frame, d);
      float r[kChunkILP];
      if (vectorisable) {
        multi_tensor::vectorised_loop(frame, [&](int i) {
          multi_tensor::load_vector(r, x, i);
          for (int k = 0; k < kChunkILP; ++k) r[k] += add;
          multi_tensor::store_vector(x, r, i);
        });
      } else {
        multi_tensor::elementwise_loop(frame, [&](const multi_tensor::ElementwisePass& pass) {
          multi_tensor::load_pass(r, x, pass);
          for (int k = 0; k < kChunkILP; ++k) r[k] += add;
          multi_tensor::store_pass(x, r, pass);
        });
      }
    }
    if (threadIdx.x == 0) {
      const int row = atomicAdd(counter, 1);
      int64_t* rec = records + int64_t(row) * kRecordFields;
      rec[0] = gridDim.x;
      rec[1] = blockIdx.x;
      rec[2] = tl.first_tensor_index;
      rec[3] = frame.slot;
      rec[4] = frame.tensor_position;
      rec[5] = frame.chunk;
      rec[6] = frame.n;
      rec[7] = vectorisable ? 1 : 0;
      rec[8] = noop_flag != nullptr ? 1 : 0;
    }
  }
};

template <int depth>
void run_depth(int chunk_elems, const at::Tensor& noop_flag,
               const std::vector<std::vector<at::Tensor>>& lists, int64_t* records, int* counter) {
  multi_tensor_apply<depth>(512, chunk_elems, noop_flag, lists, ProbeFunctor<depth>(), records,
                            counter);
}

at::Tensor probe(int depth, int chunk_elems, at::Tensor noop_flag,
                 std::vector<std::vector<at::Tensor>> lists, int64_t max_records) {
  at::Tensor records = at::full({max_records, kRecordFields}, -1, at::kLong);
  at::Tensor counter = at::zeros({1}, at::kInt);
  int64_t* rec = records.data_ptr<int64_t>();
  int* cnt = counter.data_ptr<int>();
  switch (depth) {
    case 1:
      run_depth<1>(chunk_elems, noop_flag, lists, rec, cnt);
      break;
    case 2:
      run_depth<2>(chunk_elems, noop_flag, lists, rec, cnt);
      break;
    case 3:
      run_depth<3>(chunk_elems, noop_flag, lists, rec, cnt);
      break;
    case 4:
      run_depth<4>(chunk_elems, noop_flag, lists, rec, cnt);
      break;
    case 5:
      run_depth<5>(chunk_elems, noop_flag, lists, rec, cnt);
      break;
    default:
      TORCH_CHECK(false, "probe takes depths 1 to 5");
  }
  return records.narrow(0, 0, counter.item<int>());
}

}  // namespace

PYBIND11_MODULE(multi_tensor_probe, m) {
  m.def("probe", &probe,
        "probe(depth, chunk_elems, noop_flag, lists, max_records) -> records [blocks, 9]");
}
