"""Layer norm of compiled widths (`pallucor`): ln_fwd followed by ln_bwd
against torch.nn.functional.layer_norm with autograd (forward, then the
backward of input, gamma and beta) on the same data, at 8192 x 1024 (a row
per warp, plain launches) and 2048 x 16384 (rows shared by 2 CTAs forward and
4 backward, cooperative launches); the forward alone beside them.  --quick
takes a quarter of the rows.

fp32 weights and input, and fp16 weights and input, for which PyTorch (its
CPU layer norm has no fp16 kernel) computes in fp32 on the same values in the
host build.

Host build: the emulated device has 8 multiprocessors during our calls.
Every CTA of a cooperative launch runs on an OS thread of its own with its
threads' fiber stacks mapped, and the persistent grids of the default 60
multiprocessors (1200 CTAs at 16384) exceed a process's memory-mapping
limit.
"""

import functools

import torch

import pallucor
from harness import Pair, device, register

try:
    import hiphost_testing
except ImportError:  # a GPU build: the real device
    hiphost_testing = None

EMULATED_CUS = 8
EPS = 1e-5
DTYPES = {"fp32": torch.float32, "fp16": torch.float16}


def on_emulated_device(fn):
    if hiphost_testing is None:
        return fn

    def call():
        hiphost_testing.set_device_property("multiProcessorCount", EMULATED_CUS)
        try:
            return fn()
        finally:
            hiphost_testing.reset_device_properties()

    return call


def layer_norm_case(rows, hidden, dtype_name, with_backward, quick):
    rows = rows // 4 if quick else rows
    dtype = DTYPES[dtype_name]
    gen = torch.Generator().manual_seed(0)

    def values(*shape, scale=1.0, shift=0.0):
        return (shift + scale * torch.randn(shape, generator=gen)).to(dtype=dtype,
                                                                        device=device())

    x, dz = values(rows, hidden, shift=0.5), values(rows, hidden)
    gamma, beta = values(hidden, scale=0.1, shift=1.0), values(hidden, scale=0.1)
    compute = torch.float32 if device().type == "cpu" else dtype
    leaves = [t.detach().to(compute).requires_grad_() for t in (x, gamma, beta)]
    dz_torch = dz.to(compute)

    def ours():
        z, mu, rsigma = pallucor.ln_fwd(x, gamma, beta, EPS)
        if not with_backward:
            return [z]
        dx, dgamma, dbeta, _, _ = pallucor.ln_bwd(dz, x, mu, rsigma, gamma)
        return [z, dx, dgamma, dbeta]

    def reference():
        if not with_backward:
            with torch.no_grad():
                return [torch.nn.functional.layer_norm(leaves[0], [hidden], leaves[1],
                                                       leaves[2], EPS)]
        for t in leaves:
            t.grad = None
        out = torch.nn.functional.layer_norm(leaves[0], [hidden], leaves[1], leaves[2], EPS)
        out.backward(dz_torch)
        return [out.detach()] + [t.grad for t in leaves]

    def check(ours_result, torch_result):
        tol = 1e-4 if dtype == torch.float32 else 1e-2
        for got, expected in zip(ours_result, torch_result):
            scale = max(1.0, expected.float().abs().max().item())
            torch.testing.assert_close(got.float(), expected.float(), rtol=tol, atol=tol * scale)

    size = torch.finfo(dtype).bits // 8
    # x, z; then dz, x, dx (weights and statistics are small beside them)
    moved = rows * hidden * size * (5 if with_backward else 2)
    return Pair(ours=on_emulated_device(ours), torch=reference, check=check, bytes=moved,
                note="layer_norm + autograd backward" if with_backward else "layer_norm")


for rows, hidden in [(8192, 1024), (2048, 16384)]:
    for dtype_name in DTYPES:
        register("pallucor", f"ln_fwd + ln_bwd {rows} x {hidden} {dtype_name}",
                 functools.partial(layer_norm_case, rows, hidden, dtype_name, True))
    register("pallucor", f"ln_fwd {rows} x {hidden} fp32",
             functools.partial(layer_norm_case, rows, hidden, "fp32", False))
