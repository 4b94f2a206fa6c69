import pytest

import hiphost_testing as hip

# Kernels run on the CPU here: a device of few multiprocessors keeps the
# persistent grids (occupancy x multiprocessors CTAs) small.
SMALL_DEVICE_CUS = 2


@pytest.fixture(autouse=True)
def small_device(device_properties):
    device_properties.set("multiProcessorCount", SMALL_DEVICE_CUS)
    return device_properties
