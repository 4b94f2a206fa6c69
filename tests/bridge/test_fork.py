"""A child forked while other threads are inside module calls makes module
calls of its own: the bridge's locks (tensors' placement, the device
generators, the BLAS handle pool) are free in the child.

Module calls hold the GIL, which a Python fork takes too, so one thread
loops over the bridge's calls with the GIL released (as a module call that
releases it would) besides one looping over module calls; the main thread
forks, and each child places a tensor, draws dropout numbers (vandrip) and
takes a new thread's BLAS handle, then exits; a child that has not ended
within its time is killed and counted.

Dropout draws take no lock of PyTorch's CPU generator either: while two
threads draw from it (torch.randn in loops, its mutex held for most of the
time), the main thread forks, and each child makes one dropout call of a
table (its tensors made before the fork).
"""

import hiphost_testing as hip
import pytest

FORKS = 12
CHILD_SECONDS = 10
# Forks for each child call of the table below, and the numbers each
# torch.randn draws meanwhile: enough that its fill, which holds the CPU
# generator's mutex, is most of a sampling thread's time.
FORKS_PER_CALL = 8
SAMPLES = 1_000_000
# Live placed storages: each placement walks them under the placement lock.
PLACED = 1000


def _child_outcome(pid):
    """The child's exit code, or "hung" (it is killed)."""
    import os
    import signal
    import time

    deadline = time.monotonic() + CHILD_SECONDS
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status)
        time.sleep(0.005)
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    return "hung"


def _forks_making(call, forks, most_hung):
    """The outcomes of up to `forks` children that each make `call` and exit
    (0 when it returned), forked 10 ms apart; stops after `most_hung` hung."""
    import os
    import time

    outcomes = []
    while len(outcomes) < forks and outcomes.count("hung") < most_hung:
        time.sleep(0.01)
        pid = os.fork()
        if pid == 0:
            code = 1
            try:
                call()
                code = 0
            finally:
                os._exit(code)
        outcomes.append(_child_outcome(pid))
    return outcomes


def _fork_during_module_calls(ctx):
    import threading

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

    try:
        outcomes = _forks_making(module_calls, FORKS, 3)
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


# The child calls: each makes its inputs (before the fork) and returns the
# call, which draws dropout numbers.


def _vandrip_joint_forward():
    import torch
    import vandrip

    f, g = torch.ones(2, 5, 8), torch.ones(2, 4, 8)
    lengths = [torch.tensor([5, 3], dtype=torch.int32), torch.tensor([4, 2], dtype=torch.int32)]
    offsets = torch.empty(0, dtype=torch.int64)
    return lambda: vandrip.forward(f, g, *lengths, offsets, 0, 1, False, False, True, 0.5, 2)


def _zenvoli_self_attention_forward():
    import torch
    import zenvoli

    inputs, none = torch.ones(9, 2, 32).half(), torch.empty(0, dtype=torch.uint8)
    input_weights, output_weights = torch.ones(96, 32).half() / 32, torch.ones(32, 32).half() / 32
    return lambda: zenvoli.self_attn_forward(False, False, True, 4, inputs, input_weights,
                                             output_weights, none, 0.5)


def _zenvoli_softmax_dropout():
    import torch
    import zenvoli

    scores, pad = torch.ones(4, 5, 5).half(), torch.zeros(2, 5, dtype=torch.uint8)
    return lambda: zenvoli.mask_softmax_dropout_forward(True, True, 2, scores, pad, 0.5)


CHILD_CALLS = {
    "vandrip joint forward with dropout": _vandrip_joint_forward,
    "zenvoli self-attention forward with dropout": _zenvoli_self_attention_forward,
    "zenvoli softmax dropout": _zenvoli_softmax_dropout,
}


def _fork_during_cpu_sampling(ctx):
    import threading

    import torch

    stop = threading.Event()

    def sampling():
        while not stop.is_set():
            torch.randn(SAMPLES)

    threads = [threading.Thread(target=sampling) for _ in range(2)]
    for t in threads:
        t.start()
    outcomes = {}
    try:
        for name, make in CHILD_CALLS.items():
            call = make()
            call()  # the module's first call, in the parent
            outcomes[name] = _forks_making(call, FORKS_PER_CALL, 2)
    finally:
        stop.set()
        for t in threads:
            t.join()
    return outcomes


@pytest.fixture(scope="module")
def forks_during_cpu_sampling():
    if hip.address_sanitizer():
        pytest.skip("the AddressSanitizer runtime's own locks (its allocator's), which a fork while "
                    "another thread allocates leaves held in the child")
    from tests import multiprocess as harness

    try:
        (outcomes,) = harness.run_workers(_fork_during_cpu_sampling, 1, timeout=240)
    finally:
        harness._sweep_shared_segments(harness._spawned_pids)
    return outcomes


@pytest.mark.parametrize("call", CHILD_CALLS)
def test_children_forked_during_cpu_sampling_draw_dropout_numbers(forks_during_cpu_sampling, call):
    assert forks_during_cpu_sampling[call] == [0] * FORKS_PER_CALL
