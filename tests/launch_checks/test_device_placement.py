"""Every launching entry point runs on its tensors' device, or refuses them.

The rows are the launch-check table's (test_launch_checks.py builds each
entry point's arguments), and tuvo's calls.  In a process of two devices
(HIPHOST_DEVICE_COUNT=2) with device 0 current:

- every tensor argument on device 1: an entry point that guards runs with
  every launch on device 1 and leaves device 0 current; one whose state
  belongs to the current device (`refuses`) raises naming cuda:0 and cuda:1,
  with nothing launched and no input changed;
- one tensor left on device 0 (`stays`), the others on device 1: every entry
  point raises naming both devices, with nothing launched and no input
  changed.

A tensor's device is where `hiphost_testing.place_on_device` put its storage
(device 0 if never placed): outputs the modules allocate stay unplaced, so
the rows look at launches and refusals only.  Both tables run in one child
process (the device count is read at start-up); each row reports what went
wrong, and the parent fails that row alone.
"""

import types
from dataclasses import dataclass
from typing import Callable, Optional

import pytest
import torch

from tests import multiprocess as harness
from tests.launch_checks.test_launch_checks import ENTRIES, TUVO_CALLS, Entry
from tests.tuvo import bn_helpers as bn


@dataclass
class Row:
    """An entry point of the tables.  `refuses`: its state belongs to the
    current device, so tensors on another device are refused rather than
    guarded.  `stays`: which tensor the mixed table leaves on device 0, by
    position among the call's tensors (each storage once, in the order of
    the call's arguments); None where the call holds a single storage."""

    name: str
    make: Callable[[], Callable[[], object]]
    refuses: bool = False
    stays: Optional[int] = -1


# Entry points that refuse tensors off the current device: the transducer
# joint and loss, and index_mul_2d (their kernels run on the current
# device); dovrask's halo exchange, whose peer buffers are mapped for the
# device current when they were opened; tuvo's training forward and
# backward, whose exchange buffers and opened partner buffers are the
# current device's.
REFUSING = {"vandrip.", "yombrel.", "wexomir.", "dovrask.push_pull_halos_1d",
            "tuvo.bn_fwd_nhwc", "tuvo.bn_addrelu_fwd_nhwc", "tuvo.bn_bwd_nhwc",
            "tuvo.bn_addrelu_bwd_nhwc"}

# The tensor left on device 0 where the last one will not do: the unpacked
# transducer calls' last tensor is an empty batchOffset they never read; the
# attention blocks' calls end with tensors the call does not take (the empty
# mask of a call without one, the forward's outputs beside a backward),
# and start with the block's first input.
STAYS = {"vandrip.": -2, "yombrel.": -2, "zenvoli.": 0}

# Entry points without a tensor argument launch on the current device by
# definition: ruvatte.add_delay.
NO_TENSORS = {"ruvatte.add_delay"}


def tuvo_entry(name, call_text):
    def make():
        s, x = bn.BnState(8, m=12), bn.nhwc(1, 3, 4, 8)
        return lambda: eval(call_text, {"bn": bn, "s": s, "x": x})
    return Entry(name, make)


def matches(name, key):
    """`key` names the entry point, or a module when it ends in a dot."""
    return name == key or (key.endswith(".") and name.startswith(key))


def rows():
    entries = list(ENTRIES) + [tuvo_entry(name, text) for name, text in TUVO_CALLS.items()]
    return [Row(e.name, e.make, refuses=any(matches(e.name, key) for key in REFUSING),
                stays=next((v for key, v in STAYS.items() if matches(e.name, key)), -1))
            for e in entries if e.name not in NO_TENSORS]


ROWS = rows()


# ---- in the child process ------------------------------------------------------------------


def tensors_of(call):
    """Every tensor a call holds (closure cells, bound objects and their
    attributes, lists, tuples, dicts), one per storage, in the order met."""
    found, seen, storages = [], set(), set()

    def walk(x, depth):
        if depth > 8 or id(x) in seen:
            return
        seen.add(id(x))
        if isinstance(x, torch.Tensor):
            key = x.storage().data_ptr() if x.numel() else ("empty", id(x))
            if key not in storages:
                storages.add(key)
                found.append(x)
        elif isinstance(x, (list, tuple)):
            for y in x:
                walk(y, depth + 1)
        elif isinstance(x, dict):
            for y in x.values():
                walk(y, depth + 1)
        elif isinstance(x, types.FunctionType):
            for cell in x.__closure__ or ():
                try:
                    walk(cell.cell_contents, depth + 1)
                except ValueError:  # an empty cell
                    pass
        elif isinstance(x, types.MethodType):
            walk(x.__self__, depth + 1)
        elif isinstance(x, (types.ModuleType, type, str, bytes, int, float, bool)) or x is None:
            return
        elif hasattr(x, "__dict__"):
            for y in vars(x).values():
                walk(y, depth + 1)

    walk(call, 0)
    return found


def snapshot(tensors):
    return [t.detach().reshape(-1).contiguous().view(torch.uint8).clone() for t in tensors]


def changed(tensors, before):
    return [i for i, (t, b) in enumerate(zip(tensors, before))
            if not torch.equal(t.detach().reshape(-1).contiguous().view(torch.uint8), b)]


def run_row(hip, row, mixed):
    """What went wrong with one row ("" when nothing did)."""
    call = row.make()
    tensors = tensors_of(call)
    if not tensors:
        return "the call holds no tensor"
    stay = None
    if mixed:
        if row.stays is None or len(tensors) < 2:
            return "skip"
        stay = tensors[row.stays]
    for t in tensors:
        if t is not stay:
            hip.place_on_device(t, 1)
    before = snapshot(tensors)
    hip.set_device(0)
    hip.clear_launch_log()
    error = None
    try:
        call()
    except RuntimeError as e:
        error = str(e)
    launches = hip.launch_log()
    devices = [r.get("device") for r in launches]
    current = hip.current_device()
    hip.set_device(0)
    problems = []
    if current != 0:
        problems.append(f"device {current} current afterwards")
    if mixed or row.refuses:
        if error is None:
            problems.append(f"did not raise; launches on devices {devices}")
        else:
            if not ("cuda:0" in error and "cuda:1" in error):
                problems.append(f"the error names not both devices: {error!r}")
            if launches:
                problems.append(f"launched {[r['kernel'] for r in launches]} before refusing")
            if changed(tensors, before):
                problems.append(f"changed inputs {changed(tensors, before)} before refusing")
    elif error is not None:
        problems.append(f"raised {error!r}")
    elif not launches or any(d != 1 for d in devices):
        problems.append(f"launches on devices {devices}, not all on device 1")
    return "; ".join(problems)


def run_tables(ctx):
    import hiphost_testing as hip

    hip.enable_launch_log(True)
    outcome = {}
    for mixed in (False, True):
        for row in ROWS:
            try:
                outcome[(mixed, row.name)] = run_row(hip, row, mixed)
            except Exception as e:  # a row's own failure is that row's
                outcome[(mixed, row.name)] = f"{type(e).__name__}: {e}"
    return outcome


# ---- in the test process -------------------------------------------------------------------


@pytest.fixture(scope="module")
def outcomes():
    try:
        (result,) = harness.run_workers(run_tables, 1, env={"HIPHOST_DEVICE_COUNT": 2},
                                        timeout=900)
    finally:
        harness._sweep_shared_segments(harness._spawned_pids)
    return result


@pytest.mark.parametrize("row", ROWS, ids=lambda r: r.name)
def test_all_tensors_on_another_device(outcomes, row):
    assert outcomes[(False, row.name)] == ""


@pytest.mark.parametrize("row", ROWS, ids=lambda r: r.name)
def test_one_tensor_on_another_device(outcomes, row):
    problem = outcomes[(True, row.name)]
    if problem == "skip":
        pytest.skip("the call holds a single storage")
    assert problem == ""
