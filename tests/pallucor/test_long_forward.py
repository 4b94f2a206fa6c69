"""A cooperative forward that runs long under a short watchdog: the CTAs of
a row group exchange partial statistics through counters in memory, and no
CTA ends before the kernel does, yet the launch goes on all along."""

import pytest
import torch

import hiphost_testing as hip
import pallucor
from tests.multiprocess import run_workers
from tests.pallucor.configs import check_forward, fwd_config, make_inputs

EPS = 1e-5


def _forward_under_watchdog(ctx, hidden, rows, cus, watchdog_seconds):
    hip.set_device_property("multiProcessorCount", cus)
    hip.set_watchdog_seconds(watchdog_seconds)
    hip.enable_launch_log(True)
    x, gamma, beta, _ = make_inputs(fwd_config(hidden, "fp32"), rows)
    z, mu, rsigma = pallucor.ln_fwd(x, gamma, beta, EPS)
    # Rows spread over the whole launch (a float64 reference of every row
    # would take gigabytes).
    sample = torch.cat([torch.arange(0, rows, 997), torch.tensor([rows - 1])])
    check_forward(z[sample], mu[sample], rsigma[sample], x[sample], gamma, beta, EPS)
    (record,) = hip.launch_log()
    return record["grid"], record["cooperative"]


def test_a_long_cooperative_forward_runs_to_its_end_under_a_short_watchdog():
    # It shows how the watchdog counts the exchange's progress, whatever the
    # order of threads: once, under the default schedule.
    if hip.schedule() != "ascending":
        pytest.skip("does not depend on the schedule")
    if hip.race_detector():
        pytest.skip("a CTA's pass over its part of a row, every access checked, outlasts so short a watchdog")
    # 10,000 rows of 18,432 on 4 CUs: 16 row groups of 4 CTAs, seconds of
    # work, well past ten times a watchdog of 0.3 s.
    (grid, cooperative), = run_workers(_forward_under_watchdog, 1, args=(18432, 10000, 4, 0.3),
                                       timeout=300)
    assert grid == (64, 1, 1) and cooperative
