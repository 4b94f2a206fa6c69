"""ruvatte in one process: unique ids, communicator handles, every refusal
and its text (with the tensors handed in left untouched), views at storage
offsets 1, 2 and 3, the zero-filled sides and the delay kernel.

A communicator of one rank serves the exchanges here: with both peers equal
to its own rank, the first send (left_out_halo) meets the first receive
(left_inp_halo) and the second the second."""

import re
import time

import pytest
import torch

import ruvatte

CHECK_TAIL = " to be true, but got false.  (Could this error message be improved?  If so, please report an enhancement request to PyTorch.)"
HANDLE_TEXT = "Expected handle >= 0 && handle < _nccl_comms.size()" + CHECK_TAIL
TYPE_TEXT = "Expected false" + CHECK_TAIL
SIZE_TEXT = "Expected left_n > 0 && left_n == right_n" + CHECK_TAIL
BAD_ID_TEXT = "ncclCommInitRank failed: invalid argument (details on standard error)"


@pytest.fixture(scope="module")
def solo():
    """A communicator of one rank in this process."""
    return ruvatte.init_nccl_comm(ruvatte.get_unique_nccl_id(1)[0], 0, 1)


def at_offset(k, shape, dtype, fill):
    n = 1
    for s in shape:
        n *= s
    base = torch.empty(n + k, dtype=dtype)
    view = base[k:].view(shape)
    view.copy_(fill)
    return view


def values(shape, dtype, start):
    n = 1
    for s in shape:
        n *= s
    return (torch.arange(n, dtype=torch.float64) % 11 + start).reshape(shape).to(dtype)


# ---- unique ids and communicators ---------------------------------------------------


def test_unique_ids():
    ids = ruvatte.get_unique_nccl_id(3)
    assert ids.shape == (3, 128) and ids.dtype == torch.uint8 and ids.device.type == "cpu"
    assert not ids.requires_grad
    rows = {bytes(row.tolist()) for row in ids}
    assert len(rows) == 3
    assert ruvatte.get_unique_nccl_id(0).shape == (0, 128)
    with pytest.raises(RuntimeError, match="negative"):
        ruvatte.get_unique_nccl_id(-1)


def test_handles_count_up_and_refused_ids_add_no_communicator():
    ids = ruvatte.get_unique_nccl_id(2)
    first = ruvatte.init_nccl_comm(ids[0], 0, 1)
    garbage = torch.randint(0, 256, (128,), dtype=torch.uint8, generator=torch.Generator().manual_seed(5))
    flipped = ids[1].clone()
    flipped[40] ^= 1
    for bad in (torch.zeros(128, dtype=torch.uint8), garbage, flipped, ids[0]):  # ids[0]: used up
        before = bad.clone()
        with pytest.raises(RuntimeError) as info:
            ruvatte.init_nccl_comm(bad, 0, 1)
        assert str(info.value).startswith(BAD_ID_TEXT)
        assert torch.equal(bad, before)
    assert ruvatte.init_nccl_comm(ids[1], 0, 1) == first + 1


@pytest.mark.parametrize(
    "unique_id, rank, rank_count, text",
    [
        (torch.empty(128, dtype=torch.uint8, device="meta"), 0, 1, "unique_id must be a CPU tensor, got one on meta"),
        (torch.zeros(128, dtype=torch.int8), 0, 1, "unique_id must be a uint8 tensor, got Char"),
        (torch.zeros(127, dtype=torch.uint8), 0, 1,
         "unique_id must hold at least 128 contiguous bytes (a row of get_unique_nccl_id), got 127 bytes"),
        (torch.zeros(128, 2, dtype=torch.uint8).t(), 0, 1,
         "unique_id must hold at least 128 contiguous bytes (a row of get_unique_nccl_id), got 256 non-contiguous bytes"),
        (None, 0, 0, "rank_count must be at least 1, got 0"),
        (None, 2, 2, "rank must lie in [0, rank_count = 2), got 2"),
        (None, -1, 2, "rank must lie in [0, rank_count = 2), got -1"),
    ],
    ids=["meta", "int8", "short", "non-contiguous", "no ranks", "rank too large", "negative rank"],
)
def test_init_refusals(unique_id, rank, rank_count, text):
    if unique_id is None:
        unique_id = ruvatte.get_unique_nccl_id(1)[0]
    with pytest.raises(RuntimeError) as info:
        ruvatte.init_nccl_comm(unique_id, rank, rank_count)
    assert str(info.value).startswith(text)


# ---- exchange refusals ---------------------------------------------------------------


def halos(dtype=torch.float32, n=6, inp_dtype=None):
    inp_dtype = inp_dtype or dtype
    return [
        torch.full((n,), 1, dtype=dtype),
        torch.full((n,), 2, dtype=dtype),
        torch.full((n,), 3, dtype=inp_dtype),
        torch.full((n,), 4, dtype=inp_dtype),
    ]


def spoil(index, tensor):
    def make(dtype=torch.float32):
        h = halos(dtype)
        h[index] = tensor
        return h

    return make


REFUSALS = [
    # (name, handle offset or absolute, peers, halo maker, text)
    ("handle -1", -1, (0, 0), lambda: halos(), HANDLE_TEXT),
    ("handle past the list", 10**6, (0, 0), lambda: halos(), HANDLE_TEXT),
    ("int16", None, (0, 0), lambda: halos(torch.int16), TYPE_TEXT),
    ("bool", None, (0, 0), lambda: halos(torch.bool), TYPE_TEXT),
    ("complex64", None, (0, 0), lambda: halos(torch.complex64), TYPE_TEXT),
    ("empty", None, (0, 0), lambda: halos(n=0), SIZE_TEXT),
    ("unequal", None, (0, 0), spoil(1, torch.ones(5)), SIZE_TEXT),
    ("right_out element type", None, (0, 0), spoil(1, torch.ones(6, dtype=torch.float16)),
     "right_out_halo must have the element type of left_out_halo (Float), got Half"),
    ("left_inp element type", None, (-1, -1), spoil(2, torch.ones(6, dtype=torch.float64)),
     "left_inp_halo must have the element type of left_out_halo (Float), got Double"),
    ("left_inp non-contiguous", None, (0, 0), spoil(2, torch.ones(3, 2).t()), "left_inp_halo must be contiguous"),
    ("right_out non-contiguous", None, (0, 0), spoil(1, torch.ones(12)[::2]), "right_out_halo must be contiguous"),
    ("right_inp too small", None, (0, 0), spoil(3, torch.ones(5)), "right_inp_halo must hold left_n = 6 elements, got 5"),
    ("left_inp too large", None, (-1, -1), spoil(2, torch.ones(7)), "left_inp_halo must hold left_n = 6 elements, got 7"),
    ("left_out on meta", None, (0, 0), spoil(0, torch.ones(6, device="meta")), "left_out_halo must be a device tensor"),
    ("left_peer", None, (1, 0), lambda: halos(),
     "left_peer (1) must be a rank of the communicator (rank_count = 1) or negative for no neighbour"),
    ("right_peer", None, (-1, 5), lambda: halos(),
     "right_peer (5) must be a rank of the communicator (rank_count = 1) or negative for no neighbour"),
]


# The returning form makes its own input halos: only the other refusals apply.
REFUSAL_CASES = [(True,) + r for r in REFUSALS] + [
    (False,) + r for r in REFUSALS if not r[0].startswith(("left_inp", "right_inp"))
]


@pytest.mark.parametrize(
    "inplace, name, handle, peers, make, text",
    REFUSAL_CASES,
    ids=[("inplace, " if c[0] else "returning, ") + c[1] for c in REFUSAL_CASES],
)
def test_exchange_refusals(solo, inplace, name, handle, peers, make, text):
    h = make()
    before = [t.clone() if t.device.type != "meta" else t for t in h]
    handle = solo if handle is None else handle
    with pytest.raises(RuntimeError) as info:
        if inplace:
            ruvatte.left_right_halo_exchange_inplace(handle, *peers, *h)
        else:
            ruvatte.left_right_halo_exchange(handle, *peers, h[0], h[1])
    assert str(info.value).startswith(text)
    for t, b in zip(h, before):
        if t.device.type != "meta":
            assert torch.equal(t, b), "a refused call wrote"


# Layouts without a strided data buffer pass the element-count checks but
# have no data address to hand to a transfer.
NON_STRIDED = [
    ("sparse", lambda t: t.to_sparse(), "Sparse"),
    ("sparse_csr", lambda t: t.view(2, 3).to_sparse_csr(), "SparseCsr"),
    ("mkldnn", lambda t: t.to_mkldnn(), "Mkldnn"),
]
HALO_NAMES = ["left_out_halo", "right_out_halo", "left_inp_halo", "right_inp_halo"]


def exchange_moves_halos(handle):
    """An exchange of a rank with itself moves both halos, in place and returning."""
    lo, ro = values((24,), torch.float16, 1), values((24,), torch.float16, 40)
    li, ri = ruvatte.left_right_halo_exchange(handle, 0, 0, lo, ro)
    assert torch.equal(li, lo) and torch.equal(ri, ro)
    li, ri = torch.zeros(24).half(), torch.zeros(24).half()
    ruvatte.left_right_halo_exchange_inplace(handle, 0, 0, lo, ro, li, ri)
    assert torch.equal(li, lo) and torch.equal(ri, ro)


@pytest.mark.filterwarnings("ignore:Sparse CSR tensor support is in beta state")
@pytest.mark.parametrize("index", range(4), ids=HALO_NAMES)
@pytest.mark.parametrize("layout, convert, shown", NON_STRIDED, ids=[c[0] for c in NON_STRIDED])
def test_non_strided_halos_are_refused_and_later_exchanges_still_move(layout, convert, shown, index):
    handle = ruvatte.init_nccl_comm(ruvatte.get_unique_nccl_id(1)[0], 0, 1)
    h = halos(n=6)
    before = [t.clone() for t in h]
    h[index] = convert(h[index])
    with pytest.raises(RuntimeError, match=re.escape(f"{HALO_NAMES[index]} must be a strided (dense) tensor, got layout {shown}")):
        ruvatte.left_right_halo_exchange_inplace(handle, 0, 0, *h)
    for k, (t, b) in enumerate(zip(h, before)):
        if k != index:
            assert torch.equal(t, b), "a refused call wrote"
    if index < 2:
        with pytest.raises(RuntimeError, match="must be a strided"):
            ruvatte.left_right_halo_exchange(handle, 0, 0, h[0], h[1])
    exchange_moves_halos(handle)
    exchange_moves_halos(handle)


def test_a_refused_exchange_leaves_no_group_open_on_any_communicator(solo):
    lo, ro = torch.randn(24).half(), torch.randn(24).half()
    with pytest.raises(RuntimeError, match="left_out_halo must be a strided"):
        ruvatte.left_right_halo_exchange_inplace(solo, 0, 0, lo.to_sparse(), ro, torch.zeros(24).half(),
                                                 torch.zeros(24).half())
    li, ri = ruvatte.left_right_halo_exchange(solo, 0, 0, lo, ro)
    assert torch.equal(li, lo) and torch.equal(ri, ro)
    exchange_moves_halos(ruvatte.init_nccl_comm(ruvatte.get_unique_nccl_id(1)[0], 0, 1))


def test_input_halos_that_require_grad_are_filled_like_received_ones(solo):
    # The receives write them without autograd; the zero fill of a side
    # without a neighbour does the same instead of failing mid-exchange.
    lo, ro, li, ri = halos(n=6)
    li.requires_grad_()
    ri.requires_grad_()
    ruvatte.left_right_halo_exchange_inplace(solo, -1, 0, lo, ro, li, ri)
    assert torch.equal(li.detach(), torch.zeros(6)) and torch.equal(ri.detach(), ro)
    ruvatte.left_right_halo_exchange_inplace(solo, 0, -1, lo, ro, li, ri)
    assert torch.equal(li.detach(), lo) and torch.equal(ri.detach(), torch.zeros(6))
    exchange_moves_halos(solo)


# ---- exchanges ------------------------------------------------------------------------


@pytest.mark.parametrize("k", [1, 2, 3])
@pytest.mark.parametrize("dtype", [torch.uint8, torch.float16, torch.bfloat16, torch.float32, torch.float64, torch.int64])
def test_views_at_storage_offsets(solo, k, dtype):
    left_out = at_offset(k, (2, 3), dtype, values((2, 3), dtype, 1))
    right_out = at_offset(k, (3, 2), dtype, values((3, 2), dtype, 20))
    left_inp = at_offset(k, (3, 2), dtype, torch.full((3, 2), 9).to(dtype))
    right_inp = at_offset(k, (2, 3), dtype, torch.full((2, 3), 9).to(dtype))
    ruvatte.left_right_halo_exchange_inplace(solo, 0, 0, left_out, right_out, left_inp, right_inp)
    assert torch.equal(left_inp.flatten(), left_out.flatten())
    assert torch.equal(right_inp.flatten(), right_out.flatten())
    assert torch.equal(left_out, values((2, 3), dtype, 1)) and torch.equal(right_out, values((3, 2), dtype, 20))

    got_left, got_right = ruvatte.left_right_halo_exchange(solo, -1, 0, left_out, right_out)
    assert got_left.shape == (3, 2) and got_right.shape == (2, 3)
    assert torch.equal(got_left, torch.zeros(3, 2, dtype=dtype))
    assert torch.equal(got_right.flatten(), right_out.flatten())  # the only send meets the only receive


@pytest.mark.parametrize("k", [1, 2, 3])
def test_unique_id_view_at_storage_offset(solo, k):
    row = ruvatte.get_unique_nccl_id(1)[0]
    handle = ruvatte.init_nccl_comm(at_offset(k, (128,), torch.uint8, row), 0, 1)
    assert handle > solo
    got_left, got_right = ruvatte.left_right_halo_exchange(handle, 0, -1, torch.ones(3), torch.ones(3))
    assert torch.equal(got_left, torch.ones(3)) and torch.equal(got_right, torch.zeros(3))


def test_no_neighbours_zero_fills_both_sides(solo):
    left_out, right_out, left_inp, right_inp = halos(torch.bfloat16)
    ruvatte.left_right_halo_exchange_inplace(solo, -1, -7, left_out, right_out, left_inp, right_inp)
    assert torch.equal(left_inp, torch.zeros(6, dtype=torch.bfloat16))
    assert torch.equal(right_inp, torch.zeros(6, dtype=torch.bfloat16))
    assert torch.equal(left_out, torch.ones(6, dtype=torch.bfloat16)) and torch.equal(right_out, torch.full((6,), 2, dtype=torch.bfloat16))


# ---- the delay kernel -----------------------------------------------------------------


def test_add_delay_is_one_thread_on_the_current_stream(launch_log):
    for delay in (0, -5, 1000):
        ruvatte.add_delay(delay)
    records = launch_log.records()
    assert [r["kernel"] for r in records] == ["vorn::contrib::nccl_p2p::AddDelay_kernel"] * 3
    for r in records:
        assert (r["grid"], r["block"], r["shared_bytes"], r["status"]) == ((1, 1, 1), (1, 1, 1), 0, 0)


def test_add_delay_holds_the_stream_at_least_delay_over_1000_ticks():
    # Host build: clock64 counts cycles of a core clock of at most 1.8 GHz
    # and launches finish before they return, so 2 * 10^6 ticks hold the call
    # at least 1.1 ms (2 ms at 1 GHz: the delay follows the core clock).
    started = time.monotonic()
    ruvatte.add_delay(2 * 10**9)
    assert time.monotonic() - started >= 2e6 / 1.8e9


def test_add_delay_reports_a_failed_launch(faults):
    faults.fail_next_launch(faults.hipErrorInvalidConfiguration)
    with pytest.raises(RuntimeError, match=re.escape("HIP error: " + faults.error_string(faults.hipErrorInvalidConfiguration))):
        ruvatte.add_delay(0)
    assert faults.get_last_error() == 0
    ruvatte.add_delay(0)
