"""Multi-head self-attention (`zenvoli`), forward + backward, against
torch.nn.MultiheadAttention in float32 on the same data.

Sequence 512, batch 8, embed 1024, 16 heads (--quick: sequence 64, batch 2);
ours in fp16 (training forward with dropout_prob 0, so the dropout kernel
runs and keeps everything, then the backward), PyTorch's module without
biases and without dropout, forward then autograd backward.  Both sides
return the output, the input gradient and the two weight gradients (ours
reordered: our projection weights hold Q, K, V per head, PyTorch's all
heads' Q, then K, then V), which the check compares at fp16 tolerances.
"""

import functools

import torch

import zenvoli
from harness import Pair, device, register

SHAPE = (512, 8, 1024, 16)  # sequence, batch, embed, heads
QUICK_SHAPE = (64, 2, 1024, 16)


def self_attention_case(quick):
    length, batch, embed, heads = QUICK_SHAPE if quick else SHAPE
    head_dim = embed // heads
    gen = torch.Generator().manual_seed(0)
    x = torch.randn(length, batch, embed, generator=gen)
    dout = torch.randn(length, batch, embed, generator=gen)
    # PyTorch's layout: in_proj_weight rows = Q of all heads, then K, then V.
    in_proj = torch.randn(3 * embed, embed, generator=gen) / embed**0.5
    out_proj = torch.randn(embed, embed, generator=gen) / embed**0.5

    def to_ours(w):  # [3, heads, D, E] -> [heads, 3, D, E]
        return w.view(3, heads, head_dim, embed).transpose(0, 1).reshape(3 * embed, embed)

    def to_torch(w):
        return w.view(heads, 3, head_dim, embed).transpose(0, 1).reshape(3 * embed, embed)

    dev = device()
    x16, dout16 = x.half().to(dev), dout.half().to(dev)
    in16, out16 = to_ours(in_proj).half().to(dev), out_proj.half().to(dev)
    none = torch.empty(0, device=dev)

    module = torch.nn.MultiheadAttention(embed, heads, dropout=0.0, bias=False).to(dev)
    with torch.no_grad():
        module.in_proj_weight.copy_(in_proj)
        module.out_proj.weight.copy_(out_proj)
    x32 = x.to(dev).requires_grad_()
    dout32 = dout.to(dev)

    def ours():
        fwd = zenvoli.self_attn_forward(False, False, True, heads, x16, in16, out16, none, 0.0)
        lin, softmax, dropped, mask, matmul2, out = fwd
        dx, din, dw = zenvoli.self_attn_backward(heads, dout16, matmul2, dropped, softmax, lin,
                                                 x16, in16, out16, mask, 0.0)
        return [out, dx, to_torch(din), dw]

    def reference():
        module.zero_grad(set_to_none=True)
        x32.grad = None
        out, _ = module(x32, x32, x32, need_weights=False)
        out.backward(dout32)
        return [out.detach(), x32.grad, module.in_proj_weight.grad, module.out_proj.weight.grad]

    def check(ours_result, torch_result):
        for got, expected in zip(ours_result, torch_result):
            scale = max(1.0, expected.abs().max().item())
            torch.testing.assert_close(got.float(), expected.float(), rtol=5e-2, atol=1e-2 * scale)

    # activations: x, Q/K/V, scores (x3: softmax, dropout, mask), context,
    # output and their gradients, fp16
    moved = 2 * (length * batch * embed * 6 + batch * heads * length * length * 3)
    return Pair(ours=ours, torch=reference, check=check, bytes=moved,
                note="nn.MultiheadAttention fp32 (no bias, no dropout) + autograd backward")


register("zenvoli", "self_attn fwd+bwd seq %d batch %d embed %d heads %d fp16" % SHAPE,
         functools.partial(self_attention_case))
