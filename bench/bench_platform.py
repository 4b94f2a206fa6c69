"""The host platform layer's throughput on a barrier-free element-wise kernel
(out = a + b over 64 Mi floats, a grid-stride kernel of the test-only module
`hiphost_testing`) against torch.add on the same tensors.  Host build only:
the kernel runs on the platform's worker threads, one fiber per GPU thread.
"""

import torch

import hiphost_testing
from harness import Pair, register


@register("platform", "vector add float32 (kernel vs torch.add)")
def vector_add(quick):
    n = (8 if quick else 64) << 20
    gen = torch.Generator().manual_seed(0)
    a, b = torch.randn(n, generator=gen), torch.randn(n, generator=gen)
    out, ref = torch.empty(n), torch.empty(n)
    a_np, b_np, out_np = a.numpy(), b.numpy(), out.numpy()  # the same memory

    def ours():
        hiphost_testing.vector_add(a_np, b_np, out_np)
        return out

    def check(ours_result, torch_result):
        if not torch.equal(ours_result, torch_result):
            raise AssertionError("vector_add differs from torch.add")

    return Pair(ours=ours, torch=lambda: torch.add(a, b, out=ref), check=check,
                bytes=3 * 4 * n, note=f"{n >> 20} Mi elements")
