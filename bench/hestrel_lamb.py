"""Benchmark: the fused LAMB step (`hestrel.lamb`) against the same step
written with plain PyTorch tensor ops, on the same data in the same run.

    PYTHONPATH=build/python /usr/bin/python3 bench/hestrel_lamb.py [--repeats N] [--quick]

The parameter list is that of a small transformer encoder: a token
embedding, and per layer the attention and feed-forward weights with their
biases and two layer norms.  Both candidates start from copies of one state;
after one step their parameters are compared, then each runs `repeats` more
steps (after one warm-up step) and the median step time is reported, with
the ratio composed / fused (above 1: the fused step is faster).

On the host build the kernels run on the CPU (on the platform's worker
threads); PyTorch's own CPU ops get `--threads` intra-op threads (default 1:
on a loaded machine its thread pool otherwise spends most of the time
waiting for cores).
"""

import argparse
import statistics
import time

import torch

import hestrel

HYPER = dict(lr=1e-3, beta1=0.9, beta2=0.999, eps=1e-6, step=1, bias_correction=1, decay=0.01,
             averaging=1, mode=1, grad_norm=50.0, clip_norm=1.0)
CHUNK = 65536


def device():
    return torch.device("cuda") if torch.cuda.is_available() else torch.device("cpu")


def synchronize():
    if torch.cuda.is_available():
        torch.cuda.synchronize()


def parameter_shapes(layers, hidden, vocab):
    shapes = [(vocab, hidden)]
    for _ in range(layers):
        shapes += [(3 * hidden, hidden), (3 * hidden,), (hidden, hidden), (hidden,),
                   (hidden,), (hidden,),                      # layer norm 1
                   (4 * hidden, hidden), (4 * hidden,), (hidden, 4 * hidden), (hidden,),
                   (hidden,), (hidden,)]                      # layer norm 2
    return shapes


def make_state(shapes, seed=0):
    gen = torch.Generator().manual_seed(seed)
    dev = device()

    def values(shape, scale):
        return (torch.randn(shape, generator=gen) * scale).to(dev)

    return [[values(s, 1e-2) for s in shapes], [values(s, 0.05) for s in shapes],
            [values(s, 1e-3) for s in shapes], [values(s, 1e-4).abs() for s in shapes]]


def fused_step(lists, flag):
    h = HYPER
    hestrel.lamb(CHUNK, flag, lists, h["lr"], h["beta1"], h["beta2"], h["eps"], h["step"],
                 h["bias_correction"], h["decay"], h["averaging"], h["mode"], h["grad_norm"],
                 h["clip_norm"])


def composed_step(lists):
    """LAMB with tensor ops: clipping, moments, update term with decay, trust
    ratio per tensor (kept on the device, no host synchronisation)."""
    h = HYPER
    beta1, beta2, lr, decay = h["beta1"], h["beta2"], h["lr"], h["decay"]
    m_corr = 1 - beta1 ** h["step"]
    v_corr = 1 - beta2 ** h["step"]
    clip = h["grad_norm"] / h["clip_norm"] if h["grad_norm"] > h["clip_norm"] else 1.0
    for g, p, m, v in zip(*lists):
        g.div_(clip)
        m.mul_(beta1).add_(g, alpha=1 - beta1)
        v.mul_(beta2).addcmul_(g, g, value=1 - beta2)
        u = (m / m_corr).div_((v / v_corr).sqrt_().add_(h["eps"]))
        u.add_(p, alpha=decay)
        g.copy_(u)  # as the fused step, leave the update term in place of the gradient
        p_norm, u_norm = p.norm(), u.norm()
        ratio = torch.where((p_norm > 0) & (u_norm > 0), lr * p_norm / u_norm,
                            torch.full_like(p_norm, lr))
        p.sub_(u * ratio)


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


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--quick", action="store_true", help="2 layers of width 128")
    parser.add_argument("--threads", type=int, default=1, help="PyTorch intra-op threads")
    args = parser.parse_args()
    torch.set_num_threads(args.threads)
    layers, hidden, vocab = (2, 128, 4096) if args.quick else (4, 256, 8192)
    shapes = parameter_shapes(layers, hidden, vocab)

    fused = make_state(shapes)
    composed = make_state(shapes)
    flag = torch.zeros(1, dtype=torch.int32, device=device())
    fused_step(fused, flag)
    composed_step(composed)
    synchronize()
    for name, i in (("update terms", 0), ("parameters", 1), ("first moments", 2),
                    ("second moments", 3)):
        for a, b in zip(fused[i], composed[i]):
            torch.testing.assert_close(a, b, rtol=1e-4, atol=1e-6, msg=lambda m: f"{name}: {m}")

    elements = sum(p.numel() for p in fused[1])
    t_fused = timed(lambda: fused_step(fused, flag), args.repeats)
    t_composed = timed(lambda: composed_step(composed), args.repeats)
    print(f"device: {device()}, repeats: {args.repeats} (median), "
          f"PyTorch threads: {torch.get_num_threads()}")
    print(f"{'tensors':>7} {'elements':>10} {'fused ms':>10} {'composed ms':>12} "
          f"{'composed/fused':>15}")
    print(f"{len(shapes):7d} {elements:10d} {t_fused * 1e3:10.2f} {t_composed * 1e3:12.2f} "
          f"{t_composed / t_fused:15.2f}")


if __name__ == "__main__":
    main()
