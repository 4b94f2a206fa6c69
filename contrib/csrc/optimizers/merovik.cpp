// Module merovik: fused Adam steps, the undo step, the strided finite check
// and the e5m2 casts.  The frontends check their tensors, refuse tensors on
// different devices, make the tensors' device current and forward to the
// launchers of fused_adam_hip_kernel.hip; adam_mt and maybe_cast_mt are bound
// to their launchers directly (the multi-tensor engine checks and guards).
#include <torch/extension.h>

#include "bridge/torch_hip.h"
#include "contrib/csrc/optimizers/fused_adam_hip_kernel.h"

#define CHECK_CUDA(x)                                                                  \
  TORCH_HIP_INTERNAL_ASSERT_AS(#x ".type().is_cuda()", torch_hip::is_device_tensor(x), \
                               #x " must be a CUDA tensor")
#define CHECK_CONTIGUOUS(x) TORCH_INTERNAL_ASSERT(x.is_contiguous(), #x " must be contiguous")
#define CHECK_INPUT(x) \
  CHECK_CUDA(x);       \
  CHECK_CONTIGUOUS(x)
// An empty tensor means "none": its device is checked only when it has elements.
#define CHECK_OPTIONAL_INPUT(x) \
  if (x.numel() > 0) {          \
    CHECK_CUDA(x);              \
  }                             \
  CHECK_CONTIGUOUS(x)

namespace {

// After p's checks: m, v and g, each on the GPU and contiguous, then their
// element counts against p's.
void check_moments_and_gradient(const at::Tensor& p, const at::Tensor& m, const at::Tensor& v,
                                const at::Tensor& g) {
  CHECK_INPUT(m);
  CHECK_INPUT(v);
  CHECK_INPUT(g);
  const int64_t num_elem = p.numel();
  TORCH_INTERNAL_ASSERT(m.numel() == num_elem,
                        "number of elements in m and p tensors should be equal");
  TORCH_INTERNAL_ASSERT(v.numel() == num_elem,
                        "number of elements in v and p tensors should be equal");
  TORCH_INTERNAL_ASSERT(g.numel() == num_elem,
                        "number of elements in g and p tensors should be equal");
}

// The checks of adam and reversible_adam: p, then p_copy (which may be
// empty), then m, v and g, then p_copy's element count.
void check_adam_step_tensors(const at::Tensor& p, const at::Tensor& p_copy, const at::Tensor& m,
                             const at::Tensor& v, const at::Tensor& g) {
  CHECK_INPUT(p);
  CHECK_OPTIONAL_INPUT(p_copy);
  check_moments_and_gradient(p, m, v, g);
  const int64_t num_elem = p.numel();
  TORCH_INTERNAL_ASSERT(
      p_copy.numel() == num_elem || p_copy.numel() == 0,
      "number of elements in p_copy and p tensors should be equal, or p_copy should be empty");
}

// An optional tensor as the device checks take it: an empty one means
// "none" and is skipped.
const at::Tensor& if_given(const at::Tensor& t) {
  static const at::Tensor none;
  return t.numel() > 0 ? t : none;
}

}  // namespace

void strided_check_finite(at::Tensor& overflow_flag, at::Tensor& p_copy, int stride,
                          int clear_overflow_first) {
  CHECK_INPUT(p_copy);
  torch_hip::check_same_device("strided_check_finite",
                               {{"p_copy", p_copy}, {"overflow_flag", overflow_flag}});
  const torch_hip::OptionalDeviceGuard device_guard(p_copy);
  fused_strided_check_finite(overflow_flag, p_copy, stride, clear_overflow_first);
}

void adam(at::Tensor& p, at::Tensor& p_copy, at::Tensor& m, at::Tensor& v, at::Tensor& g, float lr,
          float beta1, float beta2, float eps, float grad_scale, int step, int mode,
          int bias_correction, float decay) {
  check_adam_step_tensors(p, p_copy, m, v, g);
  torch_hip::check_same_device(
      "adam", {{"p", p}, {"p_copy", if_given(p_copy)}, {"m", m}, {"v", v}, {"g", g}});
  const torch_hip::OptionalDeviceGuard device_guard(p);
  merovik(p, p_copy, m, v, g, lr, beta1, beta2, eps, grad_scale, step, mode, bias_correction,
          decay);
}

void reversible_adam(at::Tensor& p, at::Tensor& p_copy, at::Tensor& m, at::Tensor& v, at::Tensor& g,
                     float lr, float beta1, float beta2, float eps, float grad_scale, int step,
                     int mode, int bias_correction, float decay) {
  check_adam_step_tensors(p, p_copy, m, v, g);
  torch_hip::check_same_device(
      "reversible_adam", {{"p", p}, {"p_copy", if_given(p_copy)}, {"m", m}, {"v", v}, {"g", g}});
  const torch_hip::OptionalDeviceGuard device_guard(p);
  fused_reversible_adam_cuda(p, p_copy, m, v, g, lr, beta1, beta2, eps, grad_scale, step, mode,
                             bias_correction, decay);
}

void maybe_adam_undo(at::Tensor& overflow_flag, at::Tensor& p, at::Tensor& m, at::Tensor& v,
                     at::Tensor& g, float lr, float beta1, float beta2, float eps, float grad_scale,
                     int step, int mode, int bias_correction, float decay) {
  CHECK_INPUT(p);
  check_moments_and_gradient(p, m, v, g);
  torch_hip::check_same_device("maybe_adam_undo", {{"p", p},
                                                   {"m", m},
                                                   {"v", v},
                                                   {"g", g},
                                                   {"overflow_flag", if_given(overflow_flag)}});
  const torch_hip::OptionalDeviceGuard device_guard(p);
  fused_maybe_adam_undo_cuda(overflow_flag, p, m, v, g, lr, beta1, beta2, eps, grad_scale, step,
                             mode, bias_correction, decay);
}

void maybe_cast(at::Tensor& overflow_flag, at::Tensor& p_in, at::Tensor& p_out) {
  CHECK_INPUT(p_in);
  CHECK_INPUT(p_out);
  const int64_t num_elem = p_in.numel();
  TORCH_INTERNAL_ASSERT(p_out.numel() == num_elem,
                        "number of elements in p_in and p_out should be equal");
  torch_hip::check_same_device(
      "maybe_cast",
      {{"p_in", p_in}, {"p_out", p_out}, {"overflow_flag", if_given(overflow_flag)}});
  const torch_hip::OptionalDeviceGuard device_guard(p_in);
  maybe_cast_cuda(overflow_flag, p_in, p_out);
}

PYBIND11_MODULE(merovik, m) {
  m.def("strided_check_finite", &strided_check_finite, "Strided finite check.");
  m.def("adam", &adam, "Adam optimized CUDA implementation.");
  m.def("reversible_adam", &reversible_adam, "Reversible Adam optimized CUDA implementation.");
  m.def("adam_mt", &merovik_mt, "Multi tensor Adam optimized CUDA implementation.");
  m.def("maybe_adam_undo", &maybe_adam_undo,
        "Undo function for Adam optimized CUDA implementation.");
  m.def("maybe_cast", &maybe_cast, "Unpack byte tensor containing e5m2 floats.");
  m.def("maybe_cast_mt", &maybe_cast_cuda_mt, "Unpack byte tensor containing e5m2 floats.");
}
