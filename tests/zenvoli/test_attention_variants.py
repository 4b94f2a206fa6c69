"""The attention blocks with biases, with biases and an additive mask, and
with a layer norm before and a residual dropout-add after (`zenvoli`):
forward and backward against float64 references in training and inference,
the dropout masks reproduced from the device generator, empty calls, the
refusals of bad arguments before any work, and every entry point on views
at storage offsets 1, 2 and 3."""

import re

import numpy as np
import pytest
import torch
import torch.nn.functional as F

import zenvoli
from tests.zenvoli import fused_softmax_reference as fused_ref
from tests.zenvoli import references as ref

FRONTEND = "contrib/csrc/multihead_attn/multihead_attn_frontend_hip.cpp"
NONE = torch.empty(0)
EPS = 1e-5


def half(*shape, scale=1.0, generator=None):
    return (torch.randn(*shape, generator=generator) * scale).half()


def additive_core(q, k, v, heads, additive=None, dropout_mask=None, keep_prob=1.0):
    """ref.attention_core with an additive mask [S, Lk] added to the scaled
    scores; also returns the scaled scores."""
    lq, s, e = q.shape
    lk = k.shape[0]
    d = e // heads
    per_batch = lambda x, n: x.reshape(n, s * heads, d).transpose(0, 1)
    qb, kb, vb = per_batch(q, lq), per_batch(k, lk), per_batch(v, lk)
    scores = torch.matmul(qb, kb.transpose(1, 2)) / float(np.sqrt(np.float32(d)))
    probs = torch.softmax(scores + additive.double().repeat_interleave(heads, 0)[:, None, :], -1)
    dropped = probs if dropout_mask is None else probs * dropout_mask.double() / keep_prob
    context = torch.matmul(dropped, vb)
    return context.transpose(0, 1).reshape(lq, s, e), probs, scores


def assert_close(got, want, what, atol=3e-3, rtol=2e-2):
    """fp16 results of fp16 intermediates: the absolute tolerance grows with
    the tensor's largest value."""
    atol = atol * max(1.0, float(want.abs().max()))
    torch.testing.assert_close(got.double(), want.double(), atol=atol, rtol=rtol,
                               msg=lambda m: f"{what}: {m}")


class SelfBias:
    """Self-attention with input and output biases (PyTorch's fused dropout)."""

    masks = ("none", "time")

    def __init__(self, length=6, sequences=2, embed=16, heads=2, seed=0):
        g = torch.Generator().manual_seed(seed)
        self.heads, self.sequences, self.q_len, self.k_len = heads, sequences, length, length
        self.inputs = half(length, sequences, embed, generator=g)
        self.input_weights = half(3 * embed, embed, scale=0.25, generator=g)
        self.output_weights = half(embed, embed, scale=0.25, generator=g)
        self.input_biases = half(3 * embed, scale=0.5, generator=g)
        self.output_biases = half(embed, scale=0.5, generator=g)

    def leaves(self):
        return [self.inputs, self.input_weights, self.output_weights, self.input_biases,
                self.output_biases]

    def forward(self, use_mask, use_time_mask, training, mask, p):
        return zenvoli.self_attn_bias_forward(use_mask, use_time_mask, training, self.heads,
                                              self.inputs, self.input_weights,
                                              self.output_weights, self.input_biases,
                                              self.output_biases, mask, p)

    def backward(self, grads, fwd, p):
        lin, softmax, dropped, mask, matmul2, _ = fwd
        return zenvoli.self_attn_bias_backward(self.heads, grads, matmul2, dropped, softmax, lin,
                                               self.inputs, self.input_weights,
                                               self.output_weights, mask, p)

    def check(self, fwd, training, keep, mask_mode, mask):
        x, wi, wo, bi, bo = [t.double().requires_grad_() for t in self.leaves()]
        core = {"time_mask": mask} if mask_mode == "time" else {}
        lq, s, e = x.shape
        lin = torch.matmul(x, wi.t()) + bi
        split = lin.reshape(lq, s, self.heads, 3, e // self.heads)
        q, k, v = (split[:, :, :, i, :].reshape(lq, s, e) for i in range(3))
        context, probs = ref.attention_core(q, k, v, self.heads, keep_prob=keep,
                                            dropout_mask=fwd[3] if training else None, **core)
        out = torch.matmul(context, wo.t()) + bo
        assert_close(fwd[0], lin.detach(), "input_lin_results")
        assert_close(fwd[1], probs.detach(), "softmax_results", atol=1e-3)
        check_dropout(fwd[1], fwd[2], fwd[3], training, keep)
        assert_close(fwd[5], out.detach(), "outputs")
        return out, [x, wi, wo, bi, bo]


class SelfBiasAdditive(SelfBias):
    """Self-attention with biases and an additive mask (fused softmax-dropout)."""

    masks = ("additive",)

    def forward(self, use_mask, use_time_mask, training, mask, p):
        return zenvoli.self_attn_bias_additive_mask_forward(
            use_mask, use_time_mask, training, self.heads, self.inputs, self.input_weights,
            self.output_weights, self.input_biases, self.output_biases, mask, p)

    def backward(self, grads, fwd, p, mask=None):
        lin, bmm1, dropped, dropout_mask, matmul2, _ = fwd
        return zenvoli.self_attn_bias_additive_mask_backward(
            self.heads, grads, matmul2, dropped, bmm1, self.mask if mask is None else mask, lin,
            self.inputs, self.input_weights, self.output_weights, dropout_mask, p)

    def check(self, fwd, training, keep, mask_mode, mask):
        x, wi, wo, bi, bo = [t.double().requires_grad_() for t in self.leaves()]
        lq, s, e = x.shape
        lin = torch.matmul(x, wi.t()) + bi
        split = lin.reshape(lq, s, self.heads, 3, e // self.heads)
        q, k, v = (split[:, :, :, i, :].reshape(lq, s, e) for i in range(3))
        context, probs, scores = additive_core(q, k, v, self.heads, mask, keep_prob=keep,
                                               dropout_mask=fwd[3] if training else None)
        out = torch.matmul(context, wo.t()) + bo
        assert_close(fwd[0], lin.detach(), "input_lin_results")
        assert_close(fwd[1], scores.detach(), "bmm1_results")
        if training:
            assert_close(fwd[2], probs.detach() * fwd[3] / keep, "dropout_results", atol=2e-3)
        else:
            assert_close(fwd[2], probs.detach(), "dropout_results", atol=1e-3)
            assert bool((fwd[3] == 1).all())
        assert_close(fwd[5], out.detach(), "outputs")
        return out, [x, wi, wo, bi, bo]


class NormAdd:
    """Shared by the two norm-add blocks: layer norm of the query input before,
    dropout-add of the query input after."""

    masks = ("none", "padding", "time")

    def norm_and_add(self, x, gamma, beta, attention, fwd, training, keep):
        e = x.shape[2]
        normalised = F.layer_norm(x, (e,), gamma, beta, EPS)
        out_lin, *rest = attention(normalised)
        dropout_add_mask = fwd[-2]
        dropped = out_lin * dropout_add_mask.double() / keep if training else out_lin
        assert_close(fwd[0], normalised.detach(), "lyr_nrm_results")
        xd = x.detach()
        torch.testing.assert_close(fwd[1].double(), xd.reshape(-1, e).mean(1), rtol=1e-5, atol=1e-5)
        var = xd.reshape(-1, e).var(1, unbiased=False)
        torch.testing.assert_close(fwd[2].double(), 1 / torch.sqrt(var + EPS), rtol=1e-4, atol=0)
        if not training:
            assert bool((dropout_add_mask == 1).all())
            # outputs = output projection + inputs, exactly through the add kernel
            matmul2, outputs = fwd[-3], fwd[-1]
            projected = torch.matmul(matmul2.reshape(-1, e).float(),
                                     self.output_weights.float().t()).half()
            want = (projected.reshape(outputs.shape) + self.leaves()[0])
            torch.testing.assert_close(outputs, want, rtol=2e-3, atol=2e-3)
        return dropped + x, rest


class SelfNormAdd(NormAdd):
    def __init__(self, length=6, sequences=2, embed=16, heads=2, seed=2):
        g = torch.Generator().manual_seed(seed)
        self.heads, self.sequences, self.q_len, self.k_len = heads, sequences, length, length
        self.inputs = half(length, sequences, embed, scale=2.0, generator=g)
        self.gamma = (1 + half(embed, scale=0.3, generator=g).float()).half()
        self.beta = half(embed, scale=0.3, generator=g)
        self.input_weights = half(3 * embed, embed, scale=0.25, generator=g)
        self.output_weights = half(embed, embed, scale=0.25, generator=g)

    def leaves(self):
        return [self.inputs, self.gamma, self.beta, self.input_weights, self.output_weights]

    def forward(self, use_mask, use_time_mask, training, mask, p):
        return zenvoli.self_attn_norm_add_forward(use_mask, use_time_mask, training, self.heads,
                                                  self.inputs, self.gamma, self.beta,
                                                  self.input_weights, self.output_weights, mask, p)

    def backward(self, grads, fwd, p):
        (ln, mean, invvar, lin, softmax, dropped, mask, matmul2, add_mask, _) = fwd
        return zenvoli.self_attn_norm_add_backward(
            self.heads, grads, matmul2, dropped, softmax, lin, ln, mean, invvar, self.inputs,
            self.gamma, self.beta, self.input_weights, self.output_weights, mask, add_mask, p)

    def check(self, fwd, training, keep, mask_mode, mask):
        x, gamma, beta, wi, wo = [t.double().requires_grad_() for t in self.leaves()]
        core = {"none": {}, "padding": {"mask": mask}, "time": {"time_mask": mask}}[mask_mode]

        def attention(normalised):
            out, lin, probs = ref.self_attention(normalised, wi, wo, self.heads, keep_prob=keep,
                                                 dropout_mask=fwd[6] if training else None,
                                                 **core)
            return out, lin, probs

        out, (lin, probs) = self.norm_and_add(x, gamma, beta, attention, fwd, training, keep)
        assert_close(fwd[3], lin.detach(), "input_lin_results")
        assert_close(fwd[4], probs.detach(), "softmax_results", atol=1e-3)
        check_dropout(fwd[4], fwd[5], fwd[6], training, keep)
        assert_close(fwd[9], out.detach(), "outputs")
        return out, [x, gamma, beta, wi, wo]


class EncDecNormAdd(NormAdd):
    def __init__(self, q_len=5, k_len=9, sequences=2, embed=16, heads=2, seed=3):
        g = torch.Generator().manual_seed(seed)
        self.heads, self.sequences, self.q_len, self.k_len = heads, sequences, q_len, k_len
        self.inputs_q = half(q_len, sequences, embed, scale=2.0, generator=g)
        self.inputs_kv = half(k_len, sequences, embed, generator=g)
        self.gamma = (1 + half(embed, scale=0.3, generator=g).float()).half()
        self.beta = half(embed, scale=0.3, generator=g)
        self.weights_q = half(embed, embed, scale=0.25, generator=g)
        self.weights_kv = half(2 * embed, embed, scale=0.25, generator=g)
        self.output_weights = half(embed, embed, scale=0.25, generator=g)

    def leaves(self):
        return [self.inputs_q, self.inputs_kv, self.gamma, self.beta, self.weights_q,
                self.weights_kv, self.output_weights]

    def forward(self, use_mask, use_time_mask, training, mask, p):
        return zenvoli.encdec_multihead_attn_norm_add_forward(
            use_mask, use_time_mask, training, self.heads, self.inputs_q, self.inputs_kv,
            self.gamma, self.beta, self.weights_q, self.weights_kv, self.output_weights, mask, p)

    def backward(self, grads, fwd, p):
        (ln, mean, invvar, q_lin, kv_lin, softmax, dropped, mask, matmul2, add_mask, _) = fwd
        return zenvoli.encdec_multihead_attn_norm_add_backward(
            self.heads, grads, matmul2, dropped, softmax, q_lin, kv_lin, ln, mean, invvar,
            self.inputs_q, self.inputs_kv, self.gamma, self.beta, self.weights_q,
            self.weights_kv, self.output_weights, mask, add_mask, p)

    def check(self, fwd, training, keep, mask_mode, mask):
        xq, xkv, gamma, beta, wq, wkv, wo = [t.double().requires_grad_() for t in self.leaves()]
        core = {"none": {}, "padding": {"mask": mask}, "time": {"time_mask": mask}}[mask_mode]

        def attention(normalised):
            return ref.encdec_attention(normalised, xkv, wq, wkv, wo, self.heads, keep_prob=keep,
                                        dropout_mask=fwd[7] if training else None, **core)

        out, (q, kv, probs) = self.norm_and_add(xq, gamma, beta, attention, fwd, training, keep)
        assert_close(fwd[3], q.detach(), "input_lin_q_results")
        assert_close(fwd[4], kv.detach(), "input_lin_kv_results")
        assert_close(fwd[5], probs.detach(), "softmax_results", atol=1e-3)
        check_dropout(fwd[5], fwd[6], fwd[7], training, keep)
        assert_close(fwd[10], out.detach(), "outputs")
        return out, [xq, xkv, gamma, beta, wq, wkv, wo]


def check_dropout(softmax, dropped, dropout_mask, training, keep):
    if training:
        assert set(dropout_mask.unique().tolist()) <= {0, 1}
        assert_close(dropped, softmax.double() * dropout_mask / keep, "dropout_results", atol=2e-3)
    else:  # inference: the probabilities and a mask of ones
        assert torch.equal(dropped, softmax) and bool((dropout_mask == 1).all())


BLOCKS = {"self_bias": SelfBias, "self_bias_additive_mask": SelfBiasAdditive,
          "self_norm_add": SelfNormAdd, "encdec_norm_add": EncDecNormAdd}
CASES = [(kind, mode) for kind, block in BLOCKS.items() for mode in block.masks]


def make_mask(block, mode, generator):
    if mode == "none":
        return NONE
    if mode == "additive":
        mask = half(block.sequences, block.k_len, generator=generator)
        mask[:, 1] = -10000.0
        return mask
    rows = block.q_len if mode == "time" else block.sequences
    mask = (torch.rand(rows, block.k_len, generator=generator) < 0.3).to(torch.uint8)
    mask[:, 0] = 0  # every row keeps a key
    return mask


@pytest.mark.parametrize("training", [False, True], ids=["inference", "training"])
@pytest.mark.parametrize("kind,mode", CASES, ids=[f"{k}-{m}" for k, m in CASES])
def test_forward_and_backward_match_float64(kind, mode, training):
    """Every result of the forward and every gradient of the backward against
    float64 autograd; bias gradients are the column sums of the gradients of
    the projections; norm-add inference outputs are the output projection
    plus the inputs."""
    block = BLOCKS[kind]()
    g = torch.Generator().manual_seed(7)
    mask = make_mask(block, mode, g)
    block.mask = mask
    p = 0.25 if training else 0.0
    fwd = block.forward(mode != "none", mode == "time", training, mask, p)
    out, leaves = block.check(fwd, training, 1.0 - p, mode, mask)

    grads = half(*fwd[-1].shape, generator=g)
    got = block.backward(grads, fwd, p)
    out.backward(grads.double())
    assert len(got) == len(leaves)
    for i, (tensor, leaf) in enumerate(zip(got, leaves)):
        assert tensor.shape == leaf.shape and tensor.dtype == torch.half
        assert_close(tensor, leaf.grad, f"gradient {i}", atol=5e-3, rtol=3e-2)
    if kind.startswith("self_bias"):
        assert torch.equal(got[4], grads.view(-1, grads.shape[-1]).sum(0))


def test_bias_block_with_zero_biases_is_the_plain_block():
    block = SelfBias()
    block.input_biases = torch.zeros_like(block.input_biases)
    block.output_biases = torch.zeros_like(block.output_biases)
    biased = block.forward(False, False, False, NONE, 0.0)
    plain = zenvoli.self_attn_forward(False, False, False, block.heads, block.inputs,
                                      block.input_weights, block.output_weights, NONE, 0.0)
    for a, b in zip(biased, plain):
        assert torch.equal(a, b)


def test_bias_broadcasts_like_a_copy():
    """Biases broadcast over the token rows as PyTorch's copy does."""
    block = SelfBias()
    want = block.forward(False, False, False, NONE, 0.0)
    block.input_biases = block.input_biases.expand(block.sequences, -1).contiguous()
    block.output_biases = block.output_biases[None, None, :]
    got = block.forward(False, False, False, NONE, 0.0)
    for a, b in zip(want, got):
        assert torch.equal(a, b)


# ---- the fused softmax-dropout of the additive-mask block -------------------------


@pytest.mark.parametrize("length", [7, 65, 128])
def test_additive_block_dropout_masks_reproduce_from_the_seed(length, launch_log):
    """The block's fused kernel draws from the device generator: one-element
    instances (10 rounds) or four-element ones (7 rounds); the next call
    draws from the offset the first left."""
    block = SelfBiasAdditive(length=length, sequences=2, embed=8, heads=2)
    mask = half(2, length)
    rows = 2 * 2 * length
    vec4 = fused_ref.uses_vec4(length)
    torch.manual_seed(4321)
    first = block.forward(True, False, True, mask, 0.3)
    second = block.forward(True, False, True, mask, 0.3)
    fused = [k for k in launch_log.kernels() if "softmax_dropout" in k]
    assert len(fused) == 2 and ("_vec4<" in fused[0]) == vec4
    shape = fused_ref.Shape(length)
    for fwd, offset in ((first, 0), (second, -(-shape.increment(rows, length) // 4) * 4)):
        keep = fused_ref.dropout_keep(rows, length, np.float32(1) - np.float32(0.3), 4321, offset,
                                      vec4)
        assert torch.equal(fwd[3].reshape(rows, length), keep.to(torch.uint8))


def test_additive_block_rows_of_2048_in_training_and_backward():
    """The longest rows the fused kernels take: the dropped probabilities are
    those of the kept scores, and the backward runs (on the recomputed ones)."""
    block = SelfBiasAdditive(length=2048, sequences=1, embed=4, heads=1)
    block.mask = half(1, 2048)
    fwd = block.forward(True, False, True, block.mask, 0.1)
    rows = slice(2048 - 48, 2048)  # the last block's rows
    probs = fused_ref.probabilities(fwd[1].reshape(2048, 2048)[rows], block.mask, 2048)
    keep = fwd[3].reshape(2048, 2048)[rows]
    assert 0.85 < float(keep.float().mean()) < 0.95
    torch.testing.assert_close(fwd[2].reshape(2048, 2048)[rows].double(), probs * keep / 0.9,
                               rtol=2e-3, atol=1e-6)
    grads = block.backward(half(2048, 1, 4), fwd, 0.1)
    assert all(bool(t.isfinite().all()) for t in grads)


# ---- the layer-norm weights -------------------------------------------------------


@pytest.mark.parametrize("given", ["none", "gamma only", "beta only"])
def test_norm_add_without_both_weights_applies_no_affine_step(given):
    """The affine step needs both weights: with fewer the normalised rows are
    the plain ones, the input gradient takes no gamma, and both weight
    gradients are zero."""
    block = SelfNormAdd()
    empty = torch.empty(0, dtype=torch.half)
    block.gamma, block.beta = {"none": (empty, empty), "gamma only": (block.gamma, empty),
                               "beta only": (empty, block.beta)}[given]
    fwd = block.forward(False, False, False, NONE, 0.0)
    x = block.inputs.double().requires_grad_()
    wi, wo = (t.double().requires_grad_() for t in (block.input_weights, block.output_weights))
    normalised = F.layer_norm(x, (x.shape[2],), None, None, EPS)
    assert_close(fwd[0], normalised.detach(), "lyr_nrm_results")
    out = ref.self_attention(normalised, wi, wo, block.heads)[0] + x
    grads = half(*fwd[-1].shape)
    got = block.backward(grads, fwd, 0.0)
    out.backward(grads.double())
    assert_close(got[0], x.grad, "input_grads", atol=5e-3, rtol=3e-2)
    assert not bool(got[1].any()) and not bool(got[2].any())
    assert got[1].shape == block.gamma.shape and got[2].shape == block.beta.shape


# ---- empty calls -------------------------------------------------------------------


@pytest.mark.parametrize("kind", BLOCKS.keys())
def test_empty_calls_return_zeros_without_work(kind, launch_log):
    """No sequences: zero results of the shapes given (bias and weight
    gradients zero), no launch, the device generator untouched."""
    block = BLOCKS[kind](sequences=0)
    mask = make_mask(block, "additive" if "additive" in kind else "padding",
                     torch.Generator().manual_seed(0))
    block.mask = mask
    torch.manual_seed(3)
    fwd = block.forward(True, False, True, mask, 0.5)
    grads = block.backward(torch.zeros_like(fwd[-1]), fwd, 0.5)
    assert launch_log.records() == []
    assert [tuple(t.shape) for t in grads] == [tuple(t.shape) for t in block.leaves()]
    for t in list(fwd) + list(grads):
        assert not bool(t.any())
    # The generator was not touched: the next draw starts at offset 0.
    probe = SelfBiasAdditive(length=8, embed=8, heads=2)
    dropout_mask = probe.forward(True, False, True, half(2, 8), 0.5)[3]
    assert torch.equal(dropout_mask.reshape(32, 8),
                       fused_ref.dropout_keep(32, 8, 0.5, 3, 0, False).to(torch.uint8))


# ---- refusals ---------------------------------------------------------------------


def refuse(call, pattern, touched):
    before = [t.clone() for t in touched]
    with pytest.raises(RuntimeError, match=pattern):
        call()
    for b, t in zip(before, touched):
        assert torch.equal(b, t)


def internal_assert(cond, text):
    return re.escape(f'{cond} INTERNAL ASSERT FAILED at "{FRONTEND}":') + r"\d+" + re.escape(
        f", please report a bug to PyTorch. {text}")


def test_frontend_checks_in_order():
    b, a, s, e = SelfBias(), SelfBiasAdditive(), SelfNormAdd(), EncDecNormAdd()
    mask = half(2, 6)
    a.mask = mask
    afwd = a.forward(True, False, True, mask, 0.1)
    sfwd = s.forward(False, False, True, NONE, 0.1)
    efwd = e.forward(False, False, True, NONE, 0.1)
    f32 = lambda t: t.float()
    g = torch.zeros_like(sfwd[-1])
    cases = [
        (lambda: zenvoli.self_attn_bias_forward(False, False, False, 2, b.inputs[0], b.input_weights, b.output_weights, b.input_biases, b.output_biases, NONE, 0.0),
         internal_assert("inputs.dim() == 3", "expected 3D tensor")),
        (lambda: zenvoli.self_attn_bias_forward(False, False, False, 2, b.inputs, b.input_weights, f32(b.output_weights), f32(b.input_biases), b.output_biases, NONE, 0.0),
         internal_assert("output_weights.type().scalarType() == at::ScalarType::Half", "Only HALF is supported")),
        (lambda: a.forward(False, False, True, mask, 0.1),
         internal_assert("use_mask", "no mask is not supported")),
        (lambda: a.forward(True, False, True, mask[None], 0.1),
         internal_assert("pad_mask.dim() == 2", "expected 2D tensor")),
        (lambda: a.forward(True, False, True, mask.to(torch.uint8), 0.1),
         internal_assert("pad_mask.type().scalarType() == at::ScalarType::Half", "Only Half is supported")),
        (lambda: a.backward(g, list(afwd[:3]) + [afwd[3].bool()] + list(afwd[4:]), 0.1),
         internal_assert("dropout_mask.type().scalarType() == at::ScalarType::Byte", "Only BYTE is supported")),
        (lambda: zenvoli.self_attn_norm_add_forward(False, False, False, 2, s.inputs, s.gamma[None], s.beta, s.input_weights, s.output_weights, NONE, 0.0),
         internal_assert("lyr_nrm_gamma_weights.dim() == 1", "expected 1D tensor")),
        (lambda: s.backward(g, list(sfwd[:1]) + [sfwd[1].double()] + list(sfwd[2:]), 0.1),
         internal_assert("lyr_nrm_mean.type().scalarType() == at::ScalarType::Float", "Only FLOAT is supported")),
        (lambda: s.backward(g, list(sfwd[:8]) + [sfwd[8].bool()] + list(sfwd[9:]), 0.1),
         internal_assert("dropout_add_mask.type().scalarType() == at::ScalarType::Byte", "Only BYTE is supported")),
        (lambda: e.backward(g[:5], list(efwd[:2]) + [efwd[2][None]] + list(efwd[3:]), 0.1),
         internal_assert("lyr_nrm_invvar.dim() == 1", "expected 1D tensor")),
        (lambda: zenvoli.encdec_multihead_attn_norm_add_forward(False, False, False, 2, e.inputs_q, e.inputs_kv, e.gamma, f32(e.beta), e.weights_q, e.weights_kv, e.output_weights, NONE, 0.0),
         internal_assert("lyr_nrm_beta_weights.type().scalarType() == at::ScalarType::Half", "Only HALF is supported")),
    ]
    for call, pattern in cases:
        refuse(call, pattern, touched=[])


def test_bad_arguments_are_refused_before_any_work(launch_log):
    """The launchers' checks, each before any launch or write."""
    b, a, s, e = SelfBias(), SelfBiasAdditive(), SelfNormAdd(), EncDecNormAdd()
    mask = half(2, 6)
    a.mask = mask
    afwd = a.forward(True, False, True, mask, 0.1)
    sfwd = s.forward(False, False, True, NONE, 0.1)
    efwd = e.forward(False, False, True, NONE, 0.1)
    g = torch.zeros_like(sfwd[-1])
    touched = ([t for blk in (b, a, s, e) for t in blk.leaves()] + list(afwd) + list(sfwd)
               + list(efwd) + [mask])
    launch_log.clear()
    replace = lambda seq, i, t: list(seq[:i]) + [t] + list(seq[i + 1:])
    cases = [
        (lambda: zenvoli.self_attn_bias_forward(False, False, False, 2, b.inputs, b.input_weights, b.output_weights, half(47), b.output_biases, NONE, 0.0),
         r"self_attn_bias_forward: input_biases must broadcast to \[6, 2, 48\], got sizes \[47\]"),
        (lambda: zenvoli.self_attn_bias_forward(False, False, False, 2, b.inputs, b.input_weights, b.output_weights, b.input_biases, b.output_biases.float(), NONE, 0.0),
         r"output_biases must be Half, got Float"),
        (lambda: zenvoli.self_attn_bias_forward(False, False, True, 2, b.inputs, b.input_weights, b.output_weights, b.input_biases, b.output_biases, NONE, 1.0),
         r"dropout_prob must lie in \[0, 1\)"),
        (lambda: zenvoli.self_attn_bias_forward(False, False, False, 0, b.inputs, b.input_weights, b.output_weights, b.input_biases, b.output_biases, NONE, 0.0),
         "heads must be at least 1"),
        (lambda: a.forward(True, False, True, half(3, 6), 0.1),
         r"self_attn_bias_additive_mask_forward: pad_mask \(additive mask\) must have sizes \[2, 6\]"),
        (lambda: a.backward(g, afwd, 0.1, mask=half(2, 5)),
         r"self_attn_bias_additive_mask_backward: pad_mask \(additive mask\) must have sizes \[2, 6\]"),
        (lambda: a.backward(g, replace(afwd, 1, afwd[1][:, :5].contiguous()), 0.1),
         r"bmm1_results must have sizes \[4, 6, 6\]"),
        (lambda: zenvoli.self_attn_norm_add_forward(False, False, False, 2, s.inputs, half(15), s.beta, s.input_weights, s.output_weights, NONE, 0.0),
         r"self_attn_norm_add_forward: lyr_nrm_gamma_weights must have sizes \[16\], got \[15\]"),
        (lambda: s.backward(g, replace(sfwd, 1, sfwd[1][:5].contiguous()), 0.1),
         r"lyr_nrm_mean must have sizes \[12\]"),
        (lambda: s.backward(g, replace(sfwd, 8, sfwd[8][:5].contiguous()), 0.1),
         r"dropout_add_mask must have sizes \[6, 2, 16\]"),
        (lambda: s.backward(g, replace(sfwd, 0, sfwd[0].transpose(0, 1).contiguous().transpose(0, 1)), 0.1),
         "lyr_nrm_results must be contiguous"),
        (lambda: e.backward(g[:5], replace(efwd, 4, efwd[4][:8].contiguous()), 0.1),
         r"input_lin_kv_results must have sizes \[9, 2, 32\]"),
        (lambda: zenvoli.encdec_multihead_attn_norm_add_forward(True, True, False, 2, e.inputs_q, e.inputs_kv, e.gamma, e.beta, e.weights_q, e.weights_kv, e.output_weights, torch.zeros(2, 9, dtype=torch.uint8), 0.0),
         r"pad_mask \(time mask\) must have sizes \[5, 9\]"),
    ]
    for call, pattern in cases:
        refuse(call, pattern, touched)
    assert launch_log.records() == []


KEY_LIMITS = [("self_bias", True, 1025), ("self_bias_additive_mask", True, 2049),
              ("self_bias_additive_mask", False, 1025), ("self_norm_add", True, 1025),
              ("encdec_norm_add", False, 1025)]


@pytest.mark.parametrize("kind,training,length", KEY_LIMITS,
                         ids=[f"{k}-{'training' if t else 'inference'}-{n}" for k, t, n in KEY_LIMITS])
def test_keys_beyond_the_kernels_are_refused_before_any_work(kind, training, length, launch_log):
    """Rows longer than the softmax kernels take (1024; 2048 for the fused
    kernels in training and backward) are refused up front, forward and
    backward."""
    if kind == "encdec_norm_add":
        block = EncDecNormAdd(q_len=2, k_len=length, sequences=1, embed=4, heads=1)
    else:
        block = BLOCKS[kind](length=length, sequences=1, embed=4, heads=1)
    mask = half(1, length) if "additive" in kind else NONE
    block.mask = mask
    limit = 2048 if length == 2049 else 1024
    with pytest.raises(RuntimeError, match=f"key length {length} exceeds the softmax limit of {limit}"):
        block.forward("additive" in kind, False, training, mask, 0.1)
    assert launch_log.records() == []
    if training:  # the backward, on results of the right shapes
        q_len = block.q_len
        fake = [torch.zeros(t.shape, dtype=t.dtype) for t in fake_forward(block, q_len, length)]
        with pytest.raises(RuntimeError, match=f"key length {length} exceeds the softmax limit of {limit}"):
            block.backward(torch.zeros(q_len, 1, 4, dtype=torch.half), fake, 0.1)
        assert launch_log.records() == []


def fake_forward(block, q_len, k_len):
    """Zero tensors shaped as the block's forward results."""
    h = lambda *s: torch.zeros(*s, dtype=torch.half)
    scores = h(1, q_len, k_len)
    byte = torch.ones(1, q_len, k_len, dtype=torch.uint8)
    if isinstance(block, SelfBias):
        return [h(q_len, 1, 12), scores, scores, byte, h(q_len, 1, 4), h(q_len, 1, 4)]
    return [h(q_len, 1, 4), torch.zeros(q_len), torch.ones(q_len), h(q_len, 1, 12), scores,
            scores, byte, h(q_len, 1, 4), torch.ones(q_len, 1, 4, dtype=torch.uint8),
            h(q_len, 1, 4)]


# ---- GEMM failures -------------------------------------------------------------------

GEMM_FAILURES = [
    ("self_bias", "forward", 0, "hipblasGemmEx(handle, HIPBLAS_OP_T, HIPBLAS_OP_N, output_lin_dim, batches, embed_dim, static_cast<const void*>(&alpha), static_cast<const void*>(input_weights.data_ptr()), HIPBLAS_R_16F, embed_dim, static_cast<const void*>(inputs.data_ptr()), HIPBLAS_R_16F, embed_dim, static_cast<const void*>(&beta_one), q_lin_results_ptr, HIPBLAS_R_16F, output_lin_dim, HIPBLAS_R_32F, HIPBLAS_GEMM_DEFAULT )"),
    ("self_bias_additive_mask", "backward", 2, "hipblasGemmEx(handle, HIPBLAS_OP_N, HIPBLAS_OP_N, embed_dim, batches, output_lin_dim, static_cast<const void*>(&alpha), static_cast<const void*>(input_weights.data_ptr()), HIPBLAS_R_16F, embed_dim, static_cast<const void*>(input_lin_output_grads.data_ptr()), HIPBLAS_R_16F, output_lin_dim, static_cast<const void*>(&beta), static_cast<void*>(input_grads.data_ptr()), HIPBLAS_R_16F, embed_dim, HIPBLAS_R_32F, HIPBLAS_GEMM_DEFAULT )"),
    ("self_norm_add", "forward", 1, "hipblasGemmEx(handle, HIPBLAS_OP_T, HIPBLAS_OP_N, embed_dim, batches, embed_dim, static_cast<const void*>(&alpha), static_cast<const void*>(output_weights.data_ptr()), HIPBLAS_R_16F , embed_dim, static_cast<const void*>(matmul2_results.data_ptr()), HIPBLAS_R_16F , embed_dim, static_cast<const void*>(&beta), static_cast<void*>(output_lin_results.data_ptr()), HIPBLAS_R_16F , embed_dim, HIPBLAS_R_32F , HIPBLAS_GEMM_DEFAULT )"),
    ("encdec_norm_add", "backward", 3, "hipblasGemmEx(handle, HIPBLAS_OP_N, HIPBLAS_OP_T, embed_dim, output_lin_q_dim, batches_q, static_cast<const void*>(&alpha), static_cast<const void*>(lyr_nrm_results.data_ptr()), HIPBLAS_R_16F , embed_dim, static_cast<const void*>(q_lin_grads_ptr), HIPBLAS_R_16F , output_lin_q_dim, static_cast<const void*>(&beta), static_cast<void*>(input_weight_q_grads.data_ptr()), HIPBLAS_R_16F , embed_dim, HIPBLAS_R_32F , HIPBLAS_GEMM_DEFAULT )"),
]


@pytest.mark.parametrize("kind,direction,call,text", GEMM_FAILURES,
                         ids=[f"{k}-{d}-{c}" for k, d, c, _ in GEMM_FAILURES])
def test_failed_gemms_raise_with_the_call(kind, direction, call, text, faults):
    block = BLOCKS[kind]()
    mode = "additive" if "additive" in kind else "none"
    mask = make_mask(block, mode, torch.Generator().manual_seed(1))
    block.mask = mask
    fwd = block.forward(mode != "none", False, True, mask, 0.1)
    faults.fail_blas_call("hipblasGemmEx", faults.HIPBLAS_STATUS_EXECUTION_FAILED, call)
    with pytest.raises(RuntimeError, match=re.escape(
            f"CUDA error: HIPBLAS_STATUS_EXECUTION_FAILED when calling `{text}`")):
        if direction == "forward":
            block.forward(mode != "none", False, True, mask, 0.1)
        else:
            block.backward(torch.zeros_like(fwd[-1]), fwd, 0.1)


@pytest.mark.parametrize("kind,first", [("self_bias_additive_mask", "additive_masked_softmax_dropout_warp_forward"),
                                        ("self_norm_add", "cuApplyLayerNorm")])
def test_failed_launches_raise(kind, first, faults, launch_log):
    """The launches of the fused softmax-dropout and the layer norm are
    checked: a failed one raises at once and nothing follows it."""
    block = BLOCKS[kind]()
    mode = "additive" if "additive" in kind else "none"
    mask = make_mask(block, mode, torch.Generator().manual_seed(1))
    faults.fail_next_launch(faults.hipErrorLaunchFailure)
    with pytest.raises(RuntimeError, match="HIP error: "):
        block.forward(mode != "none", False, True, mask, 0.1)
    (record,) = launch_log.records()
    assert record["kernel"].startswith(first) and record["status"] != faults.hipSuccess


# ---- views at storage offsets -----------------------------------------------------


def at_offset(t, k):
    storage = torch.empty(t.numel() + k, dtype=t.dtype)
    view = storage[k:].view(t.shape)
    view.copy_(t)
    return view


@pytest.mark.parametrize("k", [1, 2, 3])
@pytest.mark.parametrize("kind", BLOCKS.keys())
def test_every_entry_point_on_offset_views(kind, k):
    """Forward and backward of every block on inputs, weights, masks and
    saved results k elements into their storage give the results of the
    aligned call (the same dropout masks from the same seed)."""
    # 128 keys: the aligned additive-mask call takes the four-element kernels
    # (an offset mask is copied to fresh storage for them).
    length = 128 if "additive" in kind else 6
    block = BLOCKS[kind](length=length) if kind != "encdec_norm_add" else EncDecNormAdd()
    mode = "additive" if "additive" in kind else "padding"
    mask = make_mask(block, mode, torch.Generator().manual_seed(5))
    block.mask = mask
    torch.manual_seed(11)
    aligned = block.forward(True, False, True, mask, 0.2)
    grads = half(*aligned[-1].shape, generator=torch.Generator().manual_seed(1))
    aligned_grads = block.backward(grads, aligned, 0.2)

    for name, value in list(vars(block).items()):
        if isinstance(value, torch.Tensor):
            setattr(block, name, at_offset(value, k))
    torch.manual_seed(11)
    shifted = block.forward(True, False, True, block.mask, 0.2)
    shifted_saved = [at_offset(t, k) for t in shifted]
    shifted_grads = block.backward(at_offset(grads, k), shifted_saved, 0.2)
    for a, b in zip(list(aligned) + list(aligned_grads), list(shifted) + list(shifted_grads)):
        if "norm_add" in kind and k % 2 and a.is_floating_point():
            # Rows off a 4-byte boundary take their first element apart in
            # the layer-norm statistics: the same values up to rounding order.
            assert_close(b, a.double(), "offset view", atol=2e-3, rtol=2e-3)
        else:
            assert torch.equal(a, b)
