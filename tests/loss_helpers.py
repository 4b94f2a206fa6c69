"""Helpers shared by the loss modules' tests (kibbrel, sollimar, and the
transducer joint and loss): tensors at a storage offset, the text of a failed
PyTorch internal assertion, and refusals that must leave every tensor they
were handed untouched."""

import re

import pytest
import torch


def at_offset(t, k):
    """A copy of `t` that starts k elements into its storage."""
    view = torch.empty(t.numel() + k, dtype=t.dtype)[k:].view(t.shape)
    return view.copy_(t)


def not_contiguous(t):
    return torch.stack([t, t], -1)[..., 0]


def internal_assert(condition, source, text):
    return (re.escape(condition) + r" INTERNAL ASSERT FAILED at " + re.escape(f'"{source}"')
            + r":\d+, please report a bug to PyTorch\. " + re.escape(text))


def bits(t):
    """The bytes of a tensor's whole storage (a view's neighbours included)."""
    if t.device.type == "meta" or t.numel() == 0:
        return (t.shape, t.dtype)
    return torch.empty(0, dtype=t.dtype).set_(t.storage()).view(torch.uint8).clone()


def expect_error(fn, args, pattern):
    """fn(*args) raises a RuntimeError matching `pattern` and leaves the
    storage of every tensor argument as it was."""
    before = [bits(a) if isinstance(a, torch.Tensor) else a for a in args]
    with pytest.raises(RuntimeError, match=pattern):
        fn(*args)
    for a, b in zip(args, before):
        if isinstance(a, torch.Tensor):
            after = bits(a)
            assert (after == b) if isinstance(b, tuple) else torch.equal(after, b)
