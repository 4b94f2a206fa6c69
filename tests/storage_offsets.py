"""Tensors that start a few elements into their storage, for every module's
storage-offset table.

A view `torch.empty(n + k)[k:].view(shape)` is a valid contiguous tensor
whose first element is k elements past the storage's (aligned) start, so a
kernel that moves several elements per access meets it off its vector
boundary.  Each module's table runs every entry point on such views, for
k = 1, 2 and 3, and compares with the same call on aligned copies:

    @pytest.mark.parametrize("k", OFFSETS)
    @pytest.mark.parametrize("entry", sorted(ENTRIES))
    def test_storage_offsets(entry, k):
        call, args = ENTRIES[entry]()
        assert_offset_call_matches_aligned(call, args, k)
"""

import torch

OFFSETS = (1, 2, 3)


def offset_view(t, k):
    """A contiguous copy of `t` that starts `k` elements into its storage."""
    storage = torch.empty(t.numel() + k, dtype=t.dtype, device=t.device)
    view = storage[k:].view(t.shape)
    view.copy_(t)
    return view


def map_tensors(obj, fn):
    """`obj` (a tensor, or lists and tuples of them and of other values) with
    fn applied to every tensor."""
    if isinstance(obj, torch.Tensor):
        return fn(obj)
    if isinstance(obj, (list, tuple)):
        return type(obj)(map_tensors(o, fn) for o in obj)
    return obj


def tensors_of(obj):
    """The tensors of `obj` in order (nested lists and tuples flattened)."""
    if isinstance(obj, torch.Tensor):
        return [obj]
    if isinstance(obj, (list, tuple)):
        return [t for o in obj for t in tensors_of(o)]
    return []


def assert_offset_call_matches_aligned(call, args, k, rtol=0.0, atol=0.0):
    """call(*args) on aligned copies and on copies at storage offset `k` of
    every tensor argument gives the same results: the returned tensors and
    every argument tensor afterwards (those written in place included) agree,
    NaNs in the same places, within `rtol`/`atol` (exact by default).

    Exactness holds for element-wise work; reductions whose order follows the
    access width (vectorised or element-wise loops) pass a tolerance."""
    aligned = map_tensors(args, lambda t: t.clone())
    shifted = map_tensors(args, lambda t: offset_view(t, k))
    for t in tensors_of(shifted):
        assert t.is_contiguous() and t.storage_offset() == k
    expected = call(*aligned)
    got = call(*shifted)
    pairs = list(zip(tensors_of(got), tensors_of(expected)))
    pairs += list(zip(tensors_of(shifted), tensors_of(aligned)))
    assert len(tensors_of(got)) == len(tensors_of(expected))
    for g, e in pairs:
        torch.testing.assert_close(g, e, rtol=rtol, atol=atol, equal_nan=True)
