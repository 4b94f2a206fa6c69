"""tuvo on one GPU: training forward, backward and inference against float64
references, the grid and pass structure, layouts, worked numbers and the
generation counter."""

import pytest
import torch

import hiphost_testing as hip
import tuvo
from tests.tuvo.bn_helpers import (GRAD_TOL, STAT_TOL, WGRAD_TOL, Y_TOL, BnState, as_nchw,
                                   backward, close, infer, inference_reference, nhwc, reference,
                                   train)

# (N, H, W, C, max_grid_x): single pass with a partial second channel block
# on two columns; multi-pass (m = 70 on 4 blocks: 2 passes, shift 32; on 2
# blocks: 3 passes); three channel blocks in one column; m = 17 on two blocks
# (the second holds one pixel).
SHAPES = [
    (2, 3, 5, 132, 64),
    (2, 5, 7, 64, 4),
    (2, 5, 7, 136, 2),
    (1, 4, 8, 384, 2),
    (1, 17, 1, 8, 2),
]
KINDS = ["plain", "relu", "add_relu"]


def run_training_step(shape, kind, cooperative=True, occupancy=2, seed=0):
    n, h, w, c, max_grid_x = shape
    x = nhwc(n, h, w, c, seed=seed, scale=2.0, shift=0.5)
    dy = nhwc(n, h, w, c, seed=seed + 1)
    z = nhwc(n, h, w, c, seed=seed + 2) if kind == "add_relu" else None
    s = BnState(c, m=n * h * w, seed=seed + 3)
    ref = reference(x, s.scale, s.bias, s.running_mean, s.running_var, dy=dy, z=z,
                    relu=kind == "relu")
    y = train(s, x, relu=kind == "relu", z=z, max_grid_x=max_grid_x, cooperative=cooperative,
              occupancy=occupancy)
    grads = backward(s, x, dy, relu=kind == "relu", add_relu=kind == "add_relu",
                     max_grid_x=max_grid_x, cooperative=cooperative, occupancy=occupancy)
    return s, y, grads, ref


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("shape", SHAPES, ids=lambda s: "x".join(map(str, s)))
def test_training_step_matches_float64(shape, kind):
    s, y, grads, ref = run_training_step(shape, kind)
    close(y, ref["y"], **Y_TOL)
    close(s.batch_mean, ref["mean"], **STAT_TOL)
    close(s.batch_inv_var, ref["inv_std"], **STAT_TOL)
    close(s.running_mean, ref["running_mean"], **STAT_TOL)
    close(s.running_var, ref["running_var"], **STAT_TOL)
    if kind == "add_relu":
        dx, dz, dscale, dbias = grads
        close(dz, ref["dz"], **GRAD_TOL)
    else:
        dx, dscale, dbias = grads
    close(dx, ref["dx"], **GRAD_TOL)
    close(dscale, ref["dscale"], **WGRAD_TOL)
    close(dbias, ref["dbias"], **WGRAD_TOL)
    assert int(s.ret_cta.count_nonzero()) == 0  # counters back at zero
    assert int(s.generation) == 2


@pytest.mark.parametrize("kind", KINDS)
def test_ordinary_launch_and_occupancy_one_give_the_same_bits(kind):
    # A grid of at most the worker threads, so that an ordinary launch can
    # hold every block at once here.
    shape = (2, 5, 7, 64, min(2, hip.worker_count()))
    _, y, grads, _ = run_training_step(shape, kind, cooperative=True, occupancy=2)
    _, y1, grads1, _ = run_training_step(shape, kind, cooperative=False, occupancy=1)
    assert torch.equal(y, y1)
    for a, b in zip(grads, grads1):
        assert torch.equal(a, b)


@pytest.mark.parametrize("kind", ["plain", "add_relu"])
def test_ordinary_launch_of_more_columns_than_workers(kind, launch_log):
    # The blocks of a column meet at counter barriers.  The device holds
    # every block of the grid (one a CU), so an ordinary launch finishes
    # however few worker threads its blocks share.
    cols = min(hip.worker_count() + 2, 48)
    s, y, grads, ref = run_training_step((1, cols, 16, 8, cols), kind, cooperative=False,
                                         occupancy=1)
    records = launch_log.records()
    assert records[0]["grid"] == (cols, 1, 1) and not records[0]["cooperative"]
    close(y, ref["y"], **Y_TOL)
    close(s.batch_mean, ref["mean"], **STAT_TOL)
    close(s.batch_inv_var, ref["inv_std"], **STAT_TOL)
    close(grads[0], ref["dx"], **GRAD_TOL)
    close(grads[-2], ref["dscale"], **WGRAD_TOL)
    close(grads[-1], ref["dbias"], **WGRAD_TOL)
    assert int(s.ret_cta.count_nonzero()) == 0


@pytest.mark.parametrize("perturbed", [3, 4], indirect=True)
def test_training_step_under_schedule_perturbation(perturbed):
    s, y, grads, ref = run_training_step((2, 5, 7, 136, 2), "add_relu", seed=perturbed)
    close(y, ref["y"], **Y_TOL)
    close(grads[0], ref["dx"], **GRAD_TOL)
    close(grads[2], ref["dscale"], **WGRAD_TOL)


def test_inference_matches_float64_and_leaves_running_statistics():
    x = nhwc(2, 3, 5, 132, scale=2.0)
    z = nhwc(2, 3, 5, 132, seed=5)
    s = BnState(132)
    mean, var = s.running_mean.clone(), s.running_var.clone()
    for relu, zz in [(False, None), (True, None), (False, z)]:
        y = infer(s, x, relu=relu, z=zz)
        close(y, inference_reference(x, s.scale, s.bias, mean, var, z=zz, relu=relu), **Y_TOL)
    assert torch.equal(s.running_mean, mean) and torch.equal(s.running_var, var)
    assert int(s.generation) == 0


@pytest.mark.parametrize("kind", KINDS)
def test_channels_last_and_nhwc_contiguous_give_identical_bytes(kind):
    x = nhwc(2, 8, 8, 64, scale=3.0)
    dy = nhwc(2, 8, 8, 64, seed=7)
    z = nhwc(2, 8, 8, 64, seed=8) if kind == "add_relu" else None
    out = {}
    for layout in ["nhwc", "channels_last"]:
        view = (lambda t: t) if layout == "nhwc" else as_nchw
        s = BnState(64, m=128)
        y = train(s, view(x), relu=kind == "relu", z=None if z is None else view(z))
        g = backward(s, view(x), view(dy), relu=kind == "relu", add_relu=kind == "add_relu")
        e = infer(s, view(x), relu=kind == "relu", z=None if z is None else view(z))
        out[layout] = (y, g, e)
    y0, g0, e0 = out["nhwc"]
    y1, g1, e1 = out["channels_last"]
    assert y0.shape == (2, 8, 8, 64) and y0.is_contiguous()
    assert y1.shape == (2, 64, 8, 8) and y1.is_contiguous(memory_format=torch.channels_last)
    assert g1[0].is_contiguous(memory_format=torch.channels_last)
    assert torch.equal(as_nchw(y0), y1) and torch.equal(as_nchw(e0), e1)
    for a, b in zip(g0, g1):
        assert torch.equal(as_nchw(a) if a.dim() == 4 else a, b)


def test_non_dense_input_gives_dense_outputs():
    base = nhwc(2, 4, 4, 128)
    x = base[:, :, :, ::2]  # C = 64, every other channel: neither layout is dense
    dy = nhwc(2, 4, 4, 64, seed=1)
    s = BnState(64)
    ref = reference(x, s.scale, s.bias, s.running_mean, s.running_var, dy=dy)
    y = train(s, x)
    dx, dscale, dbias = backward(s, x, dy)
    assert y.is_contiguous() and dx.is_contiguous()
    close(y, ref["y"], **Y_TOL)
    close(dx, ref["dx"], **GRAD_TOL)


def test_single_pixel_worked_numbers():
    # m = 1, C = 4: mean = x, variance 0, inv_std = 1/sqrt(eps); the unbiased
    # factor is 1, so the running variance becomes (1 - momentum) * old; dx = 0.
    # (1, 4, 1, 1) is channels-last contiguous: N, C, H, W = 1, 4, 1, 1.
    x = torch.tensor([1.5, -2.0, 0.25, 8.0]).half().view(1, 4, 1, 1)
    s = BnState(4)
    old_mean, old_var = s.running_mean.clone(), s.running_var.clone()
    train(s, x)
    assert torch.equal(s.batch_mean, x.float().view(4))
    close(s.batch_inv_var, torch.full((4,), 1 / 1e-5 ** 0.5), atol=0, rtol=1e-6)
    close(s.running_mean, 0.1 * x.double().view(4) + 0.9 * old_mean.double(), atol=1e-6, rtol=1e-6)
    close(s.running_var, 0.9 * old_var.double(), atol=1e-6, rtol=1e-6)
    dx, dscale, dbias = backward(s, x, torch.randn(1, 4, 1, 1).half())
    assert int(dx.count_nonzero()) == 0


def test_zero_gradient_gives_zero_outputs():
    x = nhwc(2, 3, 5, 132)
    s = BnState(132)
    train(s, x)
    dx, dscale, dbias = backward(s, x, torch.zeros_like(x))
    assert int(dx.count_nonzero()) == 0
    assert int(dscale.count_nonzero()) == 0 and int(dbias.count_nonzero()) == 0


def test_momentum_one_ignores_nan_running_statistics():
    x = nhwc(2, 3, 5, 8)
    s = BnState(8)
    s.running_mean.fill_(float("nan"))
    s.running_var.fill_(float("nan"))
    train(s, x, momentum=1.0)
    ref = reference(x, s.scale, s.bias, torch.zeros(8), torch.zeros(8), momentum=1.0)
    close(s.running_mean, ref["running_mean"], **STAT_TOL)
    close(s.running_var, ref["running_var"], **STAT_TOL)


def test_add_relu_zero_and_nan_sums_and_their_mask_bits():
    # scale 0 makes v = bias exactly; s = bias + z per channel:
    # 1 + (-1) = +0, -0 + (-0) = -0, 1 + NaN = NaN, 2 + 1 = 3.
    s = BnState(4, m=2)
    s.scale.zero_()
    s.bias.copy_(torch.tensor([1.0, -0.0, 1.0, 2.0]))
    x = nhwc(1, 2, 1, 4)
    z = torch.tensor([-1.0, -0.0, float("nan"), 1.0]).half().repeat(2).view(1, 2, 1, 4)
    y = train(s, x, z=z)
    bits = y.view(torch.int16).view(2, 4)
    assert bits[:, 0].tolist() == [0, 0] and bits[:, 1].tolist() == [0, 0]  # +0 both
    assert torch.isnan(y[..., 2]).all() and y[..., 3].float().eq(3).all()
    words = s.relu_mask[:4].tolist()
    for j, expected in enumerate([1, 1, 0, 0]):
        word = words[j] & 0xFFFFFFFFFFFFFFFF
        assert (word & 1, (word >> 32) & 1) == (expected, expected), j
    # The backward passes no gradient where the bit is set.
    dy = torch.ones(1, 2, 1, 4).half()
    dx, dz, dscale, dbias = backward(s, x, dy, add_relu=True)
    assert dz[..., 0].eq(0).all() and dz[..., 1].eq(0).all()
    assert dz[..., 2].eq(1).all() and dz[..., 3].eq(1).all()


def test_odd_pixel_count_add_relu_matches_float64():
    # m = 15: the last pixel pair of the mask has one valid pixel.
    s, y, grads, ref = run_training_step((1, 5, 3, 8, 64), "add_relu")
    close(y, ref["y"], **Y_TOL)
    close(grads[1], ref["dz"], **GRAD_TOL)
    close(grads[0], ref["dx"], **GRAD_TOL)


def test_relu_backward_gives_no_gradient_at_exactly_zero():
    # scale 0, bias 0: the recomputed pre-ReLU value is exactly 0 everywhere.
    s = BnState(8)
    x = nhwc(2, 2, 2, 8)
    train(s, x, relu=True)
    s.scale.zero_()
    s.bias.zero_()
    dx, dscale, dbias = backward(s, x, torch.ones_like(x), relu=True)
    assert int(dbias.count_nonzero()) == 0 and int(dscale.count_nonzero()) == 0


def test_inference_worked_numbers():
    s = BnState(4, m=1)
    s.running_mean.zero_()
    s.running_var.zero_()
    s.scale.fill_(1.0)
    s.bias.zero_()
    y = infer(s, torch.ones(1, 4, 1, 1).half())
    assert y.flatten().float().tolist() == [316.25] * 4  # fp16(1/sqrt(1e-5) = 316.23)
    # add-ReLU: s = -0 stays -0 (0x8000); s = -1e-8 becomes +0.  Scale -0
    # makes v = (x - mean) * (-0) + bias = -0 + bias.
    s.scale.copy_(torch.tensor([-0.0, 0.0, 0.0, 0.0]))
    s.bias.copy_(torch.tensor([-0.0, -1e-8, 1.0, -0.0]))
    z = torch.tensor([-0.0, 0.0, 1.0, 0.0]).half().view(1, 4, 1, 1)
    y = infer(s, torch.zeros(1, 4, 1, 1).half(), z=z)
    assert (y.view(torch.int16).flatten().int() & 0xFFFF).tolist() == [0x8000, 0, 0x4000, 0]


def test_generation_counter_wraps_at_256():
    x = nhwc(1, 2, 2, 8)
    s = BnState(8)
    s.generation.fill_(254)
    train(s, x)
    assert int(s.generation) == 255
    backward(s, x, x)
    assert int(s.generation) == 0


def test_grid_shapes_in_the_launch_log(launch_log):
    x = nhwc(1, 10, 16, 4)  # m = 160, 10 pixel blocks
    s = BnState(4)
    train(s, x, max_grid_x=10)
    train(s, x, max_grid_x=9)
    x = nhwc(1, 2, 8, 1000)  # one pixel block, 8 channel blocks
    s = BnState(1000)
    train(s, x, max_grid_x=2)
    train(s, x, max_grid_x=20)
    backward(s, x, x, max_grid_x=20, occupancy=1)
    infer(s, x)
    records = launch_log.records()
    assert [r["grid"] for r in records] == [(10, 1, 1), (9, 1, 1), (1, 2, 1), (1, 8, 1),
                                             (1, 8, 1), (1, 8, 1)]
    assert records[0]["kernel"] == "groupbn::nhwc_batch_norm_fwd<true, false, false, 2>"
    assert records[1]["kernel"] == "groupbn::nhwc_batch_norm_fwd<false, false, false, 2>"
    assert records[4]["kernel"] == "groupbn::nhwc_batch_norm_bwd<true, 1>"
    assert records[5]["kernel"] == "groupbn::nhwc_batch_norm_fwd_inference<false, false>"
    assert all(r["cooperative"] for r in records[:5]) and not records[5]["cooperative"]


def test_buffer_size_and_occupancy_queries(device_properties):
    assert tuvo.get_buffer_size(1) == 524288
    assert tuvo.get_buffer_size(0) == 0
    assert tuvo.get_buffer_size(4095) == 4095 * 524288
    queries = [tuvo.bn_fwd_nhwc_occupancy, tuvo.bn_bwd_nhwc_occupancy,
               tuvo.bn_addrelu_fwd_nhwc_occupancy, tuvo.bn_addrelu_bwd_nhwc_occupancy]
    for smem, expected in [(65536, 2), (8191, 1), (4096, 1), (4095, 0)]:
        device_properties.set("maxSharedMemoryPerMultiProcessor", smem)
        assert [q() for q in queries] == [expected] * 4


def test_data_pointer_capsules():
    t = torch.zeros(16, dtype=torch.uint8)
    a = tuvo.get_data_ptr(t)
    assert type(a).__name__ == "PyCapsule"
    assert tuvo.get_data_ptr(torch.zeros(0, dtype=torch.uint8)) is None
