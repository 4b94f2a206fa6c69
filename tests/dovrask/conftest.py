"""A second process that holds raw buffers for the tests of one process to
open: a process never opens the memory handle of its own allocation."""

import os
import subprocess

import pytest
import torch

from tests.multiprocess import PYTHON

# Allocates one raw buffer per size, fills buffer i with the int32 value
# i + 1, prints each buffer's blob in hex, and holds the buffers until its
# standard input closes.
_HOLDER = """
import sys
import dovrask
sizes = [int(s) for s in sys.argv[1:]]
addresses = [dovrask.allocate_raw(n) for n in sizes]
for i, (a, n) in enumerate(zip(addresses, sizes)):
    assert a, "allocate_raw failed"
    dovrask.blob_view_int(a, [n // 4], False).fill_(i + 1)
    print(bytes(dovrask.get_raw_ipc_address(a).tolist()).hex(), flush=True)
sys.stdin.read()
for a in addresses:
    dovrask.free_raw(a)
"""


@pytest.fixture
def peer_blobs():
    """peer_blobs(*sizes): the blobs (64-byte uint8 tensors) of raw buffers of
    those sizes that another process allocated, filled (buffer i holds the
    int32 value i + 1 throughout) and holds until the test ends."""
    holders = []

    def start(*sizes):
        p = subprocess.Popen([PYTHON, "-c", _HOLDER, *map(str, sizes)], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, text=True, env=dict(os.environ))
        holders.append(p)
        blobs = []
        for _ in sizes:
            line = p.stdout.readline().strip()
            assert line, f"the holder process ended (status {p.wait()})"
            blobs.append(torch.tensor(list(bytes.fromhex(line)), dtype=torch.uint8))
        return blobs

    yield start
    for p in holders:
        p.stdin.close()
        assert p.wait(timeout=60) == 0
