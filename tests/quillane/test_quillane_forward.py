"""Layer norm and RMS norm forward (`quillane`): every instance against
float64 references, worked values, and how the weighted 16-bit outputs
round."""

import math
from fractions import Fraction

import numpy as np
import pytest
import torch

from .norms import (BF16, DOUBLE, FLOAT, FORWARD_TYPES, HALF, assert_close, forward,
                    make_inputs, reference, statistics_type, type_id)

# Every instance through the mixed-dtype entries, those with V = T also
# through the plain affine entries, and the plain entries without weights.
CASES = ([(tv, "mixed") for tv in FORWARD_TYPES]
         + [(tv, "affine") for tv in FORWARD_TYPES if tv[0] == tv[1]]
         + [(tv, "plain") for tv in FORWARD_TYPES if tv[0] == tv[1]])


@pytest.mark.parametrize("kind", ["ln", "rms"])
@pytest.mark.parametrize("tv,entry", CASES, ids=[f"{type_id(tv)}-{e}" for tv, e in CASES])
def test_forward_matches_float64(kind, tv, entry):
    t, v = tv
    shape, normalized = (2, 3, 5, 24), (5, 24)
    x, gamma, beta, _ = make_inputs(shape, normalized, t, v)
    weights = {} if entry == "plain" else {"gamma": gamma, "beta": beta}
    got = forward(kind, x, normalized, mixed=entry == "mixed", **weights)
    ref = reference(kind, x, normalized, **weights)

    u = statistics_type(t)
    assert got["out"].dtype == v and got["out"].shape == x.shape
    assert got["invvar"].dtype == u and got["invvar"].shape == (6,)
    assert_close(got["out"], ref["out"])
    assert_close(got["invvar"], ref["invvar"])
    if kind == "ln":
        assert got["mean"].dtype == u and got["mean"].shape == (6,)
        assert_close(got["mean"], ref["mean"])
    else:
        assert "mean" not in got


@pytest.mark.parametrize("dtype", [FLOAT, DOUBLE])
def test_worked_values(dtype):
    out, mean, invvar = forward("ln", torch.tensor([[1.0, 2.0, 3.0, 4.0]], dtype=dtype),
                                [4], eps=0.0).values()
    # population variance 1.25
    assert_close(mean, torch.tensor([2.5], dtype=DOUBLE))
    assert_close(invvar, torch.tensor([0.894427190999916], dtype=DOUBLE))
    assert_close(out, torch.tensor([[-1.3416407864998738, -0.4472135954999579,
                                     0.4472135954999579, 1.3416407864998738]], dtype=DOUBLE))

    out, invvar = forward("rms", torch.tensor([[3.0, 4.0]], dtype=dtype), [2],
                          eps=0.0).values()
    # mean square 12.5
    assert_close(invvar, torch.tensor([0.282842712474619], dtype=DOUBLE))
    assert_close(out, torch.tensor([[3 * 0.282842712474619, 4 * 0.282842712474619]],
                                    dtype=DOUBLE))


@pytest.mark.parametrize("dtype", [HALF, BF16, FLOAT, DOUBLE], ids=lambda d: str(d)[6:])
def test_degenerate_rows(dtype):
    eps = 0.25
    # a single element: variance 0, invvar 1/sqrt(eps), output beta
    x = torch.tensor([[3.0], [-7.0]], dtype=dtype)
    gamma, beta = torch.tensor([2.0], dtype=dtype), torch.tensor([0.5], dtype=dtype)
    out, mean, invvar = forward("ln", x, [1], gamma, beta, eps=eps).values()
    assert torch.equal(mean, x[:, 0].to(mean.dtype))
    # 1/sqrt(0.25) within the reciprocal square root's error (a GPU's rsqrt
    # need not give 2 exactly); the output is beta whatever it is.
    assert_close(invvar, torch.full((2,), 2.0, dtype=DOUBLE), dtype=invvar.dtype)
    assert torch.equal(out, torch.full((2, 1), 0.5, dtype=dtype))
    out, invvar = forward("rms", x, [1], gamma, eps=eps).values()
    assert_close(invvar, 1.0 / torch.sqrt(x[:, 0].double() ** 2 + eps), dtype=invvar.dtype)

    # a constant row with epsilon 0: infinite invvar, NaN output
    out, mean, invvar = forward("ln", torch.full((1, 6), 1.5, dtype=dtype), [6],
                                eps=0.0).values()
    assert mean.item() == 1.5 and math.isinf(invvar.item()) and out.isnan().all()

    # rows without elements: mean 0, invvar 0 / 0 = NaN, empty output
    out, mean, invvar = forward("ln", torch.empty((3, 0), dtype=dtype), [0]).values()
    assert out.shape == (3, 0) and torch.equal(mean, torch.zeros(3, dtype=mean.dtype))
    assert invvar.isnan().all()
    out, invvar = forward("rms", torch.empty((3, 0), dtype=dtype), [0]).values()
    assert out.shape == (3, 0) and invvar.shape == (3,) and invvar.isnan().all()


# ---- rounding of weighted 16-bit outputs ------------------------------------------

def _half(value):
    return np.float16(value)


def _round_to_half(exact):
    """A rational rounded once to the nearest fp16, ties to even."""
    h = np.float16(float(exact))
    candidates = [h, np.nextafter(h, np.float16(np.inf)), np.nextafter(h, np.float16(-np.inf))]
    return min(candidates, key=lambda c: (abs(Fraction(float(c)) - exact),
                                          int(np.array(c).view(np.uint16)) & 1))


def _double_rounding_trap(y):
    """(gamma, beta) for which gamma * y + beta lies just off a halfway point
    between two fp16 values, nearer than float's rounding can see: rounding the
    float result of an fmaf (or Half's product) to fp16 then goes the wrong way.
    None when y does not allow it."""
    if y == 0 or not np.isfinite(y) or abs(y) < 2.0**-14:
        return None
    m, e = math.frexp(abs(y))
    my, ey = int(m * 2048), e - 11  # |y| = my * 2^ey, my of 11 bits
    mg = round(2**21 / my)
    d = my * mg - 2**21
    if not (1024 <= mg <= 2047 and 0 < abs(d) < 256):
        return None
    gamma = math.copysign(mg * 2.0 ** (-21 - ey), y)  # gamma * y = 1 + d * 2^-21
    beta = 2048.0 if d > 0 else 2050.0  # the halfway point b + 1 rounds to even the wrong way
    return gamma, beta


def test_fp16_scale_and_shift_rounds_once():
    x = torch.randn(3, 256, generator=torch.Generator().manual_seed(3)).half()
    y = forward("ln", x, [256])["out"].numpy()  # the normalised values, as fp16
    gamma, beta = np.ones(256, np.float16), np.zeros(256, np.float16)
    traps = []
    for j in range(256):
        trap = _double_rounding_trap(float(y[0, j]))
        if trap is not None:
            gamma[j], beta[j] = trap
            traps.append(j)
    assert len(traps) > 20

    out = forward("ln", x, [256], torch.from_numpy(gamma), torch.from_numpy(beta))["out"]
    expected = np.array([[_round_to_half(Fraction(float(g)) * Fraction(float(v))
                                         + Fraction(float(b)))
                          for g, v, b in zip(gamma, row, beta)] for row in y])
    np.testing.assert_array_equal(out.numpy(), expected)

    # the trap bites: fmaf in float, or Half's product then sum, would differ
    g32, y32, b32 = gamma.astype(np.float32), y[0].astype(np.float32), beta.astype(np.float32)
    fmaf = (g32 * y32 + b32).astype(np.float16)  # the product is exact in float
    twice = ((g32 * y32).astype(np.float16).astype(np.float32) + b32).astype(np.float16)
    assert (fmaf[traps] != expected[0, traps]).all()
    assert (twice[traps] != expected[0, traps]).all()


@pytest.mark.parametrize("kind,dtype", [("ln", BF16), ("rms", HALF), ("rms", BF16)])
def test_weighted_16bit_output_rounding(kind, dtype):
    """bf16 layer norm: product and sum each rounded; RMS: one rounded product."""
    x, gamma, beta, _ = make_inputs((4, 96), (96,), dtype, dtype, seed=5)
    y = forward(kind, x, [96])["out"].float()
    got = forward(kind, x, [96], gamma, beta)["out"]
    product = (gamma.float() * y).to(dtype)
    expected = (product.float() + beta.float()).to(dtype) if kind == "ln" else product
    assert torch.equal(got, expected)
