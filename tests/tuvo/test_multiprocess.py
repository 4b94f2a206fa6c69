"""tuvo across processes: groups of 2, 4 and 8 processes, each with a shard of
one batch, reduce their statistics through exchange buffers opened from
memory-handle blobs; and the memory-handle registry."""

import pytest
import torch

from tests.tuvo.bn_helpers import (GRAD_TOL, MOMENTUM, STAT_TOL, WGRAD_TOL, Y_TOL, close, nhwc,
                                   reference)

STAGES = {1: 0, 2: 1, 4: 2, 8: 3}


def open_group_buffers(ctx):
    """Allocates this rank's exchange buffer, swaps memory-handle blobs with
    the group and opens every stage partner's buffer.  Returns (own address,
    the four buffer arguments, partner blobs)."""
    import tuvo
    import tuvo_testing

    stages = STAGES[ctx.world_size]
    own = tuvo_testing.allocate(max(tuvo.get_buffer_size(stages), 64))
    blobs = ctx.all_gather(bytes(tuvo_testing.ipc_handle(own).tolist()))
    partner_blobs = []
    buffers = [tuvo_testing.capsule(own), None, None, None]
    for s in range(stages):
        blob = torch.tensor(list(blobs[ctx.rank ^ (1 << s)]), dtype=torch.uint8)
        partner_blobs.append(blob)
        buffers[1 + s] = tuvo.get_remote_data_ptr(blob, 0)
    return own, tuple(buffers), partner_blobs


def close_group_buffers(ctx, own, partner_blobs):
    import tuvo
    import tuvo_testing

    stages = STAGES[ctx.world_size]
    leftover = tuvo_testing.read(own, tuvo.get_buffer_size(stages)).count(0)
    ctx.barrier()  # no partner writes into this buffer any more
    for blob in partner_blobs:
        tuvo.close_remote_data(blob)
    ctx.barrier()
    tuvo_testing.release(own)
    return tuvo.get_buffer_size(stages) - leftover  # nonzero bytes left in the buffer


def layer_seed(seed, layer):
    return seed + 10 * layer


def group_training_body(ctx, per_rank, kind, iterations, max_grid_x, seed, perturbation=0,
                        widths=None):
    """Training steps (forward and backward) on this rank's shard.  With
    `widths`, one layer per width (per_rank's C unused), all sharing the
    exchange buffers and one generation counter, called as a network calls
    its layers: forward in order, backward in reverse.  Returns one result
    per layer."""
    import hiphost_testing as hip
    from tests.tuvo.bn_helpers import BnState, backward, train

    if perturbation:  # a schedule of its own in every process
        hip.set_schedule_perturbation(perturbation + ctx.rank)

    n, h, w, c = per_rank
    p, r = ctx.world_size, ctx.rank
    own, buffers, partner_blobs = open_group_buffers(ctx)
    layers = []
    for i, c in enumerate(widths or [c]):
        sd = layer_seed(seed, i)
        x = nhwc(n * p, h, w, c, seed=sd, scale=2.0, shift=0.5)[r * n:(r + 1) * n].contiguous()
        dy = nhwc(n * p, h, w, c, seed=sd + 1)[r * n:(r + 1) * n].contiguous()
        z = nhwc(n * p, h, w, c, seed=sd + 2)[r * n:(r + 1) * n].contiguous() \
            if kind == "add_relu" else None
        s = BnState(c, m=n * h * w, seed=sd + 3)
        if layers:
            s.generation = layers[0]["state"].generation
        layers.append({"state": s, "x": x, "dy": dy, "z": z})
    def check_same_bits(layer, key, value):  # the same batch, call after call
        if key not in layer:
            layer[key] = value
        else:
            assert all(torch.equal(a, b) for a, b in zip(value, layer[key]))

    for it in range(iterations):
        for layer in layers:  # forward through the layers, ...
            s = layer["state"]
            y = train(s, layer["x"], relu=kind == "relu", z=layer["z"], group_size=p,
                      exchange=buffers, max_grid_x=max_grid_x)
            check_same_bits(layer, "forward", (y, s.batch_mean.clone(), s.batch_inv_var.clone()))
        for layer in reversed(layers):  # ... backward in reverse
            s = layer["state"]
            grads = backward(s, layer["x"], layer["dy"], relu=kind == "relu",
                             add_relu=kind == "add_relu", group_size=p, exchange=buffers,
                             max_grid_x=max_grid_x)
            check_same_bits(layer, "backward", grads)
    leftover = close_group_buffers(ctx, own, partner_blobs)
    results = []
    for layer in layers:
        s = layer["state"]
        (y, mean, inv_std), grads = layer["forward"], layer["backward"]
        results.append({"y": y, "mean": mean, "inv_std": inv_std,
                        "running_mean": s.running_mean, "running_var": s.running_var,
                        "grads": grads, "generation": int(s.generation), "leftover": leftover,
                        "ret_cta": int(s.ret_cta.count_nonzero())})
    return results


def check_group_results(results, per_rank, kind, iterations, seed, calls=None):
    """results: one per rank; calls: the calls made on the generation counter."""
    from tests.tuvo.bn_helpers import BnState

    n, h, w, c = per_rank
    p = len(results)
    calls = 2 * iterations if calls is None else calls
    x = nhwc(n * p, h, w, c, seed=seed, scale=2.0, shift=0.5)
    dy = nhwc(n * p, h, w, c, seed=seed + 1)
    z = nhwc(n * p, h, w, c, seed=seed + 2) if kind == "add_relu" else None
    s = BnState(c, m=n * h * w, seed=seed + 3)
    ref = reference(x, s.scale, s.bias, s.running_mean, s.running_var, dy=dy, z=z,
                    relu=kind == "relu")
    close(torch.cat([r["y"] for r in results]), ref["y"], **Y_TOL)
    for r in results:  # every rank holds the same statistics, bit for bit
        assert torch.equal(r["mean"], results[0]["mean"])
        assert torch.equal(r["inv_std"], results[0]["inv_std"])
        assert torch.equal(r["running_var"], results[0]["running_var"])
        assert r["leftover"] == 0 and r["ret_cta"] == 0
        assert r["generation"] == calls % 256
    close(results[0]["mean"], ref["mean"], **STAT_TOL)
    close(results[0]["inv_std"], ref["inv_std"], **STAT_TOL)
    # The running statistics after `iterations` updates with the same batch.
    rm, rv = s.running_mean.double(), s.running_var.double()
    var_unbiased = (ref["running_var"] - (1 - MOMENTUM) * rv) / MOMENTUM
    for _ in range(iterations):
        rm = (1 - MOMENTUM) * rm + MOMENTUM * ref["mean"]
        rv = (1 - MOMENTUM) * rv + MOMENTUM * var_unbiased
    close(results[0]["running_mean"], rm, **STAT_TOL)
    close(results[0]["running_var"], rv, **STAT_TOL)
    grads = [r["grads"] for r in results]
    close(torch.cat([g[0] for g in grads]), ref["dx"], **GRAD_TOL)
    if kind == "add_relu":
        close(torch.cat([g[1] for g in grads]), ref["dz"], **GRAD_TOL)
    # The weight gradients are written scaled by 1/group_size (group_grad_scale).
    for g in grads:
        close(g[-2] * p, ref["dscale"], **WGRAD_TOL)
        close(g[-1] * p, ref["dbias"], **WGRAD_TOL)


# (processes, kind, max_grid_x, iterations, perturbation seed): 2 columns over
# 2 channel blocks, multi-pass on one block (perturbed), 8 processes; the last
# runs 130 training steps (260 calls: the generation wraps).
GROUP_CASES = [
    (2, "add_relu", 64, 2, 0),
    (4, "relu", 1, 2, 5),
    (8, "plain", 64, 1, 0),
    (2, "plain", 64, 130, 0),
]


@pytest.mark.parametrize("processes,kind,max_grid_x,iterations,perturbation", GROUP_CASES)
def test_group_statistics_equal_the_whole_batch_reference(multiprocess, processes, kind,
                                                          max_grid_x, iterations, perturbation):
    per_rank = (2, 3, 5, 132)
    results = multiprocess.run_workers(group_training_body, processes,
                                       args=(per_rank, kind, iterations, max_grid_x, 11,
                                             perturbation),
                                       timeout=240)
    check_group_results([r[0] for r in results], per_rank, kind, iterations, 11)


def test_layers_of_alternating_widths_share_buffer_and_counter(multiprocess):
    """Two layers, C = 896 and 1024 (7 and 8 channel blocks, a grid column for
    each), on one exchange buffer and generation counter, forward through
    both and backward in reverse: every step goes from 7 blocks at an odd
    generation to 8 at an even one; 30 steps, 120 calls."""
    widths, iterations = (896, 1024), 30
    per_rank = (1, 2, 2, None)
    results = multiprocess.run_workers(group_training_body, 2,
                                       args=(per_rank, "plain", iterations, 64, 5, 0, widths),
                                       timeout=240)
    for i, c in enumerate(widths):
        check_group_results([r[i] for r in results], per_rank[:3] + (c,), "plain", iterations,
                            layer_seed(5, i), calls=2 * len(widths) * iterations)


# ---- the memory-handle registry ---------------------------------------------------------------------


def registry_body(ctx):
    import hiphost_testing as hip
    import tuvo
    import tuvo_testing

    if ctx.rank == 0:
        own = tuvo_testing.allocate(8192)
        tuvo_testing.write(own, bytes(range(256)) * 32)
        ctx.all_gather(bytes(tuvo_testing.ipc_handle(own).tolist()))
        ctx.barrier()
        tuvo_testing.release(own)
        return None
    blob = torch.tensor(list(ctx.all_gather(None)[0]), dtype=torch.uint8)
    address = tuvo_testing.address
    a = tuvo.get_remote_data_ptr(blob, 0)
    b = tuvo.get_remote_data_ptr(blob, 4096)
    assert address(b) - address(a) == 4096
    assert tuvo_testing.read(address(b), 4) == bytes([0, 1, 2, 3])
    # Blobs in views at storage offsets 1, 2, 3 are the same handle.
    for k in (1, 2, 3):
        view = torch.empty(64 + k, dtype=torch.uint8)[k:]
        view.copy_(blob)
        assert address(tuvo.get_remote_data_ptr(view, 0)) == address(a)
        tuvo.close_remote_data(view)
    # Opened once: a third opening does not reach the runtime.
    hip.fail_next_call("hipIpcOpenMemHandle", hip.hipErrorInvalidValue)
    c = tuvo.get_remote_data_ptr(blob[:64].clone(), 16)
    hip.clear_faults()
    assert address(c) == address(a) + 16
    # Closing three times: only the last close reaches the runtime.
    hip.fail_next_call("hipIpcCloseMemHandle", hip.hipErrorInvalidValue)
    tuvo.close_remote_data(blob)
    tuvo.close_remote_data(blob)
    hip.clear_faults()
    assert tuvo_testing.read(address(a), 4) == bytes([0, 1, 2, 3])  # still open
    tuvo.close_remote_data(blob)
    # Closed: closing again is refused and changes nothing; opening again opens anew.
    with pytest.raises(RuntimeError, match="close_remote_data: this memory handle is not open in "
                                           "this process"):
        tuvo.close_remote_data(blob)
    d = tuvo.get_remote_data_ptr(blob, 0)
    assert tuvo_testing.read(address(d), 4) == bytes([0, 1, 2, 3])
    tuvo.close_remote_data(blob)
    ctx.barrier()
    return None


def test_registry_counts_openings(multiprocess):
    multiprocess.run_workers(registry_body, 2, timeout=120)


def registry_per_device_body(ctx):
    """Rank 1, with two devices, opens rank 0's buffer under each: the
    runtime maps it for the current device, so the registry holds one
    mapping per device and closes each under its own device."""
    import hiphost_testing as hip
    import tuvo
    import tuvo_testing

    if ctx.rank == 0:
        own = tuvo_testing.allocate(4096)
        tuvo_testing.write(own, bytes(range(256)) * 16)
        ctx.all_gather(bytes(tuvo_testing.ipc_handle(own).tolist()))
        ctx.barrier()
        tuvo_testing.release(own)
        return None
    blob = torch.tensor(list(ctx.all_gather(None)[0]), dtype=torch.uint8)
    address, read = tuvo_testing.address, tuvo_testing.read
    on0 = address(tuvo.get_remote_data_ptr(blob, 0))
    hip.set_device(1)
    on1 = address(tuvo.get_remote_data_ptr(blob, 0))
    assert on1 != on0, "device 1 was handed device 0's mapping"
    assert read(on1 + 8, 4) == bytes([8, 9, 10, 11])
    tuvo.close_remote_data(blob)
    with pytest.raises(RuntimeError, match=r"close_remote_data: this memory handle is not open in "
                                           r"this process on the current device \(cuda:1\); it "
                                           r"is open on cuda:0"):
        tuvo.close_remote_data(blob)
    hip.set_device(0)
    assert read(on0 + 8, 4) == bytes([8, 9, 10, 11])  # device 0's mapping stays open
    tuvo.close_remote_data(blob)
    ctx.barrier()
    return None


def test_registry_keeps_a_mapping_per_device(multiprocess):
    multiprocess.run_workers(registry_per_device_body, 2, timeout=120,
                             env={"HIPHOST_DEVICE_COUNT": 2})


def fatal_registry_body(ctx, what):
    """Rank 0 holds a buffer; rank 1 opens it and then fails."""
    import hiphost_testing as hip
    import tuvo
    import tuvo_testing

    if ctx.rank == 0:
        own = tuvo_testing.allocate(4096)
        ctx.all_gather(bytes(tuvo_testing.ipc_handle(own).tolist()))
        ctx.barrier()  # rank 1 never comes: it ends, and this rank is stopped
        return "returned"
    blob = torch.tensor(list(ctx.all_gather(None)[0]), dtype=torch.uint8)
    tuvo.get_remote_data_ptr(blob, 0)
    if what == "close":
        hip.fail_next_call("hipIpcCloseMemHandle", hip.hipErrorInvalidValue)
        tuvo.close_remote_data(blob)
    else:  # same byte sum, other bytes: not found, opened, refused
        swapped = blob.clone()
        i = next(k for k in range(63) if int(blob[k]) != int(blob[k + 1]))
        swapped[i], swapped[i + 1] = int(blob[i + 1]), int(blob[i])
        tuvo.get_remote_data_ptr(swapped, 0)
    return "returned"


def own_handle_body(ctx):
    """The owner opening its own buffer's handle: refused, which ends the
    process as any failed open does."""
    import tuvo
    import tuvo_testing

    own = tuvo_testing.allocate(4096)
    tuvo.get_remote_data_ptr(torch.tensor(list(tuvo_testing.ipc_handle(own).tolist()),
                                          dtype=torch.uint8), 0)
    return "returned"


@pytest.mark.parametrize("body,ranks,args,operation,error", [
    (fatal_registry_body, 2, ("close",), "ipc close", "invalid argument"),
    (fatal_registry_body, 2, ("same_sum",), "ipc init", "invalid resource handle"),
    (own_handle_body, 1, (), "ipc init", "invalid device context"),
], ids=["close", "same_sum", "own_handle"])
def test_registry_failures_end_the_process(multiprocess, body, ranks, args, operation, error):
    result = multiprocess.launch(body, ranks, args=args, timeout=120)[-1]
    assert result.returncode == 1 and result.value is None
    lines = result.stderr.strip().splitlines()
    assert lines[-2].startswith(f"Fatal error: {operation} ({error} at contrib/csrc/groupbn/ipc.cpp:"), \
        result.stderr
    assert lines[-1] == "*** FAILED - ABORTING"
