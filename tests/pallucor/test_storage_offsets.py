"""Tensors that start off the kernels' vector boundary (contiguous views a few
elements into their storage): each is read from an aligned copy, so the
results equal those of aligned tensors and the caller's tensors stay as they
were."""

import pytest
import torch

import pallucor
from tests.pallucor.configs import bwd_config, fwd_config, make_inputs
from tests.storage_offsets import OFFSETS, assert_offset_call_matches_aligned, offset_view

EPS = 1e-5


def statistics(x):
    xd = x.double()
    return xd.mean(1).float(), (1 / torch.sqrt(xd.var(1, unbiased=False) + EPS)).float()


def test_forward_of_a_view_one_element_in():
    x = torch.randn(3 * 768 + 1)[1:].view(3, 768)
    gamma, beta = torch.ones(768), torch.zeros(768)
    before = x.clone()
    z, mu, rsigma = pallucor.ln_fwd(x, gamma, beta, EPS)
    expected = pallucor.ln_fwd(x.clone(), gamma, beta, EPS)
    for got, want in zip((z, mu, rsigma), expected):
        assert torch.equal(got, want)
    assert torch.equal(x, before)


def test_backward_of_a_view_one_element_in():
    x = torch.randn(3, 768)
    dz = torch.randn(3 * 768 + 1)[1:].view(3, 768)
    before = dz.clone()
    got = pallucor.ln_bwd(dz, x, x.mean(1), torch.ones(3), torch.ones(768))
    expected = pallucor.ln_bwd(dz.clone(), x, x.mean(1), torch.ones(3), torch.ones(768))
    for g, e in zip(got, expected):
        assert torch.equal(g, e)
    assert torch.equal(dz, before)


# Vectors of 16 bytes (fp32 and fp16 input), 8 bytes of fp16 weights beside
# fp32 input, and a configuration of 4-byte vectors; one of rows shared by
# several CTAs.
FWD_CASES = [(768, "fp32"), (768, "fp16"), (768, "mixed"), (3840, "fp16"), (10240, "fp32")]
BWD_CASES = [(768, "fp32"), (1536, "fp16"), (768, "mixed"), (8192, "fp32")]


def forward_entry(hidden, types):
    x, gamma, beta, _ = make_inputs(fwd_config(hidden, types), rows=3)
    return pallucor.ln_fwd, (x, gamma, beta, EPS)


def backward_entry(hidden, types):
    x, gamma, _, dz = make_inputs(bwd_config(hidden, types), rows=3)
    mu, rsigma = statistics(x)
    return pallucor.ln_bwd, (dz, x, mu, rsigma, gamma)


ENTRIES = {f"ln_fwd-{h}-{t}": (forward_entry, h, t) for h, t in FWD_CASES}
ENTRIES.update({f"ln_bwd-{h}-{t}": (backward_entry, h, t) for h, t in BWD_CASES})


@pytest.mark.parametrize("k", OFFSETS)
@pytest.mark.parametrize("entry", list(ENTRIES))
def test_storage_offsets(entry, k):
    make, hidden, types = ENTRIES[entry]
    call, args = make(hidden, types)
    assert_offset_call_matches_aligned(call, args, k)


@pytest.mark.parametrize("name", ["x", "gamma", "beta"])
def test_forward_with_one_tensor_off_its_boundary(name):
    x, gamma, beta, _ = make_inputs(fwd_config(768, "fp16"), rows=2)
    args = {"x": x, "gamma": gamma, "beta": beta}
    expected = pallucor.ln_fwd(x, gamma, beta, EPS)
    args[name] = offset_view(args[name], 1)
    got = pallucor.ln_fwd(args["x"], args["gamma"], args["beta"], EPS)
    for g, e in zip(got, expected):
        assert torch.equal(g, e)
