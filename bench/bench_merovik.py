"""The multi-tensor Adam step (`merovik.adam_mt`) against `torch.optim.Adam`
on the same parameter list.

The list has 200 tensors of mixed sizes, as in a transformer (matrices,
vectors and two large embeddings), 16 Mi elements in all (--quick: 50
tensors, 1 Mi elements).  Two cases: fp32 gradients (four lists: p, m, v, g)
and fp16 gradients with an fp16 parameter copy (five lists), the
mixed-precision form.  torch.optim.Adam steps fp32 parameters with fp32
gradients (the fp16 gradients widened beforehand, outside the timing), with
`foreach` as PyTorch chooses it.

Both sides start from one state; the check compares the parameters after
the first step (torch's epsilon is scaled so that the first steps agree).
Every further call is one more step of each side's own state.
"""

import functools

import torch

import merovik
from harness import Pair, device, register

LR, BETA1, BETA2, EPS, DECAY = 1e-3, 0.9, 0.999, 1e-8, 0.0
CHUNK = 65536
TENSORS, ELEMENTS = 200, 16 * 2**20
QUICK_TENSORS, QUICK_ELEMENTS = 50, 2**20
GRAD_DTYPES = {"fp32": torch.float32, "fp16": torch.float16}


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


def adam_case(grad_name, quick):
    sizes = parameter_sizes(*((QUICK_TENSORS, QUICK_ELEMENTS) if quick else (TENSORS, ELEMENTS)))
    grad_dtype = GRAD_DTYPES[grad_name]
    gen = torch.Generator().manual_seed(0)
    p = [(torch.randn(n, generator=gen) * 0.02).to(device()) for n in sizes]
    g = [(torch.randn(n, generator=gen) * 1e-3).to(device(), grad_dtype) for n in sizes]

    lists = [p, [torch.zeros_like(t) for t in p], [torch.zeros_like(t) for t in p], g]
    if grad_dtype != torch.float32:
        lists.append([torch.empty_like(t, dtype=grad_dtype) for t in p])
    flag = torch.zeros(1, dtype=torch.int32, device=device())
    step = [0]

    def ours():
        step[0] += 1
        merovik.adam_mt(CHUNK, flag, lists, LR, BETA1, BETA2, EPS, 1.0, step[0], 1, 1, DECAY)
        return p

    params = [torch.nn.Parameter(t.clone()) for t in p]
    for prm, grad in zip(params, g):
        prm.grad = grad.float()
    # merovik adds epsilon to the uncorrected root of v, torch.optim.Adam to the
    # corrected one: at step 1 they agree when torch's epsilon is divided by
    # sqrt(1 - beta2).
    optimizer = torch.optim.Adam(params, lr=LR, betas=(BETA1, BETA2),
                                 eps=EPS / (1 - BETA2) ** 0.5, weight_decay=DECAY)

    def reference():
        optimizer.step()
        return params

    def check(ours_params, torch_params):
        for a, b in zip(ours_params, torch_params):
            torch.testing.assert_close(a, b.detach(), rtol=1e-5, atol=1e-6)

    elements = sum(sizes)
    # p, m, v read and written, g read; fp16: the parameter copy written
    grad_size = torch.finfo(grad_dtype).bits // 8
    moved = elements * (6 * 4 + grad_size + (0 if grad_dtype == torch.float32 else 2))
    return Pair(ours=ours, torch=reference, check=check, bytes=moved,
                note=f"{len(sizes)} tensors, {elements} elements; torch.optim.Adam "
                     "(fp32 gradients)")


for grad_name in GRAD_DTYPES:
    register("merovik", f"adam_mt {grad_name} gradients 200 tensors, 16 Mi elements",
             functools.partial(adam_case, grad_name))
