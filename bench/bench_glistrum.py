"""Causal scaled softmax (`glistrum.forward`, `glistrum.backward`) over the
scores as [batches * heads, seq, seq], against a causal mask fill and
torch.softmax with autograd (see scaled_softmax_cases.py)."""

import torch

import glistrum
from scaled_softmax_cases import SCALE, register_cases


def setup(x, dy):
    x, dy = x.flatten(0, 1), dy.flatten(0, 1)
    seq = x.shape[-1]
    above_diagonal = torch.ones(seq, seq, dtype=torch.bool, device=x.device).triu(1)
    return (lambda: glistrum.forward(x, SCALE),
            lambda y, grad: glistrum.backward(grad, y, SCALE),
            above_diagonal, float("-inf"), x, dy)


register_cases("glistrum", setup)
