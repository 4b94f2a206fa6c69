"""Shared pieces of the quillane tests: element-type combinations, float64
references (PyTorch's layer norm and an RMS formula, autograd for the
gradients), tolerances, and calls of the module's entry points."""

import math

import torch

import quillane

HALF, BF16, FLOAT, DOUBLE = torch.float16, torch.bfloat16, torch.float32, torch.float64
NAMES = {HALF: "half", BF16: "bf16", FLOAT: "float", DOUBLE: "double"}

# (input type T, output / weight type V) of every forward instance; the
# layer-norm backward has no double input.
FORWARD_TYPES = [(HALF, HALF), (BF16, BF16), (FLOAT, FLOAT), (FLOAT, HALF), (FLOAT, BF16),
                 (DOUBLE, DOUBLE), (DOUBLE, FLOAT), (DOUBLE, HALF), (DOUBLE, BF16)]
RMS_BACKWARD_TYPES = FORWARD_TYPES
LAYER_NORM_BACKWARD_TYPES = [tv for tv in FORWARD_TYPES if tv[0] != DOUBLE]


def type_id(tv):
    return "-".join(NAMES[t] for t in tv)


def statistics_type(t):
    return DOUBLE if t == DOUBLE else FLOAT


# Absolute and relative tolerance for values of O(1) rounded to each type
# (a few units of the type's rounding, plus float accumulation).
TOLERANCE = {HALF: 2.0**-9, BF16: 2.0**-6, FLOAT: 2e-6, DOUBLE: 1e-12}


def assert_close(actual, expected, dtype=None, scale=1.0):
    tol = TOLERANCE[dtype or actual.dtype] * scale
    torch.testing.assert_close(actual.double(), expected.double(), rtol=tol, atol=tol,
                               equal_nan=True)


def gradient_scale(name, stats, n1):
    """Error scale of a gradient relative to O(1) values: the input gradient
    is a difference of terms of the size of invvar, the weight gradients are
    sums over n1 rows."""
    if name == "grad_input":
        invvar = stats["invvar"].double().abs()
        return max(1.0, invvar.max().item()) if invvar.numel() else 1.0
    return max(1.0, math.sqrt(n1))


def make_inputs(shape, normalized_shape, t, v, seed=0):
    """Input of type t, weights and an incoming gradient of type v, the
    weights near 1 so that outputs stay of the inputs' magnitude."""
    g = torch.Generator().manual_seed(seed)
    x = torch.randn(shape, generator=g, dtype=DOUBLE).to(t)
    gamma = (0.5 + torch.rand(normalized_shape, generator=g, dtype=DOUBLE)).to(v)
    beta = (0.5 * torch.randn(normalized_shape, generator=g, dtype=DOUBLE)).to(v)
    dout = torch.randn(shape, generator=g, dtype=DOUBLE).to(v)
    return x, gamma, beta, dout


def _rows(x, normalized_shape):
    return x.reshape(-1, math.prod(normalized_shape))


def reference(kind, x, normalized_shape, gamma=None, beta=None, eps=1e-5, dout=None):
    """float64 forward (and, given dout, backward) of layer norm ("ln") or RMS
    norm ("rms") on the very values the module sees."""
    x64 = x.double().requires_grad_(dout is not None)
    g64 = None if gamma is None else gamma.double().requires_grad_(dout is not None)
    b64 = None if beta is None or kind == "rms" else beta.double().requires_grad_(
        dout is not None)
    rows = _rows(x64.detach(), normalized_shape)
    if kind == "ln":
        out = torch.nn.functional.layer_norm(x64, normalized_shape, g64, b64, eps)
        mean = rows.mean(1)
        invvar = 1.0 / torch.sqrt(rows.var(1, unbiased=False) + eps)
    else:
        dims = tuple(range(-len(normalized_shape), 0))
        inv = torch.rsqrt((x64 * x64).mean(dim=dims, keepdim=True) + eps)
        out = x64 * inv if g64 is None else x64 * inv * g64
        mean = None
        invvar = 1.0 / torch.sqrt((rows * rows).mean(1) + eps)
    result = {"out": out.detach(), "mean": mean, "invvar": invvar}
    if dout is not None:
        out.backward(dout.double())
        result["grad_input"] = x64.grad
        result["grad_gamma"] = None if g64 is None else g64.grad
        result["grad_beta"] = None if b64 is None else b64.grad
    return result


def forward(kind, x, normalized_shape, gamma=None, beta=None, eps=1e-5, mixed=False):
    """The module's forward: {"out", "mean" (layer norm only), "invvar"}."""
    shape = list(normalized_shape)
    if kind == "ln":
        if gamma is None:
            out, mean, invvar = quillane.forward(x, shape, eps)
        else:
            entry = quillane.forward_affine_mixed_dtypes if mixed else quillane.forward_affine
            out, mean, invvar = entry(x, shape, gamma, beta, eps)
        return {"out": out, "mean": mean, "invvar": invvar}
    if gamma is None:
        out, invvar = quillane.rms_forward(x, shape, eps)
    else:
        entry = quillane.rms_forward_affine_mixed_dtypes if mixed else quillane.rms_forward_affine
        out, invvar = entry(x, shape, gamma, eps)
    return {"out": out, "invvar": invvar}


def backward(kind, dout, stats, x, normalized_shape, gamma=None, beta=None, eps=1e-5):
    """The module's backward: {"grad_input", "grad_gamma", "grad_beta"}."""
    shape = list(normalized_shape)
    grads = {"grad_gamma": None, "grad_beta": None}
    if kind == "ln":
        if gamma is None:
            grads["grad_input"] = quillane.backward(dout, stats["mean"], stats["invvar"], x,
                                                    shape, eps)
        else:
            grads["grad_input"], grads["grad_gamma"], grads["grad_beta"] = \
                quillane.backward_affine(dout, stats["mean"], stats["invvar"], x, shape,
                                         gamma, beta, eps)
    elif gamma is None:
        grads["grad_input"] = quillane.rms_backward(dout, stats["invvar"], x, shape, eps)
    else:
        grads["grad_input"], grads["grad_gamma"] = quillane.rms_backward_affine(
            dout, stats["invvar"], x, shape, gamma, eps)
    return grads


def check_forward_backward(kind, shape, normalized, t, v=None, seed=0, affine=True):
    """Forward and backward of one instance against the float64 reference."""
    v = v or t
    x, gamma, beta, dout = make_inputs(shape, normalized, t, v, seed=seed)
    if not affine:
        gamma = beta = None
    stats = forward(kind, x, normalized, gamma, beta, mixed=True)
    grads = backward(kind, dout, stats, x, normalized, gamma, beta)
    ref = reference(kind, x, normalized, gamma, beta, dout=dout)

    n1 = math.prod(shape[:len(shape) - len(normalized)])
    assert stats["out"].dtype == v and stats["out"].shape == x.shape
    assert_close(stats["out"], ref["out"])
    for name in ("invvar", "mean"):
        if name in stats:
            assert stats[name].dtype == statistics_type(t) and stats[name].shape == (n1,)
            assert_close(stats[name], ref[name])
    assert grads["grad_input"].dtype == t and grads["grad_input"].shape == x.shape
    for name in ("grad_input", "grad_gamma", "grad_beta"):
        if ref[name] is None:
            assert grads[name] is None
            continue
        if name != "grad_input":
            assert grads[name].dtype == v and grads[name].shape == tuple(normalized)
        assert_close(grads[name], ref[name], scale=gradient_scale(name, stats, n1))
