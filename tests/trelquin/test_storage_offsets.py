"""Both steps on tensors (list members and per-tensor arrays alike) a few
elements into their storage: the element-wise loop gives what the vectorised
loop gives on aligned tensors."""

import pytest
import torch

import trelquin
from tests.storage_offsets import OFFSETS, assert_offset_call_matches_aligned
from tests.trelquin import test_compute_update_term as compute_step
from tests.trelquin import test_update_weights as apply_step

F32, F16, U8 = torch.float32, torch.float16, torch.uint8
CHUNK = 1024
SIZES = [8, 1032, 12]  # whole vectors; one tensor of two chunks


def flag():
    return torch.zeros(1, dtype=torch.int32)


def compute_entry(param, grad, math_type):
    lists = compute_step.make_lists(SIZES, param, grad, math_type)
    a = compute_step.Args(len(SIZES), math_type, decay=0.01, grad_scale=2.0, grad_norm=3.0,
                          clip_norm=1.0)
    return trelquin.multi_tensor_lamb_compute_update_term, (
        CHUNK, flag(), lists, a.beta1, a.beta2, a.spare, a.bias_correction, a.step, a.eps, 1,
        a.decay, a.grad_scale, a.grad_norm, a.clip_norm)


def apply_entry(param, copy, math_type):
    lists = apply_step.make_lists(SIZES, param, copy, math_type)
    a = apply_step.Args(len(SIZES), math_type, index=[2, 0, 1])
    return trelquin.multi_tensor_lamb_update_weights, (
        CHUNK, flag(), lists, a.param_norm, a.update_norm, a.index, a.lr, a.decay, a.spare,
        a.ratio_for_all)


# fp16 parameters with fp32 math are left out of the apply step: there the
# two loops give different copies by design.
ENTRIES = {
    "compute-fp32": (compute_entry, F32, F32, F32),
    "compute-fp16-params-fp32-math": (compute_entry, F16, F16, F32),
    "compute-fp16": (compute_entry, F16, F16, F16),
    "apply-fp32": (apply_entry, F32, F32, F32),
    "apply-fp32-params-e5m2-copies": (apply_entry, F32, U8, F32),
    "apply-fp16-half-copies": (apply_entry, F16, F16, F16),
}


@pytest.mark.parametrize("k", OFFSETS)
@pytest.mark.parametrize("entry", list(ENTRIES))
def test_storage_offsets(entry, k):
    make, *types = ENTRIES[entry]
    call, args = make(*types)
    assert_offset_call_matches_aligned(call, args, k)
