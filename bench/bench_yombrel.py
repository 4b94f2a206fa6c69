"""Transducer loss (`yombrel`), forward and fused backward, against
torchaudio's rnnt_loss with autograd on the same data.

Both sides start from the joint's logits [B, T, U + 1, V] and end with the
per-sequence losses and the gradient of their sum with respect to the
logits: ours takes log_softmax, the forward (batch-load lattices) and the
backward fused with the softmax backward; torchaudio's rnnt_loss does the
log-softmax inside.  Batch 8, T 200, U 50, vocabulary 1024 (fp32), with
lengths varying over the batch; --quick takes T 50.
"""

import torch
import torchaudio.functional as audio_functional

import yombrel
from harness import Pair, device, register

B, T, U, VOCAB = 8, 200, 50, 1024
QUICK_T = 50


def make_data(max_t):
    gen = torch.Generator().manual_seed(0)
    logits = torch.randn(B, max_t, U + 1, VOCAB, generator=gen)
    label = torch.randint(1, VOCAB, (B, U), generator=gen, dtype=torch.int32)
    f_len = torch.tensor([max_t - 3 * b for b in range(B)], dtype=torch.int32)
    y_len = torch.tensor([U - 2 * b for b in range(B)], dtype=torch.int32)
    return [t.to(device()) for t in (logits, label, f_len, y_len)]


@register("yombrel", f"loss forward+backward B {B} T {T} U {U} V {VOCAB}")
def loss_forward_backward(quick):
    max_t = QUICK_T if quick else T
    logits, label, f_len, y_len = make_data(max_t)
    offsets = torch.empty(0, dtype=torch.int64, device=device())
    loss_grad = torch.ones(B, device=device())

    def ours():
        x = logits.log_softmax(-1)
        alpha, beta, loss = yombrel.forward(x, label, f_len, y_len, offsets, max_t, 0, 1, False)
        grad = yombrel.backward(x, loss_grad, alpha, beta, f_len, y_len, label, offsets, max_t, 0,
                                1, True, False)
        return loss, grad

    def reference():
        leaf = logits.detach().requires_grad_()
        loss = audio_functional.rnnt_loss(leaf, label, f_len, y_len, blank=0, reduction="none")
        loss.backward(loss_grad)
        return loss.detach(), leaf.grad

    def check(got, expected):
        torch.testing.assert_close(got[0], expected[0], rtol=1e-4, atol=1e-3)
        torch.testing.assert_close(got[1], expected[1], rtol=1e-3, atol=1e-4)

    # logits read twice (log_softmax, then x once more by the backward), x
    # written and read, the gradient written
    elements = logits.numel()
    return Pair(ours=ours, torch=reference, check=check, bytes=5 * elements * 4,
                note="torchaudio rnnt_loss + autograd")
