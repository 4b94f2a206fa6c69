"""Sigmoid focal loss (`kibbrel`): forward and backward against a float64
reference of the loss (and torchvision's sigmoid_focal_loss where the two
agree), padded classes, the in-place backward, launch geometry, storage
offsets, and every error text with the tensors left untouched."""

import math
import re

import hiphost_testing as hip
import pytest
import torch
import torch.nn.functional as F

import kibbrel
from tests.loss_helpers import at_offset, bits, expect_error, internal_assert, not_contiguous

DTYPES = {"fp64": torch.float64, "fp32": torch.float32, "fp16": torch.float16}
ILP = {torch.float64: 2, torch.float32: 4, torch.float16: 8}
TYPE_NAMES = {torch.float64: "double", torch.float32: "float", torch.float16: "c10::Half"}
# Unit roundoff of the arithmetic (fp32 for fp16 input) and of the stored gradient.
ARITHMETIC_ROUNDOFF = {torch.float64: 2.0**-53, torch.float32: 2.0**-24, torch.float16: 2.0**-24}
STORED_ROUNDOFF = {torch.float64: 2.0**-53, torch.float32: 2.0**-24, torch.float16: 2.0**-11}
SUBNORMAL_STEP = {torch.float64: 2.0**-1074, torch.float32: 2.0**-149, torch.float16: 2.0**-24}
FRONTEND_SOURCE = "contrib/csrc/focal_loss/kibbrel.cpp"
KERNEL_SOURCE = "contrib/csrc/focal_loss/focal_loss_hip_kernel.hip"


def focal_terms(cls_output, targets, num_real_classes, alpha, gamma, smoothing):
    """Each element's contribution to the undivided loss, in float64, as a
    function of the real-class logits (autograd gives partial_grad): for the
    positive class alpha * (1 - sigma)^gamma * BCE(sigma, 1 - e/2), for the
    others (1 - alpha) * sigma^gamma * BCE(sigma, e/2); zero for padding
    classes and for rows whose target is -2."""
    # The module takes alpha, gamma and the smoothing as fp32 values.
    alpha, gamma, smoothing = (torch.tensor(v, dtype=torch.float32).item()
                               for v in (alpha, gamma, smoothing))
    classes = cls_output.shape[-1]
    x = cls_output.double().reshape(-1, classes)
    y = targets.reshape(-1, 1)
    p = x[:, :num_real_classes].detach().requires_grad_()
    positive = (y >= 0) & (torch.arange(num_real_classes)[None, :] == y)
    def f64(v):
        return torch.tensor(v, dtype=torch.float64)

    target = torch.where(positive, f64(1 - smoothing / 2), f64(smoothing / 2))
    bce = F.binary_cross_entropy_with_logits(p, target, reduction="none")
    sigma = torch.sigmoid(p)
    sigma_t = torch.where(positive, sigma, 1 - sigma)
    alpha_t = torch.where(positive, f64(alpha), f64(1 - alpha))
    terms = alpha_t * (1 - sigma_t) ** gamma * bce
    return p, terms * (y != -2)


def reference(cls_output, targets, num_positives_sum, num_real_classes, alpha, gamma, smoothing):
    """(loss, partial_grad, sum of |terms|) in float64."""
    p, terms = focal_terms(cls_output, targets, num_real_classes, alpha, gamma, smoothing)
    terms.sum().backward()
    grad = torch.zeros(cls_output.shape, dtype=torch.float64).reshape(p.shape[0], -1)
    grad[:, :num_real_classes] = p.grad
    return (terms.sum().detach() / num_positives_sum.double().item(), grad.reshape(cls_output.shape),
            terms.detach().abs().sum())


def gradient_bound(cls_output, reference_grad, gamma):
    """One rounding of the stored gradient, plus a few fp32 (fp64) roundings
    in exp, log, pow and (u * G - o) * F, relative to the size of its terms."""
    dtype = cls_output.dtype
    p = cls_output.double().abs()
    scale = (1 + p) * (1 + abs(gamma)) * 4
    return (STORED_ROUNDOFF[dtype] * reference_grad.abs() + 32 * ARITHMETIC_ROUNDOFF[dtype] * scale
            + SUBNORMAL_STEP[dtype])


def assert_within(actual, reference, bound, what):
    error = (actual.double() - reference).abs()
    bad = ~(error <= bound)
    if bad.any():
        i = tuple(bad.nonzero()[0].tolist())
        raise AssertionError(
            f"{what}: {int(bad.sum())} of {bad.numel()} off, first at {i}: "
            f"{actual[i].item()!r} vs {reference[i].item()!r}")


def make_case(dtype, leading, num_real_classes, classes, seed=0, scale=3.0):
    """cls_output [*leading, classes] (padding logits random too: they must
    not count) and targets covering positives, -1, -2, a padding class and a
    value beyond the classes."""
    gen = torch.Generator().manual_seed(seed)
    cls_output = (scale * torch.randn(*leading, classes, generator=gen)).to(dtype)
    targets = torch.randint(0, num_real_classes, leading, generator=gen)
    flat = targets.view(-1)
    specials = [-1, -2, num_real_classes, classes + 5, -7]
    for i, v in enumerate(specials[:flat.numel() // 2]):
        flat[2 * i + 1] = v
    return cls_output, targets


# (type, num_real_classes, padded classes)
CLASS_CASES = [
    ("fp64", 2, 2), ("fp64", 3, 4), ("fp64", 7, 10),
    ("fp32", 4, 4), ("fp32", 5, 8), ("fp32", 9, 16),
    ("fp16", 8, 8), ("fp16", 9, 16), ("fp16", 20, 32),
]


@pytest.mark.parametrize("smoothing", [0.0, 0.1])
@pytest.mark.parametrize("gamma", [0.0, 2.0])
@pytest.mark.parametrize("kind,num_real_classes,classes", CLASS_CASES)
def test_forward_and_backward_match_reference(kind, num_real_classes, classes, gamma, smoothing):
    dtype = DTYPES[kind]
    cls_output, targets = make_case(dtype, (3, 7), num_real_classes, classes, seed=classes)
    num_positives_sum = torch.tensor([5.0])
    alpha = 0.25
    ref_loss, ref_grad, magnitude = reference(cls_output, targets, num_positives_sum,
                                              num_real_classes, alpha, gamma, smoothing)

    loss, partial_grad = kibbrel.forward(cls_output, targets, num_positives_sum, num_real_classes,
                                         alpha, gamma, smoothing)
    assert loss.shape == () and loss.dtype == torch.float32
    assert partial_grad.shape == cls_output.shape and partial_grad.dtype == dtype
    loss_bound = 64 * ARITHMETIC_ROUNDOFF[dtype] * magnitude / 5 + 2.0**-24 * abs(ref_loss)
    assert abs(loss.double() - ref_loss) <= loss_bound
    assert_within(partial_grad, ref_grad, gradient_bound(cls_output, ref_grad, gamma), "partial_grad")
    # Padding classes and ignored rows are exact zeros.
    assert torch.equal(partial_grad[..., num_real_classes:], torch.zeros_like(partial_grad[..., num_real_classes:]))
    assert bool((partial_grad[targets == -2] == 0).all())

    before = partial_grad.clone()
    grad_output = torch.tensor(0.75)
    result = kibbrel.backward(grad_output, partial_grad, num_positives_sum)
    assert result is partial_grad
    acc = torch.float64 if dtype == torch.float64 else torch.float32
    scale = (grad_output.to(acc) / num_positives_sum.to(acc)).item()
    expected = (before.to(acc) * scale).to(dtype)
    assert torch.equal(partial_grad, expected)


@pytest.mark.parametrize("gamma", [0.0, 1.5])
@pytest.mark.parametrize("kind", ["fp64", "fp32"])
def test_matches_torchvision_without_smoothing(kind, gamma):
    torchvision_ops = pytest.importorskip("torchvision.ops")
    dtype = DTYPES[kind]
    num_real_classes, classes = 6, 8
    cls_output, targets = make_case(dtype, (40,), num_real_classes, classes, seed=3)
    num_positives_sum = torch.tensor([3.0])
    alpha = 0.4

    alpha = torch.tensor(alpha, dtype=torch.float32).item()  # as the module takes it
    x = cls_output[:, :num_real_classes].double().requires_grad_()
    one_hot = (targets[:, None] == torch.arange(num_real_classes)[None, :]).double()
    keep = (targets != -2).double()[:, None]
    expected = (torchvision_ops.sigmoid_focal_loss(x, one_hot, alpha, gamma, reduction="none")
                * keep).sum() / 3.0
    expected.backward()

    loss, partial_grad = kibbrel.forward(cls_output, targets, num_positives_sum, num_real_classes,
                                         alpha, gamma, 0.0)
    assert loss.item() == pytest.approx(expected.item(), rel=1e-5)
    kibbrel.backward(torch.tensor(1.0), partial_grad, num_positives_sum)
    ref_grad = torch.zeros(40, classes, dtype=torch.float64)
    ref_grad[:, :num_real_classes] = x.grad
    bound = gradient_bound(cls_output, ref_grad, gamma) / 3.0
    assert_within(partial_grad, ref_grad, bound, "gradient")


@pytest.mark.parametrize("kind", DTYPES)
def test_zero_logit_without_focus(kind):
    # gamma 0, smoothing 0, logit 0: a negative class adds (1 - alpha) ln 2,
    # the positive one alpha ln 2; gradients (1 - alpha) / 2 and -alpha / 2.
    dtype = DTYPES[kind]
    ilp = ILP[dtype]
    cls_output = torch.zeros(2, ilp, dtype=dtype)
    targets = torch.tensor([1, -1])
    alpha = 0.25
    loss, partial_grad = kibbrel.forward(cls_output, targets, torch.tensor([1.0]), ilp, alpha, 0.0, 0.0)
    expected = (alpha + (2 * ilp - 1) * (1 - alpha)) * math.log(2)
    assert loss.item() == pytest.approx(expected, rel=1e-6)
    row = [(1 - alpha) * 0.5] * ilp
    assert partial_grad.double().tolist() == [row[:1] + [-alpha * 0.5] + row[2:], row]


@pytest.mark.parametrize("smoothing", [0.0, 0.2])
@pytest.mark.parametrize("kind", DTYPES)
def test_extreme_logits_stay_finite(kind, smoothing):
    dtype = DTYPES[kind]
    ilp = ILP[dtype]
    cls_output = torch.tensor([[100.0, -100.0] * (ilp // 2)] * 2, dtype=dtype)
    targets = torch.tensor([0, 1])
    ref_loss, ref_grad, _ = reference(cls_output, targets, torch.tensor([1.0]), ilp, 0.25, 2.0, smoothing)
    loss, partial_grad = kibbrel.forward(cls_output, targets, torch.tensor([1.0]), ilp, 0.25, 2.0, smoothing)
    assert math.isfinite(loss.item()) and bool(partial_grad.isfinite().all())
    assert loss.item() == pytest.approx(ref_loss.item(), rel=1e-5, abs=1e-30)
    assert_within(partial_grad, ref_grad, gradient_bound(cls_output, ref_grad, 2.0), "partial_grad")


@pytest.mark.parametrize("smoothing,instance", [(0.0, "false"), (0.1, "true"), (float("nan"), "true")])
@pytest.mark.parametrize("kind", DTYPES)
def test_launch_geometry(launch_log, device_properties, kind, smoothing, instance):
    dtype = DTYPES[kind]
    ilp = ILP[dtype]
    device_properties.set("multiProcessorCount", 3)
    cls_output, targets = make_case(dtype, (700,), ilp, 2 * ilp)
    loss, partial_grad = kibbrel.forward(cls_output, targets, torch.tensor([2.0]), ilp, 0.25, 2.0, smoothing)
    if smoothing != smoothing:
        assert math.isnan(loss.item())
    kibbrel.backward(torch.tensor(1.0), partial_grad, torch.tensor([2.0]))
    forward, backward = launch_log.records()
    acc = "double" if dtype == torch.float64 else "float"
    t = TYPE_NAMES[dtype]
    assert forward["kernel"] == f"focal_loss_forward_cuda_kernel<{instance}, {ilp}, {t}, long, {acc}, float>"
    assert (forward["grid"], forward["block"]) == ((6, 1, 1), (512, 1, 1))
    assert forward["shared_bytes"] == 512 * (8 if dtype == torch.float64 else 4)
    assert backward["kernel"] == f"focal_loss_backward_cuda_kernel<{ilp}, {t}, {acc}, float>"
    # 700 rows of 2 vectors: 1400 vectors, 512 per block
    assert (backward["grid"], backward["block"], backward["shared_bytes"]) == ((3, 1, 1), (512, 1, 1), 0)


@pytest.mark.parametrize("perturbed", [1, 2], indirect=True)
@pytest.mark.parametrize("kind", ["fp32", "fp16"])
def test_grid_stride_over_few_blocks(device_properties, perturbed, kind):
    # One multiprocessor: 2 blocks of 512 threads stride over 3 rounds of the
    # tensor; every block adds its sum into the loss.
    dtype = DTYPES[kind]
    device_properties.set("multiProcessorCount", 1)
    classes = 3 * ILP[dtype]
    cls_output, targets = make_case(dtype, (1100,), classes - 1, classes, seed=perturbed)
    ref_loss, ref_grad, magnitude = reference(cls_output, targets, torch.tensor([7.0]), classes - 1, 0.3, 2.0, 0.05)
    loss, partial_grad = kibbrel.forward(cls_output, targets, torch.tensor([7.0]), classes - 1, 0.3, 2.0, 0.05)
    assert abs(loss.item() - ref_loss.item()) <= 2e-5 * magnitude.item() / 7
    assert_within(partial_grad, ref_grad, gradient_bound(cls_output, ref_grad, 2.0), "partial_grad")


def test_zero_normaliser_gives_inf_and_nan():
    cls_output, targets = make_case(torch.float32, (4,), 4, 4)
    loss, partial_grad = kibbrel.forward(cls_output, targets, torch.tensor([0.0]), 4, 0.25, 2.0, 0.0)
    # blocks without elements add 0 * inf
    assert not math.isfinite(loss.item())
    kibbrel.backward(torch.tensor(1.0), partial_grad, torch.tensor([0.0]))
    assert bool((partial_grad.isinf() | partial_grad.isnan()).all())


def test_empty_backward_launches_nothing(launch_log):
    partial_grad = torch.empty(0, 8)
    assert kibbrel.backward(torch.tensor(1.0), partial_grad, torch.tensor([1.0])) is partial_grad
    assert launch_log.records() == []


def test_no_rows(launch_log):
    loss, partial_grad = kibbrel.forward(torch.empty(0, 4), torch.empty(0, dtype=torch.long),
                                         torch.tensor([2.0]), 4, 0.25, 2.0, 0.0)
    assert loss.item() == 0.0 and partial_grad.shape == (0, 4)


# ---- storage offsets ----------------------------------------------------------------


def misaligned_message(name):
    return re.escape(f"Tensor {name}.data_ptr() is not uint4 aligned")


@pytest.mark.parametrize("offset", [1, 2, 3])
@pytest.mark.parametrize("kind", DTYPES)
def test_storage_offsets(offset, kind):
    # Every tensor argument of both entry points in turn at `offset` elements
    # into its storage: the 16-byte-vector tensors (cls_output, partial_grad)
    # are refused unless the offset keeps them aligned; the others give the
    # aligned call's result bit for bit.
    dtype = DTYPES[kind]
    ilp = ILP[dtype]
    cls_output, targets = make_case(dtype, (5,), ilp + 1, 2 * ilp)
    nps = torch.tensor([3.0])
    loss, partial_grad = kibbrel.forward(cls_output, targets, nps, ilp + 1, 0.25, 2.0, 0.1)
    aligned_backward = kibbrel.backward(torch.tensor(0.5), partial_grad.clone(), nps)
    stays_aligned = offset * cls_output.element_size() % 16 == 0

    if stays_aligned:
        shifted_loss, shifted_grad = kibbrel.forward(at_offset(cls_output, offset), targets, nps,
                                                     ilp + 1, 0.25, 2.0, 0.1)
        assert torch.equal(shifted_loss, loss) and torch.equal(shifted_grad, partial_grad)
        shifted = at_offset(partial_grad, offset)
        assert torch.equal(kibbrel.backward(torch.tensor(0.5), shifted, nps), aligned_backward)
    else:
        expect_error(kibbrel.forward,
                     [at_offset(cls_output, offset), targets, nps, ilp + 1, 0.25, 2.0, 0.1],
                     misaligned_message("cls_output"))
        expect_error(kibbrel.backward, [torch.tensor(0.5), at_offset(partial_grad, offset), nps],
                     misaligned_message("partial_grad"))
    for args in ([cls_output, at_offset(targets, offset), nps], [cls_output, targets, at_offset(nps, offset)]):
        assert list(map(torch.equal, kibbrel.forward(*args, ilp + 1, 0.25, 2.0, 0.1), [loss, partial_grad])) == [True, True]
    for args in ([at_offset(torch.tensor(0.5), offset), partial_grad.clone(), nps],
                 [torch.tensor(0.5), partial_grad.clone(), at_offset(nps, offset)]):
        assert torch.equal(kibbrel.backward(*args), aligned_backward)


# ---- errors: clear texts, every tensor untouched -----------------------------------


def forward_args():
    cls_output, targets = make_case(torch.float32, (2, 3), 5, 8)
    return [cls_output, targets, torch.tensor([2.0]), 5, 0.25, 2.0, 0.1]


def backward_args():
    _, partial_grad = kibbrel.forward(*forward_args())
    return [torch.tensor(1.0), partial_grad, torch.tensor([2.0])]


def replace(args, index, spoil):
    args = list(args)
    args[index] = spoil(args[index])
    return args


def misaligned(t):
    return at_offset(t, 2)


FORWARD_ERRORS = [
    ("cls_output on meta", 0, lambda t: t.to("meta"),
     internal_assert("cls_output.is_cuda()", FRONTEND_SOURCE, "cls_output must be a CUDA tensor")),
    ("cls_output strided", 0, not_contiguous,
     internal_assert("cls_output.is_contiguous()", FRONTEND_SOURCE, "cls_output must be contiguous")),
    ("targets on meta", 1, lambda t: t.to("meta"),
     internal_assert("cls_targets_at_level.is_cuda()", FRONTEND_SOURCE,
                     "cls_targets_at_level must be a CUDA tensor")),
    ("targets strided", 1, not_contiguous,
     internal_assert("cls_targets_at_level.is_contiguous()", FRONTEND_SOURCE,
                     "cls_targets_at_level must be contiguous")),
    ("num_positives_sum on meta", 2, lambda t: t.to("meta"),
     internal_assert("num_positives_sum.is_cuda()", FRONTEND_SOURCE,
                     "num_positives_sum must be a CUDA tensor")),
    ("num_positives_sum strided", 2, lambda t: torch.tensor([2.0, 0.0, 1.0, 0.0])[::2],
     internal_assert("num_positives_sum.is_contiguous()", FRONTEND_SOURCE,
                     "num_positives_sum must be contiguous")),
    ("more real classes than classes", 3, lambda k: 9,
     internal_assert("cls_output.size(-1) >= num_real_classes", KERNEL_SOURCE,
                     "Incorrect number of real classes.")),
    ("int32 targets", 1, lambda t: t.int(),
     internal_assert("cls_targets_at_level.scalar_type() == at::kLong", KERNEL_SOURCE, "Invalid label type.")),
    ("two normalisers", 2, lambda t: torch.tensor([2.0, 1.0]),
     internal_assert("(num_positives_sum.numel() == 1) && (num_positives_sum.scalar_type() == at::kFloat)",
                     KERNEL_SOURCE, "Expect num_positives_sum to be a float32 tensor with only one element.")),
    ("fp64 normaliser", 2, lambda t: t.double(),
     internal_assert("(num_positives_sum.numel() == 1) && (num_positives_sum.scalar_type() == at::kFloat)",
                     KERNEL_SOURCE, "Expect num_positives_sum to be a float32 tensor with only one element.")),
    ("targets of too many dimensions", 1, lambda t: t[..., None].contiguous(),
     internal_assert("cls_output.dim() == cls_targets_at_level.dim() + 1", KERNEL_SOURCE,
                     "Mis-matched dimensions between class output and label.")),
    ("targets of another shape", 1, lambda t: t.reshape(3, 2).contiguous(),
     internal_assert("cls_output.size(i) == cls_targets_at_level.size(i)", KERNEL_SOURCE,
                     "Mis-matched shape between class output and label.")),
    ("cls_output 8 bytes in", 0, misaligned,
     internal_assert("is_aligned<uint4>(cls_output.data_ptr())", KERNEL_SOURCE,
                     "Tensor cls_output.data_ptr() is not uint4 aligned")),
    ("fp32 with 6 classes", 0, lambda t: torch.randn(2, 3, 6),
     internal_assert("cls_output.size(-1) % ILP == 0", KERNEL_SOURCE,
                     "Pad number of classes first to take advantage of 128 bit load.")),
    ("fp16 with 4 real classes", 0, lambda t: t.half(),  # ILP 8 > 5 real classes
     internal_assert("num_real_classes >= ILP", KERNEL_SOURCE, "Too few classes.")),
    ("bf16", 0, lambda t: torch.zeros(2, 3, 16, dtype=torch.bfloat16),
     re.escape("\"focal_loss_fprop\" not implemented for 'BFloat16'")),
]


@pytest.mark.parametrize("case", FORWARD_ERRORS, ids=[c[0] for c in FORWARD_ERRORS])
def test_forward_errors(launch_log, case):
    _, index, spoil, pattern = case
    args = replace(forward_args(), index, spoil)
    if case[0] == "bf16":
        args[3] = 8
    expect_error(kibbrel.forward, args, pattern)
    assert launch_log.records() == []


BACKWARD_ERRORS = [
    ("grad_output on meta", 0, lambda t: t.to("meta"),
     internal_assert("grad_output.is_cuda()", FRONTEND_SOURCE, "grad_output must be a CUDA tensor")),
    ("grad_output strided", 0, lambda t: torch.tensor([1.0, 0.0, 1.0, 0.0])[::2],
     internal_assert("grad_output.is_contiguous()", FRONTEND_SOURCE, "grad_output must be contiguous")),
    ("partial_grad on meta", 1, lambda t: t.to("meta"),
     internal_assert("partial_grad.is_cuda()", FRONTEND_SOURCE, "partial_grad must be a CUDA tensor")),
    ("partial_grad strided", 1, not_contiguous,
     internal_assert("partial_grad.is_contiguous()", FRONTEND_SOURCE, "partial_grad must be contiguous")),
    ("num_positives_sum on meta", 2, lambda t: t.to("meta"),
     internal_assert("num_positives_sum.is_cuda()", FRONTEND_SOURCE,
                     "num_positives_sum must be a CUDA tensor")),
    ("num_positives_sum strided", 2, lambda t: torch.tensor([2.0, 0.0, 1.0, 0.0])[::2],
     internal_assert("num_positives_sum.is_contiguous()", FRONTEND_SOURCE,
                     "num_positives_sum must be contiguous")),
    ("two grad_output values", 0, lambda t: torch.tensor([1.0, 2.0]),
     re.escape("Expect grad_output to be a float32 tensor with only one element.")),
    ("empty grad_output", 0, lambda t: torch.empty(0),
     re.escape("Expect grad_output to be a float32 tensor with only one element.")),
    ("fp64 grad_output", 0, lambda t: t.double(),
     re.escape("Expect grad_output to be a float32 tensor with only one element.")),
    ("two normalisers", 2, lambda t: torch.tensor([2.0, 1.0]),
     re.escape("Expect num_positives_sum to be a float32 tensor with only one element.")),
    ("fp16 normaliser", 2, lambda t: t.half(),
     re.escape("Expect num_positives_sum to be a float32 tensor with only one element.")),
    ("partial vector", 1, lambda t: t.reshape(-1)[:46].clone(),
     re.escape("partial_grad must hold whole 16-byte vectors (a multiple of 4 elements), got 46 elements")),
    ("partial_grad 4 bytes in", 1, lambda t: at_offset(t, 1), misaligned_message("partial_grad")),
    ("bf16 partial_grad", 1, lambda t: t.bfloat16(),
     re.escape("\"focal_loss_bprop\" not implemented for 'BFloat16'")),
]


@pytest.mark.parametrize("case", BACKWARD_ERRORS, ids=[c[0] for c in BACKWARD_ERRORS])
def test_backward_errors(launch_log, case):
    _, index, spoil, pattern = case
    args = replace(backward_args(), index, spoil)
    launch_log.clear()
    expect_error(kibbrel.backward, args, pattern)
    assert launch_log.records() == []


def test_failed_launches_raise(faults):
    message = re.escape("HIP error: " + hip.error_string(hip.hipErrorLaunchFailure))
    faults.fail_next_launch(hip.hipErrorLaunchFailure)
    expect_error(kibbrel.forward, forward_args(), message)
    args = backward_args()
    faults.fail_next_launch(hip.hipErrorLaunchFailure)
    expect_error(kibbrel.backward, args, message)  # partial_grad untouched
    assert hip.get_last_error() == hip.hipSuccess


def test_module_surface():
    assert kibbrel.forward.__doc__.strip().endswith("Focal loss calculation forward (CUDA)")
    assert kibbrel.backward.__doc__.strip().endswith("Focal loss calculation backward (CUDA)")
