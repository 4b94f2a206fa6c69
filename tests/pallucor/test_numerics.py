"""Forward and backward of every compiled configuration against float64, with
the launches they queue."""

import pytest
import torch

import pallucor
from tests.pallucor.conftest import SMALL_DEVICE_CUS
from tests.pallucor.configs import (BWD_CONFIGS, FWD_CONFIGS, bwd_config, check_backward,
                                    check_forward, ctas_per_col, fwd_config, make_inputs)

EPS = 1e-5


def run_forward(config, rows, seed=0, epsilon=EPS):
    x, gamma, beta, _ = make_inputs(config, rows, seed)
    z, mu, rsigma = pallucor.ln_fwd(x, gamma, beta, epsilon)
    check_forward(z, mu, rsigma, x, gamma, beta, epsilon)
    return z, mu, rsigma


def run_backward(config, rows, seed=0):
    x, gamma, beta, dz = make_inputs(config, rows, seed)
    # Statistics as the forward pass saves them (fp32).
    xd = x.double()
    mu = xd.mean(1).float()
    rsigma = (1 / torch.sqrt(xd.var(1, unbiased=False) + EPS)).float()
    out = pallucor.ln_bwd(dz, x, mu, rsigma, gamma)
    check_backward(out, dz, x, mu, rsigma, gamma)
    return out


def assert_row_kernel_launch(record, kernel, config):
    """The persistent grid of the row kernel: occupancy x multiprocessors CTAs,
    whole row groups; cooperative exactly when CTAs share rows."""
    cpc = ctas_per_col(config, SMALL_DEVICE_CUS)
    assert record["kernel"].startswith(f"layer_norm::{kernel}<layer_norm::Kernel_traits<")
    assert record["grid"] == (cpc * config.row_ctas, 1, 1)
    assert record["block"] == (config.threads, 1, 1)
    assert record["shared_bytes"] == config.shared_bytes
    assert record["cooperative"] == (config.row_ctas > 1)
    assert record["status"] == 0


# Every configuration with few rows (the backward's finalize alone runs
# hidden_size / 32 CTAs of 1024 threads, whatever the row count).
@pytest.mark.parametrize("config", FWD_CONFIGS, ids=repr)
def test_forward_every_configuration(config, launch_log):
    run_forward(config, rows=3)
    (record,) = launch_log.records()
    assert_row_kernel_launch(record, "ln_fwd_kernel", config)


@pytest.mark.parametrize("config", BWD_CONFIGS, ids=repr)
def test_backward_every_configuration(config, launch_log):
    dx, dgamma, dbeta, dgamma_part, dbeta_part = run_backward(config, rows=3)
    rows_of_parts = ctas_per_col(config, SMALL_DEVICE_CUS)
    assert dgamma_part.shape == dbeta_part.shape == (rows_of_parts, config.hidden)
    main, finalize = launch_log.records()
    assert_row_kernel_launch(main, "ln_bwd_kernel", config)
    assert finalize["kernel"].startswith(
        "layer_norm::ln_bwd_finalize_kernel<layer_norm::Kernel_traits_finalize<")
    assert finalize["grid"] == (config.hidden // 32, 1, 1)
    assert finalize["block"] == (1024, 1, 1)
    assert finalize["shared_bytes"] == 0 and not finalize["cooperative"]
    assert finalize["status"] == 0


def test_plain_and_cooperative_configurations():
    assert sum(c.row_ctas == 1 for c in FWD_CONFIGS) == 35
    assert sum(c.row_ctas > 1 for c in FWD_CONFIGS) == 42
    assert sum(c.row_ctas == 1 for c in BWD_CONFIGS) == 30
    assert sum(c.row_ctas > 1 for c in BWD_CONFIGS) == 48


# More rows than row slots on a sample: every CTA walks several rows, shared
# rows cycle through both workspace halves and both counter directions.
SAMPLE = [("fp32", 768, 301), ("fp16", 768, 203), ("mixed", 1024, 150), ("fp16", 1536, 45),
          ("fp32", 2304, 50), ("mixed", 3840, 30), ("fp16", 6144, 30), ("fp32", 8192, 25),
          ("fp32", 10240, 11), ("mixed", 12800, 13), ("fp16", 25600, 9), ("fp32", 65536, 7)]


@pytest.mark.parametrize("types,hidden,rows", SAMPLE)
def test_forward_many_rows(types, hidden, rows):
    run_forward(fwd_config(hidden, types), rows, seed=1)


@pytest.mark.parametrize("types,hidden,rows", SAMPLE)
def test_backward_many_rows(types, hidden, rows):
    run_backward(bwd_config(hidden, types), rows, seed=1)


# ---- edge cases -----------------------------------------------------------------------


@pytest.mark.parametrize("hidden,types", [(768, "fp16"), (12288, "fp32")])
def test_no_rows_queue_nothing(hidden, types, launch_log):
    c = bwd_config(hidden, types)
    x, gamma, beta, dz = make_inputs(c, 0)
    z, mu, rsigma = pallucor.ln_fwd(x, gamma, beta, EPS)
    assert z.shape == (0, hidden) and z.dtype == c.wtype
    assert mu.shape == rsigma.shape == (0,)
    dx, dgamma, dbeta, dgamma_part, dbeta_part = pallucor.ln_bwd(dz, x, mu, rsigma, gamma)
    assert dx.shape == (0, hidden) and dx.dtype == c.itype
    assert dgamma.dtype == dbeta.dtype == c.wtype
    assert not dgamma.any() and not dbeta.any()
    cpc = ctas_per_col(c, SMALL_DEVICE_CUS)
    assert dgamma_part.shape == dbeta_part.shape == (cpc, hidden)
    assert not dgamma_part.any() and not dbeta_part.any()
    assert launch_log.records() == []


@pytest.mark.parametrize("hidden,types", [(768, "fp32"), (1024, "fp16"), (3072, "mixed"),
                                          (12800, "fp16"), (65536, "fp32")])
def test_rows_of_zeros(hidden, types):
    c = fwd_config(hidden, types)
    x, gamma, beta, _ = make_inputs(c, 3)
    x[1] = 0
    z, mu, rsigma = pallucor.ln_fwd(x, gamma, beta, 0.25)
    # rsqrtf(0.25) is 2 within its error bound (a GPU's need not be exact);
    # z is beta whatever it is, since every centred value is 0.
    assert mu[1] == 0 and abs(rsigma[1].item() - 2) <= 2 * 2.0**-22
    assert torch.equal(z[1], beta)
    z, mu, rsigma = pallucor.ln_fwd(x, gamma, beta, 0.0)
    assert rsigma[1] == float("inf") and z[1].isnan().all()
    assert z[[0, 2]].isfinite().all()


@pytest.mark.parametrize("hidden,types", [(768, "fp32"), (1024, "mixed"), (4096, "fp16"),
                                          (12800, "fp32")])
def test_backward_zero_gradient_rows_and_idle_row_slots(hidden, types):
    c = bwd_config(hidden, types)
    rows = 5  # 768, 1024: a CTA of 4 row slots gets 1 row, the next one 4
    x, gamma, _, dz = make_inputs(c, rows)
    dz[2] = 0
    mu, rsigma = x.double().mean(1).float(), torch.ones(rows)
    dx, dgamma, dbeta, dgamma_part, dbeta_part = pallucor.ln_bwd(dz, x, mu, rsigma, gamma)
    assert not dx[2].any()
    # Row groups beyond the rows write zero partials.
    used = -(-rows // c.warp_rows)
    assert not dgamma_part[used:].any() and not dbeta_part[used:].any()
    check_backward((dx, dgamma, dbeta, dgamma_part, dbeta_part), dz, x, mu, rsigma, gamma)
    dz[:, :] = 0
    dz[2] = 1
    _, dgamma, dbeta, _, _ = pallucor.ln_bwd(dz, x, mu, rsigma, gamma)
    assert torch.equal(dbeta, torch.ones_like(dbeta))
