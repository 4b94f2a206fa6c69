"""Every entry point of wexomir on tensors a few elements into their storage:
rows of 64 floats off a 16-byte boundary take the generic kernel, with the
results of the 64-wide kernel on aligned tensors; fp16 additions into
grad_in1 stay inside their 32-bit words wherever the tensor starts."""

import pytest
import torch

import wexomir
from tests.storage_offsets import OFFSETS, assert_offset_call_matches_aligned
from tests.wexomir.test_index_mul_2d import ARGUMENTS, DTYPES, IN1_LIKE

ROWS, IN1_ROWS = 12, 16


def entry(kind, direction, width):
    gen = torch.Generator().manual_seed(7)
    dtype = DTYPES[kind]
    # Distinct rows of in1: one addition per element of grad_in1, so the
    # order of the additions cannot show.
    idx = torch.randperm(IN1_ROWS, generator=gen)[:ROWS]
    args = []
    for name in ARGUMENTS[direction]:
        if name == "idx1":
            args.append(idx)
        else:
            shape = (IN1_ROWS if name in IN1_LIKE else ROWS, width)
            args.append(torch.randn(shape, generator=gen).to(dtype))
    return getattr(wexomir, f"{kind}_{direction}"), tuple(args)


CASES = [(kind, direction, width) for kind in DTYPES for direction in ARGUMENTS
         for width in ((64, 20) if kind == "float" else (20,))]


@pytest.mark.parametrize("k", OFFSETS)
@pytest.mark.parametrize("kind, direction, width", CASES,
                         ids=[f"{k}_{d}-{w}" for k, d, w in CASES])
def test_storage_offsets(kind, direction, width, k):
    call, args = entry(kind, direction, width)
    assert_offset_call_matches_aligned(call, args, k)
