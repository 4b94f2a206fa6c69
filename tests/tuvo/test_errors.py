"""tuvo's refusals: every error text, the untouched tensors after a refusal,
the storage-offset table, and the log lines and process exits (in
subprocesses)."""

import os
import subprocess
import sys
import textwrap

import pytest
import torch

import tuvo
from tests.tuvo.bn_helpers import BnState, backward, close, infer, nhwc, train

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def call(entry, s, x, z=None, dy=None, **kw):
    if entry == "train":
        return train(s, x, **kw)
    if entry == "train_add_relu":
        return train(s, x, z=z, **kw)
    if entry == "backward":
        return backward(s, x, dy, **kw)
    if entry == "backward_add_relu":
        return backward(s, x, dy, add_relu=True, **kw)
    if entry == "infer":
        return infer(s, x, **{k: v for k, v in kw.items() if k == "group_size"})
    return infer(s, x, z=z, **{k: v for k, v in kw.items() if k == "group_size"})


ENTRIES = ["train", "train_add_relu", "backward", "backward_add_relu", "infer", "infer_add_relu"]
NOT_INIT = {e: "batchnormaddrelu not initialized" if "add_relu" in e else "batchnorm not initialized"
            for e in ENTRIES}


def fresh(c=8, m=12):
    s = BnState(c, m=m)
    x = nhwc(1, 3, 4, c)
    return s, x, nhwc(1, 3, 4, c, seed=3), nhwc(1, 3, 4, c, seed=4)


def snapshot(s):
    return [t.clone() for t in (s.running_mean, s.running_var, s.batch_mean, s.batch_inv_var,
                                s.ret_cta, s.generation, s.relu_mask)]


def assert_untouched(s, before):
    after = snapshot(s)
    for a, b in zip(before, after):
        assert torch.equal(a, b) or (a.is_floating_point() and torch.equal(a.isnan(), b.isnan()))


# (case id, entries, change(s, x, z, dy) -> (s, x, z, dy, kwargs), message regex)
def _x(f):
    return lambda s, x, z, dy: (s, f(x), z, dy, {})


CASES = [
    ("x_float", ENTRIES, _x(lambda x: x.float()), "expected scalar type Half but found Float"),
    ("x_3d", ENTRIES, _x(lambda x: x[0]), r"Dimension out of range"),
    ("x_5d", ENTRIES, _x(lambda x: x.unsqueeze(0)), "x must be a 4-D tensor, got 5 dimensions"),
    ("x_meta", ENTRIES, _x(lambda x: x.to("meta")), "x must be a CUDA tensor"),
    ("c_not_multiple_of_4", ENTRIES, _x(lambda x: x[..., :6].contiguous()),
     "the channel count C must be a multiple of 4, got C = 6"),
    ("x_empty", ENTRIES, _x(lambda x: x[:0]), None),
    ("z_sizes", ["train_add_relu", "infer_add_relu"],
     lambda s, x, z, dy: (s, x, z[:, :2].contiguous(), dy, {}), r"z must have the sizes of x"),
    ("dy_sizes", ["backward", "backward_add_relu"],
     lambda s, x, z, dy: (s, x, z, dy[:, :2].contiguous(), {}), r"dy must have the sizes of x"),
    ("dy_float", ["backward"], lambda s, x, z, dy: (s, x, z, dy.float(), {}),
     "expected scalar type Half but found Float"),
    ("scale_size", ENTRIES, lambda s, x, z, dy: (setattr(s, "scale", s.scale[:4]) or s, x, z, dy, {}),
     "scale must have C = 8 elements, got 4"),
    ("bias_double", ENTRIES,
     lambda s, x, z, dy: (setattr(s, "bias", s.bias.double()) or s, x, z, dy, {}),
     "expected scalar type Float but found Double"),
    ("running_mean_strided", ENTRIES,
     lambda s, x, z, dy: (setattr(s, "running_mean", torch.zeros(16)[::2]) or s, x, z, dy, {}),
     "running_mean must be contiguous"),
    ("batch_mean_empty", ["train", "backward"],
     lambda s, x, z, dy: (setattr(s, "batch_mean", torch.zeros(0)) or s, x, z, dy, {}), None),
    ("ret_cta_small", ENTRIES,
     lambda s, x, z, dy: (setattr(s, "ret_cta", s.ret_cta[:8191]) or s, x, z, dy, {}),
     "ret_cta must hold at least 8192 bytes \\(retired_cta_bytes\\), got 8191"),
    ("ret_cta_int32", ENTRIES,
     lambda s, x, z, dy: (setattr(s, "ret_cta", torch.zeros(2048, dtype=torch.int32)) or s, x, z, dy, {}),
     "expected scalar type Byte but found Int"),
    ("relu_mask_small", ["train_add_relu", "backward_add_relu"],
     lambda s, x, z, dy: (setattr(s, "relu_mask", s.relu_mask[:-1]) or s, x, z, dy, {}),
     "relu_mask must hold at least 24 elements for N\\*H\\*W = 12 and C = 8, got 23"),
    ("relu_mask_int32", ["train_add_relu", "backward_add_relu"],
     lambda s, x, z, dy: (setattr(s, "relu_mask", torch.zeros(64, dtype=torch.int32)) or s, x, z, dy, {}),
     "expected scalar type Long but found Int"),
    ("group_size_3", ENTRIES, lambda s, x, z, dy: (s, x, z, dy, {"group_size": 3}),
     "group_size must be 1, 2, 4 or 8, got 3"),
    ("group_without_buffers", ["train", "train_add_relu", "backward", "backward_add_relu"],
     lambda s, x, z, dy: (s, x, z, dy, {"group_size": 2}), "own_buffer must be given for group_size 2"),
    ("generation_int64", ["train", "train_add_relu", "backward", "backward_add_relu"],
     lambda s, x, z, dy: (setattr(s, "generation", torch.zeros(1, dtype=torch.int64)) or s, x, z, dy, {}),
     "generation must be a CPU int32 tensor with at least one element"),
    ("generation_empty", ["train", "backward"],
     lambda s, x, z, dy: (setattr(s, "generation", torch.zeros(0, dtype=torch.int32)) or s, x, z, dy, {}),
     "generation must be a CPU int32 tensor with at least one element"),
    ("max_grid_x_0", ["train", "train_add_relu", "backward", "backward_add_relu"],
     lambda s, x, z, dy: (s, x, z, dy, {"max_grid_x": 0}), "max_grid_x must be at least 1, got 0"),
]


@pytest.mark.parametrize("case", [(c, e) for c in CASES for e in c[1]],
                         ids=lambda ce: f"{ce[0][0]}-{ce[1]}")
def test_refused_calls_leave_everything_untouched(case):
    (_, _, change, message), entry = case
    s, x, z, dy = fresh()
    s, x, z, dy, kw = change(s, x, z, dy)
    before = snapshot(s)
    # PyTorch's dimension-range error is an IndexError.
    with pytest.raises((RuntimeError, IndexError), match=message or NOT_INIT[entry]):
        call(entry, s, x, z=z, dy=dy, **kw)
    assert_untouched(s, before)


def test_grid_y_of_256_is_refused():
    s, x = BnState(256 * 128), nhwc(1, 2, 2, 256 * 128)
    with pytest.raises(RuntimeError, match=r"nhwc_batchnorm fwd: grid_dim.y<MAX_GBN_BLOCK_Y does "
                                           r"not hold \(grid.y = 256\); lower max_grid_x"):
        train(s, x, max_grid_x=1000)
    assert int(s.generation) == 0


def test_ordinary_launch_beyond_residency_is_refused(device_properties):
    device_properties.set("multiProcessorCount", 1)
    s, x = BnState(8, m=256), nhwc(4, 8, 8, 8)  # 16 pixel blocks
    before = snapshot(s)
    with pytest.raises(RuntimeError, match=r"nhwc_batchnormaddrelu bwd: an ordinary launch of 16 "
                                           r"blocks \(16 x 1\) needs every block resident at once, "
                                           r"but the device holds \d+; lower max_grid_x or launch "
                                           r"cooperatively"):
        backward(s, x, x, add_relu=True, cooperative=False, max_grid_x=16)
    assert_untouched(s, before)


def test_exchange_budget_and_buffer_alignment_are_checked():
    buf = torch.zeros(64, dtype=torch.uint8)
    good = tuvo.get_data_ptr(buf)
    odd = tuvo.get_data_ptr(buf[1:])
    c = 125 * 128
    s, x = BnState(c), nhwc(1, 2, 1, c)
    with pytest.raises(RuntimeError, match=r"group_size 2: C = 16000 needs 528000 bytes of exchange "
                                           r"buffer per stage, more than the 524288 of "
                                           r"get_buffer_size\(1\) \(at most 15872 channels\)"):
        train(s, x, group_size=2, exchange=(good, good, None, None))
    s, x = BnState(8), nhwc(1, 2, 2, 8)
    with pytest.raises(RuntimeError, match="peer_buffer_1 must be aligned to 8 bytes"):
        train(s, x, group_size=2, exchange=(good, odd, None, None))
    with pytest.raises(RuntimeError, match="peer_buffer_2 must be given for group_size 4"):
        backward(s, x, x, group_size=4, exchange=(good, good, None, None))
    assert int(s.generation) == 0


STAGE_BYTES = 524288  # get_buffer_size(1)


@pytest.fixture
def raw_memory():
    """Device allocations of this process (freed after the test), as addresses."""
    import tuvo_testing

    made = []

    def allocate(nbytes):
        made.append(tuvo_testing.allocate(nbytes))
        return made[-1]

    yield allocate
    for address in made:
        tuvo_testing.release(address)


def test_exchange_buffers_must_hold_the_stages_of_the_group(raw_memory):
    """Every buffer the exchange writes must be device memory of at least
    get_buffer_size(stages) bytes from its address; else the call is refused
    before any launch and no byte of any allocation changes."""
    import tuvo_testing

    capsule, read = tuvo_testing.capsule, tuvo_testing.read
    full = raw_memory(3 * STAGE_BYTES)
    small = raw_memory(8)
    shared = torch.zeros(1 << 21, dtype=torch.uint8)  # not device memory of the runtime
    cases = [
        # (group_size, own, peer buffers, message)
        (2, capsule(small), [capsule(full)],
         r"own_buffer \(0x[0-9a-f]+\) has 8 bytes of device memory from its address to the end of "
         r"its allocation \(8 bytes at 0x[0-9a-f]+\), less than the get_buffer_size\(1\) = 524288 "
         r"bytes the exchange uses"),
        (2, capsule(full), [capsule(full + 3 * STAGE_BYTES - 8)],
         r"peer_buffer_1 \(0x[0-9a-f]+\) has 8 bytes of device memory .* \(1572864 bytes at "
         r"0x[0-9a-f]+\), less than the get_buffer_size\(1\) = 524288"),
        (4, capsule(full + STAGE_BYTES + 8), [capsule(full), capsule(full)],
         r"own_buffer \(0x[0-9a-f]+\) has 1048568 bytes .* less than the get_buffer_size\(2\) = "
         r"1048576 bytes"),
        (8, capsule(full), [capsule(full), capsule(full), capsule(full + 8)],
         r"peer_buffer_3 \(0x[0-9a-f]+\) has 1572856 bytes .* less than the get_buffer_size\(3\) = "
         r"1572864 bytes"),
        (2, tuvo.get_data_ptr(shared[:8]), [tuvo.get_data_ptr(shared[1 << 20:])],
         r"own_buffer \(0x[0-9a-f]+\) is not in device memory of this process \(a device "
         r"allocation or an opened peer buffer\); the exchange needs get_buffer_size\(1\) = 524288 "
         r"bytes there"),
        (2, capsule(full), [capsule(full + 3 * STAGE_BYTES)],
         r"peer_buffer_1 \(0x[0-9a-f]+\) is not in device memory"),
    ]
    tuvo_testing.write(full, bytes(range(256)) * (3 * STAGE_BYTES // 256))
    before = read(full, 3 * STAGE_BYTES), read(small, 8)
    for group_size, own, peers, message in cases:
        exchange = (own, *peers, *[None] * (3 - len(peers)))
        for entry in ("train", "train_add_relu", "backward", "backward_add_relu"):
            s, x, z, dy = fresh()
            snap = snapshot(s)
            with pytest.raises(RuntimeError, match=message):
                call(entry, s, x, z=z, dy=dy, group_size=group_size, exchange=exchange)
            assert_untouched(s, snap)
    assert (read(full, 3 * STAGE_BYTES), read(small, 8)) == before
    assert not shared.any()


@pytest.mark.parametrize("fine_grained", [True, False], ids=["fine", "coarse"])
def test_exchange_buffers_are_not_judged_by_a_kind_the_runtime_does_not_report(fine_grained):
    # The runtime reports flags 0 for every device allocation (HIP 5.2), so
    # fine-grained exchange buffers are the caller's contract, not a check.
    # A buffer that is its own partner's reads its own words back: a group of
    # two equal halves, whose y is the single GPU's.
    import tuvo_testing

    size = tuvo.get_buffer_size(1)
    buffer = tuvo_testing.allocate(size, fine_grained=fine_grained)
    try:
        alone, x, _, _ = fresh()
        paired, _, _, _ = fresh()
        y = train(paired, x, group_size=2,
                  exchange=(tuvo_testing.capsule(buffer), tuvo_testing.capsule(buffer), None, None))
        assert torch.equal(y, train(alone, x))
        assert tuvo_testing.read(buffer, size).count(0) == size, "slots cleared after the call"
    finally:
        tuvo_testing.release(buffer)


def test_buffer_size_range():
    for steps in (-1, 4096):
        with pytest.raises(RuntimeError, match=f"get_buffer_size: steps must be in 0..4095, got {steps}"):
            tuvo.get_buffer_size(steps)


@pytest.mark.parametrize("blob", [torch.zeros(64, dtype=torch.uint8, device="meta"),
                                  torch.zeros(16, dtype=torch.int32),
                                  torch.zeros(63, dtype=torch.uint8),
                                  torch.zeros(128, dtype=torch.uint8)[::2]],
                         ids=["meta", "int32", "63_bytes", "strided"])
def test_memory_handle_blobs_are_checked(blob):
    message = "the memory handle must be a contiguous CPU uint8 tensor of at least 64 bytes"
    with pytest.raises(RuntimeError, match=message):
        tuvo.get_remote_data_ptr(blob, 0)
    with pytest.raises(RuntimeError, match=message):
        tuvo.close_remote_data(blob)


def test_closing_a_handle_never_opened_is_refused():
    with pytest.raises(RuntimeError, match="close_remote_data: this memory handle is not open in "
                                           "this process"):
        tuvo.close_remote_data(torch.zeros(64, dtype=torch.uint8))


def test_keyword_arguments_and_wrong_python_types_are_type_errors():
    with pytest.raises(TypeError):
        tuvo.get_buffer_size(steps=1)
    with pytest.raises(TypeError):
        tuvo.get_data_ptr(3)


# ---- storage offsets 1, 2, 3 ------------------------------------------------------------------


def at_offset(t, k):
    v = torch.empty(t.numel() + k, dtype=t.dtype)[k:].view(t.shape)
    v.copy_(t)
    return v


READ_ONLY = {"x", "z", "dy", "scale", "bias"}
# Per-channel tensors the kernels write with 16-byte stores, and ret_cta's
# int32 counters, refuse a misaligned view; relu_mask (int64) and the
# generation counter are aligned at any element offset.
WRITTEN = {"running_mean": 16, "running_var": 16, "batch_mean": 16, "batch_inv_var": 16,
           "ret_cta": 4}
OFFSET_ARGS = {
    "train": ["x", "scale", "bias", "running_mean", "running_var", "batch_mean", "batch_inv_var",
              "ret_cta", "generation"],
    "train_add_relu": ["x", "z", "scale", "running_mean", "ret_cta", "relu_mask"],
    "backward": ["x", "dy", "scale", "bias", "batch_mean", "batch_inv_var", "ret_cta"],
    "backward_add_relu": ["x", "dy", "bias", "batch_inv_var", "relu_mask"],
    "infer": ["x", "scale", "bias", "running_mean", "running_var", "ret_cta"],
    "infer_add_relu": ["x", "z", "running_var"],
}


def run_entry(entry, s, x, z, dy):
    out = call(entry, s, x, z=z, dy=dy)
    return out if isinstance(out, list) else [out]


def prepared(entry):
    """A fresh layer; for a backward, after the training forward of its batch."""
    s, x, z, dy = fresh()
    if entry.startswith("backward"):
        train(s, x, z=z if "add_relu" in entry else None)
    return s, x, z, dy


@pytest.mark.parametrize("k", [1, 2, 3])
@pytest.mark.parametrize("entry_arg", [(e, a) for e, args in OFFSET_ARGS.items() for a in args],
                         ids=lambda ea: f"{ea[0]}-{ea[1]}")
def test_storage_offsets(entry_arg, k):
    entry, arg = entry_arg
    s0, x0, z0, dy0 = prepared(entry)
    expected = run_entry(entry, s0, x0, z0, dy0)
    s, x, z, dy = prepared(entry)
    tensors = {"x": x, "z": z, "dy": dy}
    if arg in tensors:
        tensors[arg] = at_offset(tensors[arg], k)
    else:
        setattr(s, arg, at_offset(getattr(s, arg), k))
    alignment = WRITTEN.get(arg)
    element = getattr(s, arg).element_size() if arg not in tensors else 2
    if alignment and (k * element) % alignment:
        written_by = entry.startswith("train") or arg == "ret_cta"
        if written_by:
            with pytest.raises(RuntimeError, match=f"{arg} must be aligned to {alignment} bytes"):
                run_entry(entry, s, tensors["x"], tensors["z"], tensors["dy"])
            return
    got = run_entry(entry, s, tensors["x"], tensors["z"], tensors["dy"])
    for a, b in zip(got, expected):
        assert torch.equal(a, b)
    for name in ("running_mean", "running_var", "batch_mean", "batch_inv_var"):
        torch.testing.assert_close(getattr(s, name), getattr(s0, name), atol=0, rtol=0,
                                   equal_nan=True)


@pytest.mark.parametrize("k", [1, 2, 3])
def test_data_pointer_of_an_offset_view(k):
    base = torch.zeros(8, dtype=torch.uint8)
    # Two capsules can only be compared through what they address: the
    # registry-free check is that both convert back to buffers the kernels
    # accept at the alignment the offset gives.
    capsule = tuvo.get_data_ptr(base[k:])
    s, x = BnState(8), nhwc(1, 2, 2, 8)
    with pytest.raises(RuntimeError, match="own_buffer must be aligned to 8 bytes"):
        train(s, x, group_size=2, exchange=(capsule, tuvo.get_data_ptr(base), None, None))


# ---- log lines and process exits --------------------------------------------------------------


SCRIPT_HEAD = """
import torch, tuvo, hiphost_testing as hip
from tests.tuvo.bn_helpers import *
s = BnState(8, m=12)
x = nhwc(1, 3, 4, 8)
"""


def start_python(body):
    """Starts a Python process running `body` after SCRIPT_HEAD."""
    env = dict(os.environ)
    # The modules this run imports (whichever build), and the tests' helpers.
    env["PYTHONPATH"] = os.pathsep.join(p for p in (os.environ.get("PYTHONPATH"), REPO) if p)
    script = SCRIPT_HEAD + textwrap.dedent(body)
    return subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=env, cwd=REPO)


FATAL_CASES = {
    "fwd": ("train(s, x)", "nhwc_batchnorm fwd ser coop kernel"),
    "addrelu_fwd": ("train(s, x, z=x)", "nhwc_batchnormaddrelu fwd ser coop kernel"),
    "bwd": ("backward(s, x, x)", "nhwc_batchnorm bwd coop serial kernel"),
    "bwd_relu": ("backward(s, x, x, relu=True)", "nhwc_batchnorm bwd-relu coop serial kernel"),
    "bwd_add_relu": ("backward(s, x, x, add_relu=True)",
                     "nhwc_batchnormaddrelu bwd-add-relu coop serial kernel"),
    "inference": ("infer(s, x)", "nhwc_batchnorm fwd_inference kernel"),
    "inference_relu": ("infer(s, x, relu=True)", "nhwc_batchnorm fwd_inference-relu kernel"),
    "addrelu_inference": ("infer(s, x, z=x)", "nhwc_batchnormaddrelu fwd_inference-relu kernel"),
}

OTHER_SCRIPTS = {
    "many_channels": """
        c = 131076
        s = BnState(c)
        y = infer(s, nhwc(1, 2, 1, c))
        print("finished", tuple(y.shape))
        """,
    "carveout": """
        hip.fail_next_call("hipFuncSetAttribute", hip.hipErrorInvalidValue)
        backward(s, x, x, occupancy=2)
        print("returned")
        """,
    "cooperative_too_large": """
        hip.set_device_property("multiProcessorCount", 1)
        s = BnState(8)
        train(s, nhwc(32, 16, 16, 8), max_grid_x=4096)
        print("returned")
        """,
    "ipc_open": """
        tuvo.get_remote_data_ptr(torch.full((64,), 7, dtype=torch.uint8), 0)
        print("returned")
        """,
}


@pytest.fixture(scope="module")
def subprocess_runs():
    """Every subprocess script of this file, run at once (each ends its process)."""
    procs = {}
    for name, (call_text, _) in FATAL_CASES.items():
        procs[name] = start_python(f"""
            hip.fail_next_launch(hip.hipErrorInvalidValue)
            {call_text}
            print("returned")
            """)
    for name, body in OTHER_SCRIPTS.items():
        procs[name] = start_python(body)
    runs = {}
    for name, p in procs.items():
        out, err = p.communicate(timeout=300)
        runs[name] = subprocess.CompletedProcess(p.args, p.returncode, out, err)
    return runs


def test_many_channels_log_an_informational_line_and_go_on(subprocess_runs):
    r = subprocess_runs["many_channels"]
    assert r.returncode == 0, r.stderr
    assert "finished (1, 2, 1, 131076)" in r.stdout
    lines = [l for l in r.stderr.splitlines() if "GPU capabilities exceeds assumptions." in l]
    assert len(lines) == 1 and lines[0].startswith("I") and "batch_norm_hip.h" in lines[0]


@pytest.mark.parametrize("case", list(FATAL_CASES))
def test_launch_failure_is_a_fatal_log_line(subprocess_runs, case):
    r = subprocess_runs[case]
    text = FATAL_CASES[case][1]
    assert r.returncode != 0 and "returned" not in r.stdout
    fatal = [l for l in r.stderr.splitlines() if l.startswith("F")]
    assert fatal and fatal[0].endswith(f"] {text} invalid argument"), r.stderr


def test_carveout_failure_and_oversized_cooperative_launch_are_fatal(subprocess_runs):
    r = subprocess_runs["carveout"]
    assert r.returncode != 0 and "returned" not in r.stdout
    assert "] nhwc_batchnorm bwd coop serial kernel (hipFuncSetAttribute carveout) invalid argument" \
        in r.stderr
    r = subprocess_runs["cooperative_too_large"]
    assert r.returncode != 0 and "returned" not in r.stdout
    assert "] nhwc_batchnorm fwd ser coop kernel too many blocks in cooperative launch" in r.stderr


def test_failed_open_of_a_memory_handle_ends_the_process(subprocess_runs):
    r = subprocess_runs["ipc_open"]
    assert r.returncode == 1 and "returned" not in r.stdout
    lines = r.stderr.splitlines()
    assert lines[-2].startswith("Fatal error: ipc init (") and \
        " at contrib/csrc/groupbn/ipc.cpp:" in lines[-2], r.stderr
    assert lines[-1] == "*** FAILED - ABORTING"
