"""A program's own real-time signals, taken synchronously (blocked, then
waited for with sigtimedwait), reach it however it blocks them around the
modules: every one that another process sends, by kill and by sigqueue,
while the platform's threads run."""

import ctypes
import json
import os
import signal
import subprocess
import sys

import pytest

PYTHON = "/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable
SENT_EACH_WAY = 5

# The child blocks `blocked` (signal numbers) before it imports torch and a
# module, makes one call of many blocks (the platform's threads run from
# then on), says it is ready and counts the signals `wanted` that
# sigtimedwait takes.
CHILD = r"""
import json, signal, sys
blocked, wanted, expected = (json.loads(a) for a in sys.argv[1:4])
signal.pthread_sigmask(signal.SIG_BLOCK, blocked)
import torch
import wexomir
rows = 256
out = torch.empty(rows, 64)
wexomir.float_forward(out, torch.randn(4, 64), torch.randn(rows, 64), torch.randint(0, 4, (rows,)))
print("ready", flush=True)
received = 0
while received < expected and signal.sigtimedwait([wanted], 2.0) is not None:
    received += 1
print(received, flush=True)
"""

RTMIN, RTMAX = int(signal.SIGRTMIN), int(signal.SIGRTMAX)
EVERY_REALTIME = list(range(RTMIN, RTMAX + 1))

ROWS = {
    "every real-time signal blocked before the import": (EVERY_REALTIME, RTMAX),
    "only SIGRTMAX blocked before the import": ([RTMAX], RTMAX),
}


def sigqueue(pid, signal_number, value):
    libc = ctypes.CDLL(None, use_errno=True)
    # union sigval travels as one pointer-sized word
    libc.sigqueue.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.c_void_p]
    if libc.sigqueue(pid, signal_number, value) != 0:
        raise OSError(ctypes.get_errno(), "sigqueue")


@pytest.mark.parametrize("row", ROWS)
def test_every_signal_sent_reaches_the_program(row):
    blocked, wanted = ROWS[row]
    expected = 2 * SENT_EACH_WAY
    child = subprocess.Popen(
        [PYTHON, "-c", CHILD, *(json.dumps(a) for a in (blocked, wanted, expected))],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        ready = child.stdout.readline().strip()
        if ready == "ready":
            for _ in range(SENT_EACH_WAY):
                os.kill(child.pid, wanted)
                sigqueue(child.pid, wanted, 7)
        out, err = child.communicate(timeout=60)
    finally:
        child.kill()
        child.wait()
    assert ready == "ready" and child.returncode == 0, (child.returncode, err)
    assert out.split() == [str(expected)], err
