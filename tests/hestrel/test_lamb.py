"""LAMB step (hestrel.lamb) against a float64 reference of its formulas, its
sequence of passes, and its argument checks."""

import math

import numpy as np
import pytest
import torch

import hestrel
from tests.optimizer_helpers import f32, refused, round_to

F32, F16 = torch.float32, torch.float16
CHUNK = 1024


def make_lists(sizes, dtype, seed=0, grad_scale=1.0):
    """Lists g, p, m, v; one tensor with an unaligned start."""
    gen = torch.Generator().manual_seed(seed)
    lists = [[], [], [], []]
    for t, n in enumerate(sizes):
        values = [torch.randn(n, generator=gen) * grad_scale, torch.randn(n, generator=gen),
                  torch.randn(n, generator=gen) * 0.1, torch.rand(n, generator=gen) * 0.1]
        for i, x in enumerate(values):
            dst = torch.zeros(n + 1, dtype=dtype)[1:] if t == 2 else torch.zeros(n, dtype=dtype)
            lists[i].append(dst.copy_(x))
    return lists


HYPER = dict(lr=0.01, beta1=0.9, beta2=0.999, eps=1e-6, step=3, bias_correction=1, decay=0.01,
             averaging=1, mode=1, grad_norm=20.0, clip_norm=5.0)


def lamb(lists, flag=None, chunk=CHUNK, **hyper):
    h = {**HYPER, **hyper}
    flag = torch.zeros(1, dtype=torch.int32) if flag is None else flag
    hestrel.lamb(chunk, flag, lists, h["lr"], h["beta1"], h["beta2"], h["eps"], h["step"],
                 h["bias_correction"], h["decay"], h["averaging"], h["mode"], h["grad_norm"],
                 h["clip_norm"])


def reference(lists, **hyper):
    """New (g -> update term, p, m, v) per tensor in float64, each stored
    value rounded to the lists' type; the norms from the stored values."""
    h = {k: (f32(v) if isinstance(v, float) else v) for k, v in {**HYPER, **hyper}.items()}
    dtype = lists[0][0].dtype
    if h["bias_correction"] == 1:
        m_corr = f32(1.0 - h["beta1"] ** h["step"])
        v_corr = f32(1.0 - h["beta2"] ** h["step"])
    else:
        m_corr = v_corr = 1.0
    grad_weight = f32(1.0 - h["beta1"]) if h["averaging"] == 1 else 1.0
    divisor = f32(h["grad_norm"] / h["clip_norm"]) if h["grad_norm"] > h["clip_norm"] else 1.0
    one_minus_beta2 = f32(1.0 - h["beta2"])
    decay = h["decay"]
    out = []
    for t in range(len(lists[0])):
        g, p, m, v = (lists[i][t].double() for i in range(4))
        g = g / divisor
        if h["mode"] == 0:
            g = g + decay * p
        m = h["beta1"] * m + grad_weight * g
        v = h["beta2"] * v + one_minus_beta2 * g * g
        u = (m / m_corr) / (torch.sqrt(v / v_corr) + h["eps"])
        if h["mode"] != 0:
            u = u + decay * p
        u = round_to(u, dtype)
        ratio = h["lr"]
        pn, un = p.norm().item(), u.norm().item()
        if decay != 0 and pn != 0 and un != 0:
            ratio = h["lr"] * pn / un
        out.append((u, round_to(p - ratio * u, dtype), round_to(m, dtype), round_to(v, dtype)))
    return out


def check(lists, ref):
    dtype = lists[0][0].dtype
    rtol, atol = (1e-5, 1e-6) if dtype == F32 else (2 ** -10, 2 ** -20)
    for t, values in enumerate(ref):
        for i, expected in enumerate(values):
            torch.testing.assert_close(lists[i][t].double(), expected, rtol=rtol, atol=atol,
                                       msg=lambda m: f"list {i} tensor {t}: {m}")


CONFIGS = {
    "mode1": {},
    "mode0": dict(mode=0),
    "no_decay": dict(decay=0.0),
    "mode0_no_decay": dict(mode=0, decay=0.0),
    "no_bias_correction": dict(bias_correction=2),
    "no_averaging": dict(averaging=0),
    "not_clipped": dict(grad_norm=4.0, clip_norm=5.0),
    "mode7": dict(mode=7, decay=0.1),
}


@pytest.mark.parametrize("dtype", [F32, F16])
@pytest.mark.parametrize("config", list(CONFIGS), ids=list(CONFIGS))
def test_step_matches_reference(dtype, config):
    lists = make_lists([6, 2 * CHUNK + 12, 300, 5000], dtype)
    ref = reference(lists, **CONFIGS[config])
    lamb(lists, **CONFIGS[config])
    check(lists, ref)


def test_modes_agree_without_decay_and_differ_with_it():
    results = {}
    for mode in (0, 1):
        for decay in (0.0, 0.1):
            lists = make_lists([100, 37], F32, seed=2)
            lamb(lists, mode=mode, decay=decay)
            results[mode, decay] = lists
    for i in range(4):
        for t in range(2):
            assert torch.equal(results[0, 0.0][i][t], results[1, 0.0][i][t])
    assert not torch.equal(results[0, 0.1][2][0], results[1, 0.1][2][0])  # moments differ


def test_zero_clip_norm_counts_every_gradient_as_zero():
    lists = make_lists([64], F32)
    m_before = lists[2][0].clone()
    lamb(lists, clip_norm=0.0, grad_norm=1.0)
    torch.testing.assert_close(lists[2][0], f32(0.9) * m_before)


def test_step_zero_with_bias_correction_gives_non_finite_update_terms():
    lists = make_lists([16], F32)
    lamb(lists, step=0)
    assert not torch.isfinite(lists[0][0]).any()


def test_zero_parameters_take_the_plain_learning_rate():
    lists = make_lists([8, 8], F32)
    lists[1][0].zero_()
    ref = reference(lists)
    lamb(lists)
    check(lists, ref)
    torch.testing.assert_close(lists[1][0].double(), -f32(0.01) * lists[0][0].double())


def test_nan_gradient_sets_flag_and_spoils_only_its_tensor():
    lists = make_lists([64, 64], F32)
    lists[0][1][5] = float("nan")
    flag = torch.zeros(1, dtype=torch.int32)
    lamb(lists, flag=flag)
    assert flag.item() == 1
    assert torch.isfinite(lists[1][0]).all()
    assert torch.isnan(lists[1][1]).all()  # its update norm is NaN


def test_set_flag_does_not_stop_the_step():
    lists = make_lists([64], F32)
    ref = reference(lists)
    flag = torch.ones(1, dtype=torch.int32)
    lamb(lists, flag=flag)
    check(lists, ref)
    assert flag.item() == 1


def test_trust_ratios_stay_with_their_tensors_across_launches_and_empty_tensors(launch_log):
    # 130 positions, every fifth empty: 104 tensors, more than one launch of
    # every pass (110 / 36 / 64 tensors at most).
    sizes = [0 if t % 5 == 4 else 3 + t % 11 for t in range(130)]
    lists = make_lists(sizes, F32, seed=9)
    for t in range(130):  # parameter scales far apart make a wrong ratio show
        lists[1][t].mul_(1.5 ** (t % 13))
    ref = reference(lists, decay=0.1)
    lamb(lists, decay=0.1)
    check(lists, ref)
    grids = [(r["kernel"].split("<")[0], r["grid"][0]) for r in launch_log.records()]
    apply_kernel = "multi_tensor_apply_kernel"
    assert grids == ([(apply_kernel, 104), ("cleanup", 130)] +     # parameter norms
                     [(apply_kernel, 36)] * 2 + [(apply_kernel, 32)] +  # stage 1
                     [(apply_kernel, 104), ("cleanup", 130)] +     # update-term norms
                     [(apply_kernel, 64), (apply_kernel, 40)])     # stage 2


def test_passes_in_order(launch_log):
    lists = make_lists([6, 3000], F16)
    lamb(lists)
    kernels = [r["kernel"] for r in launch_log.records()]
    assert len(kernels) == 6
    assert "L2NormFunctor<c10::Half>" in kernels[0] and kernels[1] == "cleanup"
    assert "LAMBStage1Functor<c10::Half>" in kernels[2]
    assert "L2NormFunctor<c10::Half>" in kernels[3] and kernels[4] == "cleanup"
    assert "LAMBStage2Functor<c10::Half>" in kernels[5]
    assert all(r["block"] == (512, 1, 1) for r in launch_log.records())


# ---- errors -------------------------------------------------------------------------------


def _valid():
    return make_lists([6, 8, 12], F32)


def _retype(i, dtype):
    def spoil(lists):
        lists[i] = [t.to(dtype) for t in lists[i]]
    return spoil


ERRORS = [
    ("three_lists", lambda l: l.pop(), {}, r"^tensor_lists.size\(\) != depth"),
    ("one_list", lambda l: [l.pop() for _ in range(3)], {}, r"^tensor_lists.size\(\) != depth"),
    ("empty_lists", lambda l: [x.clear() for x in l], {}, r"^tensor_lists\[0\].size\(\) is not > 0"),
    ("empty_params", lambda l: l[1].clear(), {}, r"^Size mismatch among tensor lists"),
    ("short_moments", lambda l: l[3].pop(), {}, r"^Size mismatch among tensor lists"),
    ("double_params", _retype(1, torch.float64), {},
     r"^\"multi_tensor_l2norm_cuda\" not implemented for 'Double'"),
    ("bf16_grads", _retype(0, torch.bfloat16), {},
     r"^\"lamb_stage_1\" not implemented for 'BFloat16'"),
    ("bf16_params", _retype(1, torch.bfloat16), {},
     r"^tensor_lists\[1\] holds BFloat16 tensors; every list of the LAMB step must hold the "
     r"gradients' element type \(Float\)"),
    ("half_moments", _retype(3, F16), {}, r"^tensor_lists\[3\] holds Half tensors"),
    ("mixed_grads", lambda l: l[0].__setitem__(1, l[0][1].half()), {},
     r"element type \(Half\) differs from that of the first tensor of its list"),
    ("params_not_contiguous", lambda l: l[1].__setitem__(2, torch.zeros(24)[::2]), {},
     r"^A tensor was not contiguous\."),
    ("moments_not_contiguous", lambda l: l[2].__setitem__(2, torch.zeros(24)[::2]), {},
     r"^A tensor was not contiguous\."),
    ("params_elsewhere", lambda l: l[1].__setitem__(0, torch.zeros(6, device="meta")), {},
     r"^A tensor was not on the same device as the first tensor: tensor_lists\[1\]\[0\] is on "
     r"meta, tensor_lists\[0\]\[0\] on cuda:0$"),
    ("second_param_elsewhere", lambda l: l[1].__setitem__(1, torch.zeros(8, device="meta")), {},
     r"^A tensor was not on the same device as the first tensor: tensor_lists\[1\]\[1\] is on "
     r"meta, tensor_lists\[0\]\[0\] on cuda:0$"),
    ("size_mismatch", lambda l: l[3].__setitem__(1, torch.zeros(9)), {}, r"^Size mismatch$"),
    ("long_flag", lambda l: None, {"flag": torch.zeros(1, dtype=torch.int64)},
     r"^noop flag must be an int32 tensor, got Long"),
    ("chunk_zero", lambda l: None, {"chunk": 0}, r"^chunk_elems must be at least 1"),
]


@pytest.mark.parametrize("name, spoil, extra, message", ERRORS, ids=[e[0] for e in ERRORS])
def test_bad_arguments_are_refused_before_the_first_pass(name, spoil, extra, message, launch_log):
    lists = _valid()
    spoil(lists)
    flag = extra.get("flag", torch.zeros(1, dtype=torch.int32))
    with refused(message, [lists, flag], launch_log):
        lamb(lists, flag=flag, chunk=extra.get("chunk", CHUNK))


def _refusals_of_one_tensor_on_device_0(ctx):
    import hiphost_testing as hip

    messages = {}
    for l in range(4):
        for i in range(2):
            lists = _valid()
            for t in (x for list_ in lists for x in list_ if x is not lists[l][i]):
                hip.place_on_device(t, 1)
            flag = torch.zeros(1, dtype=torch.int32)
            hip.place_on_device(flag, 1)
            try:
                lamb(lists, flag=flag)
                messages[(l, i)] = "no refusal"
            except RuntimeError as e:
                messages[(l, i)] = str(e)
    return messages


def test_a_refusal_names_the_tensor_as_passed(multiprocess):
    # Every tensor and the flag on cuda:1 but tensor_lists[l][i], left on
    # cuda:0: the refusal names that tensor by the caller's list and index,
    # against the lists' first tensor (the parameters' norms, checked first,
    # name the first parameter against it when that is the one left).
    (messages,) = multiprocess.run_workers(_refusals_of_one_tensor_on_device_0, 1,
                                           env={"HIPHOST_DEVICE_COUNT": 2}, timeout=120)
    prefix = "A tensor was not on the same device as the first tensor: "
    expected = {(l, i): f"{prefix}tensor_lists[{l}][{i}] is on cuda:0, tensor_lists[0][0] on cuda:1"
                for l in range(4) for i in range(2)}
    expected[(0, 0)] = f"{prefix}tensor_lists[1][0] is on cuda:1, tensor_lists[0][0] on cuda:0"
    assert messages == expected


def test_checks_come_in_the_order_of_the_passes():
    # The parameter norms' checks come before stage 1's element type, which
    # comes before stage 1's list checks.
    lists = _valid()
    _retype(1, torch.float64)(lists)
    _retype(0, torch.bfloat16)(lists)
    with pytest.raises(RuntimeError, match="multi_tensor_l2norm_cuda"):
        lamb(lists)
    lists = _valid()
    _retype(0, torch.bfloat16)(lists)
    lists[3][0] = torch.zeros(12)[::2]
    with pytest.raises(RuntimeError, match="lamb_stage_1"):
        lamb(lists)


def test_binding_docstring_and_positional_arguments():
    assert [n for n in vars(hestrel) if not n.startswith("__")] == ["lamb"]
    assert hestrel.lamb.__doc__.strip().endswith("\nComputes and apply update for LAMB optimizer")
    lists = _valid()
    with pytest.raises(TypeError):
        hestrel.lamb(chunk_elems=CHUNK, noop_flag=torch.zeros(1, dtype=torch.int32),
                     tensor_lists=lists)
    with pytest.raises(TypeError):  # a float where the step count is expected
        hestrel.lamb(CHUNK, torch.zeros(1, dtype=torch.int32), lists, 0.1, 0.9, 0.999, 1e-6, 1.5,
                     1, 0.0, 1, 1, 1.0, 1.0)


def test_failed_launch_is_reported(faults):
    lists = _valid()
    faults.fail_next_launch(faults.hipErrorInvalidConfiguration)
    with pytest.raises(RuntimeError, match="HIP error"):
        lamb(lists)
