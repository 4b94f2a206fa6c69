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


def run_probe(ranks, column_blocks, channel_blocks, calls, welford, first_generation=0):
    stages = {2: 1, 4: 2, 8: 3}[ranks]
    buffers = [torch.zeros(tuvo.get_buffer_size(stages), dtype=torch.uint8) for _ in range(ranks)]
    counters = torch.zeros(ranks * 2048, dtype=torch.int32)
    out = torch.full((calls, ranks, column_blocks, channel_blocks, 2, 128), float("nan"))
    tuvo_testing.exchange_probe(buffers, counters, out, stages, column_blocks, channel_blocks,
                                calls, first_generation, 3, welford)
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


@pytest.mark.parametrize("config", [["RANKS=2", "STAGES=1", "BLOCKS=2"],
                                    ["RANKS=4", "STAGES=2", "BLOCKS=1"]],
                         ids=["2-gpus-2-blocks", "4-gpus-1-block"])
def test_model_check_finds_no_violation(tmp_path, config):
    out = run_spin(tmp_path, config)
    assert "errors: 0" in out, out  # assertions and invalid end states (a wait for ever)


@pytest.mark.parametrize("fault", ["NO_PARITY", "NO_CLEAR", "TAG_IS_GENERATION"])
def test_model_check_catches_a_broken_protocol(tmp_path, fault):
    out = run_spin(tmp_path, ["RANKS=2", "STAGES=1", "BLOCKS=2", fault])
    assert "errors: 0" not in out, out
