"""Adam steps of merovik against float64 references: adam_mt, adam, reversible_adam,
maybe_adam_undo."""

import numpy as np
import pytest
import torch

import merovik
from tests.merovik.reference import AdamArgs, adam_reference, bits, e5m2_from_float

# (parameter type, gradient type): the instances of every Adam kernel.
TYPES = [
    (torch.float32, torch.float32),
    (torch.float32, torch.float16),
    (torch.float32, torch.bfloat16),
    (torch.float64, torch.float64),
]
TYPE_IDS = ["fp32", "fp16-grad", "bf16-grad", "fp64"]

ARGS = {
    "mode0-bias": AdamArgs(mode=0, bias_correction=1, decay=0.0),
    "mode1-bias-decay": AdamArgs(mode=1, bias_correction=1, decay=0.01),
    "mode0-nobias-decay": AdamArgs(mode=0, bias_correction=0, decay=0.1, eps=1e-3),
    "mode7-nobias": AdamArgs(mode=7, bias_correction=2, decay=0.0, eps=1e-4),
}

# Element counts: empty, not multiples of 4, more than a chunk, vectorisable.
SIZES = [1000, 0, 37, 4096, 3]
CHUNK = 512


def noop(value=0):
    return torch.full((1,), value, dtype=torch.int32)


def state(n, ptype, gtype, seed):
    gen = torch.Generator().manual_seed(seed)
    p = torch.randn(n, generator=gen, dtype=torch.float64).to(ptype)
    m = (torch.randn(n, generator=gen, dtype=torch.float64) * 0.1).to(ptype)
    v = (torch.rand(n, generator=gen, dtype=torch.float64) * 0.01).to(ptype)
    g = (torch.randn(n, generator=gen, dtype=torch.float64) * 4).to(gtype)
    return p, m, v, g


def tolerances(ptype):
    return dict(rtol=1e-5, atol=1e-6) if ptype == torch.float32 else dict(rtol=1e-6, atol=1e-7)


def assert_step_matches(before, after, args, ptype):
    p0, m0, v0, g = before
    p, m, v = after
    rp, rm, rv = adam_reference(p0, m0, v0, g, args)
    tol = tolerances(ptype)
    torch.testing.assert_close(m.double(), rm, **tol)
    torch.testing.assert_close(v.double(), rv, **tol)
    torch.testing.assert_close(p.double(), rp, **tol)
    # The step itself, not only the parameter it lands on.
    torch.testing.assert_close((p.double() - p0.double()), rp - p0.double(), rtol=1e-4, atol=2e-7)


def expected_copy(p, gtype):
    """The copy of the new parameters in the gradient's type, by PyTorch's own conversion."""
    return p.to(gtype)


@pytest.mark.parametrize("depth", [4, 5])
@pytest.mark.parametrize("args", ARGS.values(), ids=ARGS.keys())
@pytest.mark.parametrize("ptype, gtype", TYPES, ids=TYPE_IDS)
def test_adam_mt_element_update(depth, args, ptype, gtype):
    states = [state(n, ptype, gtype, seed) for seed, n in enumerate(SIZES)]
    before = [tuple(t.clone() for t in s) for s in states]
    lists = [[s[i] for s in states] for i in range(4)]
    if depth == 5:
        lists.append([torch.full((n,), 7.0, dtype=gtype) for n in SIZES])
    merovik.adam_mt(CHUNK, noop(), lists, *args.scalars())
    for i, (b, s) in enumerate(zip(before, states)):
        assert torch.equal(s[3], b[3])  # gradients are only read
        assert_step_matches(b, s[:3], args, ptype)
        if depth == 5:
            assert bits(lists[4][i]) == bits(expected_copy(s[0], gtype))


@pytest.mark.parametrize("args", ARGS.values(), ids=ARGS.keys())
@pytest.mark.parametrize("ptype, gtype", TYPES, ids=TYPE_IDS)
def test_single_tensor_adam(args, ptype, gtype):
    p, m, v, g = state(3001, ptype, gtype, 5)
    before = (p.clone(), m.clone(), v.clone(), g.clone())
    copy = torch.full((3001,), 7.0, dtype=gtype)
    merovik.adam(p, copy, m, v, g, *args.scalars())
    assert_step_matches(before, (p, m, v), args, ptype)
    if gtype in (torch.float16, torch.bfloat16):
        assert bits(copy) == bits(expected_copy(p, gtype))
    else:  # fp32 and fp64 gradients never write the copy
        assert torch.equal(copy, torch.full((3001,), 7.0, dtype=gtype))


def test_unaligned_and_odd_chunks_take_the_elementwise_loop():
    # Views one element into their storage, and a chunk size that is not a multiple of 4.
    args = AdamArgs(decay=0.01)
    for offset, chunk in [(1, 512), (0, 30)]:
        base = [torch.randn(1001 + offset).double().float() for _ in range(4)]
        p, m, v, g = (t[offset:] for t in base)
        v.abs_()
        before = (p.clone(), m.clone(), v.clone(), g.clone())
        merovik.adam_mt(chunk, noop(), [[p], [m], [v], [g]], *args.scalars())
        assert_step_matches(before, (p, m, v), args, torch.float32)


def test_channels_last_parameters_pair_with_gradients_by_memory_offset():
    args = AdamArgs()
    p = torch.randn(2, 3, 4, 5).to(memory_format=torch.channels_last)
    m, v = torch.zeros_like(p), torch.zeros_like(p)
    g = torch.randn(120)  # plain layout: element k of memory pairs with g[k]
    flat = lambda t: t.permute(0, 2, 3, 1).reshape(-1)  # channels-last memory order
    before = (flat(p).clone(), flat(m).clone(), flat(v).clone(), g.clone())
    merovik.adam_mt(64, noop(), [[p], [m], [v], [g]], *args.scalars())
    assert_step_matches(before, (flat(p), flat(m), flat(v)), args, torch.float32)


def test_double_instance_rules():
    """fp64: moments in double, denominator and update rounded to float, the step
    product formed in float."""
    f = np.float32
    for mode in (0, 1):
        args = AdamArgs(mode=mode, decay=0.01, eps=1e-6, lr=0.1)
        p, m, v, g = state(2000, torch.float64, torch.float64, 11)
        p0, m0, v0, g0 = (t.numpy().copy() for t in (p, m, v, g))
        merovik.adam_mt(CHUNK, noop(), [[p], [m], [v], [g]], *args.scalars())

        b1, b2, eps, lr, decay = f(args.beta1), f(args.beta2), f(args.eps), f(args.lr), f(args.decay)
        c1 = f(1.0 - float(b1) ** args.step)
        c2 = f(1.0 - float(b2) ** args.step)
        step_size = f(f(np.sqrt(c2)) * lr) / c1
        sg = g0 / np.float64(f(args.grad_scale))
        rm = np.float64(b1) * m0 + np.float64(f(1) - b1) * sg
        rv = np.float64(b2) * v0 + np.float64(f(1) - b2) * sg * sg
        if mode == 0:
            denom = np.sqrt((rv + np.float64(eps)).astype(f))
        else:
            denom = np.sqrt(rv.astype(f)) + eps
        update = (rm / denom.astype(np.float64) + np.float64(decay) * p0).astype(f)
        rp = p0 - (step_size * update).astype(np.float64)
        np.testing.assert_allclose(m.numpy(), rm, rtol=1e-15, atol=1e-18)
        np.testing.assert_allclose(v.numpy(), rv, rtol=1e-15, atol=1e-18)
        np.testing.assert_allclose(p.numpy(), rp, rtol=0, atol=1e-12)
        # ... which is visibly not the all-double step.
        pure, _, _ = adam_reference(torch.from_numpy(p0), torch.from_numpy(m0),
                                    torch.from_numpy(v0), torch.from_numpy(g0), args)
        assert (p - pure).abs().max() > 1e-10


@pytest.mark.parametrize("call", ["adam_mt", "adam"])
def test_step_zero_with_bias_correction_gives_nan(call):
    p, m, v, g = state(64, torch.float32, torch.float32, 1)
    args = AdamArgs(step=0, bias_correction=1)
    if call == "adam_mt":
        merovik.adam_mt(CHUNK, noop(), [[p], [m], [v], [g]], *args.scalars())
    else:
        merovik.adam(p, torch.zeros(0), m, v, g, *args.scalars())
    assert torch.isnan(p).all()


def test_grad_scale_zero_is_applied_as_is():
    p, m, v, g = state(64, torch.float32, torch.float32, 2)
    merovik.adam(p, torch.zeros(0), m, v, g, *AdamArgs(grad_scale=0.0).scalars())
    assert not torch.isfinite(m).any() and not torch.isfinite(p).any()


def test_set_noop_flag_does_not_stop_the_step():
    p, m, v, g = state(100, torch.float32, torch.float32, 3)
    before = (p.clone(), m.clone(), v.clone(), g.clone())
    merovik.adam_mt(CHUNK, noop(1), [[p], [m], [v], [g]], *AdamArgs().scalars())
    assert_step_matches(before, (p, m, v), AdamArgs(), torch.float32)


def test_bf16_copy_stores_nan_as_7fc0():
    p = torch.tensor([float("nan"), 1.0, -2.5, 3.0])
    m, v = torch.zeros(4), torch.zeros(4)
    g = torch.ones(4, dtype=torch.bfloat16)
    copy = torch.zeros(4, dtype=torch.bfloat16)
    merovik.adam_mt(CHUNK, noop(), [[p], [m], [v], [g], [copy]], *AdamArgs().scalars())
    assert bits(copy)[0] == 0x7FC0
    assert bits(copy)[1:] == bits(p[1:].bfloat16())


def test_fp16_copy_rounds_to_nearest_even_and_overflows_to_inf():
    # Parameters chosen so that the new values straddle the binary16 range.
    p = torch.tensor([65504.0, 65519.0, 65520.0, 1.0 + 2.0**-11])
    m, v = torch.zeros(4), torch.zeros(4)
    g = torch.zeros(4, dtype=torch.float16)  # no update: the copy is p converted
    copy = torch.zeros(4, dtype=torch.float16)
    merovik.adam_mt(CHUNK, noop(), [[p], [m], [v], [g], [copy]],
                    *AdamArgs(bias_correction=0, eps=1.0).scalars())
    assert bits(copy) == [0x7BFF, 0x7BFF, 0x7C00, 0x3C00]


# ---- reversible Adam and undo ------------------------------------------------------------


@pytest.mark.parametrize(
    "gtype, copy_type, marker",
    [(torch.float16, torch.float16, 0x7C00), (torch.bfloat16, torch.bfloat16, 0x7F80),
     (torch.float16, torch.uint8, 0x7C), (torch.bfloat16, torch.uint8, 0x7C)],
)
def test_reversible_adam_skips_non_finite_gradients_and_marks_the_copy(gtype, copy_type, marker):
    args = AdamArgs(decay=0.01)
    p, m, v, g = state(2000, torch.float32, gtype, 4)
    bad = [5, 1999]
    g[5], g[1999] = float("nan"), float("inf")
    before = (p.clone(), m.clone(), v.clone(), g.clone())
    copy = torch.zeros(2000, dtype=copy_type)
    merovik.reversible_adam(p, copy, m, v, g, *args.scalars())

    good = torch.ones(2000, dtype=torch.bool)
    good[bad] = False
    rp, rm, rv = adam_reference(*before, args)
    torch.testing.assert_close(p[good].double(), rp[good], rtol=1e-5, atol=1e-6)
    torch.testing.assert_close(m[good].double(), rm[good], rtol=1e-5, atol=1e-6)
    torch.testing.assert_close(v[good].double(), rv[good], rtol=1e-5, atol=1e-6)
    for t, t0 in zip((p, m, v), before):
        assert torch.equal(t[bad], t0[bad])
    expected = (p.to(copy_type) if copy_type != torch.uint8
                else torch.from_numpy(e5m2_from_float(p.numpy())))
    assert bits(copy)[1:] == bits(expected)[1:]
    assert bits(copy)[0] == marker


@pytest.mark.parametrize("perturbed", [1, 2, 3], indirect=True)
def test_reversible_marker_lands_after_every_copy_store(perturbed):
    # The overflow is in the last block; the copy of element 0 comes from block 0.
    p, m, v, g = state(512 * 8, torch.float32, torch.float16, 6)
    g[-1] = float("nan")
    copy = torch.zeros(512 * 8, dtype=torch.float16)
    merovik.reversible_adam(p, copy, m, v, g, *AdamArgs().scalars())
    assert bits(copy)[0] == 0x7C00


@pytest.mark.parametrize("gtype", [torch.float32, torch.float64, torch.float16])
def test_reversible_adam_without_a_copy_skips_silently(gtype):
    ptype = torch.float64 if gtype == torch.float64 else torch.float32
    p, m, v, g = state(100, ptype, gtype, 7)
    g[10] = float("inf")
    copy = torch.full((100,), 3.0, dtype=gtype) if gtype != torch.float16 else torch.zeros(0)
    p10 = p[10].item()
    merovik.reversible_adam(p, copy, m, v, g, *AdamArgs().scalars())
    assert p[10].item() == p10 and torch.isfinite(p).all()
    if gtype != torch.float16:  # fp32 and fp64 gradients never write the copy
        assert torch.equal(copy, torch.full((100,), 3.0, dtype=gtype))


def test_reversible_adam_with_grad_scale_zero_skips_everything():
    p, m, v, g = state(100, torch.float32, torch.float16, 8)
    before = (p.clone(), m.clone(), v.clone())
    copy = torch.zeros(100, dtype=torch.float16)
    merovik.reversible_adam(p, copy, m, v, g, *AdamArgs(grad_scale=0.0).scalars())
    for t, t0 in zip((p, m, v), before):
        assert torch.equal(t, t0)
    assert bits(copy)[0] == 0x7C00 and bits(copy)[1:] == bits(p[1:].half())


@pytest.mark.parametrize("args", ARGS.values(), ids=ARGS.keys())
@pytest.mark.parametrize("ptype, gtype", TYPES, ids=TYPE_IDS)
def test_reversible_step_then_undo_restores_the_state(args, ptype, gtype):
    p, m, v, g = state(1500, ptype, gtype, 9)
    v += 0.01  # keep the second moment away from the clamp at 0
    before = (p.clone(), m.clone(), v.clone())
    copy = torch.zeros(1500, dtype=gtype) if gtype != torch.float32 else torch.zeros(0)
    merovik.reversible_adam(p, copy, m, v, g, *args.scalars())
    assert not torch.equal(p, before[0])
    merovik.maybe_adam_undo(noop(1), p, m, v, g, *args.scalars())
    # fp64 rounds the denominator and update to float: restored to float precision.
    tol = dict(rtol=1e-4, atol=1e-6) if ptype == torch.float32 else dict(rtol=1e-5, atol=1e-8)
    for t, t0 in zip((p, m, v), before):
        torch.testing.assert_close(t, t0, **tol)


def test_undo_follows_the_flag():
    args = AdamArgs()
    p, m, v, g = state(300, torch.float32, torch.float32, 10)
    stepped = (p.clone(), m.clone(), v.clone())
    merovik.maybe_adam_undo(noop(0), p, m, v, g, *args.scalars())
    for t, t0 in zip((p, m, v), stepped):
        assert torch.equal(t, t0)
    merovik.maybe_adam_undo(torch.zeros(0, dtype=torch.int32), p, m, v, g, *args.scalars())
    assert not torch.equal(p, stepped[0])  # an empty flag always undoes


def test_undo_of_the_first_step_keeps_v_non_negative_and_skips_non_finite():
    args = AdamArgs(step=1)
    p, _, _, g = state(1000, torch.float32, torch.float32, 12)
    g[3] = float("nan")
    m, v = torch.zeros(1000), torch.zeros(1000)
    p0 = p.clone()
    merovik.reversible_adam(p, torch.zeros(0), m, v, g, *args.scalars())
    merovik.maybe_adam_undo(noop(1), p, m, v, g, *args.scalars())
    assert (v >= 0).all() and not torch.isnan(v).any()
    torch.testing.assert_close(m, torch.zeros(1000), rtol=0, atol=1e-5)
    torch.testing.assert_close(p, p0, rtol=1e-4, atol=1e-6)
    assert p[3].item() == p0[3].item()


@pytest.mark.parametrize("call", ["adam", "reversible_adam", "maybe_adam_undo"])
def test_empty_parameters_are_a_no_op(launch_log, call):
    empty = torch.zeros(0)
    launch_log.clear()
    if call == "maybe_adam_undo":
        merovik.maybe_adam_undo(noop(1), empty, empty, empty, empty, *AdamArgs().scalars())
    else:
        getattr(merovik, call)(empty, empty, empty, empty, empty.half(), *AdamArgs().scalars())
    assert launch_log.records() == []


def test_single_tensor_launch_geometry(launch_log):
    p, m, v, g = state(1025, torch.float32, torch.float16, 13)
    copy = torch.zeros(1025, dtype=torch.float16)
    launch_log.clear()
    merovik.adam(p, copy, m, v, g, *AdamArgs().scalars())
    merovik.reversible_adam(p, copy, m, v, g, *AdamArgs().scalars())
    grids = [(r["kernel"].split("<")[0], r["grid"], r["block"]) for r in launch_log.records()]
    assert grids == [
        ("adam_cuda_kernel", (3, 1, 1), (512, 1, 1)),
        ("reversible_adam_cuda_kernel", (3, 1, 1), (512, 1, 1)),
        ("reversible_adam_mark_overflow_kernel", (1, 1, 1), (1, 1, 1)),
    ]
