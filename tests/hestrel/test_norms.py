"""Multi-tensor L2 and max norms of module hestrel (native functions, reached
through the test-only module hestrel_native_testing) against float64 norms."""

import math

import pytest
import torch

import hestrel_native_testing as native
from tests.optimizer_helpers import refused

F32, F16, BF16 = torch.float32, torch.float16, torch.bfloat16
CHUNK = 2048


def flag():
    return torch.zeros(1, dtype=torch.int32)


def misaligned(n, dtype):
    return torch.zeros(n + 1, dtype=dtype)[1:]


def sample_list(dtype, seed=0):
    """Tensors covering both loops: odd sizes, an unaligned start, several
    chunks, a ragged tail, an empty tensor inside the list."""
    gen = torch.Generator().manual_seed(seed)
    sizes = [1, 7, 512, 2 * CHUNK + 4, 1000, 0, 3 * CHUNK + 1, 64]
    tensors = [(torch.randn(n, generator=gen) * 3).to(dtype) for n in sizes]
    tensors[4] = misaligned(1000, dtype).copy_(tensors[4])
    return tensors


def l2(tensors):
    return torch.tensor([t.double().norm().item() for t in tensors], dtype=torch.float64)


def max_abs(tensors):
    return torch.tensor([t.double().abs().max().item() if t.numel() else 0.0 for t in tensors],
                        dtype=torch.float64)


@pytest.mark.parametrize("dtype", [F32, F16, BF16])
def test_l2norm_total_and_per_tensor(dtype):
    tensors = sample_list(dtype)
    f = flag()
    total, per_tensor = native.multi_tensor_l2norm_cuda(CHUNK, f, [tensors], True)
    expected = l2(tensors)
    assert total.dtype == F32 and total.shape == (1,) and per_tensor.shape == (len(tensors),)
    torch.testing.assert_close(per_tensor.double(), expected, rtol=1e-6, atol=0)
    torch.testing.assert_close(total.double(), expected.norm().reshape(1), rtol=1e-6, atol=0)
    assert f.item() == 0


@pytest.mark.parametrize("per_tensor", [False, None])
def test_l2norm_without_per_tensor_norms(per_tensor, launch_log):
    tensors = sample_list(F32)
    total, norms = native.multi_tensor_l2norm_cuda(CHUNK, flag(), [tensors], per_tensor)
    assert norms.shape == (0,)
    torch.testing.assert_close(total.double(), l2(tensors).norm().reshape(1), rtol=1e-6, atol=0)
    assert launch_log.records()[-1]["grid"] == (1, 1, 1)


@pytest.mark.parametrize("norm_type", [0, 1])
@pytest.mark.parametrize("dtype", [F32, F16, BF16])
def test_norm_out_plain_and_accumulated(dtype, norm_type):
    tensors = sample_list(dtype, seed=1)
    tensors[2] = -tensors[2].abs()  # only negative values: a positive max norm
    tensors[3].zero_()
    norms = l2(tensors) if norm_type else max_abs(tensors)
    start = torch.tensor([0.5 * (t + 1) for t in range(len(tensors))])

    out = start.clone()
    native.multi_tensor_norm_out_cuda(CHUNK, flag(), [tensors], out, 0.0, 1.0, norm_type)
    torch.testing.assert_close(out.double(), norms, rtol=1e-6, atol=0)
    assert out[3].item() == 0 and out[2].item() > 0

    out = start.clone()
    native.multi_tensor_norm_out_cuda(CHUNK, flag(), [tensors], out, 1.0, 1.0, norm_type)
    accumulated = (start.double() ** 2 + norms ** 2).sqrt() if norm_type else start.double() + norms
    torch.testing.assert_close(out.double(), accumulated, rtol=1e-6, atol=0)


def test_norm_out_leaves_entries_past_the_tensors():
    tensors = sample_list(F32)[:3]
    out = torch.full((5,), 9.0)
    native.multi_tensor_norm_out_cuda(CHUNK, flag(), [tensors], out, 0.0, 1.0, 1)
    assert out[3:].tolist() == [9.0, 9.0]


def test_norm_out_infinite_start_with_zero_old_weight_gives_nan():
    tensors = sample_list(F32)[:2]
    out = torch.tensor([float("inf"), 1.0])
    native.multi_tensor_norm_out_cuda(CHUNK, flag(), [tensors], out, 0.0, 1.0, 1)
    assert math.isnan(out[0].item()) and math.isfinite(out[1].item())


# (value placed in tensor 1, L2 of that tensor, max of that tensor, flag after L2, after max)
NON_FINITE = [
    (float("nan"), "nan", "finite", 1, 0),
    (float("inf"), "inf", "inf", 1, 1),
    (1e20, "inf", "finite", 1, 0),  # finite, but its square overflows fp32
]


@pytest.mark.parametrize("value, l2_kind, max_kind, l2_flag, max_flag", NON_FINITE)
def test_non_finite_values_and_the_flag(value, l2_kind, max_kind, l2_flag, max_flag):
    tensors = [torch.ones(100), torch.ones(3000), torch.ones(10)]
    tensors[1][2500] = value

    def kind(x):
        return "nan" if math.isnan(x) else "inf" if math.isinf(x) else "finite"

    f = flag()
    total, norms = native.multi_tensor_l2norm_cuda(CHUNK, f, [tensors], True)
    assert (kind(total.item()), kind(norms[1].item())) == (l2_kind, l2_kind)
    assert norms[0].item() == 10.0 and math.isclose(norms[2].item(), math.sqrt(10), rel_tol=1e-6)
    assert f.item() == l2_flag

    f = flag()
    out = torch.zeros(3)
    native.multi_tensor_norm_out_cuda(CHUNK, f, [tensors], out, 0.0, 1.0, 0)
    assert kind(out[1].item()) == max_kind
    if max_kind == "finite":
        assert out[1].item() == tensors[1].abs().nan_to_num(0.0).max().item()
    assert out[0].item() == 1.0 and f.item() == max_flag


def test_flag_is_never_cleared():
    f = torch.ones(1, dtype=torch.int32)
    native.multi_tensor_l2norm_cuda(CHUNK, f, [[torch.ones(8)]], True)
    assert f.item() == 1


def test_all_empty_list_gives_zero_norms_without_a_pass(launch_log):
    tensors = [torch.zeros(0), torch.zeros(0, 3)]
    total, norms = native.multi_tensor_l2norm_cuda(CHUNK, flag(), [tensors], True)
    assert total.tolist() == [0.0] and norms.tolist() == [0.0, 0.0]
    assert [r["kernel"] for r in launch_log.records()] == ["cleanup"]
    out = torch.full((2,), 3.0)
    native.multi_tensor_norm_out_cuda(CHUNK, flag(), [tensors], out, 1.0, 1.0, 0)
    assert out.tolist() == [3.0, 3.0]


def test_launch_limits_of_the_depth_1_pass(launch_log):
    # 111 one-chunk tensors: 110 + 1; then 700 chunks of one tensor: 320, 320, 60.
    gen = torch.Generator().manual_seed(7)
    many = [torch.randn(5 + t % 9, generator=gen) for t in range(111)]
    total, norms = native.multi_tensor_l2norm_cuda(CHUNK, flag(), [many], True)
    records = launch_log.records()
    assert [r["grid"][0] for r in records] == [110, 1, 111]
    assert all(r["block"] == (512, 1, 1) and r["shared_bytes"] == 0 for r in records)
    assert records[0]["kernel"].startswith("multi_tensor_apply_kernel<TensorListMetadata<1>")
    assert "L2NormFunctor<float>" in records[0]["kernel"]
    assert records[2]["kernel"] == "cleanup"
    torch.testing.assert_close(norms.double(), l2(many), rtol=1e-6, atol=0)
    torch.testing.assert_close(total.double(), l2(many).norm().reshape(1), rtol=1e-6, atol=0)

    launch_log.clear()
    big = [torch.randn(700 * 64, generator=gen)]
    out = torch.zeros(1)
    native.multi_tensor_norm_out_cuda(64, flag(), [big], out, 0.0, 1.0, 1)
    records = launch_log.records()
    assert [r["grid"][0] for r in records] == [320, 320, 60, 1]
    assert records[-1]["kernel"] == "cleanup_v2"
    torch.testing.assert_close(out.double(), l2(big), rtol=1e-6, atol=0)


def test_empty_tensors_keep_norms_on_their_own_tensors():
    # Empty tensors between others, across two launches of at most 110.
    gen = torch.Generator().manual_seed(3)
    tensors = [torch.zeros(0) if t % 3 == 0 else torch.randn(t + 1, generator=gen)
               for t in range(200)]
    _, norms = native.multi_tensor_l2norm_cuda(CHUNK, flag(), [tensors], True)
    torch.testing.assert_close(norms.double(), l2(tensors), rtol=1e-6, atol=0)
    out = torch.zeros(200)
    native.multi_tensor_norm_out_cuda(CHUNK, flag(), [tensors], out, 0.0, 1.0, 0)
    torch.testing.assert_close(out.double(), max_abs(tensors), rtol=0, atol=0)


# ---- errors -------------------------------------------------------------------------------


def _valid():
    return [[torch.ones(6), torch.ones(10), torch.ones(3)]]


L2_ERRORS = [
    ("two_lists", lambda l: l.append(list(l[0])), {}, r"^tensor_lists.size\(\) != depth"),
    ("empty_list", lambda l: l[0].clear(), {}, r"^tensor_lists\[0\].size\(\) is not > 0"),
    ("double", lambda l: l.__setitem__(0, [t.double() for t in l[0]]), {},
     r"^\"multi_tensor_l2norm_cuda\" not implemented for 'Double'"),
    ("host_first", lambda l: l[0].__setitem__(0, torch.zeros(6, device="meta")), {},
     r"^expected input to be on cuda"),
    ("not_contiguous", lambda l: l[0].__setitem__(1, torch.ones(20)[::2]), {},
     r"^A tensor was not contiguous\."),
    ("other_device", lambda l: l[0].__setitem__(2, torch.zeros(3, device="meta")), {},
     r"^A tensor was not on the same device as the first tensor"),
    ("mixed_types", lambda l: l[0].__setitem__(2, torch.ones(3, dtype=F16)), {},
     r"element type \(Half\) differs from that of the first tensor of its list \(Float\)"),
    ("long_flag", lambda l: None, {"flag": torch.zeros(1, dtype=torch.int64)},
     r"^noop flag must be an int32 tensor, got Long"),
    ("empty_flag", lambda l: None, {"flag": torch.zeros(0, dtype=torch.int32)},
     r"^noop flag must have an element"),
    ("chunk_zero", lambda l: None, {"chunk": 0}, r"^chunk_elems must be at least 1"),
]


@pytest.mark.parametrize("name, spoil, extra, message", L2_ERRORS, ids=[e[0] for e in L2_ERRORS])
def test_l2norm_refuses_bad_arguments(name, spoil, extra, message, launch_log):
    lists = _valid()
    spoil(lists)
    f = extra.get("flag", flag())
    with refused(message, [lists, f], launch_log):
        native.multi_tensor_l2norm_cuda(extra.get("chunk", CHUNK), f, lists, True)


OUT_ERRORS = [
    ("empty_list", lambda l: l[0].clear(), {}, r"^tensor_lists\[0\].size\(\) is not > 0"),
    ("flag_elsewhere", lambda l: None, {"flag": torch.zeros(1, dtype=torch.int32, device="meta")},
     r"^noop flag should be on the same device as tensors"),
    ("double_max", lambda l: l.__setitem__(0, [t.double() for t in l[0]]), {"norm_type": 0},
     r"^\"multi_tensor_maxnorm_cuda\" not implemented for 'Double'"),
    ("double_l2", lambda l: l.__setitem__(0, [t.double() for t in l[0]]), {"norm_type": 5},
     r"^\"multi_tensor_l2norm_cuda\" not implemented for 'Double'"),
    ("not_contiguous", lambda l: l[0].__setitem__(1, torch.ones(20)[::2]), {},
     r"^A tensor was not contiguous\."),
    ("half_out", lambda l: None, {"out": torch.zeros(3, dtype=F16)},
     r"^expected scalar type Float but found Half"),
    ("out_elsewhere", lambda l: None, {"out": torch.zeros(0, device="meta")},
     r"^out should be on the same device as tensors"),
    ("strided_out", lambda l: None, {"out": torch.zeros(6)[::2]}, r"^out must be contiguous"),
    ("short_out", lambda l: None, {"out": torch.zeros(2)},
     r"^out must hold one element per tensor \(3 tensors, 2 elements\)"),
]


@pytest.mark.parametrize("name, spoil, extra, message", OUT_ERRORS, ids=[e[0] for e in OUT_ERRORS])
def test_norm_out_refuses_bad_arguments(name, spoil, extra, message, launch_log):
    lists = _valid()
    spoil(lists)
    f = extra.get("flag", flag())
    out = extra.get("out", torch.full((3,), 2.0))
    with refused(message, [lists, f, out], launch_log):
        native.multi_tensor_norm_out_cuda(CHUNK, f, lists, out, 1.0, 1.0,
                                          extra.get("norm_type", 1))


@pytest.mark.parametrize("perturbed", [1, 2, 3], indirect=True)
def test_norms_do_not_depend_on_the_thread_schedule(perturbed):
    # Block 0 of the second stage reduces the total and then its own tensor
    # on the same shared scratch; with over 128 chunks per tensor both
    # reductions put non-zero values into every scratch cell.
    gen = torch.Generator().manual_seed(perturbed)
    tensors = [torch.randn(64 * 130 + 7 * t, generator=gen) for t in range(2)]
    total, norms = native.multi_tensor_l2norm_cuda(64, flag(), [tensors], True)
    torch.testing.assert_close(norms.double(), l2(tensors), rtol=1e-6, atol=0)
    torch.testing.assert_close(total.double(), l2(tensors).norm().reshape(1), rtol=1e-6, atol=0)
    for norm_type, expected in ((0, max_abs(tensors)), (1, l2(tensors))):
        out = torch.zeros(2)
        native.multi_tensor_norm_out_cuda(64, flag(), [tensors], out, 0.0, 1.0, norm_type)
        torch.testing.assert_close(out.double(), expected, rtol=1e-6, atol=0)
