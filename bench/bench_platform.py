"""The host platform layer's throughput on a barrier-free element-wise kernel
(out = a + b over 64 Mi floats, a grid-stride kernel of the test-only module
`hiphost_testing`) against torch.add on the same tensors; and what the path
of launches whose blocks all fit on the device costs, against the same
launch beyond residency.  Host build only: the kernel runs on the platform's
worker threads, one fiber per GPU thread.
"""

import functools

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


# The cost of the co-resident path.  An ordinary launch whose blocks all fit
# on the device at once may have blocks that wait on each other, so the
# platform lets a block that only spins park and lend its turn; a launch
# beyond residency runs its blocks as workers free up.  These cases launch
# the same kernel on the same grid both ways, its blocks never waiting: the
# `ours` side on a device of _WHOLE_DEVICE_CUS CUs (the grid fits: the
# co-resident path), the baseline on a device of one CU (the grid does not
# fit: blocks as workers free up).  Both sides set the CU count before and
# reset it after each launch, so they pay for the same calls.
_WHOLE_DEVICE_CUS = 60


def _co_resident_vs_beyond(grid_of, elements_of, launches, quick):
    per_cu = hiphost_testing.vector_add_blocks_per_cu()
    blocks = grid_of(per_cu)
    if not per_cu < blocks <= _WHOLE_DEVICE_CUS * per_cu:
        raise AssertionError(f"{blocks} blocks do not separate the two paths "
                             f"({per_cu} blocks per CU)")
    n = elements_of(blocks, quick)
    gen = torch.Generator().manual_seed(0)
    a, b = torch.randn(n, generator=gen), torch.randn(n, generator=gen)
    expected = a + b
    outs = {cus: torch.empty(n) for cus in (_WHOLE_DEVICE_CUS, 1)}
    a_np, b_np = a.numpy(), b.numpy()

    def on_device_of(cus):
        out_np = outs[cus].numpy()

        def run():
            for _ in range(launches):
                hiphost_testing.set_device_property("multiProcessorCount", cus)
                try:
                    hiphost_testing.vector_add(a_np, b_np, out_np, blocks)
                finally:
                    hiphost_testing.reset_device_properties()
            return outs[cus]
        return run

    def check(co_resident, beyond):
        if not (torch.equal(co_resident, expected) and torch.equal(beyond, expected)):
            raise AssertionError("vector_add differs from a + b")

    return Pair(ours=on_device_of(_WHOLE_DEVICE_CUS), torch=on_device_of(1), check=check,
                bytes=3 * 4 * n * launches, per=(blocks * launches, "block"),
                baseline=f"the same launch beyond residency (a device of 1 CU, {per_cu} blocks)",
                note=f"a call: {launches} x ({blocks} blocks x 256 threads, {n} elements)")


register("platform", "co-resident path: vector add, a block per CU slot, an element a thread",
         functools.partial(_co_resident_vs_beyond, lambda per_cu: _WHOLE_DEVICE_CUS * per_cu,
                           lambda blocks, quick: blocks * 256, 20))
register("platform", "co-resident path: vector add, two CUs' worth of blocks, an element a thread",
         functools.partial(_co_resident_vs_beyond, lambda per_cu: 2 * per_cu,
                           lambda blocks, quick: blocks * 256, 200))
register("platform", "co-resident path: vector add 64 Mi floats, a block per CU slot",
         functools.partial(_co_resident_vs_beyond, lambda per_cu: _WHOLE_DEVICE_CUS * per_cu,
                           lambda blocks, quick: (8 if quick else 64) << 20, 1))
