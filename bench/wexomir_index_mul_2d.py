"""Benchmark: fused index-multiply (`wexomir`) forward and backward against
the same computation written with PyTorch's index_select, mul and index_add_,
on the same data in the same run.

    PYTHONPATH=build/python /usr/bin/python3 bench/wexomir_index_mul_2d.py [--repeats N] [--quick]

Each case runs every candidate once to warm up, then `repeats` times; the
median time is reported, with the ratio composed / fused (above 1: the fused
kernel is faster).  in1 holds a quarter as many rows as in2, so every row of
in1 is selected about four times (idx1 uniform at random).  The results of
both candidates are compared before timing.  The issue sizes run in a few
minutes on the host build; `--quick` takes 1/16 of the rows.

On the host build the kernels run on the CPU (on the platform's worker
threads) and PyTorch's CPU ops on its intra-op threads (`--threads`,
default PyTorch's own choice); both numbers are printed.
"""

import argparse
import statistics
import time

import torch

import wexomir

SIZES = [(1 << 20, 64), (1 << 18, 256)]       # (rows, row_width)
QUICK_SIZES = [(1 << 16, 64), (1 << 14, 256)]
DTYPES = {"float": torch.float32, "half": torch.float16}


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


def make_data(rows, width, dtype, seed=0):
    gen = torch.Generator().manual_seed(seed)
    dev = device()

    def values(*shape):
        return torch.randn(shape, generator=gen).to(dtype=dtype, device=dev)

    in1_rows = max(rows // 4, 1)
    return {
        "in1": values(in1_rows, width),
        "in2": values(rows, width),
        "grad_out": values(rows, width),
        "idx1": torch.randint(0, in1_rows, (rows,), generator=gen).to(dev),
    }


def candidates(kind, d):
    """(fused, composed) callables for the forward and the backward, writing
    into tensors of their own."""
    in1, in2, grad_out, idx1 = d["in1"], d["in2"], d["grad_out"], d["idx1"]
    fused_out, composed_out = torch.empty_like(in2), torch.empty_like(in2)
    fused_grad_in1, composed_grad_in1 = torch.zeros_like(in1), torch.zeros_like(in1)
    fused_grad_in2, composed_grad_in2 = torch.empty_like(in2), torch.empty_like(in2)
    forward = getattr(wexomir, f"{kind}_forward")
    backward = getattr(wexomir, f"{kind}_backward")

    def fused_forward():
        forward(fused_out, in1, in2, idx1)

    def composed_forward():
        torch.mul(in1.index_select(0, idx1), in2, out=composed_out)

    def fused_backward():
        fused_grad_in1.zero_()
        backward(fused_grad_in1, fused_grad_in2, grad_out, in1, in2, idx1)

    def composed_backward():
        composed_grad_in1.zero_()
        torch.mul(grad_out, in1.index_select(0, idx1), out=composed_grad_in2)
        composed_grad_in1.index_add_(0, idx1, grad_out * in2)

    def check():
        fused_forward(), composed_forward(), fused_backward(), composed_backward()
        synchronize()
        tol = {"float": 1e-4, "half": 5e-2}[kind]
        torch.testing.assert_close(fused_out, composed_out, rtol=tol, atol=tol)
        torch.testing.assert_close(fused_grad_in2, composed_grad_in2, rtol=tol, atol=tol)
        torch.testing.assert_close(fused_grad_in1.float(), composed_grad_in1.float(),
                                   rtol=tol, atol=tol * 4)

    return check, {"forward": (fused_forward, composed_forward),
                   "backward": (fused_backward, composed_backward)}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--quick", action="store_true", help="smaller sizes (1/16 of the rows)")
    parser.add_argument("--kinds", default="float,half", help="comma-separated: float, half")
    parser.add_argument("--threads", type=int, default=0, help="PyTorch intra-op threads")
    args = parser.parse_args()
    if args.threads:
        torch.set_num_threads(args.threads)

    workers = ""
    if device().type == "cpu":
        import hiphost_testing

        workers = f", kernel worker threads: {hiphost_testing.worker_count()}"
    print(f"device: {device()}, repeats: {args.repeats} (median), "
          f"PyTorch threads: {torch.get_num_threads()}{workers}")
    print(f"{'kind':5} {'rows':>8} {'width':>5} {'direction':9} {'fused ms':>10} "
          f"{'composed ms':>12} {'composed/fused':>15}")
    for kind in args.kinds.split(","):
        for rows, width in QUICK_SIZES if args.quick else SIZES:
            data = make_data(rows, width, DTYPES[kind])
            check, cases = candidates(kind, data)
            check()
            total = [0.0, 0.0]
            for direction, (fused, composed) in cases.items():
                t_fused = timed(fused, args.repeats)
                t_composed = timed(composed, args.repeats)
                total[0] += t_fused
                total[1] += t_composed
                print(f"{kind:5} {rows:>8} {width:>5} {direction:9} {t_fused * 1e3:>10.1f} "
                      f"{t_composed * 1e3:>12.1f} {t_composed / t_fused:>15.2f}")
            print(f"{kind:5} {rows:>8} {width:>5} {'fwd+bwd':9} {total[0] * 1e3:>10.1f} "
                  f"{total[1] * 1e3:>12.1f} {total[1] / total[0]:>15.2f}")
            del data, cases, check


if __name__ == "__main__":
    main()
