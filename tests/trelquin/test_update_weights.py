"""Distributed LAMB, apply step (trelquin.multi_tensor_lamb_update_weights)
against a float64 reference of its formulas, and its argument checks."""

import itertools

import numpy as np
import pytest
import torch

import trelquin
from tests.optimizer_helpers import (e5m2_bytes, refused, round_to, spoil_argument, spoil_list,
                                     tensor_at)

F32, F16, U8 = torch.float32, torch.float16, torch.uint8
CHUNK = 1024
NP = {F32: np.float32, F16: np.float16}


def make_lists(sizes, param, copy, math_type, seed=0, misaligned=()):
    """Lists u, p, copies; (list, position) pairs in `misaligned` start off a
    four-element boundary."""
    gen = torch.Generator().manual_seed(seed)
    lists = [[], [], []]
    for t, n in enumerate(sizes):
        values = [torch.randn(n, generator=gen), torch.randn(n, generator=gen) * 4, None]
        for i, dtype in enumerate((math_type, param, copy)):
            x = tensor_at(n, dtype, (i, t) in misaligned)
            if values[i] is not None:
                x.copy_(values[i])
            lists[i].append(x)
    return lists


class Args:
    def __init__(self, n, math_type, param_norm=2.0, update_norm=4.0, index=None, lr=0.1,
                 decay=0.01, ratio_for_all=False):
        per = lambda v: v if isinstance(v, (list, tuple)) else [v] * n
        self.param_norm = torch.tensor(per(param_norm), dtype=math_type)
        self.update_norm = torch.tensor(per(update_norm), dtype=math_type)
        self.index = torch.tensor(list(range(n)) if index is None else index, dtype=torch.int64)
        self.lr = torch.tensor([lr], dtype=math_type)
        self.decay = torch.tensor(per(decay), dtype=math_type)
        self.spare = torch.zeros(1, dtype=math_type)
        self.ratio_for_all = ratio_for_all

    def tensors(self):
        return [self.param_norm, self.update_norm, self.index, self.lr, self.decay, self.spare]


def apply(lists, a, flag=None, chunk=CHUNK):
    flag = torch.zeros(1, dtype=torch.int32) if flag is None else flag
    trelquin.multi_tensor_lamb_update_weights(chunk, flag, lists, a.param_norm, a.update_norm,
                                              a.index, a.lr, a.decay, a.spare, a.ratio_for_all)


def vectorised(lists, t, chunk=CHUNK):
    """The loop the kernel takes: copies' alignment plays no part."""
    u, p = lists[0][t], lists[1][t]
    aligned = all(x.data_ptr() % (4 * x.element_size()) == 0 for x in (u, p))
    return aligned and u.numel() % 4 == 0 and chunk % 4 == 0


def converted(x, dtype):
    return e5m2_bytes(x) if dtype == U8 else x.to(dtype)


def reference(lists, a, chunk=CHUNK):
    """New parameters and copies per tensor."""
    math_type, param, copy = (lists[i][0].dtype for i in range(3))
    mt = NP[math_type]
    out = []
    for t in range(len(lists[0])):
        scale = mt(a.lr[0].item())
        if a.ratio_for_all or a.decay[t].item() != 0:
            index = a.index[t].item()
            un = mt(a.update_norm[index].item()) if 0 <= index < a.update_norm.numel() else mt("nan")
            pn = mt(a.param_norm[t].item())
            if un != 0 and pn != 0:
                scale = mt(scale * mt(pn / un))
        # One rounding of p - scale * u in the math type.
        r = round_to(round_to(lists[1][t].double(), math_type) - float(scale) * lists[0][t].double(),
                     math_type)
        new_p = r.to(param)
        new_copy = converted(new_p if vectorised(lists, t, chunk) else r.to(math_type), copy)
        out.append((new_p, new_copy))
    return out


def assert_results(lists, ref):
    for t, (p, c) in enumerate(ref):
        assert torch.equal(lists[1][t], p), t
        assert torch.equal(lists[2][t], c), t


TYPES = [F32, F16]
COMBOS = list(itertools.product(TYPES, [F32, F16, U8], TYPES))  # parameter, copy, math


@pytest.mark.parametrize("param, copy, math_type", COMBOS,
                         ids=[f"p{p}-c{c}-math{m}".replace("torch.", "") for p, c, m in COMBOS])
def test_apply_matches_reference(param, copy, math_type):
    # element-wise (6), vectorised (8, and two chunks plus a tail), an
    # unaligned parameter start (element-wise), an unaligned copy start
    # (still vectorised).
    sizes = [6, 8, 2 * CHUNK + 12, 64, 64]
    lists = make_lists(sizes, param, copy, math_type, misaligned={(1, 3), (2, 4)})
    a = Args(5, math_type, param_norm=[2.0, 3.0, 0.5, 1.5, 8.0],
             update_norm=[4.0, 0.25, 1.0, 2.0, 3.0], index=[0, 1, 2, 4, 3],
             decay=[0.01, 0.0, 0.1, 1.0, 0.5])
    updates_before = [u.clone() for u in lists[0]]
    ref = reference(lists, a)
    apply(lists, a)
    assert_results(lists, ref)
    for u, before in zip(lists[0], updates_before):
        assert torch.equal(u, before)


def test_worked_example():
    lists = make_lists([8], F32, F32, F32)
    lists[0][0].fill_(1.0)
    lists[1][0].fill_(1.0)
    apply(lists, Args(1, F32, param_norm=2.0, update_norm=4.0, lr=0.1, decay=0.01))
    assert torch.all(lists[1][0] == np.float32(0.95)) and torch.all(lists[2][0] == np.float32(0.95))


# (decay, ratio_for_all, param norm, update norm, index) -> whether the trust ratio applies
RATIO_CASES = [
    (0.0, False, float("nan"), float("nan"), 7, False),  # nothing of the ratio is read
    (0.0, True, 2.0, 4.0, 0, True),
    (float("nan"), False, 2.0, 4.0, 0, True),
    (0.01, False, 0.0, 4.0, 0, False),
    (0.01, False, 2.0, 0.0, 0, False),
]


@pytest.mark.parametrize("decay, ratio_for_all, pn, un, index, trust", RATIO_CASES)
def test_when_the_trust_ratio_applies(decay, ratio_for_all, pn, un, index, trust):
    lists = make_lists([8], F32, F32, F32)
    lists[0][0].fill_(1.0)
    lists[1][0].fill_(1.0)
    apply(lists, Args(1, F32, param_norm=pn, update_norm=un, index=[index], lr=0.1, decay=decay,
                      ratio_for_all=ratio_for_all))
    expected = np.float32(1) - np.float32(0.1) * (np.float32(0.5) if trust else np.float32(1))
    assert torch.all(lists[1][0] == expected)


def test_update_norm_index_picks_each_tensors_norm():
    lists = make_lists([4, 4], F32, F32, F32)
    for t in range(2):
        lists[0][t].fill_(1.0)
        lists[1][t].fill_(1.0)
    apply(lists, Args(2, F32, param_norm=[2.0, 2.0], update_norm=[4.0, 2.0], index=[1, 0], lr=0.1))
    assert torch.all(lists[1][0] == np.float32(0.9))   # 2 / 2
    assert torch.all(lists[1][1] == np.float32(0.95))  # 2 / 4


def test_index_outside_update_norm_is_refused(launch_log):
    lists = [[torch.ones(4)], [torch.ones(4)], [torch.zeros(4)]]
    args = [torch.tensor([2.]), torch.tensor([4.]), torch.tensor([1]), torch.tensor([.1]),
            torch.tensor([.01]), torch.zeros(1)]
    message = (r"^update_norm_index\[0\] is 1, which names no entry of update_norm \(1 entry\); "
               r"every index the step reads must lie in \[0, 1\)")
    with refused(message, [lists, args], launch_log):
        trelquin.multi_tensor_lamb_update_weights(64, torch.zeros(1, dtype=torch.int32), lists,
                                                  *args, False)


# (index of tensor 1, its decay, ratio_for_all, refused): an index is checked
# where the step would read it, and may hold anything where it would not.
INDEX_CASES = [
    (-1, 0.01, False, True),
    (2, 0.01, False, True),
    (1 << 40, float("nan"), False, True),
    (-(1 << 40), 0.0, True, True),
    (2, 0.0, False, False),
    (-1, 0.0, False, False),
]


@pytest.mark.parametrize("index, decay, ratio_for_all, is_refused", INDEX_CASES)
def test_index_range_is_checked_where_it_is_read(index, decay, ratio_for_all, is_refused,
                                                 launch_log):
    lists = make_lists([4, 4], F32, F32, F32)
    a = Args(2, F32, update_norm=[4.0, 4.0], index=[0, index], decay=[0.01, decay],
             ratio_for_all=ratio_for_all)
    if is_refused:
        with refused(rf"^update_norm_index\[1\] is {index}, which names no entry of update_norm "
                     r"\(2 entries\)", [lists, a.tensors()], launch_log):
            apply(lists, a)
    else:
        ref = reference(lists, a)
        apply(lists, a)
        assert_results(lists, ref)


def test_index_of_an_empty_tensor_is_never_read():
    # An empty tensor gets no block: its entry is not read, whatever it holds.
    lists = make_lists([4, 0, 4], F32, F32, F32)
    a = Args(3, F32, update_norm=[4.0, 4.0], index=[0, -1, 1], ratio_for_all=True)
    ref = reference(lists, a)
    apply(lists, a)
    assert_results(lists, ref)


def test_fp16_math_rounds_fp32_parameters():
    lists = make_lists([8, 6], F32, F32, F16)
    for t in range(2):
        lists[0][t].zero_()
        lists[1][t].fill_(1.0001)
    apply(lists, Args(2, F16))
    for t in range(2):
        assert torch.all(lists[1][t] == 1.0) and torch.all(lists[2][t] == 1.0)


@pytest.mark.parametrize("n, chunk, misaligned_copy, copy_is_fp32_result", [
    (6, CHUNK, False, True),    # element-wise: the fp32 result itself
    (8, CHUNK, False, False),   # vectorised: the fp16 parameter widened
    (8, 1022, False, True),     # chunk size not a multiple of 4: element-wise
    (8, CHUNK, True, False),    # an unaligned copy does not change the loop
])
def test_fp16_parameters_fp32_math_copies_follow_the_loop(n, chunk, misaligned_copy,
                                                          copy_is_fp32_result):
    lists = make_lists([n], F16, F32, F32, misaligned={(2, 0)} if misaligned_copy else ())
    lists[1][0].copy_(torch.tensor([1.0, 2.0, -3.0, 0.5, 7.0, 9.0, 11.0, -1.0][:n]))
    lists[0][0].fill_(1.0 / 3.0)
    a = Args(1, F32, lr=0.001, decay=0.0)
    r = (lists[1][0].double() - float(np.float32(0.001)) * lists[0][0].double()).float()
    apply(lists, a, chunk=chunk)
    assert torch.equal(lists[1][0], r.half())
    expected_copy = r if copy_is_fp32_result else r.half().float()
    assert torch.equal(lists[2][0], expected_copy)
    assert not torch.equal(r, r.half().float())  # the two loops are told apart


@pytest.mark.parametrize("result, byte", [(1.125, 0x3D), (61424.0, 0x7C), (1.0, 0x3C),
                                          (-3.0, 0xC2), (2.0 ** -17, 0x00)])
def test_byte_copies_hold_the_e5m2_narrowing(result, byte):
    lists = make_lists([8, 6], F32, U8, F32)
    for t in range(2):
        lists[0][t].zero_()
        lists[1][t].fill_(result)
    apply(lists, Args(2, F32))
    assert all(torch.all(c == byte) for c in lists[2])


@pytest.mark.parametrize("flag, runs", [(0, True), (1, False), (2, True)])
def test_noop_flag_one_stops_the_step(flag, runs, launch_log):
    lists = make_lists([6, 8], F32, F16, F32)
    before = [p.clone() for p in lists[1]]
    apply(lists, Args(2, F32), flag=torch.tensor([flag], dtype=torch.int32))
    assert (not torch.equal(lists[1][0], before[0])) == runs
    assert (not torch.equal(lists[1][1], before[1])) == runs
    assert len(launch_log.records()) == 1  # launched either way


def test_per_tensor_entries_follow_list_positions(launch_log):
    # 70 positions with every fifth tensor empty: 48 tensors in the first
    # launch, the other 8 in a second; each keeps its own norms and decay.
    n = 70
    sizes = [0 if t % 5 == 3 else 4 + t for t in range(n)]
    lists = make_lists(sizes, F32, F16, F32, seed=4)
    a = Args(n, F32, param_norm=[1.0 + t for t in range(n)], update_norm=[2.0 + t for t in range(n)],
             index=list(reversed(range(n))), decay=[0.1 * (t % 2) for t in range(n)])
    ref = reference(lists, a)
    apply(lists, a)
    assert_results(lists, ref)
    assert [r["grid"][0] for r in launch_log.records()] == [48, 8]


# ---- errors -------------------------------------------------------------------------------


def _valid():
    return make_lists([6, 8, 12], F16, U8, F32), Args(3, F32)


ERRORS = [
    ("two_lists", lambda l, a: l.pop(), r"^tensor_lists.size\(\) != depth"),
    ("empty_lists", lambda l, a: [x.clear() for x in l], r"^tensor_lists\[0\].size\(\) is not > 0"),
    ("empty_copies", lambda l, a: l[2].clear(), r"^Size mismatch among tensor lists"),
    ("double_params", spoil_list(1, lambda x: [t.double() for t in x]),
     r"^\"lamb_stage_2\" not implemented for 'Double'"),
    ("bf16_copies", spoil_list(2, lambda x: [t.bfloat16() for t in x]),
     r"^\"lamb_stage_2\" not implemented for 'BFloat16'"),
    ("byte_update_terms", spoil_list(0, lambda x: [t.byte() for t in x]),
     r"^\"lamb_stage_2\" not implemented for 'Byte'"),
    ("param_norm_half", spoil_argument("param_norm", torch.zeros(3, dtype=F16)),
     r"^expected scalar type Float but found Half"),
    ("index_int32", spoil_argument("index", torch.zeros(3, dtype=torch.int32)),
     r"^expected scalar type Long but found Int"),
    ("spare_double", spoil_argument("spare", torch.zeros(1, dtype=torch.float64)),
     r"^expected scalar type Float but found Double"),
    ("not_contiguous", spoil_list(1, lambda x: [x[0], torch.zeros(16, dtype=F16)[::2], x[2]]),
     r"^A tensor was not contiguous\."),
    ("mixed_copies", spoil_list(2, lambda x: [x[0], x[1].half(), x[2]]),
     r"element type \(Half\) differs from that of the first tensor of its list"),
    ("short_param_norm", spoil_argument("param_norm", torch.zeros(2)),
     r"^param_norm must hold at least 3 entries, got 2"),
    ("short_index", spoil_argument("index", torch.zeros(1, dtype=torch.int64)),
     r"^update_norm_index must hold at least 3 entries, got 1"),
    ("empty_lr", spoil_argument("lr", torch.zeros(0)), r"^lr must hold at least 1 entry, got 0"),
    ("update_norm_elsewhere", spoil_argument("update_norm", torch.zeros(0, device="meta")),
     r"^update_norm must be on the same device as the tensor lists"),
    ("strided_decay", spoil_argument("decay", torch.zeros(6)[::2]), r"^decay must be contiguous"),
]


@pytest.mark.parametrize("name, spoil, message", ERRORS, ids=[e[0] for e in ERRORS])
def test_bad_arguments_are_refused_before_anything_runs(name, spoil, message, launch_log):
    lists, a = _valid()
    spoil(lists, a)
    with refused(message, [lists, a.tensors()], launch_log):
        apply(lists, a)


def test_element_types_are_examined_in_list_order_1_2_0():
    lists, a = _valid()
    lists[1] = [t.double() for t in lists[1]]
    lists[2] = [t.bfloat16() for t in lists[2]]
    with pytest.raises(RuntimeError, match="for 'Double'"):
        apply(lists, a)
    lists, a = _valid()
    lists[1] = [t.float() for t in lists[1]]
    lists[2] = [t.bfloat16() for t in lists[2]]
    lists[0] = [t.double() for t in lists[0]]
    with pytest.raises(RuntimeError, match="for 'BFloat16'"):
        apply(lists, a)


def test_bindings_order_docstrings_and_positional_arguments():
    assert [n for n in vars(trelquin) if not n.startswith("__")] == [
        "multi_tensor_lamb_compute_update_term", "multi_tensor_lamb_update_weights"]
    assert trelquin.multi_tensor_lamb_compute_update_term.__doc__.strip().endswith(
        "\nComputes update term for LAMB optimizer")
    assert trelquin.multi_tensor_lamb_update_weights.__doc__.strip().endswith(
        "\nApplies update term for LAMB optimizer")
    lists, a = _valid()
    with pytest.raises(TypeError):
        trelquin.multi_tensor_lamb_update_weights(
            CHUNK, torch.zeros(1, dtype=torch.int32), lists, a.param_norm, a.update_norm, a.index,
            a.lr, a.decay, a.spare, ratio_for_all=True)


def test_failed_launch_is_reported(faults):
    lists, a = _valid()
    faults.fail_next_launch(faults.hipErrorInvalidConfiguration)
    with pytest.raises(RuntimeError, match="HIP error"):
        apply(lists, a)
