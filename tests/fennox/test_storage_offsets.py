"""The explicit-mask softmax on tensors a few elements into their storage:
rows that start off an 8-byte boundary (a mask row off a 4-byte one) move
element by element, with the results of aligned tensors.
(get_batch_per_block takes no tensor.)"""

import pytest
import torch

import fennox
from tests.storage_offsets import OFFSETS, assert_offset_call_matches_aligned


def inputs(row_length, dtype, seed=5):
    g = torch.Generator().manual_seed(seed)
    x = (3 * torch.randn(2, 2, 4, row_length, generator=g)).to(dtype)
    mask = (torch.rand(2, 1, 4, row_length, generator=g) < 0.3).to(torch.uint8)
    return x, mask


def forward(row_length, dtype):
    x, mask = inputs(row_length, dtype)
    return fennox.forward, (x, mask, 0.7)


def backward(row_length, dtype):
    x, mask = inputs(row_length, dtype)
    y = fennox.forward(x, mask, 0.7)
    grad = torch.randn(y.shape, generator=torch.Generator().manual_seed(6)).to(dtype)
    return fennox.backward, (grad, y, 0.7)


ENTRIES = {f"{f.__name__}-{n}-{str(d)[6:]}": (f, n, d)
           for f in (forward, backward) for n in (132, 256)
           for d in (torch.float16, torch.bfloat16)}


@pytest.mark.parametrize("k", OFFSETS)
@pytest.mark.parametrize("entry", list(ENTRIES))
def test_storage_offsets(entry, k):
    make, row_length, dtype = ENTRIES[entry]
    call, args = make(row_length, dtype)
    assert_offset_call_matches_aligned(call, args, k)
