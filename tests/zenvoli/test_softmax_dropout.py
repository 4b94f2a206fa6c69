"""The row-softmax families and the stand-alone softmax-dropout operations of
`zenvoli`: every family against a float64 reference over row lengths up to
1024 with the launch geometry of its dispatcher, the dropout of the fused
operator reproduced from the device generator, empty and overlong rows, and
the refusals of bad arguments."""

import math
import re

import pytest
import torch

import zenvoli
from tests.zenvoli import references as ref

ROW_LENGTHS = [1, 2, 3, 5, 16, 31, 32, 33, 64, 100, 128, 129, 256, 300, 512, 1000, 1024]
DEFAULT_PROPS = {"maxThreadsPerMultiProcessor": 2560, "multiProcessorCount": 60}


def geometry(length, lanes):
    """(rows per block, block) of the dispatchers for a row length."""
    pow2 = 1 << max(0, math.ceil(math.log2(length)))
    width = min(pow2, lanes)
    rows_per_warp = 2 if pow2 <= 128 else 1
    return rows_per_warp * (128 // width), (width, 128 // width, 1)


def assert_geometry(record, name, rows, length, lanes):
    per_block, block = geometry(length, lanes)
    assert record["kernel"].startswith(name + "<"), record["kernel"]
    assert record["block"] == block and record["shared_bytes"] == 0
    assert record["grid"] == ((rows + per_block - 1) // per_block, 1, 1)


def scores_for(length, heads=1, sequences=1, seed=0):
    """[sequences * heads, L, L] scores; small batches for long rows."""
    g = torch.Generator().manual_seed(seed)
    return (3 * torch.randn(sequences * heads, length, length, generator=g)).half()


def byte_mask(sequences, length, seed=0):
    g = torch.Generator().manual_seed(seed)
    mask = (torch.rand(sequences, length, generator=g) < 0.3).to(torch.uint8)
    mask[:, 0] = 0
    return mask


# ---- forward families -------------------------------------------------------


@pytest.mark.parametrize("length", ROW_LENGTHS)
@pytest.mark.parametrize("family", ["plain", "byte", "additive"])
def test_forward_families_match_float64(family, length, launch_log):
    heads, sequences = (2, 2) if length <= 128 else (1, 1)
    x = scores_for(length, heads, sequences, seed=length)
    if family == "plain":
        got = zenvoli.mask_softmax_dropout_forward(False, False, heads, x, torch.empty(0), 0.0)
        logits, name = x.double(), "softmax_warp_forward"
    elif family == "byte":
        mask = byte_mask(sequences, length, seed=length)
        got = zenvoli.mask_softmax_dropout_forward(True, False, heads, x, mask, 0.0)
        per_row = mask.repeat_interleave(heads, 0)[:, None, :]
        logits, name = x.double().masked_fill(per_row == 1, float("-inf")), "masked_softmax_warp_forward"
    else:
        g = torch.Generator().manual_seed(length)
        mask = (torch.randn(sequences, length, generator=g) * 4).half()
        got = zenvoli.additive_mask_softmax_dropout_forward(True, False, heads, x, mask, 0.0)
        # added and rounded in fp16
        logits = (x + mask.repeat_interleave(heads, 0)[:, None, :]).double()
        name = "additive_masked_softmax_warp_forward"
    dropped, dropout_mask, softmax = got
    torch.testing.assert_close(softmax.double(), torch.softmax(logits, -1), atol=1e-3, rtol=1e-2)
    assert torch.equal(dropped, softmax) and bool((dropout_mask == 1).all())
    (record,) = launch_log.records()
    assert_geometry(record, name, x.shape[0] * length, length, 32)


def test_additive_fill_wins_when_every_score_is_below_it():
    x = torch.full((1, 3, 3), -10200.0).half()  # length 3: one padded slot per row
    softmax = zenvoli.additive_mask_softmax_dropout_forward(True, False, 1, x, torch.zeros(1, 3).half(), 0.0)[2]
    assert bool((softmax == 0).all())


def test_byte_mask_values_other_than_one_keep_and_full_rows_are_nan():
    x = scores_for(4, heads=2, sequences=2)
    mask = torch.tensor([[0, 2, 255, 1], [1, 1, 1, 1]], dtype=torch.uint8)
    softmax = zenvoli.mask_softmax_dropout_forward(True, False, 2, x, mask, 0.0)[2]
    assert bool((softmax[:2, :, 3] == 0).all()) and bool((softmax[:2, :, :3] > 0).all())
    assert bool(softmax[2:].isnan().all())


def test_time_masked_family_geometry(launch_log):
    from tests.zenvoli.test_attention_blocks import Self
    block = Self(length=40, sequences=1, heads=2, embed=8)
    time_mask = torch.zeros(40, 40, dtype=torch.uint8)
    launch_log.clear()
    block.forward(True, True, False, time_mask, 0.0)
    (record,) = [r for r in launch_log.records() if "softmax" in r["kernel"]]
    assert_geometry(record, "time_masked_softmax_warp_forward", 2 * 40, 40, 32)


# ---- backward families ----------------------------------------------------------


def masked_scale_reference(grads, softmax, dropout_mask, scale):
    """The dropout backward rounded as the kernel rounds it, then the
    softmax gradient in float64."""
    scaled = (dropout_mask.float() * grads.float() * scale).half()
    d = (scaled * softmax).double()  # fp16 product
    y = softmax.double()
    return d - d.sum(-1, keepdim=True) * y


@pytest.mark.parametrize("length", ROW_LENGTHS)
@pytest.mark.parametrize("padding", [False, True], ids=["masked_scale", "masked_dgrad"])
def test_backward_families_match_float64(padding, length, launch_log):
    heads, sequences = (2, 2) if length <= 128 else (1, 1)
    x = scores_for(length, heads, sequences, seed=length)
    mask = byte_mask(sequences, length, seed=length + 1)
    torch.manual_seed(length)
    dropped, dropout_mask, softmax = zenvoli.mask_softmax_dropout_forward(True, True, heads, x, mask, 0.2)
    grads = scores_for(length, heads, sequences, seed=length + 2)
    want = masked_scale_reference(grads, softmax, dropout_mask, 1.0 / 0.8)
    if padding:
        want = want.masked_fill(mask.repeat_interleave(heads, 0)[:, None, :] == 1, 0.0)
    launch_log.clear()
    got = zenvoli.mask_softmax_dropout_backward(padding, heads, grads, softmax, dropout_mask, mask, 0.2)
    assert got.data_ptr() == grads.data_ptr()  # in place, the caller's tensor returned
    torch.testing.assert_close(got.double(), want, atol=2e-3 * max(1.0, float(want.abs().max())), rtol=1e-2)
    if padding:
        padded = mask.repeat_interleave(heads, 0)[:, None, :].expand_as(got) == 1
        assert bool((got[padded] == 0).all()) and not bool(got[padded].signbit().any())
    (record,) = launch_log.records()
    name = "masked_scale_softmax_warp_backward_masked_dgrad" if padding else "masked_scale_softmax_warp_backward"
    assert_geometry(record, name, x.shape[0] * length, length, 64)


@pytest.mark.parametrize("length", [1, 33, 128, 1000])
def test_softmax_backward_family_through_the_self_block(length, launch_log):
    """The 32-lane softmax backward runs after the dropout backward in the
    blocks' backward: its geometry here, its values in the block tests."""
    from tests.zenvoli.test_attention_blocks import Self
    block = Self(length=length, sequences=1, heads=1, embed=2)
    fwd = block.forward(False, False, False, torch.empty(0), 0.0)
    launch_log.clear()
    block.backward(torch.ones(length, 1, 2).half(), fwd, 0.0)
    (record,) = [r for r in launch_log.records() if r["kernel"].startswith("softmax_warp_backward")]
    assert_geometry(record, "softmax_warp_backward", length, length, 32)


def test_additive_backward_ignores_heads_and_masks():
    x = scores_for(6, heads=2, sequences=1)
    torch.manual_seed(4)
    _, dropout_mask, softmax = zenvoli.additive_mask_softmax_dropout_forward(False, True, 2, x, torch.empty(0), 0.1)
    grads = scores_for(6, heads=2, sequences=1, seed=3)
    want = masked_scale_reference(grads, softmax, dropout_mask, float(torch.tensor(1 / 0.9, dtype=torch.float32)))
    got = zenvoli.additive_mask_softmax_dropout_backward(False, 0, grads, softmax, dropout_mask, 0.1)
    torch.testing.assert_close(got.double(), want, atol=2e-3, rtol=1e-2)


# ---- dropout ---------------------------------------------------------------------


@pytest.mark.parametrize("op", ["byte", "additive"])
def test_dropout_reproduces_from_the_device_generator(op, device_properties):
    device_properties.set("multiProcessorCount", 1)
    device_properties.set("maxThreadsPerMultiProcessor", 512)
    props = {"multiProcessorCount": 1, "maxThreadsPerMultiProcessor": 512}
    x = scores_for(24, heads=2, sequences=2)
    forward = zenvoli.mask_softmax_dropout_forward if op == "byte" else zenvoli.additive_mask_softmax_dropout_forward
    torch.manual_seed(77)
    first = forward(False, True, 2, x, torch.empty(0), 0.1)
    second = forward(False, True, 2, x, torch.empty(0), 0.1)
    n = x.numel()
    threads = ref.dropout_threads(n, props)
    keep = float(torch.tensor(1.0, dtype=torch.float32) - torch.tensor(0.1, dtype=torch.float32))
    for offset, (dropped, mask, softmax) in ((0, first), (ref.dropout_increment(n, threads), second)):
        want = torch.from_numpy(ref.dropout_keep(n, keep, 77, offset, threads)).view_as(mask).to(torch.uint8)
        assert torch.equal(mask, want)
        expected = (softmax.double() * want / keep).half()
        torch.testing.assert_close(dropped, expected, atol=1e-3, rtol=2e-3)
        assert bool((dropped[mask == 0] == 0).all())


# ---- empty and overlong rows, refusals ---------------------------------------------


def test_empty_rows_launch_nothing(launch_log):
    for forward in (zenvoli.mask_softmax_dropout_forward, zenvoli.additive_mask_softmax_dropout_forward):
        results = forward(False, True, 2, torch.empty(4, 0, 0).half(), torch.empty(0), 0.5)
        assert [tuple(t.shape) for t in results] == [(4, 0, 0)] * 3
    grads = torch.empty(0, 3, 3).half()
    zenvoli.mask_softmax_dropout_backward(False, 1, grads, grads, torch.empty(0, 3, 3, dtype=torch.uint8), torch.empty(0), 0.5)
    assert launch_log.records() == []


def test_rows_above_1024_are_refused(launch_log):
    x = torch.zeros(1, 1025, 1025).half()
    with pytest.raises(RuntimeError, match="key length 1025 exceeds the softmax limit of 1024"):
        zenvoli.mask_softmax_dropout_forward(False, True, 1, x, torch.empty(0), 0.1)
    mask = torch.ones(1, 1025, 1025, dtype=torch.uint8)
    before = x.clone()
    with pytest.raises(RuntimeError, match=re.escape(
            'softmax_elements >= 0 && softmax_elements <= 1024 INTERNAL ASSERT FAILED at "contrib/csrc/multihead_attn/softmax_hip.hip":')):
        zenvoli.mask_softmax_dropout_backward(False, 1, x, x, mask, torch.empty(0), 0.1)
    assert torch.equal(x, before) and launch_log.records() == []


def test_bad_arguments_are_refused(launch_log):
    x = scores_for(4, heads=2, sequences=2)
    none = torch.empty(0)
    cases = [
        (lambda: zenvoli.mask_softmax_dropout_forward(False, False, 2, x[:, :3].contiguous(), none, 0.0),
         r"input must be square scores \[attn_batches, L, L\]"),
        (lambda: zenvoli.mask_softmax_dropout_forward(False, False, 0, x, none, 0.0), "heads must be at least 1"),
        (lambda: zenvoli.mask_softmax_dropout_forward(False, False, 3, x, none, 0.0),
         r"attn_batches \(4\) must be divisible by heads \(3\)"),
        (lambda: zenvoli.mask_softmax_dropout_forward(True, False, 2, x, torch.zeros(4, 4, dtype=torch.uint8), 0.0),
         r"pad_mask must have sizes \[2, 4\]"),
        (lambda: zenvoli.additive_mask_softmax_dropout_forward(True, False, 2, x, torch.zeros(2, 4).half()[:, :3], 0.0),
         r"pad_mask must be contiguous|pad_mask must have sizes"),
        (lambda: zenvoli.mask_softmax_dropout_forward(False, True, 2, x, none, 1.0), r"dropout_prob must lie in \[0, 1\)"),
        (lambda: zenvoli.mask_softmax_dropout_backward(False, 2, x, x, torch.ones(4, 4, 4), none, 0.1),
         r"dropout_mask must be uint8 \(or bool\)"),
        (lambda: zenvoli.mask_softmax_dropout_backward(True, 2, x, x, torch.ones(4, 4, 4, dtype=torch.uint8), torch.zeros(2, 3, dtype=torch.uint8), 0.1),
         r"padding_mask must have sizes \[2, 4\]"),
        (lambda: zenvoli.mask_softmax_dropout_backward(False, 2, x, x[:2].contiguous(), torch.ones(4, 4, 4, dtype=torch.uint8), none, 0.1),
         "softmax_results must have the sizes of output_grads"),
    ]
    for call, pattern in cases:
        before = x.clone()
        with pytest.raises(RuntimeError, match=pattern):
            call()
        assert torch.equal(x, before)
    assert launch_log.records() == []
    # a bool dropout mask is accepted
    bool_mask = torch.ones(4, 4, 4, dtype=torch.bool)
    zenvoli.mask_softmax_dropout_backward(False, 2, x.clone(), x, bool_mask, none, 0.1)


def test_mask_byte_two_doubles_in_the_dropout_backward():
    x = scores_for(8, heads=1, sequences=2)
    softmax = zenvoli.mask_softmax_dropout_forward(False, False, 1, x, torch.empty(0), 0.0)[2]
    dropout_mask = torch.randint(0, 3, (2, 8, 8), dtype=torch.uint8, generator=torch.Generator().manual_seed(0))
    grads = scores_for(8, heads=1, sequences=2, seed=5)
    want = masked_scale_reference(grads, softmax, dropout_mask, 1.0)
    got = zenvoli.mask_softmax_dropout_backward(False, 1, grads, softmax, dropout_mask, torch.empty(0), 0.0)
    torch.testing.assert_close(got.double(), want, atol=2e-3, rtol=1e-2)
