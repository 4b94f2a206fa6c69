// Host launchers of module merovik (fused_adam_hip_kernel.hip): the Adam
// steps over lists and single tensors, the undo step, the strided finite
// check and the casts between fp32, fp16 and e5m2 bytes.
//
// The single-tensor launchers take the current device's stream and allocate
// there: their frontends (merovik.cpp) have checked that the tensors share a
// device and made it current.  The list launchers check and guard through
// the multi-tensor engine.
#pragma once

#include <ATen/core/Tensor.h>

#include <vector>

// Single-tensor Adam step; p_copy (empty for none) receives the new
// parameters in the gradient's type.
void merovik(at::Tensor& p, at::Tensor& p_copy, at::Tensor& m, at::Tensor& v, at::Tensor& g,
             float lr, float beta1, float beta2, float eps, float grad_scale, int step, int mode,
             int bias_correction, float decay);

// Single-tensor Adam step that skips elements with non-finite scaled
// gradients and then marks p_copy[0] with +infinity.
void fused_reversible_adam_cuda(at::Tensor& p, at::Tensor& p_copy, at::Tensor& m, at::Tensor& v,
                                at::Tensor& g, float lr, float beta1, float beta2, float eps,
                                float grad_scale, int step, int mode, int bias_correction,
                                float decay);

// Multi-tensor Adam step over [p, m, v, g] or [p, m, v, g, p_copy].
void merovik_mt(int chunk_elems, at::Tensor noop_flag,
                std::vector<std::vector<at::Tensor>> tensor_lists, float lr, float beta1,
                float beta2, float eps, float grad_scale, int step, int mode, int bias_correction,
                float decay);

// Takes back an Adam step made with the same gradients and scalars, when the
// flag is set (always, for an empty flag).
void fused_maybe_adam_undo_cuda(at::Tensor& overflow_flag, at::Tensor& p, at::Tensor& m,
                                at::Tensor& v, at::Tensor& g, float lr, float beta1, float beta2,
                                float eps, float grad_scale, int step, int mode,
                                int bias_correction, float decay);

// Sets the flag to 1 if one of every `stride`-th element of p_copy is not
// finite; clears it first when clear_overflow_first is non-zero.
void fused_strided_check_finite(at::Tensor& overflow_flag, at::Tensor& p_copy, int stride,
                                int clear_overflow_first);

// Converts p_in into p_out unless the flag is set.
void maybe_cast_cuda(at::Tensor& overflow_flag, at::Tensor& p_in, at::Tensor& p_out);

// Converts list 0 into list 1, tensor by tensor, unless the flag is set.
void maybe_cast_cuda_mt(int chunk_elems, at::Tensor overflow_flag,
                        std::vector<std::vector<at::Tensor>> tensor_lists);
