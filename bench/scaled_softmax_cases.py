"""Cases shared by bench_fennox.py and bench_glistrum.py: a scaled softmax
with a mask, forward alone and forward + backward, at attention shapes,
against PyTorch composing the same on the same data: scale, mask fill and
torch.softmax with autograd (computed in float32, as PyTorch's CPU softmax
has no fp16 kernel, and returned in the element type).

Scores [batches, heads, seq, seq] in fp16: 8 sequences x 16 heads at seq 512
and 1024 (33.6M and 134M scores; in the host build a few seconds per call),
--quick 2 x 4 heads.  "fwd+bwd" is a forward followed by the backward of the
input; both sides return the softmax and the input gradient, which the check
compares.
"""

import functools

import torch

from harness import Pair, device, register

SEQ_LENGTHS = [512, 1024]
BATCHES_HEADS, QUICK_BATCHES_HEADS = (8, 16), (2, 4)
SCALE = 0.125


def scores(batches, heads, seq, dtype, seed=0):
    """Scores and an incoming gradient, [batches, heads, seq, seq]."""
    gen = torch.Generator().manual_seed(seed)
    x = (4 * torch.randn(batches, heads, seq, seq, generator=gen)).to(dtype=dtype, device=device())
    dy = torch.randn(batches, heads, seq, seq, generator=gen).to(dtype=dtype, device=device())
    return x, dy


def check_close(ours, theirs):
    for got, expected in zip(ours, theirs):
        scale = max(1.0, expected.float().abs().max().item())
        torch.testing.assert_close(got.float(), expected.float(), rtol=2e-2, atol=2e-2 * scale)


def softmax_case(setup, seq, backward, quick):
    """setup(x, dy) -> (fused_forward(), fused_backward(y, grad), fill, fill_value, x, dy):
    the module's calls and the positions PyTorch's side fills before the softmax."""
    batches, heads = QUICK_BATCHES_HEADS if quick else BATCHES_HEADS
    shape = f"{batches}x{heads}x{seq}x{seq}"
    fused_forward, fused_backward, fill, fill_value, x, dy = setup(
        *scores(batches, heads, seq, torch.float16))
    leaf = x.detach().clone().requires_grad_()

    def torch_softmax(t):
        return torch.softmax((t * SCALE).masked_fill(fill, fill_value), -1,
                             dtype=torch.float32).to(x.dtype)

    if not backward:
        def torch_forward():
            with torch.no_grad():
                return [torch_softmax(x)]

        return Pair(ours=lambda: [fused_forward()], torch=torch_forward, check=check_close,
                    bytes=x.numel() * 2 * 2, note=f"{shape}; mask fill + torch.softmax (fp32)")

    def ours():
        y = fused_forward()
        return [y, fused_backward(y, dy.clone())]

    def composed():
        leaf.grad = None
        y = torch_softmax(leaf)
        y.backward(dy)
        return [y.detach(), leaf.grad]

    # Forward reads x and writes y; the backward reads y and dy, writes dx.
    return Pair(ours=ours, torch=composed, check=check_close, bytes=x.numel() * 2 * 5,
                note=f"{shape}; mask fill + torch.softmax (fp32) with autograd")


def register_cases(module, setup):
    for seq in SEQ_LENGTHS:
        for backward in (False, True):
            direction = "forward+backward" if backward else "forward"
            register(module, f"{direction} fp16 seq {seq}",
                     functools.partial(softmax_case, setup, seq, backward))
