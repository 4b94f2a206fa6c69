"""Distributed Adam step (corvalt.multi_tensor_fused_adam) against a float64
reference written from its formulas, and its argument checks."""

import math

import numpy as np
import pytest
import torch

import corvalt
from tests.optimizer_helpers import f32, refused

F32, F16, BF16 = torch.float32, torch.float16, torch.bfloat16
CHUNK = 1024


def int32(values):
    return torch.tensor(values, dtype=torch.int32)


def floats(values):
    return torch.tensor(values, dtype=torch.float32)


def misaligned(n):
    """A contiguous fp32 tensor whose first element is off a 16-byte boundary."""
    return torch.empty(n + 1)[1:]


def make_state(sizes, grad_dtype, depth, seed=0):
    """Lists p, m, v (fp32), g and, at depth 5, copies; one misaligned tensor."""
    gen = torch.Generator().manual_seed(seed)
    lists = [[], [], [], [], []]
    for i, n in enumerate(sizes):
        p = torch.randn(n, generator=gen)
        m = torch.randn(n, generator=gen) * 0.1
        v = torch.rand(n, generator=gen) * 0.01
        if i == 2:  # element-wise loop through an unaligned chunk start
            p, m, v = (misaligned(n).copy_(x) for x in (p, m, v))
        g = (torch.randn(n, generator=gen) * 4).to(grad_dtype)
        lists[0].append(p)
        lists[1].append(m)
        lists[2].append(v)
        lists[3].append(g)
        lists[4].append(torch.zeros(n, dtype=grad_dtype))
    return lists[:depth]


def reference(lists, beta1, beta2, bias_correction, eps, decay, lr, grad_scale, step, mode):
    """New (p, m, v) per tensor in float64; per-tensor scalars as the kernel
    forms them in fp32."""
    out = []
    for t in range(len(lists[0])):
        b1, b2 = np.float32(beta1[t]), np.float32(beta2[t])
        c1 = c2 = np.float32(1)
        if bias_correction[t] == 1:
            c1 = np.float32(1) - np.float32(float(b1) ** step)
            c2 = np.float32(1) - np.float32(float(b2) ** step)
        omb1, omb2 = np.float32(1) - b1, np.float32(1) - b2
        p, m, v = (lists[i][t].double() for i in range(3))
        sg = lists[3][t].double() / f32(grad_scale)
        m = float(b1) * m + float(omb1) * sg
        v = float(b2) * v + float(omb2) * sg * sg
        v_hat = v / float(c2)
        e = float(np.float32(eps[t]))
        denom = torch.sqrt(v_hat + e) if mode == 0 else torch.sqrt(v_hat) + e
        update = (m / float(c1)) / denom + float(np.float32(decay[t])) * p
        out.append((p - f32(lr) * update, m, v))
    return out


def run(lists, beta1, beta2, bias_correction, eps, decay, lr=0.01, grad_scale=2.0, step=3, mode=1,
        flag=None):
    flag = torch.zeros(1, dtype=torch.int32) if flag is None else flag
    corvalt.multi_tensor_fused_adam(CHUNK, flag, lists, floats(beta1), floats(beta2),
                                    int32(bias_correction), floats(eps), floats(decay), lr,
                                    grad_scale, step, mode)


def check_against_reference(lists, ref):
    for t, (p, m, v) in enumerate(ref):
        torch.testing.assert_close(lists[1][t].double(), m, rtol=2e-6, atol=1e-7)
        torch.testing.assert_close(lists[2][t].double(), v, rtol=2e-6, atol=1e-9)
        torch.testing.assert_close(lists[0][t].double(), p, rtol=2e-6, atol=1e-6)
        if len(lists) == 5:
            # The copy is the new fp32 parameter rounded to the gradients' type.
            assert torch.equal(lists[4][t], lists[0][t].to(lists[4][t].dtype))


@pytest.mark.parametrize("mode", [0, 1])
@pytest.mark.parametrize("depth", [4, 5])
@pytest.mark.parametrize("grad_dtype", [F32, F16, BF16])
def test_step_matches_reference(grad_dtype, depth, mode):
    # Sizes: a single element, an element-wise loop, an unaligned start, a
    # vectorised tensor over several chunks, and a ragged tail chunk.
    sizes = [1, 6, 700, 3 * CHUNK, 2 * CHUNK + 3]
    lists = make_state(sizes, grad_dtype, depth)
    # Per-tensor settings differ from tensor to tensor; bias correction only
    # where the switch is exactly 1.
    args = dict(beta1=[0.9, 0.8, 0.95, 0.5, 0.9], beta2=[0.999, 0.99, 0.9, 0.95, 0.98],
                bias_correction=[1, 0, 1, 2, -1], eps=[1e-8, 1e-3, 1e-6, 0.1, 1e-8],
                decay=[0.0, 0.01, 0.1, 0.0, 0.5])
    ref = reference(lists, lr=0.01, grad_scale=2.0, step=3, mode=mode, **args)
    run(lists, mode=mode, **args)
    check_against_reference(lists, ref)


def test_first_step_moves_each_parameter_by_about_lr():
    g = torch.tensor([0.5, -3.0, 1e-7, 100.0])
    lists = [[torch.ones(4)], [torch.zeros(4)], [torch.zeros(4)], [g]]
    eps, lr = 1e-6, 0.1
    run(lists, [0.9], [0.999], [1], [eps], [0.0], lr=lr, grad_scale=1.0, step=1, mode=1)
    expected = 1 - lr * g.double() / (g.double().abs() + eps)
    torch.testing.assert_close(lists[0][0].double(), expected, rtol=1e-6, atol=1e-6)


def test_step_zero_with_bias_correction_gives_nan_parameters_and_plain_moments():
    g = torch.tensor([1.0, -2.0, 3.0, 4.0])
    lists = [[torch.ones(4), torch.ones(4)], [torch.zeros(4), torch.zeros(4)],
             [torch.zeros(4), torch.zeros(4)], [g, g.clone()]]
    run(lists, [0.9, 0.9], [0.999, 0.999], [1, 0], [1e-8, 1e-8], [0.0, 0.0], grad_scale=1.0,
        step=0)
    assert not torch.isfinite(lists[0][0]).any()
    assert torch.isfinite(lists[0][1]).all()
    torch.testing.assert_close(lists[1][0], (1 - f32(0.9)) * g)


def test_noop_flag_does_not_stop_the_step():
    lists = make_state([8], F32, 4)
    before = lists[0][0].clone()
    run(lists, [0.9], [0.999], [1], [1e-8], [0.0], flag=torch.ones(1, dtype=torch.int32))
    assert not torch.equal(lists[0][0], before)


def test_bf16_copy_of_nan_parameter_is_quiet_nan():
    lists = make_state([4], BF16, 5)
    lists[3][0][2] = float("nan")
    run(lists, [0.9], [0.999], [1], [1e-8], [0.0])
    bits = lists[4][0].view(torch.int16)
    assert bits[2].item() == 0x7FC0
    assert math.isnan(lists[0][0][2].item())


def test_per_tensor_entries_follow_list_positions_across_launches_and_empty_tensors(launch_log):
    # 44 positions, every fourth tensor empty (33 of one chunk each): two
    # launches at depth 5 (30 tensors at most), and the tensors after an
    # empty one in the same launch must still get their own entries.
    sizes = [0 if i % 4 == 2 else 5 + i for i in range(44)]
    lists = make_state(sizes, F16, 5, seed=3)
    beta1 = [0.5 + 0.01 * i for i in range(44)]
    beta2 = [0.9 + 0.002 * i for i in range(44)]
    decay = [0.01 * (i % 7) for i in range(44)]
    eps = [10.0 ** -(i % 5 + 3) for i in range(44)]
    bias = [i % 2 for i in range(44)]
    ref = reference(lists, beta1, beta2, bias, eps, decay, 0.01, 2.0, 3, 1)
    run(lists, beta1, beta2, bias, eps, decay)
    check_against_reference(lists, ref)
    grids = [r["grid"][0] for r in launch_log.records()]
    assert grids == [30, 3]


def _valid(depth=5, grad_dtype=F16):
    lists = make_state([6, 10, 12], grad_dtype, depth)
    per = dict(beta1=floats([0.9] * 3), beta2=floats([0.99] * 3), bias=int32([1] * 3),
               eps=floats([1e-8] * 3), decay=floats([0.0] * 3))
    return lists, per


def _call(lists, per):
    corvalt.multi_tensor_fused_adam(CHUNK, torch.zeros(1, dtype=torch.int32), lists, per["beta1"],
                                    per["beta2"], per["bias"], per["eps"], per["decay"], 0.01, 1.0,
                                    1, 1)


ASSERT_LISTS = (r'^tl_sz == 4 \|\| tl_sz == 5 INTERNAL ASSERT FAILED at '
                r'"contrib/csrc/optimizers/multi_tensor_distopt_adam_kernel.hip":\d+, please report '
                r'a bug to PyTorch. expected tensor lists of size 4 or 5')


def _bad_list_count(lists, per):
    del lists[4], lists[3]


def _empty_list0(lists, per):
    for lst in lists:
        lst.clear()


def _empty_list3(lists, per):
    lists[3].clear()


def _double_grads(lists, per):
    lists[3] = [g.double() for g in lists[3]]


def _beta1_double(lists, per):
    per["beta1"] = per["beta1"].double()


def _bias_float(lists, per):
    per["bias"] = per["bias"].float()


def _half_params(lists, per):
    lists[0] = [p.half() for p in lists[0]]


def _mixed_moments(lists, per):
    lists[1][2] = lists[1][2].half()


def _copy_type(lists, per):
    lists[4] = [c.float() for c in lists[4]]


def _not_contiguous(lists, per):
    lists[2][1] = torch.zeros(20)[::2]


def _meta_first(lists, per):
    lists[0][0] = torch.zeros(6, device="meta")


def _size_mismatch(lists, per):
    lists[3][2] = torch.zeros(13, dtype=F16)


def _short_beta2(lists, per):
    per["beta2"] = floats([0.9, 0.9])


def _eps_on_meta(lists, per):
    per["eps"] = torch.zeros(0, device="meta")  # (no data: the typed access passes)


def _decay_strided(lists, per):
    per["decay"] = torch.zeros(6)[::2]


ERRORS = [
    (_bad_list_count, ASSERT_LISTS),
    (_empty_list0, r"^tensor_lists\[0\].size\(\) is not > 0"),
    (_empty_list3, r"^Size mismatch among tensor lists"),
    (_double_grads, r"^\"dist_adam_cuda_kernel\" not implemented for 'Double'"),
    (_beta1_double, r"^expected scalar type Float but found Double"),
    (_bias_float, r"^expected scalar type Int but found Float"),
    (_meta_first, r"^expected input to be on cuda"),
    (_not_contiguous, r"^A tensor was not contiguous\."),
    (_size_mismatch, r"^Size mismatch$"),
    (_mixed_moments, r"element type \(Half\) differs from that of the first tensor of its list"),
    (_half_params, r"^expected scalar type Float but found Half"),
    (_copy_type, r"^expected scalar type Half but found Float"),
    (_short_beta2, r"^beta2 must hold at least 3 entries, got 2"),
    (_eps_on_meta, r"^eps must be on the same device as the tensor lists"),
    (_decay_strided, r"^decay must be contiguous"),
]


@pytest.mark.parametrize("spoil, message", ERRORS, ids=[e[0].__name__[1:] for e in ERRORS])
def test_bad_arguments_are_refused_before_anything_runs(spoil, message, launch_log):
    lists, per = _valid()
    spoil(lists, per)
    with refused(message, [lists, list(per.values())], launch_log):
        _call(lists, per)


def test_first_failing_check_wins():
    # Double gradients and a short beta1: the element-type error comes first,
    # then the typed access of the per-tensor arrays, then the lists.
    lists, per = _valid()
    _double_grads(lists, per)
    _short_beta2(lists, per)
    with pytest.raises(RuntimeError, match="dist_adam_cuda_kernel"):
        _call(lists, per)
    lists, per = _valid()
    _bias_float(lists, per)
    _not_contiguous(lists, per)
    with pytest.raises(RuntimeError, match="expected scalar type Int"):
        _call(lists, per)


def test_binding_docstring_and_positional_arguments():
    assert [n for n in vars(corvalt) if not n.startswith("__")] == ["multi_tensor_fused_adam"]
    assert corvalt.multi_tensor_fused_adam.__doc__.strip().endswith(
        "\nMulti tensor Adam optimized CUDA implementation.")
    lists, per = _valid()
    with pytest.raises(TypeError):
        corvalt.multi_tensor_fused_adam(CHUNK, torch.zeros(1, dtype=torch.int32), lists,
                                        per["beta1"], per["beta2"], per["bias"], per["eps"],
                                        per["decay"], 0.01, 1.0, 1, mode=1)


def test_failed_launch_is_reported(faults):
    lists, per = _valid()
    faults.fail_next_launch(faults.hipErrorInvalidConfiguration)
    with pytest.raises(RuntimeError, match="HIP error"):
        _call(lists, per)
