"""Fixtures shared by every module's tests.

The host platform layer's test hooks come from the test-only module
`hiphost_testing` (built into build/python beside the operator modules):

    def test_one_launch(launch_log):
        merovik.adam(...)
        (record,) = launch_log.records()
        assert record["kernel"].startswith("adam_kernel") and record["block"] == (512, 1, 1)

    def test_small_device(device_properties):
        device_properties.set("multiProcessorCount", 4)
        ...                     # restored after the test

    def test_launch_failure(faults):
        faults.fail_next_launch(faults.hipErrorInvalidValue)   # faults is the hooks module
        ...

    @pytest.mark.parametrize("perturbed", [1, 2, 3], indirect=True)
    def test_order_independent(perturbed): ...

    @pytest.mark.parametrize("schedule", ["descending", "random:5"], indirect=True)
    def test_under_schedule(schedule): ...
    def test_two_ranks(multiprocess):       # tests/multiprocess.py
        values = multiprocess.run_workers(body, 2, args=(...), timeout=60)

Every fixture undoes what it changed, so tests stay independent of order.
"""

import pytest

import hiphost_testing as hip


class LaunchLog:
    """The launches recorded since the fixture started (or `clear()`)."""

    def records(self):
        return hip.launch_log()

    def kernels(self):
        return [r["kernel"] for r in hip.launch_log()]

    def clear(self):
        hip.clear_launch_log()


@pytest.fixture
def launch_log():
    hip.enable_launch_log(True)
    try:
        yield LaunchLog()
    finally:
        hip.enable_launch_log(False)


class DeviceProperties:
    """Overrides fields of hipDeviceProp_t for the current device."""

    def set(self, name, value):
        if not hip.set_device_property(name, int(value)):
            raise KeyError(f"unknown device property {name!r}")

    def reset(self):
        hip.reset_device_properties()


@pytest.fixture
def device_properties():
    try:
        yield DeviceProperties()
    finally:
        hip.reset_device_properties()


@pytest.fixture
def faults():
    """The hooks module, with pending faults and the last error cleared after the test."""
    try:
        yield hip
    finally:
        hip.clear_faults()
        hip.get_last_error()


@pytest.fixture
def schedule(request):
    """Runs the test under a whole-run schedule ("ascending", "descending",
    "random:SEED"; from indirect parametrisation, default "descending"),
    then puts the run's schedule (HIPHOST_SCHEDULE) back."""
    run = hip.schedule()
    name = getattr(request, "param", "descending")
    if not hip.set_schedule(name):
        raise ValueError(f"unknown schedule {name!r}")
    try:
        yield name
    finally:
        hip.set_schedule(run)


@pytest.fixture
def perturbed(request):
    """Runs the test under seeded schedule perturbation (seed from indirect
    parametrisation, default 1)."""
    seed = getattr(request, "param", 1)
    hip.set_schedule_perturbation(seed)
    try:
        yield seed
    finally:
        hip.set_schedule_perturbation(0)


@pytest.fixture
def multiprocess():
    """The multi-process harness (tests/multiprocess.py: run_workers, launch,
    WorkerFailure, capture_output); afterwards removes the shared device-memory
    segments that workers which crashed or were killed left behind."""
    from tests import multiprocess as harness

    try:
        yield harness
    finally:
        harness._sweep_shared_segments(harness._spawned_pids)


@pytest.fixture(autouse=True)
def wave_slot_occupancy():
    """Occupancy from wave slots and shared memory, whether or not the device
    build has measured the kernels' registers (build/device/kernel_resources.tsv),
    so that the tests' expected grids do not depend on which builds have run:
    the tests of register-limited occupancy load the table themselves (the
    fixture's value is its path)."""
    path = hip.kernel_resources_path()
    hip.load_kernel_resources("")
    try:
        yield path
    finally:
        hip.load_kernel_resources(path)
