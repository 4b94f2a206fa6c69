// Row softmax over fp16 attention scores, and its gradients: the host
// dispatchers of the seven kernel families (softmax_hip.hip).
//
// A row is the last dimension of a score tensor [attn_batches, query length,
// key length]: row r occupies elements r * stride .. r * stride +
// softmax_elements - 1.  One logical warp owns one row (two rows of up to
// 128 elements); rows of up to 1024 elements are covered by eleven instances
// per family, one per row_log2 = ceil(log2(row length)):
//
//   family (kernel)                                     lanes  mask
//   softmax_warp_forward                                 32    none
//   masked_softmax_warp_forward                          32    byte, row per sequence (1 masks)
//   time_masked_softmax_warp_forward                     32    byte, row per query position
//   additive_masked_softmax_warp_forward                 32    fp16 added, row per sequence
//   softmax_warp_backward                                32    -
//   masked_scale_softmax_warp_backward                   64    dropout mask x scale first
//   masked_scale_softmax_warp_backward_masked_dgrad      64    as above, padded keys get +0
//
// Geometry: warp_width = min(row_pow2, lanes), lane_elements = row_pow2 /
// warp_width, rows_per_warp = 2 when row_pow2 <= 128 else 1, blocks of 128
// threads as (warp_width, 128 / warp_width), grid = ceil(batch_size / rows per
// block).  `dst` may be `src` and `grad_input` may be `grad` (in place).
//
// The bool dispatchers launch nothing and return true for a row length of 0
// (or no rows),
// launch nothing and return false above 1024; the two stream dispatchers
// raise an internal assertion outside 0..1024 instead.  Every dispatcher
// checks its launch (raising the HIP error); the attention launchers refuse
// rows above 1024 before any work.
#pragma once

#include <hip/hip_fp16.h>
#include <hip/hip_runtime.h>

#include <cstdint>

namespace multihead_attn {

constexpr int kMaxSoftmaxElements = 1024;

template <typename input_t, typename output_t, typename acc_t>
bool dispatch_softmax_forward(output_t* dst, const input_t* src, int batch_size, int stride,
                              int softmax_elements);

// Padding mask [sequences, key length]: score row r uses mask row
// r / pad_batch_stride.
template <typename input_t, typename output_t, typename acc_t>
bool dispatch_masked_softmax_forward(output_t* dst, const input_t* src, const uint8_t* pad_mask,
                                     int batch_size, int stride, int softmax_elements,
                                     int pad_batch_stride);

// Time mask [mod_seq_len, key length]: score row r uses mask row
// r mod mod_seq_len.
template <typename input_t, typename output_t, typename acc_t>
bool dispatch_time_masked_softmax_forward(output_t* dst, const input_t* src,
                                          const uint8_t* time_mask, int batch_size, int stride,
                                          int softmax_elements, int mod_seq_len);

// Additive fp16 mask [sequences, key length], row r / pad_batch_stride.
template <typename input_t, typename output_t, typename acc_t>
bool dispatch_additive_masked_softmax_forward(output_t* dst, const input_t* src,
                                              const input_t* pad_mask, int batch_size,
                                              int stride, int softmax_elements,
                                              int pad_batch_stride);

// grad_input = y * (grad - sum(grad * y)), y = output.
template <typename input_t, typename output_t, typename acc_t>
bool dispatch_softmax_backward(output_t* grad_input, const input_t* grad, const input_t* output,
                               int batch_size, int stride, int softmax_elements);

// The dropout backward (grad * mask * scale) then the softmax gradient.
template <typename input_t, typename output_t, typename acc_t>
void dispatch_masked_scale_softmax_backward_stream(output_t* grad_input, const input_t* grad,
                                                   const input_t* output, const uint8_t* mask,
                                                   acc_t scale, int batch_size, int stride,
                                                   int softmax_elements, hipStream_t stream);

// As above; key positions whose padding byte is 1 get +0 (square scores,
// padding mask [sequences, L], `heads` score matrices per sequence).
template <typename input_t, typename output_t, typename acc_t>
void dispatch_masked_scale_softmax_backward_masked_out_stream(
    output_t* grad_input, const input_t* grad, const input_t* output, const uint8_t* mask,
    const uint8_t* pad_mask, acc_t scale, int batch_size, int stride, int softmax_elements,
    int heads, hipStream_t stream);

}  // namespace multihead_attn
