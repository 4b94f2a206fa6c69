"""Benchmark: layer norm and RMS norm (`quillane`) forward and backward at a
transformer-like shape against PyTorch on the same data in the same run:
torch.nn.functional.layer_norm with autograd, and RMS norm composed of
PyTorch operations with autograd.

    PYTHONPATH=build/python /usr/bin/python3 bench/quillane_layer_norm.py [--repeats N] [--quick]

Rows of 1024 (a hidden size of 1024), 4096 rows (for example 8 sequences of
512 tokens); --quick takes 512 rows.  Each case runs every candidate once to
warm up, then `repeats` times; the median time is reported, with the ratio
torch / fused (above 1: the fused kernels are faster).  "forward" is the
forward alone, "fwd+bwd" a forward followed by the backward of all three
gradients (input, gamma, beta).  The results of both candidates are compared
before timing.
"""

import argparse
import statistics
import time

import torch

import quillane

HIDDEN = 1024
ROWS, QUICK_ROWS = 4096, 512
DTYPES = {"float": torch.float32, "bf16": torch.bfloat16}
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


def make_data(rows, dtype, seed=0):
    gen = torch.Generator().manual_seed(seed)
    dev = device()

    def values(*shape, scale=1.0, shift=0.0):
        return (shift + scale * torch.randn(shape, generator=gen)).to(dtype=dtype, device=dev)

    return {"x": values(rows, HIDDEN), "dout": values(rows, HIDDEN),
            "gamma": values(HIDDEN, scale=0.1, shift=1.0), "beta": values(HIDDEN, scale=0.1)}


def torch_rms_norm(x, gamma):
    return x * torch.rsqrt(x.float().pow(2).mean(-1, keepdim=True) + EPS).to(x.dtype) * gamma


def candidates(kind, d):
    """(fused, torch) callables for the forward alone and for forward plus
    backward, and a check that the two agree."""
    x, dout, gamma, beta = d["x"], d["dout"], d["gamma"], d["beta"]
    shape = [HIDDEN]
    leaves = [t.detach().clone().requires_grad_() for t in (x, gamma, beta)]

    if kind == "layer_norm":
        def fused_forward():
            return quillane.forward_affine(x, shape, gamma, beta, EPS)

        def fused_both():
            out, mean, invvar = quillane.forward_affine(x, shape, gamma, beta, EPS)
            return [out] + quillane.backward_affine(dout, mean, invvar, x, shape, gamma, beta, EPS)

        def torch_forward():
            with torch.no_grad():
                return torch.nn.functional.layer_norm(x, shape, gamma, beta, EPS)

        def torch_both():
            for t in leaves:
                t.grad = None
            out = torch.nn.functional.layer_norm(leaves[0], shape, leaves[1], leaves[2], EPS)
            out.backward(dout)
            return [out.detach()] + [t.grad for t in leaves]
    else:
        def fused_forward():
            return quillane.rms_forward_affine(x, shape, gamma, EPS)

        def fused_both():
            out, invvar = quillane.rms_forward_affine(x, shape, gamma, EPS)
            return [out] + quillane.rms_backward_affine(dout, invvar, x, shape, gamma, EPS)

        def torch_forward():
            with torch.no_grad():
                return torch_rms_norm(x, gamma)

        def torch_both():
            for t in leaves[:2]:
                t.grad = None
            out = torch_rms_norm(leaves[0], leaves[1])
            out.backward(dout)
            return [out.detach()] + [t.grad for t in leaves[:2]]

    def check():
        tol = 1e-3 if x.dtype == torch.float32 else 6e-2
        for got, expected in zip(fused_both(), torch_both()):
            scale = max(1.0, expected.float().abs().max().item())
            torch.testing.assert_close(got.float(), expected.float(), rtol=tol, atol=tol * scale)

    return check, {"forward": (fused_forward, torch_forward),
                   "fwd+bwd": (fused_both, torch_both)}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--quick", action="store_true", help=f"{QUICK_ROWS} rows")
    parser.add_argument("--dtypes", default="float,bf16", help="comma-separated: float, bf16")
    parser.add_argument("--kinds", default="layer_norm,rms_norm",
                        help="comma-separated: layer_norm, rms_norm")
    args = parser.parse_args()

    rows = QUICK_ROWS if args.quick else ROWS
    print(f"device: {device()}, repeats: {args.repeats} (median), shape: {rows} x {HIDDEN}")
    print(f"{'kind':10} {'dtype':5} {'direction':9} {'fused ms':>10} {'torch ms':>10} "
          f"{'torch/fused':>12}")
    for kind in args.kinds.split(","):
        for dtype in args.dtypes.split(","):
            data = make_data(rows, DTYPES[dtype])
            check, cases = candidates(kind, data)
            check()
            for direction, (fused, reference) in cases.items():
                t_fused = timed(fused, args.repeats)
                t_torch = timed(reference, args.repeats)
                print(f"{kind:10} {dtype:5} {direction:9} {t_fused * 1e3:>10.1f} "
                      f"{t_torch * 1e3:>10.1f} {t_torch / t_fused:>12.3f}")
            del data, cases, check


if __name__ == "__main__":
    main()
