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

- every tensor on device 1 and the guard's device switch or query failing
  (an entry point that guards): the call raises naming the failed call and
  its error, launches nothing, changes no input and leaves device 0 current.

Each device draws dropout numbers from its own generator, seeded as PyTorch
seeds its devices: a table of seeding calls and dropout masks of vandrip
(which runs on the current device) on either device; and, in a fresh
process, each device's first mask with no seeding call before it.

A tensor's device is where `hiphost_testing.place_on_device` put its storage
(device 0 if never placed): outputs the modules allocate stay unplaced, so
the rows look at launches and refusals only.  Every table runs in one child
process (the device count is read at start-up); each row reports what went
wrong, and the parent fails that row alone.
"""

import contextlib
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


# The guard's calls, failing with an error each.
GUARD_FAILURES = {"hipSetDevice": "hipErrorInvalidDevice", "hipGetDevice": "hipErrorInvalidValue"}
GUARDING_ROWS = [row for row in ROWS if not row.refuses]


def run_failing_guard(hip, row, call):
    """What went wrong with one row when the guard's `call` fails."""
    code = getattr(hip, GUARD_FAILURES[call])
    run = row.make()
    tensors = tensors_of(run)
    for t in tensors:
        hip.place_on_device(t, 1)
    before = snapshot(tensors)
    hip.set_device(0)
    hip.clear_launch_log()
    hip.fail_next_call(call, code)
    error = None
    try:
        run()
    except RuntimeError as e:
        error = str(e)
    hip.clear_faults()
    hip.get_last_error()
    launches = [r["kernel"] for r in hip.launch_log()]
    current = hip.current_device()
    hip.set_device(0)
    problems = []
    expected = f"HIP error: {hip.error_string(code)} when calling `{call}("
    if error is None:
        problems.append("did not raise")
    elif expected not in error:
        problems.append(f"raised {error!r}, not {expected!r}")
    if launches:
        problems.append(f"launched {launches}")
    if changed(tensors, before):
        problems.append(f"changed inputs {changed(tensors, before)}")
    if current != 0:
        problems.append(f"device {current} current afterwards")
    return "; ".join(problems)


@dataclass
class Refused:
    """A dropout call that raises, naming the seeding call it cannot apply,
    and launches nothing."""

    call: str


# Statements (seeding calls, calls on the CPU generator alone, zenvoli's
# softmax dropout on tensors of a device, which guards) run in a namespace
# of the row's own, and the dropout masks that follow, on device 0 or 1.
# Each mask is named by the seed whose stream it must be and its place in
# that stream ("7a": seed 7's first mask, "7b": its second; "-5a" the first
# of seed -5, that is of 2**64 - 5); "same" is the row's first such mask.
# Masks of different names differ.  `enter(context)` enters a context
# manager until `leave()`.
GENERATOR_ROWS = {
    "a call on device 1 leaves device 0's stream alone":
        ["torch.manual_seed(7)", (0, "7a"), (1, "7a"), (0, "7b"), (1, "7b")],
    "torch.manual_seed restarts every device's stream":
        [(0, None), (1, None), "torch.manual_seed(7)", (1, "7a"), (0, "7a")],
    "torch.cuda.manual_seed_all seeds every device":
        ["torch.manual_seed(7)", (1, "7a"), "torch.cuda.manual_seed_all(9)", (1, "9a"), (0, "9a")],
    "torch.cuda.manual_seed seeds device 0 alone":
        ["torch.manual_seed(7)", (1, "7a"), "torch.cuda.manual_seed(9)", (1, "7b"), (0, "9a")],
    "device 0's seed after every device's":
        ["torch.cuda.manual_seed_all(9)", "torch.cuda.manual_seed(7)", (1, "9a"), (0, "7a")],
    "every device's seed after device 0's":
        ["torch.cuda.manual_seed(7)", "torch.cuda.manual_seed_all(9)", (0, "9a"), (1, "9a")],
    "torch.seed seeds every device alike": ["torch.seed()", (1, "same"), (0, "same")],
    "a guarded call draws from its tensors' device":
        ["torch.manual_seed(7)", "softmax_dropout_on(1)", (0, "7a")],
    # The CPU generator's state is not a device's: its streams go on.
    "torch.set_rng_state leaves the devices' streams alone":
        ["torch.manual_seed(3)", "saved = torch.get_rng_state()", "torch.manual_seed(7)",
         (0, "7a"), "torch.set_rng_state(saved)", (0, "7b"), (1, "7a")],
    "torch.default_generator.manual_seed leaves the devices' streams alone":
        ["torch.manual_seed(7)", (1, "7a"), "torch.default_generator.manual_seed(3)", (1, "7b"),
         (0, "7a")],
    "leaving fork_rng(devices=[]) leaves the devices' streams alone":
        ["torch.manual_seed(7)", (0, "7a"), "enter(torch.random.fork_rng(devices=[]))",
         "torch.manual_seed(9)", (0, "9a"), "leave()", (0, "9b"), (1, "9a")],
    # A seed PyTorch's generators refuse is never applied; a later seeding
    # call that overrides it mends the devices.
    "an every-device seed of 2**64 is refused until a later seeding":
        ["torch.manual_seed(7)", "torch.cuda.manual_seed_all(2**64)",
         (0, Refused("torch.cuda.manual_seed_all(18446744073709551616)")),
         (1, Refused("torch.cuda.manual_seed_all(18446744073709551616)")),
         "torch.manual_seed(9)", (1, "9a"), (0, "9a")],
    "a device-0 seed below -2**63 is refused until a later seeding":
        ["torch.manual_seed(7)", "torch.cuda.manual_seed(-2**63 - 1)",
         (0, Refused("torch.cuda.manual_seed(-9223372036854775809)")),
         "torch.cuda.manual_seed(9)", (0, "9a")],
    "a refused device-0 seed that an every-device seed overrides":
        ["torch.cuda.manual_seed(2**64)", "torch.cuda.manual_seed_all(9)", (0, "9a")],
}
# Negative seeds are seeds modulo 2**64, each call's; neighbours differ.
for call in ("torch.manual_seed", "torch.cuda.manual_seed_all", "torch.cuda.manual_seed"):
    GENERATOR_ROWS[f"{call} takes a seed modulo 2**64"] = [
        f"{call}(2**64 - 5)", (0, "-5a"), f"{call}(-5)", (0, "-5a"),
        f"{call}(-6)", (0, "-6a"), f"{call}(2**64 - 6)", (0, "-6a"),
        f"{call}(-2**63)", (0, "2**63a"), f"{call}(2**63)", (0, "2**63a"),
        f"{call}(2**64 - 1)", (0, "-1a"), f"{call}(-1)", (0, "-1a")]


def dropout_mask(hip, device):
    """vandrip's dropout mask of one forward on `device` (made current)."""
    import vandrip

    f, g = torch.ones(2, 5, 8), torch.ones(2, 4, 8)
    lengths = [torch.tensor([5, 3], dtype=torch.int32), torch.tensor([4, 2], dtype=torch.int32)]
    offsets = torch.empty(0, dtype=torch.int64)
    if device:
        for t in (f, g, *lengths, offsets):
            hip.place_on_device(t, device)
    hip.set_device(device)
    try:
        return vandrip.forward(f, g, *lengths, offsets, 0, 1, False, False, True, 0.5, 2)[1]
    finally:
        hip.set_device(0)


def softmax_dropout_on(hip, device):
    """zenvoli's softmax dropout on tensors of `device`, device 0 current."""
    import zenvoli

    scores, pad = torch.ones(4, 5, 5).half(), torch.zeros(2, 5, dtype=torch.uint8)
    for t in (scores, pad):
        hip.place_on_device(t, device)
    zenvoli.mask_softmax_dropout_forward(True, True, 2, scores, pad, 0.5)


def generator_references(hip):
    """Device 0's masks after seeding 7 and 9 (two each)."""
    refs = {}
    for seed in (7, 9):
        torch.manual_seed(seed)
        refs[f"{seed}a"], refs[f"{seed}b"] = dropout_mask(hip, 0), dropout_mask(hip, 0)
    masks = list(refs.values())
    assert all(not torch.equal(a, b) for i, a in enumerate(masks) for b in masks[i + 1:])
    return refs


def refused_dropout(hip, device, refused):
    """What went wrong with a dropout call on `device` that must be refused."""
    hip.clear_launch_log()
    error = None
    try:
        dropout_mask(hip, device)
    except RuntimeError as e:
        error = str(e)
    launches = [r["kernel"] for r in hip.launch_log()]
    expected = f"{refused.call}: the seed lies outside [-2**63, 2**64)"
    problems = []
    if error is None:
        problems.append(f"device {device}'s dropout did not raise")
    elif expected not in error:
        problems.append(f"device {device}'s dropout raised {error!r}, not {expected!r}")
    if launches:
        problems.append(f"device {device}'s refused dropout launched {launches}")
    return problems


def run_generator_row(hip, steps, refs):
    problems, seen = [], {}
    with contextlib.ExitStack() as entered:
        space = {"torch": torch, "softmax_dropout_on": lambda d: softmax_dropout_on(hip, d),
                 "enter": entered.enter_context, "leave": entered.close}
        for step in steps:
            if isinstance(step, str):
                exec(step, space)
                continue
            device, name = step
            if isinstance(name, Refused):
                problems += refused_dropout(hip, device, name)
                continue
            mask = dropout_mask(hip, device)
            if name is None:
                continue
            named = {**refs, **seen}
            drawn = [k for k, v in named.items() if torch.equal(mask, v)]
            if name not in named:
                seen[name] = mask
                if drawn:
                    problems.append(f"device {device}'s mask {name} is {drawn}'s too")
            elif not torch.equal(mask, named[name]):
                problems.append(f"device {device}'s mask is {drawn or 'none named so far'}, "
                                f"not {name}")
    return "; ".join(problems)


def first_uses(ctx):
    """Whether each device's first mask, in a fresh process whose CPU
    generator alone was seeded, is the first of PyTorch's default seed."""
    import hiphost_testing as hip

    torch.default_generator.manual_seed(3)
    first = {device: dropout_mask(hip, device) for device in (1, 0)}
    torch.cuda.manual_seed_all(torch.Generator().initial_seed())  # a new generator's: the default
    return {device: torch.equal(mask, dropout_mask(hip, device)) for device, mask in first.items()}


def run_tables(ctx):
    import hiphost_testing as hip

    hip.enable_launch_log(True)
    outcome = {}

    def record(key, run):
        try:
            outcome[key] = run()
        except Exception as e:  # a row's own failure is that row's
            outcome[key] = f"{type(e).__name__}: {e}"

    for mixed in (False, True):
        for row in ROWS:
            record((mixed, row.name), lambda: run_row(hip, row, mixed))
    for call in GUARD_FAILURES:
        for row in GUARDING_ROWS:
            record((call, row.name), lambda: run_failing_guard(hip, row, call))
    refs = generator_references(hip)
    for name, steps in GENERATOR_ROWS.items():
        record(("generator", name), lambda: run_generator_row(hip, steps, refs))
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


@pytest.mark.parametrize("call", GUARD_FAILURES)
@pytest.mark.parametrize("row", GUARDING_ROWS, ids=lambda r: r.name)
def test_failing_device_guard(outcomes, row, call):
    assert outcomes[(call, row.name)] == ""


@pytest.mark.parametrize("name", GENERATOR_ROWS)
def test_generator_per_device(outcomes, name):
    assert outcomes[("generator", name)] == ""


def test_first_use_starts_at_the_default_seed():
    try:
        (result,) = harness.run_workers(first_uses, 1, env={"HIPHOST_DEVICE_COUNT": 2}, timeout=120)
    finally:
        harness._sweep_shared_segments(harness._spawned_pids)
    assert result == {1: True, 0: True}
