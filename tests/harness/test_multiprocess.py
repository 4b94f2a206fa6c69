"""The multi-process harness itself: collectives, results, failures surfaced."""

import os
import time

import pytest

from tests.multiprocess import WorkerFailure, capture_output, launch, run_workers


def _gather_ranks(ctx, tag):
    blobs = ctx.all_gather(bytes([ctx.rank]) * (ctx.rank + 1))
    first = ctx.broadcast(f"{tag} from {ctx.rank}", src=ctx.world_size - 1)
    ctx.barrier()
    return ctx.rank, ctx.world_size, blobs, first, os.getpid()


@pytest.mark.parametrize("world_size", [1, 2, 4])
def test_collectives_reach_every_rank(world_size):
    values = run_workers(_gather_ranks, world_size, args=("hello",), timeout=60)
    blobs = [bytes([r]) * (r + 1) for r in range(world_size)]
    for rank, (r, n, gathered, first, _) in enumerate(values):
        assert (r, n, gathered) == (rank, world_size, blobs)
        assert first == f"hello from {world_size - 1}"
    assert len({v[4] for v in values}) == world_size  # one process per rank
    assert os.getpid() not in {v[4] for v in values}


def _rank_one_raises(ctx):
    if ctx.rank == 1:
        raise ValueError("rank one says no")
    ctx.barrier()  # never completes: rank 1 is gone


def test_a_raising_worker_fails_with_its_traceback():
    start = time.monotonic()
    with pytest.raises(WorkerFailure) as info:
        run_workers(_rank_one_raises, 3, timeout=60)
    text = str(info.value)
    assert "rank 1: raised" in text and "ValueError: rank one says no" in text
    assert "_rank_one_raises" in text
    assert time.monotonic() - start < 30  # the others were stopped, not waited for
    assert not info.value.results[1].ok


def _rank_zero_hangs(ctx):
    if ctx.rank == 0:
        time.sleep(3600)
    return "fine"


def test_a_hanging_worker_times_out_with_its_stack():
    results = launch(_rank_zero_hangs, 2, timeout=5)
    assert results[0].timed_out and not results[0].ok
    assert "_rank_zero_hangs" in results[0].stderr  # Python stacks dumped before the kill
    assert results[1].ok and results[1].value == "fine"


def _rank_one_dies(ctx):
    if ctx.rank == 1:
        os.abort()
    ctx.barrier()


def test_a_dying_worker_is_reported_with_its_signal():
    with pytest.raises(WorkerFailure, match="rank 1: died of signal SIGABRT"):
        run_workers(_rank_one_dies, 2, timeout=60)


def _prints(ctx):
    with capture_output() as captured:
        os.write(1, b"inside\n")
    print(f"rank {ctx.rank} outside", flush=True)
    return captured.stdout


def test_output_is_kept_per_rank():
    results = launch(_prints, 2, timeout=60)
    for r in results:
        assert r.ok and r.value == "inside\n"
        assert r.stdout == f"rank {r.rank} outside\n"


def _returns_early(ctx):
    if ctx.rank == 0:
        return "early"
    ctx.all_gather(b"x")


def test_a_collective_missing_a_returned_rank_fails():
    with pytest.raises(WorkerFailure, match="not entered by rank"):
        run_workers(_returns_early, 2, timeout=60)


def _reads_env(ctx):
    return os.environ.get("HARNESS_PROBE")


def test_env_reaches_the_workers():
    assert run_workers(_reads_env, 2, env={"HARNESS_PROBE": 7}, timeout=60) == ["7", "7"]


def test_fixture_gives_the_harness(multiprocess):
    assert multiprocess.run_workers(_reads_env, 1, timeout=60) == [None]
