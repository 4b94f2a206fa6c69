"""The causal softmax on tensors a few elements into their storage: rows
that start off an 8-byte boundary move element by element, with the results
of aligned tensors."""

import pytest
import torch

import glistrum
from tests.storage_offsets import OFFSETS, assert_offset_call_matches_aligned


def scores(row_length, dtype, seed=5):
    g = torch.Generator().manual_seed(seed)
    return (3 * torch.randn(2, row_length, row_length, generator=g)).to(dtype)


def forward(row_length, dtype):
    return glistrum.forward, (scores(row_length, dtype), 0.7)


def backward(row_length, dtype):
    y = glistrum.forward(scores(row_length, dtype), 0.7)
    grad = torch.randn(y.shape, generator=torch.Generator().manual_seed(6)).to(dtype)
    return glistrum.backward, (grad, y, 0.7)


ENTRIES = {f"{f.__name__}-{n}-{str(d)[6:]}": (f, n, d)
           for f in (forward, backward) for n in (132, 256)
           for d in (torch.float16, torch.bfloat16)}


@pytest.mark.parametrize("k", OFFSETS)
@pytest.mark.parametrize("entry", list(ENTRIES))
def test_storage_offsets(entry, k):
    make, row_length, dtype = ENTRIES[entry]
    call, args = make(row_length, dtype)
    assert_offset_call_matches_aligned(call, args, k)
