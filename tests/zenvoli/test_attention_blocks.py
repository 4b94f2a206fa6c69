"""Self and encoder-decoder attention blocks (`zenvoli`): forward and backward
against float64 references for every mask mode in training and inference,
the dropout masks reproduced from the device generator, empty calls, and the
refusals of bad arguments before any work."""

import re

import hiphost_testing as hip
import pytest
import torch

import zenvoli
from tests.zenvoli import references as ref

DEFAULT_PROPS = {"maxThreadsPerMultiProcessor": 2560, "multiProcessorCount": 60}
FRONTEND = "contrib/csrc/multihead_attn/multihead_attn_frontend_hip.cpp"


def half(*shape, scale=1.0, generator=None):
    return (torch.randn(*shape, generator=generator) * scale).half()


class Self:
    """Arguments, calls and reference of the self-attention block."""

    name = "self"

    def __init__(self, length=9, sequences=2, embed=32, heads=4, seed=0):
        g = torch.Generator().manual_seed(seed)
        self.heads, self.sequences, self.q_len, self.k_len = heads, sequences, length, length
        self.inputs = half(length, sequences, embed, generator=g)
        self.input_weights = half(3 * embed, embed, scale=0.25, generator=g)
        self.output_weights = half(embed, embed, scale=0.25, generator=g)

    def forward(self, use_mask, use_time_mask, is_training, mask, p):
        return zenvoli.self_attn_forward(use_mask, use_time_mask, is_training, self.heads,
                                         self.inputs, self.input_weights, self.output_weights,
                                         mask, p)

    def backward(self, grads, fwd, p):
        lin, softmax, dropped, mask, matmul2, _ = fwd
        return zenvoli.self_attn_backward(self.heads, grads, matmul2, dropped, softmax, lin,
                                          self.inputs, self.input_weights, self.output_weights,
                                          mask, p)

    def leaves(self):
        return [self.inputs, self.input_weights, self.output_weights]

    def reference(self, leaves, **core):
        out, lin, probs = ref.self_attention(*leaves, self.heads, **core)
        return out, [lin], probs

    @staticmethod
    def split_forward(fwd):
        return fwd[5], fwd[:1], fwd[1], fwd[2], fwd[3]

    @staticmethod
    def order_grads(grads):
        # [input_grads, input_weight_grads, output_weight_grads] as leaves order
        return grads


class EncDec:
    name = "encdec"

    def __init__(self, q_len=5, k_len=11, sequences=2, embed=32, heads=4, seed=1):
        g = torch.Generator().manual_seed(seed)
        self.heads, self.sequences, self.q_len, self.k_len = heads, sequences, q_len, k_len
        self.inputs_q = half(q_len, sequences, embed, generator=g)
        self.inputs_kv = half(k_len, sequences, embed, generator=g)
        self.weights_q = half(embed, embed, scale=0.25, generator=g)
        self.weights_kv = half(2 * embed, embed, scale=0.25, generator=g)
        self.output_weights = half(embed, embed, scale=0.25, generator=g)

    def forward(self, use_mask, use_time_mask, is_training, mask, p):
        return zenvoli.encdec_multihead_attn_forward(
            use_mask, use_time_mask, is_training, self.heads, self.inputs_q, self.inputs_kv,
            self.weights_q, self.weights_kv, self.output_weights, mask, p)

    def backward(self, grads, fwd, p):
        q_lin, kv_lin, softmax, dropped, mask, matmul2, _ = fwd
        return zenvoli.encdec_multihead_attn_backward(
            self.heads, grads, matmul2, dropped, softmax, q_lin, kv_lin, self.inputs_q,
            self.inputs_kv, self.weights_q, self.weights_kv, self.output_weights, mask, p)

    def leaves(self):
        return [self.inputs_q, self.inputs_kv, self.weights_q, self.weights_kv, self.output_weights]

    def reference(self, leaves, **core):
        out, q, kv, probs = ref.encdec_attention(*leaves, self.heads, **core)
        return out, [q, kv], probs

    @staticmethod
    def split_forward(fwd):
        return fwd[6], fwd[:2], fwd[2], fwd[3], fwd[4]

    @staticmethod
    def order_grads(grads):
        # [q_in, kv_in, wq, wkv, wo] matches leaves order
        return grads


BLOCKS = {"self": Self, "encdec": EncDec}


def make_mask(block, mode, generator):
    if mode == "none":
        return torch.empty(0, dtype=torch.uint8), {}
    rows = block.q_len if mode == "time" else block.sequences
    mask = (torch.rand(rows, block.k_len, generator=generator) < 0.3).to(torch.uint8)
    mask[:, 0] = 0  # every row keeps a key: no fully masked rows
    mask[mask == 0] = torch.tensor([0, 2, 255], dtype=torch.uint8)[
        torch.randint(0, 3, (int((mask == 0).sum()),), generator=generator)]
    return mask, ({"time_mask": mask} if mode == "time" else {"mask": mask})


def assert_close(got, want, what, atol=3e-3, rtol=2e-2):
    """fp16 results of fp16 intermediates: the absolute tolerance grows with
    the tensor's largest value (sums of many rounded products)."""
    atol = atol * max(1.0, float(want.abs().max()))
    torch.testing.assert_close(got.double(), want, atol=atol, rtol=rtol, msg=lambda m: f"{what}: {m}")


@pytest.mark.parametrize("training", [False, True], ids=["inference", "training"])
@pytest.mark.parametrize("mode", ["none", "padding", "time"])
@pytest.mark.parametrize("kind", BLOCKS.keys())
def test_forward_and_backward_match_float64(kind, mode, training):
    block = BLOCKS[kind]()
    g = torch.Generator().manual_seed(7)
    mask, core = make_mask(block, mode, g)
    p = 0.25 if training else 0.0
    fwd = block.forward(mode != "none", mode == "time", training, mask, p)
    outputs, projections, softmax, dropped, dropout_mask = block.split_forward(fwd)

    leaves = [t.double().requires_grad_() for t in block.leaves()]
    keep = 1.0 - p
    want_out, want_proj, want_probs = block.reference(
        leaves, dropout_mask=dropout_mask if training else None, keep_prob=keep, **core)
    for got, want in zip(projections, want_proj):
        assert_close(got, want.detach(), "projection")
    assert_close(softmax, want_probs.detach(), "softmax_results", atol=1e-3)
    if training:
        assert set(dropout_mask.unique().tolist()) <= {0, 1} and 0 < dropout_mask.sum() < dropout_mask.numel()
        assert_close(dropped, softmax.double() * dropout_mask / keep, "dropout_results", atol=2e-3)
    else:  # inference: the probabilities and a mask of ones
        assert torch.equal(dropped, softmax) and bool((dropout_mask == 1).all())
    assert_close(outputs, want_out.detach(), "outputs")

    grads = half(*outputs.shape, generator=g)
    got_grads = block.backward(grads, fwd, p)
    want_out.backward(grads.double())
    for i, (got, leaf) in enumerate(zip(got_grads, leaves)):
        assert got.shape == leaf.shape and got.dtype == torch.half
        assert_close(got, leaf.grad, f"gradient {i}", atol=5e-3, rtol=3e-2)


def test_one_head_holds_the_whole_q_k_v_per_row():
    block = Self(length=4, embed=16, heads=1)
    fwd = block.forward(False, False, False, torch.empty(0), 0.0)
    want_out, (want_lin,), _ = block.reference([t.double() for t in block.leaves()])
    assert_close(fwd[0], want_lin, "input_lin_results")
    assert_close(fwd[5], want_out, "outputs")


def test_time_mask_row_follows_the_query_position_and_padding_row_the_sequence():
    block = Self(length=6, sequences=3, heads=2, embed=8)
    time_mask = torch.zeros(6, 6, dtype=torch.uint8)
    time_mask[2, 4] = 1
    softmax = block.forward(True, True, False, time_mask, 0.0)[1]
    masked = softmax[:, 2, 4]
    assert bool((masked == 0).all()) and bool((softmax[:, 3, 4] > 0).all())
    pad = torch.zeros(3, 6, dtype=torch.uint8)
    pad[1, 5] = 1
    softmax = block.forward(True, False, False, pad, 0.0)[1]
    # batches b = s * heads + h of sequence 1 are 2 and 3
    assert bool((softmax[2:4, :, 5] == 0).all()) and bool((softmax[[0, 1, 4, 5], :, 5] > 0).all())


def test_fully_masked_rows_are_nan():
    block = Self(length=4, sequences=2, heads=2, embed=8)
    pad = torch.zeros(2, 4, dtype=torch.uint8)
    pad[0] = 1
    softmax = block.forward(True, False, False, pad, 0.0)[1]
    assert bool(softmax[:2].isnan().all()) and not bool(softmax[2:].isnan().any())


# ---- dropout and the device generator ---------------------------------------------


def test_dropout_masks_reproduce_from_seed_and_offset(device_properties):
    device_properties.set("multiProcessorCount", 1)
    device_properties.set("maxThreadsPerMultiProcessor", 256)  # one block: several iterations
    props = {"multiProcessorCount": 1, "maxThreadsPerMultiProcessor": 256}
    block = Self(length=17, sequences=2, heads=4, embed=16)  # 8 x 17 x 17 scores
    n = 8 * 17 * 17
    threads = ref.dropout_threads(n, props)
    increment = ref.dropout_increment(n, threads)
    p = 0.3
    keep_prob = torch.tensor(1.0, dtype=torch.float32) - torch.tensor(p, dtype=torch.float32)
    torch.manual_seed(1234)
    offset = 0
    for _ in range(2):  # the second call draws from where the first left the offset
        fwd = block.forward(False, False, True, torch.empty(0), p)
        want = ref.dropout_keep(n, float(keep_prob), 1234, offset, threads)
        assert torch.equal(fwd[3].flatten(), torch.from_numpy(want).to(torch.uint8))
        offset += increment
    torch.manual_seed(1234)  # the same seed again starts at offset 0 again
    again = block.forward(False, False, True, torch.empty(0), p)
    assert torch.equal(again[3].flatten(), torch.from_numpy(
        ref.dropout_keep(n, float(keep_prob), 1234, 0, threads)).to(torch.uint8))


def test_manual_seed_makes_runs_repeatable():
    block = EncDec()
    torch.manual_seed(5)
    first = block.forward(False, False, True, torch.empty(0), 0.5)
    second = block.forward(False, False, True, torch.empty(0), 0.5)
    torch.manual_seed(5)
    third = block.forward(False, False, True, torch.empty(0), 0.5)
    assert not torch.equal(first[4], second[4])
    for a, b in zip(first, third):
        assert torch.equal(a, b)


def test_dropout_prob_zero_keeps_everything_and_still_advances():
    block = Self(length=8, heads=2, embed=16)
    n = 2 * 2 * 8 * 8
    threads = ref.dropout_threads(n, DEFAULT_PROPS)
    torch.manual_seed(9)
    fwd = block.forward(False, False, True, torch.empty(0), 0.0)
    assert torch.equal(fwd[2], fwd[1]) and bool((fwd[3] == 1).all())
    fwd = block.forward(False, False, True, torch.empty(0), 0.5)
    want = ref.dropout_keep(n, 0.5, 9, ref.dropout_increment(n, threads), threads)
    assert torch.equal(fwd[3].flatten(), torch.from_numpy(want).to(torch.uint8))


def test_inference_forward_then_backward_with_p0_passes_gradients_unchanged():
    block = Self(length=5, heads=2, embed=16)
    fwd = block.forward(False, False, False, torch.empty(0), 0.0)
    grads = half(*fwd[5].shape)
    got = block.backward(grads, fwd, 0.0)
    leaves = [t.double().requires_grad_() for t in block.leaves()]
    out, _, _ = block.reference(leaves)
    out.backward(grads.double())
    for g, leaf in zip(got, leaves):
        assert_close(g, leaf.grad, "gradient", atol=5e-3, rtol=3e-2)


# ---- empty calls -------------------------------------------------------------------


@pytest.mark.parametrize("case", ["no sequences", "no queries", "no keys"])
def test_empty_calls_return_zeros_without_work(case, launch_log):
    if case == "no keys":
        block = EncDec(q_len=3, k_len=0)
    elif case == "no queries":
        block = EncDec(q_len=0, k_len=4)
    else:
        block = Self(sequences=0)
    mask = torch.zeros(block.sequences, block.k_len, dtype=torch.uint8)
    torch.manual_seed(3)
    fwd = block.forward(True, False, True, mask, 0.5)
    grads = block.backward(torch.zeros_like(block.leaves()[0]), fwd, 0.5)
    assert launch_log.records() == []
    for t in list(fwd) + list(grads):
        assert not bool(t.any())
    # The generator was not touched: the next draw starts at offset 0.
    probe = Self(length=4, heads=2, embed=8)
    mask_bytes = probe.forward(False, False, True, torch.empty(0), 0.5)[3]
    n = mask_bytes.numel()
    threads = ref.dropout_threads(n, DEFAULT_PROPS)
    assert torch.equal(mask_bytes.flatten(), torch.from_numpy(ref.dropout_keep(n, 0.5, 3, 0, threads)).to(torch.uint8))


# ---- refusals ---------------------------------------------------------------------


def refuse(call, pattern, touched=()):
    before = [t.clone() for t in touched]
    with pytest.raises(RuntimeError, match=pattern):
        call()
    for b, t in zip(before, touched):
        assert torch.equal(b, t)


def test_bad_arguments_are_refused_before_any_work(launch_log):
    s = Self(length=4, heads=2, embed=8)
    e = EncDec(q_len=3, k_len=5, heads=2, embed=8)
    none = torch.empty(0)
    fwd = s.forward(False, False, True, none, 0.1)
    launch_log.clear()
    cases = [
        (lambda: zenvoli.self_attn_forward(False, False, False, 0, s.inputs, s.input_weights,
                                           s.output_weights, none, 0.0), "heads must be at least 1"),
        (lambda: zenvoli.self_attn_forward(False, False, False, 3, s.inputs, s.input_weights,
                                           s.output_weights, none, 0.0), r"embed_dim \(8\) must be divisible by heads \(3\)"),
        (lambda: s.forward(False, False, True, none, 1.0), r"dropout_prob must lie in \[0, 1\)"),
        (lambda: s.forward(False, False, True, none, -0.1), r"dropout_prob must lie in \[0, 1\)"),
        (lambda: s.forward(True, False, False, torch.zeros(4, 4, dtype=torch.uint8), 0.0),
         r"pad_mask \(padding mask\) must have sizes \[2, 4\]"),
        (lambda: s.forward(True, True, False, torch.zeros(2, 4, dtype=torch.uint8), 0.0),
         r"pad_mask \(time mask\) must have sizes \[4, 4\]"),
        (lambda: zenvoli.self_attn_forward(False, False, False, 2, s.inputs, s.input_weights[:8],
                                           s.output_weights, none, 0.0), r"input_weights must have sizes \[24, 8\]"),
        (lambda: zenvoli.self_attn_forward(False, False, False, 2, s.inputs.transpose(0, 1),
                                           s.input_weights, s.output_weights, none, 0.0), "inputs must be contiguous"),
        (lambda: zenvoli.self_attn_forward(False, False, False, 2, s.inputs.to("meta"),
                                           s.input_weights, s.output_weights, none, 0.0), "inputs must be a device tensor"),
        (lambda: zenvoli.encdec_multihead_attn_forward(False, False, False, 2, e.inputs_q,
                                                       e.inputs_kv[:, :1].contiguous(), e.weights_q,
                                                       e.weights_kv, e.output_weights, none, 0.0),
         r"the key/value input must have sizes \[5, 2, 8\]"),
        (lambda: s.backward(half(4, 2, 8), fwd, 1.0), r"dropout_prob must lie in \[0, 1\)"),
        (lambda: s.backward(half(4, 2, 8), list(fwd[:4]) + [fwd[4][:2].contiguous()] + list(fwd[5:]), 0.1),
         r"matmul2_results must have sizes \[4, 4, 4\]"),
        (lambda: s.backward(half(4, 2, 8), (fwd[0], fwd[1], fwd[2], fwd[3][:, :3].contiguous(), fwd[4], fwd[5]), 0.1),
         r"dropout_mask must have sizes \[4, 4, 4\]"),
        (lambda: s.backward(half(3, 2, 8), fwd, 0.1), r"output_grads must have sizes \[4, 2, 8\]"),
    ]
    for call, pattern in cases:
        refuse(call, pattern, touched=[s.inputs, s.input_weights, s.output_weights] + list(fwd))
    assert launch_log.records() == []


SPARSE_CASES = [("self", "inputs"), ("self", "input_weights"), ("self", "output_weights"),
                ("encdec", "inputs_kv"), ("encdec", "weights_kv"), ("encdec", "output_weights")]


@pytest.mark.parametrize("kind, argument", SPARSE_CASES, ids=[f"{k}-{a}" for k, a in SPARSE_CASES])
def test_sparse_tensors_are_refused_before_the_dropout_draws(kind, argument, launch_log):
    """A refused call takes no random numbers: the next call's dropout masks
    are those it would have had without it."""
    small = dict(heads=2, embed=8)
    block, spoilt = BLOCKS[kind](**small), BLOCKS[kind](**small)
    setattr(spoilt, argument, getattr(spoilt, argument).to_sparse())
    torch.manual_seed(3)
    want = block.forward(False, False, True, torch.empty(0), 0.5)
    torch.manual_seed(3)
    launch_log.clear()
    with pytest.raises(RuntimeError, match=re.escape(f"{argument} must be a strided (dense) tensor, got layout Sparse")):
        spoilt.forward(False, False, True, torch.empty(0), 0.5)
    assert launch_log.records() == []
    got = block.forward(False, False, True, torch.empty(0), 0.5)
    for a, b in zip(got, want):
        assert torch.equal(a, b)


@pytest.mark.parametrize("direction", ["forward", "backward"])
def test_keys_above_1024_are_refused_before_any_work(direction, launch_log):
    e = EncDec(q_len=2, k_len=1025, sequences=1, heads=1, embed=4)
    if direction == "forward":
        call = lambda: e.forward(False, False, True, torch.empty(0), 0.1)
    else:
        scores = torch.zeros(1, 2, 1025, dtype=torch.half)
        fwd = (torch.zeros(2, 1, 4, dtype=torch.half), torch.zeros(1025, 1, 8, dtype=torch.half),
               scores, scores, torch.ones(1, 2, 1025, dtype=torch.uint8),
               torch.zeros(2, 1, 4, dtype=torch.half), None)
        call = lambda: e.backward(torch.zeros(2, 1, 4, dtype=torch.half), fwd, 0.1)
    with pytest.raises(RuntimeError, match="key length 1025 exceeds the softmax limit of 1024"):
        call()
    assert launch_log.records() == []


def internal_assert(cond, text):
    return re.escape(f'{cond} INTERNAL ASSERT FAILED at "{FRONTEND}":') + r"\d+" + re.escape(
        f", please report a bug to PyTorch. {text}")


def test_frontend_checks_in_order():
    s = Self(length=4, heads=2, embed=8)
    fwd = s.forward(False, False, True, torch.empty(0), 0.1)
    lin, softmax, dropped, mask, matmul2, out = fwd
    g = torch.zeros_like(out)
    f32 = lambda t: t.float()
    cases = [
        # self_attn_forward: dimensions, then types, then the mask
        (lambda: zenvoli.self_attn_forward(False, False, False, 2, s.inputs[0], f32(s.input_weights), s.output_weights, torch.empty(0), 0.0),
         internal_assert("inputs.dim() == 3", "expected 3D tensor")),
        (lambda: zenvoli.self_attn_forward(False, False, False, 2, f32(s.inputs), s.input_weights[0], s.output_weights, torch.empty(0), 0.0),
         internal_assert("input_weights.dim() == 2", "expected 2D tensor")),
        (lambda: zenvoli.self_attn_forward(False, False, False, 2, f32(s.inputs), s.input_weights, s.output_weights, torch.empty(0), 0.0),
         internal_assert("inputs.type().scalarType() == at::ScalarType::Half", "Only HALF is supported")),
        (lambda: zenvoli.self_attn_forward(True, False, False, 2, s.inputs, s.input_weights, s.output_weights, torch.zeros(2, 4, 1, dtype=torch.uint8), 0.0),
         internal_assert("pad_mask.dim() == 2", "expected 2D tensor")),
        (lambda: zenvoli.self_attn_forward(True, False, False, 2, s.inputs, s.input_weights, s.output_weights, torch.zeros(2, 4), 0.0),
         internal_assert("pad_mask.type().scalarType() == at::ScalarType::Byte", "Only BYTE is supported")),
        # self_attn_backward: a 4-D mask fails its dimension check before any type check
        (lambda: zenvoli.self_attn_backward(2, f32(g), matmul2, dropped, softmax, lin, s.inputs, s.input_weights, s.output_weights, mask[None], 0.1),
         internal_assert("dropout_mask.dim() == 3", "expected 3D tensor")),
        (lambda: zenvoli.self_attn_backward(2, g, matmul2, dropped, softmax, lin, s.inputs, s.input_weights, s.output_weights, mask.bool(), 0.1),
         internal_assert("dropout_mask.type().scalarType() == at::ScalarType::Byte", "Only BYTE is supported")),
        # the softmax-dropout operations
        (lambda: zenvoli.additive_mask_softmax_dropout_forward(True, False, 2, softmax, torch.zeros(2, 4, dtype=torch.uint8), 0.0),
         internal_assert("pad_mask.type().scalarType() == at::ScalarType::Half", "Only Half is supported")),
        (lambda: zenvoli.mask_softmax_dropout_forward(True, False, 2, softmax, torch.zeros(2, 4), 0.0),
         internal_assert("pad_mask.type().scalarType() == at::ScalarType::Byte", "Only BYTE is supported")),
        (lambda: zenvoli.mask_softmax_dropout_backward(True, 2, softmax, f32(softmax), mask, torch.empty(0), 0.1),
         internal_assert("softmax_results.type().scalarType() == at::ScalarType::Half", "Only HALF is supported")),
        (lambda: zenvoli.encdec_multihead_attn_forward(False, False, False, 2, s.inputs, s.inputs, s.output_weights, s.input_weights[None], s.output_weights, torch.empty(0), 0.0),
         internal_assert("input_weights_kv.dim() == 2", "expected 2D tensor")),
    ]
    for call, pattern in cases:
        with pytest.raises(RuntimeError, match=pattern):
            call()


def test_forward_without_use_mask_ignores_any_mask_tensor():
    s = Self(length=4, heads=2, embed=8)
    plain = s.forward(False, False, False, torch.empty(0), 0.0)
    odd = s.forward(False, False, False, torch.randn(3, 3, 3), 0.0)
    assert torch.equal(plain[5], odd[5])


# ---- GEMM and launch failures -------------------------------------------------------

SELF_FORWARD_GEMMS = [
    "hipblasGemmEx(handle, HIPBLAS_OP_T, HIPBLAS_OP_N, output_lin_dim, batches, embed_dim, static_cast<const void*>(&alpha), static_cast<const void*>(input_weights.data_ptr()), HIPBLAS_R_16F, embed_dim, static_cast<const void*>(inputs.data_ptr()), HIPBLAS_R_16F, embed_dim, static_cast<const void*>(&beta), q_lin_results_ptr, HIPBLAS_R_16F, output_lin_dim, HIPBLAS_R_32F, HIPBLAS_GEMM_DEFAULT )",
    "hipblasGemmEx(handle, HIPBLAS_OP_T, HIPBLAS_OP_N, embed_dim, batches, embed_dim, static_cast<const void*>(&alpha), static_cast<const void*>(output_weights.data_ptr()), HIPBLAS_R_16F, embed_dim, static_cast<const void*>(matmul2_results.data_ptr()), HIPBLAS_R_16F, embed_dim, static_cast<const void*>(&beta), static_cast<void*>(outputs.data_ptr()), HIPBLAS_R_16F, embed_dim, HIPBLAS_R_32F, HIPBLAS_GEMM_DEFAULT )",
]
STRIDED = ("hipblasGemmStridedBatchedEx(handle, opa, opb, (int)m, (int)n, (int)k, (void*)&fAlpha, (const void*)a, HIPBLAS_R_16F , (int)lda, strideA, (const void*)b, HIPBLAS_R_16F , (int)ldb, strideB, (void*)&fBeta, (void*)c, HIPBLAS_R_16F , (int)ldc, strideC, (int)batchCount, HIPBLAS_R_32F , algo)")


@pytest.mark.parametrize("call", range(2))
def test_failed_gemms_raise_with_the_call(call, faults):
    s = Self(length=4, heads=2, embed=8)
    faults.fail_blas_call("hipblasGemmEx", faults.HIPBLAS_STATUS_EXECUTION_FAILED, call)
    message = f"CUDA error: HIPBLAS_STATUS_EXECUTION_FAILED when calling `{SELF_FORWARD_GEMMS[call]}`"
    with pytest.raises(RuntimeError, match=re.escape(message)):
        s.forward(False, False, False, torch.empty(0), 0.0)


def test_failed_strided_gemm_and_encdec_backward_gemm_raise(faults):
    e = EncDec(heads=2, embed=8)
    faults.fail_blas_call("hipblasGemmStridedBatchedEx", faults.HIPBLAS_STATUS_INVALID_VALUE, 1)
    with pytest.raises(RuntimeError, match=re.escape(f"CUDA error: HIPBLAS_STATUS_INVALID_VALUE when calling `{STRIDED}`")):
        e.forward(False, False, False, torch.empty(0), 0.0)
    fwd = e.forward(False, False, True, torch.empty(0), 0.1)
    faults.fail_blas_call("hipblasGemmEx", faults.HIPBLAS_STATUS_INTERNAL_ERROR, 5)  # K, V weight gradient
    with pytest.raises(RuntimeError, match=re.escape(
            "CUDA error: HIPBLAS_STATUS_INTERNAL_ERROR when calling `hipblasGemmEx(handle, HIPBLAS_OP_N, HIPBLAS_OP_T, embed_dim, output_lin_kv_dim, batches_kv, ")):
        e.backward(half(*e.inputs_q.shape), fwd, 0.1)


@pytest.mark.parametrize("direction", ["forward", "backward"])
def test_failed_launches_raise(direction, faults):
    """The first launch of the forward is the softmax, of the backward the
    dropout backward (masked scale): a failed launch raises at once."""
    s = Self(length=4, heads=2, embed=8)
    fwd = s.forward(False, False, True, torch.empty(0), 0.1)
    faults.fail_next_launch(faults.hipErrorLaunchFailure)
    with pytest.raises(RuntimeError, match="HIP error: "):
        if direction == "forward":
            s.forward(False, False, False, torch.empty(0), 0.1)
        else:
            s.backward(half(4, 2, 8), fwd, 0.1)


# ---- views at storage offsets -----------------------------------------------------


def at_offset(t, k):
    """The same values in a view that starts k elements into its storage."""
    storage = torch.empty(t.numel() + k, dtype=t.dtype)
    view = storage[k:].view(t.shape)
    view.copy_(t)
    return view


@pytest.mark.parametrize("k", [1, 2, 3])
def test_every_entry_point_on_offset_views(k):
    s = Self(length=5, heads=2, embed=8)
    e = EncDec(q_len=3, k_len=6, heads=2, embed=8)
    none = torch.empty(0)
    pad = torch.zeros(2, 5, dtype=torch.uint8)
    pad[0, 1] = 1

    def run(block, args_off):
        saved = block.leaves()
        torch.manual_seed(11)
        plain = block.forward(True, False, True, pad if block is s else torch.zeros(2, 6, dtype=torch.uint8), 0.2)
        grads = half(*plain[-1].shape, generator=torch.Generator().manual_seed(1))
        plain_b = block.backward(grads, plain, 0.2)
        for name in vars(block):
            if isinstance(getattr(block, name), torch.Tensor):
                setattr(block, name, at_offset(getattr(block, name), k))
        torch.manual_seed(11)
        mask = at_offset(pad if block is s else torch.zeros(2, 6, dtype=torch.uint8), k)
        off = block.forward(True, False, True, mask, 0.2)
        off_b = block.backward(at_offset(grads, k), tuple(at_offset(t, k) for t in off[:-1]) + (off[-1],), 0.2)
        for a, b in zip(list(plain) + list(plain_b), list(off) + list(off_b)):
            assert torch.equal(a, b)

    run(s, k)
    run(e, k)

    scores = half(4, 5, 5)
    mask_h = half(2, 5)
    for fwd_fn, bwd_fn, m in ((zenvoli.mask_softmax_dropout_forward, zenvoli.mask_softmax_dropout_backward, pad),
                              (zenvoli.additive_mask_softmax_dropout_forward, zenvoli.additive_mask_softmax_dropout_backward, mask_h)):
        torch.manual_seed(2)
        plain = fwd_fn(True, True, 2, scores, m, 0.2)
        torch.manual_seed(2)
        off = fwd_fn(True, True, 2, at_offset(scores, k), at_offset(m, k), 0.2)
        for a, b in zip(plain, off):
            assert torch.equal(a, b)
        grads = half(4, 5, 5)
        if bwd_fn is zenvoli.mask_softmax_dropout_backward:
            want = bwd_fn(True, 2, grads.clone(), plain[2], plain[1], pad, 0.2)
            got = bwd_fn(True, 2, at_offset(grads, k), at_offset(plain[2], k), at_offset(plain[1], k), at_offset(pad, k), 0.2)
        else:
            want = bwd_fn(True, 2, grads.clone(), plain[2], plain[1], 0.2)
            got = bwd_fn(True, 2, at_offset(grads, k), at_offset(plain[2], k), at_offset(plain[1], k), 0.2)
        assert torch.equal(want, got)
