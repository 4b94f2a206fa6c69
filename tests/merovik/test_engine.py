"""The multi-tensor engine: packing into launches, the chunk frame, its checks.

Packing is observed through the probe module (each block reports its frame;
see tests/merovik/multi_tensor_probe.cpp) and the platform's launch log.
"""

import random

import pytest
import torch

import merovik
import multi_tensor_probe

# (tensor_slots, block_slots) per depth: depth 1 is the base variant.
LIMITS = {1: (110, 320), 2: (64, 2560), 3: (48, 2560), 4: (36, 2560), 5: (30, 2560)}

FIELDS = ("grid", "block", "first", "slot", "position", "chunk", "n", "vectorised", "flag")


def flag(value=0):
    return torch.full((1,), value, dtype=torch.int32)


def make_lists(depth, sizes):
    return [[torch.zeros(n) for n in sizes] for _ in range(depth)]


def run_probe(launch_log, depth, chunk_elems, sizes, noop=None, lists=None):
    """Runs the probe; returns (launches, lists), each launch a list of record dicts."""
    lists = make_lists(depth, sizes) if lists is None else lists
    launch_log.clear()
    total_chunks = sum(-(-n // chunk_elems) for n in sizes)
    rows = multi_tensor_probe.probe(depth, chunk_elems, flag() if noop is None else noop, lists,
                                    max(total_chunks, 1)).tolist()
    grids = [r for r in launch_log.records() if r["kernel"].startswith("multi_tensor_apply_kernel")]
    launches, at = [], 0
    for g in grids:
        assert g["block"] == (512, 1, 1) and g["shared_bytes"] == 0
        launch = [dict(zip(FIELDS, row)) for row in rows[at:at + g["grid"][0]]]
        assert all(r["grid"] == g["grid"][0] for r in launch)
        launches.append(launch)
        at += g["grid"][0]
    assert at == len(rows)
    return launches, lists


def assert_visited_once(lists):
    """Every element holds its tensor's position + 1: one visit, by a block of that tensor."""
    for list_ in lists:
        for position, t in enumerate(list_):
            assert torch.equal(t, torch.full_like(t, position + 1.0)), position


def expected_packing(depth, chunk_elems, sizes):
    """The packing rule, independently: [(first_tensor_index, [(slot, position, chunk)...])]."""
    tensor_slots, block_slots = LIMITS[depth]
    nonempty = [t for t, n in enumerate(sizes) if n]
    launches, blocks, slots, first = [], [], [], 0
    for t in nonempty:
        slots.append(t)
        chunks = -(-sizes[t] // chunk_elems)
        for c in range(chunks):
            blocks.append((len(slots) - 1, t, c))
            last = c == chunks - 1
            if (len(slots) == tensor_slots and last) or len(blocks) == block_slots or (
                    t == nonempty[-1] and last):
                launches.append((first, blocks))
                blocks = []
                slots, first = ([], t + 1) if last else ([t], t)
    return launches


def observed_packing(launches):
    return [(launch[0]["first"], sorted((r["slot"], r["position"], r["chunk"]) for r in launch))
            for launch in launches]


@pytest.mark.parametrize("depth", [1, 2, 3, 4, 5])
def test_per_launch_limits(launch_log, depth):
    tensor_slots, block_slots = LIMITS[depth]
    # One more one-chunk tensor than a launch holds.
    launches, lists = run_probe(launch_log, depth, 8, [8] * (tensor_slots + 1))
    assert [len(l) for l in launches] == [tensor_slots, 1]
    assert [l[0]["first"] for l in launches] == [0, tensor_slots]
    assert_visited_once(lists)
    # One tensor of more chunks than a launch holds: it continues in slot 0.
    launches, lists = run_probe(launch_log, depth, 4, [4 * (block_slots + 5)])
    assert [len(l) for l in launches] == [block_slots, 5]
    assert sorted(r["chunk"] for r in launches[1]) == list(range(block_slots, block_slots + 5))
    assert_visited_once(lists)


@pytest.mark.parametrize(
    "depth, chunk_elems, sizes, grids, firsts",
    [
        (5, 16, [16] * 31, [30, 1], [0, 30]),  # 31 one-chunk tensors at depth 5
        (2, 4, [0, 4 * 3000], [2560, 440], [0, 1]),  # 3000 chunks, behind an empty tensor
        (1, 4, [4 * 700], [320, 320, 60], [0, 0, 0]),  # base variant
        (3, 100, [101], [2], [0]),  # chunk_elems + 1 elements: the second block sees n = 1
        (4, 10_000, [5, 0, 700, 3], [3], [0]),  # chunk_elems above every size
        (2, 8, [8, 16, 0, 0], [3], [0]),  # trailing empty tensors
    ],
)
def test_worked_examples(launch_log, depth, chunk_elems, sizes, grids, firsts):
    launches, lists = run_probe(launch_log, depth, chunk_elems, sizes)
    assert [len(l) for l in launches] == grids
    assert [l[0]["first"] for l in launches] == firsts
    assert observed_packing(launches) == [(f, sorted(b)) for f, b in
                                          expected_packing(depth, chunk_elems, sizes)]
    for launch in launches:
        for r in launch:
            assert r["n"] == sizes[r["position"]] - r["chunk"] * chunk_elems
    assert_visited_once(lists)


def test_three_thousand_chunks_continue_in_slot_zero(launch_log):
    launches, _ = run_probe(launch_log, 2, 4, [0, 4 * 3000])
    second = sorted(launches[1], key=lambda r: r["chunk"])
    assert {r["slot"] for r in second} == {0}
    assert [r["chunk"] for r in second] == list(range(2560, 3000))


def test_empty_tensor_between_others_keeps_per_tensor_positions(launch_log):
    launches, lists = run_probe(launch_log, 3, 64, [100, 0, 50])
    (launch,) = launches
    by_slot = {r["slot"]: r["position"] for r in launch}
    assert by_slot == {0: 0, 1: 2}
    # first_tensor_index + slot would name the empty tensor.
    assert launch[0]["first"] + 1 == 1
    assert_visited_once(lists)


def test_random_shapes_every_chunk_runs_once_within_limits(launch_log):
    rng = random.Random(1234)
    for _ in range(25):
        depth = rng.randint(1, 5)
        chunk_elems = rng.choice([1, 3, 4, 16, 64, 100])
        count = rng.randint(1, 140)
        sizes = [rng.choice([0, 0, 1, 3, 4, 17, 64, 65, 200, 513]) for _ in range(count)]
        launches, lists = run_probe(launch_log, depth, chunk_elems, sizes)
        tensor_slots, block_slots = LIMITS[depth]
        for launch in launches:
            assert len(launch) <= block_slots
            assert len({r["slot"] for r in launch}) <= tensor_slots
        assert observed_packing(launches) == [(f, sorted(b)) for f, b in
                                              expected_packing(depth, chunk_elems, sizes)]
        assert_visited_once(lists)


def test_all_empty_lists_launch_nothing_and_never_look_at_the_flag(launch_log):
    float_flag = torch.zeros(1)  # the wrong type: never read
    launches, _ = run_probe(launch_log, 2, 16, [0, 0, 0], noop=float_flag)
    assert launches == []


@pytest.mark.parametrize(
    "chunk_elems, offset, sizes, vectorised",
    [
        (16, 0, [64], 1),
        (16, 1, [64], 0),  # chunk start not aligned to four elements
        (18, 0, [72], 0),  # chunk_elems not a multiple of 4
        (16, 0, [66], 0),  # n not a multiple of 4
    ],
)
def test_loop_choice(launch_log, chunk_elems, offset, sizes, vectorised):
    lists = [[torch.zeros(sizes[0] + offset)[offset:]] for _ in range(2)]
    launches, lists = run_probe(launch_log, 2, chunk_elems, sizes, lists=lists)
    assert {r["vectorised"] for l in launches for r in l} == {vectorised}
    assert_visited_once(lists)


def test_empty_flag_reaches_the_functor_as_null(launch_log):
    (launch,), _ = run_probe(launch_log, 2, 16, [16], noop=torch.zeros(0, dtype=torch.int32))
    assert launch[0]["flag"] == 0
    (launch,), _ = run_probe(launch_log, 2, 16, [16], noop=flag(1))
    assert launch[0]["flag"] == 1


def test_channels_last_layouts_are_walked_in_memory_order(launch_log):
    cl = torch.zeros(2, 3, 4, 5).to(memory_format=torch.channels_last)
    cl3d = torch.zeros(2, 3, 2, 2, 2).to(memory_format=torch.channels_last_3d)
    lists = [[cl, cl3d], [torch.zeros(120), torch.zeros(48)]]
    run_probe(launch_log, 2, 32, [120, 48], lists=lists)
    assert_visited_once(lists)


# ---- checks ---------------------------------------------------------------------------


def adam_lists(n=8, count=2):
    return [[torch.zeros(n) for _ in range(count)] for _ in range(4)]


def meta(n):
    return torch.zeros(n, device="meta")


def with_list(lists, index, value):
    out = [list(l) for l in lists]
    out[index] = value
    return out


def with_tensor(lists, index, position, tensor):
    out = [list(l) for l in lists]
    out[index][position] = tensor
    return out


ENGINE_ERRORS = [
    # The engine's seven texts, in the order the checks run.
    ("no tensors", lambda l: with_list(with_list(l, 0, []), 3, [torch.zeros(8)]),
     "tensor_lists[0].size() is not > 0"),
    ("first tensor not on the device", lambda l: with_tensor(l, 0, 0, meta(8)),
     "expected input to be on cuda"),
    ("a list of another length", lambda l: with_list(l, 2, l[2][:1]),
     "Size mismatch among tensor lists"),
    ("a transposed tensor", lambda l: with_tensor(l, 1, 1, torch.zeros(4, 2).t()),
     "A tensor was not contiguous."),
    ("a tensor on another device", lambda l: with_tensor(l, 2, 1, meta(8)),
     "A tensor was not on the same device as the first tensor: tensor_lists[2][1] is on meta, "
     "tensor_lists[0][0] on cuda:0"),
    ("element counts differ", lambda l: with_tensor(l, 1, 1, torch.zeros(9)), "Size mismatch"),
    # Beyond them: sparse tensors, mixed element types in one list.
    ("a sparse tensor", lambda l: with_tensor(l, 1, 0, torch.zeros(8).to_sparse()),
     "A tensor was sparse; the multi-tensor engine takes dense tensors only."),
    ("mixed element types", lambda l: with_tensor(l, 1, 1, torch.zeros(8, dtype=torch.float64)),
     "A tensor's element type (Double) differs from that of the first tensor of its list "
     "(Float)"),
]


def snapshot(lists):
    return [[t.clone() for t in l if t.device.type == "cpu" and not t.is_sparse] for l in lists]


def assert_untouched(lists, before):
    after = snapshot(lists)
    for a, b in zip(after, before):
        for x, y in zip(a, b):
            assert torch.equal(x, y)


@pytest.mark.parametrize("case, edit, text", ENGINE_ERRORS, ids=[c[0] for c in ENGINE_ERRORS])
def test_engine_check_texts(launch_log, case, edit, text):
    lists = edit(adam_lists())
    for t in (t for l in lists for t in l if t.device.type == "cpu" and not t.is_sparse):
        t.fill_(0.5)
    before = snapshot(lists)
    launch_log.clear()
    with pytest.raises(RuntimeError) as error:
        merovik.adam_mt(4, flag(), lists, 1e-3, 0.9, 0.999, 1e-8, 1.0, 1, 0, 1, 0.0)
    assert str(error.value) == text
    assert launch_log.records() == []
    assert_untouched(lists, before)


@pytest.mark.parametrize("depth", [1, 3])
def test_engine_check_list_count(launch_log, depth):
    lists = make_lists(2, [8])
    launch_log.clear()
    with pytest.raises(RuntimeError, match=r"^tensor_lists.size\(\) != depth"):
        multi_tensor_probe.probe(depth, 4, flag(), lists, 1)
    assert launch_log.records() == []


@pytest.mark.parametrize(
    "chunk_elems, sizes, text",
    [
        (0, [8], "chunk_elems must be at least 1, got 0"),
        (-4, [8], "chunk_elems must be at least 1, got -4"),
    ],
)
def test_chunk_elems_must_be_positive(launch_log, chunk_elems, sizes, text):
    lists = make_lists(2, sizes)
    launch_log.clear()
    with pytest.raises(RuntimeError, match=text):
        multi_tensor_probe.probe(2, chunk_elems, flag(), lists, 1)
    assert launch_log.records() == []


def test_element_counts_of_2_to_the_31_are_rejected(launch_log):
    big = torch.empty(2**31, dtype=torch.uint8)
    small = torch.zeros(8, dtype=torch.uint8)
    launch_log.clear()
    with pytest.raises(RuntimeError, match="fewer than 2\\^31"):
        merovik.maybe_cast_mt(2048, flag(), [[small, big], [small.clone(), big]])
    assert launch_log.records() == []


def test_checks_run_before_any_launch_in_later_lists(launch_log):
    # A bad tensor in the last list fails before the first (full) launch.
    lists = make_lists(2, [16] * 70)
    lists[1][69] = torch.zeros(32, 2).t()
    launch_log.clear()
    with pytest.raises(RuntimeError, match="A tensor was not contiguous."):
        multi_tensor_probe.probe(2, 16, flag(), lists, 70)
    assert launch_log.records() == []
    assert all(torch.count_nonzero(t) == 0 for l in lists for t in l)


def test_launch_failure_raises(faults, launch_log):
    faults.fail_next_launch(1)  # hipErrorInvalidValue
    with pytest.raises(RuntimeError, match="HIP error"):
        multi_tensor_probe.probe(2, 16, flag(), make_lists(2, [16]), 1)


@pytest.mark.parametrize(
    "edits, text",
    [
        # Lists are examined one after another, each length before its tensors.
        ([(1, 1, torch.zeros(4, 2).t()), (2, None, [torch.zeros(8)])],
         "A tensor was not contiguous."),
        ([(1, None, [torch.zeros(8)]), (2, 0, torch.zeros(4, 2).t())],
         "Size mismatch among tensor lists"),
        # Per tensor: layout, then device, then element count.
        ([(1, 0, torch.zeros(4, 2, device="meta").t())], "A tensor was not contiguous."),
        ([(2, 1, torch.zeros(9, device="meta"))],
         "A tensor was not on the same device as the first tensor: tensor_lists[2][1] is on "
         "meta, tensor_lists[0][0] on cuda:0"),
        # Tensor by tensor within a list.
        ([(1, 0, torch.zeros(9)), (1, 1, torch.zeros(4, 2).t())], "Size mismatch"),
    ],
)
def test_engine_check_order(launch_log, edits, text):
    lists = adam_lists()
    for index, position, value in edits:
        lists = with_list(lists, index, value) if position is None else with_tensor(
            lists, index, position, value)
    with pytest.raises(RuntimeError) as error:
        merovik.adam_mt(4, flag(), lists, 1e-3, 0.9, 0.999, 1e-8, 1.0, 1, 0, 1, 0.0)
    assert str(error.value) == text
