"""Helpers shared by the optimizer tests: tensors off an aligned start,
refusals that must leave every tensor untouched and the spoilers that make
them, and exact roundings for float64 references."""

import contextlib

import numpy as np
import pytest
import torch


def tensor_at(n, dtype, misaligned=False):
    """n zeros; with `misaligned`, starting one element past an aligned start."""
    return torch.zeros(n + 1, dtype=dtype)[1:] if misaligned else torch.zeros(n, dtype=dtype)


def spoil_list(i, fn):
    """A spoiler of (lists, arguments) that replaces list i by fn(list i)."""
    def spoil(lists, a):
        lists[i] = fn(lists[i])
    return spoil


def spoil_argument(attr, value):
    """A spoiler of (lists, arguments) that sets the argument `attr` to `value`."""
    def spoil(lists, a):
        setattr(a, attr, value)
    return spoil


def _tensors(objects):
    for obj in objects:
        if isinstance(obj, torch.Tensor):
            yield obj
        elif isinstance(obj, (list, tuple)):
            yield from _tensors(obj)


@contextlib.contextmanager
def refused(match, tensors, launch_log):
    """The block raises RuntimeError matching `match`, launches nothing and
    changes none of `tensors` (nested lists allowed; meta tensors skipped)."""
    before = [(t, t.clone()) for t in _tensors(tensors) if t.device.type == "cpu"]
    launch_log.clear()
    with pytest.raises(RuntimeError, match=match):
        yield
    assert launch_log.kernels() == []
    for t, copy in before:
        torch.testing.assert_close(t, copy, rtol=0, atol=0, equal_nan=True)


def round_to(x, dtype):
    """float64 tensor `x` rounded once to `dtype` (fp16 rounding straight
    from float64, never through fp32), returned as float64."""
    if dtype == torch.float64:
        return x
    if dtype == torch.float16:
        return torch.from_numpy(x.numpy().astype(np.float16).astype(np.float64))
    return x.to(dtype).to(torch.float64)


def f32(x):
    """A Python number as the fp32 value a C++ float parameter receives."""
    return float(np.float32(x))


def e5m2_bytes(x):
    """e5m2 narrowing of fp32/fp16 values: x + s/8 (s = x with its fraction
    cleared) rounded once to binary16, high byte of the encoding."""
    x32 = x.to(torch.float32).numpy()
    s = (x32.view(np.uint32) & np.uint32(0xFF800000)).view(np.float32)
    with np.errstate(invalid="ignore", over="ignore"):
        y = (x32.astype(np.float64) + s.astype(np.float64) * 0.125).astype(np.float16)
    return torch.from_numpy((y.view(np.uint16) >> 8).astype(np.uint8))
