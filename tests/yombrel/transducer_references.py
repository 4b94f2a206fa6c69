"""Float64 references of the transducer loss and the case builders of the
`yombrel` tests."""

import torch

EMPTY_OFFSETS = torch.empty(0, dtype=torch.int64)


def lattice_reference(x, label, f_len, y_len, blank):
    """Alpha, beta and loss of every sequence by the log-space recursion in
    float64 (x dense [B, maxFLen, maxGLen, V]); entries outside a lattice are
    NaN.  With x requiring grad, the loss is differentiable."""
    B, max_f, max_g, _ = x.shape
    alphas, betas, losses = [], [], []
    for b in range(B):
        T, U = int(f_len[b]), int(y_len[b])
        y = [int(v) for v in label[b, :U]]
        xb = x[b].double()
        alpha = [[None] * (U + 1) for _ in range(T)]
        beta = [[None] * (U + 1) for _ in range(T)]
        for t in range(T):
            for u in range(U + 1):
                terms = []
                if t > 0:
                    terms.append(alpha[t - 1][u] + xb[t - 1, u, blank])
                if u > 0:
                    terms.append(alpha[t][u - 1] + xb[t, u - 1, y[u - 1]])
                alpha[t][u] = torch.zeros((), dtype=torch.float64) if not terms else (
                    terms[0] if len(terms) == 1 else torch.logaddexp(*terms))
        for t in reversed(range(T)):
            for u in reversed(range(U + 1)):
                terms = []
                if t < T - 1:
                    terms.append(beta[t + 1][u] + xb[t, u, blank])
                if u < U:
                    terms.append(beta[t][u + 1] + xb[t, u, y[u]])
                beta[t][u] = xb[T - 1, U, blank] if not terms else (
                    terms[0] if len(terms) == 1 else torch.logaddexp(*terms))
        a = torch.full((max_f, max_g), float("nan"), dtype=torch.float64)
        be = torch.full((max_f, max_g), float("nan"), dtype=torch.float64)
        for t in range(T):
            for u in range(U + 1):
                a[t, u] = alpha[t][u].detach()
                be[t, u] = beta[t][u].detach()
        alphas.append(a)
        betas.append(be)
        losses.append(-beta[0][0])
    return torch.stack(alphas), torch.stack(betas), torch.stack(losses)


def lattice_nodes(f_len, y_len, max_f, max_g):
    """Boolean [B, maxFLen, maxGLen]: the nodes of each lattice."""
    t = torch.arange(max_f)[None, :, None]
    u = torch.arange(max_g)[None, None, :]
    return (t < f_len.long()[:, None, None]) & (u <= y_len.long()[:, None, None])


def pack(dense, f_len, y_len):
    """The packed rows [sum fLen * (yLen + 1), V] of a dense x, and the offsets."""
    rows = [dense[b, :int(f_len[b]), :int(y_len[b]) + 1].reshape(-1, dense.shape[-1])
            for b in range(dense.shape[0])]
    offsets = torch.cumsum((f_len.long() * (y_len.long() + 1)), 0)
    return torch.cat(rows).contiguous(), offsets


class Case:
    """One batch: logits, x = log_softmax(logits) in `dtype`, labels without
    the blank (symbol 0), lengths."""

    def __init__(self, f_len, y_len, vocab, dtype=torch.float32, max_f=None, max_y=None, seed=0,
                 blank=0):
        gen = torch.Generator().manual_seed(seed)
        self.f_len = torch.tensor(f_len, dtype=torch.int32)
        self.y_len = torch.tensor(y_len, dtype=torch.int32)
        self.max_f = max_f if max_f is not None else max(f_len, default=0)
        max_y = max_y if max_y is not None else max(y_len, default=0)
        self.max_g = max_y + 1
        B = len(f_len)
        self.blank = blank
        self.dtype = dtype
        self.logits = torch.randn(B, self.max_f, self.max_g, vocab, generator=gen,
                                  dtype=torch.float64)
        self.x = self.logits.log_softmax(-1).to(dtype)
        symbols = torch.randint(1, vocab, (B, max_y), generator=gen, dtype=torch.int32)
        self.label = (symbols + blank) % vocab  # never the blank
        self.vocab = vocab

    def forward_args(self, opt=1, packed=False):
        if packed:
            x, offsets = pack(self.x, self.f_len, self.y_len)
        else:
            x, offsets = self.x, EMPTY_OFFSETS
        return [x, self.label, self.f_len, self.y_len, offsets, self.max_f, self.blank, opt, packed]
