"""Explicit-mask scaled softmax (`fennox.forward`, `fennox.backward`) against
a mask fill and torch.softmax with autograd (see scaled_softmax_cases.py).
The mask is a padding mask, one plane per sequence, that masks the last
quarter of the keys."""

import torch

import fennox
from scaled_softmax_cases import SCALE, register_cases

MASKED = -10000.0


def setup(x, dy):
    batches, _, seq, _ = x.shape
    padding = (torch.arange(seq, device=x.device) >= seq - seq // 4).expand(batches, 1, seq, seq)
    mask = padding.to(torch.uint8).contiguous()
    return (lambda: fennox.forward(x, mask, SCALE),
            lambda y, grad: fennox.backward(grad, y, SCALE),
            mask.bool(), MASKED, x, dy)


register_cases("fennox", setup)
