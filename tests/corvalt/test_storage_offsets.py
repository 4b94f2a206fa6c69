"""The distributed Adam step on tensors (list members and per-tensor arrays
alike) a few elements into their storage: the element-wise loop gives what
the vectorised loop gives on aligned tensors."""

import pytest
import torch

import corvalt
from tests.corvalt.test_corvalt import floats, int32, make_state
from tests.storage_offsets import OFFSETS, assert_offset_call_matches_aligned

CHUNK = 1024
SIZES = [8, 1032, 12]  # whole vectors; one tensor of two chunks


def entry(grad_dtype, depth):
    lists = make_state(SIZES, grad_dtype, depth)
    return corvalt.multi_tensor_fused_adam, (
        CHUNK, torch.zeros(1, dtype=torch.int32), lists, floats([0.9, 0.8, 0.95]),
        floats([0.999, 0.99, 0.9]), int32([1, 0, 1]), floats([1e-8, 1e-3, 1e-6]),
        floats([0.0, 0.01, 0.1]), 0.01, 2.0, 3, 1)


ENTRIES = {
    "fp32-grads": (torch.float32, 4),
    "fp16-grads-with-copies": (torch.float16, 5),
    "bf16-grads-with-copies": (torch.bfloat16, 5),
}


@pytest.mark.parametrize("k", OFFSETS)
@pytest.mark.parametrize("case", list(ENTRIES))
def test_storage_offsets(case, k):
    call, args = entry(*ENTRIES[case])
    assert_offset_call_matches_aligned(call, args, k)
