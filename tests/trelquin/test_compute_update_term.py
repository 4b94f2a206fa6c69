"""Distributed LAMB, compute step (trelquin.multi_tensor_lamb_compute_update_term)
against a float64 reference that rounds where the math type does, and its
argument checks."""

import itertools
import math

import numpy as np
import pytest
import torch

import trelquin
from tests.optimizer_helpers import refused, round_to, spoil_argument, spoil_list, tensor_at

F32, F16 = torch.float32, torch.float16
CHUNK = 1024
NP = {F32: np.float32, F16: np.float16}


def make_lists(sizes, param, grad, math_type, seed=0, misaligned=()):
    """Lists g, p, m, v, u; (list, position) pairs in `misaligned` start off
    a four-element boundary."""
    gen = torch.Generator().manual_seed(seed)
    lists = [[], [], [], [], []]
    for t, n in enumerate(sizes):
        values = [torch.randn(n, generator=gen) * 3, torch.randn(n, generator=gen),
                  torch.randn(n, generator=gen) * 0.1, torch.rand(n, generator=gen) * 0.01,
                  torch.zeros(n)]
        for i, (x, dtype) in enumerate(zip(values, (grad, param, param, param, math_type))):
            lists[i].append(tensor_at(n, dtype, (i, t) in misaligned).copy_(x))
    return lists


class Args:
    """The tensor arguments after the lists, in the math type."""

    def __init__(self, n, math_type, beta1=0.9, beta2=0.999, bias_correction=1, step=1, eps=1e-6,
                 decay=0.0, grad_scale=1.0, grad_norm=0.0, clip_norm=0.0):
        per = lambda v: v if isinstance(v, (list, tuple)) else [v] * n
        self.beta1 = torch.tensor(per(beta1), dtype=math_type)
        self.beta2 = torch.tensor(per(beta2), dtype=math_type)
        self.spare = torch.zeros(1, dtype=math_type)
        self.bias_correction = torch.tensor(per(bias_correction), dtype=torch.int32)
        self.step = torch.tensor([step], dtype=torch.int32)
        self.eps = torch.tensor(per(eps), dtype=math_type)
        self.decay = torch.tensor(per(decay), dtype=math_type)
        self.grad_scale = torch.tensor([grad_scale], dtype=math_type)
        self.grad_norm = torch.tensor([grad_norm], dtype=math_type)
        self.clip_norm = clip_norm

    def tensors(self):
        return [self.beta1, self.beta2, self.spare, self.bias_correction, self.step, self.eps,
                self.decay, self.grad_scale, self.grad_norm]


def compute(lists, a, mode=1, flag=None, chunk=CHUNK):
    flag = torch.zeros(1, dtype=torch.int32) if flag is None else flag
    trelquin.multi_tensor_lamb_compute_update_term(
        chunk, flag, lists, a.beta1, a.beta2, a.spare, a.bias_correction, a.step, a.eps, mode,
        a.decay, a.grad_scale, a.grad_norm, a.clip_norm)


def divisor(a, mt):
    """The gradient divisor d, in fp32, as the kernel forms it."""
    gs = mt(a.grad_scale[0].item())
    d = np.float32(gs)
    if np.float32(a.clip_norm) > 0:
        with np.errstate(all="ignore"):
            q = mt(mt(a.grad_norm[0].item()) / gs)
            r = np.float32(float(np.float32(a.clip_norm)) / (float(np.float32(q)) + 0.000001))
            d = np.float32(np.float32(gs) / (r if r < 1 else np.float32(1)))
    return d


def reference(lists, a, mode):
    """New (m, v, u) per tensor, float64, rounded like the math type rounds."""
    math_type = lists[4][0].dtype
    mt = NP[math_type]
    R = (lambda x: round_to(x, F16)) if math_type == F16 else (lambda x: x)
    d = float(divisor(a, mt))
    out = []
    for t in range(len(lists[0])):
        b1, b2 = mt(a.beta1[t].item()), mt(a.beta2[t].item())
        lam, e = float(mt(a.decay[t].item())), float(mt(a.eps[t].item()))
        omb1, omb2 = float(mt(mt(1) - b1)), float(mt(mt(1) - b2))
        c1 = c2 = 1.0
        if a.bias_correction[t].item() == 1:
            s = a.step[0].item()
            c1 = float(mt(np.float32(1) - np.float32(float(np.float32(b1)) ** s)))
            c2 = float(mt(np.float32(1) - np.float32(float(np.float32(b2)) ** s)))
        g, p, m, v = (R(lists[i][t].double()) for i in range(4))
        if lam == 0:
            p = torch.zeros_like(p)
        g = R(g / d)
        if mode == 0:
            g = R(g + R(lam * p))
        m = R(R(float(b1) * m) + R(omb1 * g))
        v = R(R(float(b2) * v) + R(R(omb2 * g) * g))
        denom = R(torch.sqrt(R(v / c2)) + e)
        u = R(R(m / c1) / denom)
        if mode != 0:
            u = R(u + R(lam * p))
        out.append((m, v, u))
    return out


def assert_close_in(actual, expected, dtype, ulps):
    """Within `ulps` units in the last place of `dtype` (fp16 or fp32)."""
    bits = 10 if dtype == F16 else 23
    tiny = 2.0 ** -24 if dtype == F16 else 2.0 ** -149
    exponent = torch.floor(torch.log2(expected.abs().clamp_min(tiny)))
    ulp = torch.pow(2.0, exponent - bits).clamp_min(tiny)
    err = (actual.double() - expected).abs()
    assert torch.all((err <= ulps * ulp) | (actual.double() == expected)), (
        f"max error {torch.max(err / ulp).item():.1f} ulps")


TYPES = [F32, F16]
COMBOS = list(itertools.product(TYPES, TYPES, TYPES))  # parameter, gradient, math


@pytest.mark.parametrize("mode", [0, 1])
@pytest.mark.parametrize("param, grad, math_type", COMBOS,
                         ids=[f"p{p}-g{g}-math{m}".replace("torch.float", "") for p, g, m in COMBOS])
def test_compute_matches_reference(param, grad, math_type, mode):
    # An element-wise tensor, an aligned multi-chunk tensor (vectorised), an
    # aligned one whose update terms start off the boundary, and a ragged one.
    sizes = [6, 2 * CHUNK + 8, 64, CHUNK + 5]
    lists = make_lists(sizes, param, grad, math_type, misaligned={(4, 2)})
    a = Args(4, math_type, beta1=[0.9, 0.8, 0.95, 0.5], beta2=[0.999, 0.99, 0.9, 0.95],
             bias_correction=[1, 0, 1, 2], step=3, eps=[1e-6, 1e-3, 1e-2, 1e-6],
             decay=[0.0, 0.01, 0.5, 0.1], grad_scale=4.0, grad_norm=400.0, clip_norm=50.0)
    grads_before = [g.clone() for g in lists[0]]
    params_before = [p.clone() for p in lists[1]]
    ref = reference(lists, a, mode)
    compute(lists, a, mode)
    for t, (m, v, u) in enumerate(ref):
        # fp32 results against float64: a few fp32 roundings (and the
        # cancellation of mode 0's decay term); fp16 results: the same
        # roundings as the kernel, to a unit in the last place.
        outputs = [(lists[2][t], round_to(m, param), F16 in (param, math_type)),
                   (lists[3][t], round_to(v, param), F16 in (param, math_type)),
                   (lists[4][t], u, math_type == F16)]
        for actual, expected, half_precision in outputs:
            if half_precision:
                assert_close_in(actual, expected, F16, ulps=1)
            else:
                torch.testing.assert_close(actual.double(), expected, rtol=1e-5, atol=1e-6)
        assert torch.equal(lists[0][t], grads_before[t])
        assert torch.equal(lists[1][t], params_before[t])
    if math_type == F16:
        # The emulated roundings are the kernel's: nearly every value agrees exactly.
        exact = sum(int((lists[4][t].double() == u).sum()) for t, (_, _, u) in enumerate(ref))
        assert exact >= 0.99 * sum(sizes)


def test_worked_example_fp32():
    lists = make_lists([8], F32, F32, F32)
    lists[0][0].fill_(0.5)
    lists[2][0].zero_()
    lists[3][0].zero_()
    compute(lists, Args(1, F32), mode=1)
    # The fp32 results, printed to as many decimals as given.
    for out, printed in [(lists[2][0], "0.05000001"), (lists[3][0], "0.00024999678"),
                         (lists[4][0], "0.99999797")]:
        decimals = len(printed.split(".")[1])
        assert {f"{x:.{decimals}f}" for x in out.tolist()} == {printed}


# (math type, grad_scale, grad_norm, clip_norm, the divisor the gradients see)
CLIPPING = [
    (F32, 2.0, 20.0, 5.0, np.float32(4.0000005)),   # q 10, r 0.49999994
    (F32, 2.0, 2.0, 5.0, np.float32(2.0)),          # below the threshold
    (F32, 2.0, float("nan"), 0.0, np.float32(2.0)),  # clipping off: norm not read
    (F32, 2.0, 20.0, -1.0, np.float32(2.0)),
    (F32, 2.0, 20.0, float("nan"), np.float32(2.0)),
    (F32, 2.0, float("nan"), 5.0, np.float32(2.0)),  # NaN ratio leaves the scale
    (F32, 2.0, float("inf"), 5.0, np.float32("inf")),
    (F32, 0.5, 40000.0, 1.0, np.float32(40000.0)),
    (F16, 0.5, 40000.0, 1.0, np.float32("inf")),    # q overflows fp16: r 0
]


@pytest.mark.parametrize("math_type, grad_scale, grad_norm, clip_norm, d", CLIPPING)
def test_gradient_divisor(math_type, grad_scale, grad_norm, clip_norm, d):
    # With beta1 0 the new first moment is the divided gradient itself.
    lists = make_lists([5], F32, F32, math_type)
    lists[0][0].copy_(torch.tensor([1.0, -3.0, 8.0, 0.25, float("inf")]))
    lists[2][0].fill_(7.0)
    compute(lists, Args(1, math_type, beta1=0.0, grad_scale=grad_scale, grad_norm=grad_norm,
                        clip_norm=clip_norm))
    mt = NP[math_type]
    g = lists[0][0].numpy().astype(mt).astype(np.float32)
    with np.errstate(all="ignore"):
        expected = (g / d).astype(mt).astype(np.float32)
    assert np.array_equal(lists[2][0].numpy(), expected, equal_nan=True)
    assert divisor(Args(1, math_type, grad_scale=grad_scale, grad_norm=grad_norm,
                        clip_norm=clip_norm), mt) == d


@pytest.mark.parametrize("bias_correction", [0, 2, -1])
def test_bias_correction_only_when_exactly_one(bias_correction):
    lists = make_lists([4], F32, F32, F32)
    ref = reference(lists, Args(1, F32, bias_correction=0, step=5), mode=1)
    compute(lists, Args(1, F32, bias_correction=bias_correction, step=5))
    torch.testing.assert_close(lists[4][0].double(), ref[0][2], rtol=2e-6, atol=1e-6)


def test_step_zero_with_bias_correction_gives_nan_update_terms():
    lists = make_lists([4, 4], F32, F32, F32)
    ref = reference(lists, Args(2, F32, bias_correction=0), mode=1)
    compute(lists, Args(2, F32, bias_correction=[1, 0], step=0))
    assert torch.isnan(lists[4][0]).all()
    assert torch.isfinite(lists[4][1]).all()
    torch.testing.assert_close(lists[2][0].double(), ref[0][0], rtol=2e-6, atol=1e-7)


@pytest.mark.parametrize("flag, runs", [(0, True), (1, False), (2, True)])
def test_noop_flag_one_stops_the_step(flag, runs):
    lists = make_lists([6, 8], F32, F32, F32)
    before = [[t.clone() for t in lst] for lst in lists]
    compute(lists, Args(2, F32), flag=torch.tensor([flag], dtype=torch.int32))
    changed = not all(torch.equal(x, y) for lst, blst in zip(lists, before) for x, y in zip(lst, blst))
    assert changed == runs


@pytest.mark.parametrize("mode", [0, 1])
def test_parameters_are_read_only_with_decay(mode):
    lists = make_lists([8, 8], F32, F32, F32)
    lists[1][0].fill_(float("nan"))
    lists[1][1].fill_(float("nan"))
    compute(lists, Args(2, F32, decay=[0.0, 0.1]), mode=mode)
    assert torch.isfinite(lists[4][0]).all()
    assert torch.isnan(lists[4][1]).all()


def test_math_type_fp16_rounds_fp32_moments():
    # beta1 = beta2 = 1 and zero gradients: the moments pass through fp16.
    lists = make_lists([4, 7], F32, F32, F16)
    for t in range(2):
        lists[0][t].zero_()
        lists[2][t].fill_(1.0001)
        lists[3][t].fill_(1.0001)
    compute(lists, Args(2, F16, beta1=1.0, beta2=1.0))
    for t in range(2):
        assert torch.all(lists[2][t] == 1.0) and torch.all(lists[3][t] == 1.0)


def test_per_tensor_entries_follow_list_positions(launch_log):
    # 44 positions with every fourth tensor empty: 33 tensors, two launches of
    # at most 30; each tensor must use the entries of its own position.
    sizes = [0 if t % 4 == 1 else 4 + t for t in range(44)]
    lists = make_lists(sizes, F16, F32, F32, seed=5)
    a = Args(44, F32, beta1=[0.5 + 0.01 * t for t in range(44)],
             beta2=[0.9 + 0.002 * t for t in range(44)], bias_correction=[t % 2 for t in range(44)],
             step=2, eps=[10.0 ** -(t % 4 + 2) for t in range(44)],
             decay=[0.02 * (t % 3) for t in range(44)])
    ref = reference(lists, a, mode=0)
    compute(lists, a, mode=0)
    for t, (m, v, u) in enumerate(ref):
        torch.testing.assert_close(lists[4][t].double(), u, rtol=2e-6, atol=1e-6)
    assert [r["grid"][0] for r in launch_log.records()] == [30, 3]


def test_chunk_size_not_a_multiple_of_four_gives_the_same_values():
    a = Args(2, F32, decay=0.1)
    first = make_lists([4096, 1000], F16, F32, F32, seed=2)
    second = make_lists([4096, 1000], F16, F32, F32, seed=2)
    compute(first, a, chunk=1024)  # vectorised
    compute(second, a, chunk=1022)  # element-wise
    for x, y in zip(itertools.chain(*first), itertools.chain(*second)):
        assert torch.equal(x, y)


# ---- errors -------------------------------------------------------------------------------


def _valid():
    return make_lists([6, 8, 12], F32, F16, F32), Args(3, F32)


def _call(lists, a, flag=None):
    compute(lists, a, flag=flag)


ERRORS = [
    ("four_lists", lambda l, a: l.pop(), r"^tensor_lists.size\(\) != depth"),
    ("empty_lists", lambda l, a: [x.clear() for x in l], r"^tensor_lists\[0\].size\(\) is not > 0"),
    ("empty_list_4", lambda l, a: l[4].clear(), r"^Size mismatch among tensor lists"),
    ("double_params", spoil_list(1, lambda x: [t.double() for t in x]),
     r"^\"lamb_stage_1\" not implemented for 'Double'"),
    ("bf16_grads", spoil_list(0, lambda x: [t.bfloat16() for t in x]),
     r"^\"lamb_stage_1\" not implemented for 'BFloat16'"),
    ("double_update_terms", spoil_list(4, lambda x: [t.double() for t in x]),
     r"^\"lamb_stage_1\" not implemented for 'Double'"),
    ("beta2_half", spoil_argument("beta2", torch.zeros(3, dtype=F16)),
     r"^expected scalar type Float but found Half"),
    ("spare_double", spoil_argument("spare", torch.zeros(1, dtype=torch.float64)),
     r"^expected scalar type Float but found Double"),
    ("step_int64", spoil_argument("step", torch.ones(1, dtype=torch.int64)),
     r"^expected scalar type Int but found Long"),
    ("not_contiguous", spoil_list(3, lambda x: [x[0], torch.zeros(16)[::2], x[2]]),
     r"^A tensor was not contiguous\."),
    ("mixed_moments", spoil_list(2, lambda x: [x[0], x[1].half(), x[2]]),
     r"element type \(Half\) differs from that of the first tensor of its list"),
    ("moments_of_other_type", spoil_list(3, lambda x: [t.half() for t in x]),
     r"^expected scalar type Float but found Half"),
    ("size_mismatch", spoil_list(4, lambda x: [x[0], x[1], torch.zeros(13)]), r"^Size mismatch$"),
    ("short_beta1", spoil_argument("beta1", torch.zeros(2)),
     r"^beta1 must hold at least 3 entries, got 2"),
    ("short_decay", spoil_argument("decay", torch.zeros(2)),
     r"^decay must hold at least 3 entries, got 2"),
    ("empty_grad_scale", spoil_argument("grad_scale", torch.zeros(0)),
     r"^grad_scale must hold at least 1 entry, got 0"),
    ("eps_elsewhere", spoil_argument("eps", torch.zeros(0, device="meta")),
     r"^eps must be on the same device as the tensor lists"),
    ("strided_bias_correction",
     spoil_argument("bias_correction", torch.ones(6, dtype=torch.int32)[::2]),
     r"^bias_correction must be contiguous"),
]


@pytest.mark.parametrize("name, spoil, message", ERRORS, ids=[e[0] for e in ERRORS])
def test_bad_arguments_are_refused_before_anything_runs(name, spoil, message, launch_log):
    lists, a = _valid()
    spoil(lists, a)
    with refused(message, [lists, a.tensors()], launch_log):
        _call(lists, a)


@pytest.mark.parametrize("flag, message", [
    (torch.zeros(1, dtype=torch.int64), r"^noop flag must be an int32 tensor, got Long"),
    (torch.zeros(0, dtype=torch.int32), r"^noop flag must have an element"),
])
def test_bad_noop_flag_is_refused(flag, message, launch_log):
    lists, a = _valid()
    with refused(message, [lists, a.tensors()], launch_log):
        _call(lists, a, flag=flag)


def test_element_types_are_examined_in_list_order_1_0_4():
    lists, a = _valid()
    lists[1] = [t.double() for t in lists[1]]
    lists[0] = [t.bfloat16() for t in lists[0]]
    with pytest.raises(RuntimeError, match="for 'Double'"):
        _call(lists, a)
    lists, a = _valid()
    lists[0] = [t.bfloat16() for t in lists[0]]
    lists[4] = [t.double() for t in lists[4]]
    with pytest.raises(RuntimeError, match="for 'BFloat16'"):
        _call(lists, a)
