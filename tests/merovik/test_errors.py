"""Every check of module merovik's frontends and launchers: its message form and text,
and that the failing call leaves every tensor untouched and launches nothing."""

import re

import pytest
import torch

import merovik

FRONTEND = "contrib/csrc/optimizers/merovik.cpp"
LAUNCHERS = "contrib/csrc/optimizers/fused_adam_hip_kernel.hip"
SCALARS = (1e-3, 0.9, 0.999, 1e-8, 1.0, 1, 0, 1, 0.0)


def internal(condition, text, source=FRONTEND):
    """The internal-assertion form; the line is captured."""
    return (re.escape(condition) + r' INTERNAL ASSERT FAILED at "' + re.escape(source) +
            r'":(\d+), please report a bug to PyTorch\. ' + re.escape(text) + "$")


def exact(text):
    return "^" + re.escape(text) + "$"


def gpu(name):
    return internal(f"{name}.type().is_cuda()", f"{name} must be a CUDA tensor")


def contiguous(name):
    return internal(f"{name}.is_contiguous()", f"{name} must be contiguous")


def count(name, other="p"):
    return internal(f"{name}.numel() == num_elem",
                    f"number of elements in {name} and {other} tensors should be equal")


def not_implemented(kernel, type_name):
    return exact(f"\"{kernel}\" not implemented for '{type_name}'")


def meta(n=8, dtype=torch.float32):
    return torch.zeros(n, dtype=dtype, device="meta")


def transposed(n=8, dtype=torch.float32):
    return torch.zeros(2, n // 2, dtype=dtype).t()


def int_flag(value=0):
    return torch.full((1,), value, dtype=torch.int32)


def huge():
    """2^31 elements (never touched): too many for 32-bit indexing."""
    return torch.empty(2**31, dtype=torch.uint8)


def adam_call(name, **replace):
    """A valid adam / reversible_adam call with some arguments replaced."""
    args = dict(p=torch.zeros(8), p_copy=torch.zeros(8, dtype=torch.float16), m=torch.zeros(8),
                v=torch.zeros(8), g=torch.zeros(8, dtype=torch.float16))
    args.update(replace)
    return getattr(merovik, name), [args[k] for k in ("p", "p_copy", "m", "v", "g")] + list(SCALARS)


def undo_call(**replace):
    args = dict(flag=int_flag(1), p=torch.zeros(8), m=torch.zeros(8), v=torch.zeros(8),
                g=torch.zeros(8))
    args.update(replace)
    return merovik.maybe_adam_undo, [args[k] for k in ("flag", "p", "m", "v", "g")] + list(SCALARS)


def cast_call(**replace):
    args = dict(flag=int_flag(), p_in=torch.zeros(8), p_out=torch.zeros(8, dtype=torch.uint8))
    args.update(replace)
    return merovik.maybe_cast, [args["flag"], args["p_in"], args["p_out"]]


def check_call(flag=None, p_copy=None, stride=1, clear=0):
    return merovik.strided_check_finite, [int_flag() if flag is None else flag,
                                          torch.zeros(8) if p_copy is None else p_copy, stride, clear]


def adam_mt_call(lists=None, flag=None):
    lists = [[torch.zeros(8)] for _ in range(4)] if lists is None else lists
    return merovik.adam_mt, [4, int_flag() if flag is None else flag, lists] + list(SCALARS)


def cast_mt_call(lists=None, flag=None):
    lists = [[torch.zeros(8)], [torch.zeros(8, dtype=torch.uint8)]] if lists is None else lists
    return merovik.maybe_cast_mt, [4, int_flag() if flag is None else flag, lists]


def adam_lists(*dtypes, n=8):
    return [[torch.zeros(n, dtype=d)] for d in dtypes]


F32, F16, BF16, F64, U8 = torch.float32, torch.float16, torch.bfloat16, torch.float64, torch.uint8

FRONTEND_CASES = {}
for fn in ("adam", "reversible_adam"):
    FRONTEND_CASES.update({
        f"{fn}: p on the host": (adam_call(fn, p=meta()), gpu("p")),
        f"{fn}: p transposed": (adam_call(fn, p=transposed()), contiguous("p")),
        f"{fn}: p_copy on the host": (adam_call(fn, p_copy=meta(8, F16)), gpu("p_copy")),
        f"{fn}: p_copy transposed": (adam_call(fn, p_copy=transposed(8, F16)), contiguous("p_copy")),
        f"{fn}: m on the host and transposed": (adam_call(fn, m=meta(8).view(2, 4).t()), gpu("m")),
        f"{fn}: m transposed, wrong count": (adam_call(fn, m=transposed(10)), contiguous("m")),
        f"{fn}: v transposed": (adam_call(fn, v=transposed()), contiguous("v")),
        f"{fn}: g on the host": (adam_call(fn, g=meta(8, F16)), gpu("g")),
        f"{fn}: m count": (adam_call(fn, m=torch.zeros(9)), count("m")),
        f"{fn}: v count": (adam_call(fn, v=torch.zeros(7)), count("v")),
        f"{fn}: g count": (adam_call(fn, g=torch.zeros(0, dtype=F16)), count("g")),
        f"{fn}: p_copy count": (
            adam_call(fn, p_copy=torch.zeros(9, dtype=F16)),
            internal("p_copy.numel() == num_elem || p_copy.numel() == 0",
                     "number of elements in p_copy and p tensors should be equal, or p_copy "
                     "should be empty")),
    })
FRONTEND_CASES.update({
    "undo: p on the host": (undo_call(p=meta()), gpu("p")),
    "undo: m transposed": (undo_call(m=transposed()), contiguous("m")),
    "undo: v on the host": (undo_call(v=meta()), gpu("v")),
    "undo: g transposed": (undo_call(g=transposed()), contiguous("g")),
    "undo: m count": (undo_call(m=torch.zeros(3)), count("m")),
    "undo: v count": (undo_call(v=torch.zeros(3)), count("v")),
    "undo: g count": (undo_call(g=torch.zeros(3)), count("g")),
    "cast: p_in on the host": (cast_call(p_in=meta()), gpu("p_in")),
    "cast: p_out transposed": (cast_call(p_out=transposed(8, U8)), contiguous("p_out")),
    "cast: count": (cast_call(p_out=torch.zeros(9, dtype=U8)),
                    internal("p_out.numel() == num_elem",
                             "number of elements in p_in and p_out should be equal")),
    "check: p_copy on the host": (check_call(p_copy=meta()), gpu("p_copy")),
    "check: p_copy transposed": (check_call(p_copy=transposed()), contiguous("p_copy")),
    # The flags are not on the tensors' device.
    "undo: flag on the host": (undo_call(flag=meta(1, torch.int32)),
                               exact("maybe_adam_undo: overflow_flag is on meta, p on cuda:0")),
    "cast: flag on the host": (cast_call(flag=meta(1, torch.int32)),
                               exact("maybe_cast: overflow_flag is on meta, p_in on cuda:0")),
    "check: flag on the host": (
        check_call(flag=meta(1, torch.int32)),
        exact("strided_check_finite: overflow_flag is on meta, p_copy on cuda:0")),
})

float_parameter = "expected parameter to be of float type"

LAUNCHER_CASES = {
    # adam_mt
    "adam_mt: three lists": (adam_mt_call(adam_lists(F32, F32, F32)),
                             internal("tl_sz == 4 || tl_sz == 5",
                                      "expected tensor lists of size 4 or 5", LAUNCHERS)),
    "adam_mt: Long gradients": (adam_mt_call(adam_lists(F32, F32, F32, torch.int64)),
                                not_implemented("adam_cuda_mt_kernel", "Long")),
    "adam_mt: fp16 gradients, fp64 parameters": (
        adam_mt_call(adam_lists(F64, F64, F64, F16)),
        internal("tensor_lists[0][0].scalar_type() == at::ScalarType::Float", float_parameter,
                 LAUNCHERS)),
    "adam_mt: empty gradient list": (adam_mt_call(adam_lists(F32, F32, F32) + [[]]),
                                     exact("Size mismatch among tensor lists")),
    "adam_mt: empty parameter list": (adam_mt_call([[]] + adam_lists(F32, F32, F32)),
                                      exact("tensor_lists[0].size() is not > 0")),
    "adam_mt: fp64 moments with fp32 parameters": (
        adam_mt_call(adam_lists(F32, F64, F32, F32)),
        exact("expected scalar type Float but found Double")),
    "adam_mt: fp32 copies with fp16 gradients": (
        adam_mt_call(adam_lists(F32, F32, F32, F16, F32)),
        exact("expected scalar type Half but found Float")),
    # adam, reversible_adam
    "adam: Long gradients": (adam_call("adam", g=torch.zeros(8, dtype=torch.int64)),
                             not_implemented("adam_cuda_kernel", "Long")),
    "reversible_adam: Int gradients": (
        adam_call("reversible_adam", g=torch.zeros(8, dtype=torch.int32)),
        not_implemented("adam_cuda_kernel", "Int")),
    "adam: bf16 gradients, fp64 parameters": (
        adam_call("adam", p=torch.zeros(8, dtype=F64), g=torch.zeros(8, dtype=BF16)),
        internal("p.scalar_type() == at::ScalarType::Float", float_parameter, LAUNCHERS)),
    "reversible_adam: fp16 gradients, fp64 parameters": (
        adam_call("reversible_adam", p=torch.zeros(8, dtype=F64)),
        internal("p.scalar_type() == at::ScalarType::Float", float_parameter, LAUNCHERS)),
    "adam: fp64 moments": (adam_call("adam", v=torch.zeros(8, dtype=F64)),
                           exact("expected scalar type Float but found Double")),
    "adam: fp32 copy with fp16 gradients": (adam_call("adam", p_copy=torch.zeros(8)),
                                            exact("expected scalar type Half but found Float")),
    "reversible_adam: fp32 copy with fp16 gradients": (
        adam_call("reversible_adam", p_copy=torch.zeros(8)),
        internal("p_copy.scalar_type() == at::ScalarType::Byte",
                 "expected parameter to be of byte type", LAUNCHERS)),
    # maybe_adam_undo
    "undo: Long gradients": (undo_call(g=torch.zeros(8, dtype=torch.int64)),
                             not_implemented("adam_cuda_kernel", "Long")),
    "undo: fp16 gradients, fp64 parameters": (
        undo_call(p=torch.zeros(8, dtype=F64), g=torch.zeros(8, dtype=F16)),
        internal("p.scalar_type() == at::ScalarType::Float", float_parameter, LAUNCHERS)),
    "undo: fp32 flag": (undo_call(flag=torch.ones(1)),
                        exact("overflow_flag must be an int32 tensor, got Float")),
    # strided_check_finite
    "check: bf16 copy": (check_call(p_copy=torch.zeros(8, dtype=BF16)),
                         not_implemented("check_finite_cuda_kernel", "BFloat16")),
    "check: stride 0": (check_call(stride=0), exact("stride must be at least 1, got 0")),
    "check: stride -2": (check_call(stride=-2), exact("stride must be at least 1, got -2")),
    "check: empty flag": (check_call(flag=torch.zeros(0, dtype=torch.int32)),
                          exact("overflow_flag must have an element")),
    "check: int64 flag": (check_call(flag=torch.zeros(1, dtype=torch.int64)),
                          exact("overflow_flag must be an int32 tensor, got Long")),
    # maybe_cast
    "cast: fp64 input": (cast_call(p_in=torch.zeros(8, dtype=F64)),
                         not_implemented("maybe_cast_cuda", "Double")),
    "cast: bf16 output": (cast_call(p_out=torch.zeros(8, dtype=BF16)),
                          not_implemented("maybe_cast_cuda", "BFloat16")),
    "cast: fp32 flag": (cast_call(flag=torch.zeros(1)),
                        exact("overflow_flag must be an int32 tensor, got Float")),
    # maybe_cast_mt
    "cast_mt: three lists": (cast_mt_call(adam_lists(F32, F32, F32)),
                             internal("tl_sz == 2", "expected tensor lists of size 2", LAUNCHERS)),
    "cast_mt: fp64 outputs": (cast_mt_call(adam_lists(F32, F64)),
                              not_implemented("maybe_cast_cuda_mt_kernel", "Double")),
    "cast_mt: fp64 inputs first": (cast_mt_call(adam_lists(F64, BF16)),
                                   not_implemented("maybe_cast_cuda_mt_kernel", "Double")),
    "cast_mt: empty input list": (cast_mt_call([[], [torch.zeros(8)]]),
                                  exact("tensor_lists[0].size() is not > 0")),
    "cast_mt: empty output list": (cast_mt_call([[torch.zeros(8)], []]),
                                   exact("Size mismatch among tensor lists")),
    "cast_mt: mixed outputs": (
        cast_mt_call([[torch.zeros(8), torch.zeros(8)],
                      [torch.zeros(8, dtype=F16), torch.zeros(8, dtype=U8)]]),
        exact("A tensor's element type (Byte) differs from that of the first tensor of its "
              "list (Half)")),
    "cast_mt: fp32 flag": (cast_mt_call(flag=torch.zeros(1)),
                           exact("noop flag must be an int32 tensor, got Float")),
    "cast_mt: flag on another device": (
        cast_mt_call(flag=meta(1, torch.int32)),
        exact("noop flag should be on the same device as tensors: noop_flag is on meta, "
              "tensor_lists[0][0] on cuda:0")),
}


def host_tensors(args):
    def walk(x):
        if isinstance(x, torch.Tensor):
            if x.device.type == "cpu" and x.numel() < 2**20:
                yield x
        elif isinstance(x, list):
            for y in x:
                yield from walk(y)
    return list(walk(args))


def expect_failure(launch_log, call, pattern):
    fn, args = call
    tensors = host_tensors(args)
    for t in tensors:
        t.fill_(3)
    before = [t.clone() for t in tensors]
    launch_log.clear()
    with pytest.raises(RuntimeError) as error:
        fn(*args)
    match = re.match(pattern, str(error.value))
    assert match, str(error.value)
    assert launch_log.records() == []
    for t, t0 in zip(tensors, before):
        assert torch.equal(t, t0)
    return match


@pytest.mark.parametrize("case", FRONTEND_CASES, ids=FRONTEND_CASES)
def test_frontend_checks(launch_log, case):
    call, pattern = FRONTEND_CASES[case]
    expect_failure(launch_log, call, pattern)


@pytest.mark.parametrize("case", LAUNCHER_CASES, ids=LAUNCHER_CASES)
def test_launcher_checks(launch_log, case):
    call, pattern = LAUNCHER_CASES[case]
    expect_failure(launch_log, call, pattern)


def test_gpu_and_contiguity_checks_of_a_tensor_share_a_line(launch_log):
    for name in ("p", "p_copy", "m", "v", "g"):
        on_host = adam_call("adam", **{name: meta(8, F16 if name in ("p_copy", "g") else F32)})
        bent = adam_call("adam", **{name: transposed(8, F16 if name in ("p_copy", "g") else F32)})
        line_gpu = expect_failure(launch_log, on_host, gpu(name)).group(1)
        line_layout = expect_failure(launch_log, bent, contiguous(name)).group(1)
        assert line_gpu == line_layout


def test_empty_host_copy_passes_the_frontend():
    p, m, v, g = torch.zeros(8), torch.zeros(8), torch.zeros(8), torch.ones(8, dtype=F16)
    merovik.adam(p, meta(0, F16), m, v, g, *SCALARS)
    assert (p != 0).all()


@pytest.mark.parametrize("fn, name", [
    ("adam", "p"), ("reversible_adam", "p"), ("maybe_adam_undo", "p"),
    ("strided_check_finite", "p_copy"), ("maybe_cast", "p_in"),
])
def test_parameters_too_large_for_32_bit_indexing(launch_log, fn, name):
    if fn in ("adam", "reversible_adam"):
        call = adam_call(fn, p=huge(), p_copy=torch.zeros(0), m=huge(), v=huge(), g=huge())
    elif fn == "maybe_adam_undo":
        call = undo_call(p=huge(), m=huge(), v=huge(), g=huge())
    elif fn == "strided_check_finite":
        call = check_call(p_copy=huge())
    else:
        call = cast_call(p_in=huge(), p_out=huge())
    pattern = internal(f"at::cuda::detail::canUse32BitIndexMath({name})",
                       "parameter tensor is too large to be indexed with int32", LAUNCHERS)
    expect_failure(launch_log, call, pattern)


def test_bindings_order_docstrings_and_positional_arguments():
    names = [n for n in vars(merovik) if not n.startswith("__")]
    assert names == ["strided_check_finite", "adam", "reversible_adam", "adam_mt",
                     "maybe_adam_undo", "maybe_cast", "maybe_cast_mt"]
    docs = {
        "strided_check_finite": "Strided finite check.",
        "adam": "Adam optimized CUDA implementation.",
        "reversible_adam": "Reversible Adam optimized CUDA implementation.",
        "adam_mt": "Multi tensor Adam optimized CUDA implementation.",
        "maybe_adam_undo": "Undo function for Adam optimized CUDA implementation.",
        "maybe_cast": "Unpack byte tensor containing e5m2 floats.",
        "maybe_cast_mt": "Unpack byte tensor containing e5m2 floats.",
    }
    for name, doc in docs.items():
        assert getattr(merovik, name).__doc__.strip().endswith("\n" + doc)
    with pytest.raises(TypeError):
        merovik.maybe_cast(overflow_flag=int_flag(), p_in=torch.zeros(2), p_out=torch.zeros(2))
    with pytest.raises(TypeError):  # a float where an int is expected
        merovik.strided_check_finite(int_flag(), torch.zeros(2), 1.5, 0)
    with pytest.raises(TypeError):  # not a list of lists of tensors
        merovik.maybe_cast_mt(4, int_flag(), [torch.zeros(2), torch.zeros(2)])


LAUNCHING_CALLS = {
    "adam_mt": lambda: adam_mt_call(),
    "maybe_cast_mt": lambda: cast_mt_call(),
    "adam": lambda: adam_call("adam"),
    "reversible_adam": lambda: adam_call("reversible_adam"),
    "maybe_adam_undo": lambda: undo_call(),
    "strided_check_finite": lambda: check_call(),
    "maybe_cast": lambda: cast_call(),
}


@pytest.mark.parametrize("name", LAUNCHING_CALLS)
def test_launch_failures_raise(faults, name):
    fn, args = LAUNCHING_CALLS[name]()
    faults.fail_next_launch(1)  # hipErrorInvalidValue
    with pytest.raises(RuntimeError, match="HIP error"):
        fn(*args)
