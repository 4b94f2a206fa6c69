"""Transducer joint (`vandrip`): the forward against a broadcast add (dense
with -1 padding, packed), ReLU and dropout with masks reproduced from the
seed by an independent Philox, both input gradients against float64 sums,
the backward's geometry, storage offsets and every argument error (tensors
untouched, nothing launched)."""

import re

import hiphost_testing as hip
import numpy as np
import pytest
import torch

import vandrip
from tests.loss_helpers import at_offset
from tests.vandrip.philox_reference import philox_draw, uniform

EMPTY = torch.empty(0, dtype=torch.int64)
DTYPES = [torch.float64, torch.float32, torch.float16]
UNIT_ROUNDOFF = {torch.float64: 2.0**-53, torch.float32: 2.0**-24, torch.float16: 2.0**-11}

# Batch entries: full, shorter, fLen 0, gLen 0.
F_LEN = [5, 3, 0, 4]
G_LEN = [4, 2, 3, 0]


class Joint:
    """Inputs of one call: f [B, maxFLen, H], g [B, maxGLen, H], lengths and
    the packed row offsets."""

    def __init__(self, f_len, g_len, hidden, dtype=torch.float32, max_f=None, max_g=None, seed=0):
        gen = torch.Generator().manual_seed(seed)
        self.f_len = torch.tensor(f_len, dtype=torch.int32)
        self.g_len = torch.tensor(g_len, dtype=torch.int32)
        self.max_f = max_f if max_f is not None else max(f_len, default=0)
        self.max_g = max_g if max_g is not None else max(g_len, default=0)
        B = len(f_len)
        self.f = torch.randn(B, self.max_f, hidden, generator=gen).to(dtype)
        self.g = torch.randn(B, self.max_g, hidden, generator=gen).to(dtype)
        self.offsets = torch.cumsum(self.f_len.long() * self.g_len.long(), 0)
        self.packed_rows = int(self.offsets[-1]) if B else 0
        self.hidden = hidden
        self.dtype = dtype

    def valid(self):
        t = torch.arange(self.max_f)[None, :, None]
        u = torch.arange(self.max_g)[None, None, :]
        return (t < self.f_len.long()[:, None, None]) & (u < self.g_len.long()[:, None, None])

    def forward_args(self, opt=1, packed=False, relu=False, dropout=False, prob=0.0, tile=2):
        return [self.f, self.g, self.f_len, self.g_len, self.offsets if packed else EMPTY,
                self.packed_rows if packed else 0, opt, packed, relu, dropout, prob, tile]

    def backward_args(self, grads, packed=False, scale=1.0):
        return [grads, self.f_len, self.g_len, self.offsets if packed else EMPTY, self.max_f,
                self.max_g, packed, scale]

    def reference(self):
        """The dense output: f + g rounded once, -1 where not valid."""
        total = (self.f[:, :, None, :] + self.g[:, None, :, :])
        return torch.where(self.valid()[..., None], total, torch.full_like(total, -1))


# ---- forward ------------------------------------------------------------------------


@pytest.mark.parametrize("packed", [False, True])
@pytest.mark.parametrize("opt,tile", [(0, 1), (1, 1), (1, 2), (1, 4)])
@pytest.mark.parametrize("dtype", DTYPES)
def test_forward_matches_broadcast_add(dtype, opt, tile, packed):
    # H = 130: a partial second block of the tiled kernel's hidden blocks.
    joint = Joint(F_LEN, G_LEN, 130, dtype)
    (out,) = vandrip.forward(*joint.forward_args(opt, packed, tile=tile))
    expected = joint.reference()
    if packed:
        assert out.shape == (joint.packed_rows, 130)
        expected = expected[joint.valid()]
    assert out.dtype == dtype and torch.equal(out, expected)


def test_packed_output_rows_follow_packed_batch():
    # maxFLen and maxGLen padded beyond every length: the output has exactly
    # packedBatch rows.
    joint = Joint([2, 1], [1, 3], 3, max_f=6, max_g=5)
    (out,) = vandrip.forward(*joint.forward_args(1, True, tile=4))
    assert out.shape == (5, 3) and torch.equal(out, joint.reference()[joint.valid()])


@pytest.mark.parametrize("hidden,shape", [(0, (4, 5, 4, 0)), (7, (0, 5, 4, 7))])
def test_empty_forward_launches_nothing(launch_log, hidden, shape):
    if shape[0] == 0:
        joint = Joint([], [], hidden, max_f=5, max_g=4)
    else:
        joint = Joint(F_LEN, G_LEN, hidden)
    for opt in (0, 1):
        (out,) = vandrip.forward(*joint.forward_args(opt))
        assert out.shape == shape
        grads = vandrip.backward(*joint.backward_args([out]))
        assert [tuple(g.shape) for g in grads] == [(shape[0], 5, hidden), (shape[0], 4, hidden)]
    assert launch_log.records() == []


# ---- ReLU and dropout ----------------------------------------------------------------


def test_philox_reference_known_answers():
    # Random123's known answers for Philox4x32-10 pin the reference's round
    # function, word order and key schedule (the joint runs it for 7 rounds).
    zeros = philox_draw(0, 0, np.array([0]), rounds=10)[:, 0]
    assert [int(v) for v in zeros] == [0x6627E8D5, 0xE169C58D, 0xBC57AC4C, 0x9B00DBD8]
    digits = philox_draw(0x299F31D0A4093822, 0x85A308D3243F6A88, np.array([0x0370734413198A2E]),
                         rounds=10)[:, 0]
    assert [int(v) for v in digits] == [0xD16CFE09, 0x94FDCCEB, 0x5001E420, 0x24126EA1]


def dropout_uniforms(joint, seed, offset, tile):
    """The uniform number of every (b, t, u, h) of the dense layout, as the
    tiled kernel draws it: thread = the hidden index of a tile of positions,
    subsequence its linear index in the grid, tile element k = i * tile + j
    taking output k % 4 of draw k // 4 at counter offset // 4 + k // 4."""
    B, max_f, max_g, H = len(joint.f_len), joint.max_f, joint.max_g, joint.hidden
    threads = min(128, -(-H // 64) * 64)
    hidden_blocks = -(-H // threads)
    grid_x = -(-max_g // tile) * hidden_blocks
    grid_y = -(-max_f // tile)
    b, t, u, h = np.meshgrid(np.arange(B), np.arange(max_f), np.arange(max_g), np.arange(H),
                             indexing="ij")
    block_x = (u // tile) * hidden_blocks + h // threads
    subsequence = ((b * grid_y + t // tile) * grid_x + block_x) * threads + h % threads
    k = (t % tile) * tile + u % tile
    outputs = philox_draw(seed, offset // 4 + k // 4, subsequence.astype(np.uint64))
    chosen = np.take_along_axis(outputs.reshape(4, -1), (k % 4).reshape(1, -1), 0)
    return torch.from_numpy(uniform(chosen).reshape(b.shape))


def masked_reference(joint, relu, uniforms=None, keep_prob=1.0):
    """(output, mask) of a masked forward in the dense layout: sum in the
    element type, keep = (sum > 0 if relu) and (r < p if dropout), output
    (sum * keep) * scale in the element type; -1 and mask 0 where not
    valid."""
    dtype = joint.dtype
    total = joint.f[:, :, None, :] + joint.g[:, None, :, :]
    keep = total > 0 if relu else torch.ones(total.shape, dtype=torch.bool)
    scale = torch.tensor(1.0, dtype=torch.float32)
    if uniforms is not None:
        p = torch.tensor(keep_prob, dtype=torch.float32)
        keep = keep & (uniforms < p)
        scale = torch.tensor(0.0) if p == 0 else torch.tensor(1.0, dtype=torch.float32) / p
    out = (total * keep.to(dtype)) * scale.to(dtype)
    valid = joint.valid()[..., None]
    out = torch.where(valid, out, torch.full_like(out, -1))
    mask = (keep & valid).to(torch.uint8)
    return out, mask


@pytest.mark.parametrize("packed", [False, True])
@pytest.mark.parametrize("tile", [1, 2, 4])
@pytest.mark.parametrize("dtype", DTYPES)
def test_relu(dtype, tile, packed):
    # Sums of exactly 0 and -0.5 are dropped, 0.5 kept.
    joint = Joint(F_LEN, G_LEN, 66, dtype, seed=tile)
    joint.f[:, :, :3] = torch.tensor([0.25, -0.25, 0.75], dtype=dtype)
    joint.g[:, :, :3] = torch.tensor([-0.25, -0.25, -0.25], dtype=dtype)
    out, mask = vandrip.forward(*joint.forward_args(1, packed, relu=True, tile=tile))
    expected_out, expected_mask = masked_reference(joint, relu=True)
    if packed:
        valid = joint.valid()
        expected_out, expected_mask = expected_out[valid], expected_mask[valid]
    assert mask.dtype == torch.uint8 and mask.shape == out.shape == expected_out.shape
    assert torch.equal(out, expected_out) and torch.equal(mask, expected_mask)
    valid_mask = mask if packed else mask[joint.valid()]
    assert bool((valid_mask[:, :3] == torch.tensor([0, 0, 1], dtype=torch.uint8)).all())


@pytest.mark.parametrize("relu", [False, True])
@pytest.mark.parametrize("tile", [1, 2, 4])
@pytest.mark.parametrize("dtype", DTYPES)
def test_dropout_masks_reproduce_from_seed(dtype, tile, relu):
    # Two calls after seeding: the first draws from offset 0, the second
    # from the offset the first reserved (4 for tiles 1 and 2, 16 for 4).
    joint = Joint(F_LEN, G_LEN, 130, dtype, seed=tile)
    seed = 2024 + tile
    torch.manual_seed(seed)
    prob = 0.3
    keep_prob = float(torch.tensor(1.0 - prob, dtype=torch.float32))
    increment = 16 if tile == 4 else 4
    for offset in (0, increment):
        out, mask = vandrip.forward(*joint.forward_args(1, relu=relu, dropout=True, prob=prob,
                                                        tile=tile))
        uniforms = dropout_uniforms(joint, seed, offset, tile)
        expected_out, expected_mask = masked_reference(joint, relu, uniforms, keep_prob)
        assert torch.equal(mask, expected_mask), offset
        assert torch.equal(out, expected_out), offset
    kept = float(mask[joint.valid()].double().mean())
    assert abs(kept - (0.5 if relu else 1.0) * keep_prob) < 0.05


@pytest.mark.parametrize("tile", [1, 2, 4])
def test_packed_dropout_matches_dense(tile):
    joint = Joint(F_LEN, G_LEN, 70, seed=9)
    results = []
    for packed in (False, True):
        torch.manual_seed(77)
        results.append(vandrip.forward(*joint.forward_args(1, packed, dropout=True, prob=0.5,
                                                           tile=tile)))
    (dense_out, dense_mask), (packed_out, packed_mask) = results
    valid = joint.valid()
    assert torch.equal(packed_out, dense_out[valid]) and torch.equal(packed_mask, dense_mask[valid])


def test_relu_only_call_advances_the_generator():
    # A ReLU-only call reserves numbers too: the dropout call after it draws
    # from offset 16 (tile 4).
    joint = Joint(F_LEN, G_LEN, 8, seed=3)
    torch.manual_seed(5)
    vandrip.forward(*joint.forward_args(1, relu=True, tile=4))
    _, mask = vandrip.forward(*joint.forward_args(1, dropout=True, prob=0.5, tile=4))
    expected = masked_reference(joint, False, dropout_uniforms(joint, 5, 16, 4), 0.5)[1]
    assert torch.equal(mask, expected)


def test_tile_sizes_give_different_masks():
    joint = Joint(F_LEN, G_LEN, 64, seed=4)
    masks = []
    for tile in (2, 4):
        torch.manual_seed(11)
        masks.append(vandrip.forward(*joint.forward_args(1, dropout=True, prob=0.5, tile=tile))[1])
    assert not torch.equal(masks[0], masks[1])


def test_dropout_probability_one_drops_everything():
    # keep probability 0: scale 0, no number below 0; an infinite sum gives NaN.
    joint = Joint([2, 1], [2, 2], 4)
    joint.f[0, 0, 0] = float("inf")
    out, mask = vandrip.forward(*joint.forward_args(1, dropout=True, prob=1.0, tile=2))
    valid = joint.valid()
    assert bool((mask == 0).all())
    assert torch.isnan(out[0, 0, 0, 0]) and torch.isnan(out[0, 0, 1, 0])
    finite = out[valid].clone()
    finite[0:2, 0] = 0
    assert bool((finite == 0).all())
    assert bool((out[~valid] == -1).all())


# ---- backward -----------------------------------------------------------------------


def gradient_reference(joint, grad, mask=None, scale=1.0):
    """(f gradient, g gradient, error scale) in float64, over valid positions."""
    d = grad.double()
    if mask is not None:
        d = scale * (d * mask.double())
    d = torch.where(joint.valid()[..., None], d, torch.zeros((), dtype=torch.float64))
    magnitude = d.abs()
    return d.sum(2), d.sum(1), magnitude.sum(2), magnitude.sum(1)


def assert_sums_close(got, exact, magnitude, dtype, terms):
    # the fp32 (fp64) sum of `terms` values, rounded once to the element type
    acc = 2.0**-53 if dtype == torch.float64 else 2.0**-24
    bound = terms * acc * magnitude + UNIT_ROUNDOFF[dtype] * exact.abs()
    error = (got.double() - exact).abs()
    assert bool((error <= bound * 1.01 + 1e-300).all()), float((error - bound).max())


@pytest.mark.parametrize("masked", [False, True])
@pytest.mark.parametrize("packed", [False, True])
@pytest.mark.parametrize("dtype,hidden", [(torch.float64, 66), (torch.float32, 130),
                                          (torch.float32, 67), (torch.float16, 260),
                                          (torch.float16, 66)])
def test_backward_matches_float64_sums(dtype, hidden, packed, masked):
    # fp32 H 130 and fp16 H 260 take the vector kernels (grid x 2 and 2).
    joint = Joint(F_LEN, G_LEN, hidden, dtype, seed=hidden)
    gen = torch.Generator().manual_seed(7)
    grad = torch.randn(4, joint.max_f, joint.max_g, hidden, generator=gen).to(dtype)
    mask = torch.randint(0, 2, grad.shape, generator=gen, dtype=torch.uint8)
    scale = 1.25
    f_exact, g_exact, f_mag, g_mag = gradient_reference(joint, grad, mask if masked else None,
                                                        scale)
    valid = joint.valid()
    grads = [grad[valid].contiguous(), mask[valid].contiguous()] if packed else [grad, mask]
    if not masked:
        grads = grads[:1]
    f_grad, g_grad = vandrip.backward(*joint.backward_args(grads, packed, scale))
    assert f_grad.dtype == g_grad.dtype == dtype
    assert f_grad.shape == (4, joint.max_f, hidden) and g_grad.shape == (4, joint.max_g, hidden)
    assert_sums_close(f_grad, f_exact, f_mag, dtype, joint.max_g)
    assert_sums_close(g_grad, g_exact, g_mag, dtype, joint.max_f)
    # gLen 0 (entry 3): every f row zero; fLen 0 (entry 2): every g row zero
    assert bool((f_grad[3] == 0).all()) and bool((g_grad[2] == 0).all())


@pytest.mark.parametrize("perturbed", [1, 2], indirect=True)
@pytest.mark.parametrize("dtype,hidden", [(torch.float32, 130), (torch.float16, 72)])
def test_backward_repeats_bit_for_bit_under_perturbation(perturbed, dtype, hidden):
    # The summation order is fixed by the launch shape: a reordered schedule
    # (warps meeting the barriers in another order) gives the same bits.
    joint = Joint([70, 3], [2, 66], hidden, dtype, seed=perturbed)
    grad = torch.randn(2, 70, 66, hidden).to(dtype)
    first = vandrip.backward(*joint.backward_args([grad]))
    f_exact, g_exact, f_mag, g_mag = gradient_reference(joint, grad)
    assert_sums_close(first[0], f_exact, f_mag, dtype, 66)
    assert_sums_close(first[1], g_exact, g_mag, dtype, 70)
    hip.set_schedule_perturbation(perturbed + 10)
    second = vandrip.backward(*joint.backward_args([grad]))
    assert all(torch.equal(a, b) for a, b in zip(first, second))


def test_unmasked_backward_ignores_scale():
    joint = Joint(F_LEN, G_LEN, 8)
    grad = torch.randn(4, joint.max_f, joint.max_g, 8)
    first = vandrip.backward(*joint.backward_args([grad], scale=1.0))
    second = vandrip.backward(*joint.backward_args([grad], scale=3.0))
    assert all(torch.equal(a, b) for a, b in zip(first, second))


def test_masked_backward_drops_only_finite_values():
    # mask 0 contributes exactly 0, unless the gradient is infinite or NaN.
    joint = Joint([2], [2], 2, torch.float16)
    grad = torch.tensor([[[[1.0, float("inf")], [2.0, 3.0]],
                          [[4.0, 5.0], [6.0, 7.0]]]], dtype=torch.float16)
    mask = torch.tensor([[[[0, 0], [1, 1]], [[1, 1], [0, 1]]]], dtype=torch.uint8)
    f_grad, g_grad = vandrip.backward(*joint.backward_args([grad, mask], scale=2.0))
    assert f_grad[0, 0, 0] == 4.0 and torch.isnan(f_grad[0, 0, 1])
    assert f_grad[0, 1].tolist() == [8.0, 24.0]
    assert g_grad[0, 0, 0] == 8.0 and torch.isnan(g_grad[0, 0, 1])


@pytest.mark.parametrize("max_f,max_threads,warps", [
    (100, 1024, 4), (1000, 1024, 16), (1000, 512, 8), (10, 1024, 2), (0, 1024, 2),
    (100, 128, 2), (100, 64, 1),
])
def test_backward_warps(launch_log, device_properties, max_f, max_threads, warps):
    device_properties.set("maxThreadsPerBlock", max_threads)
    joint = Joint([min(max_f, 3)], [1], 3, max_f=max_f, max_g=1)
    grad = torch.randn(1, max_f, 1, 3)
    f_grad, g_grad = vandrip.backward(*joint.backward_args([grad]))
    (record,) = launch_log.records()
    assert record["block"] == (64, warps, 1)
    assert record["shared_bytes"] == 64 * warps * 4
    assert record["grid"] == (1, max_f + 1, 1)
    torch.testing.assert_close(g_grad[0, 0], grad[0, :min(max_f, 3), 0].sum(0))


@pytest.mark.parametrize("dtype,hidden,kernel,grid_x", [
    (torch.float32, 6, "transducer_joint_combined_vec_backward<float, float, unsigned long, 2, OffsetCalBwd, false>", 1),
    (torch.float32, 7, "transducer_joint_combined_backward<float, float, OffsetCalBwd, false>", 1),
    (torch.float32, 130, "transducer_joint_combined_vec_backward<float, float, unsigned long, 2, OffsetCalBwd, false>", 2),
    (torch.float16, 260, "transducer_joint_combined_vec_backward<c10::Half, float, unsigned long, 4, OffsetCalBwd, false>", 2),
    (torch.float16, 258, "transducer_joint_combined_backward<c10::Half, float, OffsetCalBwd, false>", 5),
    (torch.float64, 130, "transducer_joint_combined_backward<double, double, OffsetCalBwd, false>", 3),
])
def test_backward_kernel_choice(launch_log, dtype, hidden, kernel, grid_x):
    joint = Joint([2, 1], [3, 2], hidden, dtype)
    grad = torch.randn(2, 2, 3, hidden).to(dtype)
    vandrip.backward(*joint.backward_args([grad]))
    (record,) = launch_log.records()
    assert record["kernel"] == kernel
    assert record["grid"] == (grid_x, 5, 2)


@pytest.mark.parametrize("opt,tile,relu,kernel,grid", [
    (0, 2, False, "transducer_joint_forward<float, OffsetCalFwd>", (4, 5, 4)),
    (1, 1, False, "transducer_joint_tiled_forward<float, 1, 1, 4, OffsetCalFwd, false>", (8, 5, 4)),
    (1, 2, False, "transducer_joint_tiled_forward<float, 2, 2, 4, OffsetCalFwd, false>", (4, 3, 4)),
    (1, 4, False, "transducer_joint_tiled_forward<float, 4, 4, 4, OffsetCalFwd, false>", (2, 2, 4)),
    (1, 1, True, "transducer_joint_tiled_forward<float, 1, 1, 4, OffsetCalFwd, true>", (8, 5, 4)),
    (1, 2, True, "transducer_joint_tiled_forward<float, 2, 2, 4, OffsetCalFwd, true>", (4, 3, 4)),
    (1, 4, True, "transducer_joint_tiled_forward<float, 4, 4, 4, OffsetCalFwd, true>", (2, 2, 4)),
])
def test_forward_geometry(launch_log, opt, tile, relu, kernel, grid):
    # H = 130: threads 128 and two hidden blocks for the tiled kernel.
    joint = Joint(F_LEN, G_LEN, 130)
    vandrip.forward(*joint.forward_args(opt, relu=relu, tile=tile))
    (record,) = launch_log.records()
    assert record["kernel"] == kernel
    assert (record["grid"], record["block"], record["shared_bytes"]) == (grid, (128, 1, 1), 0)


# ---- storage offsets ------------------------------------------------------------------


def shifted(args, k):
    out = []
    for a in args:
        if isinstance(a, torch.Tensor):
            out.append(at_offset(a, k))
        elif isinstance(a, list):
            out.append([at_offset(t, k) for t in a])
        else:
            out.append(a)
    return out


STORAGE_OFFSET_ENTRIES = ["forward opt 0", "forward tiled", "forward tiled packed",
                          "forward dropout", "forward dropout packed", "backward",
                          "backward packed", "masked backward", "masked backward packed"]


@pytest.mark.parametrize("k", [1, 2, 3])
@pytest.mark.parametrize("entry", STORAGE_OFFSET_ENTRIES)
@pytest.mark.parametrize("dtype", [torch.float32, torch.float16])
def test_storage_offsets(dtype, entry, k):
    # H = 8: the vector backward is eligible for aligned tensors and must
    # fall back when the gradient is not 8-byte aligned.
    joint = Joint(F_LEN, G_LEN, 8, dtype, seed=k)
    packed = entry.endswith("packed")
    if entry.startswith("forward"):
        dropout = "dropout" in entry
        args = joint.forward_args(0 if entry == "forward opt 0" else 1, packed, relu=dropout,
                                  dropout=dropout, prob=0.25, tile=2)
        call = vandrip.forward
        if dropout:  # both calls draw from offset 0
            torch.manual_seed(k)
            expected = call(*args)
            torch.manual_seed(k)
            got = call(*shifted(args, k))
            assert all(torch.equal(a, b) for a, b in zip(got, expected))
            return
    else:
        grad = torch.randn(4, joint.max_f, joint.max_g, 8).to(dtype)
        mask = torch.randint(0, 2, grad.shape, dtype=torch.uint8)
        grads = [grad, mask] if entry.startswith("masked") else [grad]
        if packed:
            grads = [t[joint.valid()].contiguous() for t in grads]
        args = joint.backward_args(grads, packed, 2.0)
        call = vandrip.backward
    expected = call(*args)
    got = call(*shifted(args, k))
    assert all(torch.equal(a, b) for a, b in zip(got, expected))


# ---- errors -----------------------------------------------------------------------------


def bits(t):
    return t.contiguous().view(torch.uint8).clone() if t.numel() else t.clone()


FORWARD_NAMES = ["f", "g", "fLen", "gLen", "batchOffset", "packedBatch", "opt", "packOutput",
                 "relu", "dropout", "dropoutProb", "tileSize"]
BACKWARD_NAMES = ["in", "fLen", "gLen", "batchOffset", "maxFLen", "maxGLen", "packOutput", "scale"]


def forward_call(**changes):
    joint = Joint([3, 2], [2, 1], 4)
    args = dict(zip(FORWARD_NAMES, joint.forward_args(1, tile=2)))
    args.update({k: v(args) if callable(v) else v for k, v in changes.items()})
    return args


def backward_call(**changes):
    joint = Joint([3, 2], [2, 1], 4)
    grad = torch.randn(2, 3, 2, 4)
    args = dict(zip(BACKWARD_NAMES, joint.backward_args([grad])))
    args.update({k: v(args) if callable(v) else v for k, v in changes.items()})
    return args


def meta(name):
    return lambda a: a[name].to("meta")


def strided(name):
    return lambda a: a[name].repeat_interleave(2, -1)[..., ::2]


def ints(*values):
    return torch.tensor(values, dtype=torch.int32)


def longs(*values):
    return torch.tensor(values, dtype=torch.int64)


GRAD = torch.zeros(2, 3, 2, 4)
MASK = torch.zeros(2, 3, 2, 4, dtype=torch.uint8)

FORWARD_ERRORS = [
    ({"f": meta("f")}, "f must be a CUDA tensor"),
    ({"f": strided("f")}, "f must be contiguous"),
    ({"g": meta("g")}, "g must be a CUDA tensor"),
    ({"g": strided("g")}, "g must be contiguous"),
    ({"fLen": meta("fLen")}, "fLen must be a CUDA tensor"),
    ({"fLen": ints(3, 0, 2, 0)[::2]}, "fLen must be contiguous"),
    ({"gLen": meta("gLen")}, "gLen must be a CUDA tensor"),
    ({"gLen": ints(2, 0, 1, 0)[::2]}, "gLen must be contiguous"),
    ({"packOutput": True, "batchOffset": torch.empty(2, dtype=torch.int64, device="meta")},
     "batchOffset must be a CUDA tensor"),
    ({"batchOffset": longs(0, 0, 0, 0)[::2]}, "batchOffset must be contiguous"),
    ({"opt": 2}, "Got an invalid optimization level 2"),
    ({"opt": -1}, "Got an invalid optimization level -1"),
    ({"opt": 0, "relu": True}, "ReLU and dropout need optimization level 1"),
    ({"opt": 0, "dropout": True}, "ReLU and dropout need optimization level 1"),
    ({"tileSize": 3}, re.escape("Expected tileSize to be in [1, 2, 4], but got 3")),
    ({"tileSize": 0}, re.escape("Expected tileSize to be in [1, 2, 4], but got 0")),
    ({"dropout": True, "dropoutProb": 1.5}, re.escape("dropoutProb must be a probability in [0, 1]")),
    ({"f": lambda a: a["f"].to(torch.int32), "g": lambda a: a["g"].to(torch.int32)},
     "\"transducer_joint_forward\" not implemented for 'Int'"),
    ({"g": lambda a: a["g"].double()}, "g must hold Float values like f, got Double"),
    ({"f": lambda a: a["f"][0]}, re.escape("f must be a 3-D tensor [B, maxFLen, H], got sizes [3, 4]")),
    ({"g": lambda a: a["g"][:, :, :3].contiguous()}, re.escape("g must be a 3-D tensor [B, maxGLen, H] with B = 2 and H = 4")),
    ({"fLen": ints(4, 2)}, re.escape("fLen must hold lengths in [0, maxFLen = 3], but fLen[0] is 4")),
    ({"gLen": ints(2, -1)}, re.escape("gLen must hold lengths in [0, maxGLen = 2], but gLen[1] is -1")),
    ({"gLen": ints(2, 1, 1)}, re.escape("gLen must have sizes [2], got [3]")),
    ({"fLen": lambda a: a["fLen"].long()}, "fLen must hold Int values, got Long"),
    ({"packOutput": True, "batchOffset": longs(6, 7), "packedBatch": 7},
     re.escape("batchOffset must hold the running sum of fLen * gLen (8 through batch entry 1), but batchOffset[1] is 7")),
    ({"packOutput": True, "batchOffset": longs(6, 8), "packedBatch": 10},
     re.escape("packedBatch must be the number of packed rows (8), got 10")),
    ({"packOutput": True, "batchOffset": longs(6, 8), "packedBatch": -1},
     "packedBatch must not be negative, got -1"),
    ({"packOutput": True, "batchOffset": ints(6, 8), "packedBatch": 8},
     "batchOffset must hold Long values, got Int"),
    ({"packOutput": True, "batchOffset": longs(6), "packedBatch": 6},
     re.escape("batchOffset must have sizes [2], got [1]")),
]

BACKWARD_ERRORS = [
    ({"in": []}, "in must hold the gradient of the joint output and, after a masked forward, the mask: one or two tensors, got 0"),
    ({"in": [GRAD, MASK, MASK]}, "one or two tensors, got 3"),
    ({"in": [GRAD.to("meta")]}, "t must be a CUDA tensor"),
    ({"in": [GRAD, MASK.to("meta")]}, "t must be a CUDA tensor"),
    ({"in": [GRAD.transpose(1, 2)]}, "t must be contiguous"),
    ({"in": [GRAD, MASK.transpose(1, 2)]}, "t must be contiguous"),
    ({"fLen": meta("fLen")}, "fLen must be a CUDA tensor"),
    ({"fLen": ints(3, 0, 2, 0)[::2]}, "fLen must be contiguous"),
    ({"gLen": meta("gLen")}, "gLen must be a CUDA tensor"),
    ({"gLen": ints(2, 0, 1, 0)[::2]}, "gLen must be contiguous"),
    ({"packOutput": True, "batchOffset": torch.empty(2, dtype=torch.int64, device="meta")},
     "batchOffset must be a CUDA tensor"),
    ({"batchOffset": longs(0, 0, 0, 0)[::2]}, "batchOffset must be contiguous"),
    ({"in": [GRAD.to(torch.bfloat16)]}, "\"vandrip_backward_kernel\" not implemented for 'BFloat16'"),
    ({"in": [GRAD[:, :2].contiguous()]}, re.escape("the output gradient must have sizes [2, 3, 2, 4], got [2, 2, 2, 4]")),
    ({"maxGLen": 3}, re.escape("the output gradient must have sizes [2, 3, 3, 4]")),
    ({"maxFLen": -1}, "maxFLen and maxGLen must not be negative"),
    ({"in": [GRAD, MASK.bool()]}, "the mask must hold Byte values, got Bool"),
    ({"in": [GRAD, MASK[:, :, :1].contiguous()]}, re.escape("the mask must have sizes [2, 3, 2, 4], got [2, 3, 1, 4]")),
    ({"fLen": ints(3, 4)}, re.escape("fLen must hold lengths in [0, maxFLen = 3], but fLen[1] is 4")),
    ({"gLen": ints(3, 1)}, re.escape("gLen must hold lengths in [0, maxGLen = 2], but gLen[0] is 3")),
    ({"gLen": ints(2)}, re.escape("gLen must have sizes [2], got [1]")),
    ({"packOutput": True, "in": [torch.zeros(8, 4)], "batchOffset": longs(6, 7)},
     re.escape("batchOffset must hold the running sum of fLen * gLen (8 through batch entry 1), but batchOffset[1] is 7")),
    ({"packOutput": True, "in": [torch.zeros(9, 4)], "batchOffset": longs(6, 8)},
     re.escape("the packed output gradient's row count must be the number of packed rows (8), got 9")),
    ({"packOutput": True, "in": [torch.zeros(2, 4, 4)], "batchOffset": longs(6, 8)},
     "the packed output gradient must be a 2-D tensor"),
]


def check_error(entry, args, message, launch_log):
    tensors = [v for v in args.values() if isinstance(v, torch.Tensor)]
    tensors += [t for v in args.values() if isinstance(v, list) for t in v]
    before = [bits(t) if t.device.type != "meta" else None for t in tensors]
    launch_log.clear()
    with pytest.raises(RuntimeError, match=message):
        entry(*args.values())
    assert launch_log.records() == []
    for t, b in zip(tensors, before):
        if b is not None:
            assert torch.equal(bits(t), b)


@pytest.mark.parametrize("changes,message", FORWARD_ERRORS)
def test_forward_errors(launch_log, changes, message):
    check_error(vandrip.forward, forward_call(**changes), message, launch_log)


@pytest.mark.parametrize("changes,message", BACKWARD_ERRORS)
def test_backward_errors(launch_log, changes, message):
    check_error(vandrip.backward, backward_call(**changes), message, launch_log)


def test_docstrings():
    assert vandrip.forward.__doc__.strip().endswith("transducer joint forward (CUDA)")
    assert vandrip.backward.__doc__.strip().endswith("transducer joint backward (CUDA)")


@pytest.mark.parametrize("call", ["forward", "backward"])
def test_failed_launch_is_reported(faults, launch_log, call):
    # The backward checks its launch too (on the current stream).
    joint = Joint(F_LEN, G_LEN, 8)
    args = (joint.forward_args(1) if call == "forward"
            else joint.backward_args([torch.zeros(4, joint.max_f, joint.max_g, 8)]))
    faults.fail_next_launch(hip.hipErrorLaunchFailure)
    with pytest.raises(RuntimeError, match=re.escape(
            "HIP error: " + hip.error_string(hip.hipErrorLaunchFailure))):
        getattr(vandrip, call)(*args)
    assert [r["status"] for r in launch_log.records()] == [hip.hipErrorLaunchFailure]
    getattr(vandrip, call)(*args)  # the error was read and cleared


@pytest.mark.parametrize("call,message", [
    ("forward", re.escape("the joint forward needs a grid of (2, 3, 4) blocks, beyond the device's limits (2147483647, 2, 2147483647)")),
    ("backward", re.escape("the joint backward needs a grid of (1, 9, 4) blocks")),
])
def test_grid_beyond_the_device_is_refused(device_properties, launch_log, call, message):
    device_properties.set("maxGridSize[1]", 2)
    joint = Joint(F_LEN, G_LEN, 8)
    args = (joint.forward_args(1, tile=2) if call == "forward"
            else joint.backward_args([torch.zeros(4, joint.max_f, joint.max_g, 8)]))
    check_error(getattr(vandrip, call), dict(enumerate(args)), message, launch_log)
