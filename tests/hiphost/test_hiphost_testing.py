"""The test-only module's hooks, seen from Python through its own kernel."""

import re

import hiphost_testing as hip
import numpy as np
import pytest


def _vectors(n, seed=0):
    rng = np.random.default_rng(seed)
    a = rng.standard_normal(n, dtype=np.float32)
    b = rng.standard_normal(n, dtype=np.float32)
    return a, b, np.full(n, np.nan, dtype=np.float32)


@pytest.mark.parametrize("n", [0, 1, 255, 256, 257, 100_003])
def test_vector_add_matches_numpy(n):
    a, b, out = _vectors(n)
    hip.vector_add(a, b, out)
    np.testing.assert_array_equal(out, a + b)


@pytest.mark.parametrize("blocks", [1, 7, 1000])
def test_vector_add_on_a_given_grid(blocks, launch_log):
    # 1000 blocks: more than the 391 the elements fill, and beyond residency
    a, b, out = _vectors(100_003)
    hip.vector_add(a, b, out, blocks=blocks)
    np.testing.assert_array_equal(out, a + b)
    (record,) = launch_log.records()
    assert record["grid"] == (blocks, 1, 1)


def test_vector_add_blocks_per_cu_follows_the_device(device_properties):
    device_properties.set("maxThreadsPerMultiProcessor", 1024)
    assert hip.vector_add_blocks_per_cu() == 1024 // 256


def test_vector_add_under_perturbation(perturbed):
    a, b, out = _vectors(40_000, seed=perturbed)
    hip.vector_add(a, b, out)
    np.testing.assert_array_equal(out, a + b)


@pytest.mark.parametrize(
    "bad",
    [
        lambda a, b, out: (a.astype(np.float64), b, out),
        lambda a, b, out: (a, b[:-1], out),
        lambda a, b, out: (a, b, out[::2]),
        lambda a, b, out: (a.reshape(2, -1), b, out),
    ],
    ids=["dtype", "length", "strided", "2-d"],
)
def test_vector_add_rejects_bad_buffers(bad):
    a, b, out = _vectors(64)
    with pytest.raises(ValueError):
        hip.vector_add(*bad(a, b, out))
    assert np.isnan(out).all()


def test_launch_log_records_geometry(launch_log, device_properties):
    device_properties.set("multiProcessorCount", 3)
    a, b, out = _vectors(1 << 20)
    hip.vector_add(a, b, out)
    (record,) = launch_log.records()
    assert "vector_add_kernel" in record["kernel"]
    # one CU's worth of 256-thread blocks per CU (32 waves of 64 lanes, 4 a
    # block), grid-stride beyond that
    per_cu = 8
    assert hip.vector_add_blocks_per_cu() == per_cu
    assert record["grid"] == (3 * per_cu, 1, 1)
    assert record["block"] == (256, 1, 1)
    assert record["shared_bytes"] == 0
    assert record["stream"] == 0
    assert record["cooperative"] is False
    assert record["status"] == hip.hipSuccess
    launch_log.clear()
    assert launch_log.records() == []


def test_unknown_device_property_is_refused(device_properties):
    assert hip.set_device_property("noSuchProperty", 1) is False
    with pytest.raises(KeyError):
        device_properties.set("noSuchProperty", 1)


def test_injected_launch_failure(faults, launch_log):
    faults.fail_next_launch(hip.hipErrorInvalidConfiguration)
    a, b, out = _vectors(1000)
    with pytest.raises(RuntimeError, match=re.escape("HIP error: " + hip.error_string(hip.hipErrorInvalidConfiguration))):
        hip.vector_add(a, b, out)
    assert np.isnan(out).all()
    assert [r["status"] for r in launch_log.records()] == [hip.hipErrorInvalidConfiguration]
    # only the next launch fails
    hip.vector_add(a, b, out)
    np.testing.assert_array_equal(out, a + b)


def test_injected_launch_failure_after_skipped_launches(faults, launch_log):
    faults.fail_next_launch(hip.hipErrorLaunchFailure, skip=2)
    a, b, out = _vectors(16)
    for _ in range(2):
        hip.vector_add(a, b, out)
    with pytest.raises(RuntimeError, match=re.escape(hip.error_string(hip.hipErrorLaunchFailure))):
        hip.vector_add(a, b, out)
    hip.vector_add(a, b, out)
    assert [r["status"] for r in launch_log.records()] == [0, 0, hip.hipErrorLaunchFailure, 0]


def test_injected_call_failure(faults):
    faults.fail_next_call("hipGetDeviceProperties", hip.hipErrorInvalidDevice)
    a, b, out = _vectors(10)
    with pytest.raises(RuntimeError, match=re.escape(hip.error_string(hip.hipErrorInvalidDevice))):
        hip.vector_add(a, b, out)
    assert np.isnan(out).all()


def test_error_names():
    assert hip.error_name(hip.hipErrorInvalidValue) == "hipErrorInvalidValue"
    assert hip.worker_count() >= 1


def test_schedule_setting_round_trips():
    run = hip.schedule()
    try:
        assert hip.set_schedule("descending") is True
        assert hip.schedule() == "descending"
        assert hip.set_schedule("random:12") is True
        assert hip.schedule() == "random:12"
        assert hip.set_schedule("sideways") is False
        assert hip.schedule() == "random:12"
        a, b, out = _vectors(4096)
        hip.vector_add(a, b, out)
        np.testing.assert_array_equal(out, a + b)
    finally:
        assert hip.set_schedule(run)


def test_launch_log_says_where_occupancy_came_from(launch_log):
    a, b, out = _vectors(64)
    hip.vector_add(a, b, out)
    (record,) = launch_log.records()
    assert record["symbol"].startswith("_Z") and "vector_add_kernel" in record["symbol"]
    if record["device_resources"]:
        assert record["resources_note"] == ""
    else:
        assert "device build not run" in record["resources_note"]


def _placement_on_two_devices(ctx):
    import gc

    import torch  # noqa: F401  (before the modules)

    import quillane

    def launch_devices(x):
        hip.enable_launch_log(True)
        quillane.forward(x, (x.size(-1),), 1e-5)
        devices = [r["device"] for r in hip.launch_log()]
        hip.enable_launch_log(False)
        return devices

    seen = {}
    assert hip.current_device() == 0
    base = torch.randn(8, 16)
    seen["never placed"] = launch_devices(base)
    hip.place_on_device(base, 1)
    seen["placed"] = launch_devices(base)
    seen["a view"] = launch_devices(base[2:6])
    seen["current afterwards"] = hip.current_device()
    hip.set_device(1)
    seen["other storage, device 1 current"] = launch_devices(torch.randn(8, 16))
    hip.set_device(0)
    size = base.numel()
    del base
    gc.collect()
    seen["a storage after a placed one died"] = launch_devices(torch.randn(size).view(8, 16))
    errors = []
    for bad in (lambda: hip.place_on_device(torch.randn(2), 2),
                lambda: hip.place_on_device(torch.empty(2, device="meta"), 1),
                lambda: hip.set_device(2)):
        try:
            bad()
            errors.append(None)
        except (RuntimeError, ValueError) as e:
            errors.append(str(e))
    seen["errors"] = errors
    seen["current at the end"] = hip.current_device()
    return seen


def test_tensors_placed_on_a_device_launch_there(multiprocess):
    (seen,) = multiprocess.run_workers(_placement_on_two_devices, 1,
                                       env={"HIPHOST_DEVICE_COUNT": 2}, timeout=120)
    assert seen["never placed"] == [0]
    assert seen["placed"] == [1]
    assert seen["a view"] == [1]
    assert seen["current afterwards"] == 0
    assert seen["other storage, device 1 current"] == [0]
    assert seen["a storage after a placed one died"] == [0]
    no_device_2, meta, set_2 = seen["errors"]
    assert "no device 2" in no_device_2
    assert "not a device tensor" in meta
    assert "invalid device ordinal" in set_2
    assert seen["current at the end"] == 0
