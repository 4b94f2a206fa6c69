import pytest

import hiphost_testing as hip

# Kernels run on the CPU here: a device of few multiprocessors keeps the
# persistent grids (occupancy x multiprocessors CTAs) small.
SMALL_DEVICE_CUS = 2


@pytest.fixture(autouse=True)
def small_device(device_properties):
    device_properties.set("multiProcessorCount", SMALL_DEVICE_CUS)
    return device_properties


@pytest.fixture(autouse=True)
def wave_slot_occupancy():
    """Occupancy from wave slots and shared memory (configs.blocks_per_cu),
    whether or not the device build measured the kernels' registers: the
    tests of register-limited occupancy load their own table."""
    path = hip.kernel_resources_path()
    hip.load_kernel_resources("")
    try:
        yield path
    finally:
        hip.load_kernel_resources(path)
