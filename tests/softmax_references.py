"""Float64 references, tolerances and error-message forms shared by the tests
of the scaled softmax modules `fennox` (explicit mask) and `glistrum` (causal
mask)."""

import re

import torch

DTYPES = {"fp16": torch.float16, "bf16": torch.bfloat16}

# Unit roundoff of the element types: results are fp32 values rounded once.
UNIT_ROUNDOFF = {torch.float16: 2.0**-11, torch.bfloat16: 2.0**-8}
# Half the spacing of the smallest fp16 subnormals.
SMALLEST_HALF_STEP = {torch.float16: 2.0**-25, torch.bfloat16: 2.0**-134}

# Row lengths: every power-of-two class from 1 to 2048, at its edges and
# inside, with lengths above 128 that are not a multiple of 4 (their last
# group of four runs past the row).
ROW_LENGTHS = [1, 2, 3, 4, 5, 7, 8, 9, 16, 17, 31, 32, 33, 63, 64, 65, 100, 127, 128,
               129, 130, 131, 132, 255, 256, 257, 383, 510, 512, 513, 1023, 1024, 1025,
               1537, 2046, 2047, 2048]


def batches_per_block(row_length):
    """Rows one block handles: 128 threads as (warp_width, 128 / warp_width)
    logical warps of 2 rows up to 128 elements, of 1 row above."""
    row_pow2 = 1
    while row_pow2 < row_length:
        row_pow2 *= 2
    return 128 // min(row_pow2, 64) * (2 if row_pow2 <= 128 else 1)


def warp_width(row_length):
    row_pow2 = 1
    while row_pow2 < row_length:
        row_pow2 *= 2
    return min(row_pow2, 64)


def rounded(value, dtype):
    """`value` rounded to the element type, as a Python float."""
    return torch.tensor(value, dtype=dtype).item()


def softmax_reference(logits):
    """Softmax over the last dimension in float64."""
    return torch.softmax(logits.double(), dim=-1)


def softmax_backward_reference(logits, grad, scale):
    """(scale * d softmax(logits) / d logits applied to `grad`, softmax(logits)),
    through autograd in float64."""
    z = logits.double().detach().requires_grad_()
    y = torch.softmax(z, dim=-1)
    y.backward(grad.double())
    return scale * z.grad, y.detach()


def softmax_backward_of(y, grad, scale):
    """The gradient through a softmax whose output is `y`, in float64:
    scale * (g - y * sum(g)) with g = grad * y."""
    y = y.double()
    g = grad.double() * y
    return scale * (g - y * g.sum(-1, keepdim=True))


def assert_forward_close(actual, reference):
    """Each element within one rounding of the float64 reference (plus fp32
    arithmetic, well inside the unit roundoff)."""
    u = UNIT_ROUNDOFF[actual.dtype]
    bound = 2 * u * reference.abs() + SMALLEST_HALF_STEP[actual.dtype] * 2
    _assert_within(actual.double(), reference, bound)


def assert_backward_close(actual, reference, grad, softmax_results, scale):
    """Within the error that rounding softmax_results, grad and the result to
    the element type allows: the result is scale * (g - y * sum(g)), g = grad * y."""
    u = UNIT_ROUNDOFF[actual.dtype]
    y = softmax_results.double()
    g = grad.double() * y
    terms = abs(scale) * (g.abs() + y * g.abs().sum(-1, keepdim=True))
    bound = 2 * u * (reference.abs() + 2 * terms) + SMALLEST_HALF_STEP[actual.dtype] * 2
    _assert_within(actual.double(), reference, bound)


def _assert_within(actual, reference, bound):
    error = (actual - reference).abs()
    bad = ~(error <= bound)
    if bad.any():
        index = tuple(bad.nonzero()[0].tolist())
        raise AssertionError(
            f"{int(bad.sum())} of {bad.numel()} elements off, first at {index}: "
            f"{actual[index].item()!r} vs reference {reference[index].item()!r} "
            f"(bound {bound[index].item():.3g}); largest error/bound "
            f"{(error / bound).max().item():.3g}")


def kernel_name(record):
    """The kernel of a launch-log record, without template arguments."""
    return record["kernel"].split("<")[0].strip()


# ---- error-message forms ----------------------------------------------------


def internal_assert(condition, source, text=""):
    """PyTorch's internal assertion form, any line."""
    return (re.escape(condition) + r" INTERNAL ASSERT FAILED at " + re.escape(f'"{source}"')
            + r":\d+, please report a bug to PyTorch\. " + re.escape(text) + r"$")


def own_message(text):
    return "^" + re.escape(text) + "$"


def first_line(error):
    """The error's message without any backtrace PyTorch appends."""
    return str(error.value).split("\nException raised from")[0]
