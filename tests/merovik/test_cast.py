"""e5m2 and fp16 casts (maybe_cast, maybe_cast_mt) and the strided finite check."""

import numpy as np
import pytest
import torch

import merovik
from tests.merovik.reference import bits, e5m2_from_float, e5m2_to_float

CAST_TYPES = [torch.float32, torch.float16, torch.uint8]


def flag(value=0):
    return torch.full((1,), value, dtype=torch.int32)


def cast_mt(inputs, out_dtype, overflow=None, chunk=64):
    fill = 0x55 if out_dtype == torch.uint8 else 5.0
    outputs = [torch.full(t.shape, fill, dtype=out_dtype) for t in inputs]
    merovik.maybe_cast_mt(chunk, flag() if overflow is None else overflow, [inputs, outputs])
    return outputs


def cast_single(t, out_dtype, overflow=None):
    out = torch.zeros(t.shape, dtype=out_dtype)
    merovik.maybe_cast(flag() if overflow is None else overflow, t, out)
    return out


CASTS = {"multi-tensor": lambda t, d: cast_mt([t], d)[0], "single-tensor": cast_single}

NARROWING = [
    (1.0, 0x3C), (1.1, 0x3C), (1.125, 0x3D), (1.25, 0x3D), (1.375, 0x3E), (1.3749, 0x3E),
    (-3.0, 0xC2), (57344.0, 0x7B), (59000.0, 0x7B), (61423.0, 0x7B), (61424.0, 0x7C),
    (1e6, 0x7C), (float("inf"), 0x7C), (float("-inf"), 0xFC), (0.0, 0x00), (-0.0, 0x80),
    (2.0**-16, 0x01), (2.0**-17, 0x00), (2.0**-14, 0x04),
]


@pytest.mark.parametrize("cast", CASTS.values(), ids=CASTS.keys())
def test_e5m2_narrowing_landmarks(cast):
    x = torch.tensor([v for v, _ in NARROWING])
    assert bits(cast(x, torch.uint8)) == [b for _, b in NARROWING]
    nan = bits(cast(torch.tensor([float("nan")]), torch.uint8))[0]
    assert (nan >> 2) & 0x1F == 31 and nan & 0x3 != 0


@pytest.mark.parametrize("cast", CASTS.values(), ids=CASTS.keys())
def test_e5m2_narrowing_of_every_fp16_value_and_sampled_fp32(cast):
    every_half = torch.arange(-32768, 32768, dtype=torch.int32).to(torch.int16).view(torch.float16)
    got = cast(every_half, torch.uint8).numpy()
    expected = e5m2_from_float(every_half.float().numpy())
    finite = ~np.isnan(every_half.float().numpy())
    np.testing.assert_array_equal(got[finite], expected[finite])
    # fp32: random encodings over the whole range, and values near rounding cases.
    rng = np.random.default_rng(7)
    raw = rng.integers(0, 2**32, 200_000, dtype=np.uint64).astype(np.uint32).view(np.float32)
    near = (e5m2_to_float(rng.integers(0, 0x7C, 50_000) | rng.choice([0, 0x80], 50_000)).astype(np.float64) *
            (1 + rng.uniform(-0.2, 0.2, 50_000))).astype(np.float32)
    x = np.concatenate([raw, near])
    x = x[~np.isnan(x)]
    np.testing.assert_array_equal(cast(torch.from_numpy(x), torch.uint8).numpy(),
                                  e5m2_from_float(x))


@pytest.mark.parametrize("cast", CASTS.values(), ids=CASTS.keys())
def test_e5m2_widening_of_every_byte(cast):
    every_byte = torch.arange(256, dtype=torch.int32).to(torch.uint8)
    as_half = cast(every_byte, torch.float16)
    expected_half = (every_byte.to(torch.int32) << 8).to(torch.int16).view(torch.float16)
    assert bits(as_half) == bits(expected_half)
    as_float = cast(every_byte, torch.float32)
    assert bits(as_float) == bits(expected_half.float())
    # Landmarks.
    f = as_float.tolist()
    assert f[0x3C] == 1.0 and f[0x7B] == 57344.0 and f[0x01] == 2.0**-16
    assert f[0x7C] == float("inf") and bits(as_float[0x80:0x81]) == [0x80000000]
    assert all(np.isnan(f[b]) for b in (0x7D, 0x7E, 0x7F))


@pytest.mark.parametrize("cast", CASTS.values(), ids=CASTS.keys())
def test_fp32_fp16_conversions_and_bit_copies(cast):
    x = torch.tensor([65520.0, 65504.0, 65519.0, 1.0 + 2.0**-11, -2.0**-25, 2.0**-24, 1e-9, 3.14159])
    assert bits(cast(x, torch.float16)) == bits(x.half())
    assert bits(cast(x, torch.float16))[:2] == [0x7C00, 0x7BFF]
    h = torch.randn(300).half()
    assert bits(cast(h, torch.float32)) == bits(h.float())
    for t in (torch.randn(300), h, torch.randint(0, 256, (300,), dtype=torch.uint8)):
        assert bits(cast(t, t.dtype)) == bits(t)


@pytest.mark.parametrize("in_dtype", CAST_TYPES)
@pytest.mark.parametrize("out_dtype", CAST_TYPES)
def test_set_flag_writes_nothing(in_dtype, out_dtype):
    inputs = [torch.ones(n, dtype=in_dtype) for n in (100, 0, 7)]
    for overflow in (flag(1), flag(-3)):
        outputs = cast_mt(inputs, out_dtype, overflow=overflow)
        assert all(bool((o == (0x55 if out_dtype == torch.uint8 else 5.0)).all()) for o in outputs)
        out = torch.full((100,), 9, dtype=out_dtype)
        merovik.maybe_cast(overflow, inputs[0], out)
        assert bool((out == 9).all())


def test_many_tensors_and_chunks_convert_completely(launch_log):
    inputs = [torch.randn(n) for n in [1000] * 3 + [0] + [5] * 80 + [129]]
    launch_log.clear()
    outputs = cast_mt(inputs, torch.float16, chunk=64)
    assert len(launch_log.records()) >= 2
    for i, o in zip(inputs, outputs):
        assert bits(o) == bits(i.half())


def test_empty_flag_means_no_flag():
    x = torch.randn(50)
    (out,) = cast_mt([x], torch.float16, overflow=torch.zeros(0, dtype=torch.int32))
    assert bits(out) == bits(x.half())
    assert bits(cast_single(x, torch.float16, torch.zeros(0, dtype=torch.int32))) == bits(x.half())


def test_single_tensor_cast_launch_covers_every_element(launch_log):
    x = torch.randn(512 * 9 + 3)
    launch_log.clear()
    out = cast_single(x, torch.uint8)
    assert bits(out) == list(e5m2_from_float(x.numpy()))
    (record,) = launch_log.records()
    assert record["block"] == (512, 1, 1)


# ---- strided finite check ----------------------------------------------------------------


def check(copy, stride=1, clear=0, start=0):
    f = flag(start)
    merovik.strided_check_finite(f, copy, stride, clear)
    return f.item()


@pytest.mark.parametrize("dtype", [torch.float32, torch.float16])
@pytest.mark.parametrize("bad", [float("inf"), float("-inf"), float("nan")])
def test_finite_check_finds_non_finite_values(dtype, bad):
    copy = torch.ones(3000, dtype=dtype)
    assert check(copy) == 0
    copy[2999] = bad
    assert check(copy) == 1


def test_finite_check_examines_every_strided_element():
    copy = torch.ones(2500)
    copy[1500] = float("inf")
    assert check(copy, stride=1000) == 0
    assert check(copy, stride=1) == 1
    copy[2000] = float("nan")
    assert check(copy, stride=1000) == 1
    assert check(copy, stride=1000, clear=1) == 1


def test_finite_check_clearing():
    copy = torch.ones(5000)
    assert check(copy, clear=0, start=1) == 1
    assert check(copy, clear=1, start=1) == 0
    copy[4999] = float("inf")
    assert check(copy, clear=1, start=1) == 1


def test_finite_check_of_e5m2_bytes():
    copy = torch.full((100,), 0x3C, dtype=torch.uint8)
    copy[0] = 0x7B
    assert check(copy) == 0
    copy[0] = 0x7C  # the reversible step's marker
    assert check(copy) == 1


def test_reversible_step_finite_check_undo_and_cast_together():
    """One optimizer step with an overflow, as a caller drives it."""
    p = torch.randn(1000)
    m, v = torch.zeros(1000), torch.rand(1000) * 0.01
    g = torch.randn(1000).half()
    g[500] = float("inf")
    copy = torch.zeros(1000, dtype=torch.uint8)
    scalars = (0.01, 0.9, 0.999, 1e-8, 1.0, 2, 0, 1, 0.0)
    p0, m0, v0 = p.clone(), m.clone(), v.clone()
    merovik.reversible_adam(p, copy, m, v, g, *scalars)
    overflow = flag()
    merovik.strided_check_finite(overflow, copy, 64, 1)
    assert overflow.item() == 1
    merovik.maybe_adam_undo(overflow, p, m, v, g, *scalars)
    for t, t0 in zip((p, m, v), (p0, m0, v0)):
        torch.testing.assert_close(t, t0, rtol=1e-4, atol=1e-6)
    out = torch.zeros(1000, dtype=torch.float16)
    merovik.maybe_cast(overflow, p, out)
    assert torch.equal(out, torch.zeros(1000, dtype=torch.float16))


@pytest.mark.parametrize("clear, launches", [(0, 0), (1, 1)])
def test_finite_check_of_an_empty_copy(launch_log, clear, launches):
    launch_log.clear()
    assert check(torch.zeros(0), clear=clear, start=1) == 1 - clear
    assert len(launch_log.records()) == launches


def test_finite_check_launch_geometry(launch_log):
    launch_log.clear()
    check(torch.ones(2500), stride=3)
    check(torch.ones(2500), stride=3, clear=1)
    assert [(r["grid"], r["block"]) for r in launch_log.records()] == [
        ((2, 1, 1), (512, 1, 1)), ((1, 1, 1), (512, 1, 1))]
