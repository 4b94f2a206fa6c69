"""Benchmark: scaled masked softmax (`fennox`, explicit byte mask) and causal
scaled softmax (`glistrum`), forward and forward + backward at attention
shapes, against PyTorch on the same data in the same run: scale, mask fill
and torch.softmax (computed in float32, as PyTorch's CPU softmax has no fp16
kernel) with autograd.

    PYTHONPATH=build/python /usr/bin/python3 bench/fennox_glistrum_scaled_softmax.py [--repeats N] [--quick | --full]

Scores [batches, heads, seq, seq] in fp16 (--dtypes adds bf16); fennox takes
a padding mask with one plane per batch entry (the last quarter of the keys
masked), glistrum the same scores as [batches * heads, seq, seq].  Default
shapes: 2 x 16 heads at seq 512 and 1024 (8.4M and 33.6M scores), sized for
the host build's CPU emulation (well under a minute); --full takes 8
sequences (the usual training shape, 33.6M and 134M scores, some 5 minutes
on the CPU), --quick 2 x 4 heads at seq 256 and 512.  Each case runs every candidate once to warm up, then
`repeats` times; the median is reported with the ratio torch / fused (above
1: the fused kernels are faster).  "fwd+bwd" is a forward followed by the
backward of the input.  Results of both candidates are compared before timing.
"""

import argparse
import statistics
import time

import torch

import fennox
import glistrum

SHAPES = {"quick": [(2, 4, 256), (2, 4, 512)],
          "default": [(2, 16, 512), (2, 16, 1024)],
          "full": [(8, 16, 512), (8, 16, 1024)]}      # (batches, heads, seq)
DTYPES = {"fp16": torch.float16, "bf16": torch.bfloat16}
SCALE = 0.125
MASKED = -10000.0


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


def make_data(batches, heads, seq, dtype, seed=0):
    gen = torch.Generator().manual_seed(seed)
    dev = device()
    x = (4 * torch.randn(batches, heads, seq, seq, generator=gen)).to(dtype=dtype, device=dev)
    dy = torch.randn(batches, heads, seq, seq, generator=gen).to(dtype=dtype, device=dev)
    keys = torch.arange(seq, device=dev)
    padding = (keys >= seq - seq // 4).expand(batches, 1, seq, seq)
    return {"x": x, "dy": dy, "mask": padding.to(torch.uint8).contiguous()}


def torch_softmax(logits, dtype):
    return torch.softmax(logits, -1, dtype=torch.float32).to(dtype)


def candidates(module, d):
    """(fused, torch) callables for the forward alone and for forward plus
    backward, and a check that the two agree."""
    x, dy, mask = d["x"], d["dy"], d["mask"]
    if module == "glistrum":
        x, dy = x.flatten(0, 1), dy.flatten(0, 1)
        seq = x.shape[-1]
        fill = torch.ones(seq, seq, dtype=torch.bool, device=x.device).triu(1)
        fill_value = float("-inf")

        def fused_forward():
            return glistrum.forward(x, SCALE)

        def fused_backward(y, grad):
            return glistrum.backward(grad, y, SCALE)
    else:
        fill = mask.bool()
        fill_value = MASKED

        def fused_forward():
            return fennox.forward(x, mask, SCALE)

        def fused_backward(y, grad):
            return fennox.backward(grad, y, SCALE)

    leaf = x.detach().clone().requires_grad_()

    def torch_forward():
        with torch.no_grad():
            return torch_softmax((x * SCALE).masked_fill(fill, fill_value), x.dtype)

    def fused_both():
        y = fused_forward()
        return [y, fused_backward(y, dy.clone())]

    def torch_both():
        leaf.grad = None
        y = torch_softmax((leaf * SCALE).masked_fill(fill, fill_value), x.dtype)
        y.backward(dy)
        return [y.detach(), leaf.grad]

    def check():
        for got, expected in zip(fused_both(), torch_both()):
            scale = max(1.0, expected.float().abs().max().item())
            torch.testing.assert_close(got.float(), expected.float(), rtol=2e-2, atol=2e-2 * scale)

    return check, {"forward": (fused_forward, torch_forward), "fwd+bwd": (fused_both, torch_both)}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--repeats", type=int, default=3)
    size = parser.add_mutually_exclusive_group()
    size.add_argument("--quick", action="store_true", help="2 x 4 heads, seq 256 and 512")
    size.add_argument("--full", action="store_true", help="8 x 16 heads, seq 512 and 1024")
    parser.add_argument("--dtypes", default="fp16", help="comma-separated: fp16, bf16")
    parser.add_argument("--modules", default="fennox,glistrum",
                        help="comma-separated: fennox, glistrum")
    args = parser.parse_args()

    shapes = SHAPES["quick" if args.quick else "full" if args.full else "default"]
    print(f"device: {device()}, repeats: {args.repeats} (median)")
    print(f"{'module':8} {'dtype':5} {'shape':16} {'direction':9} {'fused ms':>10} "
          f"{'torch ms':>10} {'torch/fused':>12}")
    for batches, heads, seq in shapes:
        for dtype in args.dtypes.split(","):
            data = make_data(batches, heads, seq, DTYPES[dtype])
            for module in args.modules.split(","):
                check, cases = candidates(module, data)
                check()
                for direction, (fused, reference) in cases.items():
                    t_fused = timed(fused, args.repeats)
                    t_torch = timed(reference, args.repeats)
                    shape = f"{batches}x{heads}x{seq}x{seq}"
                    print(f"{module:8} {dtype:5} {shape:16} {direction:9} {t_fused * 1e3:>10.1f} "
                          f"{t_torch * 1e3:>10.1f} {t_torch / t_fused:>12.3f}", flush=True)
                del check, cases
            del data


if __name__ == "__main__":
    main()
