// Module quillane: layer norm and RMS norm over the trailing normalised shape
// of a tensor, forward and backward.  Entry points: argument checks, the
// reduction of the input to n1 rows of n2 elements, output allocation, and
// the hand-over to the dispatchers in layer_norm_hip_kernel.hip.
#include <torch/extension.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "bridge/torch_hip.h"

// Dispatchers (layer_norm_hip_kernel.hip).  Absent weights are null.
void cuda_layer_norm(at::Tensor* output, at::Tensor* mean, at::Tensor* invvar, at::Tensor* input,
                     int n1, int n2, at::Tensor* gamma, at::Tensor* beta, double epsilon);
// RMS norm keeps no mean and takes no beta: its only per-row statistic is invvar.
void cuda_rms_norm(at::Tensor* output, at::Tensor* invvar, at::Tensor* input, int n1, int n2,
                   at::Tensor* gamma, double epsilon);
// Takes the forward's mean and invvar back together with the original input; the entry points
// below pass null for gamma, beta, grad_gamma and grad_beta together when there are no weights.
void cuda_layer_norm_gradient(at::Tensor* dout, at::Tensor* mean, at::Tensor* invvar,
                              at::Tensor* input, int n1, int n2, at::Tensor* gamma,
                              at::Tensor* beta, double epsilon, at::Tensor* grad_input,
                              at::Tensor* grad_gamma, at::Tensor* grad_beta);
void cuda_rms_norm_gradient(at::Tensor* dout, at::Tensor* invvar, at::Tensor* input, int n1,
                            int n2, at::Tensor* gamma, double epsilon, at::Tensor* grad_input,
                            at::Tensor* grad_gamma);

namespace {

// ---- device and layout --------------------------------------------------------

using torch_hip::NamedTensor;

// Each tensor in turn: on the GPU, then contiguous; then all of them on one
// device, before anything is allocated (the entry point then makes input's
// device current).
void check_tensors(const char* function, std::initializer_list<NamedTensor> tensors) {
  // Tensors are checked in list order, so the error names the first listed tensor that is off the
  // GPU or not contiguous.
  for (const NamedTensor& t : tensors) {
    TORCH_CHECK(torch_hip::is_device_tensor(t.tensor), t.name, " must be a CUDA tensor");
    TORCH_CHECK(t.tensor.is_contiguous(), t.name, " must be contiguous");
  }
  // The device comparison comes only after every tensor is known to be a GPU tensor.
  torch_hip::check_same_device(function, tensors);
}

// ---- shapes ---------------------------------------------------------------------

// Product of sizes, or `limit` once it reaches `limit` (0 if any size is 0).
int64_t bounded_product(at::IntArrayRef sizes, int64_t limit) {
  // Zero is looked for before multiplying, so sizes {2^40, 0} give 0 rather than saturating to
  // limit and rejecting an empty tensor.
  if (std::find(sizes.begin(), sizes.end(), 0) != sizes.end()) return 0;
  int64_t product = 1;
  for (const int64_t size : sizes) {
    product *= size;
    // Saturates: with limit 2^31, sizes {4, 2^20, 2^20} give 2^22 after two steps and return limit
    // on the third.
    if (product >= limit) return limit;
  }
  return product;
}

// n2: the elements of one normalised row; n1: the rows.  The kernels index
// rows and elements in 32-bit arithmetic, so n1, n2 and n1 * n2 must each
// stay below 2^31.
void compute_n1_n2(const at::Tensor& input, at::IntArrayRef normalized_shape, int& n1, int& n2) {
  // limit itself is 2^31, so any count that passes fits an int, whose largest value is 2^31 - 1.
  constexpr int64_t limit = int64_t(1) << 31;
  const at::IntArrayRef sizes = input.sizes();
  // check_args has already ensured input has at least as many dimensions as normalized_shape, so
  // leading counts the dimensions in front of the normalised ones.
  const size_t leading = sizes.size() - normalized_shape.size();
  // Input [8, 1024, 4096] with normalized_shape [4096]: leading 2, cols 4096, rows 8 * 1024 =
  // 8192.
  const int64_t cols = bounded_product(normalized_shape, limit);
  const int64_t rows = bounded_product(sizes.slice(0, leading), limit);
  // Both factors are below 2^31 when the product is formed, so rows * cols stays below 2^62 and
  // cannot overflow int64; rows 2^20 with cols 2^12 gives 2^32 and throws.
  if (cols >= limit || rows >= limit || rows * cols >= limit) {
    std::stringstream ss;
    ss << "Given normalized_shape=" << normalized_shape << ", input of size" << sizes
       << " is too large: the number of rows n1, the row length n2 and n1 * n2 must each be "
          "below 2^31";
    throw std::runtime_error(ss.str());
  }
  n1 = static_cast<int>(rows);
  n2 = static_cast<int>(cols);
}

// normalized_shape must be non-empty and equal the trailing sizes of input: input [2, 3, 4] passes
// with [3, 4] or [4] and fails with [4, 3] or [2, 3].
void check_args(const at::Tensor& input, at::IntArrayRef normalized_shape, int& n1, int& n2) {
  const int64_t normalized_ndim = normalized_shape.size();
  if (normalized_ndim < 1) {
    std::stringstream ss;
    ss << "Expected normalized_shape to be at least 1-dimensional, i.e., "
       << "containing at least one element, but got normalized_shape=" << normalized_shape;
    throw std::runtime_error(ss.str());
  }
  const at::IntArrayRef input_shape = input.sizes();
  const int64_t input_ndim = input.dim();
  // The dimension count is tested first, so slice is never asked for more trailing dimensions than
  // input has.
  if (input_ndim < normalized_ndim ||
      !input_shape.slice(input_ndim - normalized_ndim).equals(normalized_shape)) {
    std::stringstream ss;
    ss << "Given normalized_shape=" << normalized_shape << ", expected input with shape [*";
    for (const int64_t size : normalized_shape) ss << ", " << size;
    ss << "], but got input of size" << input_shape;
    throw std::runtime_error(ss.str());
  }
  compute_n1_n2(input, normalized_shape, n1, n2);
}

// gamma, when defined, must have exactly normalized_shape's sizes: [4096] passes for
// normalized_shape [4096], [1, 4096] does not.
void check_args(const at::Tensor& input, at::IntArrayRef normalized_shape, const at::Tensor& gamma,
                int& n1, int& n2) {
  check_args(input, normalized_shape, n1, n2);
  TORCH_CHECK(!gamma.defined() || gamma.sizes().equals(normalized_shape));
}

// The same rule holds for beta, checked independently of gamma.
void check_args(const at::Tensor& input, at::IntArrayRef normalized_shape, const at::Tensor& gamma,
                const at::Tensor& beta, int& n1, int& n2) {
  check_args(input, normalized_shape, gamma, n1, n2);
  TORCH_CHECK(!beta.defined() || beta.sizes().equals(normalized_shape));
}

// The backward takes what the forward returned: dout shaped like input, and
// one statistic per row.
void check_gradient_args(const at::Tensor& dout, std::initializer_list<NamedTensor> statistics,
                         const at::Tensor& input, int n1) {
  // dout must match input's sizes exactly, not just its element count.
  TORCH_CHECK(dout.sizes().equals(input.sizes()), "dout must have the sizes of input ",
              input.sizes(), ", but got dout of size", dout.sizes());
  for (const NamedTensor& t : statistics) {
    // Only the count is compared: for n1 = 8192, a mean of shape [8192] or [8, 1024] both pass.
    TORCH_CHECK(t.tensor.numel() == n1, t.name, " must have one element per normalised row (",
                n1, "), but has ", t.tensor.numel());
  }
}

// ---- outputs ----------------------------------------------------------------------

// Statistics are float for 16-bit input, otherwise of the input's type.
at::Tensor empty_statistics(const at::Tensor& input, int n1) {
  // Half and BFloat16 input get Float statistics; Float and Double input keep their own type.
  const at::ScalarType type = input.scalar_type();
  const bool half_width = type == at::ScalarType::Half || type == at::ScalarType::BFloat16;
  return at::empty({n1}, input.options().dtype(half_width ? at::ScalarType::Float : type));
}

// ---- layer norm -------------------------------------------------------------------

std::vector<at::Tensor> layer_norm(at::Tensor input, at::IntArrayRef normalized_shape,
                                   double epsilon) {
  // Layout and device checks come before the shape checks, and both come before the guard and any
  // allocation.
  check_tensors("quillane.forward", {{"input", input}});
  int n1, n2;
  check_args(input, normalized_shape, n1, n2);
  // The guard lasts until return, so the dispatch runs with input's device current and the
  // previous device is restored afterwards.
  const torch_hip::OptionalDeviceGuard device_guard(input);
  at::Tensor output = at::empty_like(input);
  at::Tensor mean = empty_statistics(input, n1);
  // invvar copies mean's element type, device and length n1.
  at::Tensor invvar = at::empty_like(mean);
  // The caller gets mean and invvar back to hand to backward, which checks them only by element
  // count.
  cuda_layer_norm(&output, &mean, &invvar, &input, n1, n2, nullptr, nullptr, epsilon);
  return {output, mean, invvar};
}

std::vector<at::Tensor> layer_norm_affine(at::Tensor input, at::IntArrayRef normalized_shape,
                                          at::Tensor gamma, at::Tensor beta, double epsilon) {
  // gamma and beta must be contiguous GPU tensors on input's device before their shapes are
  // checked.
  check_tensors("quillane.forward_affine", {{"input", input}, {"gamma", gamma}, {"beta", beta}});
  int n1, n2;
  check_args(input, normalized_shape, gamma, beta, n1, n2);
  const torch_hip::OptionalDeviceGuard device_guard(input);
  at::Tensor output = at::empty_like(input);
  at::Tensor mean = empty_statistics(input, n1);
  at::Tensor invvar = at::empty_like(mean);
  // Same dispatcher as layer_norm, here with both weights passed.
  cuda_layer_norm(&output, &mean, &invvar, &input, n1, n2, &gamma, &beta, epsilon);
  return {output, mean, invvar};
}

// The output takes the weights' element type.
std::vector<at::Tensor> layer_norm_affine_mixed_dtypes(at::Tensor input,
                                                       at::IntArrayRef normalized_shape,
                                                       at::Tensor gamma, at::Tensor beta,
                                                       double epsilon) {
  check_tensors("quillane.forward_affine_mixed_dtypes",
                {{"input", input}, {"gamma", gamma}, {"beta", beta}});
  int n1, n2;
  check_args(input, normalized_shape, gamma, beta, n1, n2);
  const torch_hip::OptionalDeviceGuard device_guard(input);
  // Takes dtype and device from gamma; with bf16 input and fp32 gamma the output is fp32, while
  // mean and invvar are Float because the input is 16-bit.
  at::Tensor output = at::empty(input.sizes(), gamma.options());
  at::Tensor mean = empty_statistics(input, n1);
  at::Tensor invvar = at::empty_like(mean);
  cuda_layer_norm(&output, &mean, &invvar, &input, n1, n2, &gamma, &beta, epsilon);
  return {output, mean, invvar};
}

// Backward without weights returns grad_input alone.
at::Tensor layer_norm_gradient(at::Tensor dout, at::Tensor mean, at::Tensor invvar,
                               at::Tensor input, at::IntArrayRef normalized_shape,
                               double epsilon) {
  check_tensors("quillane.backward",
                {{"dout", dout}, {"mean", mean}, {"invvar", invvar}, {"input", input}});
  int n1, n2;
  // n1 comes from input, not from the statistics, so mean and invvar are checked against input's
  // row count.
  check_args(input, normalized_shape, n1, n2);
  check_gradient_args(dout, {{"mean", mean}, {"invvar", invvar}}, input, n1);
  const torch_hip::OptionalDeviceGuard device_guard(input);
  at::Tensor grad_input = at::empty_like(input);
  // No weights, so null is passed for gamma, beta and both weight gradients; only grad_input is
  // returned.
  cuda_layer_norm_gradient(&dout, &mean, &invvar, &input, n1, n2, nullptr, nullptr, epsilon,
                           &grad_input, nullptr, nullptr);
  return grad_input;
}

std::vector<at::Tensor> layer_norm_gradient_affine(at::Tensor dout, at::Tensor mean,
                                                   at::Tensor invvar, at::Tensor input,
                                                   at::IntArrayRef normalized_shape,
                                                   at::Tensor gamma, at::Tensor beta,
                                                   double epsilon) {
  check_tensors("quillane.backward_affine", {{"dout", dout},
                                             {"mean", mean},
                                             {"invvar", invvar},
                                             {"input", input},
                                             {"gamma", gamma},
                                             {"beta", beta}});
  int n1, n2;
  check_args(input, normalized_shape, gamma, beta, n1, n2);
  check_gradient_args(dout, {{"mean", mean}, {"invvar", invvar}}, input, n1);
  const torch_hip::OptionalDeviceGuard device_guard(input);
  at::Tensor grad_input = at::empty_like(input);
  // Weight gradients are shaped like gamma and beta, i.e. like normalized_shape, and take their
  // element types.
  at::Tensor grad_gamma = at::empty_like(gamma);
  at::Tensor grad_beta = at::empty_like(beta);
  cuda_layer_norm_gradient(&dout, &mean, &invvar, &input, n1, n2, &gamma, &beta, epsilon,
                           &grad_input, &grad_gamma, &grad_beta);
  return {grad_input, grad_gamma, grad_beta};
}

// ---- RMS norm -----------------------------------------------------------------------

std::vector<at::Tensor> rms_norm(at::Tensor input, at::IntArrayRef normalized_shape,
                                 double epsilon) {
  // Same flow as layer_norm, with invvar as the only statistic.
  check_tensors("quillane.rms_forward", {{"input", input}});
  int n1, n2;
  check_args(input, normalized_shape, n1, n2);
  const torch_hip::OptionalDeviceGuard device_guard(input);
  at::Tensor output = at::empty_like(input);
  // invvar is allocated directly here, since there is no mean to copy from.
  at::Tensor invvar = empty_statistics(input, n1);
  cuda_rms_norm(&output, &invvar, &input, n1, n2, nullptr, epsilon);
  return {output, invvar};
}

std::vector<at::Tensor> rms_norm_affine(at::Tensor input, at::IntArrayRef normalized_shape,
                                        at::Tensor gamma, double epsilon) {
  check_tensors("quillane.rms_forward_affine", {{"input", input}, {"gamma", gamma}});
  int n1, n2;
  // Uses the gamma-only overload: there is no beta to check.
  check_args(input, normalized_shape, gamma, n1, n2);
  const torch_hip::OptionalDeviceGuard device_guard(input);
  at::Tensor output = at::empty_like(input);
  at::Tensor invvar = empty_statistics(input, n1);
  cuda_rms_norm(&output, &invvar, &input, n1, n2, &gamma, epsilon);
  return {output, invvar};
}

// The output takes the weights' element type.
std::vector<at::Tensor> rms_norm_affine_mixed_dtypes(at::Tensor input,
                                                     at::IntArrayRef normalized_shape,
                                                     at::Tensor gamma, double epsilon) {
  check_tensors("quillane.rms_forward_affine_mixed_dtypes", {{"input", input}, {"gamma", gamma}});
  int n1, n2;
  check_args(input, normalized_shape, gamma, n1, n2);
  const torch_hip::OptionalDeviceGuard device_guard(input);
  // As in the layer-norm mixed-dtype forward, gamma's options set the output's dtype and device.
  at::Tensor output = at::empty(input.sizes(), gamma.options());
  at::Tensor invvar = empty_statistics(input, n1);
  cuda_rms_norm(&output, &invvar, &input, n1, n2, &gamma, epsilon);
  return {output, invvar};
}

at::Tensor rms_norm_gradient(at::Tensor dout, at::Tensor invvar, at::Tensor input,
                             at::IntArrayRef normalized_shape, double epsilon) {
  check_tensors("quillane.rms_backward", {{"dout", dout}, {"invvar", invvar}, {"input", input}});
  int n1, n2;
  check_args(input, normalized_shape, n1, n2);
  // Only invvar is checked against n1.
  check_gradient_args(dout, {{"invvar", invvar}}, input, n1);
  const torch_hip::OptionalDeviceGuard device_guard(input);
  at::Tensor grad_input = at::empty_like(input);
  // Null gamma and null grad_gamma go together.
  cuda_rms_norm_gradient(&dout, &invvar, &input, n1, n2, nullptr, epsilon, &grad_input, nullptr);
  return grad_input;
}

// gamma is the only weight; grad_gamma comes back beside grad_input.
std::vector<at::Tensor> rms_norm_gradient_affine(at::Tensor dout, at::Tensor invvar,
                                                 at::Tensor input,
                                                 at::IntArrayRef normalized_shape,
                                                 at::Tensor gamma, double epsilon) {
  check_tensors("quillane.rms_backward_affine",
                {{"dout", dout}, {"invvar", invvar}, {"input", input}, {"gamma", gamma}});
  int n1, n2;
  check_args(input, normalized_shape, gamma, n1, n2);
  check_gradient_args(dout, {{"invvar", invvar}}, input, n1);
  const torch_hip::OptionalDeviceGuard device_guard(input);
  at::Tensor grad_input = at::empty_like(input);
  at::Tensor grad_gamma = at::empty_like(gamma);
  // grad_gamma has gamma's sizes and element type.
  cuda_rms_norm_gradient(&dout, &invvar, &input, n1, n2, &gamma, epsilon, &grad_input,
                         &grad_gamma);
  return {grad_input, grad_gamma};
}

}  // namespace

// Python names map one-to-one onto the entry points above; forward and rms_forward take no
// weights, and the _affine ones take gamma, plus beta for layer norm.
PYBIND11_MODULE(quillane, m) {
  m.def("forward_affine", &layer_norm_affine, "LayerNorm forward (CUDA)");
  m.def("forward", &layer_norm, "LayerNorm forward (CUDA)");
  m.def("backward_affine", &layer_norm_gradient_affine, "LayerNorm backward (CUDA)");
  m.def("backward", &layer_norm_gradient, "LayerNorm backward (CUDA)");
  // The mixed-dtype variants differ from forward_affine only in allocating the output with gamma's
  // options.
  m.def("forward_affine_mixed_dtypes", &layer_norm_affine_mixed_dtypes,
        "LayerNorm forward with mixed dtypes (CUDA) compatible with Brevimor's implementation");
  m.def("rms_forward_affine", &rms_norm_affine, "RMSNorm forward (CUDA)");
  m.def("rms_forward", &rms_norm, "RMSNorm forward (CUDA)");
  m.def("rms_backward_affine", &rms_norm_gradient_affine, "RMSNorm backward (CUDA)");
  m.def("rms_backward", &rms_norm_gradient, "RMSNorm backward (CUDA)");
  m.def("rms_forward_affine_mixed_dtypes", &rms_norm_affine_mixed_dtypes,
        "RMSNorm forward with mixed dtypes (CUDA) compatible with Brevimor's implementation");
}
