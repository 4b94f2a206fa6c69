"""Every launching entry point of every module reads each launch's status
before any other runtime call.

The runtime stores the status of every call as the last error, success
included, so a launch check that comes after another runtime call (an
allocation, a device query, the current stream, the next launch) reads that
call's success and a failed launch passes silently.  Each row below makes one
entry point's arguments; the test counts the entry point's launches in a
clean run and then fails each of them in turn: the call must raise the
module's launch error, and nothing may be launched after the failed one.
"""

import os
import re
import subprocess
import sys
import textwrap
from dataclasses import dataclass
from typing import Callable

import hiphost_testing as hip
import pytest
import torch

import corvalt
import dovrask
import fennox
import glistrum
import hestrel_native_testing as norms
import kibbrel
import merovik
import pallucor
import ruvatte
import sollimar
import trelquin
import vandrip
import wexomir
import yombrel
import zenvoli
from tests.corvalt import test_corvalt as corvalt_cases
from tests.dovrask.halo import LAYOUTS
from tests.dovrask.test_halo_entry import SelfRing
from tests.hestrel import test_lamb as hestrel_cases
from tests.kibbrel import test_kibbrel as kibbrel_cases
from tests.merovik import test_errors as merovik_cases
from tests.pallucor.configs import bwd_config, fwd_config, make_inputs
from tests.quillane.norms import BF16, FLOAT, HALF, backward, forward
from tests.quillane.norms import make_inputs as norm_inputs
from tests.sollimar import test_sollimar as sollimar_cases
from tests.trelquin import test_compute_update_term as compute_cases
from tests.trelquin import test_update_weights as update_cases
from tests.tuvo import bn_helpers as bn
from tests.vandrip.test_transducer_joint import F_LEN, G_LEN, Joint
from tests.wexomir import test_index_mul_2d as wexomir_cases
from tests.yombrel.test_transducer_loss import backward_args as loss_backward_args
from tests.yombrel.transducer_references import Case
from tests.zenvoli import test_attention_blocks as blocks
from tests.zenvoli import test_attention_variants as variants

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
FAILURE = hip.hipErrorLaunchFailure
MESSAGE = re.escape("HIP error: " + hip.error_string(FAILURE))


@dataclass
class Entry:
    """An entry point: `make()` returns a call of it on fresh arguments;
    `several` marks the rows that must launch more than one kernel."""

    name: str
    make: Callable[[], Callable[[], object]]
    several: bool = False


def bound(fn, args):
    return lambda: fn(*args)


def flagged(fn, *args):
    """fn(*args, flag=<a zero int32 flag>): like every other argument, the
    flag is made before the call (tests/launch_checks/test_device_placement.py
    places each argument on a device)."""
    flag = torch.zeros(1, dtype=torch.int32)
    return lambda: fn(*args, flag=flag)


# ---- the modules' calls ------------------------------------------------------------------


def merovik_entries():
    m = merovik_cases
    many = lambda *dtypes, count: [[torch.zeros(8, dtype=d) for _ in range(count)] for d in dtypes]
    return [
        Entry("merovik.adam", lambda: bound(*m.adam_call("adam"))),
        Entry("merovik.reversible_adam", lambda: bound(*m.adam_call("reversible_adam")), True),
        Entry("merovik.adam_mt", lambda: bound(*m.adam_mt_call())),
        # More tensors than one launch's slots (36 at depth 4, 64 at depth 2).
        Entry("merovik.adam_mt, two launches",
              lambda: bound(*m.adam_mt_call(many(*[torch.float32] * 4, count=40))), True),
        Entry("merovik.maybe_adam_undo", lambda: bound(*m.undo_call())),
        Entry("merovik.strided_check_finite", lambda: bound(*m.check_call())),
        Entry("merovik.maybe_cast", lambda: bound(*m.cast_call())),
        Entry("merovik.maybe_cast_mt", lambda: bound(*m.cast_mt_call())),
        Entry("merovik.maybe_cast_mt, two launches",
              lambda: bound(*m.cast_mt_call(many(torch.float32, torch.uint8, count=70))), True),
    ]


def corvalt_call():
    lists, per = corvalt_cases._valid()
    flag = torch.zeros(1, dtype=torch.int32)
    return lambda: corvalt.multi_tensor_fused_adam(
        corvalt_cases.CHUNK, flag, lists, per["beta1"], per["beta2"], per["bias"], per["eps"],
        per["decay"], 0.01, 1.0, 1, 1)


def optimizer_entries():
    def norm_call(per_tensor=None, norm_type=None):
        def make():
            flag, tensors = torch.zeros(1, dtype=torch.int32), [torch.ones(6), torch.ones(9)]
            if norm_type is None:
                return bound(norms.multi_tensor_l2norm_cuda, [64, flag, [tensors], per_tensor])
            return bound(norms.multi_tensor_norm_out_cuda,
                         [64, flag, [tensors], torch.zeros(2), 0.0, 1.0, norm_type])
        return make

    return [
        # The shared norms (the engine, then the sums of its partials), through
        # the test-only module that exposes them.
        Entry("multi_tensor_l2norm_cuda", norm_call(per_tensor=False), True),
        Entry("multi_tensor_l2norm_cuda, per tensor", norm_call(per_tensor=True), True),
        Entry("multi_tensor_norm_out_cuda, L2", norm_call(norm_type=1), True),
        Entry("multi_tensor_norm_out_cuda, max", norm_call(norm_type=0), True),
        # Norms, stage 1, norms again, stage 2.
        Entry("hestrel.lamb", lambda: flagged(hestrel_cases.lamb, hestrel_cases._valid()), True),
        Entry("trelquin.multi_tensor_lamb_compute_update_term",
              lambda: flagged(compute_cases._call, *compute_cases._valid())),
        Entry("trelquin.multi_tensor_lamb_update_weights",
              lambda: flagged(update_cases.apply, *update_cases._valid())),
        Entry("corvalt.multi_tensor_fused_adam", corvalt_call),
    ]


def quillane_entries():
    def call(kind, direction, affine, mixed=False):
        def make():
            x, gamma, beta, dout = norm_inputs((3, 40), (40,), FLOAT, BF16 if mixed else FLOAT)
            if not affine:
                gamma = beta = None
            if direction == "forward":
                return lambda: forward(kind, x, [40], gamma, beta, mixed=mixed)
            stats = forward(kind, x, [40], gamma, beta)
            return lambda: backward(kind, dout, stats, x, [40], gamma, beta)
        return make

    names = {("ln", "forward", True): "forward_affine", ("ln", "forward", False): "forward",
             ("ln", "backward", True): "backward_affine", ("ln", "backward", False): "backward",
             ("rms", "forward", True): "rms_forward_affine", ("rms", "forward", False): "rms_forward",
             ("rms", "backward", True): "rms_backward_affine",
             ("rms", "backward", False): "rms_backward"}
    entries = [Entry(f"quillane.{name}", call(kind, direction, affine),
                     several=direction == "backward" and affine)
               for (kind, direction, affine), name in names.items()]
    entries += [Entry(f"quillane.{prefix}forward_affine_mixed_dtypes",
                      call(kind, "forward", True, mixed=True))
                for kind, prefix in (("ln", ""), ("rms", "rms_"))]
    return entries


def pallucor_entries():
    def fwd(hidden, types):
        def make():
            x, gamma, beta, _ = make_inputs(fwd_config(hidden, types), 3)
            return lambda: pallucor.ln_fwd(x, gamma, beta, 1e-5)
        return make

    def bwd(hidden, types):
        def make():
            x, gamma, _, dz = make_inputs(bwd_config(hidden, types), 3)
            mu, rsigma = torch.zeros(3), torch.ones(3)
            return lambda: pallucor.ln_bwd(dz, x, mu, rsigma, gamma)
        return make

    # One CTA per row, and rows shared by several (cooperative) CTAs.
    return [
        Entry("pallucor.ln_fwd, 768 fp32", fwd(768, "fp32")),
        Entry("pallucor.ln_fwd, 12288 fp16", fwd(12288, "fp16")),
        Entry("pallucor.ln_bwd, 768 fp32", bwd(768, "fp32"), True),
        Entry("pallucor.ln_bwd, 10240 mixed", bwd(10240, "mixed"), True),
    ]


def softmax_entries():
    def masked_forward():
        x, mask = torch.randn(1, 1, 16, 16).half(), torch.zeros(1, 1, 16, 16, dtype=torch.uint8)
        return lambda: fennox.forward(x, mask, 1.0)

    def masked_backward():
        y = masked_forward()()
        grad = torch.randn(y.shape).half()
        return lambda: fennox.backward(grad, y, 1.0)

    def causal_forward():
        x = torch.randn(16, 16, 16).half()
        return lambda: glistrum.forward(x, 1.0)

    def causal_backward():
        y = causal_forward()()
        grad = torch.randn(y.shape).half()
        return lambda: glistrum.backward(grad, y, 1.0)

    return [Entry("fennox.forward", masked_forward), Entry("fennox.backward", masked_backward),
            Entry("glistrum.forward", causal_forward), Entry("glistrum.backward", causal_backward)]


def zenvoli_entries():
    def block_calls(name, block_class, mode, several):
        def mask_of(block):
            if block_class in (blocks.Self, blocks.EncDec):
                return torch.empty(0)
            block.mask = variants.make_mask(block, mode, torch.Generator().manual_seed(1))
            return block.mask

        def fwd():
            block = block_class()
            mask = mask_of(block)
            return lambda: block.forward(mode != "none", False, True, mask, 0.1)

        def bwd():
            block = block_class()
            out = block.forward(mode != "none", False, True, mask_of(block), 0.1)
            grad = blocks.half(*out[-1].shape)
            return lambda: block.backward(grad, out, 0.1)

        return [Entry(f"zenvoli.{name}_forward", fwd, several),
                Entry(f"zenvoli.{name}_backward", bwd, several)]

    # The bias blocks' dropout is PyTorch's (or fused into the softmax): one
    # launch each way; the others launch softmax and dropout (and layer norm).
    entries = []
    for name, block_class, mode, several in (
            ("self_attn", blocks.Self, "none", True),
            ("encdec_multihead_attn", blocks.EncDec, "none", True),
            ("self_attn_bias", variants.SelfBias, "none", False),
            ("self_attn_bias_additive_mask", variants.SelfBiasAdditive, "additive", False),
            ("self_attn_norm_add", variants.SelfNormAdd, "none", True),
            ("encdec_multihead_attn_norm_add", variants.EncDecNormAdd, "none", True)):
        entries += block_calls(name, block_class, mode, several)

    def pad():
        p = torch.zeros(2, 5, dtype=torch.uint8)
        p[0, 1] = 1
        return p

    def softmax_dropout(name, mask_of):
        forward_fn = getattr(zenvoli, f"{name}_forward")
        backward_fn = getattr(zenvoli, f"{name}_backward")

        def fwd():
            scores, mask = blocks.half(4, 5, 5), mask_of()
            return lambda: forward_fn(True, True, 2, scores, mask, 0.2)

        def bwd():
            mask = mask_of()
            out = forward_fn(True, True, 2, blocks.half(4, 5, 5), mask, 0.2)
            extra = [mask] if name == "mask_softmax_dropout" else []
            grad = blocks.half(4, 5, 5)
            return lambda: backward_fn(True, 2, grad, out[2], out[1], *extra, 0.2)

        return [Entry(f"zenvoli.{name}_forward", fwd), Entry(f"zenvoli.{name}_backward", bwd)]

    entries += softmax_dropout("mask_softmax_dropout", pad)
    entries += softmax_dropout("additive_mask_softmax_dropout", lambda: blocks.half(2, 5))
    return entries


def loss_entries():
    def joint_forward(opt):
        return lambda: bound(vandrip.forward, Joint(F_LEN, G_LEN, 8).forward_args(opt))

    def joint_backward():
        joint = Joint(F_LEN, G_LEN, 8)
        return bound(vandrip.backward,
                     joint.backward_args([torch.zeros(4, joint.max_f, joint.max_g, 8)]))

    def loss_forward():
        return bound(yombrel.forward, Case([3, 2], [2, 1], 5).forward_args())

    def loss_backward(fused):
        def make():
            case = Case([3, 2], [2, 1], 5)
            alpha, beta, _ = yombrel.forward(*case.forward_args())
            return bound(yombrel.backward,
                         loss_backward_args(case, alpha, beta, torch.ones(2), fused))
        return make

    def focal_backward():
        return bound(kibbrel.backward, kibbrel_cases.backward_args())

    def xentropy_backward():
        return bound(sollimar.backward, sollimar_cases.backward_args())

    return [
        Entry("sollimar.forward", lambda: bound(sollimar.forward, sollimar_cases.forward_args())),
        Entry("sollimar.backward", xentropy_backward),
        Entry("kibbrel.forward", lambda: bound(kibbrel.forward, kibbrel_cases.forward_args())),
        Entry("kibbrel.backward", focal_backward),
        Entry("vandrip.forward, opt 0", joint_forward(0)),
        Entry("vandrip.forward, opt 1", joint_forward(1)),
        Entry("vandrip.backward", joint_backward),
        Entry("yombrel.forward", loss_forward),
        Entry("yombrel.backward", loss_backward(False)),
        Entry("yombrel.backward, fused softmax", loss_backward(True)),
    ]


def other_entries():
    def wexomir_call(kind, direction):
        def make():
            args, _ = wexomir_cases.small_args(direction, kind)
            return lambda: wexomir_cases.call(kind, direction, args)
        return make

    def halo_exchange():
        ring = SelfRing(next(iter(LAYOUTS)), torch.float32, n=1, c=3, h=2, w=5)
        return ring.run

    entries = [Entry(f"wexomir.{kind}_{direction}", wexomir_call(kind, direction))
               for kind in ("float", "half") for direction in wexomir_cases.DIRECTIONS]
    # The entry points of several processes are covered by their one-process
    # forms: a rank that is its own neighbour, and the delay kernel.
    entries += [Entry("dovrask.push_pull_halos_1d", halo_exchange),
                Entry("ruvatte.add_delay", lambda: bound(ruvatte.add_delay, [0]))]
    return entries


ENTRIES = (merovik_entries() + optimizer_entries() + quillane_entries() + pallucor_entries() +
           softmax_entries() + zenvoli_entries() + loss_entries() + other_entries())


def launch_statuses():
    return [r["status"] for r in hip.launch_log()]


@pytest.mark.parametrize("entry", ENTRIES, ids=lambda e: e.name)
def test_each_failed_launch_raises_before_anything_else_runs(entry, faults, launch_log):
    call = entry.make()
    launch_log.clear()
    call()
    launches = len(launch_statuses())
    assert launches >= (2 if entry.several else 1), launch_log.kernels()
    kernels = launch_log.kernels()
    for k in range(launches):
        call = entry.make()
        launch_log.clear()
        faults.fail_next_launch(FAILURE, skip=k)
        which = f"launch {k} ({kernels[k]}) of {kernels}"
        try:
            call()
        except RuntimeError as error:
            assert re.search(MESSAGE, str(error)), f"{which}: {error}"
        else:
            pytest.fail(f"{which} failed silently")
        # The failure surfaced at once: the launches before it ran, none after.
        assert launch_statuses() == [hip.hipSuccess] * k + [FAILURE], which


# ---- tuvo: a failed launch is a fatal log line ---------------------------------------------


TUVO_CALLS = {
    "tuvo.bn_fwd_nhwc": "bn.train(s, x)",
    "tuvo.bn_addrelu_fwd_nhwc": "bn.train(s, x, z=x)",
    "tuvo.bn_bwd_nhwc": "bn.backward(s, x, x)",
    "tuvo.bn_addrelu_bwd_nhwc": "bn.backward(s, x, x, add_relu=True)",
    "tuvo.bn_fwd_eval_nhwc": "bn.infer(s, x)",
    "tuvo.bn_addrelu_fwd_eval_nhwc": "bn.infer(s, x, z=x)",
}
TUVO_HEAD = """
import torch, hiphost_testing as hip
from tests.tuvo import bn_helpers as bn
s = bn.BnState(8, m=12)
x = bn.nhwc(1, 3, 4, 8)
"""


@pytest.mark.parametrize("name", list(TUVO_CALLS))
def test_each_failed_tuvo_launch_ends_the_process(name, launch_log):
    call_text = TUVO_CALLS[name]
    s, x = bn.BnState(8, m=12), bn.nhwc(1, 3, 4, 8)
    launch_log.clear()
    eval(call_text, {"bn": bn, "s": s, "x": x})
    kernels = launch_log.kernels()
    assert kernels
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in (os.environ.get("PYTHONPATH"), REPO) if p)
    runs = [subprocess.Popen(
        [sys.executable, "-c", TUVO_HEAD + textwrap.dedent(f"""
            hip.fail_next_launch(hip.hipErrorLaunchFailure, skip={k})
            {call_text}
            print("returned")
            """)],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env, cwd=REPO)
        for k in range(len(kernels))]
    for k, p in enumerate(runs):
        out, err = p.communicate(timeout=300)
        fatal = [line for line in err.splitlines() if line.startswith("F")]
        assert p.returncode != 0 and "returned" not in out, f"launch {k} ({kernels[k]})"
        assert fatal and fatal[0].endswith(" " + hip.error_string(FAILURE)), err
