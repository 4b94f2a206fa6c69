"""Layer norm and RMS norm backward (`quillane`): every instance against
float64 autograd, and the properties the gradients must have."""

import pytest
import torch

from .norms import (DOUBLE, FLOAT, HALF, LAYER_NORM_BACKWARD_TYPES, RMS_BACKWARD_TYPES,
                    assert_close, backward, check_forward_backward, forward, make_inputs,
                    type_id)

CASES = ([("ln", tv, True) for tv in LAYER_NORM_BACKWARD_TYPES]
         + [("ln", tv, False) for tv in LAYER_NORM_BACKWARD_TYPES if tv[0] == tv[1]]
         + [("rms", tv, True) for tv in RMS_BACKWARD_TYPES]
         + [("rms", tv, False) for tv in RMS_BACKWARD_TYPES if tv[0] == tv[1]])


@pytest.mark.parametrize("kind,tv,affine", CASES,
                         ids=[f"{k}-{type_id(tv)}-{'affine' if a else 'plain'}"
                              for k, tv, a in CASES])
def test_backward_matches_float64(kind, tv, affine):
    check_forward_backward(kind, (3, 7, 40), (7, 40), *tv, seed=1, affine=affine)


@pytest.mark.parametrize("kind", ["ln", "rms"])
@pytest.mark.parametrize("dtype", [HALF, FLOAT])
def test_plain_backward_is_affine_backward_with_unit_gamma(kind, dtype):
    x, _, _, dout = make_inputs((5, 70), (70,), dtype, dtype, seed=2)
    ones, zeros = torch.ones(70, dtype=dtype), torch.zeros(70, dtype=dtype)
    stats = forward(kind, x, [70])
    plain = backward(kind, dout, stats, x, [70])["grad_input"]
    affine = backward(kind, dout, stats, x, [70], ones, zeros)["grad_input"]
    assert torch.equal(plain, affine)


def test_layer_norm_input_gradient_rows_sum_to_zero():
    x, gamma, beta, dout = make_inputs((6, 300), (300,), FLOAT, FLOAT, seed=4)
    stats = forward("ln", x, [300], gamma, beta)
    grad_input = backward("ln", dout, stats, x, [300], gamma, beta)["grad_input"]
    assert grad_input.double().sum(1).abs().max() < 1e-4


@pytest.mark.parametrize("kind", ["ln", "rms"])
def test_epsilon_is_only_used_by_the_forward(kind):
    x, gamma, beta, dout = make_inputs((4, 65), (65,), FLOAT, FLOAT, seed=6)
    stats = forward(kind, x, [65], gamma, beta, eps=1e-2)
    first = backward(kind, dout, stats, x, [65], gamma, beta, eps=1e-2)
    other = backward(kind, dout, stats, x, [65], gamma, beta, eps=-3.0)
    for name in first:
        assert (first[name] is None and other[name] is None) or torch.equal(first[name],
                                                                             other[name])


def test_rms_weight_gradient_is_sum_of_dy_times_normalised_input():
    x, gamma, _, dout = make_inputs((9, 33), (33,), DOUBLE, DOUBLE, seed=7)
    stats = forward("rms", x, [33], gamma)
    grads = backward("rms", dout, stats, x, [33], gamma)
    assert set(k for k, g in grads.items() if g is not None) == {"grad_input", "grad_gamma"}
    expected = (dout * x * stats["invvar"][:, None]).sum(0)
    assert_close(grads["grad_gamma"], expected)


@pytest.mark.parametrize("kind", ["ln", "rms"])
def test_no_rows_gives_zero_weight_gradients(kind):
    x, gamma, beta, dout = make_inputs((0, 100), (100,), FLOAT, FLOAT)
    stats = forward(kind, x, [100], gamma, beta)
    assert stats["invvar"].shape == (0,)
    grads = backward(kind, dout, stats, x, [100], gamma, beta)
    assert grads["grad_input"].shape == (0, 100)
    assert torch.equal(grads["grad_gamma"], torch.zeros(100))
    if kind == "ln":
        assert torch.equal(grads["grad_beta"], torch.zeros(100))


@pytest.mark.parametrize("kind", ["ln", "rms"])
def test_empty_rows_give_empty_gradients(kind):
    x, gamma, beta, dout = make_inputs((4, 0), (0,), FLOAT, FLOAT)
    stats = forward(kind, x, [0], gamma, beta)
    grads = backward(kind, dout, stats, x, [0], gamma, beta)
    assert grads["grad_input"].shape == (4, 0) and grads["grad_gamma"].shape == (0,)
