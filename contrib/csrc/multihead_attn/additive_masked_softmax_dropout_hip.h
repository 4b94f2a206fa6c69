// Fused row softmax with an additive fp16 mask and dropout, and the backward
// kernel that recomputes the probabilities (additive_masked_softmax_dropout_hip.hip),
// for the self-attention block with biases and an additive mask.
//
// A row of `element_count` (L) scores, row r at r * stride (stride = L), is
// added to mask row r / pad_batch_stride (fp16 addition), normalised in fp32
// (slots beyond L count as -10000 in the maximum and the sum) and dropped:
// each element draws one uniform value u and is kept when u <= keep_prob,
// kept elements scaled by 1 / keep_prob; the byte mask records 1 for kept.
// The backward recomputes the probabilities y from the same scores and mask
// and writes grad_input = y * g - y * sum(y * g) with g = scale * mask * grad
// (grad_input may be grad).
//
// One logical warp owns whole rows; instances by row_log2 = ceil(log2 L),
// 0..11 (rows of up to 2048), warp_width = min(2^row_log2, 32),
// lane_elements = 2^row_log2 / warp_width, two rows per warp up to 128
// elements, blocks of 128 threads (warp_width, 128 / warp_width).
//
// Random numbers: thread t of the grid (subsequence t) draws from the
// device generator's Philox state (seed, offset):
//   one-element instances: Philox4x32-10 as rocRAND's engine (state
//     (seed, t, offset), one word per draw), u = w * 2^-32 + 2^-32;
//   four-element instances (row_log2 7..11, L a multiple of 4, the buffers
//     8-byte aligned and the mask 4-byte aligned): Philox4x32-7, one fresh
//     block per group of four consecutive elements, counters offset / 4,
//     offset / 4 + 1, ... in the order the thread takes its groups,
//     u = w * 2^-32.
// A thread draws only for the valid elements of its rows, rows in order,
// at most rows_per_warp * lane_elements values; the generator advances by
// max(rows * L / threads + 1, rows_per_warp * lane_elements), so no two
// calls share random numbers.  The backward picks its four-element
// instances (row_log2 8..11) under the same alignment rule; its result does
// not depend on the instance.
#pragma once

#include <hip/hip_fp16.h>

#include <cstdint>

namespace multihead_attn {

constexpr int kMaxFusedSoftmaxElements = 2048;

// Training forward: dst and dropout_mask over batch_size rows.  Launches
// nothing and leaves the generator alone for no rows or element_count 0.
// keep_prob must lie in (0, 1], element_count in 0..2048.
void dispatch_additive_masked_softmax_dropout_forward(__half* dst, uint8_t* dropout_mask,
                                                      const __half* src,
                                                      const __half* pad_mask, int batch_size,
                                                      int stride, int element_count,
                                                      int pad_batch_stride, float keep_prob);

// The dropout backward and the softmax gradient, recomputing the
// probabilities from softmax_input (the scaled scores) and pad_mask.
void dispatch_masked_scale_softmax_backward_recompute(
    __half* grad_input, const __half* grad, const __half* softmax_input, const __half* pad_mask,
    const uint8_t* dropout_mask, float scale, int batch_size, int stride, int pad_batch_stride,
    int element_count);

// Whether an fp16 buffer is aligned for the four-element instances (8
// bytes), for callers that keep the random scheme independent of where
// their buffers start (by copying a misaligned mask to fresh storage).
bool fused_softmax_vec4_aligned(const void* half_buffer);

}  // namespace multihead_attn
