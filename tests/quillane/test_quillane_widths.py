"""Row widths and leading shapes (`quillane`): a sampled table of widths
around the warp and vector steps, leading shapes including no rows, and row
striding under a small grid limit."""

import pytest
import torch

from .norms import (BF16, DOUBLE, FLOAT, HALF, assert_close, check_forward_backward, forward,
                    reference)

# Around the four- and eight-element steps, the 64-lane warp and the 128- and
# 256-thread blocks, plus one wide row.
WIDTHS = [1, 2, 3, 5, 7, 8, 9, 63, 64, 65, 100, 127, 129, 1000, 1023, 4097, 20001]


@pytest.mark.parametrize("kind", ["ln", "rms"])
@pytest.mark.parametrize("dtype", [FLOAT, HALF], ids=["float", "half"])
@pytest.mark.parametrize("width", WIDTHS)
def test_widths(kind, dtype, width):
    # three rows: with an odd width the fp16 middle row starts off a 4-byte boundary
    check_forward_backward(kind, (3, width), (width,), dtype, seed=width)


@pytest.mark.parametrize("leading", [(), (1,), (4,), (2, 3), (1000,), (0,), (3, 0), (2, 2, 2)],
                         ids=str)
@pytest.mark.parametrize("normalized", [(37,), (3, 5)], ids=str)
@pytest.mark.parametrize("kind", ["ln", "rms"])
def test_leading_shapes(kind, normalized, leading):
    check_forward_backward(kind, leading + normalized, normalized, FLOAT)


ROW_KERNELS = ("cuApplyLayerNorm", "cuApplyRMSNorm", "cuComputeGradInput")


@pytest.mark.parametrize("kind,dtype", [(k, d) for k in ("ln", "rms")
                                        for d in (FLOAT, HALF, BF16, DOUBLE)
                                        if (k, d) != ("ln", DOUBLE)],
                         ids=lambda v: str(v).replace("torch.", ""))
def test_rows_beyond_the_grid_limit(kind, dtype, device_properties, launch_log):
    # 10 rows on 3 block rows, forward and input gradient
    device_properties.set("maxGridSize[1]", 3)
    check_forward_backward(kind, (2, 5, 67), (67,), dtype, affine=False)
    records = launch_log.records()
    assert [r["kernel"].startswith(ROW_KERNELS) for r in records] == [True, True]
    assert all(r["grid"] == (1, 3, 1) for r in records)


@pytest.mark.parametrize("kind", ["ln", "rms"])
def test_rows_beyond_the_grid_limit_with_weights(kind, device_properties, launch_log):
    # the weight-gradient kernels take warp_size block rows: the limit can go no lower
    device_properties.set("maxGridSize[1]", 64)
    check_forward_backward(kind, (150, 67), (67,), FLOAT)
    # forward, partial weight sums, final weight sums, input gradient
    assert [r["grid"][1] for r in launch_log.records()] == [64, 64, 1, 64]


def test_fp16_row_starting_off_a_word_boundary():
    # row 0 starts 2 bytes into a 4-byte word
    base = torch.randn(1 + 4 * 40, generator=torch.Generator().manual_seed(9)).half()
    x = base[1:].view(4, 40)
    assert x.data_ptr() % 4 == 2
    for kind in ("ln", "rms"):
        out = forward(kind, x, [40])["out"]
        assert_close(out, reference(kind, x, [40])["out"])
