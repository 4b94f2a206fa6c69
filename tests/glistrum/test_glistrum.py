"""Causal scaled softmax (`glistrum`): forward and backward against float64
references for every row-length class, exact zeros above the diagonal, the
in-place backward, launch geometry, and every argument error in the order the
checks run."""

import hiphost_testing as hip
import pytest
import torch

import glistrum
from tests.softmax_references import (DTYPES, ROW_LENGTHS, assert_backward_close,
                                      assert_backward_in_place,
                                      assert_backward_of_non_contiguous_grads,
                                      assert_backward_stays_inside_the_tensor,
                                      assert_backward_uses_the_scale_unrounded,
                                      assert_failed_launches_raise, assert_forward_close,
                                      batches_per_block, cpu, expect_error, internal_assert,
                                      kernel_name, meta, misaligned, own_message, rounded,
                                      softmax_backward_reference, softmax_reference,
                                      warp_width)

FRONTEND = "csrc/brevimor/scaled_upper_triang_masked_softmax.cpp"
LAUNCHER = "csrc/brevimor/scaled_upper_triang_masked_softmax_hip.hip"
KERNELS = "csrc/brevimor/scaled_masked_softmax.h"


def above_diagonal(seq_len):
    return torch.ones(seq_len, seq_len, dtype=torch.bool).triu(1)


def causal_logits(x, scale, rows=None):
    """What the softmax sees in query rows `rows` (all by default): x times
    the scale rounded to x's type up to the diagonal, -inf after; float64."""
    seq_len = x.shape[-1]
    rows = torch.arange(seq_len) if rows is None else rows
    scaled = x[:, rows].double() * rounded(scale, x.dtype)
    return scaled.masked_fill(torch.arange(seq_len) > rows[:, None], float("-inf"))


def sampled_rows(seq_len):
    """Query rows whose results are compared with the float64 reference: all
    of them up to 256, else the first and last 8 and every 29th between."""
    if seq_len <= 256:
        return torch.arange(seq_len)
    return torch.cat([torch.arange(8), torch.arange(8, seq_len - 8, 29),
                      torch.arange(seq_len - 8, seq_len)])


def assert_exact_zeros_above_diagonal(t):
    above = t.triu(1)
    assert (above == 0).all() and not above.signbit().any()


# ---- forward ----------------------------------------------------------------


@pytest.mark.parametrize("row_length", ROW_LENGTHS)
@pytest.mark.parametrize("dtype", DTYPES.values(), ids=DTYPES.keys())
def test_forward_matches_float64_reference(dtype, row_length):
    generator = torch.Generator().manual_seed(row_length)
    attn_batches = batches_per_block(row_length)
    x = (3 * torch.randn(attn_batches, row_length, row_length, generator=generator)).to(dtype)
    # Scores above the diagonal are never read.
    x.masked_fill_(above_diagonal(row_length), float("nan"))
    scale = 0.7

    y = glistrum.forward(x, scale)

    assert y.shape == x.shape and y.dtype == dtype and y.is_contiguous()
    rows = sampled_rows(row_length)
    assert_forward_close(y[:, rows], softmax_reference(causal_logits(x, scale, rows)))
    assert_exact_zeros_above_diagonal(y)
    assert (y[:, 0, 0] == 1).all()


@pytest.mark.parametrize("dtype", DTYPES.values(), ids=DTYPES.keys())
def test_forward_scale_is_rounded_to_the_element_type(dtype):
    # Last row [0, gap]: rounding 0.1 to the element type moves the small
    # probability by several units in its last place.
    gap = {torch.float16: 90.0, torch.bfloat16: 500.0}[dtype]
    x = torch.tensor([[0.0, 0.0], [0.0, gap]]).repeat(128, 1, 1).to(dtype)
    y = glistrum.forward(x, 0.1).double()[0, 1, 0]
    with_rounded = 1 / (1 + torch.exp(torch.tensor(gap * rounded(0.1, dtype), dtype=torch.float64)))
    with_exact = 1 / (1 + torch.exp(torch.tensor(gap * 0.1, dtype=torch.float64)))
    assert abs(y - with_rounded) < abs(y - with_exact) / 2


@pytest.mark.parametrize("row_length", [132, 256])
def test_misaligned_and_non_contiguous_tensors(row_length):
    generator = torch.Generator().manual_seed(4)
    x = misaligned(torch.randn(2, row_length, row_length, generator=generator).half())
    assert x.data_ptr() % 8 == 2
    y = glistrum.forward(x, 1.0)
    assert_forward_close(y, softmax_reference(causal_logits(x, 1.0)))
    xt = x.transpose(1, 2)
    assert_forward_close(glistrum.forward(xt, 1.0), softmax_reference(causal_logits(xt, 1.0)))

    grad = torch.randn(y.shape, generator=generator).half()
    assert_backward_in_place(glistrum.backward, misaligned(grad), misaligned(y))


@pytest.mark.parametrize("perturbed", [1, 2], indirect=True)
@pytest.mark.parametrize("row_length", [129, 130, 131, 1023])
def test_rows_of_lengths_not_multiple_of_4_stay_inside_the_row(perturbed, row_length):
    # The last group of four of such a row would reach into the next row
    # (blocks in shuffled order expose writes there) and, in the last row,
    # past the tensor (sentinels after the backward's gradient show it).
    generator = torch.Generator().manual_seed(perturbed)
    shape = (2, row_length, row_length)
    x = torch.randn(shape, generator=generator).half()
    y = glistrum.forward(x, 1.0)
    assert_forward_close(y, softmax_reference(causal_logits(x, 1.0)))
    assert_exact_zeros_above_diagonal(y)

    grad = torch.randn(shape, generator=generator).half()
    assert_backward_stays_inside_the_tensor(glistrum.backward, grad, y)


# ---- backward ---------------------------------------------------------------


@pytest.mark.parametrize("row_length", ROW_LENGTHS)
@pytest.mark.parametrize("dtype", DTYPES.values(), ids=DTYPES.keys())
def test_backward_matches_autograd_in_float64(dtype, row_length):
    generator = torch.Generator().manual_seed(row_length)
    attn_batches = batches_per_block(row_length)
    shape = (attn_batches, row_length, row_length)
    x = (2 * torch.randn(shape, generator=generator)).to(dtype)
    grad = torch.randn(shape, generator=generator).to(dtype)
    scale = 0.3
    rows = sampled_rows(row_length)
    # softmax_results: rounded from float32 (within one rounding of float64)
    y = torch.softmax(causal_logits(x, scale).float(), -1).to(dtype)
    reference, _ = softmax_backward_reference(causal_logits(x, scale, rows), grad[:, rows], scale)
    # Whatever the incoming gradient holds above the diagonal is not read.
    incoming = grad.masked_fill(above_diagonal(row_length), float("inf"))

    result = glistrum.backward(incoming, y, scale)

    assert result is incoming  # written in place
    assert_backward_close(result[:, rows], reference, grad[:, rows], y[:, rows], scale)
    assert_exact_zeros_above_diagonal(result)


def test_backward_into_contiguous_copy_of_transposed_grads():
    generator = torch.Generator().manual_seed(5)
    y = glistrum.forward(torch.randn(16, 16, 16, generator=generator).half(), 1.0)
    grad_t = torch.randn(16, 16, 16, generator=generator).half().transpose(1, 2)
    assert_backward_of_non_contiguous_grads(glistrum.backward, grad_t, y)


def test_backward_uses_the_scale_unrounded():
    generator = torch.Generator().manual_seed(2)
    y = glistrum.forward(torch.randn(2, 256, 256, generator=generator).half(), 1.0)
    grad = torch.randn(y.shape, generator=generator).half()
    assert_backward_uses_the_scale_unrounded(glistrum.backward, y, grad)


# ---- launch geometry ----------------------------------------------------------


@pytest.mark.parametrize("row_length", [1, 2, 3, 8, 16, 32, 64, 128, 129, 256, 1024])
def test_launch_geometry(launch_log, row_length):
    bpb = batches_per_block(row_length)
    attn_batches = 2 * bpb
    y = glistrum.forward(torch.zeros(attn_batches, row_length, row_length).bfloat16(), 1.0)
    glistrum.backward(torch.ones_like(y), y, 1.0)

    forward, backward = launch_log.records()
    width = warp_width(row_length)
    assert kernel_name(forward) == "scaled_upper_triang_masked_softmax_warp_forward"
    assert kernel_name(backward) == "scaled_upper_triang_masked_softmax_warp_backward"
    for record in (forward, backward):
        assert record["block"] == (width, 128 // width, 1)
        assert record["grid"] == (row_length, attn_batches // bpb, 1)
        assert record["shared_bytes"] == 0 and record["stream"] == 0
        assert not record["cooperative"] and record["status"] == hip.hipSuccess


@pytest.mark.parametrize("shape", [(0, 16, 16), (4, 0, 0)], ids=["no batches", "no keys"])
def test_empty_shapes_launch_nothing(launch_log, faults, shape):
    y = glistrum.forward(torch.zeros(shape).half(), 1.0)
    assert y.shape == shape
    assert glistrum.backward(torch.zeros(shape).half(), y, 1.0).shape == shape
    assert launch_log.records() == []
    assert faults.get_last_error() == hip.hipSuccess


def test_failed_launch_raises_and_leaves_grads_untouched(faults):
    x = torch.randn(16, 16, 16).half()
    assert_failed_launches_raise(faults, lambda: glistrum.forward(x, 1.0), glistrum.backward)


# ---- argument errors ----------------------------------------------------------


TOO_LARGE = "is too large: the softmax kernels index at most 2147483647 elements"

# Each step passes every check before its own (and may fail later ones).
FORWARD_CHECKS = [
    (meta(24, 2049, 5, 1), internal_assert("input.dim() == 3", FRONTEND, "expected 3D tensor")),
    (meta(24, 2049, 5, dtype=torch.float32),
     internal_assert("(input.scalar_type() == at::ScalarType::Half) || "
                     "(input.scalar_type() == at::ScalarType::BFloat16)", FRONTEND,
                     "Only fp16 and bf16 are supported")),
    (meta(24, 2049, 5), own_message("input must be a CUDA tensor")),
    (cpu(24, 2049, 5), internal_assert("seq_len <= 2048", LAUNCHER)),
    (cpu(24, 16, 5), internal_assert("input.size(1) == input.size(2)", LAUNCHER)),
    (cpu(1, 2048, 2048).expand(512, 2048, 2048),
     own_message(f"input of sizes [512, 2048, 2048] {TOO_LARGE}")),
    (cpu(1, 0, 0).expand(2**31, 0, 0), own_message(f"input of sizes [{2**31}, 0, 0] {TOO_LARGE}")),
    (cpu(24, 16, 16), internal_assert("attn_batches % batches_per_block == 0", KERNELS)),
]


@pytest.mark.parametrize("step", range(len(FORWARD_CHECKS)))
def test_forward_errors_in_order(launch_log, step):
    x, pattern = FORWARD_CHECKS[step]
    untouched = [x] if x.device.type == "cpu" and x.is_contiguous() else []
    expect_error(lambda: glistrum.forward(x, 1.0), pattern, untouched)
    assert launch_log.records() == []


def test_forward_accepts_shapes_after_the_last_check():
    assert glistrum.forward(cpu(32, 16, 16), 1.0).shape == (32, 16, 16)


BACKWARD_CHECKS = [
    (meta(24, 16, 5, 1), meta(24, 16), internal_assert("output_grads.dim() == 3", FRONTEND,
                                                       "expected 3D tensor")),
    (meta(24, 16, 5, dtype=torch.float32), meta(24, 16),
     internal_assert("softmax_results.dim() == 3", FRONTEND, "expected 3D tensor")),
    (meta(24, 16, 5, dtype=torch.float32), meta(24, 16, 4, dtype=torch.float32),
     internal_assert("(output_grads.scalar_type() == at::ScalarType::Half) || "
                     "(output_grads.scalar_type() == at::ScalarType::BFloat16)", FRONTEND,
                     "Only fp16 and bf16 are supported")),
    (meta(24, 16, 5), meta(24, 16, 4, dtype=torch.float32),
     internal_assert("(softmax_results.scalar_type() == at::ScalarType::Half) || "
                     "(softmax_results.scalar_type() == at::ScalarType::BFloat16)", FRONTEND,
                     "Only fp16 and bf16 are supported")),
    (meta(24, 16, 5), meta(24, 16, 4, dtype=torch.bfloat16),
     own_message("output_grads must be a CUDA tensor")),
    (cpu(24, 16, 5), meta(24, 16, 4, dtype=torch.bfloat16),
     own_message("softmax_results must be a CUDA tensor")),
    (cpu(24, 16, 5), cpu(24, 16, 4, dtype=torch.bfloat16),
     own_message("softmax_results must have the sizes of output_grads, "
                 "got [24, 16, 4] and [24, 16, 5]")),
    (cpu(24, 16, 5), cpu(24, 16, 5, dtype=torch.bfloat16),
     own_message("softmax_results must have the element type of output_grads, "
                 "got BFloat16 and Half")),
    (cpu(24, 16, 5), cpu(24, 16, 5),
     internal_assert("output_grads.size(1) == output_grads.size(2)", LAUNCHER)),
    (cpu(1, 2048, 2048).expand(512, 2048, 2048), cpu(1, 2048, 2048).expand(512, 2048, 2048),
     own_message(f"output_grads of sizes [512, 2048, 2048] {TOO_LARGE}")),
    (cpu(2, 2049, 2049), cpu(2, 2049, 2049),
     internal_assert("softmax_elements >= 0 && softmax_elements <= 2048", KERNELS)),
    (cpu(24, 16, 16), cpu(24, 16, 16),
     internal_assert("attn_batches % batches_per_block == 0", KERNELS)),
]


@pytest.mark.parametrize("step", range(len(BACKWARD_CHECKS)))
def test_backward_errors_in_order(launch_log, step):
    grads, results, pattern = BACKWARD_CHECKS[step]
    if grads.device.type == "cpu" and grads.is_contiguous():
        grads = torch.randn(grads.shape).to(grads.dtype)
    untouched = [grads] if grads.device.type == "cpu" and grads.is_contiguous() else []
    expect_error(lambda: glistrum.backward(grads, results, 1.0), pattern, untouched)
    assert launch_log.records() == []


def test_backward_accepts_shapes_after_the_last_check():
    y = glistrum.forward(cpu(32, 16, 16), 1.0)
    assert glistrum.backward(torch.ones_like(y), y, 1.0).shape == (32, 16, 16)


# ---- bindings -------------------------------------------------------------------


def test_docstrings_and_positional_arguments():
    for name, doc in [("forward", "Self Multihead Attention scaled, time masked softmax -- Forward."),
                      ("backward", "Self Multihead Attention scaled, time masked softmax -- Backward.")]:
        assert getattr(glistrum, name).__doc__.strip().endswith("\n" + doc)
    assert not hasattr(glistrum, "get_batch_per_block")
    with pytest.raises(TypeError):
        glistrum.forward(input=cpu(32, 16, 16), scale_factor=1.0)
