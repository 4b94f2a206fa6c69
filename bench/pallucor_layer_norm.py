"""Benchmark: layer norm of compiled widths (`pallucor`), ln_fwd followed by
ln_bwd, against torch.nn.functional.layer_norm with autograd (forward, then
the backward of input, gamma and beta) on the same data in the same run.

    PYTHONPATH=build/python /usr/bin/python3 bench/pallucor_layer_norm.py [--repeats N] [--quick]

Shapes 8192 x 1024 (a row per warp, plain launches) and 2048 x 16384 (rows
shared by 2 CTAs forward and 4 backward, cooperative launches); --quick takes
a quarter of the rows.  Types: fp32 (weights and input), and with --dtypes
fp16 fp16 weights and input, for which PyTorch (whose CPU layer norm has no
fp16 kernel) computes in fp32 on the same values.  Each case runs every
candidate once to warm up, then `repeats` times; the median time is reported,
with the ratio torch / fused (above 1: the fused kernels are faster).
"forward" is the forward alone, "fwd+bwd" a forward followed by the backward.
The results of both candidates are compared before timing.

On the host build (CPU emulation) the emulated device gets 8 multiprocessors
unless HIPHOST_DEVICE_PROPERTIES says otherwise: every CTA of a cooperative
launch runs on its own OS thread with its threads' fiber stacks mapped, and
the persistent grids of 60 multiprocessors (1200 CTAs at 16384) exceed the
process's memory-mapping limit.
"""

import argparse
import os
import statistics
import time

import torch

# Read by the host platform layer when it is loaded (with pallucor).
os.environ.setdefault("HIPHOST_DEVICE_PROPERTIES", "multiProcessorCount=8")
import pallucor  # noqa: E402

SHAPES = [(8192, 1024), (2048, 16384)]  # (rows, hidden size)
DTYPES = {"fp32": torch.float32, "fp16": torch.float16}
EPS = 1e-5


def device():
    return torch.device("cuda") if torch.cuda.is_available() else torch.device("cpu")


def synchronize():
    if torch.cuda.is_available():
        torch.cuda.synchronize()


def timed(fn, repeats):
    fn()
    synchronize()
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        fn()
        synchronize()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def make_data(rows, hidden, dtype, seed=0):
    gen = torch.Generator().manual_seed(seed)
    dev = device()

    def values(*shape, scale=1.0, shift=0.0):
        return (shift + scale * torch.randn(shape, generator=gen)).to(dtype=dtype, device=dev)

    return {"x": values(rows, hidden, shift=0.5), "dz": values(rows, hidden),
            "gamma": values(hidden, scale=0.1, shift=1.0), "beta": values(hidden, scale=0.1)}


def candidates(d):
    """(fused, torch) callables for the forward alone and for forward plus
    backward, and a check that the two agree."""
    x, dz, gamma, beta = d["x"], d["dz"], d["gamma"], d["beta"]
    dtype = x.dtype
    shape = [x.shape[1]]
    # PyTorch's CPU layer norm computes fp16 data in fp32.
    compute = torch.float32 if x.device.type == "cpu" else dtype
    leaves = [t.detach().to(compute).requires_grad_() for t in (x, gamma, beta)]
    dz_torch = dz.to(compute)

    def fused_forward():
        return pallucor.ln_fwd(x, gamma, beta, EPS)

    def fused_both():
        z, mu, rsigma = pallucor.ln_fwd(x, gamma, beta, EPS)
        dx, dgamma, dbeta, _, _ = pallucor.ln_bwd(dz, x, mu, rsigma, gamma)
        return [z, dx, dgamma, dbeta]

    def torch_forward():
        with torch.no_grad():
            return torch.nn.functional.layer_norm(leaves[0], shape, leaves[1], leaves[2], EPS)

    def torch_both():
        for t in leaves:
            t.grad = None
        out = torch.nn.functional.layer_norm(leaves[0], shape, leaves[1], leaves[2], EPS)
        out.backward(dz_torch)
        return [out.detach()] + [t.grad for t in leaves]

    def check():
        tol = 1e-4 if dtype == torch.float32 else 1e-2
        for got, expected in zip(fused_both(), torch_both()):
            scale = max(1.0, expected.float().abs().max().item())
            torch.testing.assert_close(got.float(), expected.float(), rtol=tol, atol=tol * scale)

    return check, {"forward": (fused_forward, torch_forward),
                   "fwd+bwd": (fused_both, torch_both)}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--quick", action="store_true", help="a quarter of the rows")
    parser.add_argument("--dtypes", default="fp32", help="comma-separated: fp32, fp16")
    args = parser.parse_args()
    print(f"device: {device()}, repeats: {args.repeats} (median), emulated device: "
          f"{os.environ['HIPHOST_DEVICE_PROPERTIES']}")
    print(f"{'shape':>13} {'dtype':5} {'direction':9} {'fused ms':>10} {'torch ms':>10} "
          f"{'torch/fused':>12}")
    for rows, hidden in SHAPES:
        if args.quick:
            rows //= 4
        for dtype in args.dtypes.split(","):
            data = make_data(rows, hidden, DTYPES[dtype])
            check, cases = candidates(data)
            check()
            for direction, (fused, reference) in cases.items():
                t_fused = timed(fused, args.repeats)
                t_torch = timed(reference, args.repeats)
                print(f"{rows:>6} x {hidden:<5} {dtype:5} {direction:9} {t_fused * 1e3:>10.1f} "
                      f"{t_torch * 1e3:>10.1f} {t_torch / t_fused:>12.3f}")
            del data, cases, check


if __name__ == "__main__":
    main()
