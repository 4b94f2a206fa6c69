"""NHWC group batch norm (`tuvo`): a training step (forward and backward) of
one GPU against torch.nn.functional.batch_norm with autograd on the same data
in the same run.

(N 32, H 28, W 28, C 256), channels-last fp16, scale and bias fp32.
PyTorch's CPU batch norm has no fp16 kernel, so its side runs on the same
values converted once to fp32 (outside the timing), channels-last too.  Ours
is a cooperative launch of as many blocks as the platform has worker threads
(multi-pass).  --quick takes N = 4.
"""

import functools

import torch
import torch.nn.functional as F

import tuvo
from harness import Pair, device, register

EPS = 1e-5
MOMENTUM = 0.1


def training_step(n, h, w, c, quick):
    n = 4 if quick else n
    gen = torch.Generator().manual_seed(0)
    x = (torch.randn(n, c, h, w, generator=gen) * 2 + 0.5).half().to(
        device=device(), memory_format=torch.channels_last)
    dy = torch.randn(n, c, h, w, generator=gen).half().to(
        device=device(), memory_format=torch.channels_last)
    scale = (torch.rand(c, generator=gen) + 0.5).to(device())
    bias = torch.randn(c, generator=gen).to(device())
    running = [torch.zeros(c, device=device()), torch.ones(c, device=device())]
    saved = [torch.empty(c, device=device()), torch.empty(c, device=device())]
    ret_cta = torch.zeros(8192, dtype=torch.uint8, device=device())
    generation = torch.zeros(1, dtype=torch.int32)
    try:
        import hiphost_testing
        max_grid_x = hiphost_testing.worker_count()
    except ImportError:
        max_grid_x = 120
    occupancy = tuvo.bn_fwd_nhwc_occupancy()

    def ours():
        y = tuvo.bn_fwd_nhwc(x, scale, bias, running[0], running[1], saved[0], saved[1], ret_cta,
                             MOMENTUM, EPS, False, None, None, None, None, 1, generation,
                             occupancy, max_grid_x, True)
        dx, dscale, dbias = tuvo.bn_bwd_nhwc(x, dy, scale, bias, running[0], running[1], saved[0],
                                             saved[1], ret_cta, MOMENTUM, EPS, False, None, None,
                                             None, None, 1, generation, occupancy, max_grid_x,
                                             True)
        return y, dx, dscale, dbias

    xf = x.float().contiguous(memory_format=torch.channels_last)
    dyf = dy.float().contiguous(memory_format=torch.channels_last)
    torch_running = [torch.zeros(c, device=device()), torch.ones(c, device=device())]

    def reference():
        xr = xf.detach().requires_grad_()
        sr = scale.detach().requires_grad_()
        br = bias.detach().requires_grad_()
        y = F.batch_norm(xr, torch_running[0], torch_running[1], sr, br, training=True,
                         momentum=MOMENTUM, eps=EPS)
        y.backward(dyf)
        return y, xr.grad, sr.grad, br.grad

    def check(got, expected):
        for a, b, tol in zip(got, expected, (2e-2, 2e-2, 1e-1, 1e-1)):
            torch.testing.assert_close(a.float(), b.float(), rtol=tol, atol=tol)

    # x read twice and dy once, y and dx written (fp16)
    return Pair(ours=ours, torch=reference, check=check, bytes=5 * x.numel() * 2,
                note="F.batch_norm fwd+bwd in fp32 (no fp16 CPU kernel)")


register("tuvo", "training fwd+bwd 32x28x28x256 fp16",
         functools.partial(training_step, 32, 28, 28, 256))
