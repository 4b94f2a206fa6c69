"""The fused LAMB step (`hestrel.lamb`) against the same step written with
plain PyTorch tensor ops, on copies of one state.

The parameter list is that of a small transformer encoder: a token
embedding, and per layer the attention and feed-forward weights with their
biases and two layer norms (4 layers of width 256: 49 tensors, 5.3 Mi fp32
elements; --quick: 2 layers of width 128).  Mode 1 with weight decay 0.01,
bias correction and gradient clipping.  PyTorch's side keeps the trust
ratio on the device (no host synchronisation), as the fused step does.
Each call is one more optimizer step of its own state; the check compares
the states after the first step.
"""

import functools

import torch

import hestrel
from harness import Pair, device, register

HYPER = dict(lr=1e-3, beta1=0.9, beta2=0.999, eps=1e-6, step=1, bias_correction=1, decay=0.01,
             averaging=1, mode=1, grad_norm=50.0, clip_norm=1.0)
CHUNK = 65536


def parameter_shapes(layers, hidden, vocab):
    shapes = [(vocab, hidden)]
    for _ in range(layers):
        shapes += [(3 * hidden, hidden), (3 * hidden,), (hidden, hidden), (hidden,),
                   (hidden,), (hidden,),                      # layer norm 1
                   (4 * hidden, hidden), (4 * hidden,), (hidden, 4 * hidden), (hidden,),
                   (hidden,), (hidden,)]                      # layer norm 2
    return shapes


def make_state(shapes):
    """Lists of gradients, parameters, first and second moments."""
    gen = torch.Generator().manual_seed(0)

    def values(shape, scale):
        return (torch.randn(shape, generator=gen) * scale).to(device())

    return [[values(s, 1e-2) for s in shapes], [values(s, 0.05) for s in shapes],
            [values(s, 1e-3) for s in shapes], [values(s, 1e-4).abs() for s in shapes]]


def composed_step(lists):
    """LAMB with tensor ops: clipping, moments, update term with decay, and
    the per-tensor trust ratio."""
    h = HYPER
    beta1, beta2, lr, decay = h["beta1"], h["beta2"], h["lr"], h["decay"]
    m_corr = 1 - beta1 ** h["step"]
    v_corr = 1 - beta2 ** h["step"]
    clip = h["grad_norm"] / h["clip_norm"] if h["grad_norm"] > h["clip_norm"] else 1.0
    for g, p, m, v in zip(*lists):
        g.div_(clip)
        m.mul_(beta1).add_(g, alpha=1 - beta1)
        v.mul_(beta2).addcmul_(g, g, value=1 - beta2)
        u = (m / m_corr).div_((v / v_corr).sqrt_().add_(h["eps"]))
        u.add_(p, alpha=decay)
        g.copy_(u)  # as the fused step, the update term replaces the gradient
        p_norm, u_norm = p.norm(), u.norm()
        ratio = torch.where((p_norm > 0) & (u_norm > 0), lr * p_norm / u_norm,
                            torch.full_like(p_norm, lr))
        p.sub_(u * ratio)
    return lists


def lamb_case(layers, hidden, vocab, quick):
    if quick:
        layers, hidden, vocab = 2, hidden // 2, vocab // 2
    shapes = parameter_shapes(layers, hidden, vocab)
    fused, composed = make_state(shapes), make_state(shapes)
    flag = torch.zeros(1, dtype=torch.int32, device=device())
    h = HYPER

    def ours():
        hestrel.lamb(CHUNK, flag, fused, h["lr"], h["beta1"], h["beta2"], h["eps"], h["step"],
                     h["bias_correction"], h["decay"], h["averaging"], h["mode"], h["grad_norm"],
                     h["clip_norm"])
        return fused

    def check(ours_lists, torch_lists):
        for a_list, b_list in zip(ours_lists, torch_lists):
            for a, b in zip(a_list, b_list):
                torch.testing.assert_close(a, b, rtol=1e-4, atol=1e-6)

    elements = sum(p.numel() for p in fused[1])
    # Norms read p and u; stage 1 reads g, p, m, v and writes g, m, v; stage 2
    # reads u, p and writes p.
    return Pair(ours=ours, torch=lambda: composed_step(composed), check=check,
                bytes=elements * 4 * 12,
                note=f"{len(shapes)} tensors, {elements} elements; per-tensor torch ops")


register("hestrel", "lamb fp32 4 layers x 256", functools.partial(lamb_case, 4, 256, 8192))
