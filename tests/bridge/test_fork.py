"""A child forked while other threads are inside module calls makes module
calls of its own: the bridge's locks (tensors' placement, the device
generators, the BLAS handle pool) are free in the child.

Module calls hold the GIL, which a Python fork takes too, so one thread
loops over the bridge's calls with the GIL released (as a module call that
releases it would) besides one looping over module calls; the main thread
forks, and each child places a tensor, draws dropout numbers (vandrip) and
takes a new thread's BLAS handle, then exits; a child that has not ended
within its time is killed and counted.
"""

import hiphost_testing as hip
import pytest

FORKS = 12
CHILD_SECONDS = 10
# Live placed storages: each placement walks them under the placement lock.
PLACED = 1000


def _fork_during_module_calls(ctx):
    import os
    import signal
    import threading
    import time

    import hiphost_testing as hip
    import torch
    import torch_hip_testing as bridge
    import vandrip

    def dropout():
        f, g = torch.ones(2, 5, 8), torch.ones(2, 4, 8)
        lengths = [torch.tensor([5, 3], dtype=torch.int32), torch.tensor([4, 2], dtype=torch.int32)]
        vandrip.forward(f, g, *lengths, torch.empty(0, dtype=torch.int64), 0, 1, False, False,
                        True, 0.5, 2)

    def module_calls():
        hip.place_on_device(torch.zeros(1), 0)
        dropout()
        handle = threading.Thread(target=bridge.current_blas_handle)
        handle.start()
        handle.join()

    placed = [torch.zeros(1) for _ in range(PLACED)]
    for t in placed:
        hip.place_on_device(t, 0)
    stop = threading.Event()

    def without_gil():
        t = torch.zeros(1)
        while not stop.is_set():
            bridge.bridge_calls_without_gil(t, 2000)

    def with_gil():
        while not stop.is_set():
            module_calls()

    threads = [threading.Thread(target=without_gil), threading.Thread(target=with_gil)]
    for t in threads:
        t.start()

    def wait_for(pid):
        """The child's exit code, or "hung" (it is killed)."""
        deadline = time.monotonic() + CHILD_SECONDS
        while time.monotonic() < deadline:
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                return os.waitstatus_to_exitcode(status)
            time.sleep(0.005)
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        return "hung"

    outcomes = []
    try:
        while len(outcomes) < FORKS and outcomes.count("hung") < 3:
            time.sleep(0.01)
            pid = os.fork()
            if pid == 0:
                code = 1
                try:
                    module_calls()
                    code = 0
                finally:
                    os._exit(code)
            outcomes.append(wait_for(pid))
    finally:
        stop.set()
        for t in threads:
            t.join()
    return outcomes


def test_children_forked_during_module_calls_make_module_calls(multiprocess):
    if hip.address_sanitizer():
        pytest.skip("the AddressSanitizer runtime's own locks (its allocator's), which a fork while "
                    "another thread allocates leaves held in the child")
    (outcomes,) = multiprocess.run_workers(_fork_during_module_calls, 1, timeout=240)
    assert outcomes == [0] * FORKS
