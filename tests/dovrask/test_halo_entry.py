"""push_pull_halos_1d in one process: a rank that is its own top and bottom
neighbour (its pushes land in its own transfer buffers and its signals in
its own slots), which runs every kernel path without a second process; the
checks, errors and printed lines."""

import re

import pytest
import torch

import dovrask
from tests.dovrask.halo import DTYPES, LAYOUTS, first_image, halo_tensor, random_fill, shape_is_nhwc

SOURCE = "contrib/csrc/peer_memory/peer_memory_hip.hip"
NAMESPACE = "vorn::contrib::peer_memory::"
EXPECTED = "to be true, but got false.  (Could this error message be improved?  If so, please report an enhancement request to PyTorch.)"


def expected(condition):
    return "^" + re.escape(f"Expected {condition} {EXPECTED}") + "$"


class SelfRing:
    """Halos, transfer buffers and signal words of a rank that is its own
    neighbour on both sides; tih ends equal to boh and bih to toh."""

    def __init__(self, layout, dtype, n, c, h, w, offset=0, seed=0):
        make = lambda fill=None: halo_tensor(layout, dtype, n, c, h, w, offset, fill)
        self.layout, self.nhwc = layout, shape_is_nhwc(layout)
        self.toh = random_fill(make(), seed)
        self.boh = random_fill(make(), seed + 1)
        self.tih, self.bih = make(fill=3), make(fill=3)
        self.tix, self.bix = make(fill=0), make(fill=0)
        self.waits = torch.zeros(8, dtype=torch.int32)

    def args(self, **change):
        a = dict(print_diagnostics=False, shape_is_nhwc=self.nhwc, numSM=1, top_zero=False,
                 top_out_halo=self.toh, top_out_tx=self.bix, top_inp_tx=self.tix, top_inp_halo=self.tih,
                 btm_zero=False, btm_out_halo=self.boh, btm_out_tx=self.tix, btm_inp_tx=self.bix,
                 btm_inp_halo=self.bih, top_signal=self.waits, btm_signal=self.waits, waits=self.waits)
        a.update(change)
        return list(a.values())

    def run(self, **change):
        dovrask.push_pull_halos_1d(*self.args(**change))

    def check(self):
        img = lambda t: first_image(t, self.layout)
        assert torch.equal(img(self.tih), img(self.boh))
        assert torch.equal(img(self.bih), img(self.toh))
        assert self.waits.eq(0).all(), "both slots clear again"


def kernel_of(launch_log):
    (record,) = launch_log.records()
    assert record["cooperative"] and record["block"] == (128, 1, 1)
    assert record["kernel"].startswith(NAMESPACE + "push_pull_halos_1d_kernel<")
    return record["kernel"][len(NAMESPACE):], record["grid"]


ELEMENT_NAMES = {torch.uint8: "unsigned char", torch.int8: "signed char", torch.int16: "short",
                 torch.int32: "int", torch.int64: "long", torch.float16: "c10::Half",
                 torch.float32: "float", torch.float64: "double"}


@pytest.mark.parametrize("layout", list(LAYOUTS))
@pytest.mark.parametrize("dtype", DTYPES, ids=lambda d: str(d)[6:])
def test_every_type_and_layout_moves_both_halos(dtype, layout, launch_log):
    ring = SelfRing(layout, dtype, n=1, c=3, h=2, w=5, seed=DTYPES.index(dtype))
    ring.run()
    ring.check()
    name, grid = kernel_of(launch_log)
    is_nhwc = "true" if layout in ("nhwc", "channels_last", "hwc") else "false"
    assert name == f"push_pull_halos_1d_kernel<{ELEMENT_NAMES[dtype]}, {is_nhwc}, false, false>"
    assert grid == (16, 1, 1), "every resident block of one compute unit (32 waves / 2 a block)"


@pytest.mark.parametrize(
    "dtype, c, layout, path",
    [
        (torch.float16, 64, "nhwc", "int4"),
        (torch.float16, 8, "channels_last", "int4"),
        (torch.uint8, 16, "hwc", "int4"),
        (torch.float64, 2, "nhwc", "int4"),
        (torch.float16, 4, "nhwc", "element"),  # 8 bytes a pixel
        (torch.uint8, 8, "nhwc", "element"),
        (torch.float16, 64, "nchw", "element"),  # channels not contiguous
    ],
)
def test_sixteen_byte_path_when_every_halo_qualifies(dtype, c, layout, path, launch_log):
    ring = SelfRing(layout, dtype, n=1, c=c, h=2, w=3)
    ring.run()
    ring.check()
    name, _ = kernel_of(launch_log)
    assert name.startswith("push_pull_halos_1d_kernel<int4, true,") == (path == "int4"), name


def test_one_misaligned_halo_sends_every_halo_the_element_way(launch_log):
    ring = SelfRing("nhwc", torch.float16, n=1, c=64, h=2, w=3)
    storage = torch.zeros(ring.bih.numel() + 1, dtype=torch.float16)
    ring.bih = storage[1:].view(ring.bih.shape)  # 2 bytes off 16-byte alignment
    ring.run()
    ring.check()
    assert kernel_of(launch_log)[0] == "push_pull_halos_1d_kernel<c10::Half, true, false, false>"


def test_a_channel_stride_other_than_one_on_another_halo_takes_the_element_path(launch_log):
    ring = SelfRing("nhwc", torch.float16, n=1, c=64, h=2, w=3)
    ring.tix = torch.zeros(1, 64, 2, 3, dtype=torch.float16).permute(0, 2, 3, 1)  # C stride 6
    ring.run()
    ring.check()
    assert kernel_of(launch_log)[0] == "push_pull_halos_1d_kernel<c10::Half, true, false, false>"


def test_repeated_exchanges_under_perturbation(perturbed):
    ring = SelfRing("nhwc", torch.float32, n=1, c=5, h=3, w=7)
    for i in range(3):
        random_fill(ring.toh, 10 * perturbed + i)
        random_fill(ring.boh, 10 * perturbed + i + 100)
        ring.run(numSM=2)
        ring.check()


def test_more_images_move_only_the_first(launch_log):
    ring = SelfRing("nchw", torch.float32, n=2, c=2, h=2, w=3)
    ring.run()
    assert torch.equal(ring.tih[0], ring.boh[0]) and torch.equal(ring.bih[0], ring.toh[0])
    assert ring.tih[1].eq(3).all() and ring.bih[1].eq(3).all()


def test_empty_halos_still_signal():
    for shape in [dict(n=1, c=0, h=2, w=3), dict(n=0, c=2, h=2, w=3)]:
        ring = SelfRing("nhwc", torch.float16, **shape)
        ring.run()
        assert ring.waits.eq(0).all()


def test_more_threads_than_elements_and_a_grid_stride_loop():
    small = SelfRing("chw", torch.float32, n=1, c=1, h=1, w=3)
    small.run(numSM=4)
    small.check()
    big = SelfRing("nchw", torch.int16, n=1, c=7, h=20, w=50)  # 7000 > 20 x 128 threads
    big.run(numSM=1)
    big.check()


@pytest.mark.parametrize("k", [1, 2, 3])
def test_views_at_storage_offsets(k, launch_log, peer_blobs):
    """Every entry point that takes tensors, on views starting k elements in."""
    # push_pull_halos_1d: halos at offsets move element by element.
    ring = SelfRing("nhwc", torch.float16, n=1, c=64, h=2, w=3, offset=k)
    ring.run()
    ring.check()
    assert kernel_of(launch_log)[0].startswith("push_pull_halos_1d_kernel<c10::Half, true,")
    # ... and a signal slot off 16-byte alignment is refused.
    waits = torch.zeros(8 + k, dtype=torch.int32)[k:]
    before = ring.tih.clone()
    with pytest.raises(RuntimeError, match=r"the signal slot at word 0 of waits must be 16-byte aligned"):
        ring.run(waits=waits)
    assert torch.equal(ring.tih, before)
    # get_raw_peers: a table starting k bytes in.
    (blob,) = peer_blobs(64)
    table = torch.empty(64 + k, dtype=torch.uint8)[k:].view(1, 64)
    table.copy_(blob.view(1, 64))
    (peer,) = dovrask.get_raw_peers(table, 1, 0)
    assert peer != 0 and dovrask.blob_view_int(peer, [16], False).eq(1).all()


# ---- checks ------------------------------------------------------------------------------------

TENSORS = ["top_out_halo", "top_out_tx", "top_inp_tx", "top_inp_halo", "btm_out_halo", "btm_out_tx",
           "btm_inp_tx", "btm_inp_halo", "top_signal", "btm_signal", "waits"]


@pytest.mark.parametrize("name", TENSORS)
def test_every_tensor_must_be_on_the_device(name):
    ring = SelfRing("nchw", torch.float32, 1, 2, 2, 2)
    meta = torch.empty(1, 2, 2, 2, device="meta")
    # Tensors after `name` are on the meta device too: the checks go in order.
    after = {t: meta for t in TENSORS[TENSORS.index(name):]}
    with pytest.raises(RuntimeError, match=expected(f"{name}.is_cuda()")):
        ring.run(**after)


def test_both_ends_at_once_is_refused():
    ring = SelfRing("nchw", torch.float32, 1, 2, 2, 2)
    with pytest.raises(RuntimeError, match=expected("!(top_zero && btm_zero)")):
        ring.run(top_zero=True, btm_zero=True)


@pytest.mark.parametrize("bad", [torch.zeros(2, 3), torch.zeros(1, 1, 2, 2, 2)], ids=["2-d", "5-d"])
def test_a_halo_of_another_rank_prints_and_raises(bad, capfd):
    ring = SelfRing("nchw", torch.float32, 1, 2, 2, 2)
    with pytest.raises(RuntimeError, match=expected("t.dim() == 3 || t.dim() == 4")):
        ring.run(top_inp_tx=bad)
    out = capfd.readouterr().out
    assert re.fullmatch(rf"{re.escape(SOURCE)};\d+ - t.dim\(\) must be either 3 or 4 \(was {bad.dim()}\)\n", out), out


def test_extents_must_match():
    ring = SelfRing("nchw", torch.float32, 1, 2, 2, 2)
    other = torch.zeros(1, 2, 3, 2)
    top = ("(toh_N == tox_N && tox_N == tix_N && tix_N == tih_N) && (toh_C == tox_C && tox_C == tix_C && "
           "tix_C == tih_C) && (toh_H == tox_H && tox_H == tix_H && tix_H == tih_H) && (toh_W == tox_W && "
           "tox_W == tix_W && tix_W == tih_W)")
    with pytest.raises(RuntimeError, match=expected(top)):
        ring.run(top_inp_halo=other)
    bottom = top.replace("toh", "boh").replace("tox", "box").replace("tix", "bix").replace("tih", "bih")
    with pytest.raises(RuntimeError, match=expected(bottom)):
        ring.run(btm_out_tx=other)
    both = "(toh_N == boh_N) && (toh_C == boh_C) && (toh_H == boh_H) && (toh_W == boh_W)"
    with pytest.raises(RuntimeError, match=expected(both)):
        ring.run(btm_out_halo=other, btm_out_tx=other, btm_inp_tx=other, btm_inp_halo=other)
    # An absent side is checked all the same.
    with pytest.raises(RuntimeError, match=expected(top)):
        ring.run(top_zero=True, top_out_tx=other)


@pytest.mark.parametrize("num_sm", [0, -1, 61])
def test_num_sm_outside_the_device_is_refused(num_sm, launch_log):
    ring = SelfRing("nchw", torch.float32, 1, 2, 2, 2)
    with pytest.raises(RuntimeError, match=expected("numSM > 0 && numSM <= prop.multiProcessorCount")):
        ring.run(numSM=num_sm)
    assert launch_log.records() == []


def test_num_sm_follows_the_device(device_properties, launch_log):
    device_properties.set("multiProcessorCount", 2)
    ring = SelfRing("nchw", torch.float32, 1, 2, 2, 2)
    with pytest.raises(RuntimeError, match="numSM > 0"):
        ring.run(numSM=3)
    ring.run(numSM=2)
    ring.check()
    assert kernel_of(launch_log)[1] == (32, 1, 1)  # 16 blocks of 128 threads a CU


def test_no_resident_block_or_a_failed_launch_raises(device_properties, faults, launch_log):
    ring = SelfRing("nchw", torch.float32, 1, 2, 2, 2)
    device_properties.set("maxThreadsPerMultiProcessor", 64)
    with pytest.raises(RuntimeError, match="no block of 128 threads of the halo kernel fits on a compute unit"):
        ring.run()
    device_properties.reset()
    faults.fail_next_launch(faults.hipErrorCooperativeLaunchTooLarge)
    with pytest.raises(RuntimeError, match="too many blocks in cooperative launch"):
        ring.run()
    assert faults.get_last_error() == 0
    assert ring.tih.eq(3).all() and ring.waits.eq(0).all()


def test_types_without_a_kernel_and_mixed_types_are_refused():
    ring = SelfRing("nchw", torch.bfloat16, 1, 2, 2, 2)
    with pytest.raises(RuntimeError, match=re.escape('"push_pull_halos_1d_kernel" not implemented for \'BFloat16\'')):
        ring.run()
    ring = SelfRing("nchw", torch.float32, 1, 2, 2, 2)
    with pytest.raises(RuntimeError, match="expected scalar type Float but found Int"):
        ring.run(btm_inp_halo=torch.zeros(1, 2, 2, 2, dtype=torch.int32))
    with pytest.raises(RuntimeError, match="expected scalar type Int but found Float"):
        ring.run(btm_signal=torch.zeros(8))


def test_signal_words_are_checked_where_they_are_used():
    ring = SelfRing("nchw", torch.float32, 1, 2, 2, 2)
    cases = [
        (dict(top_signal=torch.zeros(7, dtype=torch.int32)), "top_signal must hold at least 8 int32 words (has 7)"),
        (dict(btm_signal=torch.zeros(3, dtype=torch.int32)), "btm_signal must hold at least 4 int32 words (has 3)"),
        (dict(waits=torch.zeros(7, dtype=torch.int32)), "waits must hold at least 8 int32 words (has 7)"),
        (dict(waits=torch.zeros(16, dtype=torch.int32)[::2]), "waits must be contiguous"),
        (dict(top_signal=torch.zeros(10, dtype=torch.int32)[2:]), "the signal slot at word 4 of top_signal must be 16-byte aligned"),
        (dict(btm_signal=torch.zeros(10, dtype=torch.int32)[1:]), "the signal slot at word 0 of btm_signal must be 16-byte aligned"),
    ]
    for change, message in cases:
        with pytest.raises(RuntimeError, match="^push_pull_halos_1d: " + re.escape(message)):
            ring.run(**change)
    assert ring.tih.eq(3).all() and ring.bih.eq(3).all(), "nothing moved"


def test_sizes_and_strides_must_fit_in_32_bits():
    ring = SelfRing("chw", torch.float32, 1, 1, 1, 1)
    wide = torch.zeros(1).expand(2**31, 1, 1)
    with pytest.raises(RuntimeError, match=r"^push_pull_halos_1d: top_out_halo has a size 2147483648, which does not fit in 32 bits$"):
        ring.run(top_out_halo=wide)
    strided = torch.zeros(1).as_strided([1, 1, 1], [2**32, 1, 1])
    halos = dict(top_out_halo=strided, top_out_tx=strided, top_inp_tx=strided, top_inp_halo=strided,
                 btm_out_halo=strided, btm_out_tx=strided, btm_inp_tx=strided, btm_inp_halo=strided)
    with pytest.raises(RuntimeError, match="top_out_halo has a stride 4294967296, which does not fit in 32 bits"):
        ring.run(**halos)
    huge = torch.zeros(1).expand(2**16, 2**15, 1)
    halos = {k: huge for k in halos}
    with pytest.raises(RuntimeError, match=r"a halo of 65536 x 32768 x 1 elements is too large \(at most 2147483647 elements\)"):
        ring.run(**halos)


# ---- printed lines ----------------------------------------------------------------------------

def test_without_diagnostics_nothing_is_printed(capfd):
    SelfRing("nhwc", torch.float16, 1, 64, 2, 3).run()
    SelfRing("nchw", torch.float32, 1, 4, 2, 3).run()
    assert capfd.readouterr().out == ""


def test_diagnostics_of_the_element_path(capfd):
    ring = SelfRing("nhwc", torch.float16, 1, 4, 2, 3)
    ring.run(print_diagnostics=True)
    ring.check()
    assert capfd.readouterr().out.splitlines() == [
        "NC=4, NH=2, NW=3", "is_nhwc = true", "size(scalar_t) = 2", "waypoint1", "waypoint2",
        "elem_size_in_bytes = 8, elem_size_in_int4 = 0", "CAN NOT DO INT4"]


def test_diagnostics_of_the_sixteen_byte_path(capfd):
    ring = SelfRing("nhwc", torch.float16, 1, 64, 2, 3)
    ring.run(print_diagnostics=True)
    ring.check()
    strides = [f"{n}_stride :: N=48, C=1, H=24, W=8" for n in ("toh", "tox", "tix", "tih", "boh", "box", "bix", "bih")]
    assert capfd.readouterr().out.splitlines() == [
        "NC=64, NH=2, NW=3", "is_nhwc = true", "size(scalar_t) = 2", "waypoint1", "waypoint2",
        "elem_size_in_bytes = 128, elem_size_in_int4 = 8", "CAN DO INT4 :: divisor = 8", "divisor=8",
        *strides, "NC=8, NH=2, NW=3"]


def test_diagnostics_before_a_type_without_a_kernel(capfd):
    ring = SelfRing("chw", torch.bfloat16, 1, 2, 3, 1)
    with pytest.raises(RuntimeError, match="not implemented for 'BFloat16'"):
        ring.run(print_diagnostics=True)
    assert capfd.readouterr().out.splitlines() == ["NC=2, NH=3, NW=1", "is_nhwc = false"]


def test_three_dimensional_layouts_read_the_same_extents(capfd):
    SelfRing("chw", torch.float32, 1, 3, 4, 5).run(print_diagnostics=True)
    SelfRing("hwc", torch.float32, 1, 3, 4, 5).run(print_diagnostics=True)
    lines = [l for l in capfd.readouterr().out.splitlines() if l.startswith("NC=")]
    assert lines == ["NC=3, NH=4, NW=5", "NC=3, NH=4, NW=5"]


def test_a_single_pixel_nchw_halo_counts_as_channels_last(capfd):
    SelfRing("nchw", torch.float32, 1, 8, 1, 1).run(print_diagnostics=True)
    assert "is_nhwc = true" in capfd.readouterr().out.splitlines()
