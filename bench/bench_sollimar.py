"""Softmax cross entropy with label smoothing (`sollimar`), forward and
backward in one case, against torch.nn.functional.cross_entropy(...,
label_smoothing=0.1, reduction='none') and its autograd backward on the same
data.

fp16 logits [8192, 32000] (a language model's vocabulary), fp32 statistics
(half_to_float) and fp32 loss gradient; --quick takes 1/16 of the rows.
PyTorch's side computes in fp16 where its build can (GPU) and otherwise on an
fp32 copy of the logits (the CPU has no fp16 log_softmax), returning an fp16
gradient like ours.
"""

import functools

import torch
import torch.nn.functional as F

import sollimar
from harness import Pair, device, register

SMOOTHING = 0.1
QUICK_DIVISOR = 16


def torch_computes_in(dtype):
    """dtype if PyTorch's cross entropy (and its backward) run on it here, else fp32."""
    x = torch.zeros(2, 8, dtype=dtype, device=device(), requires_grad=True)
    try:
        F.cross_entropy(x, torch.zeros(2, dtype=torch.long, device=device()),
                        label_smoothing=SMOOTHING, reduction="none").sum().backward()
        return dtype
    except RuntimeError:
        return torch.float32


def forward_backward_case(rows, classes, dtype, quick):
    rows = rows // QUICK_DIVISOR if quick else rows
    gen = torch.Generator().manual_seed(0)
    logits = (2 * torch.randn(rows, classes, generator=gen)).to(dtype=dtype, device=device())
    labels = torch.randint(0, classes, (rows,), generator=gen).to(device())
    grad_loss = torch.rand(rows, generator=gen).to(device())
    compute_type = torch_computes_in(dtype)

    def ours():
        losses, max_log_sum_exp = sollimar.forward(logits, labels, SMOOTHING, True)
        grad = sollimar.backward(grad_loss, logits, max_log_sum_exp, labels, SMOOTHING)
        return losses, grad

    def reference():
        x = logits.to(compute_type).requires_grad_()
        losses = F.cross_entropy(x, labels, label_smoothing=SMOOTHING, reduction="none")
        losses.backward(grad_loss.to(compute_type))
        return losses.float(), x.grad.to(dtype)

    def check(got, expected):
        torch.testing.assert_close(got[0], expected[0], rtol=1e-4, atol=1e-4)
        for first in range(0, rows, 256):  # in slices: the gradients are large
            rows_of = slice(first, first + 256)
            torch.testing.assert_close(got[1][rows_of].float(), expected[1][rows_of].float(),
                                       rtol=1e-2, atol=1e-6)

    # the forward reads the logits twice, the backward once and writes the gradient
    return Pair(ours=ours, torch=reference, check=check,
                bytes=4 * logits.numel() * logits.element_size(),
                note=f"cross_entropy + backward ({str(compute_type).replace('torch.', '')})")


register("sollimar", "forward+backward 8192 x 32000 fp16",
         functools.partial(forward_backward_case, 8192, 32000, torch.float16))
