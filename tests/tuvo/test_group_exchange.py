"""The group exchange of the batch-norm kernels on its own: every "GPU" of a
group of 2, 4 or 8 played by blocks of one cooperative launch, many calls in
a row without a kernel boundary (so a GPU runs into the next call while its
partner is still in the previous one), under schedule perturbation; and the
model check of the protocol with spin."""

import os
import shutil
import subprocess

import pytest
import torch

import tuvo
import tuvo_testing

HERE = os.path.dirname(os.path.abspath(__file__))
STAGE_BYTES = 524288


def expected_combination(calls, ranks, channel_blocks, base_count, first_generation, welford):
    """float64 (sum, M2) or (sum, sum) over the group, [calls, channel_blocks, 2, 128]."""
    call = torch.arange(calls).view(calls, 1, 1, 1)
    rank = torch.arange(ranks).view(1, ranks, 1, 1)
    cb = torch.arange(channel_blocks).view(1, 1, channel_blocks, 1)
    ch = torch.arange(128).view(1, 1, 1, 128)
    mean = ((rank * 37 + call * 11 + ch * 3 + cb * 5) % 17 - 8).double()
    second = ((rank + call + ch) % 5).double().expand_as(mean)
    if not welford:
        return torch.stack([mean.sum(1), second.sum(1)], 2)
    count = (base_count + rank).double()
    total = count.sum()
    s = (mean * count).sum(1)
    grand = s / total
    m2 = (second + count * (mean - grand.unsqueeze(1)) ** 2).sum(1)
    return torch.stack([s, m2], 2)


def run_probe(ranks, column_blocks, channel_blocks, calls, welford, first_generation=0,
              columns=1, hold_call=-1):
    """channel_blocks: one width, or the widths of the even and the odd calls."""
    widths = list(channel_blocks) if isinstance(channel_blocks, tuple) else [channel_blocks] * 2
    stages = {2: 1, 4: 2, 8: 3}[ranks]
    buffers = [torch.zeros(tuvo.get_buffer_size(stages), dtype=torch.uint8) for _ in range(ranks)]
    counters = torch.zeros(ranks * 2048, dtype=torch.int32)
    out = torch.full((calls, ranks, column_blocks, max(widths), 2, 128), float("nan"))
    tuvo_testing.exchange_probe(buffers, counters, out, stages, column_blocks, widths, calls,
                                first_generation, 3, welford, columns, hold_call)
    return buffers, counters, out


@pytest.mark.parametrize("welford", [True, False], ids=["welford", "sums"])
@pytest.mark.parametrize("ranks,column_blocks", [(2, 3), (4, 2), (8, 1)])
def test_every_gpu_ends_with_the_group_combination(ranks, column_blocks, welford, perturbed):
    calls, channel_blocks = 40, 2
    buffers, counters, out = run_probe(ranks, column_blocks, channel_blocks, calls, welford,
                                       first_generation=240)  # the generation wraps on the way
    # Every block of every GPU holds the same bits ...
    assert torch.equal(out, out[:, :1, :1].expand_as(out))
    # ... equal to the float64 combination of the group.
    expected = expected_combination(calls, ranks, channel_blocks, 3, 240, welford)
    torch.testing.assert_close(out[:, 0, 0].double(), expected, rtol=1e-6, atol=1e-4)
    # Slots and counters are back at zero after every call.
    assert all(int(b.count_nonzero()) == 0 for b in buffers)
    assert int(counters.count_nonzero()) == 0


def test_more_than_256_calls_in_a_row():
    calls = 300
    buffers, counters, out = run_probe(2, 1, 1, calls, True)
    expected = expected_combination(calls, 2, 1, 3, 0, True)
    torch.testing.assert_close(out[:, 0, 0].double(), expected, rtol=1e-6, atol=1e-4)
    assert torch.equal(out[:, 0], out[:, 1])
    assert all(int(b.count_nonzero()) == 0 for b in buffers)


def alternating_widths_body(ctx):
    calls, widths = 4, (8, 7)
    buffers, counters, out = run_probe(2, 2, widths, calls, True, first_generation=1, columns=8,
                                       hold_call=1)
    return out, sum(int(b.count_nonzero()) for b in buffers), int(counters.count_nonzero())


def test_layers_of_alternating_widths_share_the_buffer(multiprocess):
    """Two GPUs, 8 columns of 2 blocks, calls of 8 and 7 channel blocks in
    turn (C = 1024, 896).  In call 1 (7 blocks, odd generation) GPU 1's
    column 0 has published and its block 0 has read, but its block 1 reads
    channel block 0 only once GPU 0, already in call 2 (8 blocks, even
    generation), has written channel block 7.  That write must not land in
    the slot still to be read and cleared, or GPU 1 waits for ever: the run
    is a worker of its own, which the watchdog ends with a report."""
    ((out, leftover, counters),) = multiprocess.run_workers(
        alternating_widths_body, 1, timeout=240, env={"HIPHOST_WATCHDOG_SECONDS": 30})
    widths = (8, 7)
    expected = expected_combination(4, 2, 8, 3, 1, True)
    for call in range(4):
        width = widths[call % 2]
        got = out[call, :, :, :width]
        assert torch.equal(got, got[:1, :1].expand_as(got))  # the same bits on every block
        torch.testing.assert_close(got[0, 0].double(), expected[call, :width], rtol=1e-6,
                                   atol=1e-4)
        assert out[call, :, :, width:].isnan().all()  # blocks beyond the call's width untouched
    assert leftover == 0 and counters == 0


# ---- model check ---------------------------------------------------------------------------------

MODEL = os.path.join(HERE, "group_exchange.pml")


def run_spin(tmp_path, defines):
    spin = shutil.which("spin")
    if spin is None:
        pytest.skip("spin is not installed")
    args = [f"-D{d}" for d in defines]
    subprocess.run([spin, "-a", *args, MODEL], cwd=tmp_path, check=True, capture_output=True)
    subprocess.run(["gcc", "-O0", "-DSAFETY", "-o", "pan", "pan.c"], cwd=tmp_path, check=True,
                   capture_output=True)
    r = subprocess.run(["./pan", "-m100000"], cwd=tmp_path, capture_output=True, text=True)
    return r.stdout


# One column of 2 blocks per GPU, with no kernel boundary between calls; 4
# GPUs in 2 stages; and 2 columns per GPU with the boundary, which is where
# slots placed by the call's width go wrong.
CONFIGS = {
    "2-gpus-2-blocks": ["RANKS=2", "STAGES=1", "BLOCKS=2"],
    "4-gpus-1-block": ["RANKS=4", "STAGES=2", "BLOCKS=1"],
    "2-gpus-2-columns": ["RANKS=2", "STAGES=1", "BLOCKS=1", "COLUMNS=2"],
}


@pytest.mark.parametrize("config", CONFIGS)
def test_model_check_finds_no_violation(tmp_path, config):
    out = run_spin(tmp_path, CONFIGS[config])
    assert "errors: 0" in out, out  # assertions and invalid end states (a wait for ever)


@pytest.mark.parametrize("fault,config", [("NO_PARITY", "2-gpus-2-blocks"),
                                          ("NO_CLEAR", "2-gpus-2-blocks"),
                                          ("TAG_IS_GENERATION", "2-gpus-2-blocks"),
                                          ("WIDTH_DEPENDENT_SLOTS", "2-gpus-2-columns")])
def test_model_check_catches_a_broken_protocol(tmp_path, fault, config):
    out = run_spin(tmp_path, CONFIGS[config] + [fault])
    assert "errors: 0" not in out, out
