"""Results that depend on neither the device size nor the schedule: the row
statistics are reduced in one fixed order whatever the grid, and the weight
gradients in two fixed stages for a given number of row groups."""

import pytest
import torch

import hiphost_testing as hip
import pallucor
from tests.pallucor.configs import bwd_config, check_backward, fwd_config, make_inputs

# Every row layout: a warp per row, 4 or 8 warps per row, 2, 4, 5 or 8 CTAs per row.
FWD_SAMPLE = [(768, "fp16"), (3072, "fp32"), (12800, "mixed"), (18432, "fp32"),
              (65536, "fp16")]
BWD_SAMPLE = [(1024, "fp32"), (6144, "fp16"), (10240, "mixed"), (25600, "fp32"),
              (49152, "fp16")]
ROWS = 13


def forward(hidden, types, seed=0):
    x, gamma, beta, _ = make_inputs(fwd_config(hidden, types), ROWS, seed)
    return pallucor.ln_fwd(x, gamma, beta, 1e-5)


def backward(hidden, types, seed=0):
    x, gamma, _, dz = make_inputs(bwd_config(hidden, types), ROWS, seed)
    mu = x.double().mean(1).float()
    rsigma = (1 / x.double().std(1, unbiased=False)).float()
    return pallucor.ln_bwd(dz, x, mu, rsigma, gamma), (dz, x, mu, rsigma, gamma)


def assert_identical(a, b):
    assert len(a) == len(b)
    for u, v in zip(a, b):
        assert u.shape == v.shape and torch.equal(u, v)


# Devices of 1, 3 and 8 multiprocessors, and 3 of lower occupancy (8 CTAs of
# 128 threads a multiprocessor instead of 16).
DEVICES = [{"multiProcessorCount": 1}, {"multiProcessorCount": 3}, {"multiProcessorCount": 8},
           {"multiProcessorCount": 3, "maxThreadsPerMultiProcessor": 1024}]


def on_device(device_properties, props):
    device_properties.reset()
    for name, value in props.items():
        device_properties.set(name, value)


@pytest.mark.parametrize("hidden,types", FWD_SAMPLE)
def test_forward_independent_of_device_size(hidden, types, device_properties):
    results = []
    for props in DEVICES:
        on_device(device_properties, props)
        results.append(forward(hidden, types))
    results.append(forward(hidden, types))  # repeated on the same device
    for r in results[1:]:
        assert_identical(results[0], r)


@pytest.mark.parametrize("hidden,types", BWD_SAMPLE)
def test_backward_dx_independent_of_device_size(hidden, types, device_properties):
    runs = []
    for props in DEVICES:
        on_device(device_properties, props)
        out, inputs = backward(hidden, types)
        check_backward(out, *inputs)
        # Repeated on the same device: identical, partials included.
        assert_identical(out, backward(hidden, types)[0])
        runs.append(out)
    for out in runs[1:]:
        assert torch.equal(out[0], runs[0][0])
    # The number of row groups, and with it the partials, follows the device.
    assert len({out[3].shape[0] for out in runs}) > 1


# The cooperative exchange under seeded schedule perturbation: CTAs start in a
# shuffled order and their threads interleave at random, with extra yields at
# the atomics and fences of the exchange.  With 13 rows over 2 row groups every
# CTA runs 6 or 7 iterations: both workspace halves, both counters, counting up
# and down.
COOPERATIVE = [("fwd", 12288, "fp32"), ("fwd", 24576, "fp32"), ("fwd", 65536, "mixed"),
               ("bwd", 8192, "fp16"), ("bwd", 12800, "fp32"), ("bwd", 49152, "mixed")]


@pytest.mark.parametrize("direction,hidden,types", COOPERATIVE)
def test_cooperative_exchange_under_schedule_perturbation(direction, hidden, types,
                                                          device_properties, launch_log):
    config = fwd_config(hidden, types) if direction == "fwd" else bwd_config(hidden, types)
    # Room for exactly two row groups: a multiprocessor for each CTA of them.
    device_properties.set("multiProcessorCount", 2 * config.row_ctas)
    device_properties.set("maxThreadsPerMultiProcessor", config.threads)
    if direction == "fwd":
        run = lambda: forward(hidden, types)
    else:
        run = lambda: backward(hidden, types)[0]
    reference = run()
    assert launch_log.records()[0]["grid"] == (2 * config.row_ctas, 1, 1)
    try:
        for seed in (1, 2, 3):
            hip.set_schedule_perturbation(seed)
            assert_identical(reference, run())
    finally:
        hip.set_schedule_perturbation(0)
