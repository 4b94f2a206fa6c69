"""Float64 references, tolerances, error-message forms and the checks of the
backward's memory use shared by the tests of the scaled softmax modules
`fennox` (explicit mask) and `glistrum` (causal mask)."""

import re

import hiphost_testing as hip
import pytest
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


def expect_error(call, pattern, untouched=()):
    """call() raises a RuntimeError whose message matches `pattern` and leaves
    the tensors `untouched` as they were."""
    before = [t.clone() for t in untouched]
    with pytest.raises(RuntimeError) as error:
        call()
    assert re.match(pattern, first_line(error)), first_line(error)
    for t, b in zip(untouched, before):
        assert torch.equal(t, b)


# ---- argument tensors -------------------------------------------------------


def meta(*shape, dtype=torch.float16):
    """A tensor of the meta device: off the GPU, never read."""
    return torch.empty(shape, dtype=dtype, device="meta")


def cpu(*shape, dtype=torch.float16):
    return torch.zeros(shape, dtype=dtype)


def misaligned(t):
    """A contiguous copy of `t` that starts one element past an aligned
    address, so rows of a length that is a multiple of 4 start 2 bytes (mask:
    1 byte) past an 8-byte boundary."""
    storage = torch.empty(1 + t.numel(), dtype=t.dtype)
    view = storage[1:].view(t.shape)
    view.copy_(t)
    return view


# ---- the backward's memory ----------------------------------------------------


def assert_backward_in_place(backward, incoming, softmax_results):
    """backward(incoming, softmax_results, 1.0) returns `incoming`, holding the
    gradient of the values it held."""
    grad = incoming.clone()
    assert backward(incoming, softmax_results, 1.0) is incoming
    assert_backward_close(incoming, softmax_backward_of(softmax_results, grad, 1.0), grad,
                          softmax_results, 1.0)


def assert_backward_stays_inside_the_tensor(backward, grad, softmax_results):
    """The in-place backward of fp16 `grad` (a copy that sentinels follow in
    its storage) leaves the sentinels as they were."""
    storage = torch.full((grad.numel() + 8,), 7.0, dtype=torch.float16)
    incoming = storage[:grad.numel()].view(grad.shape)
    incoming.copy_(grad)
    assert_backward_in_place(backward, incoming, softmax_results)
    assert (storage[grad.numel():] == 7.0).all()


def assert_backward_of_non_contiguous_grads(backward, grad, softmax_results):
    """With non-contiguous incoming gradients the backward writes a contiguous
    copy and leaves `grad` as it was."""
    before = grad.clone()
    result = backward(grad, softmax_results, 1.0)
    assert result.is_contiguous() and result.data_ptr() != grad.data_ptr()
    assert torch.equal(grad, before)
    assert_backward_close(result, softmax_backward_of(softmax_results, before, 1.0), before,
                          softmax_results, 1.0)


def assert_backward_uses_the_scale_unrounded(backward, softmax_results, grad):
    """1 + 2^-11 rounds to 1 in fp16; over many elements the systematic
    difference of 2^-11 shows above the rounding noise."""
    scale = 1 + 2.0**-11
    result = backward(grad.clone(), softmax_results, scale).double()
    off_exact = (result - softmax_backward_of(softmax_results, grad, scale)).abs().sum()
    off_rounded = (result - softmax_backward_of(softmax_results, grad, 1.0)).abs().sum()
    assert off_exact < off_rounded / 2


def assert_failed_launches_raise(faults, forward, backward):
    """forward() and then backward(grad, forward(), 1.0) with their launch
    failing raise PyTorch's HIP error, the backward leaving its incoming
    gradient untouched, and leave no error behind."""
    message = "HIP error: " + hip.error_string(hip.hipErrorLaunchFailure)
    faults.fail_next_launch(hip.hipErrorLaunchFailure)
    with pytest.raises(RuntimeError, match=re.escape(message)):
        forward()
    y = forward()
    grad = torch.randn(y.shape).half()
    before = grad.clone()
    faults.fail_next_launch(hip.hipErrorLaunchFailure)
    with pytest.raises(RuntimeError, match=re.escape(message)):
        backward(grad, y, 1.0)
    assert torch.equal(grad, before)
    assert faults.get_last_error() == hip.hipSuccess
