"""Launches of `quillane`: kernel instances and geometry through the launch
log, checked launch failures, empty grids, and results under schedule
perturbation."""

import hiphost_testing as hip
import pytest
import torch

from .norms import BF16, DOUBLE, FLOAT, HALF, backward, forward, make_inputs

N1, N2, WARP = 5, 100, 64
COLUMN_BLOCKS = 2  # ceil(100 / 64)
CPP_NAMES = {HALF: "c10::Half", BF16: "c10::BFloat16", FLOAT: "float", DOUBLE: "double"}


def instance(kernel, *types):
    return f"{kernel}<{', '.join(CPP_NAMES[t] for t in types)}>"


def expected_launches(step, affine, t, v):
    """(kernel instance, grid, block, shared bytes) of each launch of a step."""
    u = DOUBLE if t == DOUBLE else FLOAT
    su = 8 if u == DOUBLE else 4
    rows = (1, N1, 1)
    if step == "ln forward":
        return [(instance("cuApplyLayerNorm", t, u, v), rows, (WARP, 1, 1), 0)]
    if step == "rms forward":
        return [(instance("cuApplyRMSNorm", t, u, v), rows, (WARP, 2, 1), 3 * su)]
    warps = 2 if step == "ln backward" else 4
    input_gradient = [(instance("cuComputeGradInput", t, u, v), rows, (WARP, warps, 1),
                       warps * WARP * su)]
    if not affine:
        return input_gradient
    return [
        (instance("cuComputePartGradGammaBeta", t, u, v), (COLUMN_BLOCKS, WARP, 1), (WARP, 4, 1),
         max(2 * su * 4 * 4 * (WARP + 1), WARP * 4 * su)),  # 8320 bytes for float
        (instance("cuComputeGradGammaBeta", u, v), (COLUMN_BLOCKS, 1, 1), (WARP, 8, 1),
         WARP * 8 * su),
    ] + input_gradient


def run_step(step, affine, x, gamma, beta, dout, log):
    """Runs the step (after its forward, for a backward step), logging only it."""
    kind, direction = step.split()
    if not affine:
        gamma = beta = None
    stats = forward(kind, x, [N2], gamma, beta, mixed=True)
    if direction == "backward":
        log.clear()
        backward(kind, dout, stats, x, [N2], gamma, beta)


STEPS = ["ln forward", "rms forward", "ln backward", "rms backward"]
GEOMETRY_CASES = [(step, tv, affine)
                  for step in STEPS
                  for tv in ((FLOAT, FLOAT), (HALF, HALF), (FLOAT, BF16), (DOUBLE, HALF))
                  for affine in (False, True)
                  if not (step == "ln backward" and tv[0] == DOUBLE)
                  and (affine or tv[0] == tv[1])]


@pytest.mark.parametrize(
    "step,tv,affine", GEOMETRY_CASES,
    ids=[f"{s.replace(' ', '-')}-{CPP_NAMES[t]}-{CPP_NAMES[v]}-{'affine' if a else 'plain'}"
         for s, (t, v), a in GEOMETRY_CASES])
def test_launch_geometry(step, tv, affine, launch_log):
    t, v = tv
    x, gamma, beta, dout = make_inputs((N1, N2), (N2,), t, v)
    launch_log.clear()
    run_step(step, affine, x, gamma, beta, dout, launch_log)
    records = launch_log.records()
    got = [(r["kernel"], r["grid"], r["block"], r["shared_bytes"]) for r in records]
    assert got == expected_launches(step, affine, t, v)
    assert all(r["status"] == hip.hipSuccess and not r["cooperative"] for r in records)


@pytest.mark.parametrize("kind", ["ln", "rms"])
def test_empty_grids_are_not_launched(kind, launch_log):
    # no rows: no forward and no input-gradient launch; the weight sums still
    # run and write zeros
    x, gamma, beta, dout = make_inputs((0, N2), (N2,), FLOAT, FLOAT)
    stats = forward(kind, x, [N2], gamma, beta)
    backward(kind, dout, stats, x, [N2], gamma, beta)
    assert [r["kernel"].split("<")[0] for r in launch_log.records()] == [
        "cuComputePartGradGammaBeta", "cuComputeGradGammaBeta"]

    # rows without elements, however many: nothing to read or write, so no
    # launch at all; the statistics are still those of empty rows
    launch_log.clear()
    x, gamma, beta, dout = make_inputs((100000, 0), (0,), FLOAT, FLOAT)
    stats = forward(kind, x, [0], gamma, beta)
    grads = backward(kind, dout, stats, x, [0], gamma, beta)
    assert launch_log.records() == []
    assert stats["invvar"].shape == (100000,) and stats["invvar"].isnan().all()
    if kind == "ln":
        assert torch.equal(stats["mean"], torch.zeros(100000))
    assert grads["grad_input"].shape == (100000, 0) and grads["grad_gamma"].shape == (0,)


# How to make one launch fail: an injected fault for the first launch of a
# step, device limits that only the weight-gradient kernels exceed for theirs.
FAILURES = {
    "first": lambda props: hip.fail_next_launch(hip.hipErrorLaunchFailure),
    "cuComputePartGradGammaBeta": lambda props: props.set("maxGridSize[1]", WARP - 1),
    "cuComputeGradGammaBeta": lambda props: props.set("maxThreadsPerBlock", 511),
}
FAILURE_CASES = [(s, a, "first") for s in STEPS for a in (False, True)] + [
    (s, True, k) for s in ("ln backward", "rms backward")
    for k in ("cuComputePartGradGammaBeta", "cuComputeGradGammaBeta")]


@pytest.mark.parametrize("step,affine,failing", FAILURE_CASES,
                         ids=[f"{s.replace(' ', '-')}-{'affine' if a else 'plain'}-{k}"
                              for s, a, k in FAILURE_CASES])
def test_failed_launch_raises(step, affine, failing, faults, device_properties, launch_log):
    """Every launch is checked: the failing one raises and nothing after it is queued."""
    x, gamma, beta, dout = make_inputs((N1, N2), (N2,), FLOAT, FLOAT)
    kind, direction = step.split()
    if not affine:
        gamma = beta = None
    stats = forward(kind, x, [N2], gamma, beta) if direction == "backward" else None
    launch_log.clear()
    FAILURES[failing](device_properties)
    with pytest.raises(RuntimeError, match="HIP error: "):
        if direction == "forward":
            forward(kind, x, [N2], gamma, beta)
        else:
            backward(kind, dout, stats, x, [N2], gamma, beta)
    records = launch_log.records()
    assert records[-1]["status"] != hip.hipSuccess
    assert all(r["status"] == hip.hipSuccess for r in records[:-1])
    if failing != "first":
        assert records[-1]["kernel"].startswith(failing)
    assert hip.get_last_error() == hip.hipSuccess  # the check consumed the error


@pytest.mark.parametrize("perturbed", [1, 2], indirect=True)
@pytest.mark.parametrize("kind,dtype", [("ln", FLOAT), ("ln", HALF), ("rms", DOUBLE)])
def test_results_do_not_depend_on_the_schedule(kind, dtype, perturbed):
    x, gamma, beta, dout = make_inputs((70, 130), (130,), dtype, dtype, seed=perturbed)

    def run():
        stats = forward(kind, x, [130], gamma, beta)
        grads = backward(kind, dout, stats, x, [130], gamma, beta)
        return [t for t in list(stats.values()) + list(grads.values()) if t is not None]

    perturbed_results = run()
    hip.set_schedule_perturbation(0)
    for got, expected in zip(perturbed_results, run()):
        assert torch.equal(got, expected)
