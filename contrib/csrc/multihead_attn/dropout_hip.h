// Element-wise dropout launchers of the attention module (dropout_hip.hip):
// flat fp16 buffers of n elements, one byte of mask per element (1 kept,
// 0 dropped), kept elements scaled by 1 / keep_prob.
//
// Each launcher queues one kernel of 256-thread blocks, no more blocks than
// the device holds at once, on the current stream and checks the launch.
// An empty buffer (n = 0) queues nothing and leaves the device generator
// where it was.  The two dropout launchers reserve their random numbers
// from the device generator: ((n - 1) / (4 * threads) + 1) * 4 values per
// thread.  `src` may be `dst`.
#pragma once

#include <c10/util/Half.h>

#include <cstdint>

namespace multihead_attn {

// dst = src * keep * (1 / keep_prob), mask = keep; keep = (u <= keep_prob)
// with u in (0, 1] from Philox4x32-10.  keep_prob must lie in (0, 1].
template <typename scalar_t, typename accscalar_t, typename IndexType>
void vorn_fused_dropout_cuda(const scalar_t* src, scalar_t* dst, uint8_t* mask, IndexType n,
                             accscalar_t keep_prob);

// dst = src * scale * mask (the mask byte as a number).
template <typename scalar_t, typename accscalar_t, typename IndexType>
void vorn_masked_scale_cuda(const scalar_t* src, scalar_t* dst, const uint8_t* mask, IndexType n,
                            accscalar_t scale);

// dst = src * keep * (1 / keep_prob) + residual (one rounding for the last
// multiply and the add), mask = keep.
template <typename scalar_t, typename accscalar_t, typename IndexType>
void vorn_dropout_add_cuda(const scalar_t* src, const scalar_t* residual, scalar_t* dst,
                           uint8_t* mask, IndexType n, accscalar_t keep_prob);

// dst = src + residual.
template <typename scalar_t, typename accscalar_t, typename IndexType>
void vorn_add_cuda(const scalar_t* src, const scalar_t* residual, scalar_t* dst, IndexType n);

// The instances there are (fp16 data, fp32 arithmetic, 32-bit indices).
template <>
void vorn_fused_dropout_cuda<c10::Half, float, unsigned>(const c10::Half*, c10::Half*, uint8_t*,
                                                         unsigned, float);
template <>
void vorn_masked_scale_cuda<c10::Half, float, unsigned>(const c10::Half*, c10::Half*,
                                                        const uint8_t*, unsigned, float);
template <>
void vorn_dropout_add_cuda<c10::Half, float, unsigned>(const c10::Half*, const c10::Half*,
                                                       c10::Half*, uint8_t*, unsigned, float);
template <>
void vorn_add_cuda<c10::Half, float, unsigned>(const c10::Half*, const c10::Half*, c10::Half*,
                                               unsigned);

}  // namespace multihead_attn
