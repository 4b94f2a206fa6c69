"""Sigmoid focal loss (`kibbrel`), forward and backward in one case, against
torchvision.ops.sigmoid_focal_loss summed over the real classes, divided by
the normaliser, and its autograd backward, on the same data.

fp32 class logits [4, 32768, 96] (91 real classes padded to 96), targets
with some ignored (-2) and background (-1) anchors, alpha 0.25, gamma 2, no
smoothing (torchvision's formula is the same only then); --quick takes 1/16
of the anchors.  The one-hot targets and the mask of kept anchors that
torchvision's side needs are built once, outside the timing.
"""

import functools

import torch

import kibbrel
from harness import Pair, device, register

ALPHA, GAMMA = 0.25, 2.0
QUICK_DIVISOR = 16


def forward_backward_case(batch, anchors, real_classes, classes, quick):
    from torchvision.ops import sigmoid_focal_loss

    anchors = anchors // QUICK_DIVISOR if quick else anchors
    gen = torch.Generator().manual_seed(0)
    cls_output = torch.randn(batch, anchors, classes, generator=gen).to(device())
    targets = torch.randint(-2, real_classes, (batch, anchors), generator=gen).to(device())
    num_positives_sum = (targets >= 0).sum().float().reshape(1)
    grad_output = torch.tensor(1.0, device=device())
    one_hot = (targets[..., None] == torch.arange(real_classes, device=device())).float()
    kept = (targets != -2).float()[..., None]

    def ours():
        loss, partial_grad = kibbrel.forward(cls_output, targets, num_positives_sum, real_classes,
                                             ALPHA, GAMMA, 0.0)
        return loss, kibbrel.backward(grad_output, partial_grad, num_positives_sum)

    def reference():
        x = cls_output[..., :real_classes].detach().requires_grad_()
        terms = sigmoid_focal_loss(x, one_hot, ALPHA, GAMMA, reduction="none")
        loss = (terms * kept).sum() / num_positives_sum[0]
        loss.backward(grad_output)
        return loss.detach(), x.grad

    def check(got, expected):
        torch.testing.assert_close(got[0], expected[0], rtol=1e-4, atol=1e-6)
        torch.testing.assert_close(got[1][..., :real_classes], expected[1], rtol=1e-3, atol=1e-7)
        assert not got[1][..., real_classes:].any()

    # the forward reads the logits and writes partial_grad, the backward
    # reads and writes partial_grad
    return Pair(ours=ours, torch=reference, check=check,
                bytes=4 * cls_output.numel() * cls_output.element_size(),
                note="torchvision sigmoid_focal_loss + backward")


register("kibbrel", "forward+backward 4 x 32768 x 96 (91 real) fp32",
         functools.partial(forward_backward_case, 4, 32768, 91, 96))
