"""ruvatte across processes: unique ids made in rank 0, communicators in every
rank, left/right halo exchanges along chains of 2, 3 and 4 ranks (in place
and returning, every supported element type, its collective data type on the
wire), the teardown lines at exit, and a rank that dies during the
rendezvous.

Every rank's halos are filled from (sender, side, element type), so each
received halo names where it came from; end ranks get zeros."""

import os
import re
import subprocess
import sys
import textwrap
import time

import pytest
import torch

# (element type, collective data type code)
SUPPORTED = [
    (torch.uint8, 1),
    (torch.int8, 0),
    (torch.int32, 2),
    (torch.int64, 4),
    (torch.float16, 6),
    (torch.float32, 7),
    (torch.float64, 8),
    (torch.bfloat16, 9),
]

HALO_SHAPE = (2, 3)  # left_out_halo; right_out_halo is (3, 2), same element count
SENTINEL = 7

TRACE = re.compile(r"rank (\d+): (ncclSend|ncclRecv) of (\d+) elements of data type (\d+) (?:to|from) peer (\d+)")


def halo(sender, side, dtype, shape):
    """What `sender` puts in its `side` output halo: distinct per sender and
    side, exact in every element type."""
    n = 1
    for s in shape:
        n *= s
    base = 1 + sender * 16 + (8 if side == "right" else 0)
    values = torch.arange(n, dtype=torch.float64) % 7 + base
    return values.reshape(shape).to(dtype)


def chain_peers(rank, world_size):
    return (rank - 1 if rank > 0 else -1), (rank + 1 if rank < world_size - 1 else -1)


def expected_inputs(rank, world_size, dtype):
    """(left_inp_halo, right_inp_halo) after an exchange along the chain."""
    left, right = chain_peers(rank, world_size)
    left_inp = halo(left, "right", dtype, (3, 2)) if left >= 0 else torch.zeros((3, 2), dtype=dtype)
    right_inp = halo(right, "left", dtype, HALO_SHAPE) if right >= 0 else torch.zeros(HALO_SHAPE, dtype=dtype)
    return left_inp, right_inp


def _exchange_chain(ctx):
    import ruvatte

    ids = ruvatte.get_unique_nccl_id(3) if ctx.rank == 0 else None
    ids = ctx.broadcast(ids, src=0)
    handles = [ruvatte.init_nccl_comm(ids[i], ctx.rank, ctx.world_size) for i in range(3)]
    left, right = chain_peers(ctx.rank, ctx.world_size)
    for i, (dtype, _) in enumerate(SUPPORTED):
        handle = handles[i % 3]
        left_out = halo(ctx.rank, "left", dtype, HALO_SHAPE)
        right_out = halo(ctx.rank, "right", dtype, (3, 2))
        left_inp = torch.full((3, 2), SENTINEL, dtype=dtype)
        right_inp = torch.full(HALO_SHAPE, SENTINEL, dtype=dtype)
        ruvatte.left_right_halo_exchange_inplace(handle, left, right, left_out, right_out, left_inp, right_inp)
        want_left, want_right = expected_inputs(ctx.rank, ctx.world_size, dtype)
        assert torch.equal(left_inp, want_left), (dtype, "in place, left")
        assert torch.equal(right_inp, want_right), (dtype, "in place, right")
        # The outputs are only read.
        assert torch.equal(left_out, halo(ctx.rank, "left", dtype, HALO_SHAPE))
        assert torch.equal(right_out, halo(ctx.rank, "right", dtype, (3, 2)))

        returned = ruvatte.left_right_halo_exchange(handle, left, right, left_out, right_out)
        assert isinstance(returned, list) and len(returned) == 2
        assert returned[0].shape == right_out.shape and returned[1].shape == left_out.shape
        assert returned[0].dtype == returned[1].dtype == dtype
        assert torch.equal(returned[0], want_left), (dtype, "returning, left")
        assert torch.equal(returned[1], want_right), (dtype, "returning, right")
    # Several exchanges in a row on one communicator keep their order.
    for round in range(3):
        out = torch.full((4,), 100 * round + ctx.rank, dtype=torch.int32)
        got_left, got_right = ruvatte.left_right_halo_exchange(handles[0], left, right, out, out)
        assert torch.equal(got_left, torch.full((4,), 100 * round + left) if left >= 0 else torch.zeros(4, dtype=torch.int32))
        assert torch.equal(got_right, torch.full((4,), 100 * round + right) if right >= 0 else torch.zeros(4, dtype=torch.int32))
    if ctx.world_size == 2:
        _ring_of_two(ctx, handles[1])
    return handles


def _ring_of_two(ctx, handle):
    """Two ranks that are each other's left and right neighbour: the first
    send to a peer meets the peer's first receive from it."""
    import ruvatte

    peer = 1 - ctx.rank
    left_out = torch.full((5,), 10 + ctx.rank, dtype=torch.float32)
    right_out = torch.full((5,), 20 + ctx.rank, dtype=torch.float32)
    left_inp, right_inp = ruvatte.left_right_halo_exchange(handle, peer, peer, left_out, right_out)
    # Queue order: send left, receive left, send right, receive right.
    assert torch.equal(left_inp, torch.full((5,), 10.0 + peer))
    assert torch.equal(right_inp, torch.full((5,), 20.0 + peer))


@pytest.mark.parametrize("world_size", [2, 3, 4])
def test_exchange_along_a_chain(multiprocess, world_size):
    results = multiprocess.launch(_exchange_chain, world_size, timeout=120, env={"HIPHOST_COLLECTIVE_TRACE": "1"})
    failed = [r.describe() for r in results if not r.ok]
    assert not failed, "\n\n".join(failed)
    for r in results:
        assert r.value == [0, 1, 2]
        # One teardown line per communicator, at exit.
        assert r.stdout.count("ncclCommDestroy()\n") == 3, r.stdout
        # Every transfer went as the element type's data type, with the
        # halo's element count, to a neighbour; end sides moved nothing.
        left, right = chain_peers(r.rank, world_size)
        expected = []
        for count, code, exchanges in [(6, code, 2) for _, code in SUPPORTED] + [(4, 2, 3)]:
            for _ in range(exchanges):
                for peer in (left, right):
                    if peer >= 0:
                        expected += [(r.rank, "ncclSend", count, code, peer), (r.rank, "ncclRecv", count, code, peer)]
        if world_size == 2:
            peer = 1 - r.rank
            expected += [(r.rank, call, 5, 7, peer) for call in ("ncclSend", "ncclRecv") * 2]
        lines = [(int(a), call, int(b), int(c), int(d)) for a, call, b, c, d in TRACE.findall(r.stderr)]
        assert lines == expected


def _disagreeing_neighbours(ctx):
    """Rank 0 sends 6 elements to the right, rank 1 expects 4 from the left
    (each rank's own halos are consistent)."""
    import ruvatte

    ids = ctx.broadcast(ruvatte.get_unique_nccl_id(1) if ctx.rank == 0 else None)
    handle = ruvatte.init_nccl_comm(ids[0], ctx.rank, 2)
    n = 6 if ctx.rank == 0 else 4
    left, right = chain_peers(ctx.rank, 2)
    outs = [torch.ones(n), torch.ones(n)]
    inps = [torch.full((n,), -1.0), torch.full((n,), -1.0)]

    def attempt():
        try:
            ruvatte.left_right_halo_exchange_inplace(handle, left, right, *outs, *inps)
        except RuntimeError as e:
            return str(e)
        return None

    first = attempt(), [t.tolist() for t in inps]
    for t in inps:
        t.fill_(-1.0)
    second = attempt(), [t.tolist() for t in inps]  # on the communicator the failure broke
    ctx.barrier()  # neither leaves (closing its connections) before both have failed
    return first, second


def test_neighbours_that_disagree_on_the_halo_size_fail_cleanly(multiprocess):
    for (text, inps), (again, untouched) in multiprocess.run_workers(
            _disagreeing_neighbours, 2, timeout=120, env={"HIPHOST_COLLECTIVE_TIMEOUT_SECONDS": "10"}):
        assert text is not None and text.startswith("ncclGroupEnd failed: invalid usage (details on standard error)"), text
        # The side that faces the neighbour is untouched; the end side is zero-filled.
        n = len(inps[0])
        assert sorted(inps) == sorted([[0.0] * n, [-1.0] * n])
        # The failed group broke the communicator: the next call is refused
        # before it writes anything, the end side included.
        assert again is not None and again.startswith(
            "communicator 0 is broken by an earlier failure (ncclGroupEnd failed: invalid usage (details on "
            "standard error)): it moves no halos any more; make a new one with init_nccl_comm"), again
        assert untouched == [[-1.0] * n, [-1.0] * n]


def _refusal_then_exchange(ctx):
    """Each rank's first call is refused (a sparse halo on rank 0, an input
    halo that requires grad beside a zero-filled side on rank 1 used to fail
    after the group had started); the exchanges after it move the halos."""
    import ruvatte

    ids = ctx.broadcast(ruvatte.get_unique_nccl_id(1) if ctx.rank == 0 else None)
    handle = ruvatte.init_nccl_comm(ids[0], ctx.rank, 2)
    left, right = chain_peers(ctx.rank, 2)
    out = torch.full((6,), 10.0 + ctx.rank)
    if ctx.rank == 0:
        with pytest.raises(RuntimeError, match="left_out_halo must be a strided"):
            ruvatte.left_right_halo_exchange_inplace(handle, left, right, out.to_sparse(), out,
                                                     torch.zeros(6), torch.zeros(6))
    else:
        free_side = torch.full((6,), -1.0, requires_grad=True)
        got = torch.full((6,), -1.0)
        ruvatte.left_right_halo_exchange_inplace(handle, left, right, out, out, got, free_side)
        assert torch.equal(got, torch.full((6,), 10.0)) and not free_side.detach().any()
    for round in range(2):
        if ctx.rank == 1 and round == 0:
            continue  # rank 1's first exchange already met rank 0's
        got_left, got_right = ruvatte.left_right_halo_exchange(handle, left, right, out + round, out + round)
        peer = right if right >= 0 else left
        got = got_right if right >= 0 else got_left
        assert torch.equal(got, torch.full((6,), 10.0 + peer + round)), (round, got)
    return True


def test_a_refused_exchange_breaks_no_later_exchange_across_two_ranks(multiprocess):
    assert multiprocess.run_workers(_refusal_then_exchange, 2, timeout=120) == [True, True]


FORKING_RANK = textwrap.dedent(
    """
    import os, sys, time, torch, ruvatte
    rank = {rank}
    row = torch.tensor(list(bytes.fromhex({id_hex!r})), dtype=torch.uint8)
    handle = ruvatte.init_nccl_comm(row, rank, 2)
    left, right = (-1, 1) if rank == 0 else (0, -1)

    def exchange(value):
        out = torch.full((4,), float(value + rank))
        return ruvatte.left_right_halo_exchange(handle, left, right, out, out)[1 - rank][0].item()

    first = exchange(10)
    sys.stdout.flush()
    child = os.fork()
    if child == 0:
        try:
            exchange(0)
            refused = "no refusal"
        except RuntimeError as e:
            refused = str(e)
        sys.stderr.write("child: " + refused.splitlines()[0] + "\\n")
        sys.exit(0)  # the interpreter's exit: its handlers and the modules' destructors run
    deadline = time.monotonic() + 30
    while os.waitpid(child, os.WNOHANG) == (0, 0):
        if time.monotonic() > deadline:
            os.kill(child, 9)
            sys.exit("the forked child hung at its exit")
        time.sleep(0.02)
    print(first, exchange(20), flush=True)
    """
)


def test_a_forked_child_leaves_its_parents_communicators_alone(multiprocess):
    """Each of two ranks exchanges, forks a child that ends with sys.exit,
    and exchanges again: the child neither uses nor destroys the parent's
    communicator (its connections and the collective layer's threads are
    the parent's)."""
    import ruvatte

    id_hex = bytes(ruvatte.get_unique_nccl_id(1)[0].tolist()).hex()
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p),
               HIPHOST_COLLECTIVE_TIMEOUT_SECONDS="20")
    ranks = [subprocess.Popen([multiprocess.PYTHON, "-c", FORKING_RANK.format(rank=r, id_hex=id_hex)], env=env,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) for r in (0, 1)]
    outputs = []
    for p in ranks:
        try:
            outputs.append(p.communicate(timeout=90))
        except subprocess.TimeoutExpired:
            for q in ranks:
                q.kill()
            raise
    for r, (p, (out, err)) in enumerate(zip(ranks, outputs)):
        assert p.returncode == 0, err
        peer = 1 - r
        # The exchanges before and after the fork, then the parent's one
        # teardown line (none from the child).
        assert out == f"{10.0 + peer} {20.0 + peer}\nncclCommDestroy()\n", (out, err)
        assert (f"child: communicator 0 belongs to process {p.pid}, which forked this one: a forked child "
                "cannot use its parent's communicators; make its own with init_nccl_comm") in err, err


NO_COMMUNICATORS = textwrap.dedent(
    """
    import sys, ruvatte  # torch not imported first
    ids = ruvatte.get_unique_nccl_id(2)
    ruvatte.add_delay(0)
    sys.stderr.write(bytes(ids[1].tolist()).hex())
    """
)


def test_a_process_without_communicators_prints_nothing_and_its_ids_end_with_it(multiprocess):
    import ruvatte

    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    done = subprocess.run([multiprocess.PYTHON, "-c", NO_COMMUNICATORS], env=env, capture_output=True, timeout=60)
    assert done.returncode == 0, done.stderr.decode(errors="replace")
    assert done.stdout == b""
    # The id's rendezvous went away with the process that made it.
    row = torch.tensor(list(bytes.fromhex(done.stderr.decode())), dtype=torch.uint8)
    with pytest.raises(RuntimeError, match=re.escape("ncclCommInitRank failed: invalid argument")):
        ruvatte.init_nccl_comm(row, 0, 1)


DYING_RANK = textwrap.dedent(
    """
    import faulthandler, os, torch, ruvatte
    row = torch.tensor(list(bytes.fromhex({id_hex!r})), dtype=torch.uint8)
    # Ends the process from a thread of its own (the rendezvous holds the
    # interpreter lock) with status 1.
    faulthandler.dump_traceback_later(0.5, exit=True)
    ruvatte.init_nccl_comm(row, 2, 3)
    os._exit(3)  # not reached unless the rendezvous returned
    """
)


def _survivor(ctx, id_hex):
    import ruvatte

    row = torch.tensor(list(bytes.fromhex(id_hex)), dtype=torch.uint8)
    started = time.monotonic()
    with pytest.raises(RuntimeError) as info:
        ruvatte.init_nccl_comm(row, ctx.rank, 3)
    elapsed = time.monotonic() - started
    # No communicator was added: a later one still gets handle 0.
    solo = ruvatte.init_nccl_comm(ruvatte.get_unique_nccl_id(1)[0], 0, 1)
    return str(info.value), elapsed, solo


def test_a_rank_that_dies_during_init_fails_the_others_within_the_timeout(multiprocess, tmp_path):
    """Rank 2 announces itself and exits while it waits for the others; ranks 0
    and 1 come after and raise within the timeout (3 s here)."""
    import ruvatte

    id_hex = bytes(ruvatte.get_unique_nccl_id(1)[0].tolist()).hex()
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    dying = subprocess.run([multiprocess.PYTHON, "-c", DYING_RANK.format(id_hex=id_hex)], env=env,
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=60)
    assert dying.returncode == 1 and dying.stderr.startswith(b"Timeout"), dying.stderr.decode(errors="replace")
    values = multiprocess.run_workers(_survivor, 2, args=(id_hex,), timeout=90,
                                      env={"HIPHOST_COLLECTIVE_TIMEOUT_SECONDS": "3"})
    for text, elapsed, solo in values:
        assert text.startswith("ncclCommInitRank failed: remote process exited, timed out or there was a network error")
        assert elapsed < 3 + 5
        assert solo == 0
