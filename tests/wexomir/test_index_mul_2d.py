"""Fused index-multiply (`wexomir`): results against float64 references,
accumulation into grad_in1, launch geometry, and argument errors."""

import re

import hiphost_testing as hip
import pytest
import torch

import wexomir

DTYPES = {"float": torch.float32, "half": torch.float16}
UNIT_ROUNDOFF = {torch.float32: 2.0**-24, torch.float16: 2.0**-11}

# Argument names of each direction, in call order, and the shape each takes:
# "rows" like in2 ([rows, width]), "in1" like in1, "idx" the index tensor.
ARGUMENTS = {
    "forward": ["out", "in1", "in2", "idx1"],
    "backward": ["grad_in1", "grad_in2", "grad_out", "in1", "in2", "idx1"],
    "backward_backward": ["grad_grad_out", "grad_in1", "grad_in2", "grad_out",
                          "grad_grad_in1", "grad_grad_in2", "in1", "in2", "idx1"],
}
WRITTEN = {
    "forward": ["out"],
    "backward": ["grad_in1", "grad_in2"],
    "backward_backward": ["grad_grad_out", "grad_in1", "grad_in2"],
}
IN1_LIKE = {"in1", "grad_in1", "grad_grad_in1"}
DIRECTIONS = list(ARGUMENTS)


def entry(kind, direction):
    return getattr(wexomir, f"{kind}_{direction}")


def call(kind, direction, args):
    entry(kind, direction)(*[args[name] for name in ARGUMENTS[direction]])


# Elements of padding around grad_in1: one fp16 element puts grad_in1[0, 0]
# in the upper half of a 32-bit word whose lower half belongs to the padding;
# fp32 keeps 16-byte alignment so that the 64-wide kernels stay eligible.
PAD = {torch.float32: 4, torch.float16: 1}
SENTINEL = 7.0


def padded(values):
    """`values` copied into a buffer with sentinel elements on both sides;
    returns (view, buffer)."""
    pad = PAD[values.dtype]
    buffer = torch.full((values.numel() + 2 * pad,), SENTINEL, dtype=values.dtype)
    view = buffer[pad:pad + values.numel()].view(values.shape)
    view.copy_(values)
    return view, buffer


def make_args(direction, dtype, rows, width, in1_rows, idx, integer=False, seed=0):
    """The call's tensors: inputs random (small integers if `integer`), stored
    outputs NaN so that unwritten elements show, grad_in1 holding old values
    inside a padded buffer.  Returns (args, buffer of grad_in1 or None)."""
    gen = torch.Generator().manual_seed(seed)

    def values(shape):
        if integer:
            return torch.randint(-1, 2, shape, generator=gen).to(dtype)
        return torch.randn(shape, generator=gen).to(dtype)

    args, buffer = {}, None
    for name in ARGUMENTS[direction]:
        shape = (in1_rows, width) if name in IN1_LIKE else (rows, width)
        if name == "idx1":
            args[name] = idx.clone()
        elif name == "grad_in1":
            args[name], buffer = padded(values(shape))
        elif name in WRITTEN[direction]:
            args[name] = torch.full(shape, float("nan"), dtype=dtype)
        else:
            args[name] = values(shape)
    return args, buffer


def accumulated(initial, idx, terms):
    """initial.index_add(terms) in float64, and a bound of the summation
    error's scale for whatever order the additions run in."""
    exact = initial.index_add(0, idx, terms)
    count = torch.zeros(initial.shape[0], dtype=torch.float64).index_add_(
        0, idx, torch.ones(idx.shape[0], dtype=torch.float64))
    scale = count[:, None] * (initial.abs().index_add(0, idx, terms.abs()))
    return exact, scale


def reference(direction, args, dtype):
    """Every written tensor's float64 value: {name: (exact, error scale)};
    a scale of None means the result must match exactly (one rounding)."""
    d = {name: t.double() for name, t in args.items() if name != "idx1"}
    idx = args["idx1"]

    def rounded(t):  # one rounding to the element type
        return t.to(dtype).double()

    in1_rows = d["in1"].index_select(0, idx)
    grad_grad_in1_rows = d["grad_grad_in1"].index_select(0, idx) if "grad_grad_in1" in d else None
    if direction == "forward":
        return {"out": (rounded(in1_rows * d["in2"]), None)}
    if direction == "backward":
        return {
            "grad_in2": (rounded(d["grad_out"] * in1_rows), None),
            "grad_in1": accumulated(d["grad_in1"], idx, rounded(d["grad_out"] * d["in2"])),
        }
    first = grad_grad_in1_rows * d["in2"]
    second = d["grad_grad_in2"] * in1_rows
    return {
        "grad_grad_out": (first + second, first.abs() + second.abs()),
        "grad_in2": (rounded(grad_grad_in1_rows * d["grad_out"]), None),
        "grad_in1": accumulated(d["grad_in1"], idx, rounded(d["grad_grad_in2"] * d["grad_out"])),
    }


def assert_matches(args, expected, dtype):
    for name, (exact, scale) in expected.items():
        actual = args[name].double()
        if scale is None:
            assert torch.equal(actual, exact), name
        else:
            error = (actual - exact).abs()
            bound = 2 * UNIT_ROUNDOFF[dtype] * scale
            assert bool((error <= bound).all()), f"{name}: error {float((error - bound).max())} over the bound"


def assert_padding_intact(buffer):
    pad = PAD[buffer.dtype]
    assert bool((buffer[:pad] == SENTINEL).all()) and bool((buffer[-pad:] == SENTINEL).all())


def bits(t):
    """A tensor's bytes, for comparisons that see NaNs and signed zeros."""
    if t.device.type == "meta":
        return t.shape
    return t.contiguous().view(torch.uint8).clone() if t.numel() else t.clone()


# ---- results ------------------------------------------------------------------


@pytest.mark.parametrize("width", [1, 33, 63, 64, 65, 130])
@pytest.mark.parametrize("kind", DTYPES)
@pytest.mark.parametrize("direction", DIRECTIONS)
def test_matches_float64_reference(direction, kind, width):
    # 37 rows: a partial last block for both geometries; rows 8..10 of in1
    # are never selected, rows 0..7 several times each.
    dtype = DTYPES[kind]
    idx = torch.randint(0, 8, (37,), generator=torch.Generator().manual_seed(width))
    args, buffer = make_args(direction, dtype, rows=37, width=width, in1_rows=11, idx=idx)
    before = {name: t.clone() for name, t in args.items()}
    expected = reference(direction, before, dtype)

    call(kind, direction, args)

    assert_matches(args, expected, dtype)
    for name in ARGUMENTS[direction]:
        if name not in WRITTEN[direction]:
            assert torch.equal(bits(args[name]), bits(before[name])), f"input {name} changed"
    if buffer is not None:
        assert torch.equal(args["grad_in1"][8:], before["grad_in1"][8:]), "unselected rows changed"
        assert_padding_intact(buffer)


@pytest.mark.parametrize("kind", DTYPES)
@pytest.mark.parametrize("width", [3, 64])
def test_repeated_index_sums_both_rows(kind, width):
    # idx [0, 0]: grad_in1[0] = old + g0 * in2_0 + g1 * in2_1, exactly for these values.
    dtype = DTYPES[kind]
    in1 = torch.full((2, width), 5.0, dtype=dtype)
    in2 = torch.stack([torch.full((width,), 2.0), torch.full((width,), -0.5)]).to(dtype)
    grad_out = torch.stack([torch.full((width,), 3.0), torch.full((width,), 4.0)]).to(dtype)
    grad_in1, buffer = padded(torch.stack([torch.full((width,), 1.0), torch.full((width,), 9.0)]).to(dtype))
    grad_in2 = torch.empty(2, width, dtype=dtype)

    entry(kind, "backward")(grad_in1, grad_in2, grad_out, in1, in2, torch.tensor([0, 0]))

    assert grad_in1[0].tolist() == [1.0 + 3.0 * 2.0 + 4.0 * -0.5] * width
    assert grad_in1[1].tolist() == [9.0] * width
    assert grad_in2.tolist() == [[15.0] * width, [20.0] * width]
    assert_padding_intact(buffer)


def test_half_accumulation_keeps_neighbouring_half():
    # grad_in1 starts one fp16 element into its buffer, so each 32-bit word
    # pairs neighbours across a boundary: padding | [0, 0], [0, 7] | [1, 0]
    # and [1, 7] | padding.  Only row 1 is added into; row 0 and the padding
    # share words with it and must come back unchanged.
    width = 8
    grad_in1, buffer = padded(torch.arange(2 * width, dtype=torch.float16).view(2, width))
    grad_in2 = torch.empty(3, width, dtype=torch.float16)
    ones = torch.ones(3, width, dtype=torch.float16)
    idx = torch.tensor([1, 1, 1])

    wexomir.half_backward(grad_in1, grad_in2, ones, ones[:2], ones, idx)

    assert grad_in1[0].tolist() == list(range(width))
    assert grad_in1[1].tolist() == [float(width + c + 3) for c in range(width)]
    assert_padding_intact(buffer)


@pytest.mark.parametrize("width", [3, 64])
def test_double_backward_fuses_second_product(width):
    # grad_grad_in2 * in1 = (1 + 2^-12)^2 = 1 + 2^-11 + 2^-24 is not an fp32
    # value; fused onto grad_grad_in1 * in2 = -1 it survives exactly.
    near_one = torch.full((1, width), 1 + 2.0**-12)
    ones = torch.ones(1, width)
    grad_grad_out = torch.empty(1, width)
    wexomir.float_backward_backward(grad_grad_out, torch.zeros(1, width), torch.empty(1, width),
                                    ones, ones, near_one, near_one, -ones, torch.tensor([0]))
    assert grad_grad_out.double().tolist() == [[2.0**-11 + 2.0**-24] * width]


@pytest.mark.parametrize("perturbed", [1, 2], indirect=True)
@pytest.mark.parametrize("kind,width", [("float", 64), ("float", 40), ("half", 64), ("half", 40)])
@pytest.mark.parametrize("direction", ["backward", "backward_backward"])
def test_accumulation_under_perturbation(perturbed, direction, kind, width):
    # 2000 rows (125 or 250 blocks) all adding into 3 rows of grad_in1;
    # values in {-1, 0, 1} keep every order's sum exact (also in fp16), so a
    # lost update shows.
    dtype = DTYPES[kind]
    idx = torch.randint(0, 3, (2000,), generator=torch.Generator().manual_seed(perturbed))
    args, buffer = make_args(direction, dtype, rows=2000, width=width, in1_rows=4, idx=idx,
                             integer=True, seed=perturbed)
    before = {name: t.clone() for name, t in args.items()}
    exact, _ = reference(direction, before, dtype)["grad_in1"]

    call(kind, direction, args)

    assert torch.equal(args["grad_in1"].double(), exact)
    assert_padding_intact(buffer)


# ---- launch geometry ------------------------------------------------------------

KERNEL_STEM = {"forward": "index_mul_2d", "backward": "index_mul_2d_grad",
               "backward_backward": "index_mul_2d_grad_grad"}


@pytest.mark.parametrize("direction", DIRECTIONS)
@pytest.mark.parametrize("kind,width,rows,kernel_suffix,block,grid", [
    ("float", 64, 33, "_float_dim64", (16, 16, 1), (3, 1, 1)),
    ("float", 64, 32, "_float_dim64", (16, 16, 1), (2, 1, 1)),
    ("float", 63, 33, "_float", (32, 8, 1), (5, 1, 1)),
    ("float", 65, 16, "_float", (32, 8, 1), (2, 1, 1)),
    ("float", 0, 9, "_float", (32, 8, 1), (2, 1, 1)),
    ("half", 64, 33, "_half", (32, 8, 1), (5, 1, 1)),
    ("half", 7, 1, "_half", (32, 8, 1), (1, 1, 1)),
])
def test_launch_geometry(launch_log, direction, kind, width, rows, kernel_suffix, block, grid):
    args, _ = make_args(direction, DTYPES[kind], rows=rows, width=width, in1_rows=2,
                        idx=torch.zeros(rows, dtype=torch.long))
    call(kind, direction, args)
    (record,) = launch_log.records()
    assert record["kernel"] == KERNEL_STEM[direction] + kernel_suffix
    assert (record["block"], record["grid"], record["shared_bytes"]) == (block, grid, 0)


# The grid stops at four times the blocks the device keeps resident (here
# one CU: 10 blocks of 256 threads) and every thread row loops over the rows
# that remain, so that no row count reaches 2^32 work items in x (one block
# per 8 rows would from 2^30 rows).
@pytest.mark.parametrize("direction", DIRECTIONS)
@pytest.mark.parametrize("kind,width,kernel_suffix", [
    ("float", 64, "_float_dim64"), ("float", 5, "_float"), ("half", 3, "_half")])
def test_grid_is_capped_and_rows_loop(launch_log, device_properties, direction, kind, width,
                                      kernel_suffix):
    device_properties.set("multiProcessorCount", 1)
    rows = 1000
    dtype = DTYPES[kind]
    args, buffer = make_args(direction, dtype, rows=rows, width=width, in1_rows=7,
                             idx=torch.arange(rows) % 7, integer=True, seed=3)
    expected = reference(direction, {n: t.clone() for n, t in args.items()}, dtype)
    call(kind, direction, args)
    (record,) = launch_log.records()
    assert record["kernel"] == KERNEL_STEM[direction] + kernel_suffix
    assert record["grid"] == (40, 1, 1)
    assert_matches(args, expected, dtype)
    if buffer is not None:
        assert_padding_intact(buffer)


def misaligned(t):
    """A copy of `t` whose data starts 4 bytes past a 16-byte boundary."""
    buffer = torch.empty(t.numel() + 1, dtype=t.dtype)
    view = buffer[1:].view(t.shape)
    view.copy_(t)
    return view


@pytest.mark.parametrize("direction", DIRECTIONS)
@pytest.mark.parametrize("argument", ["first", "last"])
def test_misaligned_width_64_takes_generic_kernel(launch_log, direction, argument):
    args, _ = make_args(direction, torch.float32, rows=20, width=64, in1_rows=5,
                        idx=torch.arange(20) % 5)
    data_names = [n for n in ARGUMENTS[direction] if n != "idx1"]
    name = data_names[0] if argument == "first" else data_names[-1]
    args[name] = misaligned(args[name])
    before = {n: t.clone() for n, t in args.items()}
    expected = reference(direction, before, torch.float32)

    call("float", direction, args)

    assert launch_log.kernels() == [KERNEL_STEM[direction] + "_float"]
    assert_matches(args, expected, torch.float32)


@pytest.mark.parametrize("kind", DTYPES)
@pytest.mark.parametrize("direction", DIRECTIONS)
def test_zero_rows_launch_nothing(launch_log, direction, kind):
    args, buffer = make_args(direction, DTYPES[kind], rows=0, width=64, in1_rows=3,
                             idx=torch.zeros(0, dtype=torch.long))
    before = {name: bits(t) for name, t in args.items()}
    call(kind, direction, args)
    assert launch_log.records() == []
    assert all(torch.equal(bits(args[n]), before[n]) for n in args)


# ---- errors: every tensor untouched ----------------------------------------------


def expect_error(kind, direction, args, pattern, buffer=None):
    before = {name: bits(t) for name, t in args.items()}
    buffer_before = bits(buffer) if buffer is not None else None
    with pytest.raises(RuntimeError, match=pattern):
        call(kind, direction, args)
    for name, t in args.items():
        after = bits(t)
        assert type(after) is type(before[name]) and (
            after == before[name] if isinstance(after, torch.Size) else torch.equal(after, before[name])
        ), f"{name} changed"
    if buffer is not None:
        assert torch.equal(bits(buffer), buffer_before)


def small_args(direction, kind, rows=6, width=5, in1_rows=4):
    idx = torch.tensor([3, 0, 0, 2, 1, 3][:rows])
    return make_args(direction, DTYPES[kind], rows=rows, width=width, in1_rows=in1_rows, idx=idx)


def _strided(t):
    return torch.empty(t.shape[1], t.shape[0], dtype=t.dtype).t().copy_(t)


# (description, argument to spoil, how, expected message)
BAD_ARGUMENTS = [
    ("index too large", "idx1", lambda t: t.index_fill(0, torch.tensor([2]), 4),
     r"idx1 must hold row numbers of in1 in \[0, 4\), got values from 0 to 4"),
    ("negative index", "idx1", lambda t: t.index_fill(0, torch.tensor([5]), -1),
     r"idx1 must hold row numbers of in1 in \[0, 4\), got values from -1 to 3"),
    ("int32 index", "idx1", lambda t: t.int(), "expected scalar type Long but found Int"),
    ("index count", "idx1", lambda t: t[:5], r"idx1 must hold one index per row of in2 \(6\), got 5"),
    ("strided index", "idx1", lambda t: torch.stack([t, t], 1)[:, 0], "idx1 must be contiguous"),
    ("in2 not 2-D", "in2", lambda t: t.reshape(-1), r"in2 must be a 2-D tensor \[rows, row_width\]"),
    ("in1 width", "in1", lambda t: t[:, :4].contiguous(), r"in1 must be a 2-D tensor with rows of 5 elements"),
    ("in1 on meta device", "in1", lambda t: t.to("meta"), "in1 must be a CUDA tensor"),
    ("strided in1", "in1", _strided, "in1 must be contiguous"),
    ("strided in2", "in2", _strided, "in2 must be contiguous"),
]
WRITTEN_BAD = [
    ("rows", lambda t: t[:-1].clone(), r"must have sizes \[\d+, 5\] like in\d, got \[\d+, 5\]"),
    ("width", lambda t: t[:, :4].clone(), r"must have sizes \[\d+, 5\] like in\d, got \[\d+, 4\]"),
    ("strided", _strided, "must be contiguous"),
    ("meta", lambda t: t.to("meta"), "must be a CUDA tensor"),
]


@pytest.mark.parametrize("kind", DTYPES)
@pytest.mark.parametrize("direction", DIRECTIONS)
@pytest.mark.parametrize("case", BAD_ARGUMENTS, ids=[c[0] for c in BAD_ARGUMENTS])
def test_bad_input_raises_and_writes_nothing(case, direction, kind):
    _, name, spoil, pattern = case
    args, buffer = small_args(direction, kind)
    args[name] = spoil(args[name])
    expect_error(kind, direction, args, pattern, buffer)


@pytest.mark.parametrize("kind", DTYPES)
@pytest.mark.parametrize("direction", DIRECTIONS)
@pytest.mark.parametrize("case", WRITTEN_BAD, ids=[c[0] for c in WRITTEN_BAD])
def test_bad_tensor_of_every_other_argument(case, direction, kind):
    # Each tensor argument but in1, in2 and idx1 (covered above), spoilt in turn.
    _, spoil, pattern = case
    for name in ARGUMENTS[direction]:
        if name in ("in1", "in2", "idx1"):
            continue
        args, buffer = small_args(direction, kind)
        args[name] = spoil(args[name])
        expect_error(kind, direction, args, f"{name} {pattern}", buffer)


@pytest.mark.parametrize("direction", DIRECTIONS)
@pytest.mark.parametrize("kind,other", [("float", torch.float16), ("half", torch.float32)])
def test_wrong_element_type_of_each_argument(direction, kind, other):
    wanted = "Float" if kind == "float" else "Half"
    found = "Half" if kind == "float" else "Float"
    for name in ARGUMENTS[direction]:
        if name == "idx1":
            continue
        args, buffer = small_args(direction, kind)
        args[name] = args[name].to(other)
        expect_error(kind, direction, args, f"expected scalar type {wanted} but found {found}", buffer)


@pytest.mark.parametrize("direction", DIRECTIONS)
def test_element_type_checked_with_zero_rows(direction):
    args, _ = make_args(direction, torch.float32, rows=0, width=4, in1_rows=1,
                        idx=torch.zeros(0, dtype=torch.int32))
    with pytest.raises(RuntimeError, match="expected scalar type Long but found Int"):
        call("float", direction, args)


def test_row_count_beyond_32_bit_rows_is_refused(launch_log):
    rows = 2**31 - 8  # zero-width rows cost no memory; idx1 is a broadcast view
    args = {"out": torch.empty(rows, 0), "in1": torch.empty(1, 0), "in2": torch.empty(rows, 0),
            "idx1": torch.zeros(1, dtype=torch.long).expand(rows)}
    with pytest.raises(RuntimeError, match=r"in2 has 2147483640 rows, more than the 2147483632 supported"):
        call("float", "forward", args)
    assert launch_log.records() == []


@pytest.mark.parametrize("kind,width", [("float", 64), ("float", 5), ("half", 5)])
@pytest.mark.parametrize("direction", DIRECTIONS)
def test_launch_failure_is_reported(faults, launch_log, direction, kind, width):
    args, buffer = small_args(direction, kind, width=width)
    faults.fail_next_launch(hip.hipErrorLaunchFailure)
    expect_error(kind, direction, args,
                 re.escape("HIP error: " + hip.error_string(hip.hipErrorLaunchFailure)), buffer)
    assert [r["status"] for r in launch_log.records()] == [hip.hipErrorLaunchFailure]
    # the error was read and cleared: the next call runs
    call(kind, direction, args)
    assert hip.get_last_error() == hip.hipSuccess


def test_module_surface():
    names = ["float_forward", "float_backward", "float_backward_backward",
             "half_forward", "half_backward", "half_backward_backward"]
    docs = {
        "float_forward": "index mul float calculation forward (CUDA)",
        "float_backward": "index mul float calculation backward (CUDA)",
        "float_backward_backward": "index mul float calculation backward backward (CUDA)",
        "half_forward": "index mul half calculation forward (CUDA)",
        "half_backward": "index mul half calculation backward (CUDA)",
        "half_backward_backward": "index mul half calculation backward backward (CUDA)",
    }
    for name in names:
        assert docs[name] in getattr(wexomir, name).__doc__
    args, _ = small_args("forward", "float")
    assert wexomir.float_forward(*[args[n] for n in ARGUMENTS["forward"]]) is None
    with pytest.raises(TypeError):
        wexomir.float_forward(out=args["out"], in1=args["in1"], in2=args["in2"], idx1=args["idx1"])
