"""Calls of the `tuvo` batch-norm entry points and their float64 references.

`BnState` holds the per-channel tensors, the counter area and the generation
counter of one batch-norm layer; `train`, `backward` and `infer` call the
module with them.  `reference` runs torch.nn.functional.batch_norm in float64
with autograd on the same NHWC data.
"""

import torch
import torch.nn.functional as F

import tuvo

EPS = 1e-5
MOMENTUM = 0.1


def nhwc(n, h, w, c, seed=0, scale=1.0, shift=0.0):
    g = torch.Generator().manual_seed(seed)
    return (torch.randn(n, h, w, c, generator=g) * scale + shift).half()


class BnState:
    """Per-channel tensors, ret_cta and the generation counter of one layer."""

    def __init__(self, c, m=None, seed=1):
        g = torch.Generator().manual_seed(seed)
        self.c = c
        self.scale = torch.rand(c, generator=g) + 0.5
        self.bias = torch.randn(c, generator=g) * 0.5
        self.running_mean = torch.randn(c, generator=g) * 0.1
        self.running_var = torch.rand(c, generator=g) + 0.5
        self.batch_mean = torch.full((c,), float("nan"))
        self.batch_inv_var = torch.full((c,), float("nan"))
        self.ret_cta = torch.zeros(8192, dtype=torch.uint8)
        self.generation = torch.zeros(1, dtype=torch.int32)
        self.relu_mask = None
        if m is not None:
            self.relu_mask = torch.zeros(mask_words(m, c), dtype=torch.int64)


def mask_words(m, c):
    return ((2 * m + 6) & ~7) * ((c + 127) // 128)


def buffers(exchange):
    """own_buffer and the three peer buffers (None for a group of one)."""
    if exchange is None:
        return (None, None, None, None)
    return tuple(exchange)


def train(s, x, relu=False, z=None, group_size=1, exchange=None, occupancy=2, max_grid_x=64,
          cooperative=True, momentum=MOMENTUM, eps=EPS):
    own, p1, p2, p3 = buffers(exchange)
    if z is None:
        return tuvo.bn_fwd_nhwc(x, s.scale, s.bias, s.running_mean, s.running_var, s.batch_mean,
                                s.batch_inv_var, s.ret_cta, momentum, eps, relu, own, p1, p2, p3,
                                group_size, s.generation, occupancy, max_grid_x, cooperative)
    return tuvo.bn_addrelu_fwd_nhwc(x, z, s.scale, s.bias, s.running_mean, s.running_var,
                                    s.batch_mean, s.batch_inv_var, s.relu_mask, s.ret_cta,
                                    momentum, eps, own, p1, p2, p3, group_size, s.generation,
                                    occupancy, max_grid_x, cooperative)


def backward(s, x, dy, relu=False, add_relu=False, group_size=1, exchange=None, occupancy=2,
             max_grid_x=64, cooperative=True, momentum=MOMENTUM, eps=EPS):
    own, p1, p2, p3 = buffers(exchange)
    if not add_relu:
        return tuvo.bn_bwd_nhwc(x, dy, s.scale, s.bias, s.running_mean, s.running_var,
                                s.batch_mean, s.batch_inv_var, s.ret_cta, momentum, eps, relu,
                                own, p1, p2, p3, group_size, s.generation, occupancy, max_grid_x,
                                cooperative)
    return tuvo.bn_addrelu_bwd_nhwc(x, dy, s.scale, s.bias, s.running_mean, s.running_var,
                                    s.batch_mean, s.batch_inv_var, s.relu_mask, s.ret_cta,
                                    momentum, eps, own, p1, p2, p3, group_size, s.generation,
                                    occupancy, max_grid_x, cooperative)


def infer(s, x, relu=False, z=None, group_size=1, eps=EPS):
    if z is None:
        return tuvo.bn_fwd_eval_nhwc(x, s.scale, s.bias, s.running_mean, s.running_var,
                                     s.ret_cta, group_size, MOMENTUM, eps, relu)
    return tuvo.bn_addrelu_fwd_eval_nhwc(x, z, s.scale, s.bias, s.running_mean, s.running_var,
                                         s.ret_cta, group_size, MOMENTUM, eps)


def as_nchw(t):
    """An NHWC-contiguous (N, H, W, C) tensor as an (N, C, H, W) view."""
    return t.permute(0, 3, 1, 2)


def reference(x, scale, bias, running_mean, running_var, dy=None, z=None, relu=False,
              momentum=MOMENTUM, eps=EPS):
    """float64 batch norm (training) with autograd over the NHWC tensors x, z, dy
    of sizes (N, H, W, C).  Returns a dict of NHWC outputs and per-channel
    float64 values."""
    xd = as_nchw(x.double()).detach().requires_grad_()
    sd = scale.double().detach().requires_grad_()
    bd = bias.double().detach().requires_grad_()
    rm = running_mean.double().clone()
    rv = running_var.double().clone()
    out = F.batch_norm(xd, rm, rv, sd, bd, training=True, momentum=momentum, eps=eps)
    zd = None
    if z is not None:
        zd = as_nchw(z.double()).detach().requires_grad_()
        out = torch.relu(out + zd)
    elif relu:
        out = torch.relu(out)
    dims = (0, 2, 3)
    res = {
        "y": out.detach().permute(0, 2, 3, 1),
        "mean": xd.detach().mean(dims),
        "inv_std": 1.0 / torch.sqrt(xd.detach().var(dims, unbiased=False) + eps),
        "running_mean": rm,
        "running_var": rv,
    }
    if dy is not None:
        out.backward(as_nchw(dy.double()))
        res["dx"] = xd.grad.permute(0, 2, 3, 1)
        res["dscale"] = sd.grad
        res["dbias"] = bd.grad
        if zd is not None:
            res["dz"] = zd.grad.permute(0, 2, 3, 1)
    return res


def inference_reference(x, scale, bias, running_mean, running_var, z=None, relu=False, eps=EPS):
    xd = as_nchw(x.double())
    out = F.batch_norm(xd, running_mean.double(), running_var.double(), scale.double(),
                       bias.double(), training=False, eps=eps)
    if z is not None:
        out = torch.relu(out + as_nchw(z.double()))
    elif relu:
        out = torch.relu(out)
    return out.permute(0, 2, 3, 1)


def close(actual, expected, atol, rtol):
    actual = actual.double()
    expected = expected.double()
    torch.testing.assert_close(actual, expected, atol=atol, rtol=rtol)


# Tolerances: fp16 outputs of values of a few units; fp32 statistics.
Y_TOL = dict(atol=1e-2, rtol=1e-2)
STAT_TOL = dict(atol=1e-5, rtol=1e-4)
GRAD_TOL = dict(atol=2e-2, rtol=2e-2)
WGRAD_TOL = dict(atol=1e-3, rtol=1e-3)
