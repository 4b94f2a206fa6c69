"""Float64 references of the attention blocks and an independent Philox for
the dropout masks of the zenvoli tests."""

import numpy as np
import torch

import hiphost_testing as hip


# ---- Philox-4x32 --------------------------------------------------------------

_M0, _M1 = np.uint64(0xD2511F53), np.uint64(0xCD9E8D57)
_W0, _W1 = np.uint32(0x9E3779B9), np.uint32(0xBB67AE85)
_LOW = np.uint64(0xFFFFFFFF)


def philox4x32(counter, key, rounds=10):
    """Blocks of four 32-bit words: counter (4 arrays of uint32, words x..w),
    key (2 uint32 scalars or arrays)."""
    x, y, z, w = (np.asarray(c, dtype=np.uint32) for c in counter)
    k0, k1 = (np.asarray(k, dtype=np.uint32) for k in key)
    with np.errstate(over="ignore"):
        for r in range(rounds):
            if r:
                k0 = (k0 + _W0).astype(np.uint32)
                k1 = (k1 + _W1).astype(np.uint32)
            p0 = _M0 * x.astype(np.uint64)
            p1 = _M1 * z.astype(np.uint64)
            hi0, lo0 = (p0 >> np.uint64(32)).astype(np.uint32), (p0 & _LOW).astype(np.uint32)
            hi1, lo1 = (p1 >> np.uint64(32)).astype(np.uint32), (p1 & _LOW).astype(np.uint32)
            x, y, z, w = hi1 ^ y ^ k0, lo1, hi0 ^ w ^ k1, lo0
    return x, y, z, w


def dropout_threads(n, props):
    """Threads of the element-wise dropout launch over n elements."""
    blocks_max = max(1, (props["maxThreadsPerMultiProcessor"] // 256) * props["multiProcessorCount"])
    return min(blocks_max, (n + 255) // 256) * 256


def dropout_increment(n, threads):
    return ((n - 1) // (threads * 4) + 1) * 4


def dropout_keep(n, keep_prob, seed, offset, threads):
    """The keep flags of elements 0..n-1: element e belongs to thread e mod T,
    iteration e // 4T and word (e mod 4T) // T of the thread's draw, drawn
    from Philox4x32-10 block (offset / 4 + iteration, thread) under the seed;
    u = w * 2^-32 + 2^-32 rounded once to fp32, kept when u <= keep_prob."""
    assert offset % 4 == 0
    e = np.arange(n, dtype=np.uint64)
    t = e % np.uint64(threads)
    iteration = e // np.uint64(4 * threads)
    word = (e % np.uint64(4 * threads)) // np.uint64(threads)
    counter = np.uint64(offset // 4) + iteration
    words = philox4x32(
        ((counter & _LOW).astype(np.uint32), (counter >> np.uint64(32)).astype(np.uint32),
         (t & _LOW).astype(np.uint32), (t >> np.uint64(32)).astype(np.uint32)),
        (np.uint32(seed & 0xFFFFFFFF), np.uint32(seed >> 32)))
    chosen = np.choose(word.astype(np.int64), words)
    u = (chosen.astype(np.float32).astype(np.float64) * 2.0**-32 + 2.0**-32).astype(np.float32)
    return u <= np.float32(keep_prob)


# ---- attention references ---------------------------------------------------------

def softmax_rows(scores, mask_fill=None):
    return torch.softmax(scores, dim=-1)


def attention_core(q, k, v, heads, mask=None, time_mask=None, dropout_mask=None, keep_prob=1.0):
    """q [Lq, S, E], k/v [Lk, S, E] (float64, per head h the features
    h*D..h*D+D-1); returns context [Lq, S, E] and the probabilities
    [S*H, Lq, Lk] (batch b = s*H + h)."""
    lq, s, e = q.shape
    lk = k.shape[0]
    d = e // heads
    def per_batch(x, length):
        return x.reshape(length, s * heads, d).transpose(0, 1)  # [B, L, D]
    qb, kb, vb = per_batch(q, lq), per_batch(k, lk), per_batch(v, lk)
    scores = torch.matmul(qb, kb.transpose(1, 2)) / float(np.sqrt(np.float32(d)))
    if mask is not None:  # [S, Lk] bytes, 1 masks
        m = (mask == 1).repeat_interleave(heads, dim=0)[:, None, :]
        scores = scores.masked_fill(m, float("-inf"))
    if time_mask is not None:  # [Lq, Lk]
        scores = scores.masked_fill((time_mask == 1)[None], float("-inf"))
    probs = torch.softmax(scores, dim=-1)
    dropped = probs if dropout_mask is None else probs * dropout_mask.double() / keep_prob
    context = torch.matmul(dropped, vb)  # [B, Lq, D]
    return context.transpose(0, 1).reshape(lq, s, e), probs


def self_attention(inputs, input_weights, output_weights, heads, **core):
    """The self-attention block in float64 (autograd-ready)."""
    lq, s, e = inputs.shape
    d = e // heads
    lin = torch.matmul(inputs, input_weights.t()).reshape(lq, s, heads, 3, d)
    q, k, v = (lin[:, :, :, i, :].reshape(lq, s, e) for i in range(3))
    context, probs = attention_core(q, k, v, heads, **core)
    return torch.matmul(context, output_weights.t()), lin.reshape(lq, s, 3 * e), probs


def encdec_attention(inputs_q, inputs_kv, weights_q, weights_kv, output_weights, heads, **core):
    lq, s, e = inputs_q.shape
    lk = inputs_kv.shape[0]
    d = e // heads
    q = torch.matmul(inputs_q, weights_q.t())
    kv = torch.matmul(inputs_kv, weights_kv.t()).reshape(lk, s, heads, 2, d)
    k, v = (kv[:, :, :, i, :].reshape(lk, s, e) for i in range(2))
    context, probs = attention_core(q, k, v, heads, **core)
    return torch.matmul(context, output_weights.t()), q, kv.reshape(lk, s, 2 * e), probs
