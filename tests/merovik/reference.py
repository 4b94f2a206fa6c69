"""Independent references for the merovik tests: Adam in float64 and the e5m2 rule."""

import math

import numpy as np
import torch


def f32(x):
    """A Python float as the module receives it (a C float)."""
    return float(np.float32(x))


class AdamArgs:
    """Scalar arguments of one Adam step, in the order of the Python functions."""

    def __init__(self, lr=0.05, beta1=0.9, beta2=0.999, eps=1e-8, grad_scale=4.0, step=3,
                 mode=0, bias_correction=1, decay=0.0):
        self.lr, self.beta1, self.beta2, self.eps = lr, beta1, beta2, eps
        self.grad_scale, self.step, self.mode = grad_scale, step, mode
        self.bias_correction, self.decay = bias_correction, decay

    def scalars(self):
        return (self.lr, self.beta1, self.beta2, self.eps, self.grad_scale, self.step, self.mode,
                self.bias_correction, self.decay)

    def step_size(self):
        lr, b1, b2 = f32(self.lr), f32(self.beta1), f32(self.beta2)
        if self.bias_correction != 1:
            return lr
        return lr * math.sqrt(1 - b2 ** self.step) / (1 - b1 ** self.step)


def adam_reference(p, m, v, g, a):
    """One Adam step in float64: returns (p, m, v)."""
    p, m, v, g = (t.double() for t in (p, m, v, g))
    b1, b2, eps = f32(a.beta1), f32(a.beta2), f32(a.eps)
    sg = g / f32(a.grad_scale)
    m = b1 * m + (1 - b1) * sg
    v = b2 * v + (1 - b2) * sg * sg
    denom = torch.sqrt(v + eps) if a.mode == 0 else torch.sqrt(v) + eps
    p = p - a.step_size() * (m / denom + f32(a.decay) * p)
    return p, m, v


def e5m2_from_float(x):
    """The e5m2 byte of each value of a float32/float16 array: x + s/8 (s = x with its
    fraction cleared) rounded once to binary16, high byte kept.  The sum is exact in
    float64, and numpy rounds float64 to binary16 correctly."""
    x32 = np.asarray(x, dtype=np.float32)
    s = (x32.view(np.uint32) & np.uint32(0xFF800000)).view(np.float32).astype(np.float64)
    with np.errstate(invalid="ignore", over="ignore"):
        y = (x32.astype(np.float64) + s * 0.125).astype(np.float16)
    return (y.view(np.uint16) >> 8).astype(np.uint8)


def e5m2_to_float(b):
    """The value of each e5m2 byte: the high byte of a binary16 encoding."""
    return (np.asarray(b, dtype=np.uint16) << 8).view(np.float16).astype(np.float32)


def bits(t):
    """The raw encoding of a tensor's elements as Python ints."""
    view = {torch.float32: torch.int32, torch.float16: torch.int16, torch.bfloat16: torch.int16,
            torch.float64: torch.int64, torch.uint8: torch.uint8}[t.dtype]
    mask = (1 << (8 * t.element_size())) - 1
    return [x & mask for x in t.view(view).tolist()]
