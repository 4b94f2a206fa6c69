"""Entry points of `quillane`: names, docstrings, and every argument error in
the order the checks run, each leaving the tensors untouched and launching
nothing."""

import pytest
import torch

import quillane

from .norms import BF16, DOUBLE, FLOAT, HALF

# Entry points in binding order, with their arguments in call order.
ENTRIES = {
    "forward_affine": ["input", "normalized_shape", "gamma", "beta", "epsilon"],
    "forward": ["input", "normalized_shape", "epsilon"],
    "backward_affine": ["dout", "mean", "invvar", "input", "normalized_shape", "gamma", "beta",
                        "epsilon"],
    "backward": ["dout", "mean", "invvar", "input", "normalized_shape", "epsilon"],
    "forward_affine_mixed_dtypes": ["input", "normalized_shape", "gamma", "beta", "epsilon"],
    "rms_forward_affine": ["input", "normalized_shape", "gamma", "epsilon"],
    "rms_forward": ["input", "normalized_shape", "epsilon"],
    "rms_backward_affine": ["dout", "invvar", "input", "normalized_shape", "gamma", "epsilon"],
    "rms_backward": ["dout", "invvar", "input", "normalized_shape", "epsilon"],
    "rms_forward_affine_mixed_dtypes": ["input", "normalized_shape", "gamma", "epsilon"],
}
DOCSTRINGS = {
    "forward_affine": "LayerNorm forward (CUDA)",
    "forward": "LayerNorm forward (CUDA)",
    "backward_affine": "LayerNorm backward (CUDA)",
    "backward": "LayerNorm backward (CUDA)",
    "forward_affine_mixed_dtypes": "LayerNorm forward with mixed dtypes (CUDA) compatible with "
                                   "Brevimor's implementation",
    "rms_forward_affine": "RMSNorm forward (CUDA)",
    "rms_forward": "RMSNorm forward (CUDA)",
    "rms_backward_affine": "RMSNorm backward (CUDA)",
    "rms_backward": "RMSNorm backward (CUDA)",
    "rms_forward_affine_mixed_dtypes": "RMSNorm forward with mixed dtypes (CUDA) compatible "
                                       "with Brevimor's implementation",
}
AFFINE = [e for e, a in ENTRIES.items() if "gamma" in a]
WITH_BETA = [e for e, a in ENTRIES.items() if "beta" in a]
BACKWARD = [e for e in ENTRIES if "backward" in e]
GAMMA_CHECK = ("Expected !gamma.defined() || gamma.sizes().equals(normalized_shape) to be true, "
               "but got false.  (Could this error message be improved?  If so, please report an "
               "enhancement request to PyTorch.)")


def valid_args(entry, **dtypes):
    """Arguments that pass every check: input [2, 3, 4] normalised over [3, 4]."""
    g = torch.Generator().manual_seed(0)
    tensors = {
        "input": torch.randn(2, 3, 4, generator=g),
        "dout": torch.randn(2, 3, 4, generator=g),
        "gamma": torch.randn(3, 4, generator=g),
        "beta": torch.randn(3, 4, generator=g),
        "mean": torch.randn(2, generator=g),
        "invvar": torch.rand(2, generator=g) + 0.5,
        "normalized_shape": [3, 4],
        "epsilon": 1e-5,
    }
    for name, dtype in dtypes.items():
        tensors[name] = tensors[name].to(dtype)
    return {name: tensors[name] for name in ENTRIES[entry]}


def non_contiguous(t):
    return torch.stack([t, t], dim=-1)[..., 0]


def on_host_only(t):
    # Not a GPU tensor to the module: a tensor of another device type.
    return torch.empty_like(t, device="meta")


def expect_error(entry, args, message, launch_log):
    # (the untouched memory of the huge tensors of the size checks is left unread)
    kept = {k: v.clone() for k, v in args.items()
            if isinstance(v, torch.Tensor) and v.device.type == "cpu" and v.numel() < 2**20}
    launch_log.clear()
    with pytest.raises(RuntimeError) as raised:
        getattr(quillane, entry)(*args.values())
    assert str(raised.value) == message
    for name, value in kept.items():
        assert torch.equal(args[name], value), f"{name} changed"
    assert launch_log.records() == []


def test_functions_in_binding_order_with_docstrings():
    assert [n for n in vars(quillane) if not n.startswith("__")] == list(ENTRIES)
    for name, text in DOCSTRINGS.items():
        assert getattr(quillane, name).__doc__.rstrip().endswith("\n" + text)


def test_argument_forms():
    # normalized_shape: a list, a tuple or a tensor size; arguments by position only
    x = valid_args("forward")["input"]
    results = [quillane.forward(x, shape, 1e-5)[0] for shape in ([3, 4], (3, 4), x.shape[1:])]
    assert all(torch.equal(r, results[0]) for r in results)
    with pytest.raises(TypeError):
        quillane.forward(x, [3, 4], epsilon=1e-5)


@pytest.mark.parametrize("entry", ENTRIES)
def test_device_and_layout_checks_in_order(entry, launch_log):
    tensors = [n for n in ENTRIES[entry] if n not in ("normalized_shape", "epsilon")]
    for k, name in enumerate(tensors):
        later_off_device = {n: on_host_only for n in tensors[k + 1:]}
        for make_bad, message in [
            (on_host_only, f"{name} must be a CUDA tensor"),
            (lambda t: on_host_only(non_contiguous(t)), f"{name} must be a CUDA tensor"),
            (non_contiguous, f"{name} must be contiguous"),
        ]:
            args = valid_args(entry)
            for bad_name, bad in {name: make_bad, **later_off_device}.items():
                args[bad_name] = bad(args[bad_name])
            expect_error(entry, args, message, launch_log)


@pytest.mark.parametrize("entry", ENTRIES)
@pytest.mark.parametrize("shape,message", [
    ([], "Expected normalized_shape to be at least 1-dimensional, i.e., containing at least "
         "one element, but got normalized_shape=[]"),
    ([5], "Given normalized_shape=[5], expected input with shape [*, 5], but got input of "
          "size[2, 3, 4]"),
    ([2, 4], "Given normalized_shape=[2, 4], expected input with shape [*, 2, 4], but got "
             "input of size[2, 3, 4]"),
    ([1, 2, 3, 4], "Given normalized_shape=[1, 2, 3, 4], expected input with shape "
                   "[*, 1, 2, 3, 4], but got input of size[2, 3, 4]"),
], ids=["empty", "trailing", "inner", "more-than-input"])
def test_shape_check_texts(entry, shape, message, launch_log):
    args = valid_args(entry)
    args["normalized_shape"] = shape
    for name in ("gamma", "beta", "dout"):  # the base check comes first
        if name in args:
            args[name] = args[name][..., :1].contiguous()
    expect_error(entry, args, message, launch_log)


@pytest.mark.parametrize("entry", AFFINE)
def test_weight_shape_checks(entry, launch_log):
    # [3, 4, 1] is not [3, 4]; gamma is checked before beta
    args = valid_args(entry)
    for name in ("gamma", "beta"):
        if name in args:
            args[name] = args[name].unsqueeze(-1)
    expect_error(entry, args, GAMMA_CHECK, launch_log)
    if entry in WITH_BETA:
        args = valid_args(entry)
        args["beta"] = args["beta"].reshape(12)
        expect_error(entry, args, GAMMA_CHECK.replace("gamma", "beta"), launch_log)


@pytest.mark.parametrize("entry", BACKWARD)
def test_backward_takes_what_the_forward_returned(entry, launch_log):
    args = valid_args(entry)
    args["dout"] = args["dout"][:, :2].contiguous()
    expect_error(entry, args, "dout must have the sizes of input [2, 3, 4], but got dout of "
                              "size[2, 2, 4]", launch_log)
    for name in ("mean", "invvar"):
        if name in args:
            for wrong in (torch.zeros(3), torch.zeros(1, 1)):
                args = valid_args(entry)
                args[name] = wrong
                expect_error(entry, args, f"{name} must have one element per normalised row "
                                          f"(2), but has {wrong.numel()}", launch_log)


# (sizes, normalized_shape) whose n1, n2 or n1 * n2 reach 2^31; torch.empty
# leaves the memory of the one large tensor untouched, and nothing reads it.
TOO_LARGE = {
    "n1*n2": ((2**16, 2**15), [2**15]),
    "n2": ((0, 2**31), [2**31]),
    "n1": ((2**31, 0), [0]),
    "n1=2^60": ((2**20, 2**20, 2**20, 0), [0]),
}
TOO_LARGE_CASES = [("n1*n2", "forward")] + [
    (case, entry) for case in ("n2", "n1", "n1=2^60")
    for entry in ("forward", "rms_forward_affine", "backward_affine", "rms_backward")]


@pytest.mark.parametrize("case,entry", TOO_LARGE_CASES,
                         ids=[f"{c}-{e}" for c, e in TOO_LARGE_CASES])
def test_sizes_beyond_32_bit_indexing_are_rejected(case, entry, launch_log):
    sizes, normalized = TOO_LARGE[case]
    args = valid_args(entry)
    args["input"] = torch.empty(sizes, dtype=torch.uint8)
    args["normalized_shape"] = normalized
    for name in ("gamma", "beta"):  # the size check comes before the weight checks
        if name in args:
            args[name] = torch.empty(0)
    if "dout" in args:
        args["dout"] = torch.empty(sizes, dtype=torch.uint8)
    message = (f"Given normalized_shape={list(normalized)}, input of size{list(sizes)} is too "
               "large: the number of rows n1, the row length n2 and n1 * n2 must each be below "
               "2^31")
    expect_error(entry, args, message, launch_log)


def test_sizes_just_below_the_limit_pass_the_shape_checks(launch_log):
    # n1 * n2 = 2^31 - 2^16: the checks pass, and byte input then fails dispatch
    args = valid_args("forward")
    args["input"] = torch.empty((2**16, 2**15 - 1), dtype=torch.uint8)
    args["normalized_shape"] = [2**15 - 1]
    expect_error("forward", args, "\"layer_norm_cuda_kernel\" not implemented for 'Byte'",
                 launch_log)


NOT_IMPLEMENTED = '"{}" not implemented for \'{}\''
TYPE_CASES = [
    # dispatch: the input's type, then the output's (forward) or gamma's (backward)
    ("forward", {"input": torch.int32}, NOT_IMPLEMENTED.format("layer_norm_cuda_kernel", "Int")),
    ("rms_forward", {"input": torch.int64},
     NOT_IMPLEMENTED.format("rms_norm_cuda_kernel", "Long")),
    ("forward_affine_mixed_dtypes", {"gamma": DOUBLE, "beta": DOUBLE},
     NOT_IMPLEMENTED.format("layer_norm_cuda_kernel", "Double")),
    ("rms_forward_affine_mixed_dtypes", {"input": DOUBLE, "gamma": torch.int32},
     NOT_IMPLEMENTED.format("rms_norm_cuda_kernel", "Int")),
    ("forward_affine", {"input": torch.complex64, "gamma": torch.complex64,
                        "beta": torch.complex64},
     NOT_IMPLEMENTED.format("layer_norm_cuda_kernel", "ComplexFloat")),
    ("backward", {"input": DOUBLE, "dout": DOUBLE, "mean": DOUBLE, "invvar": DOUBLE},
     NOT_IMPLEMENTED.format("cuComputeGradInput", "Double")),
    ("backward_affine", {"gamma": torch.int32, "beta": torch.int32},
     NOT_IMPLEMENTED.format("cuComputeGradInput", "Int")),
    ("rms_backward", {"input": torch.int32},
     NOT_IMPLEMENTED.format("cuComputeGradInputRMS", "Int")),
    ("rms_backward_affine", {"gamma": DOUBLE},
     NOT_IMPLEMENTED.format("cuComputeGradInputRMS", "Double")),
    ("rms_backward_affine", {"input": DOUBLE, "gamma": torch.int16},
     NOT_IMPLEMENTED.format("cuComputeGradInputRMS", "Short")),
    # typed access: a tensor that the chosen instance reads or writes as another type
    ("forward_affine", {"gamma": HALF, "beta": HALF}, "expected scalar type Float but found Half"),
    ("rms_forward_affine", {"input": HALF}, "expected scalar type Half but found Float"),
    ("forward_affine_mixed_dtypes", {"input": BF16},
     "expected scalar type BFloat16 but found Float"),
    ("forward_affine_mixed_dtypes", {"gamma": HALF}, "expected scalar type Half but found Float"),
    ("backward_affine", {"gamma": HALF, "beta": HALF}, "expected scalar type Half but found Float"),
    ("rms_backward", {"invvar": DOUBLE}, "expected scalar type Float but found Double"),
    ("rms_backward_affine", {"input": HALF, "dout": HALF},
     "expected scalar type Half but found Float"),
]


@pytest.mark.parametrize("entry,dtypes,message", TYPE_CASES,
                         ids=[f"{e}-{'-'.join(str(d)[6:] for d in t.values())}"
                              for e, t, _ in TYPE_CASES])
def test_element_type_errors(entry, dtypes, message, launch_log):
    expect_error(entry, valid_args(entry, **dtypes), message, launch_log)
