"""Every entry point of merovik on tensors a few elements into their storage:
the multi-tensor steps take their element-wise loop and give what the
vectorised loop gives on aligned tensors; the single-tensor kernels move one
element per access."""

import pytest
import torch

import merovik
from tests.merovik.reference import AdamArgs
from tests.storage_offsets import OFFSETS, assert_offset_call_matches_aligned

F32, F16, BF16, U8 = torch.float32, torch.float16, torch.bfloat16, torch.uint8
SIZES = [8, 1032, 12]  # whole vectors; one tensor of two chunks
CHUNK = 1024
ARGS = AdamArgs(mode=1, bias_correction=1, decay=0.01)


def flag(value=0):
    return torch.full((1,), value, dtype=torch.int32)


def values(n, dtype, seed, scale=1.0, positive=False):
    gen = torch.Generator().manual_seed(seed)
    x = torch.rand(n, generator=gen) if positive else torch.randn(n, generator=gen)
    return (x * scale).to(dtype)


def adam_state(n, gtype, seed=0):
    ptype = F32 if gtype in (F16, BF16) else gtype
    return (values(n, ptype, seed), values(n, ptype, seed + 1, 0.1),
            values(n, ptype, seed + 2, 0.01, positive=True), values(n, gtype, seed + 3, 4.0))


def adam_mt(gtype, depth):
    states = [adam_state(n, gtype, seed) for seed, n in enumerate(SIZES)]
    lists = [[s[i] for s in states] for i in range(4)]
    if depth == 5:
        lists.append([torch.zeros(n, dtype=gtype) for n in SIZES])
    return merovik.adam_mt, (CHUNK, flag(), lists, *ARGS.scalars())


def adam(gtype):
    p, m, v, g = adam_state(37, gtype)
    return merovik.adam, (p, torch.zeros(37, dtype=gtype), m, v, g, *ARGS.scalars())


def reversible_adam(copy_type):
    p, m, v, g = adam_state(37, F16)
    g[5] = float("inf")  # skipped, and the copy marked
    return merovik.reversible_adam, (p, torch.zeros(37, dtype=copy_type), m, v, g,
                                     *ARGS.scalars())


def maybe_adam_undo():
    p, m, v, g = adam_state(37, F32)
    return merovik.maybe_adam_undo, (flag(1), p, m, v, g, *ARGS.scalars())


def maybe_cast(in_type, out_type):
    x = values(37, in_type, 0, 300.0) if in_type != U8 else torch.arange(37, dtype=U8) * 7
    return merovik.maybe_cast, (flag(), x, torch.zeros(37, dtype=out_type))


def maybe_cast_mt(in_type, out_type):
    inputs = [values(n, in_type, n, 300.0) for n in SIZES]
    outputs = [torch.zeros(n, dtype=out_type) for n in SIZES]
    return merovik.maybe_cast_mt, (CHUNK, flag(), [inputs, outputs])


def strided_check_finite(dtype):
    copy = torch.ones(100, dtype=dtype)
    copy[34] = float("nan")  # an examined element at stride 2
    return merovik.strided_check_finite, (flag(), copy, 2, 0)


ENTRIES = {
    "adam_mt-fp32": (adam_mt, F32, 4),
    "adam_mt-fp16-grads-with-copies": (adam_mt, F16, 5),
    "adam_mt-fp64": (adam_mt, torch.float64, 4),
    "adam-bf16-grads": (adam, BF16),
    "reversible_adam-e5m2-copy": (reversible_adam, U8),
    "reversible_adam-fp16-copy": (reversible_adam, F16),
    "maybe_adam_undo": (maybe_adam_undo,),
    "maybe_cast-fp32-to-e5m2": (maybe_cast, F32, U8),
    "maybe_cast-e5m2-to-fp16": (maybe_cast, U8, F16),
    "maybe_cast_mt-fp16-to-e5m2": (maybe_cast_mt, F16, U8),
    "maybe_cast_mt-fp32-to-fp16": (maybe_cast_mt, F32, F16),
    "strided_check_finite-fp16": (strided_check_finite, F16),
}


@pytest.mark.parametrize("k", OFFSETS)
@pytest.mark.parametrize("entry", list(ENTRIES))
def test_storage_offsets(entry, k):
    make, *types = ENTRIES[entry]
    call, args = make(*types)
    assert_offset_call_matches_aligned(call, args, k)
