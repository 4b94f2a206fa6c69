"""The compiled configurations of module pallucor and float64 references.

Type combinations are named by their (weight, input) element types; the
output type is the weight type and the compute type fp32 throughout.
"""

import torch

FP32 = (torch.float32, torch.float32)
FP16 = (torch.float16, torch.float16)
MIXED = (torch.float16, torch.float32)  # fp16 weights, fp32 input
TYPES = {"fp32": FP32, "fp16": FP16, "mixed": MIXED}
TYPE_KEYS = {"fp32": 0xAA, "fp16": 0x80, "mixed": 0x88}
BYTES = {torch.float32: 4, torch.float16: 2}

# hidden: (warp_rows, warp_cols), then (row_ctas, load_bytes) per type
# combination; None where nothing is compiled.
FWD = {
    768: ((4, 1), (1, 16), (1, 16), (1, 16)),
    1024: ((4, 1), (1, 16), (1, 16), (1, 16)),
    1536: ((4, 1), (1, 16), (1, 16), (1, 16)),
    2048: ((4, 1), (1, 16), (1, 16), (1, 16)),
    2304: ((4, 1), (1, 16), (1, 16), (1, 16)),
    3072: ((1, 4), (1, 16), (1, 16), (1, 16)),
    3840: ((1, 4), (1, 4), (1, 4), (1, 4)),
    4096: ((1, 4), (1, 16), (1, 16), (1, 16)),
    5120: ((1, 4), (1, 16), (1, 16), (1, 16)),
    6144: ((1, 4), (1, 16), (1, 16), (1, 16)),
    8192: ((1, 4), (1, 16), (1, 16), (1, 16)),
    10240: ((1, 4), (2, 16), (1, 16), (1, 16)),
    12288: ((1, 4), (2, 16), (2, 16), (2, 16)),
    12800: ((1, 4), (2, 4), (2, 4), (2, 4)),
    14336: ((1, 4), (2, 16), (2, 16), (2, 16)),
    15360: ((1, 4), (2, 8), (2, 8), (2, 8)),
    16384: ((1, 4), (2, 16), (2, 16), None),
    18432: ((1, 4), (4, 16), (2, 16), (2, 16)),
    20480: ((1, 4), (2, 16), (2, 16), (2, 16)),
    24576: ((1, 4), (4, 16), (2, 16), (2, 16)),
    25600: ((1, 4), (4, 4), (2, 8), (4, 4)),
    30720: ((1, 4), (4, 4), (4, 4), (4, 4)),
    32768: ((1, 4), (4, 16), (4, 16), (4, 16)),
    40960: ((1, 4), (4, 16), (4, 16), (4, 16)),
    49152: ((1, 4), (8, 16), (4, 16), (4, 16)),
    65536: ((1, 4), (8, 16), (8, 16), (8, 16)),
}

# hidden: row_ctas, warp_rows, warp_cols (the same for every type combination).
BWD = {
    768: (1, 4, 1), 1024: (1, 4, 1), 1536: (1, 1, 4), 2048: (1, 1, 4), 2304: (1, 1, 4),
    3072: (1, 1, 4), 3840: (1, 1, 4), 4096: (1, 1, 4), 5120: (1, 1, 4), 6144: (1, 1, 8),
    8192: (2, 1, 4), 10240: (2, 1, 4), 12288: (4, 1, 4), 12800: (5, 1, 4), 14336: (4, 1, 4),
    15360: (4, 1, 4), 16384: (4, 1, 4), 18432: (4, 1, 4), 20480: (4, 1, 4), 24576: (4, 1, 8),
    25600: (5, 1, 4), 30720: (4, 1, 8), 32768: (4, 1, 8), 40960: (4, 1, 8), 49152: (8, 1, 8),
    65536: (8, 1, 8),
}

WIDTHS = sorted(BWD)


class FwdConfig:
    def __init__(self, hidden, types, warps, row_ctas, load_bytes):
        self.hidden, self.types = hidden, types
        self.wtype, self.itype = TYPES[types]
        self.warp_rows, self.warp_cols = warps
        self.row_ctas, self.load_bytes = row_ctas, load_bytes
        self.threads = 32 * self.warp_rows * self.warp_cols
        self.shared_bytes = 16 * self.warp_cols if self.warp_cols > 1 else 0
        self.key = TYPE_KEYS[types] << 32 | hidden

    def __repr__(self):
        return f"fwd-{self.hidden}-{self.types}"


class BwdConfig:
    def __init__(self, hidden, types):
        self.hidden, self.types = hidden, types
        self.wtype, self.itype = TYPES[types]
        self.row_ctas, self.warp_rows, self.warp_cols = BWD[hidden]
        self.threads = 32 * self.warp_rows * self.warp_cols
        exchange = 16 * self.warp_cols if self.warp_cols > 1 else 0
        staging = 4 * self.warp_rows * hidden if self.row_ctas == 1 else 0
        self.shared_bytes = staging + exchange
        self.key = TYPE_KEYS[types] << 32 | hidden

    def __repr__(self):
        return f"bwd-{self.hidden}-{self.types}"


FWD_CONFIGS = [
    FwdConfig(h, t, FWD[h][0], *cell)
    for h in WIDTHS
    for t, cell in zip(TYPES, FWD[h][1:])
    if cell is not None
]
BWD_CONFIGS = [BwdConfig(h, t) for h in WIDTHS for t in TYPES]


def fwd_config(hidden, types):
    return next(c for c in FWD_CONFIGS if c.hidden == hidden and c.types == types)


def bwd_config(hidden, types):
    return next(c for c in BWD_CONFIGS if c.hidden == hidden and c.types == types)


def blocks_per_cu(threads, shared_bytes, wave_slots=32, lds=64 * 1024):
    """The platform's occupancy rule without register figures: the 32 waves
    (4 SIMDs of 8) and the LDS of one multiprocessor."""
    blocks = wave_slots // ((threads + 63) // 64)
    if shared_bytes:
        blocks = min(blocks, lds // shared_bytes)
    return blocks


def ctas_per_col(config, cus):
    return blocks_per_cu(config.threads, config.shared_bytes) * cus // config.row_ctas


# ---- data and float64 references ------------------------------------------------


def make_inputs(config, rows, seed=0):
    """x with a per-row offset and scale (so mean and variance matter), and
    weights around 1 and 0."""
    g = torch.Generator().manual_seed(seed)
    h = config.hidden
    x = torch.randn(rows, h, generator=g) * (1 + torch.rand(rows, 1, generator=g) * 3)
    x += torch.randn(rows, 1, generator=g) * 2
    gamma = 1 + 0.5 * torch.randn(h, generator=g)
    beta = 0.5 * torch.randn(h, generator=g)
    dz = torch.randn(rows, h, generator=g)
    return (x.to(config.itype), gamma.to(config.wtype), beta.to(config.wtype),
            dz.to(config.wtype))


def ref_forward(x, gamma, beta, epsilon):
    xd = x.double()
    mu = xd.mean(1)
    var = ((xd - mu[:, None]) ** 2).mean(1)
    rs = 1 / torch.sqrt(var + epsilon)
    y = (xd - mu[:, None]) * rs[:, None]
    return y * gamma.double() + beta.double(), mu, rs, y


def ref_backward(dz, x, mu, rsigma, gamma):
    """Gradients for the given (saved) statistics."""
    y = (x.double() - mu.double()[:, None]) * rsigma.double()[:, None]
    dzd = dz.double()
    dy = dzd * gamma.double()
    dx = rsigma.double()[:, None] * (
        dy - dy.mean(1, keepdim=True) - y * (dy * y).mean(1, keepdim=True))
    return dx, (dzd * y).sum(0), dzd.sum(0)


E32 = 2.0 ** -23  # fp32 unit roundoff
E16 = 2.0 ** -11  # fp16 unit roundoff
ULPS = 64  # fp32 rounding units allowed relative to the size of the summed terms


def assert_within(name, actual, expected, bound):
    err = (actual.double() - expected).abs()
    over = err > bound
    assert not over.any(), (
        f"{name}: {int(over.sum())} elements off, worst error {err.max().item():.3g} "
        f"(bound there {bound.flatten()[err.argmax()].item():.3g})")


def rounding_bound(expected, dtype):
    """The final rounding of a result to `dtype` (fp16 subnormals included)."""
    if dtype == torch.float16:
        return E16 * expected.abs() + 2.0 ** -25
    return E32 * expected.abs()


def check_forward(z, mu, rsigma, x, gamma, beta, epsilon):
    z_ref, mu_ref, rs_ref, y = ref_forward(x, gamma, beta, epsilon)
    assert z.dtype == gamma.dtype and mu.dtype == rsigma.dtype == torch.float32
    mean_abs = x.double().abs().mean(1)
    assert_within("mu", mu, mu_ref, ULPS * E32 * mean_abs)
    assert_within("rsigma", rsigma, rs_ref, ULPS * E32 * rs_ref)
    g = gamma.double().abs()
    # Errors of mu and rsigma, carried into y and scaled by gamma.
    y_err = ULPS * E32 * (y.abs() + (rs_ref * mean_abs)[:, None])
    bound = g * y_err + rounding_bound(z_ref, z.dtype)
    if z.dtype == torch.float16:
        bound += E16 * (g * y.abs())  # y is rounded to fp16 before the fp16 multiply-add
    assert_within("z", z, z_ref, bound)


def check_backward(outputs, dz, x, mu, rsigma, gamma):
    dx, dgamma, dbeta, dgamma_part, dbeta_part = outputs
    dx_ref, dgamma_ref, dbeta_ref = ref_backward(dz, x, mu, rsigma, gamma)
    assert dx.dtype == x.dtype and dgamma.dtype == dbeta.dtype == gamma.dtype
    assert dgamma_part.dtype == dbeta_part.dtype == torch.float32
    y = (x.double() - mu.double()[:, None]) * rsigma.double()[:, None]
    dy = dz.double() * gamma.double()
    rs = rsigma.double()[:, None]
    dx_scale = rs * (dy.abs() + dy.abs().mean(1, keepdim=True)
                     + y.abs() * (dy * y).abs().mean(1, keepdim=True))
    assert_within("dx", dx, dx_ref, ULPS * E32 * dx_scale + rounding_bound(dx_ref, dx.dtype))
    dgamma_scale = (dz.double() * y).abs().sum(0)
    dbeta_scale = dz.double().abs().sum(0)
    assert_within("dgamma", dgamma, dgamma_ref,
                  ULPS * E32 * dgamma_scale + rounding_bound(dgamma_ref, dgamma.dtype))
    assert_within("dbeta", dbeta, dbeta_ref,
                  ULPS * E32 * dbeta_scale + rounding_bound(dbeta_ref, dbeta.dtype))
    # The partials of all row groups add up to the weight gradients.
    for name, part, total, scale in (("dgamma_part", dgamma_part, dgamma, dgamma_scale),
                                     ("dbeta_part", dbeta_part, dbeta, dbeta_scale)):
        summed = part.double().sum(0)
        assert_within(name, total, summed,
                      ULPS * E32 * scale + rounding_bound(summed, total.dtype))
