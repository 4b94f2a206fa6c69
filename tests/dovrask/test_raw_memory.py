"""Raw device memory, memory-handle blobs and views, in one process (and the
buffers of a second process that holds them for it to open)."""

import os
import re
import socket
import subprocess
import sys

import pytest
import torch

import dovrask
import hiphost_testing as hip

SOURCE = "contrib/csrc/peer_memory/peer_memory_hip.hip"
HOST = socket.gethostname()


def failure_line(error):
    return re.compile(rf"^{re.escape(HOST)}: CUDA failure {re.escape(SOURCE)}:\d+ '{re.escape(error)}'$", re.M)


@pytest.fixture
def raw():
    """allocate_raw, with every allocation freed after the test."""
    addresses = []

    def allocate(size):
        a = dovrask.allocate_raw(size)
        addresses.append(a)
        return a

    yield allocate
    for a in addresses:
        if a:
            dovrask.free_raw(a)


def test_allocate_raw_is_zero_filled_and_writable(raw):
    a = raw(1000)
    assert a != 0 and a % 256 == 0
    v = dovrask.blob_view_int(a, [250], False)
    assert torch.equal(v, torch.zeros(250, dtype=torch.int32))
    v.fill_(7)
    dovrask.zero(a + 8, 992)
    assert v[:2].tolist() == [7, 7] and v[2:].eq(0).all()


def test_allocate_raw_is_fine_grained(raw):
    # The halo kernel polls raw buffers that the neighbours' GPUs write while
    # it runs: only fine-grained memory shows those writes before the kernel ends.
    a = raw(256)
    assert hip.allocation_flags(a) == 1  # hipDeviceMallocFinegrained
    assert hip.allocation_flags(a + 255) == 1
    assert hip.allocation_flags(torch.zeros(4).data_ptr()) is None


@pytest.mark.parametrize("size", [0, -1, 1 << 50])
def test_allocate_raw_failure_returns_zero_and_leaves_no_error(size, capfd):
    assert dovrask.allocate_raw(size) == 0
    assert hip.get_last_error() == 0, "no sticky error"
    assert capfd.readouterr().out == ""


NODE_WITHOUT_XGMI = (
    "import dovrask, hiphost_testing as hip\n"
    "hip.set_fine_grained_device_memory(False)\n"
    "print(dovrask.allocate_raw(4096), dovrask.allocate_raw(64), hip.get_last_error())\n"
    "hip.set_fine_grained_device_memory(True)\n"
    "a = dovrask.allocate_raw(64)\n"
    "print(a != 0)\n"
    "dovrask.free_raw(a)\n")


def test_a_node_without_fine_grained_memory_gets_0_and_one_warning():
    """GPUs in no XGMI hive and no HSA_FORCE_FINE_GRAIN_PCIE=1: every
    fine-grained allocation fails, where hipMalloc would not.  allocate_raw
    still returns 0, and says why the first time (a fresh process: the
    warning is once per process)."""
    done = subprocess.run([sys.executable, "-c", NODE_WITHOUT_XGMI], capture_output=True, text=True,
                          timeout=120, env=dict(os.environ))
    assert done.returncode == 0, done.stderr
    assert done.stdout.split("\n") == ["0 0 0", "True", ""]
    warnings = re.findall(r"allocate_raw: .*", done.stderr)
    assert len(warnings) == 1, done.stderr
    assert re.match(r"allocate_raw: the runtime could not allocate 4096 bytes of fine-grained device "
                    r"memory \(out of memory\), so it returns 0\. ROCm has fine-grained device memory "
                    r"only for GPUs in an XGMI hive, or with HSA_FORCE_FINE_GRAIN_PCIE=1 in the "
                    r"environment", warnings[0]), warnings[0]


def test_free_raw_and_zero_refuse_addresses_they_do_not_know(raw):
    a = raw(64)
    local = torch.zeros(4, dtype=torch.int32)
    with pytest.raises(RuntimeError, match=r"^free_raw: 0x[0-9a-f]+ is not the address of a raw allocation "
                                           r"of this process \(invalid argument\)$"):
        dovrask.free_raw(a + 16)
    with pytest.raises(RuntimeError, match="free_raw: 0x[0-9a-f]+ is not the address"):
        dovrask.free_raw(local.data_ptr())
    # Device memory that allocate_raw did not make (another module's) is not its to free.
    import tuvo_testing
    foreign = tuvo_testing.allocate(64)
    with pytest.raises(RuntimeError, match="free_raw: 0x[0-9a-f]+ is not the address of a raw allocation"):
        dovrask.free_raw(foreign)
    tuvo_testing.release(foreign)  # still allocated
    with pytest.raises(RuntimeError, match=r"^zero: the 65 bytes at 0x[0-9a-f]+ are not device memory of this "
                                           r"process \(invalid argument\)$"):
        dovrask.zero(a, 65)
    with pytest.raises(RuntimeError, match="zero: the 16 bytes at"):
        dovrask.zero(local.data_ptr(), 16)
    with pytest.raises(RuntimeError, match=r"^zero: size must not be negative \(got -1\)$"):
        dovrask.zero(a, -1)
    assert hip.get_last_error() == 0
    dovrask.zero(a, 0)
    dovrask.free_raw(0)  # nothing to free


def test_free_raw_twice_raises(capfd):
    a = dovrask.allocate_raw(64)
    dovrask.free_raw(a)
    with pytest.raises(RuntimeError, match="is not the address of a raw allocation"):
        dovrask.free_raw(a)


def test_blob_is_the_handle_of_the_allocation(raw):
    a = raw(4096)
    blob = dovrask.get_raw_ipc_address(a)
    assert blob.dtype == torch.uint8 and blob.shape == (64,) and blob.device.type == "cpu"
    assert blob.is_contiguous()
    assert torch.equal(blob, dovrask.get_raw_ipc_address(a + 100)), "the same handle inside the allocation"
    assert bytes(blob[:8].tolist()) == b"hipIPCmh"
    assert not torch.equal(blob, dovrask.get_raw_ipc_address(raw(64)))


def test_blob_of_an_unknown_address_prints_and_is_64_zero_bytes(capfd):
    blob = dovrask.get_raw_ipc_address(12345)
    assert torch.equal(blob, torch.zeros(64, dtype=torch.uint8))
    out = capfd.readouterr().out
    assert failure_line("invalid argument").fullmatch(out.strip()), out
    assert hip.get_last_error() == 0, "the printed failure leaves no sticky error"


def test_get_raw_peers_opens_every_other_row(peer_blobs, capfd):
    blob_a, blob_b = peer_blobs(256, 256)
    garbage = torch.arange(64, dtype=torch.uint8)
    peers = dovrask.get_raw_peers(torch.stack([blob_a, garbage, blob_b]), 1, 777)
    assert peers[1] == 777, "own row is own_address, whatever it holds"
    assert peers[0] != 0 and peers[2] != 0 and peers[0] != peers[2]
    for value, address in ((1, peers[0]), (2, peers[2])):
        assert dovrask.blob_view_int(address, [64], False).eq(value).all(), "the other process's memory"
    assert capfd.readouterr().out == ""

    # own_rank compared unsigned: -1 and n match no row, so every row is opened.
    for own in (-1, 3):
        peers = dovrask.get_raw_peers(torch.stack([blob_a, garbage, blob_b]), own, 777)
        assert peers[0] != 0 and peers[1] == 0 and peers[2] != 0
        assert failure_line("invalid resource handle").fullmatch(capfd.readouterr().out.strip())
    assert dovrask.get_raw_peers(torch.empty(0, 64, dtype=torch.uint8), 0, 5) == []
    assert hip.get_last_error() == 0


def test_get_raw_peers_reports_a_refused_open_of_its_own_buffer(raw, peer_blobs, capfd):
    """A process may not open the handle of its own allocation: that row, when
    own_rank does not name it, is reported as any failed open, and the others
    still open."""
    own = dovrask.get_raw_ipc_address(raw(256))
    (peer,) = peer_blobs(256)
    peers = dovrask.get_raw_peers(torch.stack([own, peer]), -1, 0)
    assert peers[0] == 0 and peers[1] != 0
    assert failure_line("invalid device context").fullmatch(capfd.readouterr().out.strip())
    assert hip.get_last_error() == 0


@pytest.mark.parametrize("blob", ["zero", "garbage", "stale", "flipped"])
def test_get_raw_peers_refuses_bad_blobs_with_the_line_and_zero(blob, capfd):
    a = dovrask.allocate_raw(256)
    good = dovrask.get_raw_ipc_address(a)
    if blob == "zero":
        row = torch.zeros(64, dtype=torch.uint8)
    elif blob == "garbage":
        row = torch.randint(0, 256, (64,), dtype=torch.uint8, generator=torch.Generator().manual_seed(3))
    elif blob == "flipped":
        row = good.clone()
        row[33] ^= 1  # the length
    else:
        row = good
    dovrask.free_raw(a)  # every blob is stale now
    peers = dovrask.get_raw_peers(torch.stack([row, good]), 1, 99)
    assert peers == [0, 99]
    assert failure_line("invalid resource handle").fullmatch(capfd.readouterr().out.strip())
    assert hip.get_last_error() == 0


@pytest.mark.parametrize(
    "table, message",
    [
        (torch.zeros(2, 64, dtype=torch.int32), "expected scalar type Byte but found Int"),
        (torch.zeros(2, 32, dtype=torch.uint8), r"handle_table must have the shape \[n, 64\].*\(got \[2, 32\]\)"),
        (torch.zeros(128, dtype=torch.uint8), r"handle_table must have the shape \[n, 64\]"),
        (torch.zeros(64, 2, dtype=torch.uint8).t(), "handle_table must be contiguous"),
        (torch.zeros(2, 64, dtype=torch.uint8, device="meta"), "handle_table must be a CPU tensor"),
    ],
    ids=["int32", "rows-of-32", "1-d", "transposed", "meta"],
)
def test_get_raw_peers_checks_the_table(table, message, capfd):
    with pytest.raises(RuntimeError, match=message):
        dovrask.get_raw_peers(table, 0, 0)
    assert capfd.readouterr().out == ""


VIEWS = [(dovrask.blob_view_half, torch.float16), (dovrask.blob_view_float, torch.float32),
         (dovrask.blob_view_int, torch.int32)]


@pytest.mark.parametrize("view, dtype", VIEWS, ids=["half", "float", "int"])
def test_views_have_the_layout_asked_for(view, dtype, raw):
    a = raw(4096)
    v = view(a, [2, 3], False)
    assert v.dtype == dtype and v.shape == (2, 3) and v.stride() == (3, 1) and v.data_ptr() == a
    n, c, h, w = 2, 3, 4, 5
    cl = view(a, [n, c, h, w], True)
    assert cl.stride() == (c * h * w, 1, w * c, c)
    assert cl.is_contiguous(memory_format=torch.channels_last)
    scalar = view(a, [], False)
    assert scalar.dim() == 0 and scalar.numel() == 1
    assert view(a, [0, 5], False).numel() == 0


def test_dropping_a_view_leaves_the_memory(raw):
    a = raw(64)
    v = dovrask.blob_view_float(a, [16], False)
    v.fill_(3.0)
    del v
    assert dovrask.blob_view_float(a, [16], False).eq(3.0).all()


def test_views_and_blobs_without_torch_imported_first():
    """A caller that never imported torch still gets tensors back."""
    script = (
        "import sys, dovrask\n"
        "a = dovrask.allocate_raw(64)\n"
        "v = dovrask.blob_view_float(a, [4], False)\n"
        "blob = dovrask.get_raw_ipc_address(a)\n"
        "print(type(v).__name__, tuple(v.shape), tuple(blob.shape))\n"
        "del v\n"
        "dovrask.free_raw(a)\n")
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          timeout=120, env=dict(os.environ))
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "Tensor (4,) (64,)"


def test_views_refuse_what_they_cannot_view(raw):
    a = raw(1000)
    half = "blob_view_half"
    cases = [
        (lambda: dovrask.blob_view_half(a, [2, 3, 4], True),
         r"Expected shape.size\(\) == 4 to be true, but got false.  \(Could this error message be improved\?"),
        (lambda: dovrask.blob_view_float(0, [1], False), r"^blob_view_float: address 0 is not device memory$"),
        (lambda: dovrask.blob_view_int(a, [2, -3], False), r"^blob_view_int: sizes must not be negative \(shape \[2, -3\]\)$"),
        (lambda: dovrask.blob_view_half(a, [1 << 40, 1 << 40], False), rf"^{half}: shape \[.*\] has more elements than memory can hold$"),
        (lambda: dovrask.blob_view_float(a, [251], False),
         r"^blob_view_float: a view of 1004 bytes at 0x[0-9a-f]+ reaches past the end of its memory \(1000 bytes at 0x[0-9a-f]+\)$"),
        (lambda: dovrask.blob_view_int(a + 996, [2], False), "blob_view_int: a view of 8 bytes"),
        (lambda: dovrask.blob_view_float(a + 2, [1], False), r"^blob_view_float: address 0x[0-9a-f]+ is not aligned to the element size \(4 bytes\)$"),
        (lambda: dovrask.blob_view_float(torch.zeros(4).data_ptr(), [1], False),
         r"^blob_view_float: address 0x[0-9a-f]+ is not in device memory of this process \(a raw allocation or an opened peer buffer\)$"),
        (lambda: dovrask.blob_view_int(a + 1000, [0], False), "is not in device memory of this process"),
    ]
    for call, message in cases:
        with pytest.raises(RuntimeError, match=message):
            call()
    assert hip.get_last_error() == 0
    assert dovrask.blob_view_int(a + 996, [1], False).numel() == 1


def test_views_of_an_opened_peer_buffer_are_bounded_by_it(peer_blobs):
    (blob,) = peer_blobs(100)
    (peer,) = dovrask.get_raw_peers(blob.view(1, 64), 5, 0)
    assert dovrask.blob_view_float(peer, [25], False).shape == (25,)
    with pytest.raises(RuntimeError, match="reaches past the end of its memory"):
        dovrask.blob_view_float(peer, [26], False)
