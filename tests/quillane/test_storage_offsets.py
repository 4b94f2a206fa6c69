"""Every entry point of quillane on tensors a few elements into their
storage: what aligned tensors give (fp16 rows, read in aligned pairs after a
first element of their own where they start off a 4-byte boundary, sum in
another order: within a rounding of their type)."""

import pytest
import torch

import quillane
from tests.quillane.norms import BF16, DOUBLE, FLOAT, HALF, TOLERANCE, make_inputs
from tests.storage_offsets import OFFSETS, assert_offset_call_matches_aligned

SHAPE, NORMALIZED = (3, 5, 24), [5, 24]
EPS = 1e-5


def statistics(kind, x):
    """What the forward saves, from float64: layer norm (mean, invvar), RMS norm (invvar,)."""
    xd = x.double().reshape(SHAPE[0], -1)
    stats_type = DOUBLE if x.dtype == DOUBLE else FLOAT
    if kind == "ln":
        invvar = 1 / torch.sqrt(xd.var(1, unbiased=False) + EPS)
        return xd.mean(1).to(stats_type), invvar.to(stats_type)
    return ((1 / torch.sqrt((xd * xd).mean(1) + EPS)).to(stats_type),)


def entry(name, t, v):
    x, gamma, beta, dout = make_inputs(SHAPE, NORMALIZED, t, v)
    calls = {
        "forward": (quillane.forward, (x, NORMALIZED, EPS)),
        "forward_affine": (quillane.forward_affine, (x, NORMALIZED, gamma, beta, EPS)),
        "forward_affine_mixed_dtypes": (quillane.forward_affine_mixed_dtypes,
                                        (x, NORMALIZED, gamma, beta, EPS)),
        "rms_forward": (quillane.rms_forward, (x, NORMALIZED, EPS)),
        "rms_forward_affine": (quillane.rms_forward_affine, (x, NORMALIZED, gamma, EPS)),
        "rms_forward_affine_mixed_dtypes": (quillane.rms_forward_affine_mixed_dtypes,
                                            (x, NORMALIZED, gamma, EPS)),
        "backward": (quillane.backward, (dout, *statistics("ln", x), x, NORMALIZED, EPS)),
        "backward_affine": (quillane.backward_affine,
                            (dout, *statistics("ln", x), x, NORMALIZED, gamma, beta, EPS)),
        "rms_backward": (quillane.rms_backward, (dout, *statistics("rms", x), x, NORMALIZED, EPS)),
        "rms_backward_affine": (quillane.rms_backward_affine,
                                (dout, *statistics("rms", x), x, NORMALIZED, gamma, EPS)),
    }
    return calls[name]


PLAIN = ["forward", "rms_forward", "backward", "rms_backward"]
AFFINE = ["forward_affine", "rms_forward_affine", "backward_affine", "rms_backward_affine"]
MIXED = ["forward_affine_mixed_dtypes", "rms_forward_affine_mixed_dtypes"]
CASES = ([(n, (FLOAT, FLOAT)) for n in PLAIN + AFFINE] + [(n, (HALF, HALF)) for n in PLAIN + AFFINE]
         + [(n, (BF16, BF16)) for n in AFFINE] + [(n, (FLOAT, HALF)) for n in MIXED + AFFINE[2:]]
         + [(n, (DOUBLE, BF16)) for n in MIXED])


@pytest.mark.parametrize("k", OFFSETS)
@pytest.mark.parametrize("name, types", CASES,
                         ids=[f"{n}-{t}-{v}".replace("torch.", "") for n, (t, v) in CASES])
def test_storage_offsets(name, types, k):
    call, args = entry(name, *types)
    tol = 0.0 if types[0] != HALF else 4 * TOLERANCE[HALF]
    assert_offset_call_matches_aligned(call, args, k, rtol=tol, atol=tol)
