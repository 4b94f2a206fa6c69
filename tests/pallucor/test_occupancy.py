"""The persistent grids of the row kernels follow the kernels' registers as
a gfx906 holds them, when the device build's table of kernel resources
(build/device/kernel_resources.tsv) says how many each kernel uses."""

import math
import os

import pytest

import hiphost_testing as hip
import pallucor
from tests.pallucor.conftest import SMALL_DEVICE_CUS
from tests.pallucor.configs import bwd_config, fwd_config, make_inputs

ROWS = 5


def gfx906_blocks_per_cu(threads, shared_bytes, vgprs, sgprs, lds):
    """4 SIMDs of at most 8 waves (32 a CU, as HIP counts them); 256 VGPRs a
    lane (granules of 4) and 800 SGPRs (granules of 16) a SIMD; 64 KiB of LDS
    a CU."""
    waves_per_simd = 8
    if vgprs:
        waves_per_simd = min(waves_per_simd, 256 // (math.ceil(vgprs / 4) * 4))
    if sgprs:
        waves_per_simd = min(waves_per_simd, 800 // (math.ceil(sgprs / 16) * 16))
    blocks = 4 * waves_per_simd // math.ceil(threads / 64)
    if shared_bytes + lds:
        blocks = min(blocks, 64 * 1024 // (shared_bytes + lds))
    return blocks


def row_kernel_launch(direction, hidden, types, launch_log):
    """Runs one call; the row kernel's launch record."""
    launch_log.clear()
    if direction == "fwd":
        config = fwd_config(hidden, types)
        x, gamma, beta, _ = make_inputs(config, ROWS)
        pallucor.ln_fwd(x, gamma, beta, 1e-5)
    else:
        config = bwd_config(hidden, types)
        x, gamma, _, dz = make_inputs(config, ROWS)
        mu = x.double().mean(1).float()
        rsigma = (1 / x.double().std(1, unbiased=False)).float()
        pallucor.ln_bwd(dz, x, mu, rsigma, gamma)
    return config, launch_log.records()[0]


def expected_grid(config, vgprs, sgprs, lds):
    per_cu = gfx906_blocks_per_cu(config.threads, config.shared_bytes, vgprs, sgprs, lds)
    ctas_per_col = per_cu * SMALL_DEVICE_CUS // config.row_ctas
    return (ctas_per_col * config.row_ctas, 1, 1)


# A plain row kernel and two cooperative ones (CTAs sharing rows, so the grid
# is exactly the cooperative limit).
REGISTER_HEAVY = [("fwd", 768, "fp32"), ("fwd", 12288, "fp32"), ("bwd", 8192, "fp16")]


@pytest.mark.parametrize("direction,hidden,types", REGISTER_HEAVY)
def test_grid_follows_register_counts(direction, hidden, types, launch_log, tmp_path):
    config, record = row_kernel_launch(direction, hidden, types, launch_log)
    assert not record["device_resources"]
    assert record["grid"] == expected_grid(config, 0, 0, 0)
    table = tmp_path / "kernel_resources.tsv"
    for vgprs, sgprs in [(256, 40), (128, 104), (64, 24)]:
        table.write_text("# target\tkernel\tvgprs\tagprs\tsgprs\tlds\tmax_threads\n"
                         f"gfx906\t{record['symbol']}\t{vgprs}\t0\t{sgprs}\t0\t1024\n")
        assert hip.load_kernel_resources(str(table))
        config, limited = row_kernel_launch(direction, hidden, types, launch_log)
        assert limited["device_resources"]
        assert limited["grid"] == expected_grid(config, vgprs, sgprs, 0), (vgprs, sgprs)
        assert limited["cooperative"] == (config.row_ctas > 1)
    # 256 VGPRs: one wave a SIMD, 4 a CU; 2-wave CTAs, 2 a CU.
    table.write_text(f"gfx906\t{record['symbol']}\t256\t0\t40\t0\t1024\n")
    hip.load_kernel_resources(str(table))
    _, one_wave_per_simd = row_kernel_launch(direction, hidden, types, launch_log)
    assert config.threads == 128 and one_wave_per_simd["grid"] == (2 * SMALL_DEVICE_CUS, 1, 1)


def device_build_table(path):
    """{(target, kernel): (vgprs, agprs, sgprs, lds, max_threads)} of the
    device build's table at `path`, or None if it was not written."""
    if not path or not os.path.exists(path):
        return None
    table = {}
    with open(path) as f:
        for line in f:
            if line.startswith("#") or not line.strip():
                continue
            target, name, *numbers = line.rstrip("\n").split("\t")
            table[(target, name)] = tuple(int(n) for n in numbers)
    return table


# With the device build's own figures (CI runs this file again after the
# device build): the grids are what the compiled register counts allow.
@pytest.mark.parametrize("direction,hidden,types", REGISTER_HEAVY)
def test_grid_follows_the_device_builds_register_counts(direction, hidden, types, launch_log,
                                                       wave_slot_occupancy):
    table = device_build_table(wave_slot_occupancy)
    if table is None:
        pytest.skip("the device build has not written kernel_resources.tsv")
    _, record = row_kernel_launch(direction, hidden, types, launch_log)
    resources = table.get(("gfx906", record["symbol"]))
    assert resources is not None, f"{record['symbol']} missing from {wave_slot_occupancy}"
    assert hip.load_kernel_resources(wave_slot_occupancy)
    config, limited = row_kernel_launch(direction, hidden, types, launch_log)
    vgprs, agprs, sgprs, lds, _ = resources
    assert limited["device_resources"]
    assert limited["grid"] == expected_grid(config, max(vgprs, agprs), sgprs, lds)
