"""Fused index-multiply (`wexomir`), forward and backward, against the same
computation written with PyTorch's index_select, mul and index_add_ on the
same data.

in1 holds a quarter as many rows as in2, so every row of in1 is selected
about four times (idx1 uniform at random).  1 Mi rows of 64 and 256 Ki rows
of 256, float and half; --quick takes 1/16 of the rows.  Both sides write
into tensors of their own; the backward zeroes its in1 gradient on each call
(it accumulates).
"""

import functools

import torch

import wexomir
from harness import Pair, device, register

SIZES = [(1 << 20, 64), (1 << 18, 256)]       # (rows, row_width)
QUICK_DIVISOR = 16
DTYPES = {"float": torch.float32, "half": torch.float16}
TOLERANCES = {"float": 1e-4, "half": 5e-2}


def make_data(rows, width, dtype):
    gen = torch.Generator().manual_seed(0)

    def values(*shape):
        return torch.randn(shape, generator=gen).to(dtype=dtype, device=device())

    in1_rows = max(rows // 4, 1)
    return (values(in1_rows, width), values(rows, width), values(rows, width),
            torch.randint(0, in1_rows, (rows,), generator=gen).to(device()))


def forward_case(kind, rows, width, quick):
    rows = rows // QUICK_DIVISOR if quick else rows
    in1, in2, _, idx1 = make_data(rows, width, DTYPES[kind])
    ours_out, torch_out = torch.empty_like(in2), torch.empty_like(in2)
    forward = getattr(wexomir, f"{kind}_forward")

    def ours():
        forward(ours_out, in1, in2, idx1)
        return ours_out

    def reference():
        return torch.mul(in1.index_select(0, idx1), in2, out=torch_out)

    def check(got, expected):
        tol = TOLERANCES[kind]
        torch.testing.assert_close(got, expected, rtol=tol, atol=tol)

    # in1's selected rows and in2 read, out written
    return Pair(ours=ours, torch=reference, check=check,
                bytes=3 * in2.numel() * in2.element_size(), note="index_select + mul")


def backward_case(kind, rows, width, quick):
    rows = rows // QUICK_DIVISOR if quick else rows
    in1, in2, grad_out, idx1 = make_data(rows, width, DTYPES[kind])
    ours_grads = torch.zeros_like(in1), torch.empty_like(in2)
    torch_grads = torch.zeros_like(in1), torch.empty_like(in2)
    backward = getattr(wexomir, f"{kind}_backward")

    def ours():
        grad_in1, grad_in2 = ours_grads
        grad_in1.zero_()
        backward(grad_in1, grad_in2, grad_out, in1, in2, idx1)
        return ours_grads

    def reference():
        grad_in1, grad_in2 = torch_grads
        grad_in1.zero_()
        torch.mul(grad_out, in1.index_select(0, idx1), out=grad_in2)
        grad_in1.index_add_(0, idx1, grad_out * in2)
        return torch_grads

    def check(got, expected):
        tol = TOLERANCES[kind]
        torch.testing.assert_close(got[1], expected[1], rtol=tol, atol=tol)
        torch.testing.assert_close(got[0].float(), expected[0].float(), rtol=tol, atol=tol * 4)

    # grad_out, in1's selected rows and in2 read, grad_in2 written, grad_in1
    # read and written per selected row
    return Pair(ours=ours, torch=reference, check=check,
                bytes=6 * in2.numel() * in2.element_size(), note="index_select, mul, index_add_")


for kind in DTYPES:
    for rows, width in SIZES:
        register("wexomir", f"{kind}_forward {rows} x {width}",
                 functools.partial(forward_case, kind, rows, width))
        register("wexomir", f"{kind}_backward {rows} x {width}",
                 functools.partial(backward_case, kind, rows, width))
