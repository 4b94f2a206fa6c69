"""Float64 references of the fused additive-mask softmax-dropout kernels, and
their dropout masks reproduced with the tests' independent Philox-4x32."""

import numpy as np
import torch

from tests.zenvoli.references import philox4x32

_LOW32 = np.uint64(0xFFFFFFFF)
FILLER = -10000.0
BLOCK_THREADS = 128


def philox_blocks(counter, subsequence, seed, rounds):
    """Philox-4x32 words (x, y, z, w) stacked, for 64-bit counters and
    subsequences (uint64 arrays) under a 64-bit seed, `rounds` rounds."""
    counter = np.asarray(counter, dtype=np.uint64)
    subsequence = np.asarray(subsequence, dtype=np.uint64)
    words = philox4x32(((counter & _LOW32).astype(np.uint32),
                        (counter >> np.uint64(32)).astype(np.uint32),
                        (subsequence & _LOW32).astype(np.uint32),
                        (subsequence >> np.uint64(32)).astype(np.uint32)),
                       (np.uint32(seed & 0xFFFFFFFF), np.uint32(seed >> 32)), rounds)
    return np.stack(words)


class Shape:
    """The instance geometry for rows of `length` elements."""

    def __init__(self, length):
        self.row_log2 = max(0, int(np.ceil(np.log2(length)))) if length > 1 else 0
        self.row_pow2 = 1 << self.row_log2
        self.warp_width = min(self.row_pow2, 32)
        self.lane_elements = self.row_pow2 // self.warp_width
        self.rows_per_warp = 2 if self.row_pow2 <= 128 else 1
        self.block_warps = BLOCK_THREADS // self.warp_width
        self.rows_per_block = self.rows_per_warp * self.block_warps

    def blocks(self, rows):
        return -(-rows // self.rows_per_block)

    def increment(self, rows, length):
        """Philox values reserved per thread (before rounding up to 4)."""
        threads = self.blocks(rows) * BLOCK_THREADS
        return max(rows * length // threads + 1, self.rows_per_warp * self.lane_elements)


def uses_vec4(length, forward=True):
    return length % 4 == 0 and Shape(length).row_log2 >= (7 if forward else 8)


def dropout_keep(rows, length, keep_prob, seed, offset, vec4):
    """The keep flags [rows, length] the fused forward draws from (seed, offset)."""
    shape = Shape(length)
    width, per_warp = shape.warp_width, shape.rows_per_warp
    r = np.arange(rows, dtype=np.int64)[:, None]
    c = np.arange(length, dtype=np.int64)[None, :]
    warp, i = r // per_warp, r % per_warp
    if not vec4:
        lane, j = c % width, c // width
        thread = warp * width + lane
        valid_per_row = -(-(length - lane) // width)      # slots of this lane in a row
        draw = i * valid_per_row + j
        assert offset % 4 == 0
        counter = offset // 4 + draw // 4
        words = philox_blocks(counter, thread, seed, 10)
        word = np.choose(draw % 4, words)
        u = (word.astype(np.float32).astype(np.float64) * 2.0**-32 + 2.0**-32).astype(np.float32)
    else:
        lane, g, t = (c // 4) % width, c // (4 * width), c % 4
        thread = warp * width + lane
        groups_per_row = -(-(length - 4 * lane) // (4 * width))
        counter = offset // 4 + i * groups_per_row + g
        words = philox_blocks(np.broadcast_to(counter, (rows, length)),
                              np.broadcast_to(thread, (rows, length)), seed, 7)
        word = np.choose(np.broadcast_to(t, (rows, length)), words)
        u = (word.astype(np.float32).astype(np.float64) * 2.0**-32).astype(np.float32)
    return torch.from_numpy(u <= np.float32(keep_prob))


def probabilities(src, pad_mask, pad_batch_stride):
    """softmax(fp16(src + mask)) per row in float64, with the -10000 filler
    slots up to the next power of two taking part in the maximum and sum."""
    rows, length = src.shape
    mask_rows = pad_mask[torch.arange(rows) // pad_batch_stride]
    x = (src + mask_rows).double()            # fp16 addition, then widened
    fillers = Shape(length).row_pow2 - length
    m = x.max(dim=1, keepdim=True).values
    if fillers:
        m = torch.clamp(m, min=FILLER)
    e = torch.exp(x - m)
    total = e.sum(dim=1, keepdim=True) + fillers * torch.exp(FILLER - m)
    return e / total


def recompute_backward(grad, src, pad_mask, dropout_mask, scale, pad_batch_stride):
    y = probabilities(src, pad_mask, pad_batch_stride)
    g = scale * dropout_mask.double() * grad.double()
    yg = y * g
    return yg - y * yg.sum(dim=1, keepdim=True)
