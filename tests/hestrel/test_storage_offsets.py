"""The LAMB step and the native norms on tensors a few elements into their
storage: the element-wise loops give what the vectorised loops give on
aligned tensors, up to the order in which the norms add their squares."""

import pytest
import torch

import hestrel
import hestrel_native_testing as native
from tests.hestrel.test_lamb import HYPER, make_lists
from tests.storage_offsets import OFFSETS, assert_offset_call_matches_aligned

F32, F16, BF16 = torch.float32, torch.float16, torch.bfloat16
CHUNK = 1024
SIZES = [8, 1032, 12]  # whole vectors; one tensor of two chunks
# The norms' partial sums follow the loop; one rounding of the result type
# above the fp32 sums' difference.
TOLERANCE = {F32: (1e-5, 1e-6), F16: (2e-3, 1e-5), BF16: (1e-2, 1e-5)}


def flag():
    return torch.zeros(1, dtype=torch.int32)


def norm_list(dtype):
    gen = torch.Generator().manual_seed(1)
    return [(torch.randn(n, generator=gen) * 3).to(dtype) for n in SIZES]


def lamb(dtype):
    h = HYPER
    return hestrel.lamb, (CHUNK, flag(), make_lists(SIZES, dtype), h["lr"], h["beta1"],
                          h["beta2"], h["eps"], h["step"], h["bias_correction"], h["decay"],
                          h["averaging"], h["mode"], h["grad_norm"], h["clip_norm"])


def l2norm(dtype):
    return native.multi_tensor_l2norm_cuda, (CHUNK, flag(), [norm_list(dtype)], True)


def norm_out(dtype, norm_type):
    out = torch.tensor([1.0, 2.0, 3.0])
    return native.multi_tensor_norm_out_cuda, (CHUNK, flag(), [norm_list(dtype)], out, 0.5, 1.0,
                                               norm_type)


ENTRIES = {
    "lamb-fp32": (lamb, F32),
    "lamb-fp16": (lamb, F16),
    "l2norm-fp32": (l2norm, F32),
    "l2norm-bf16": (l2norm, BF16),
    "norm_out-l2-fp16": (norm_out, F16, 1),
    "norm_out-max-fp32": (norm_out, F32, 0),
}


@pytest.mark.parametrize("k", OFFSETS)
@pytest.mark.parametrize("entry", list(ENTRIES))
def test_storage_offsets(entry, k):
    make, dtype, *rest = ENTRIES[entry]
    call, args = make(dtype, *rest)
    rtol, atol = TOLERANCE[dtype]
    assert_offset_call_matches_aligned(call, args, k, rtol=rtol, atol=atol)
