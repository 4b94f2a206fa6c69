"""Transducer loss (`yombrel`): alpha, beta and the loss against a float64
log-space recursion and torchaudio's rnnt_loss, both backward kernels against
torchaudio and float64 autograd, the kernels' choice and geometry, and every
argument error (tensors untouched, nothing launched)."""

import re

import hiphost_testing as hip
import pytest
import torch
import torchaudio.functional as audio_functional

import yombrel
from tests.loss_helpers import at_offset
from tests.yombrel.transducer_references import (EMPTY_OFFSETS, Case, lattice_nodes,
                                                 lattice_reference, pack)

# Relative accuracy of the lattices (fp32 lattices for fp16 input) and of a
# stored gradient.
LATTICE_TOL = {torch.float64: 1e-12, torch.float32: 2e-5, torch.float16: 2e-5}
GRAD_TOL = {torch.float64: 1e-12, torch.float32: 2e-6, torch.float16: 1e-3}

# Batch entries of the main cases: full lengths, shorter ones, U = 0, T = 1.
F_LEN = [6, 4, 1, 5]
Y_LEN = [3, 1, 2, 0]
VOCAB = 9


def backward_args(case, alpha, beta, loss_grad, fused, packed=False, x=None, offsets=None):
    if x is None:
        x, offsets = (pack(case.x, case.f_len, case.y_len) if packed
                      else (case.x, EMPTY_OFFSETS))
    return [x, loss_grad, alpha, beta, case.f_len, case.y_len, case.label, offsets, case.max_f,
            case.blank, 0, fused, packed]


def unpack(result, case):
    """A packed gradient back in the dense layout (zeros elsewhere)."""
    dense = torch.zeros(case.x.shape, dtype=result.dtype)
    row = 0
    for b in range(len(case.f_len)):
        T, U = int(case.f_len[b]), int(case.y_len[b])
        n = T * (U + 1)
        dense[b, :T, :U + 1] = result[row:row + n].view(T, U + 1, -1)
        row += n
    return dense


# ---- forward ------------------------------------------------------------------------


@pytest.mark.parametrize("packed", [False, True])
@pytest.mark.parametrize("opt", [0, 1])
@pytest.mark.parametrize("dtype", [torch.float64, torch.float32, torch.float16])
def test_forward_matches_float64_recursion(dtype, opt, packed):
    case = Case(F_LEN, Y_LEN, VOCAB, dtype)
    acc = torch.float64 if dtype == torch.float64 else torch.float32
    # Freed memory full of NaN for the lattices to land on.
    poison = [torch.full((4, case.max_f, case.max_g), float("nan"), dtype=acc) for _ in range(4)]
    del poison
    alpha, beta, loss = yombrel.forward(*case.forward_args(opt, packed))

    ref_alpha, ref_beta, ref_loss = lattice_reference(case.x, case.label, case.f_len, case.y_len,
                                                      case.blank)
    nodes = lattice_nodes(case.f_len, case.y_len, case.max_f, case.max_g)
    assert alpha.dtype == beta.dtype == acc and loss.dtype == dtype
    assert alpha.shape == beta.shape == (4, case.max_f, case.max_g)
    tol = LATTICE_TOL[dtype]
    torch.testing.assert_close(alpha.double()[nodes], ref_alpha[nodes], rtol=tol, atol=tol * 10)
    torch.testing.assert_close(beta.double()[nodes], ref_beta[nodes], rtol=tol, atol=tol * 10)
    # Outside each sequence's lattice both read as zeros.
    assert torch.equal(alpha[~nodes], torch.zeros_like(alpha[~nodes]))
    assert torch.equal(beta[~nodes], torch.zeros_like(beta[~nodes]))
    # the loss is -beta[0][0] rounded once to the element type
    assert torch.equal(loss, (-beta[:, 0, 0]).to(dtype))


@pytest.mark.parametrize("dtype", [torch.float32, torch.float16])
def test_loss_matches_torchaudio(dtype):
    case = Case(F_LEN, Y_LEN, VOCAB, dtype, seed=3)
    _, _, loss = yombrel.forward(*case.forward_args())
    expected = audio_functional.rnnt_loss(case.x.float(), case.label, case.f_len, case.y_len,
                                          blank=case.blank, reduction="none")
    tol = 1e-5 if dtype == torch.float32 else 2e-3
    torch.testing.assert_close(loss.float(), expected, rtol=tol, atol=tol)


@pytest.mark.parametrize("perturbed", [1, 2], indirect=True)
@pytest.mark.parametrize("dtype", [torch.float64, torch.float32, torch.float16])
def test_plain_and_batch_load_forward_bit_identical(dtype, launch_log, perturbed):
    # T + U - 1 = 13 diagonals: the batch load's last group of 4 is partial.
    case = Case([9, 3, 7], [5, 5, 0], 6, dtype, seed=5)
    results = [yombrel.forward(*case.forward_args(opt)) for opt in (0, 1)]
    kernels = launch_log.kernels()
    assert kernels[0].startswith("transducer_loss_forward<")
    assert kernels[1].startswith("transducer_loss_batch_load_forward<")
    nodes = lattice_nodes(case.f_len, case.y_len, case.max_f, case.max_g)
    (a0, b0, l0), (a1, b1, l1) = results
    assert torch.equal(a0[nodes], a1[nodes]) and torch.equal(b0[nodes], b1[nodes])
    assert torch.equal(l0, l1)


def test_single_step_lattices():
    # T = 1, U = 0: alpha 0, beta = x(0, 0, blank), loss = -x(0, 0, blank).
    # T = 1, U = 2: beta along u is a plain sum of label entries.
    x = torch.randn(2, 1, 3, 5, dtype=torch.float64)
    label = torch.tensor([[0, 0], [3, 1]], dtype=torch.int32)
    f_len = torch.tensor([1, 1], dtype=torch.int32)
    y_len = torch.tensor([0, 2], dtype=torch.int32)
    blank = 4
    for opt in (0, 1):
        alpha, beta, loss = yombrel.forward(x, label, f_len, y_len, EMPTY_OFFSETS, 1, blank, opt,
                                            False)
        assert alpha[0, 0, 0] == 0 and beta[0, 0, 0] == x[0, 0, 0, blank]
        assert loss[0] == -x[0, 0, 0, blank]
        assert beta[1, 0, 2] == x[1, 0, 2, blank]
        assert beta[1, 0, 1] == beta[1, 0, 2] + x[1, 0, 1, 1]
        assert beta[1, 0, 0] == beta[1, 0, 1] + x[1, 0, 0, 3]
        assert alpha[1, 0, 2] == x[1, 0, 0, 3] + x[1, 0, 1, 1]


def test_empty_label_gives_one_column():
    case = Case([3, 2], [0, 0], 4)
    alpha, beta, loss = yombrel.forward(*case.forward_args())
    assert alpha.shape == beta.shape == (2, 3, 1)
    expected = -case.x[:, :, 0, 0].double().cumsum(1)  # all blanks
    torch.testing.assert_close(loss.double(), torch.stack([expected[0, 2], expected[1, 1]]))


def test_empty_batch_launches_nothing(launch_log):
    x = torch.empty(0, 3, 2, 5)
    label = torch.empty(0, 1, dtype=torch.int32)
    lens = torch.empty(0, dtype=torch.int32)
    alpha, beta, loss = yombrel.forward(x, label, lens, lens, EMPTY_OFFSETS, 3, 0, 1, False)
    assert alpha.shape == (0, 3, 2) and loss.shape == (0,)
    for fused in (False, True):
        grad = yombrel.backward(x, torch.empty(0), alpha, beta, lens, lens, label, EMPTY_OFFSETS,
                                3, 0, 0, fused, False)
        assert grad.shape == x.shape
    assert launch_log.records() == []


# ---- backward -----------------------------------------------------------------------


def torchaudio_logit_gradient(case, loss_grad):
    logits = case.x.float().detach().requires_grad_()  # x is already a log-softmax
    loss = audio_functional.rnnt_loss(logits, case.label, case.f_len, case.y_len,
                                      blank=case.blank, reduction="none")
    (loss * loss_grad.float()).sum().backward()
    return logits.grad.double()


def autograd_x_gradient(case, loss_grad):
    x = case.x.double().detach().requires_grad_()
    _, _, loss = lattice_reference(x, case.label, case.f_len, case.y_len, case.blank)
    (loss * loss_grad.double()).sum().backward()
    return x.grad


@pytest.mark.parametrize("packed", [False, True])
@pytest.mark.parametrize("fused", [False, True])
@pytest.mark.parametrize("dtype", [torch.float64, torch.float32, torch.float16])
def test_backward_matches_references(dtype, fused, packed):
    # lossGrad of both signs and zero: a negative gradient flips the sign.
    case = Case(F_LEN, Y_LEN, VOCAB, dtype, seed=1)
    alpha, beta, _ = yombrel.forward(*case.forward_args())
    loss_grad = torch.tensor([0.75, -1.5, 0.0, 2.0], dtype=dtype)
    result = yombrel.backward(*backward_args(case, alpha, beta, loss_grad, fused, packed))
    assert result.dtype == dtype
    if packed:
        assert result.shape == pack(case.x, case.f_len, case.y_len)[0].shape
        result = unpack(result, case)

    if fused:
        expected = torchaudio_logit_gradient(case, loss_grad)
        tol = max(GRAD_TOL[dtype], 1e-6)  # torchaudio computes in fp32
    else:
        expected = autograd_x_gradient(case, loss_grad)
        tol = GRAD_TOL[dtype]
    torch.testing.assert_close(result.double(), expected, rtol=tol, atol=tol)
    assert bool((result[2] == 0).all())  # lossGrad 0: zero gradient


@pytest.mark.parametrize("fused", [False, True])
def test_gradient_sign_follows_loss_gradient(fused):
    # g > 0 gives the same bits as before the sign fix; -g the negated bits.
    case = Case(F_LEN, Y_LEN, VOCAB, torch.float32, seed=2)
    alpha, beta, _ = yombrel.forward(*case.forward_args())
    g = torch.tensor([0.5, 1.0, 3.0, 0.25])
    positive = yombrel.backward(*backward_args(case, alpha, beta, g, fused))
    negative = yombrel.backward(*backward_args(case, alpha, beta, -g, fused))
    assert torch.equal(negative, -positive)
    assert not bool(negative.isnan().any())


def test_fused_rows_sum_to_zero_and_dense_rows_outside_are_zero():
    case = Case(F_LEN, Y_LEN, VOCAB, torch.float64, seed=4)
    alpha, beta, _ = yombrel.forward(*case.forward_args())
    result = yombrel.backward(*backward_args(case, alpha, beta, torch.ones(4, dtype=torch.float64),
                                             True))
    nodes = lattice_nodes(case.f_len, case.y_len, case.max_f, case.max_g)
    sums = result.sum(-1)
    assert bool((sums[nodes].abs() < 1e-12).all())
    assert bool((result[~nodes] == 0).all())


def test_non_fused_writes_only_label_and_blank_entries():
    case = Case(F_LEN, Y_LEN, VOCAB, torch.float32, seed=6)
    alpha, beta, _ = yombrel.forward(*case.forward_args())
    result = yombrel.backward(*backward_args(case, alpha, beta, torch.ones(4), False))
    allowed = torch.zeros(case.x.shape, dtype=torch.bool)
    for b in range(4):
        T, U = int(case.f_len[b]), int(case.y_len[b])
        allowed[b, :T, :U + 1, case.blank] = True
        for u in range(U):
            allowed[b, :T, u, int(case.label[b, u])] = True
    assert bool((result[~allowed] == 0).all())
    assert bool((result[allowed] != 0).any())


# ---- kernel choice and geometry -----------------------------------------------------


@pytest.mark.parametrize("opt,max_threads,shared,kernel,threads,shared_bytes", [
    (1, 1024, 65536, "transducer_loss_batch_load_forward<float, float, 4>", 5, 40),
    (-1, 1024, 65536, "transducer_loss_batch_load_forward<float, float, 4>", 5, 40),
    (0, 1024, 65536, "transducer_loss_forward<float, float>", 5, 0),
    (1, 4, 65536, "transducer_loss_forward<float, float>", 4, 0),    # maxGLen > block
    (1, 1024, 39, "transducer_loss_forward<float, float>", 5, 0),    # two rows do not fit
])
def test_forward_kernel_choice(launch_log, device_properties, opt, max_threads, shared, kernel,
                               threads, shared_bytes):
    case = Case([3, 2], [4, 2], 6)
    reference = yombrel.forward(*case.forward_args(0))
    device_properties.set("maxThreadsPerBlock", max_threads)
    device_properties.set("sharedMemPerBlock", shared)
    launch_log.clear()
    alpha, beta, loss = yombrel.forward(*case.forward_args(opt))
    (record,) = launch_log.records()
    assert record["kernel"] == kernel
    assert (record["grid"], record["block"], record["shared_bytes"]) == (
        (2, 2, 1), (threads, 1, 1), shared_bytes)
    nodes = lattice_nodes(case.f_len, case.y_len, case.max_f, case.max_g)
    assert torch.equal(alpha[nodes], reference[0][nodes]) and torch.equal(loss, reference[2])


@pytest.mark.parametrize("dtype,vocab,kernel,threads", [
    (torch.float32, 1000, "transducer_loss_fused_vec_backward<float, float, unsigned long, 2>", 128),
    (torch.float32, 1001, "transducer_loss_fused_backward<float, float>", 128),
    (torch.float16, 12, "transducer_loss_fused_vec_backward<c10::Half, float, unsigned long, 4>", 64),
    (torch.float16, 10, "transducer_loss_fused_backward<c10::Half, float>", 64),
    (torch.float64, 300, "transducer_loss_fused_backward<double, double>", 75),
])
def test_fused_backward_kernel_choice(launch_log, dtype, vocab, kernel, threads):
    case = Case([2, 1], [1, 0], vocab, dtype)
    alpha, beta, _ = yombrel.forward(*case.forward_args())
    launch_log.clear()
    yombrel.backward(*backward_args(case, alpha, beta, torch.ones(2, dtype=dtype), True))
    (record,) = launch_log.records()
    assert record["kernel"] == kernel
    assert (record["grid"], record["block"]) == ((2, 2, 2), (threads, 1, 1))


def test_long_label_sequences_take_the_plain_forward(launch_log):
    # maxGLen 300 is more than a forward block's 256 threads: the plain
    # kernel strides 256 threads over the columns whatever opt asks for.
    case = Case([4, 2], [299, 150], 3, torch.float64)
    alpha, beta, loss = yombrel.forward(*case.forward_args(1))
    (record,) = launch_log.records()
    assert record["kernel"] == "transducer_loss_forward<double, double>"
    assert record["block"] == (256, 1, 1)
    _, _, expected = lattice_reference(case.x[:, :, :, :], case.label, case.f_len, case.y_len, 0)
    torch.testing.assert_close(loss, expected.detach(), rtol=1e-12, atol=1e-9)


def test_non_fused_backward_geometry(launch_log):
    case = Case([3, 1], [4, 0], 5)
    alpha, beta, _ = yombrel.forward(*case.forward_args())
    launch_log.clear()
    yombrel.backward(*backward_args(case, alpha, beta, torch.ones(2), False))
    (record,) = launch_log.records()
    assert record["kernel"] == "transducer_loss_backward<float, float>"
    assert (record["grid"], record["block"]) == ((3, 2, 1), (5, 1, 1))


# ---- storage offsets ------------------------------------------------------------------


@pytest.mark.parametrize("k", [1, 2, 3])
@pytest.mark.parametrize("entry", ["forward", "forward packed", "backward", "backward packed",
                                   "fused backward", "fused backward packed"])
@pytest.mark.parametrize("dtype", [torch.float32, torch.float16])
def test_storage_offsets(dtype, entry, k):
    # Every tensor argument at storage offset k: results as from aligned
    # tensors (fp32 vocabulary 8, fp16 12: the vector kernels are eligible
    # for aligned tensors and must fall back when x is not aligned).
    case = Case([3, 2], [2, 1], 8 if dtype == torch.float32 else 12, dtype, seed=k)
    packed = entry.endswith("packed")
    args = case.forward_args(1, packed)
    alpha, beta, loss = yombrel.forward(*args)
    if entry.startswith("forward"):
        expected = [alpha, beta, loss]
        shifted = [at_offset(a, k) if isinstance(a, torch.Tensor) else a for a in args]
        got = yombrel.forward(*shifted)
        nodes = lattice_nodes(case.f_len, case.y_len, case.max_f, case.max_g)
        assert torch.equal(got[0][nodes], expected[0][nodes])
        assert torch.equal(got[1][nodes], expected[1][nodes])
        assert torch.equal(got[2], expected[2])
        return
    fused = entry.startswith("fused")
    bargs = backward_args(case, alpha, beta, torch.full((2,), 0.5, dtype=dtype), fused, packed)
    expected = yombrel.backward(*bargs)
    shifted = [at_offset(a, k) if isinstance(a, torch.Tensor) else a for a in bargs]
    assert torch.equal(yombrel.backward(*shifted), expected)


# ---- errors -----------------------------------------------------------------------------


def bits(t):
    return t.contiguous().view(torch.uint8).clone() if t.numel() else t.clone()


def forward_call(**changes):
    case = Case([3, 2], [2, 1], 5)
    args = dict(zip(["x", "label", "fLen", "yLen", "batchOffset", "maxFLen", "blankIdx", "opt",
                     "packedInput"], case.forward_args()))
    args.update({k: v(args) if callable(v) else v for k, v in changes.items()})
    return args


def backward_call(**changes):
    case = Case([3, 2], [2, 1], 5)
    alpha, beta, _ = yombrel.forward(*case.forward_args())
    names = ["x", "lossGrad", "alpha", "beta", "fLen", "yLen", "label", "batchOffset", "maxFLen",
             "blankIdx", "opt", "fuseSoftmaxBackward", "packedInput"]
    args = dict(zip(names, backward_args(case, alpha, beta, torch.ones(2), True)))
    args.update({k: v(args) if callable(v) else v for k, v in changes.items()})
    return args


def meta(name):
    return lambda a: a[name].to("meta")


def strided(name):
    return lambda a: a[name].repeat_interleave(2, -1)[..., ::2] if a[name].dim() else a[name]


def int_tensor(*values):
    return torch.tensor(values, dtype=torch.int32)


def packed_offsets(*values):
    return lambda a: torch.tensor(values, dtype=torch.int64)


FORWARD_ERRORS = [
    ({"x": meta("x")}, "x must be a CUDA tensor"),
    ({"x": strided("x")}, "x must be contiguous"),
    ({"label": meta("label")}, "label must be a CUDA tensor"),
    ({"label": strided("label")}, "label must be contiguous"),
    ({"fLen": meta("fLen")}, "fLen must be a CUDA tensor"),
    ({"yLen": meta("yLen")}, "yLen must be a CUDA tensor"),
    ({"yLen": lambda a: torch.tensor([2, 0, 1, 0], dtype=torch.int32)[::2]}, "yLen must be contiguous"),
    ({"packedInput": True, "batchOffset": lambda a: torch.empty(2, dtype=torch.int64, device="meta")},
     "batchOffset must be a CUDA tensor"),
    ({"batchOffset": lambda a: torch.zeros(4, dtype=torch.int64)[::2]},
     "batchOffset must be contiguous"),
    ({"blankIdx": 5}, "Expected blank index to be in the range of 0 to 4, but got 5"),
    ({"blankIdx": -1}, "Expected blank index to be in the range of 0 to 4, but got -1"),
    ({"opt": 2}, "Got an invalid optimization level 2"),
    ({"x": lambda a: a["x"].to(torch.int32)}, "\"yombrel_forward\" not implemented for 'Int'"),
    ({"fLen": int_tensor(3, 0)}, re.escape("fLen must hold lengths in [1, maxFLen = 3], but fLen[1] is 0")),
    ({"fLen": int_tensor(4, 2)}, re.escape("fLen must hold lengths in [1, maxFLen = 3], but fLen[0] is 4")),
    ({"yLen": int_tensor(2, 3)}, re.escape("yLen must hold lengths in [0, label.size(1) = 2], but yLen[1] is 3")),
    ({"yLen": int_tensor(-1, 1)}, "yLen must hold lengths in"),
    ({"label": lambda a: torch.tensor([[1, 5], [2, 0]], dtype=torch.int32)},
     re.escape("label must hold symbols in [0, 5), but label[0, 1] is 5")),
    ({"label": lambda a: torch.tensor([[1, 2], [-2, 0]], dtype=torch.int32)},
     re.escape("label[1, 0] is -2")),
    ({"fLen": lambda a: a["fLen"].long()}, "fLen must hold Int values, got Long"),
    ({"label": lambda a: a["label"][:1]}, re.escape("fLen must have sizes [1]")),
    ({"maxFLen": 4}, re.escape("x must have sizes [2, 4, 3, 5]")),
    ({"maxFLen": -1}, "maxFLen must not be negative"),
    ({"x": lambda a: a["x"][:, :, :2].contiguous()}, re.escape("x must have sizes [2, 3, 3, 5]")),
    ({"packedInput": True, "x": lambda a: a["x"].view(-1, 5)[:14].contiguous(),
      "batchOffset": packed_offsets(9, 15)},
     re.escape("batchOffset must hold the running sum of fLen * (yLen + 1) (13 through batch entry 1), but batchOffset[1] is 15")),
    ({"packedInput": True, "x": lambda a: a["x"].view(-1, 5)[:14].contiguous(),
      "batchOffset": packed_offsets(9, 13)},
     re.escape("x.size(0) must be the number of packed rows (13), got 14")),
    ({"packedInput": True, "x": lambda a: a["x"].view(-1, 5)[:13].contiguous(),
      "batchOffset": lambda a: torch.tensor([9, 13], dtype=torch.int32)},
     "batchOffset must hold Long values, got Int"),
]

BACKWARD_ERRORS = [
    ({"x": meta("x")}, "x must be a CUDA tensor"),
    ({"label": strided("label")}, "label must be contiguous"),
    ({"lossGrad": meta("lossGrad")}, "lossGrad must be a CUDA tensor"),
    ({"lossGrad": lambda a: torch.ones(4)[::2]}, "lossGrad must be contiguous"),
    ({"alpha": meta("alpha")}, "alpha must be a CUDA tensor"),
    ({"alpha": strided("alpha")}, "alpha must be contiguous"),
    ({"beta": meta("beta")}, "beta must be a CUDA tensor"),
    ({"beta": strided("beta")}, "beta must be contiguous"),
    ({"fLen": meta("fLen")}, "fLen must be a CUDA tensor"),
    ({"yLen": meta("yLen")}, "yLen must be a CUDA tensor"),
    ({"packedInput": True, "batchOffset": lambda a: torch.empty(2, dtype=torch.int64, device="meta")},
     "batchOffset must be a CUDA tensor"),
    ({"blankIdx": 5}, "Expected blank index to be in the range of 0 to 4, but got 5"),
    ({"blankIdx": -3}, "Expected blank index to be in the range of 0 to 4, but got -3"),
    ({"x": lambda a: a["x"].double()}, "lossGrad must hold Double values, got Float"),
    ({"x": lambda a: a["x"].to(torch.bfloat16)}, "\"yombrel_backward\" not implemented for 'BFloat16'"),
    ({"alpha": lambda a: a["alpha"].double()}, "alpha must hold Float values, got Double"),
    ({"beta": lambda a: a["beta"][:, :2].contiguous()}, re.escape("beta must have sizes [2, 3, 3]")),
    ({"lossGrad": torch.ones(3)}, re.escape("lossGrad must have sizes [2]")),
    ({"fLen": int_tensor(0, 2)}, "fLen must hold lengths in"),
    ({"label": lambda a: torch.tensor([[1, 2], [7, 0]], dtype=torch.int32)},
     re.escape("label[1, 0] is 7")),
]


def check_error(entry, args, message, launch_log):
    tensors = {k: v for k, v in args.items() if isinstance(v, torch.Tensor)}
    before = {k: bits(v) if v.device.type != "meta" else None for k, v in tensors.items()}
    launch_log.clear()
    with pytest.raises(RuntimeError, match=message):
        entry(*args.values())
    assert launch_log.records() == []
    for k, v in tensors.items():
        if before[k] is not None:
            assert torch.equal(bits(v), before[k]), f"{k} changed"


@pytest.mark.parametrize("changes,message", FORWARD_ERRORS)
def test_forward_errors(launch_log, changes, message):
    check_error(yombrel.forward, forward_call(**changes), message, launch_log)


@pytest.mark.parametrize("changes,message", BACKWARD_ERRORS)
def test_backward_errors(launch_log, changes, message):
    check_error(yombrel.backward, backward_call(**changes), message, launch_log)


def test_docstrings():
    assert yombrel.forward.__doc__.strip().endswith("transducer loss forward (CUDA)")
    assert yombrel.backward.__doc__.strip().endswith("transducer loss backward (CUDA)")


@pytest.mark.parametrize("fused", [False, True])
def test_failed_launch_is_reported(faults, launch_log, fused):
    case = Case([3, 2], [2, 1], 5)
    message = re.escape("HIP error: " + hip.error_string(hip.hipErrorLaunchFailure))
    faults.fail_next_launch(hip.hipErrorLaunchFailure)
    with pytest.raises(RuntimeError, match=message):
        yombrel.forward(*case.forward_args())
    alpha, beta, _ = yombrel.forward(*case.forward_args())
    faults.fail_next_launch(hip.hipErrorLaunchFailure)
    with pytest.raises(RuntimeError, match=message):
        yombrel.backward(*backward_args(case, alpha, beta, torch.ones(2), fused))
    statuses = [r["status"] for r in launch_log.records()]
    assert statuses == [hip.hipErrorLaunchFailure, 0, hip.hipErrorLaunchFailure]


@pytest.mark.parametrize("entry,message", [
    ("forward", re.escape("the loss forward needs a grid of (2, 2, 1) blocks, beyond the device's limits (2147483647, 1, 2147483647)")),
    ("fused backward", re.escape("the fused loss backward needs a grid of (3, 3, 2) blocks")),
    ("backward", re.escape("the loss backward needs a grid of (3, 2, 1) blocks")),
])
def test_grid_beyond_the_device_is_refused(device_properties, launch_log, entry, message):
    case = Case([3, 2], [2, 1], 5)
    alpha, beta, _ = yombrel.forward(*case.forward_args())
    device_properties.set("maxGridSize[1]", 1)
    if entry == "forward":
        args = case.forward_args()
        call = yombrel.forward
    else:
        args = backward_args(case, alpha, beta, torch.ones(2), entry.startswith("fused"))
        call = yombrel.backward
    check_error(call, dict(enumerate(args)), message, launch_log)
