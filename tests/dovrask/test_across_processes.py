"""Peer memory between processes, one host device each: blobs carried
between ranks, buffers opened and written across, halo exchanges along
chains of 2, 3 and 4 ranks, and a neighbour that never comes."""

import os
import random
import re
import signal
import time

import pytest
import torch

from tests.dovrask.halo import DTYPES, RankBuffers, first_image, halo_tensor, random_fill, shape_is_nhwc
from tests.multiprocess import capture_output

FAILURE_LINE = re.compile(r"^\S+: CUDA failure contrib/csrc/peer_memory/peer_memory_hip\.hip:\d+ 'invalid resource handle'$")


# ---- blobs and peer buffers ---------------------------------------------------------------------

def _share_buffers(ctx):
    import dovrask

    n, r = ctx.world_size, ctx.rank
    own = dovrask.allocate_raw(4096)
    blobs = [torch.tensor(list(b), dtype=torch.uint8) for b in ctx.all_gather(bytes(dovrask.get_raw_ipc_address(own).tolist()))]
    peers = dovrask.get_raw_peers(torch.stack(blobs), r, own)
    assert peers[r] == own and all(peers)
    import hiphost_testing as hip
    assert [hip.allocation_flags(a) for a in peers] == [1] * n, "fine-grained, in every process"
    # Every rank writes its mark into word r of every other rank's buffer.
    for p, address in enumerate(peers):
        if p != r:
            dovrask.blob_view_int(address, [n], False)[r] = 1000 * p + r
    ctx.barrier()
    seen = dovrask.blob_view_int(own, [n], False).tolist()

    # A freed buffer's blob, a zero blob and garbage are refused: the printed
    # line and 0, and the next rows still open.
    spare = dovrask.allocate_raw(64)
    stale = dovrask.get_raw_ipc_address(spare)
    dovrask.free_raw(spare)
    rows = ctx.all_gather(bytes(stale.tolist()))
    table = [torch.tensor(list(b), dtype=torch.uint8) for b in rows]
    table += [torch.zeros(64, dtype=torch.uint8), torch.full((64,), 0x5A, dtype=torch.uint8), blobs[(r + 1) % n]]
    with capture_output() as out:
        opened = dovrask.get_raw_peers(torch.stack(table), -1, 0)
    ctx.barrier()
    dovrask.free_raw(own)
    # A buffer the process never frees: its blob outlives the process.
    left = dovrask.allocate_raw(256)
    return seen, opened, out.stdout, bytes(dovrask.get_raw_ipc_address(left).tolist())


def test_buffers_opened_from_blobs_are_shared(multiprocess, capfd):
    import dovrask

    n = 3
    results = multiprocess.run_workers(_share_buffers, n, timeout=90)
    for r, (seen, opened, out, _) in enumerate(results):
        assert seen == [1000 * r + p if p != r else 0 for p in range(n)], "each peer's write arrived"
        assert opened[: n + 2] == [0] * (n + 2) and opened[n + 2] != 0
        lines = out.splitlines()
        assert len(lines) == n + 2 and all(FAILURE_LINE.match(l) for l in lines), out

    # The processes have ended: their blobs name nothing any more.
    table = torch.tensor([list(result[3]) for result in results], dtype=torch.uint8)
    assert dovrask.get_raw_peers(table, -1, 0) == [0] * n
    lines = capfd.readouterr().out.splitlines()
    assert len(lines) == n and all(FAILURE_LINE.match(l) for l in lines)


# ---- halo chains --------------------------------------------------------------------------------

def _seed(case, exchange, rank, side):
    return ((case * 1000 + exchange) * 16 + rank) * 2 + side


class Rank:
    """One rank's halos, buffers and views for one case."""

    def __init__(self, ctx, case, layout, dtype, n, c, h, w):
        import dovrask

        self.ctx, self.case, self.layout = ctx, case, layout
        self.shape = (layout, dtype, n, c, h, w)
        r, size = ctx.rank, ctx.world_size
        self.toh, self.boh = halo_tensor(*self.shape), halo_tensor(*self.shape)
        self.tih, self.bih = halo_tensor(*self.shape, fill=7), halo_tensor(*self.shape, fill=7)
        self.buffers = b = RankBuffers(self.toh.numel() * self.toh.element_size())
        blobs = [torch.tensor(list(x), dtype=torch.uint8) for x in ctx.all_gather(bytes(b.blob().tolist()))]
        peers = b.open(blobs, r)
        self.top_zero, self.btm_zero = r == 0, r == size - 1
        self.tix = b.tx(b.address, b.top_tx_offset, self.toh)
        self.bix = b.tx(b.address, b.btm_tx_offset, self.boh)
        self.tox = self.bix if self.top_zero else b.tx(peers[r - 1], b.btm_tx_offset, self.toh)
        self.box = self.tix if self.btm_zero else b.tx(peers[r + 1], b.top_tx_offset, self.boh)
        self.waits = b.waits()
        self.top_signal = self.waits if self.top_zero else b.waits(peers[r - 1])
        self.btm_signal = self.waits if self.btm_zero else b.waits(peers[r + 1])
        self.dovrask = dovrask

    def exchange(self, e, num_sm):
        r = self.ctx.rank
        random_fill(self.toh, _seed(self.case, e, r, 0))
        random_fill(self.boh, _seed(self.case, e, r, 1))
        self.dovrask.push_pull_halos_1d(
            False, shape_is_nhwc(self.layout), num_sm, self.top_zero, self.toh, self.tox, self.tix, self.tih,
            self.btm_zero, self.boh, self.box, self.bix, self.bih, self.top_signal, self.btm_signal, self.waits)
        # What the neighbours pushed in this exchange (their own data, made here again).
        img = lambda t: first_image(t, self.layout)
        if self.top_zero:
            assert img(self.tih).eq(0).all(), "the top end is zero-filled"
        else:
            above = random_fill(halo_tensor(*self.shape), _seed(self.case, e, r - 1, 1))
            assert torch.equal(img(self.tih), img(above)), f"exchange {e}: top halo"
        if self.btm_zero:
            assert img(self.bih).eq(0).all(), "the bottom end is zero-filled"
        else:
            below = random_fill(halo_tensor(*self.shape), _seed(self.case, e, r + 1, 0))
            assert torch.equal(img(self.bih), img(below)), f"exchange {e}: bottom halo"

    def finish(self):
        self.ctx.barrier()  # every rank is done with every exchange
        assert self.waits.eq(0).all(), f"own slots clear after the last exchange: {self.waits.tolist()}"
        self.ctx.barrier()  # nobody reads this rank's buffer any more
        self.dovrask.free_raw(self.buffers.address)


def _halo_chain(ctx, cases, exchanges, num_sm, perturbation):
    import hiphost_testing as hip

    if perturbation:
        hip.set_schedule_perturbation(perturbation + ctx.rank)
    jitter = random.Random(ctx.rank)
    hip.enable_launch_log(True)
    kernels = []
    for case, (layout, dtype, n, c, h, w) in enumerate(cases):
        rank = Rank(ctx, case, layout, dtype, n, c, h, w)
        for e in range(exchanges):
            if perturbation:
                time.sleep(jitter.random() * 0.02)  # ranks out of step
            rank.exchange(e, num_sm)
        rank.finish()
        kernels.append(hip.launch_log()[-1]["kernel"].replace("vorn::contrib::peer_memory::", ""))
        hip.clear_launch_log()
    return kernels


def _kernel(type_name, nhwc, rank, size):
    flags = "true, false" if rank == 0 else ("false, true" if rank == size - 1 else "false, false")
    return f"push_pull_halos_1d_kernel<{type_name}, {'true' if nhwc else 'false'}, {flags}>"


# fp16 with C = 64 takes the 16-byte path, with C = 4 the element path.
PATH_CASES = [("nhwc", torch.float16, 1, 64, 2, 3), ("nhwc", torch.float16, 1, 4, 2, 3),
              ("nchw", torch.float32, 1, 3, 2, 5)]
PATH_KERNELS = [("int4", True), ("c10::Half", True), ("float", False)]


@pytest.mark.parametrize("world_size", [2, 4])
def test_halo_chain_in_both_paths(multiprocess, world_size):
    results = multiprocess.run_workers(_halo_chain, world_size, args=(PATH_CASES, 3, 1, 0), timeout=120)
    for r, kernels in enumerate(results):
        assert kernels == [_kernel(t, nhwc, r, world_size) for t, nhwc in PATH_KERNELS]


TYPE_NAMES = ["unsigned char", "signed char", "short", "int", "long", "c10::Half", "float", "double"]


def test_halo_chain_of_three_in_every_type_and_layout(multiprocess):
    layouts = [("nchw", False), ("nhwc", True), ("channels_last", True), ("chw", False), ("hwc", True)]
    cases, expected = [], []
    for i, dtype in enumerate(DTYPES):
        for layout, nhwc in (layouts[i % 5], layouts[(i + 2) % 5]):
            cases.append((layout, dtype, 2, 3, 2, 5))
            expected.append((TYPE_NAMES[i], nhwc))
    results = multiprocess.run_workers(_halo_chain, 3, args=(cases, 2, 2, 0), timeout=150)
    for r, kernels in enumerate(results):
        assert kernels == [_kernel(t, nhwc, r, 3) for t, nhwc in expected]


def test_halo_chain_under_schedule_perturbation(multiprocess):
    cases = [("channels_last", torch.float32, 1, 6, 3, 4), ("nhwc", torch.float16, 1, 16, 2, 2)]
    multiprocess.run_workers(_halo_chain, 3, args=(cases, 4, 2, 20240611), timeout=120)


# ---- a neighbour that never comes ---------------------------------------------------------------

def _only_the_top_rank_exchanges(ctx, time_scale, watchdog_seconds):
    import hiphost_testing as hip

    rank = Rank(ctx, 0, "nchw", torch.float32, 1, 2, 2, 3)
    if ctx.rank == 0:
        hip.set_device_time_scale(time_scale)
        if watchdog_seconds:
            # No rate for the wall clock: the kernel waits for ever.
            hip.set_watchdog_seconds(watchdog_seconds)
            hip.fail_next_call("hipDeviceGetAttribute", 1)
        rank.exchange(0, 1)  # never returns: rank 1 does not call
    ctx.barrier()


def test_a_missing_neighbour_ends_the_process_with_a_report(multiprocess):
    # Device time 20 times faster: the 60-second wait is 3 seconds here.
    start = time.monotonic()
    results = multiprocess.launch(_only_the_top_rank_exchanges, 2, args=(20, 0), timeout=60)
    assert time.monotonic() - start < 45
    top = results[0]
    assert top.returncode == -signal.SIGABRT and not top.timed_out, top.describe()
    # 60 s of the wall clock at its reported 100 MHz.
    assert re.search(r"^push_pull_halos_1d_kernel: gave up waiting for the bottom neighbour's halo after "
                     r"6000000000 clock ticks \(signal slot 0x[0-9a-f]+\); is the neighbour calling "
                     r"push_pull_halos_1d\?$", top.stdout, re.M), top.describe()
    assert not results[1].ok  # stopped by the harness, waiting for rank 0
    # The aborted and the killed process freed nothing: the harness swept their segments.
    left = [name for name in os.listdir("/dev/shm") for r in results if name.startswith(f"hiphost-{r.pid}-")]
    assert left == []


def test_without_a_wait_limit_the_watchdog_reports_the_missing_neighbour(multiprocess):
    results = multiprocess.launch(_only_the_top_rank_exchanges, 2, args=(1, 3), timeout=60)
    top = results[0]
    assert top.returncode == -signal.SIGABRT and not top.timed_out, top.describe()
    assert re.search(r"hiphost watchdog: kernel vorn::contrib::peer_memory::push_pull_halos_1d_kernel<float, "
                     r"false, true, false> \(grid 16,1,1 block 128,1,1, cooperative\) made no progress", top.stderr), top.stderr
    assert "__hip_atomic_load" in top.stderr


def _slot_left_signalled(ctx, time_scale):
    import dovrask
    import hiphost_testing as hip

    from tests.dovrask.test_halo_entry import SelfRing

    hip.set_device_time_scale(time_scale)
    ring = SelfRing("nchw", torch.float32, 1, 2, 2, 2)
    ring.run()
    ring.waits.copy_(torch.tensor([0, 0, 0, 0, 0x68616C6F, 0x2D707573, 0x682D7075, 0x6C6C2121], dtype=torch.int32))
    print(f"waiting from {time.monotonic()!r}", flush=True)
    ring.run()  # its own bottom slot still holds a signal nobody takes


def test_a_push_waits_for_the_previous_halo_to_be_taken(multiprocess):
    (result,) = multiprocess.launch(_slot_left_signalled, 1, args=(50,), timeout=60)  # 1.2 s
    assert result.returncode == -signal.SIGABRT, result.describe()
    assert "gave up waiting for the top neighbour to take the previous halo (its slot stayed signalled)" in result.stdout


def test_the_give_up_lasts_sixty_seconds_of_wall_clock_whatever_the_core_clock_does(multiprocess):
    # The platform's core clock (clock64) wanders between 1.0 and 1.8 times
    # the reported clockInstructionRate; the wait counts the wall clock, so it
    # lasts 60 s of device time within 10 %: 6 s here, at 10 times real time.
    (result,) = multiprocess.launch(_slot_left_signalled, 1, args=(10,), timeout=60)
    ended = time.monotonic()
    assert result.returncode == -signal.SIGABRT, result.describe()
    began = float(re.search(r"^waiting from (\S+)$", result.stdout, re.M).group(1))
    # The lower bound is the one a wait counting clock64 misses (it ends
    # early); above, a busy machine adds the abort and the harness's own time.
    assert 5.4 <= ended - began <= 6.6 + 2.0, (ended - began, result.describe())
