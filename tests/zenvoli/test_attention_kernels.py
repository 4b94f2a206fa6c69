"""The layer-norm kernels of the norm-add attention blocks and the fused
additive-mask softmax-dropout kernels, driven through the test-only module
zenvoli_kernels_probe against float64 references and an independent Philox."""

import numpy as np
import pytest
import torch
import torch.nn.functional as F

import zenvoli_kernels_probe as probe
from tests.zenvoli import fused_softmax_reference as ref

EPS = 1e-5


def at_offset(values, offset):
    """A contiguous copy of `values` starting `offset` elements into its storage."""
    flat = torch.empty(values.numel() + offset, dtype=values.dtype)
    view = flat[offset:].view(values.shape)
    view.copy_(values)
    return view


def round_up4(n):
    return -(-n // 4) * 4


# ---- layer norm -------------------------------------------------------------------

def layer_norm_inputs(n1, n2, offset=0, seed=0):
    g = torch.Generator().manual_seed(seed)
    x = (torch.randn(n1, n2, generator=g) * 3 + 1).half()
    gamma = (torch.randn(n2, generator=g) * 0.5 + 1).half()
    beta = torch.randn(n2, generator=g).half()
    return at_offset(x, offset), gamma, beta


def layer_norm_reference(x, gamma, beta):
    xd = x.double().requires_grad_()
    gd = gamma.double().requires_grad_() if gamma is not None else None
    bd = beta.double().requires_grad_() if beta is not None else None
    return xd, gd, bd, F.layer_norm(xd, (x.shape[1],), gd, bd, EPS)


LN_CASES = [(6, 1, 0), (7, 7, 1), (9, 33, 0), (5, 100, 3), (4, 64, 2), (3, 1000, 1)]


@pytest.mark.parametrize("affine", [True, False], ids=["affine", "plain"])
@pytest.mark.parametrize("n1,n2,offset", LN_CASES)
def test_layer_norm_forward_and_backward(n1, n2, offset, affine):
    """Against torch's layer norm in float64, rows starting on and off 4-byte
    boundaries, widths below and above the 8-element runs; the input
    gradient adds the residual gradient, the weight gradients are the column
    sums (left alone without weights)."""
    x, gamma, beta = layer_norm_inputs(n1, n2, offset)
    if not affine:
        gamma = beta = None
    out, mean, invvar = probe.layer_norm_forward(x, gamma, beta)
    xd, gd, bd, expected = layer_norm_reference(x, gamma, beta)
    torch.testing.assert_close(out.double(), expected.detach(), rtol=2e-3, atol=4e-3)
    torch.testing.assert_close(mean.double(), x.double().mean(1), rtol=1e-5, atol=1e-6)
    var = x.double().var(1, unbiased=False)
    torch.testing.assert_close(invvar.double(), 1 / torch.sqrt(var + EPS), rtol=1e-5, atol=0)

    g = torch.Generator().manual_seed(1)
    dout = torch.randn(n1, n2, generator=g).half()
    resid = torch.randn(n1, n2, generator=g).half()
    grad_input, grad_gamma, grad_beta = probe.layer_norm_backward(
        at_offset(dout, offset), at_offset(resid, (offset + 1) % 4), x, mean, invvar, gamma, beta)
    expected.backward(dout.double())
    torch.testing.assert_close(grad_input.double(), xd.grad + resid.double(), rtol=2e-3, atol=4e-3)
    if affine:
        torch.testing.assert_close(grad_gamma.double(), gd.grad, rtol=4e-3, atol=2e-2)
        torch.testing.assert_close(grad_beta.double(), bd.grad, rtol=4e-3, atol=2e-2)
    else:
        assert grad_gamma.isnan().all() and grad_beta.isnan().all()


def test_layer_norm_row_stepping(device_properties, launch_log):
    """With a grid height of 16 each block row takes several rows; the
    results are those of one block row per row."""
    n1, n2 = 50, 40
    x, gamma, beta = layer_norm_inputs(n1, n2, 1)
    g = torch.Generator().manual_seed(2)
    dout, resid = torch.randn(2, n1, n2, generator=g).half()
    full = probe.layer_norm_forward(x, gamma, beta)
    full_grads = probe.layer_norm_backward(dout, resid, x, full[1], full[2], gamma, beta)

    device_properties.set("maxGridSize[1]", 16)
    launch_log.clear()
    stepped = probe.layer_norm_forward(x, gamma, beta)
    stepped_grads = probe.layer_norm_backward(dout, resid, x, stepped[1], stepped[2], gamma, beta)
    assert [(r["kernel"].split("<")[0], r["grid"], r["block"], r["shared_bytes"])
            for r in launch_log.records()] == [
        ("cuApplyLayerNorm", (1, 16, 1), (32, 4, 1), 24),
        ("cuComputePartGradGammaBeta", (2, 16, 1), (32, 4, 1), 4224),
        ("cuComputeGradGammaBeta", (2, 1, 1), (32, 8, 1), 1024),
        ("cuComputeGradInput", (1, 16, 1), (32, 4, 1), 512)]
    for a, b in zip(full + full_grads, stepped + stepped_grads):
        assert torch.equal(a, b)
    _, _, _, expected = layer_norm_reference(x, gamma, beta)
    torch.testing.assert_close(stepped[0].double(), expected.detach(), rtol=2e-3, atol=4e-3)


def test_layer_norm_constant_rows():
    """Zero variance: invvar = 1/sqrt(epsilon), normalised values 0, output =
    beta (64 elements: every merge of partial statistics is exact)."""
    x = torch.full((3, 64), 2.5, dtype=torch.half)
    gamma, beta = torch.randn(64).half(), torch.randn(64).half()
    out, mean, invvar = probe.layer_norm_forward(x, gamma, beta)
    assert torch.equal(out, beta.expand(3, 64))
    assert torch.equal(mean, torch.full((3,), 2.5))
    torch.testing.assert_close(invvar, torch.full((3,), 1 / np.sqrt(EPS), dtype=torch.float32))


def test_layer_norm_no_rows(launch_log):
    x = torch.empty(0, 16, dtype=torch.half)
    out, mean, invvar = probe.layer_norm_forward(x, None, None)
    grads = probe.layer_norm_backward(x, x, x, mean, invvar, None, None)
    assert out.shape == (0, 16) and mean.shape == (0,) and grads[0].shape == (0, 16)
    assert launch_log.records() == []


# ---- fused softmax-dropout ------------------------------------------------------------

def softmax_inputs(rows, length, pad_batch_stride, seed=0):
    g = torch.Generator().manual_seed(seed)
    src = (torch.randn(rows, length, generator=g) * 2).half()
    mask_rows = -(-rows // pad_batch_stride)
    pad_mask = torch.randn(mask_rows, length, generator=g).half()
    pad_mask[:, ::5] = -10000.0  # masked keys, as callers pass them
    return src, pad_mask


def run_forward(src, pad_mask, pad_batch_stride, keep_prob, offset=0):
    dst = at_offset(torch.full(src.shape, float("nan"), dtype=torch.half), offset)
    mask = at_offset(torch.full(src.shape, 7, dtype=torch.uint8), offset)
    probe.softmax_dropout_forward(dst, mask, src, pad_mask, pad_batch_stride, keep_prob)
    return dst, mask


# (rows, L): every row_log2 from 0 to 11; lengths that are and are not
# multiples of 4 (four-element instances from 128 / 256 on); row counts that
# leave the last block part empty.
FUSED_CASES = [(5, 1), (7, 2), (9, 3), (9, 8), (5, 17), (5, 32), (3, 64), (5, 65), (3, 100),
               (3, 128), (3, 250), (3, 256), (2, 512), (2, 1000), (2, 1025), (2, 2048)]


@pytest.mark.parametrize("rows,length", FUSED_CASES, ids=[f"{r}x{l}" for r, l in FUSED_CASES])
def test_fused_forward(rows, length, launch_log):
    """The masks of both random schemes reproduced from the seed; kept
    elements are y / keep_prob, dropped ones 0; the generator advances by at
    least what a thread draws, so the next call draws fresh values."""
    keep_prob, stride = 0.75, 2
    src, pad_mask = softmax_inputs(rows, length, stride)
    torch.manual_seed(1234)
    dst, mask = run_forward(src, pad_mask, stride, keep_prob)
    vec4 = ref.uses_vec4(length)
    (record,) = launch_log.records()
    shape = ref.Shape(length)
    assert record["kernel"].startswith("additive_masked_softmax_dropout_warp_forward" +
                                       ("_vec4<" if vec4 else "<"))
    assert record["grid"] == (shape.blocks(rows), 1, 1)
    assert record["block"] == (shape.warp_width, shape.block_warps, 1)
    keep = ref.dropout_keep(rows, length, keep_prob, 1234, 0, vec4)
    assert torch.equal(mask, keep.to(torch.uint8))
    y = ref.probabilities(src, pad_mask, stride)
    torch.testing.assert_close(dst.double(), y * keep / keep_prob, rtol=2e-3, atol=1e-5)

    _, second = run_forward(src, pad_mask, stride, keep_prob)
    offset = round_up4(shape.increment(rows, length))
    assert torch.equal(second, ref.dropout_keep(rows, length, keep_prob, 1234, offset, vec4)
                       .to(torch.uint8))


@pytest.mark.parametrize("length", [65, 128, 256])
def test_fused_forward_keep_everything(length):
    """keep_prob 1 keeps every element in both schemes (u never exceeds 1)."""
    src, pad_mask = softmax_inputs(4, length, 2)
    dst, mask = run_forward(src, pad_mask, 2, 1.0)
    assert torch.equal(mask, torch.ones_like(mask))
    torch.testing.assert_close(dst.double(), ref.probabilities(src, pad_mask, 2),
                               rtol=2e-3, atol=1e-5)


def test_fused_filler_slots():
    """Slots beyond the row count as -10000: a row of 3 whose values are all
    near -30000 gets probabilities 0; a row of 4 (no fillers) is uniform."""
    for length, expected in ((3, 0.0), (4, 0.25)):
        src = torch.zeros(2, length, dtype=torch.half)
        pad_mask = torch.full((1, length), -30000.0, dtype=torch.half)
        dst, _ = run_forward(src, pad_mask, 2, 1.0)
        assert torch.equal(dst, torch.full_like(dst, expected))


@pytest.mark.parametrize("offset", [1, 2, 3])
def test_fused_misaligned_buffers(offset, launch_log):
    """Buffers off an 8-byte boundary take the one-element instances (and
    their 10-round draws); the backward's result does not depend on the
    instance."""
    rows, length, stride = 3, 256, 2
    src, pad_mask = softmax_inputs(rows, length, stride)
    torch.manual_seed(99)
    dst, mask = run_forward(at_offset(src, offset), at_offset(pad_mask, offset), stride, 0.5,
                            offset)
    assert launch_log.kernels()[0].startswith("additive_masked_softmax_dropout_warp_forward<")
    keep = ref.dropout_keep(rows, length, 0.5, 99, 0, vec4=False)
    assert torch.equal(mask, keep.to(torch.uint8))
    torch.testing.assert_close(dst.double(), ref.probabilities(src, pad_mask, stride) * keep / 0.5,
                               rtol=2e-3, atol=1e-5)

    grad = torch.randn(rows, length).half()
    aligned = torch.empty_like(grad)
    probe.softmax_dropout_backward(aligned, grad, src, pad_mask, mask.contiguous(), 2.0, stride)
    launch_log.clear()
    shifted = at_offset(grad, offset)
    probe.softmax_dropout_backward(shifted, shifted, at_offset(src, offset),
                                   at_offset(pad_mask, offset), mask, 2.0, stride)
    assert launch_log.kernels()[0].endswith(", 1>")
    torch.testing.assert_close(shifted, aligned, rtol=1e-3, atol=1e-5)


@pytest.mark.parametrize("in_place", [False, True], ids=["out-of-place", "in-place"])
@pytest.mark.parametrize("rows,length", FUSED_CASES, ids=[f"{r}x{l}" for r, l in FUSED_CASES])
def test_recompute_backward(rows, length, in_place, launch_log):
    """grad_input = y*g - y*sum(y*g), g = scale*mask*grad, with y recomputed
    from the scores and the mask; positions beyond the row are not written."""
    stride, scale = 3, 1.0 / 0.75
    src, pad_mask = softmax_inputs(rows, length, stride, seed=3)
    g = torch.Generator().manual_seed(4)
    grad = torch.randn(rows, length, generator=g).half()
    dropout_mask = (torch.rand(rows, length, generator=g) < 0.75).to(torch.uint8)
    expected = ref.recompute_backward(grad, src, pad_mask, dropout_mask, scale, stride)
    out = grad.clone() if in_place else torch.full_like(grad, float("nan"))
    probe.softmax_dropout_backward(out, out if in_place else grad, src, pad_mask, dropout_mask,
                                   scale, stride)
    vec4 = ref.uses_vec4(length, forward=False)
    assert launch_log.kernels()[0].startswith("masked_scale_softmax_warp_backward_recompute<")
    assert launch_log.kernels()[0].endswith(", 4>" if vec4 else ", 1>")
    torch.testing.assert_close(out.double(), expected, rtol=2e-3, atol=2e-5)


def test_fused_empty_rows(launch_log):
    """No rows or rows of 0 elements: no launch, the generator untouched."""
    torch.manual_seed(5)
    for rows, length in ((0, 64), (4, 0)):
        src, pad_mask = softmax_inputs(rows, length, 2)
        run_forward(src, pad_mask, 2, 0.5)
        probe.softmax_dropout_backward(src, src, src, pad_mask, src.to(torch.uint8), 2.0, 2)
    assert launch_log.records() == []
    src, pad_mask = softmax_inputs(3, 64, 2)
    _, mask = run_forward(src, pad_mask, 2, 0.5)
    assert torch.equal(mask, ref.dropout_keep(3, 64, 0.5, 5, 0, vec4=False).to(torch.uint8))


@pytest.mark.parametrize("length,row_stride", [(64, 65), (64, 128), (256, 260), (100, 99)])
def test_fused_rows_must_be_packed(length, row_stride, launch_log):
    """The kernels step from a warp's first row to the next by the row
    length, so a row stride other than the length is refused (a longer one
    would misread the second row of a warp): nothing is written, launched or
    drawn."""
    rows = 4
    src, pad_mask = softmax_inputs(rows, length, 2)
    torch.manual_seed(11)
    dst = torch.full(src.shape, float("nan"), dtype=torch.half)
    mask = torch.full(src.shape, 7, dtype=torch.uint8)
    message = rf"row stride \({row_stride}\) must equal the row length \({length}\)"
    with pytest.raises(RuntimeError, match=message):
        probe.softmax_dropout_forward(dst, mask, src, pad_mask, 2, 0.5, row_stride)
    grad = torch.randn(rows, length).half()
    grad_before = grad.clone()
    with pytest.raises(RuntimeError, match=message):
        probe.softmax_dropout_backward(grad, grad, src, pad_mask, mask, 2.0, 2, row_stride)
    assert dst.isnan().all() and torch.equal(mask, torch.full_like(mask, 7))
    assert torch.equal(grad, grad_before)
    assert launch_log.records() == []
    _, drawn = run_forward(src, pad_mask, 2, 0.5)
    vec4 = ref.uses_vec4(length)
    assert torch.equal(drawn, ref.dropout_keep(rows, length, 0.5, 11, 0, vec4).to(torch.uint8))
