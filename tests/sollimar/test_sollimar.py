"""Softmax cross entropy with label smoothing (`sollimar`): forward and
backward against torch.nn.functional.cross_entropy in float64 and its
autograd, launch geometry, storage offsets, and every error text with the
tensors left untouched."""

import math
import re

import hiphost_testing as hip
import pytest
import torch
import torch.nn.functional as F

import sollimar
from tests.loss_helpers import at_offset, bits, expect_error, internal_assert, not_contiguous

DTYPES = {"fp32": torch.float32, "fp16": torch.float16, "bf16": torch.bfloat16}
UNIT_ROUNDOFF = {torch.float32: 2.0**-24, torch.float16: 2.0**-11, torch.bfloat16: 2.0**-8}
# Half the spacing of the smallest subnormals: the absolute rounding error floor.
SUBNORMAL_HALF_STEP = {torch.float32: 2.0**-150, torch.float16: 2.0**-25, torch.bfloat16: 2.0**-134}
ILP = {torch.float32: 4, torch.float16: 8, torch.bfloat16: 8}
KERNEL_SOURCE = "contrib/csrc/xentropy/xentropy_kernel.hip"
FRONTEND_SOURCE = "contrib/csrc/xentropy/interface.cpp"

# (type, half_to_float): every instance of the kernels.
INSTANCES = [("fp32", False), ("fp16", False), ("fp16", True), ("bf16", False), ("bf16", True)]
# Class counts: the head alone (1, 10), head + tail (67), head + one or more
# rounds of vectors + tail for every block size (300 .. 4100).
CLASSES = [1, 10, 67, 300, 1100, 4100]


def block_size(classes, dtype):
    """Threads per block: the largest power of two below half the row's
    16-byte vectors (at most 1024 of them), at least 64."""
    vectors = min(classes // ILP[dtype], 1024)
    block = 1
    while block < vectors // 2:
        block *= 2
    return max(block, 64)


def logits_of(rows, classes, dtype, seed=0, scale=3.0):
    gen = torch.Generator().manual_seed(seed)
    return (scale * torch.randn(rows, classes, generator=gen)).to(dtype)


def labels_of(rows, classes, seed=0):
    return torch.randint(0, classes, (rows,), generator=torch.Generator().manual_seed(seed + 1))


def reference(logits, labels, smoothing, grad=None):
    """(losses, log-sum-exp, logits gradient or None) in float64, from
    PyTorch's cross entropy and its autograd."""
    x = logits.double().detach().requires_grad_()
    losses = F.cross_entropy(x, labels, label_smoothing=smoothing, reduction="none")
    lse = torch.logsumexp(x.detach(), dim=1)
    if grad is None:
        return losses.detach(), lse, None
    losses.backward(grad.double())
    return losses.detach(), lse, x.grad


def assert_within(actual, reference, bound, what):
    error = (actual.double() - reference).abs()
    bad = ~(error <= bound)
    if bad.any():
        i = tuple(bad.nonzero()[0].tolist())
        raise AssertionError(
            f"{what}: {int(bad.sum())} of {bad.numel()} off, first at {i}: "
            f"{actual[i].item()!r} vs {reference[i].item()!r} (bound {bound[i].item():.3g})")


def assert_forward_close(losses, max_log_sum_exp, logits, labels, smoothing):
    """fp32 arithmetic over the row, plus one rounding of the log-sum-exp and
    of the label's log-probability when they are kept in 16 bits."""
    ref_losses, ref_lse, _ = reference(logits, labels, smoothing)
    x = logits.double()
    classes = x.shape[1]
    u_out = UNIT_ROUNDOFF[max_log_sum_exp.dtype]
    label_log_prob = x.gather(1, labels[:, None])[:, 0] - ref_lse
    fp32 = 8 * 2.0**-24 * (4 + math.log2(classes)) * (1 + ref_lse.abs() + x.abs().max(1).values)
    assert_within(max_log_sum_exp, ref_lse, u_out * ref_lse.abs() + fp32, "max_log_sum_exp")
    rounding = (1 - smoothing) * u_out * label_log_prob.abs() if u_out > 2.0**-24 else 0
    assert_within(losses, ref_losses, rounding + fp32, "losses")


def assert_backward_close(grad_input, logits, labels, smoothing, grad, max_log_sum_exp):
    """One rounding of the result, plus the softmax's error from a log-sum-exp
    kept in 16 bits, plus fp32 arithmetic."""
    _, ref_lse, ref_grad = reference(logits, labels, smoothing, grad)
    softmax = torch.softmax(logits.double(), dim=1)
    lse_error = (max_log_sum_exp.double() - ref_lse).abs()[:, None]
    g = grad.double().abs().reshape(-1, 1)
    x = logits.double().abs()
    bound = (UNIT_ROUNDOFF[grad_input.dtype] * ref_grad.abs()
             + g * softmax * (2 * lse_error + 16 * 2.0**-24 * (1 + x + ref_lse.abs()[:, None]))
             + g * 4 * 2.0**-24 + 2 * SUBNORMAL_HALF_STEP[grad_input.dtype])
    assert_within(grad_input, ref_grad, bound, "gradient")


# ---- results ---------------------------------------------------------------------


@pytest.mark.parametrize("smoothing", [0.0, 0.1, 1.0])
@pytest.mark.parametrize("classes", CLASSES)
@pytest.mark.parametrize("kind,half_to_float", INSTANCES)
def test_forward_and_backward_match_torch(kind, half_to_float, classes, smoothing):
    # 5 rows: with odd C the odd rows start off a 16-byte boundary.
    dtype = DTYPES[kind]
    logits = logits_of(5, classes, dtype, seed=classes)
    labels = labels_of(5, classes, seed=classes)
    out_type = torch.float32 if half_to_float else dtype
    grad = torch.randn(5, generator=torch.Generator().manual_seed(7)).to(out_type)

    losses, max_log_sum_exp = sollimar.forward(logits, labels, smoothing, half_to_float)
    assert (losses.dtype, max_log_sum_exp.dtype) == (torch.float32, out_type)
    assert losses.shape == max_log_sum_exp.shape == (5,)
    assert_forward_close(losses, max_log_sum_exp, logits, labels, smoothing)

    grad_input = sollimar.backward(grad, logits, max_log_sum_exp, labels, smoothing)
    assert (grad_input.dtype, grad_input.shape) == (dtype, logits.shape)
    assert_backward_close(grad_input, logits, labels, smoothing, grad, max_log_sum_exp)


@pytest.mark.parametrize("kind,half_to_float", INSTANCES)
@pytest.mark.parametrize("classes", [1, 7, 300])
def test_all_equal_logits_give_log_classes(kind, half_to_float, classes):
    # lse = x + ln C; with smoothing 0 the loss is ln C, and C = 1 gives loss 0
    # and gradient 0 for any smoothing.
    dtype = DTYPES[kind]
    logits = torch.full((3, classes), 1.5, dtype=dtype)
    labels = torch.tensor([0, classes - 1, classes // 2])
    losses, max_log_sum_exp = sollimar.forward(logits, labels, 0.0, half_to_float)
    u = UNIT_ROUNDOFF[max_log_sum_exp.dtype]
    expected = math.log(classes)
    assert (losses.double() - expected).abs().max() <= u * 4 * (1.5 + expected) + 1e-6
    assert (max_log_sum_exp.double() - (1.5 + expected)).abs().max() <= u * 4 * (1.5 + expected)
    if classes == 1:
        for smoothing in (0.0, 0.3, 1.0):
            losses, max_log_sum_exp = sollimar.forward(logits, labels, smoothing, half_to_float)
            assert losses.tolist() == [0.0] * 3
            grad = torch.ones(3, dtype=max_log_sum_exp.dtype)
            grad_input = sollimar.backward(grad, logits, max_log_sum_exp, labels, smoothing)
            assert grad_input.abs().max().item() <= 2**-22


def test_every_element_of_a_misaligned_row_counts():
    # fp32 rows of 10 classes: odd rows start 8 bytes past a 16-byte boundary.
    # Row r holds one large logit at position 3r mod 10 (every position once);
    # the sentinels around the data must enter neither sums nor maximum.
    classes = rows = 10
    buffer = torch.full((2 + rows * classes + 2,), 1000.0)
    logits = buffer[2:-2].view(rows, classes)
    logits.zero_()
    labels = torch.tensor([(r * 3) % classes for r in range(rows)])
    logits[torch.arange(rows), labels] = 4.0
    losses, max_log_sum_exp = sollimar.forward(logits, labels, 0.5, False)
    assert_forward_close(losses, max_log_sum_exp, logits, labels, 0.5)
    grad = torch.ones(rows)
    grad_input = sollimar.backward(grad, logits, max_log_sum_exp, labels, 0.5)
    assert_backward_close(grad_input, logits, labels, 0.5, grad, max_log_sum_exp)
    assert buffer[:2].tolist() == buffer[-2:].tolist() == [1000.0, 1000.0]


@pytest.mark.parametrize("perturbed", [1, 2, 3], indirect=True)
def test_reductions_repeat_under_perturbed_schedules(perturbed):
    # Blocks of 512 threads: 8 groups fold into shared words that other
    # groups are still reading; any interleaving gives the same bits.
    logits = logits_of(4, 4100, torch.float32, seed=perturbed)
    labels = labels_of(4, 4100, seed=perturbed)
    hip.set_schedule_perturbation(0)
    expected = sollimar.forward(logits, labels, 0.3, False)
    hip.set_schedule_perturbation(perturbed)
    for _ in range(3):
        got = sollimar.forward(logits, labels, 0.3, False)
        assert all(torch.equal(a, b) for a, b in zip(got, expected))


def test_sixteen_bit_statistics_round_the_label_term():
    # fp16 with half_to_float false keeps lse in fp16 and rounds the label's
    # log-probability; half_to_float true rounds neither.
    logits = torch.tensor([[0.0, 1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.123]], dtype=torch.float16)
    labels = torch.tensor([2])
    lse = torch.logsumexp(logits.double(), 1)
    (loss16,), (lse16,) = sollimar.forward(logits, labels, 0.0, False)
    (loss32,), (lse32,) = sollimar.forward(logits, labels, 0.0, True)
    assert lse16.item() == torch.tensor(lse.item()).half().item()
    assert abs(lse32.item() - lse.item()) < 1e-5
    lp = logits[0, 2].double() - lse
    assert loss16.item() == pytest.approx(-torch.tensor(lp.item(), dtype=torch.float32).half().item(), abs=1e-6)
    assert loss32.item() == pytest.approx(-lp.item(), abs=1e-5)


@pytest.mark.parametrize("kind", ["fp32", "fp16"])
def test_strided_logits(kind):
    # A transposed view: the forward and backward read a contiguous copy, and
    # gradient (i, j) belongs to logit (i, j).
    dtype = DTYPES[kind]
    logits = logits_of(37, 6, dtype).t()  # [6, 37], not contiguous
    labels = labels_of(6, 37)
    losses, max_log_sum_exp = sollimar.forward(logits, labels, 0.2, False)
    assert_forward_close(losses, max_log_sum_exp, logits, labels, 0.2)
    grad = torch.randn(6).to(dtype)
    grad_input = sollimar.backward(grad, logits, max_log_sum_exp, labels, 0.2)
    assert grad_input.is_contiguous()
    assert_backward_close(grad_input, logits, labels, 0.2, grad, max_log_sum_exp)


def test_scalar_grad_loss_for_one_row():
    logits = logits_of(1, 50, torch.float32)
    labels = torch.tensor([3])
    _, max_log_sum_exp = sollimar.forward(logits, labels, 0.1, False)
    grad_input = sollimar.backward(torch.tensor(2.5), logits, max_log_sum_exp, labels, 0.1)
    assert_backward_close(grad_input, logits, labels, 0.1, torch.tensor([2.5]), max_log_sum_exp)


@pytest.mark.parametrize("rows", [0, 4])
def test_empty_grad_loss_gives_zero_gradient(launch_log, rows):
    logits = logits_of(rows, 9, torch.float16)
    grad_input = sollimar.backward(torch.empty(0, dtype=torch.float16), logits,
                                   torch.empty(rows, dtype=torch.float16),
                                   torch.zeros(rows, dtype=torch.long), 0.1)
    assert grad_input.shape == (rows, 9) and grad_input.dtype == torch.float16
    assert torch.equal(grad_input, torch.zeros(rows, 9, dtype=torch.float16))
    assert launch_log.records() == []


# ---- launch geometry -------------------------------------------------------------


@pytest.mark.parametrize("kind,classes,block", [
    ("fp32", 10, 64), ("fp32", 1000, 128), ("fp32", 3000, 512), ("fp32", 4096, 512),
    ("fp16", 1023, 64), ("fp16", 2048, 128), ("fp16", 32000, 512), ("bf16", 8191, 512),
    ("bf16", 100000, 512),
])
def test_block_size_per_classes_and_type(launch_log, kind, classes, block):
    dtype = DTYPES[kind]
    assert block_size(classes, dtype) == block
    logits = logits_of(3, classes, dtype, scale=1.0)
    labels = labels_of(3, classes)
    losses, max_log_sum_exp = sollimar.forward(logits, labels, 0.1, kind != "fp32")
    sollimar.backward(torch.ones(3), logits, max_log_sum_exp, labels, 0.1)
    forward, backward = launch_log.records()
    names = {"fp32": "float", "fp16": "c10::Half", "bf16": "c10::BFloat16"}
    ilp, t = ILP[dtype], names[kind]
    assert forward["kernel"] == f"cunn_SoftMaxXEntropyForward<{ilp}, {t}, float, float, LogSoftMaxForwardEpilogue>"
    assert backward["kernel"] == f"cunn_SoftMaxXEntropyBackward<{ilp}, {t}, float, float, LogSoftMaxBackwardEpilogue>"
    assert (forward["grid"], forward["block"], forward["shared_bytes"]) == ((3, 1, 1), (block, 1, 1), block * 8)
    assert (backward["grid"], backward["block"], backward["shared_bytes"]) == ((3, 1, 1), (block, 1, 1), block * 4)


# ---- storage offsets ----------------------------------------------------------------


@pytest.mark.parametrize("offset", [1, 2, 3])
@pytest.mark.parametrize("kind,half_to_float", INSTANCES)
@pytest.mark.parametrize("classes", [13, 600])
def test_storage_offsets(offset, kind, half_to_float, classes):
    # Every tensor argument of both entry points starts `offset` elements
    # into its storage: the forward matches torch, and the backward matches
    # its result on aligned copies bit for bit.
    dtype = DTYPES[kind]
    logits = logits_of(3, classes, dtype)
    labels = labels_of(3, classes)
    losses, max_log_sum_exp = sollimar.forward(at_offset(logits, offset), at_offset(labels, offset),
                                               0.1, half_to_float)
    assert_forward_close(losses, max_log_sum_exp, logits, labels, 0.1)
    grad = torch.randn(3).to(max_log_sum_exp.dtype)
    aligned = sollimar.backward(grad, logits, max_log_sum_exp, labels, 0.1)
    shifted = sollimar.backward(at_offset(grad, offset), at_offset(logits, offset),
                                at_offset(max_log_sum_exp, offset), at_offset(labels, offset), 0.1)
    assert torch.equal(shifted, aligned)
    assert_backward_close(shifted, logits, labels, 0.1, grad, max_log_sum_exp)


# ---- errors: clear texts, every tensor untouched -----------------------------------


def forward_args(rows=4, classes=6, dtype=torch.float16):
    return [logits_of(rows, classes, dtype), labels_of(rows, classes), 0.1, True]


def backward_args(rows=4, classes=6, dtype=torch.float16):
    logits, labels = logits_of(rows, classes, dtype), labels_of(rows, classes)
    _, max_log_sum_exp = sollimar.forward(logits, labels, 0.1, True)
    return [torch.randn(rows), logits, max_log_sum_exp, labels, 0.1]


def replace(args, index, value):
    """args with argument `index` spoilt by `value` (all of them when index is None)."""
    args = list(args)
    if index is None:
        return value(args)
    args[index] = value(args[index]) if callable(value) else value
    return args


HUGE = 2**31  # classes beyond the 32-bit counts, as an expanded view
FORWARD_ERRORS = [
    ("input on meta", 0, lambda t: t.to("meta"),
     internal_assert("input.type().is_cuda()", FRONTEND_SOURCE, "input must be a CUDA tensor")),
    ("labels on meta", 1, lambda t: t.to("meta"),
     internal_assert("labels.type().is_cuda()", FRONTEND_SOURCE, "labels must be a CUDA tensor")),
    ("labels strided", 1, not_contiguous,
     internal_assert("labels.is_contiguous()", FRONTEND_SOURCE, "labels must be contiguous")),
    ("fp32 to float", 0, lambda t: t.float(),
     internal_assert("input_.type().scalarType() == ScalarType::Half || input_.type().scalarType() "
                     "== ScalarType::BFloat16", KERNEL_SOURCE,
                     "conversion is supported for Half and BFloat16 type only")),
    ("int32 labels", 1, lambda t: t.int(),
     internal_assert("labels_.type().scalarType() == ScalarType::Long", KERNEL_SOURCE,
                     "Label type should be CUDA Long")),
    ("3-D input", 0, lambda t: t[None],
     internal_assert("input.dim() == 2", KERNEL_SOURCE, "Currently only 2 dim input supported")),
    ("2-D labels", 1, lambda t: t[None],
     internal_assert("labels_.dim() == 1", KERNEL_SOURCE, "Labels should be 1 dimensional")),
    ("label count", 1, lambda t: t[:3].clone(),
     internal_assert("input.size(0) == labels_.size(0)", KERNEL_SOURCE,
                     "Input and label should have same number of examples")),
    ("no classes", 0, lambda t: t[:, :0],
     internal_assert("input.numel() > 0", KERNEL_SOURCE, "Number of classes in input should not be 0")),
    ("label -1", 1, lambda t: t.index_fill(0, torch.tensor([1]), -1),
     r"labels must hold class indices in \[0, 6\), got values from -1 to \d"),
    ("label C", 1, lambda t: t.index_fill(0, torch.tensor([2]), 6),
     r"labels must hold class indices in \[0, 6\), got values from \d to 6"),
    ("classes 2^31", 0, lambda t: torch.zeros(1, 1, dtype=t.dtype).expand(4, HUGE),
     "Number of classes in input must be below 2\\^31, got 2147483648"),
]


@pytest.mark.parametrize("case", FORWARD_ERRORS, ids=[c[0] for c in FORWARD_ERRORS])
def test_forward_errors(launch_log, case):
    _, index, spoil, pattern = case
    expect_error(sollimar.forward, replace(forward_args(), index, spoil), pattern)
    assert launch_log.records() == []


def test_forward_without_rows():
    expect_error(sollimar.forward, [torch.empty(0, 6), torch.empty(0, dtype=torch.long), 0.0, False],
                 internal_assert("input.numel() > 0", KERNEL_SOURCE,
                                 "Number of classes in input should not be 0"))


def test_forward_unsupported_type():
    args = forward_args(dtype=torch.float64)
    args[3] = False
    expect_error(sollimar.forward, args, re.escape("\"host_softmax_xentropy\" not implemented for 'Double'"))


BACKWARD_ERRORS = [
    ("grad_loss on meta", 0, lambda t: t.to("meta"),
     internal_assert("grad_loss.type().is_cuda()", FRONTEND_SOURCE, "grad_loss must be a CUDA tensor")),
    ("logits on meta", 1, lambda t: t.to("meta"),
     internal_assert("logits.type().is_cuda()", FRONTEND_SOURCE, "logits must be a CUDA tensor")),
    ("max_log_sum_exp on meta", 2, lambda t: t.to("meta"),
     internal_assert("max_log_sum_exp.type().is_cuda()", FRONTEND_SOURCE,
                     "max_log_sum_exp must be a CUDA tensor")),
    ("max_log_sum_exp strided", 2, not_contiguous,
     internal_assert("max_log_sum_exp.is_contiguous()", FRONTEND_SOURCE,
                     "max_log_sum_exp must be contiguous")),
    ("labels on meta", 3, lambda t: t.to("meta"),
     internal_assert("labels.type().is_cuda()", FRONTEND_SOURCE, "labels must be a CUDA tensor")),
    ("labels strided", 3, not_contiguous,
     internal_assert("labels.is_contiguous()", FRONTEND_SOURCE, "labels must be contiguous")),
    ("fp16 grad, fp32 logits", None,
     lambda a: [a[0].half(), a[1].float(), a[2], a[3], a[4]],
     internal_assert("(grad_loss.type().scalarType() == ScalarType::Float && "
                     "(logits.type().scalarType() == ScalarType::Half || "
                     "logits.type().scalarType() == ScalarType::BFloat16))", KERNEL_SOURCE,
                     "expected input and grad types to match, or input to be at::Half or "
                     "at::Bfloat16 and grad to be at::Float")),
    ("3-D logits", 1, lambda t: t[None],
     internal_assert("logits_.dim() == 2", KERNEL_SOURCE, "Currently only 2 dim input supported")),
    ("2-D labels", 3, lambda t: t[None],
     internal_assert("labels.dim() == 1", KERNEL_SOURCE, "Labels should be 1 dimensional")),
    ("no logits", 1, lambda t: t[:, :0],
     internal_assert("logits_.numel() > 0", KERNEL_SOURCE, "Number of classes in input should not be 0")),
    ("label count", 3, lambda t: t[:3].clone(),
     internal_assert("logits_.size(0) == labels.size(0)", KERNEL_SOURCE,
                     "Input and label should have same number of examples")),
    ("grad count", 0, lambda t: t[:3].clone(),
     internal_assert("labels.size(0) == grad.size(0)", KERNEL_SOURCE,
                     "Label and loss should have same number of examples")),
    ("scalar grad, 4 rows", 0, lambda t: t[0].clone(),
     internal_assert("labels.size(0) == grad.size(0)", KERNEL_SOURCE,
                     "Label and loss should have same number of examples")),
    ("grad of 4 x 2", 0, lambda t: torch.stack([t, t], 1),
     re.escape("grad_loss must hold one value per example (4), got sizes [4, 2]")),
    # Refused on its sizes, before any copy of its 2^31 elements (8 GiB).
    ("grad of 4 x 2^29, stride 0", 0, lambda t: t[:, None].expand(4, 2**29),
     re.escape("grad_loss must hold one value per example (4), got sizes [4, 536870912]")),
    ("max_log_sum_exp count", 2, lambda t: t[:3].clone(),
     re.escape("max_log_sum_exp must hold one value per example (4), got sizes [3]")),
    ("max_log_sum_exp fp16", 2, lambda t: t.half(), "expected scalar type Float but found Half"),
    ("int32 labels", 3, lambda t: t.int(), "expected scalar type Long but found Int"),
    ("label -1", 3, lambda t: t.index_fill(0, torch.tensor([0]), -1),
     r"labels must hold class indices in \[0, 6\), got values from -1 to \d"),
    ("label C", 3, lambda t: t.index_fill(0, torch.tensor([3]), 6),
     r"labels must hold class indices in \[0, 6\), got values from \d to 6"),
    ("classes 2^31", 1, lambda t: torch.zeros(1, 1, dtype=t.dtype).expand(4, HUGE),
     "Number of classes in input must be below 2\\^31, got 2147483648"),
]


@pytest.mark.parametrize("case", BACKWARD_ERRORS, ids=[c[0] for c in BACKWARD_ERRORS])
def test_backward_errors(launch_log, case):
    _, index, spoil, pattern = case
    args = replace(backward_args(), index, spoil)
    launch_log.clear()
    expect_error(sollimar.backward, args, pattern)
    assert launch_log.records() == []


def test_backward_unsupported_type():
    logits = logits_of(4, 6, torch.float64)
    args = [torch.ones(4, dtype=torch.float64), logits, torch.ones(4, dtype=torch.float64),
            labels_of(4, 6), 0.1]
    expect_error(sollimar.backward, args,
                 re.escape("\"host_softmax_xentropy_backward\" not implemented for 'Double'"))


def test_failed_launches_raise(faults):
    message = re.escape("HIP error: " + hip.error_string(hip.hipErrorLaunchFailure))
    args = forward_args()
    faults.fail_next_launch(hip.hipErrorLaunchFailure)
    expect_error(sollimar.forward, args, message)
    args = backward_args()
    faults.fail_next_launch(hip.hipErrorLaunchFailure)
    expect_error(sollimar.backward, args, message)
    assert hip.get_last_error() == hip.hipSuccess


def test_module_surface():
    assert sollimar.forward.__doc__.strip().endswith(
        "Softmax cross entropy loss with label smoothing forward (CUDA)")
    assert sollimar.backward.__doc__.strip().endswith(
        "Softmax cross entropy loss with label smoothing backward (CUDA)")
