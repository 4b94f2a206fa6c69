"""Explicit-mask scaled softmax (`fennox`): forward and backward against
float64 references for every row-length class, mask semantics, the in-place
backward, launch geometry, and every argument error in the order the checks
run."""

import hiphost_testing as hip
import pytest
import torch

import fennox
from tests.softmax_references import (DTYPES, ROW_LENGTHS, assert_backward_close,
                                      assert_backward_in_place,
                                      assert_backward_of_non_contiguous_grads,
                                      assert_backward_stays_inside_the_tensor,
                                      assert_backward_uses_the_scale_unrounded,
                                      assert_failed_launches_raise, assert_forward_close,
                                      batches_per_block, cpu, expect_error, internal_assert,
                                      kernel_name, meta, misaligned, own_message, rounded,
                                      softmax_backward_of, softmax_backward_reference,
                                      softmax_reference, warp_width)

FRONTEND = "csrc/brevimor/scaled_masked_softmax.cpp"
LAUNCHER = "csrc/brevimor/scaled_masked_softmax_hip.hip"
KERNELS = "csrc/brevimor/scaled_masked_softmax.h"
MASKED = -10000.0


def random_mask(shape, generator, masked_fraction=0.3):
    """Bytes of which about masked_fraction are 1 (masked); the rest are 0, 2
    or 255, which all keep their score."""
    draw = torch.rand(shape, generator=generator)
    keep = torch.tensor([0, 2, 255], dtype=torch.uint8)[torch.randint(0, 3, shape, generator=generator)]
    return torch.where(draw < masked_fraction, torch.ones((), dtype=torch.uint8), keep)


def masked_logits(x, mask, scale):
    """What the kernel feeds to the softmax: -10000 where the mask byte is 1
    (unscaled), else x times the scale rounded to x's type; float64."""
    scaled = x.double() * rounded(scale, x.dtype)
    return torch.where(mask == 1, torch.full((), MASKED, dtype=torch.float64), scaled)


# ---- forward ----------------------------------------------------------------


@pytest.mark.parametrize("row_length", ROW_LENGTHS)
@pytest.mark.parametrize("dtype", DTYPES.values(), ids=DTYPES.keys())
def test_forward_matches_float64_reference(dtype, row_length):
    generator = torch.Generator().manual_seed(row_length)
    batches, heads = 2, 3
    query = 2 * batches_per_block(row_length)
    x = (3 * torch.randn(batches, heads, query, row_length, generator=generator)).to(dtype)
    mask = random_mask((batches, 1, query, row_length), generator)
    # Masked scores are never read as numbers.
    x.masked_fill_(mask == 1, float("nan"))
    scale = 0.7

    y = fennox.forward(x, mask, scale)

    assert y.shape == x.shape and y.dtype == dtype and y.is_contiguous()
    reference = softmax_reference(masked_logits(x, mask, scale))
    assert_forward_close(y, reference)
    partly_masked = (mask != 1).any(-1, keepdim=True).expand_as(mask)
    masked = (mask == 1) & partly_masked
    assert (y.masked_select(masked.expand_as(y)) == 0).all()


@pytest.mark.parametrize("row_length", [5, 64, 128, 130, 512])
def test_one_mask_plane_serves_every_batch_entry(row_length):
    generator = torch.Generator().manual_seed(7)
    batches, heads, query = 4, 2, batches_per_block(row_length)
    x = torch.randn(batches, heads, query, row_length, generator=generator).half()
    mask = random_mask((1, 1, query, row_length), generator)

    y = fennox.forward(x, mask, 1.0)

    assert_forward_close(y, softmax_reference(masked_logits(x, mask.expand(batches, 1, -1, -1), 1.0)))


def test_mask_bytes_and_masked_rows():
    # 2 and 255 keep their score, only 1 masks; bool True masks.  Rows of 4
    # are handled 64 to a block: the four rows repeat 16 times.
    x = torch.tensor([0.0, 1.0, 2.0, 3.0]).repeat(1, 1, 64, 1).half()
    rows = torch.tensor([[0, 1, 2, 255],   # one score masked
                         [1, 1, 1, 1],     # fully masked: uniform 1/4
                         [2, 255, 0, 2],   # nothing masked
                         [1, 0, 1, 1]],    # one score kept
                        dtype=torch.uint8)
    mask = rows.repeat(16, 1).view(1, 1, 64, 4)

    y = fennox.forward(x, mask, 1.0)

    expected = torch.stack([
        torch.softmax(torch.tensor([0.0, MASKED, 2.0, 3.0], dtype=torch.float64), 0),
        torch.full((4,), 0.25, dtype=torch.float64),
        torch.softmax(torch.tensor([0.0, 1.0, 2.0, 3.0], dtype=torch.float64), 0),
        torch.tensor([0.0, 1.0, 0.0, 0.0], dtype=torch.float64),
    ]).repeat(16, 1).view(1, 1, 64, 4)
    assert_forward_close(y, expected)
    assert y[0, 0, 1].eq(0.25).all() and y[0, 0, 3].tolist() == [0.0, 1.0, 0.0, 0.0]
    assert torch.equal(fennox.forward(x, mask == 1, 1.0), y)


@pytest.mark.parametrize("row_length", [1, 3, 200])
def test_fully_masked_rows_and_zero_scale_are_uniform(row_length):
    query = batches_per_block(row_length)
    x = torch.randn(1, 2, query, row_length).bfloat16()
    ones = torch.ones(1, 1, query, row_length, dtype=torch.uint8)
    zeros = torch.zeros_like(ones)
    uniform = torch.full_like(x, 1.0 / row_length)
    assert torch.equal(fennox.forward(x, ones, 1.0), uniform)
    assert torch.equal(fennox.forward(x, zeros, 0.0), uniform)


# A logit gap of `gap` * scale: large enough that rounding the scale to the
# element type moves the small probability by several units in its last place.
@pytest.mark.parametrize("dtype,gap", [(torch.float16, 90.0), (torch.bfloat16, 500.0)],
                         ids=["fp16", "bf16"])
def test_forward_scale_is_rounded_to_the_element_type(dtype, gap):
    scale = 0.1
    assert rounded(scale, dtype) == {torch.float16: 0.0999755859375,
                                     torch.bfloat16: 0.10009765625}[dtype]
    x = torch.tensor([0.0, gap]).repeat(1, 1, 128, 1).to(dtype)
    mask = torch.zeros(1, 1, 128, 2, dtype=torch.uint8)

    y = fennox.forward(x, mask, scale).double()[0, 0, 0, 0]

    with_rounded = 1 / (1 + torch.exp(torch.tensor(gap * rounded(scale, dtype), dtype=torch.float64)))
    with_exact = 1 / (1 + torch.exp(torch.tensor(gap * scale, dtype=torch.float64)))
    assert abs(y - with_rounded) < abs(y - with_exact) / 2


@pytest.mark.parametrize("row_length", [132, 256, 1024])
def test_misaligned_and_non_contiguous_tensors(row_length):
    # Groups of four cannot move in one access from misaligned rows; the
    # elements move one by one.
    generator = torch.Generator().manual_seed(3)
    x = misaligned(torch.randn(2, 2, 4, row_length, generator=generator).half())
    mask = misaligned(random_mask((1, 1, 4, row_length), generator))
    assert x.data_ptr() % 8 == 2 and mask.data_ptr() % 4 == 1
    y = fennox.forward(x, mask, 1.0)
    assert_forward_close(y, softmax_reference(masked_logits(x, mask, 1.0)))

    xt = torch.randn(2, 2, row_length, 4, generator=generator).half().transpose(2, 3)
    mask_t = random_mask((1, 1, row_length, 4), generator).transpose(2, 3)
    assert_forward_close(fennox.forward(xt, mask_t, 1.0),
                         softmax_reference(masked_logits(xt, mask_t, 1.0)))

    grad = torch.randn(y.shape, generator=generator).half()
    assert_backward_in_place(fennox.backward, misaligned(grad), misaligned(y))


@pytest.mark.parametrize("perturbed", [1, 2], indirect=True)
@pytest.mark.parametrize("row_length", [129, 130, 131, 1023, 2047])
def test_rows_of_lengths_not_multiple_of_4_stay_inside_the_row(perturbed, row_length):
    # The last group of four of such a row would reach into the next row
    # (blocks in shuffled order expose writes there) and, in the last row,
    # past the tensor (sentinels after the backward's gradient show it).
    generator = torch.Generator().manual_seed(perturbed)
    shape = (1, 3, 4, row_length)
    x = torch.randn(shape, generator=generator).half()
    mask = random_mask((1, 1, 4, row_length), generator)
    y = fennox.forward(x, mask, 1.0)
    assert_forward_close(y, softmax_reference(masked_logits(x, mask, 1.0)))

    grad = torch.randn(shape, generator=generator).half()
    assert_backward_stays_inside_the_tensor(fennox.backward, grad, y)


# ---- backward ---------------------------------------------------------------


@pytest.mark.parametrize("row_length", ROW_LENGTHS)
@pytest.mark.parametrize("dtype", DTYPES.values(), ids=DTYPES.keys())
def test_backward_matches_autograd_in_float64(dtype, row_length):
    # 15 rows: a partly filled last block and, for rows of up to 128, a warp
    # with one row.
    generator = torch.Generator().manual_seed(row_length)
    shape = (1, 3, 5, row_length)
    x = (2 * torch.randn(shape, generator=generator)).to(dtype)
    mask = random_mask((1, 1, 5, row_length), generator)
    grad = torch.randn(shape, generator=generator).to(dtype)
    scale = 0.3
    reference, y = softmax_backward_reference(masked_logits(x, mask, scale), grad, scale)
    softmax_results = y.to(dtype)
    incoming = grad.clone()

    result = fennox.backward(incoming, softmax_results, scale)

    assert result is incoming  # written in place
    assert_backward_close(result, reference, grad, softmax_results, scale)


@pytest.mark.parametrize("dtype", DTYPES.values(), ids=DTYPES.keys())
def test_backward_of_forward_output(dtype):
    generator = torch.Generator().manual_seed(11)
    x = torch.randn(2, 2, 8, 300, generator=generator).to(dtype)
    mask = random_mask((2, 1, 8, 300), generator)
    grad = torch.randn(x.shape, generator=generator).to(dtype)
    y = fennox.forward(x, mask, 0.5)
    reference, _ = softmax_backward_reference(masked_logits(x, mask, 0.5), grad, 0.5)
    assert_backward_close(fennox.backward(grad.clone(), y, 0.5), reference, grad, y, 0.5)


def test_backward_into_contiguous_copy_of_transposed_grads():
    generator = torch.Generator().manual_seed(5)
    y = torch.softmax(torch.randn(2, 2, 16, 16, generator=generator), -1).half()
    grad_t = torch.randn(2, 2, 16, 16, generator=generator).half().transpose(2, 3)
    assert_backward_of_non_contiguous_grads(fennox.backward, grad_t, y)


def test_backward_uses_the_scale_unrounded():
    generator = torch.Generator().manual_seed(2)
    y = torch.softmax(torch.randn(1, 4, 64, 256, generator=generator), -1).half()
    grad = torch.randn(y.shape, generator=generator).half()
    assert_backward_uses_the_scale_unrounded(fennox.backward, y, grad)


def test_backward_with_softmax_results_as_incoming_gradient():
    # One tensor read as both inputs and written: every element is read
    # before it is written.
    generator = torch.Generator().manual_seed(9)
    y = torch.softmax(torch.randn(1, 2, 4, 2048, generator=generator), -1).bfloat16()
    same = y.clone()
    fennox.backward(same, same, 0.25)
    assert torch.equal(same, fennox.backward(y.clone(), y.clone(), 0.25))
    assert_backward_close(same, softmax_backward_of(y, y, 0.25), y, y, 0.25)


# ---- batch-per-block query ----------------------------------------------------


@pytest.mark.parametrize("key,expected", [
    (0, 256), (1, 256), (2, 128), (3, 64), (4, 64), (5, 32), (8, 32), (16, 16), (17, 8),
    (32, 8), (64, 4), (65, 4), (100, 4), (128, 4), (129, 2), (2048, 2), (5000, 2),
    (2**30, 2), (2**30 + 1, 2), (2**31 - 1, 2), (-5, 256)])
def test_get_batch_per_block(key, expected):
    assert fennox.get_batch_per_block(0, key, 0, 0) == expected
    assert fennox.get_batch_per_block(100, key, 7, 3) == expected


def test_get_batch_per_block_of_every_row_pow2():
    assert [fennox.get_batch_per_block(0, 2**i, 0, 0) for i in range(12)] == \
        [256, 128, 64, 32, 16, 8, 4, 4, 2, 2, 2, 2]


# ---- launch geometry ----------------------------------------------------------


@pytest.mark.parametrize("row_length", [1, 2, 3, 8, 16, 32, 64, 128, 129, 256, 1024, 2048])
def test_launch_geometry(launch_log, row_length):
    batches, heads = 3, 2
    bpb = batches_per_block(row_length)
    query = 2 * bpb
    x = torch.zeros(batches, heads, query, row_length).half()
    mask = torch.zeros(batches, 1, query, row_length, dtype=torch.uint8)
    y = fennox.forward(x, mask, 1.0)
    fennox.backward(torch.ones_like(y)[:, :, 1:], y[:, :, 1:], 1.0)  # rows not whole blocks

    forward, backward = launch_log.records()
    width = warp_width(row_length)
    assert kernel_name(forward) == "scaled_masked_softmax_warp_forward"
    assert forward["block"] == (width, 128 // width, 1)
    assert forward["grid"] == (query // bpb, heads, batches)
    assert kernel_name(backward) == "scaled_masked_softmax_warp_backward"
    assert backward["block"] == (width, 128 // width, 1)
    rows = batches * heads * (query - 1)
    assert backward["grid"] == (-(-rows // bpb), 1, 1)
    for record in (forward, backward):
        assert record["shared_bytes"] == 0 and record["stream"] == 0
        assert not record["cooperative"] and record["status"] == hip.hipSuccess


@pytest.mark.parametrize("shape", [(0, 2, 16, 16), (2, 0, 16, 16), (2, 2, 16, 0)],
                         ids=["no batches", "no heads", "no keys"])
def test_empty_shapes_launch_nothing(launch_log, faults, shape):
    x = torch.zeros(shape).half()
    mask = torch.zeros(1, 1, *shape[2:], dtype=torch.uint8)
    y = fennox.forward(x, mask, 1.0)
    assert y.shape == shape
    assert fennox.backward(torch.zeros(shape).half(), y, 1.0).shape == shape
    assert launch_log.records() == []
    assert faults.get_last_error() == hip.hipSuccess


def test_failed_launch_raises_and_leaves_grads_untouched(faults):
    x = torch.randn(1, 1, 16, 16).half()
    mask = torch.zeros(1, 1, 16, 16, dtype=torch.uint8)
    assert_failed_launches_raise(faults, lambda: fennox.forward(x, mask, 1.0), fennox.backward)


# ---- argument errors ----------------------------------------------------------


# Each step passes every check before its own (and may fail later ones).
FORWARD_CHECKS = [
    (meta(2, 2, 1), meta(2, 2, 1),
     internal_assert("input.dim() == 4", FRONTEND, "expected 4D tensor")),
    (meta(2, 2, 1, 2049, dtype=torch.float32), meta(3, 2, 1),
     internal_assert("(input.scalar_type() == at::ScalarType::Half) || "
                     "(input.scalar_type() == at::ScalarType::BFloat16)", FRONTEND,
                     "Only fp16 and bf16 are supported")),
    (meta(2, 2, 1, 2049), meta(3, 2, 1),
     internal_assert("mask.dim() == 4", FRONTEND, "expected 4D tensor")),
    (meta(2, 2, 1, 2049), meta(3, 2, 5, 7, dtype=torch.int32),
     own_message("input must be a CUDA tensor")),
    (cpu(2, 2, 1, 2049), meta(3, 2, 5, 7, dtype=torch.int32),
     own_message("mask must be a CUDA tensor")),
    (cpu(2, 2, 1, 2049), cpu(3, 2, 5, 7, dtype=torch.int32),
     own_message("mask must be a uint8 or bool tensor, got Int")),
    (cpu(2, 2, 1, 2049), cpu(3, 2, 5, 7, dtype=torch.uint8),
     internal_assert("key_seq_len <= 2048", LAUNCHER)),
    (cpu(2, 2, 1, 16), cpu(3, 2, 5, 7, dtype=torch.bool),
     internal_assert("query_seq_len > 1", LAUNCHER)),
    (cpu(2, 2, 24, 16), cpu(3, 2, 5, 7, dtype=torch.bool),
     internal_assert("pad_batches == 1 || pad_batches == batches", LAUNCHER)),
    (cpu(2, 2, 24, 16), cpu(2, 2, 5, 7, dtype=torch.bool),
     internal_assert("mask.size(1) == 1", LAUNCHER)),
    (cpu(2, 2, 24, 16), cpu(1, 1, 5, 7, dtype=torch.bool),
     internal_assert("mask.size(2) == query_seq_len", LAUNCHER)),
    (cpu(2, 2, 24, 16), cpu(1, 1, 24, 7, dtype=torch.bool),
     internal_assert("mask.size(3) == key_seq_len", LAUNCHER)),
    (cpu(1, 1, 1, 1024).expand(1024, 1024, 4, 1024), cpu(1, 1, 4, 1024, dtype=torch.bool),
     own_message("input of sizes [1024, 1024, 4, 1024] is too large: "
                 "the softmax kernels index at most 2147483647 elements")),
    (cpu(2, 2, 24, 16), cpu(1, 1, 24, 16, dtype=torch.bool),
     internal_assert("query_seq_len%batches_per_block == 0", KERNELS)),
]


@pytest.mark.parametrize("step", range(len(FORWARD_CHECKS)))
def test_forward_errors_in_order(launch_log, step):
    x, mask, pattern = FORWARD_CHECKS[step]
    expect_error(lambda: fennox.forward(x, mask, 1.0), pattern,
                 [t for t in (x, mask) if t.device.type == "cpu" and t.is_contiguous()])
    assert launch_log.records() == []


def test_forward_size_beyond_32_bits_is_rejected():
    x = cpu(1, 1, 2, 0).expand(2**31, 1, 2, 0)
    expect_error(lambda: fennox.forward(x, cpu(1, 1, 2, 0, dtype=torch.uint8), 1.0),
                 own_message(f"input of sizes [{2**31}, 1, 2, 0] is too large: "
                             "the softmax kernels index at most 2147483647 elements"))


def test_forward_accepts_shapes_after_the_last_check():
    assert fennox.forward(cpu(2, 2, 32, 16), cpu(1, 1, 32, 16, dtype=torch.bool), 1.0).shape == \
        (2, 2, 32, 16)


BACKWARD_CHECKS = [
    (meta(2, 2, 1), meta(2, 2, 1),
     internal_assert("output_grads.dim() == 4", FRONTEND, "expected 4D tensor")),
    (meta(2, 2, 3, 2049, dtype=torch.float32), meta(2, 2, 1),
     internal_assert("softmax_results.dim() == 4", FRONTEND, "expected 4D tensor")),
    (meta(2, 2, 3, 2049, dtype=torch.float32), meta(2, 2, 3, 8, dtype=torch.float32),
     internal_assert("(output_grads.scalar_type() == at::ScalarType::Half) || "
                     "(output_grads.scalar_type() == at::ScalarType::BFloat16)", FRONTEND,
                     "Only fp16 and bf16 are supported")),
    (meta(2, 2, 3, 2049), meta(2, 2, 3, 8, dtype=torch.float32),
     internal_assert("(softmax_results.scalar_type() == at::ScalarType::Half) || "
                     "(softmax_results.scalar_type() == at::ScalarType::BFloat16)", FRONTEND,
                     "Only fp16 and bf16 are supported")),
    (meta(2, 2, 3, 2049), meta(2, 2, 3, 8, dtype=torch.bfloat16),
     own_message("output_grads must be a CUDA tensor")),
    (cpu(2, 2, 3, 2049), meta(2, 2, 3, 8, dtype=torch.bfloat16),
     own_message("softmax_results must be a CUDA tensor")),
    (cpu(2, 2, 3, 2049), cpu(2, 2, 3, 8, dtype=torch.bfloat16),
     own_message("softmax_results must have the sizes of output_grads, "
                 "got [2, 2, 3, 8] and [2, 2, 3, 2049]")),
    (cpu(2, 2, 3, 2049), cpu(2, 2, 3, 2049, dtype=torch.bfloat16),
     own_message("softmax_results must have the element type of output_grads, "
                 "got BFloat16 and Half")),
    (cpu(1, 1, 1, 1024).expand(1024, 1024, 4, 1024),
     cpu(1, 1, 1, 1024).expand(1024, 1024, 4, 1024),
     own_message("output_grads of sizes [1024, 1024, 4, 1024] is too large: "
                 "the softmax kernels index at most 2147483647 elements")),
    (cpu(2, 2, 3, 2049), cpu(2, 2, 3, 2049),
     internal_assert("key_seq_len >= 0 && key_seq_len <= 2048", KERNELS)),
]


@pytest.mark.parametrize("step", range(len(BACKWARD_CHECKS)))
def test_backward_errors_in_order(launch_log, step):
    grads, results, pattern = BACKWARD_CHECKS[step]
    if grads.device.type == "cpu" and grads.is_contiguous():
        grads = torch.randn(grads.shape).to(grads.dtype)
    expect_error(lambda: fennox.backward(grads, results, 1.0), pattern,
                 [grads] if grads.device.type == "cpu" and grads.is_contiguous() else [])
    assert launch_log.records() == []


# ---- bindings -------------------------------------------------------------------


def test_docstrings_and_positional_arguments():
    for name, doc in [("forward", "Self Multihead Attention scaled, time masked softmax -- Forward."),
                      ("backward", "Self Multihead Attention scaled, time masked softmax -- Backward."),
                      ("get_batch_per_block", "Return Batch per block size.")]:
        assert getattr(fennox, name).__doc__.strip().endswith("\n" + doc)
    with pytest.raises(TypeError):
        fennox.get_batch_per_block(query_seq_len=1, key_seq_len=2, batches=3, attn_heads=4)
    with pytest.raises(TypeError):
        fennox.forward(cpu(2, 2, 32, 16), cpu(1, 1, 32, 16, dtype=torch.uint8), "1.0")
