// Test-only module zenvoli_kernels_probe: the attention layer-norm and fused
// softmax-dropout launchers of module zenvoli, bound on plain tensors for
// the Python tests (tests/zenvoli).  The tensors are used as they are given
// (data pointers of contiguous tensors, views at any storage offset), so
// the tests reach every instance and the element-wise fallbacks.
#include <torch/extension.h>

#include <hip/hip_fp16.h>

#include <vector>

#include "contrib/csrc/multihead_attn/additive_masked_softmax_dropout_hip.h"
#include "contrib/csrc/multihead_attn/attention_layer_norm_hip.h"

namespace {

void check_contiguous(const at::Tensor& t, at::ScalarType type, const char* name) {
  TORCH_CHECK(t.is_contiguous() && t.scalar_type() == type, name, ": contiguous ", type,
              " expected");
}

__half* half_ptr(const at::Tensor& t) { return reinterpret_cast<__half*>(t.data_ptr()); }

// (output, mean, invvar) of the rows of input [n1, n2].
std::vector<at::Tensor> layer_norm_forward(const at::Tensor& input,
                                           const c10::optional<at::Tensor>& gamma,
                                           const c10::optional<at::Tensor>& beta) {
  check_contiguous(input, at::kHalf, "input");
  TORCH_CHECK(input.dim() == 2, "input: [n1, n2] expected");
  TORCH_CHECK(gamma.has_value() == beta.has_value(), "gamma and beta come together");
  const int64_t n1 = input.size(0), n2 = input.size(1);
  at::Tensor output = at::full_like(input, std::nan(""));
  at::Tensor mean = at::full({n1}, std::nan(""), input.options().dtype(at::kFloat));
  at::Tensor invvar = at::full({n1}, std::nan(""), input.options().dtype(at::kFloat));
  multihead_attn::attention_layer_norm_forward(input, gamma ? &*gamma : nullptr,
                                               beta ? &*beta : nullptr, n1, n2, output, mean,
                                               invvar);
  return {output, mean, invvar};
}

// (grad_input, grad_gamma, grad_beta); the weight gradients are NaN-filled
// where the launcher does not write them (no weights).
std::vector<at::Tensor> layer_norm_backward(const at::Tensor& dout, const at::Tensor& dout_resid,
                                            const at::Tensor& input, const at::Tensor& mean,
                                            const at::Tensor& invvar,
                                            const c10::optional<at::Tensor>& gamma,
                                            const c10::optional<at::Tensor>& beta) {
  for (const at::Tensor* t : {&dout, &dout_resid, &input}) check_contiguous(*t, at::kHalf, "rows");
  check_contiguous(mean, at::kFloat, "mean");
  check_contiguous(invvar, at::kFloat, "invvar");
  TORCH_CHECK(gamma.has_value() == beta.has_value(), "gamma and beta come together");
  const int64_t n1 = input.size(0), n2 = input.size(1);
  at::Tensor grad_input = at::full_like(input, std::nan(""));
  at::Tensor grad_gamma = at::full({n2}, std::nan(""), input.options());
  at::Tensor grad_beta = at::full({n2}, std::nan(""), input.options());
  multihead_attn::attention_layer_norm_backward(
      dout, dout_resid, input, mean, invvar, gamma ? &*gamma : nullptr, beta ? &*beta : nullptr,
      n1, n2, grad_input, &grad_gamma, &grad_beta);
  return {grad_input, grad_gamma, grad_beta};
}

// Training forward over src [rows, L] with pad_mask [sequences, L] into the
// given dst (fp16) and mask (uint8) of src's shape.
// Rows of `stride` elements, the first L of each used (the launchers pass
// stride = L): row_stride -1 takes L.
void softmax_dropout_forward(const at::Tensor& dst, const at::Tensor& dropout_mask,
                             const at::Tensor& src, const at::Tensor& pad_mask,
                             int64_t pad_batch_stride, double keep_prob, int64_t row_stride) {
  check_contiguous(src, at::kHalf, "src");
  check_contiguous(dst, at::kHalf, "dst");
  check_contiguous(pad_mask, at::kHalf, "pad_mask");
  check_contiguous(dropout_mask, at::kByte, "dropout_mask");
  TORCH_CHECK(src.dim() == 2 && dst.sizes() == src.sizes() && dropout_mask.sizes() == src.sizes(),
              "[rows, L] expected");
  const int rows = static_cast<int>(src.size(0)), length = static_cast<int>(src.size(1));
  multihead_attn::dispatch_additive_masked_softmax_dropout_forward(
      half_ptr(dst), dropout_mask.data_ptr<uint8_t>(), half_ptr(src), half_ptr(pad_mask), rows,
      row_stride < 0 ? length : static_cast<int>(row_stride), length,
      static_cast<int>(pad_batch_stride), static_cast<float>(keep_prob));
}

// The recomputing backward, writing grad_input (which may be grad).
void softmax_dropout_backward(const at::Tensor& grad_input, const at::Tensor& grad,
                              const at::Tensor& softmax_input, const at::Tensor& pad_mask,
                              const at::Tensor& dropout_mask, double scale,
                              int64_t pad_batch_stride, int64_t row_stride) {
  for (const at::Tensor* t : {&grad_input, &grad, &softmax_input, &pad_mask}) {
    check_contiguous(*t, at::kHalf, "fp16 operand");
  }
  check_contiguous(dropout_mask, at::kByte, "dropout_mask");
  const int rows = static_cast<int>(grad.size(0)), length = static_cast<int>(grad.size(1));
  multihead_attn::dispatch_masked_scale_softmax_backward_recompute(
      half_ptr(grad_input), half_ptr(grad), half_ptr(softmax_input), half_ptr(pad_mask),
      dropout_mask.data_ptr<uint8_t>(), static_cast<float>(scale), rows,
      row_stride < 0 ? length : static_cast<int>(row_stride), static_cast<int>(pad_batch_stride),
      length);
}

}  // namespace

PYBIND11_MODULE(zenvoli_kernels_probe, m) {
  m.def("layer_norm_forward", &layer_norm_forward,
        "(input [n1, n2], gamma or None, beta or None) -> [output, mean, invvar]");
  m.def("layer_norm_backward", &layer_norm_backward,
        "(dout, dout_resid, input, mean, invvar, gamma or None, beta or None) -> "
        "[grad_input, grad_gamma, grad_beta]");
  m.def("softmax_dropout_forward", &softmax_dropout_forward,
        "(dst, dropout_mask, src [rows, L], pad_mask [sequences, L], pad_batch_stride, "
        "keep_prob, row_stride=-1)",
        py::arg("dst"), py::arg("dropout_mask"), py::arg("src"), py::arg("pad_mask"),
        py::arg("pad_batch_stride"), py::arg("keep_prob"), py::arg("row_stride") = -1);
  m.def("softmax_dropout_backward", &softmax_dropout_backward,
        "(grad_input, grad, softmax_input, pad_mask, dropout_mask, scale, pad_batch_stride, "
        "row_stride=-1)",
        py::arg("grad_input"), py::arg("grad"), py::arg("softmax_input"), py::arg("pad_mask"),
        py::arg("dropout_mask"), py::arg("scale"), py::arg("pad_batch_stride"),
        py::arg("row_stride") = -1);
}
