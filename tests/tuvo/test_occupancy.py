"""The occupancy queries and the grids sized from them follow the registers
of the occupancy-2 kernels, when a table of kernel resources (the device
build's build/device/kernel_resources.tsv, or one written here) says how many
each kernel uses: a grid of occupancy x compute units must fit a cooperative
launch."""

import pytest
import torch

import hiphost_testing as hip
import tuvo
from tests.tuvo.bn_helpers import BnState, backward, nhwc, train

CUS = 2
QUERIES = {
    "fwd": (tuvo.bn_fwd_nhwc_occupancy,
            [f"_ZN7groupbn19nhwc_batch_norm_fwdILb{sp}ELb{relu}ELb0ELi2EEEvNS_22NhwcBatchNormFwdParamsE"
             for sp in (0, 1) for relu in (0, 1)]),
    "bwd": (tuvo.bn_bwd_nhwc_occupancy,
            [f"_ZN7groupbn{name}ILb{sp}ELi2EEEvNS_22NhwcBatchNormBwdParamsE"
             for name in ("19nhwc_batch_norm_bwd", "24nhwc_batch_norm_bwd_relu") for sp in (0, 1)]),
    "addrelu_fwd": (tuvo.bn_addrelu_fwd_nhwc_occupancy,
                    [f"_ZN7groupbn19nhwc_batch_norm_fwdILb{sp}ELb0ELb1ELi2EEEvNS_22NhwcBatchNormFwdParamsE"
                     for sp in (0, 1)]),
    "addrelu_bwd": (tuvo.bn_addrelu_bwd_nhwc_occupancy,
                    [f"_ZN7groupbn28nhwc_batch_norm_bwd_add_reluILb{sp}ELi2EEEvNS_22NhwcBatchNormBwdParamsE"
                     for sp in (0, 1)]),
}


@pytest.mark.parametrize("query", QUERIES)
def test_queries_follow_the_registers(query, tmp_path, wave_slot_occupancy):
    fn, symbols = QUERIES[query]
    assert fn() == 2  # wave slots and shared memory alone
    table = tmp_path / "kernel_resources.tsv"
    # 64 VGPRs: 4 waves a SIMD, two 512-thread blocks a compute unit; 65 to
    # 84: 3 waves, one block; one instance of the family over 64 is enough.
    for vgprs, expected in [(64, 2), (65, 1), (84, 1)]:
        rows = [f"gfx906\t{s}\t{64 if i else vgprs}\t0\t40\t4192\t512" for i, s in enumerate(symbols)]
        table.write_text("# target\tkernel\tvgprs\tagprs\tsgprs\tlds\tmax_threads\n" +
                         "\n".join(rows) + "\n")
        assert hip.load_kernel_resources(str(table))
        assert fn() == expected, vgprs


# With the device build's own figures (the test command runs this file again
# after the device build): every query answers 2, and a cooperative grid of
# occupancy x compute units runs.
@pytest.mark.parametrize("kind", ["plain", "relu", "add_relu"])
def test_device_build_fits_two_blocks_per_compute_unit(kind, device_properties,
                                                       wave_slot_occupancy, launch_log):
    import os
    if not wave_slot_occupancy or not os.path.exists(wave_slot_occupancy):
        pytest.skip("the device build has not written kernel_resources.tsv")
    assert hip.load_kernel_resources(wave_slot_occupancy)
    device_properties.set("multiProcessorCount", CUS)
    fwd_query, bwd_query = ((tuvo.bn_addrelu_fwd_nhwc_occupancy, tuvo.bn_addrelu_bwd_nhwc_occupancy)
                            if kind == "add_relu" else
                            (tuvo.bn_fwd_nhwc_occupancy, tuvo.bn_bwd_nhwc_occupancy))
    assert fwd_query() == 2 and bwd_query() == 2
    max_grid_x = 2 * CUS
    x = nhwc(1, 4, 16 * max_grid_x // 4, 8, scale=2.0)  # one pixel block per block
    z = nhwc(1, 4, 16 * max_grid_x // 4, 8, seed=1) if kind == "add_relu" else None
    s = BnState(8, m=16 * max_grid_x)
    train(s, x, relu=kind == "relu", z=z, occupancy=2, max_grid_x=max_grid_x)
    backward(s, x, x, relu=kind == "relu", add_relu=kind == "add_relu", occupancy=2,
             max_grid_x=max_grid_x)
    records = launch_log.records()
    assert [r["grid"] for r in records] == [(max_grid_x, 1, 1)] * 2
    assert all(r["device_resources"] and r["cooperative"] for r in records)
    assert torch.isfinite(s.batch_mean).all()
