"""Trains a small causal transformer on a synthetic counting task with the
fused operators that are built, and prints the loss as it falls.

    scripts/demo.sh            (installs, builds, then runs this)
    PYTHONPATH=build/python /usr/bin/python3 demo/demo.py [--steps N]

Each sequence counts up modulo the vocabulary from a random start in steps
of a random stride, so from the third token on each token follows from the
two before it (attention to the previous position finds the stride).  The
model: token and position embeddings, one pre-norm attention block (causal
softmax), one pre-norm feed-forward block, a final norm and a linear head,
trained with a softmax cross-entropy loss.  Where a module is built, its
operator does the work:

    attention block            zenvoli    self_attn_norm_add (fp16: layer norm,
                                          projections, causal softmax, dropout,
                                          residual dropout-add, in one call)
    layer norm                 quillane   forward_affine / backward_affine
    causal attention softmax   glistrum   forward / backward (bf16 scores;
                                          when zenvoli is not built)
    cross entropy              sollimar   forward / backward
    optimizer step             merovik    adam_mt (multi-tensor Adam)
                               hestrel    lamb (with --optimizer lamb)

and PyTorch's own operator otherwise; the first lines printed say which.
In the host build the fused kernels run on the CPU (see README.md).
"""

import argparse
import importlib
import time

import torch
import torch.nn.functional as F


def optional_module(name):
    try:
        return importlib.import_module(name)
    except ImportError:
        return None


zenvoli = optional_module("zenvoli")
quillane = optional_module("quillane")
glistrum = optional_module("glistrum")
sollimar = optional_module("sollimar")
merovik = optional_module("merovik")
hestrel = optional_module("hestrel")

EPS = 1e-5


# ---- operators: ours where built, PyTorch's otherwise ----------------------

class FusedLayerNorm(torch.autograd.Function):
    @staticmethod
    def forward(ctx, x, gamma, beta):
        shape, x = gamma.shape, x.contiguous()
        out, mean, invvar = quillane.forward_affine(x, shape, gamma, beta, EPS)
        ctx.save_for_backward(x, gamma, beta, mean, invvar)
        return out

    @staticmethod
    def backward(ctx, dout):
        x, gamma, beta, mean, invvar = ctx.saved_tensors
        grad_x, grad_gamma, grad_beta = quillane.backward_affine(
            dout.contiguous(), mean, invvar, x, gamma.shape, gamma, beta, EPS)
        return grad_x, grad_gamma, grad_beta


def layer_norm(x, gamma, beta):
    if quillane is not None:
        return FusedLayerNorm.apply(x, gamma, beta)
    return F.layer_norm(x, gamma.shape, gamma, beta, EPS)


class FusedCausalSoftmax(torch.autograd.Function):
    """Scaled causal softmax of [batch * heads, queries, keys] scores, in bf16."""

    @staticmethod
    def forward(ctx, scores, scale):
        probs = glistrum.forward(scores.to(torch.bfloat16).contiguous(), scale)
        ctx.save_for_backward(probs)
        ctx.scale = scale
        return probs.float()

    @staticmethod
    def backward(ctx, grad):
        (probs,) = ctx.saved_tensors
        grad_scores = glistrum.backward(grad.to(torch.bfloat16).contiguous(), probs, ctx.scale)
        return grad_scores.float(), None


def causal_softmax(scores, scale):
    if glistrum is not None:
        return FusedCausalSoftmax.apply(scores, scale)
    t = scores.shape[-1]
    future = torch.triu(torch.ones(t, t, dtype=torch.bool), diagonal=1)
    return torch.softmax((scores * scale).masked_fill(future, float("-inf")), dim=-1)


class FusedSelfAttentionNormAdd(torch.autograd.Function):
    """Pre-norm causal self-attention with the residual added, in fp16, on
    sequence-first [length, batch, hidden] activations; the fp32 parameters
    are rounded to fp16 for the call and their gradients widened back."""

    @staticmethod
    def forward(ctx, x, gamma, beta, input_weights, output_weights, heads, dropout_prob,
                training):
        length = x.shape[0]
        future = torch.triu(torch.ones(length, length, dtype=torch.uint8), diagonal=1)
        half = [t.detach().half().contiguous() for t in (x, gamma, beta, input_weights,
                                                          output_weights)]
        results = zenvoli.self_attn_norm_add_forward(True, True, training, heads, *half, future,
                                                     dropout_prob)
        ctx.save_for_backward(*half, *results[:9])
        ctx.heads, ctx.dropout_prob = heads, dropout_prob
        return results[9].float()

    @staticmethod
    def backward(ctx, grad):
        (x, gamma, beta, w_in, w_out, ln, mean, invvar, lin, softmax, dropped, mask, matmul2,
         add_mask) = ctx.saved_tensors
        grads = zenvoli.self_attn_norm_add_backward(
            ctx.heads, grad.half().contiguous(), matmul2, dropped, softmax, lin, ln, mean, invvar,
            x, gamma, beta, w_in, w_out, mask, add_mask, ctx.dropout_prob)
        grad_x, grad_gamma, grad_beta, grad_w_in, grad_w_out = [g.float() for g in grads]
        return grad_x, grad_gamma, grad_beta, grad_w_in, grad_w_out, None, None, None


class FusedCrossEntropy(torch.autograd.Function):
    @staticmethod
    def forward(ctx, logits, labels):
        losses, max_log_sum_exp = sollimar.forward(logits.contiguous(), labels, 0.0, False)
        ctx.save_for_backward(logits, max_log_sum_exp, labels)
        return losses

    @staticmethod
    def backward(ctx, grad_losses):
        logits, max_log_sum_exp, labels = ctx.saved_tensors
        return sollimar.backward(grad_losses.contiguous(), logits, max_log_sum_exp, labels,
                                 0.0), None


def cross_entropy(logits, labels):
    if sollimar is not None:
        return FusedCrossEntropy.apply(logits, labels).mean()
    return F.cross_entropy(logits, labels)


class Optimizer:
    """One step over every parameter: merovik's multi-tensor Adam, hestrel's
    LAMB, or torch.optim.Adam."""

    CHUNK = 65536

    def __init__(self, params, kind, lr):
        self.params, self.kind, self.lr, self.step_count = list(params), kind, lr, 0
        self.m = [torch.zeros_like(p) for p in self.params]
        self.v = [torch.zeros_like(p) for p in self.params]
        self.noop = torch.zeros(1, dtype=torch.int32)
        if kind == "torch":
            self.torch_opt = torch.optim.Adam(self.params, lr=lr)

    def step(self):
        self.step_count += 1
        params = [p.data for p in self.params]
        grads = [p.grad for p in self.params]
        if self.kind == "adam_mt":
            # lists p, m, v, g; then lr, beta1, beta2, eps, grad_scale, step, mode,
            # bias_correction, decay
            merovik.adam_mt(self.CHUNK, self.noop, [params, self.m, self.v, grads],
                            self.lr, 0.9, 0.999, 1e-8, 1.0, self.step_count, 1, 1, 0.0)
        elif self.kind == "lamb":
            # lists g, p, m, v (the gradients are overwritten); then lr, beta1, beta2,
            # eps, step, bias_correction, decay, averaging, mode, grad_norm, clip_norm
            grad_norm = torch.linalg.vector_norm(torch.stack([g.norm() for g in grads])).item()
            hestrel.lamb(self.CHUNK, self.noop, [grads, params, self.m, self.v], self.lr, 0.9,
                         0.999, 1e-6, self.step_count, 1, 0.01, 1, 1, grad_norm, 1.0)
        else:
            self.torch_opt.step()

    def zero_grad(self):
        for p in self.params:
            p.grad = None


# ---- the model --------------------------------------------------------------

class TinyTransformer(torch.nn.Module):
    def __init__(self, vocab, length, hidden, heads, dropout_prob):
        super().__init__()
        self.heads, self.dropout_prob = heads, dropout_prob
        self.tok = torch.nn.Embedding(vocab, hidden)
        self.pos = torch.nn.Parameter(torch.randn(length, hidden) * 0.02)
        self.norms = torch.nn.ParameterList()
        for _ in range(3):
            self.norms.append(torch.nn.Parameter(torch.ones(hidden)))
            self.norms.append(torch.nn.Parameter(torch.zeros(hidden)))
        if zenvoli is not None:
            # the fused block's projections have no biases
            self.attn_in = torch.nn.Parameter(torch.randn(3 * hidden, hidden) * hidden ** -0.5)
            self.attn_out = torch.nn.Parameter(torch.randn(hidden, hidden) * hidden ** -0.5)
        else:
            self.qkv = torch.nn.Linear(hidden, 3 * hidden)
            self.proj = torch.nn.Linear(hidden, hidden)
        self.ff1 = torch.nn.Linear(hidden, 4 * hidden)
        self.ff2 = torch.nn.Linear(4 * hidden, hidden)
        self.head = torch.nn.Linear(hidden, vocab)

    def norm(self, i, x):
        return layer_norm(x, self.norms[2 * i], self.norms[2 * i + 1])

    def forward(self, tokens):
        b, t = tokens.shape
        h = self.tok(tokens) + self.pos[:t]
        if zenvoli is not None:
            h = FusedSelfAttentionNormAdd.apply(h.transpose(0, 1), self.norms[0], self.norms[1],
                                                self.attn_in, self.attn_out, self.heads,
                                                self.dropout_prob, self.training).transpose(0, 1)
        else:
            h = self.attention(h)
        h = h + self.ff2(torch.relu(self.ff1(self.norm(1, h))))
        return self.head(self.norm(2, h))

    def attention(self, h):
        b, t = h.shape[:2]
        d = h.shape[-1] // self.heads
        q, k, v = self.qkv(self.norm(0, h)).split(h.shape[-1], dim=-1)

        def split_heads(x):
            return x.reshape(b, t, self.heads, d).transpose(1, 2).reshape(b * self.heads, t, d)

        q, k, v = split_heads(q), split_heads(k), split_heads(v)
        probs = causal_softmax(torch.bmm(q, k.transpose(1, 2)), d ** -0.5)
        attn = torch.bmm(probs, v).reshape(b, self.heads, t, d).transpose(1, 2).reshape(b, t, -1)
        return h + self.proj(attn)


def batch(gen, size, length, vocab, strides):
    """Sequences that count up modulo `vocab` from a random start in steps of
    a random stride: from the third token on, each follows from the two
    before it."""
    start = torch.randint(0, vocab, (size, 1), generator=gen)
    stride = torch.randint(1, strides + 1, (size, 1), generator=gen)
    return (start + stride * torch.arange(length)) % vocab


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--steps", type=int, default=100)
    parser.add_argument("--optimizer", choices=["adam", "lamb"], default="adam")
    parser.add_argument("--seed", type=int, default=0)
    args = parser.parse_args()

    torch.manual_seed(args.seed)
    vocab, length, hidden, heads, strides, size = 16, 24, 64, 4, 5, 16
    model = TinyTransformer(vocab, length, hidden, heads, dropout_prob=0.1)
    if args.optimizer == "lamb" and hestrel is not None:
        kind = "lamb"
    elif args.optimizer == "adam" and merovik is not None:
        kind = "adam_mt"
    else:
        kind = "torch"
    optimizer = Optimizer(model.parameters(), kind, lr=1e-2 if kind != "lamb" else 2e-2)

    def which(module, ours, theirs):
        return f"{ours} ({module.__name__})" if module is not None else f"{theirs} (PyTorch)"

    print("operators:")
    print("  attention:      ", which(zenvoli, "fused self-attention with norm and residual add",
                                      "torch.bmm + the softmax below"))
    print("  layer norm:     ", which(quillane, "fused layer norm", "F.layer_norm"))
    if zenvoli is None:
        print("  causal softmax: ",
              which(glistrum, "scaled causal softmax", "masked torch.softmax"))
    print("  cross entropy:  ", which(sollimar, "softmax cross entropy", "F.cross_entropy"))
    print("  optimizer:      ", {"adam_mt": "multi-tensor Adam (merovik)",
                                  "lamb": "LAMB (hestrel)",
                                  "torch": "torch.optim.Adam (PyTorch)"}[kind])

    gen = torch.Generator().manual_seed(args.seed + 1)
    # from the second token on, the next one is predictable
    predictable = slice(1, length - 1)
    started = time.perf_counter()
    first = last = None
    for step in range(1, args.steps + 1):
        tokens = batch(gen, size, length, vocab, strides)
        logits = model(tokens[:, :-1])[:, predictable]
        loss = cross_entropy(logits.reshape(-1, vocab), tokens[:, predictable.start + 1:].reshape(-1))
        optimizer.zero_grad()
        loss.backward()
        optimizer.step()
        last = loss.item()
        first = first if first is not None else last
        if step == 1 or step % 10 == 0:
            print(f"step {step:4d}  loss {last:.4f}  ({time.perf_counter() - started:.1f} s)")
    print(f"loss {first:.4f} -> {last:.4f} in {args.steps} steps")
    if not last < first / 2:
        raise SystemExit("the loss did not fall")


if __name__ == "__main__":
    main()
