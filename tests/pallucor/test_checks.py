"""Argument checks in their order, failures of the device configuration and of
launches: each raises before anything is written, leaving every tensor
handed in untouched."""

import re

import pytest
import torch

import hiphost_testing as hip
import pallucor
from tests.pallucor.configs import bwd_config, fwd_config, make_inputs


def expected_false(condition):
    return re.escape(f"Expected {condition} to be true, but got false.  (Could this error "
                     "message be improved?  If so, please report an enhancement request to "
                     "PyTorch.)")


def raises_leaving_inputs_untouched(fn, args, match):
    before = [a.clone() if isinstance(a, torch.Tensor) and a.device.type == "cpu" else a
              for a in args]
    with pytest.raises(RuntimeError, match=match):
        fn(*args)
    for a, b in zip(args, before):
        if isinstance(a, torch.Tensor) and a.device.type == "cpu":
            # Bit for bit: inputs made with torch.empty may hold NaN.
            assert torch.equal(a.contiguous().view(torch.uint8), b.contiguous().view(torch.uint8))


META = "meta"
BIG = 2**31

# Each step adds one more violated condition, always earlier in the order of
# the checks than those already broken, and so is the one reported.
# (argument index, new value, reported condition or own text)
FWD_STEPS = [
    (3, -1.0, "epsilon >= 0.f"),
    ((1, 2), (torch.ones(1024), torch.zeros(1024)), "hidden_size == cols"),
    (2, torch.zeros(1, 1024), "gamma.sizes() == beta.sizes()"),
    (0, torch.empty(BIG, 0), "ln_fwd: x of 2147483648 rows and 0 columns; both must be below 2^31"),
    (0, torch.empty(BIG, 0, 1), "sizes.size() == 2"),
    (2, torch.zeros(1, 2048)[:, ::2], "beta.is_contiguous()"),
    (1, torch.ones(2048)[::2], "gamma.is_contiguous()"),
    (0, torch.empty(4, 6, 2).transpose(0, 1), "x.is_contiguous()"),
    (2, torch.empty(1, 2048, device=META)[:, ::2], "beta.is_cuda()"),
    (1, torch.empty(2048, device=META)[::2], "gamma.is_cuda()"),
    (0, torch.empty(4, 6, 2, device=META).transpose(0, 1), "x.is_cuda()"),
    (2, torch.empty(1, 2048, device=META, dtype=torch.float64)[:, ::2],
     "beta.scalar_type() == wtype"),
]

BWD_STEPS = [
    (4, torch.ones(1024), "gamma.numel() == cols"),
    (2, torch.zeros(4, 1), "mu.sizes() == rsigma.sizes()"),
    (2, torch.zeros(5, 1), "mu.numel() == rows"),
    ((0, 1), (torch.empty(BIG, 0), torch.empty(BIG, 0)),
     "ln_bwd: x of 2147483648 rows and 0 columns; both must be below 2^31"),
    (0, torch.empty(3, 0), "dz.sizes() == sizes"),
    (1, torch.empty(BIG, 0, 1), "sizes.size() == 2"),
    (4, torch.ones(2048)[::2], "gamma.is_contiguous()"),
    (3, torch.ones(8)[::2], "rsigma.is_contiguous()"),
    (2, torch.zeros(5, 2)[:, :1], "mu.is_contiguous()"),
    (0, torch.empty(3, 2, 2).transpose(0, 1), "dz.is_contiguous()"),
    (1, torch.empty(4, 6, 2).transpose(0, 1), "x.is_contiguous()"),
    (4, torch.empty(2048, device=META)[::2], "gamma.is_cuda()"),
    (3, torch.empty(8, device=META)[::2], "rsigma.is_cuda()"),
    (2, torch.empty(5, 2, device=META)[:, :1], "mu.is_cuda()"),
    (0, torch.empty(3, 2, 2, device=META).transpose(0, 1), "dz.is_cuda()"),
    (1, torch.empty(4, 6, 2, device=META).transpose(0, 1), "x.is_cuda()"),
    (3, torch.empty(8, device=META, dtype=torch.float64)[::2], "rsigma.dtype() == ctype"),
    (2, torch.empty(5, 2, device=META, dtype=torch.float64)[:, :1], "mu.dtype() == ctype"),
    (0, torch.empty(3, 2, 2, device=META, dtype=torch.float64).transpose(0, 1),
     "dz.dtype() == otype"),
]


def run_steps(fn, args, steps, own_texts):
    args = list(args)
    fn(*args)  # valid to begin with
    for where, value, reported in steps:
        if isinstance(where, tuple):
            for i, v in zip(where, value):
                args[i] = v
        else:
            args[where] = value
        match = "^" + (re.escape(reported) if reported in own_texts else expected_false(reported))
        raises_leaving_inputs_untouched(fn, args, match)


def test_forward_checks_in_order():
    x = torch.randn(4, 768)
    run_steps(pallucor.ln_fwd, (x, torch.ones(768), torch.zeros(768), 1e-5), FWD_STEPS,
              own_texts={FWD_STEPS[3][2]})


def test_backward_checks_in_order():
    x = torch.randn(4, 768)
    run_steps(pallucor.ln_bwd, (torch.randn(4, 768), x, x.mean(1), torch.ones(4),
                                torch.ones(768)), BWD_STEPS, own_texts={BWD_STEPS[3][2]})


def test_columns_beyond_32_bits_do_not_alias_a_registered_width():
    # 2^32 + 768 columns would narrow to the key of width 768.
    x = torch.empty(0, 2**32 + 768)
    with pytest.raises(RuntimeError, match="^ln_bwd: x of 0 rows and 4294968064 columns"):
        pallucor.ln_bwd(x, x, torch.zeros(0), torch.zeros(0), torch.ones(768))
    with pytest.raises(RuntimeError, match="^ln_fwd: x of 0 rows and 4294968064 columns"):
        pallucor.ln_fwd(x, torch.ones(768), torch.zeros(768), 1e-5)


@pytest.mark.parametrize("epsilon,ok", [(0.0, True), (-0.0, True), (float("nan"), False),
                                         (-1e-30, False)])
def test_epsilon(epsilon, ok):
    args = (torch.randn(2, 768), torch.ones(768), torch.zeros(768), epsilon)
    if ok:
        pallucor.ln_fwd(*args)
    else:
        raises_leaving_inputs_untouched(pallucor.ln_fwd, args, expected_false("epsilon >= 0.f"))


def test_weights_of_any_shape_with_hidden_size_elements():
    x = torch.randn(3, 768)
    gamma, beta = torch.randn(768), torch.randn(768)
    z, mu, rs = pallucor.ln_fwd(x, gamma.view(1, 768), beta.view(1, 768), 1e-5)
    assert torch.equal(z, pallucor.ln_fwd(x, gamma, beta, 1e-5)[0])
    with pytest.raises(RuntimeError, match=expected_false("gamma.sizes() == beta.sizes()")):
        pallucor.ln_fwd(x, gamma.view(1, 768), beta, 1e-5)


# ---- a device that cannot hold the persistent grid --------------------------------

# (direction, hidden, types, device properties): occupancy 0, or fewer CTAs on
# the whole device than one shared row needs.
NO_ROOM = [
    ("fwd", 768, "fp32", {"maxThreadsPerMultiProcessor": 64}),  # no CTA of 2 wavefronts
    ("fwd", 65536, "fp32", {"maxThreadsPerMultiProcessor": 256}),  # 2 CTAs, a row needs 8
    ("bwd", 768, "fp16", {"maxSharedMemoryPerMultiProcessor": 8192}),  # 12288 bytes a CTA
    ("bwd", 12800, "mixed", {"maxThreadsPerMultiProcessor": 512}),  # 4 CTAs, a row needs 5
]


@pytest.mark.parametrize("direction,hidden,types,props", NO_ROOM)
def test_no_room_for_the_grid_raises(direction, hidden, types, props, device_properties,
                                     launch_log):
    if direction == "fwd":
        c = fwd_config(hidden, types)
        x, gamma, beta, _ = make_inputs(c, 3)
        fn, args = pallucor.ln_fwd, (x, gamma, beta, 1e-5)
    else:
        c = bwd_config(hidden, types)
        x, gamma, _, dz = make_inputs(c, 3)
        fn, args = pallucor.ln_bwd, (dz, x, torch.zeros(3), torch.ones(3), gamma)
    device_properties.set("multiProcessorCount", 1)
    for name, value in props.items():
        device_properties.set(name, value)
    raises_leaving_inputs_untouched(
        fn, args, f"^ln_{direction}: rows of {hidden} elements do not fit on this device "
        r"\(1 multiprocessors\)")
    assert launch_log.records() == []


# ---- failed launches -------------------------------------------------------------------


@pytest.mark.parametrize("hidden,types", [(768, "fp32"), (12288, "fp16")])
def test_failed_forward_launch_raises(hidden, types, faults, launch_log):
    x, gamma, beta, _ = make_inputs(fwd_config(hidden, types), 3)
    faults.fail_next_launch(hip.hipErrorLaunchFailure)
    raises_leaving_inputs_untouched(pallucor.ln_fwd, (x, gamma, beta, 1e-5),
                                    "^HIP error: " + re.escape(
                                        hip.error_string(hip.hipErrorLaunchFailure)))
    (record,) = launch_log.records()
    assert record["status"] == hip.hipErrorLaunchFailure


@pytest.mark.parametrize("hidden,types", [(768, "fp32"), (10240, "mixed")])
def test_failed_backward_launch_raises_before_the_finalize(hidden, types, faults, launch_log):
    x, gamma, _, dz = make_inputs(bwd_config(hidden, types), 3)
    faults.fail_next_launch(hip.hipErrorLaunchFailure)
    raises_leaving_inputs_untouched(pallucor.ln_bwd, (dz, x, torch.zeros(3), torch.ones(3), gamma),
                                    "^HIP error: ")
    (record,) = launch_log.records()  # the finalize was never queued
    assert record["kernel"].startswith("layer_norm::ln_bwd_kernel<")
    assert record["status"] == hip.hipErrorLaunchFailure


@pytest.mark.parametrize("fn", ["ln_fwd", "ln_bwd"])
def test_failed_occupancy_query_raises(fn, faults, launch_log):
    x = torch.randn(3, 768)
    args = ((x, torch.ones(768), torch.zeros(768), 1e-5) if fn == "ln_fwd" else
            (torch.randn(3, 768), x, torch.zeros(3), torch.ones(3), torch.ones(768)))
    faults.fail_next_call("hipOccupancyMaxActiveBlocksPerMultiprocessor",
                          hip.hipErrorInvalidDeviceFunction)
    raises_leaving_inputs_untouched(getattr(pallucor, fn), args, "^HIP error: ")
    assert launch_log.records() == []
