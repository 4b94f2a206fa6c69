"""Transducer joint (`vandrip`), dense forward and backward, against the
same computation written with PyTorch's broadcast add and sums on the same
data.

Batch 8, T 200, U 50, hidden 256, fp32, every position valid (so that both
sides compute the same thing); --quick takes T 50.  The forward uses the
tiled kernel (tile 4), the backward both input gradients from one launch.
"""

import torch

import vandrip
from harness import Pair, device, register

B, T, U, HIDDEN = 8, 200, 50, 256
QUICK_T = 50


def make_data(max_t):
    gen = torch.Generator().manual_seed(0)
    f = torch.randn(B, max_t, HIDDEN, generator=gen).to(device())
    g = torch.randn(B, U, HIDDEN, generator=gen).to(device())
    grad = torch.randn(B, max_t, U, HIDDEN, generator=gen).to(device())
    f_len = torch.full((B,), max_t, dtype=torch.int32, device=device())
    g_len = torch.full((B,), U, dtype=torch.int32, device=device())
    return f, g, grad, f_len, g_len


@register("vandrip", f"joint forward B {B} T {T} U {U} H {HIDDEN}")
def joint_forward(quick):
    max_t = QUICK_T if quick else T
    f, g, _, f_len, g_len = make_data(max_t)
    offsets = torch.empty(0, dtype=torch.int64, device=device())

    def ours():
        return vandrip.forward(f, g, f_len, g_len, offsets, 0, 1, False, False, False, 0.0, 4)[0]

    return Pair(ours=ours, torch=lambda: f[:, :, None, :] + g[:, None, :, :],
                check=lambda a, b: torch.testing.assert_close(a, b, rtol=0, atol=0),
                bytes=B * max_t * U * HIDDEN * 4, note="broadcast add")


@register("vandrip", f"joint backward B {B} T {T} U {U} H {HIDDEN}")
def joint_backward(quick):
    max_t = QUICK_T if quick else T
    _, _, grad, f_len, g_len = make_data(max_t)
    offsets = torch.empty(0, dtype=torch.int64, device=device())

    def ours():
        return vandrip.backward([grad], f_len, g_len, offsets, max_t, U, False, 1.0)

    def check(got, expected):
        for a, b in zip(got, expected):
            torch.testing.assert_close(a, b, rtol=1e-4, atol=1e-4)

    return Pair(ours=ours, torch=lambda: (grad.sum(2), grad.sum(1)), check=check,
                bytes=2 * grad.numel() * 4, note="two sums")
