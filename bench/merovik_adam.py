"""Benchmark: the multi-tensor Adam step (`merovik.adam_mt`) against
`torch.optim.Adam` on the same parameter list in the same run.

    PYTHONPATH=build/python /usr/bin/python3 bench/merovik_adam.py [--elements N] [--repeats N]

The parameter list has `--tensors` tensors (default 200) of mixed sizes, as
in a transformer (matrices, vectors and a few large embeddings), with
`--elements` elements in all (default 16 Mi; on a GPU use 100 Mi).  Two
cases: fp32 gradients (four lists: p, m, v, g) and fp16 gradients with an
fp16 parameter copy (five lists), the mixed-precision form.  torch.optim.Adam
steps fp32 parameters with fp32 gradients (the fp16 gradients widened
beforehand, outside the timing), with `foreach` as PyTorch chooses it or as
`--foreach` sets it.

Both candidates start from one state; after one step their parameters are
compared (torch's epsilon is scaled so that the first steps agree), then
each runs `repeats` more steps after one warm-up step and the median step
time is reported, with the ratio torch / merovik (above 1: merovik is faster).

On the host build the kernels run on the CPU (on the platform's worker
threads); PyTorch's own CPU ops get `--threads` intra-op threads (default 1).
"""

import argparse
import statistics
import time

import torch

import merovik

LR, BETA1, BETA2, EPS, DECAY = 1e-3, 0.9, 0.999, 1e-8, 0.0
CHUNK = 65536


def device():
    return torch.device("cuda") if torch.cuda.is_available() else torch.device("cpu")


def synchronize():
    if torch.cuda.is_available():
        torch.cuda.synchronize()


def parameter_sizes(tensors, elements):
    """Element counts of a transformer-like list: per block of six tensors two
    matrices and four vectors, plus two embeddings taking a quarter of all."""
    blocks = (tensors - 2) // 6
    embedding = elements // 8
    rest = elements - 2 * embedding
    hidden = max(4, int((rest / (blocks * 2 * 4)) ** 0.5))
    sizes = [embedding, embedding]
    for _ in range(blocks):
        sizes += [4 * hidden * hidden, 4 * hidden * hidden, 4 * hidden, hidden, hidden, hidden]
    sizes += [hidden] * (tensors - len(sizes))
    return sizes


def make_state(sizes, grad_dtype, seed=0):
    gen = torch.Generator().manual_seed(seed)
    dev = device()
    p = [(torch.randn(n, generator=gen) * 0.02).to(dev) for n in sizes]
    g = [(torch.randn(n, generator=gen) * 1e-3).to(dev, grad_dtype) for n in sizes]
    return p, g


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


def run_case(sizes, grad_dtype, repeats, foreach):
    p_fused, g = make_state(sizes, grad_dtype)
    m = [torch.zeros_like(t) for t in p_fused]
    v = [torch.zeros_like(t) for t in p_fused]
    lists = [p_fused, m, v, g]
    if grad_dtype != torch.float32:
        lists.append([torch.empty_like(t, dtype=grad_dtype) for t in p_fused])
    flag = torch.zeros(1, dtype=torch.int32, device=device())
    step = [0]

    def fused_step():
        step[0] += 1
        merovik.adam_mt(CHUNK, flag, lists, LR, BETA1, BETA2, EPS, 1.0, step[0], 1, 1, DECAY)

    params = [torch.nn.Parameter(t.clone()) for t in p_fused]
    for prm, grad in zip(params, g):
        prm.grad = grad.float()
    # merovik adds epsilon to the uncorrected root of v, torch.optim.Adam to the
    # corrected one: at step 1 they agree when torch's epsilon is divided by
    # sqrt(1 - beta2).
    optimizer = torch.optim.Adam(params, lr=LR, betas=(BETA1, BETA2),
                                 eps=EPS / (1 - BETA2) ** 0.5, weight_decay=DECAY,
                                 foreach=foreach)

    fused_step()
    optimizer.step()
    synchronize()
    for a, b in zip(p_fused, params):
        torch.testing.assert_close(a, b.detach(), rtol=1e-5, atol=1e-6)

    t_fused = timed(fused_step, repeats)
    t_torch = timed(optimizer.step, repeats)
    return t_fused, t_torch


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--tensors", type=int, default=200)
    parser.add_argument("--elements", type=int, default=16 * 2**20)
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--threads", type=int, default=1, help="PyTorch intra-op threads")
    parser.add_argument("--foreach", choices=["default", "on", "off"], default="default")
    args = parser.parse_args()
    torch.set_num_threads(args.threads)
    foreach = {"default": None, "on": True, "off": False}[args.foreach]
    sizes = parameter_sizes(args.tensors, args.elements)

    print(f"device: {device()}, tensors: {len(sizes)}, elements: {sum(sizes)}, "
          f"repeats: {args.repeats} (median), PyTorch threads: {torch.get_num_threads()}, "
          f"foreach: {args.foreach}")
    print(f"{'gradients':>10} {'merovik ms':>11} {'torch ms':>10} {'torch/merovik':>14}")
    for name, dtype in (("fp32", torch.float32), ("fp16", torch.float16)):
        t_fused, t_torch = run_case(sizes, dtype, args.repeats, foreach)
        print(f"{name:>10} {t_fused * 1e3:11.2f} {t_torch * 1e3:10.2f} {t_torch / t_fused:14.2f}")


if __name__ == "__main__":
    main()
