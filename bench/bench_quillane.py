"""Layer norm and RMS norm (`quillane`), forward alone and forward + backward,
at a transformer-like shape against PyTorch on the same data:
torch.nn.functional.layer_norm with autograd, and RMS norm composed of
PyTorch operations with autograd.

4096 rows of 1024 (for example 8 sequences of 512 tokens at a hidden size of
1024); --quick takes 512 rows.  fp32 and bf16.  "fwd+bwd" is a forward
followed by the backward of all gradients (input, gamma and, for layer norm,
beta); both sides return the output and the gradients, which the check
compares.
"""

import functools

import torch

import quillane
from harness import Pair, device, register

HIDDEN = 1024
ROWS, QUICK_ROWS = 4096, 512
DTYPES = {"fp32": torch.float32, "bf16": torch.bfloat16}
EPS = 1e-5


def torch_rms_norm(x, gamma):
    return x * torch.rsqrt(x.float().pow(2).mean(-1, keepdim=True) + EPS).to(x.dtype) * gamma


def layer_norm_calls(x, dout, gamma, beta, leaves, shape):
    def ours_forward():
        return [quillane.forward_affine(x, shape, gamma, beta, EPS)[0]]

    def ours_both():
        out, mean, invvar = quillane.forward_affine(x, shape, gamma, beta, EPS)
        return [out] + quillane.backward_affine(dout, mean, invvar, x, shape, gamma, beta, EPS)

    def torch_forward():
        with torch.no_grad():
            return [torch.nn.functional.layer_norm(x, shape, gamma, beta, EPS)]

    def torch_both():
        for t in leaves:
            t.grad = None
        out = torch.nn.functional.layer_norm(leaves[0], shape, leaves[1], leaves[2], EPS)
        out.backward(dout)
        return [out.detach()] + [t.grad for t in leaves]

    return ours_forward, ours_both, torch_forward, torch_both


def rms_norm_calls(x, dout, gamma, _beta, leaves, shape):
    def ours_forward():
        return [quillane.rms_forward_affine(x, shape, gamma, EPS)[0]]

    def ours_both():
        out, invvar = quillane.rms_forward_affine(x, shape, gamma, EPS)
        return [out] + quillane.rms_backward_affine(dout, invvar, x, shape, gamma, EPS)

    def torch_forward():
        with torch.no_grad():
            return [torch_rms_norm(x, gamma)]

    def torch_both():
        for t in leaves[:2]:
            t.grad = None
        out = torch_rms_norm(leaves[0], leaves[1])
        out.backward(dout)
        return [out.detach()] + [t.grad for t in leaves[:2]]

    return ours_forward, ours_both, torch_forward, torch_both


KINDS = {"layer_norm": (layer_norm_calls, "layer_norm"),
         "rms_norm": (rms_norm_calls, "RMS norm of torch ops")}


def norm_case(kind, dtype_name, with_backward, quick):
    rows = QUICK_ROWS if quick else ROWS
    dtype = DTYPES[dtype_name]
    gen = torch.Generator().manual_seed(0)

    def values(*shape, scale=1.0, shift=0.0):
        return (shift + scale * torch.randn(shape, generator=gen)).to(dtype=dtype,
                                                                        device=device())

    x, dout = values(rows, HIDDEN), values(rows, HIDDEN)
    gamma, beta = values(HIDDEN, scale=0.1, shift=1.0), values(HIDDEN, scale=0.1)
    leaves = [t.detach().clone().requires_grad_() for t in (x, gamma, beta)]
    make_calls, reference_note = KINDS[kind]
    ours_forward, ours_both, torch_forward, torch_both = make_calls(x, dout, gamma, beta,
                                                                    leaves, [HIDDEN])

    def check(ours_result, torch_result):
        tol = 1e-3 if dtype == torch.float32 else 6e-2
        assert len(ours_result) == len(torch_result)
        for got, expected in zip(ours_result, torch_result):
            scale = max(1.0, expected.float().abs().max().item())
            torch.testing.assert_close(got.float(), expected.float(), rtol=tol, atol=tol * scale)

    size = torch.finfo(dtype).bits // 8
    # x, out; then dout, x, dx (weights and statistics are small beside them)
    moved = rows * HIDDEN * size * (5 if with_backward else 2)
    if with_backward:
        return Pair(ours=ours_both, torch=torch_both, check=check, bytes=moved,
                    note=f"{reference_note} + autograd backward")
    return Pair(ours=ours_forward, torch=torch_forward, check=check, bytes=moved,
                note=reference_note)


for kind in KINDS:
    for dtype_name in DTYPES:
        for with_backward, direction in ((False, "forward"), (True, "fwd+bwd")):
            register("quillane", f"{kind} {direction} {ROWS} x {HIDDEN} {dtype_name}",
                     functools.partial(norm_case, kind, dtype_name, with_backward))
