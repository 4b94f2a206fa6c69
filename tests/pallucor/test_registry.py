"""The launcher registries: their keys, the configure calls and the lookups."""

import re

import pytest
import torch

import ln_registry_probe as probe
import pallucor
from tests.pallucor.configs import BWD_CONFIGS, FWD_CONFIGS, ctas_per_col


def test_registries_hold_every_compiled_configuration():
    fwd = probe.keys(pallucor.__file__, "fwd")
    bwd = probe.keys(pallucor.__file__, "bwd")
    assert len(fwd) == len(set(fwd)) == 77
    assert len(bwd) == len(set(bwd)) == 78
    assert set(fwd) == {c.key for c in FWD_CONFIGS}
    assert set(bwd) == {c.key for c in BWD_CONFIGS}
    # Hidden size 768, all fp32.
    assert 0xAA00000300 in fwd and 0xAA00000300 in bwd
    assert {k >> 32 for k in fwd} == {k >> 32 for k in bwd} == {0xAA, 0x80, 0x88}
    # Hidden size 16384 with fp16 weights and fp32 input: backward only.
    assert set(bwd) - set(fwd) == {0x88 << 32 | 16384}


@pytest.mark.parametrize("cus", [1, 3, 8])
def test_configure_sizes_grid_workspace_and_barrier(cus, device_properties):
    device_properties.set("multiProcessorCount", cus)
    for direction, configs in (("fwd", FWD_CONFIGS), ("bwd", BWD_CONFIGS)):
        for c in configs:
            cpc, workspace_bytes, barrier_size = probe.configure(pallucor.__file__, direction,
                                                                 c.key)
            assert cpc == ctas_per_col(c, cus), c
            if c.row_ctas == 1:
                assert (workspace_bytes, barrier_size) == (0, 0), c
            else:
                assert workspace_bytes == 16 * c.row_ctas * cpc, c
                assert barrier_size == 2 * cpc, c


def fwd_args(hidden, wtype, itype):
    return (torch.randn(2, hidden).to(itype), torch.ones(hidden, dtype=wtype),
            torch.zeros(hidden, dtype=wtype), 1e-5)


def bwd_args(hidden, wtype, itype):
    return (torch.randn(2, hidden).to(wtype), torch.randn(2, hidden).to(itype), torch.zeros(2),
            torch.ones(2), torch.ones(hidden, dtype=wtype))


F32, F16, BF16, F64 = torch.float32, torch.float16, torch.bfloat16, torch.float64

# (weights, input, hidden size, names in the text; None: the backward finds a launcher)
UNREGISTERED = [
    (F32, F32, 1000, "1000FloatFloatFloatFloat"),
    (F16, F16, 768 + 32, "800HalfHalfHalfFloat"),
    (F32, F16, 768, "768FloatHalfFloatFloat"),
    (BF16, F32, 768, "768BFloat16FloatBFloat16Float"),
    (BF16, F16, 1024, "1024BFloat16HalfBFloat16Float"),
    (BF16, BF16, 2048, "2048BFloat16BFloat16BFloat16Float"),
    (F16, BF16, 4096, "4096HalfBFloat16HalfFloat"),
]


@pytest.mark.parametrize("wtype,itype,hidden,names", UNREGISTERED)
def test_unregistered_combinations_name_size_and_types(wtype, itype, hidden, names):
    with pytest.raises(RuntimeError, match="^" + re.escape(
            "FWD: Unsupported hidden_size or types: " + names)):
        pallucor.ln_fwd(*fwd_args(hidden, wtype, itype))
    with pytest.raises(RuntimeError, match="^" + re.escape(
            "BWD: Unsupported hidden_size or types: " + names)):
        pallucor.ln_bwd(*bwd_args(hidden, wtype, itype))


def test_16384_with_fp16_weights_and_fp32_input_has_a_backward_only():
    with pytest.raises(RuntimeError, match="^" + re.escape(
            "FWD: Unsupported hidden_size or types: 16384HalfFloatHalfFloat")):
        pallucor.ln_fwd(*fwd_args(16384, F16, F32))
    dx, dgamma, dbeta, _, _ = pallucor.ln_bwd(*bwd_args(16384, F16, F32))
    assert dx.dtype == F32 and dgamma.dtype == dbeta.dtype == F16


@pytest.mark.parametrize("wtype,itype,name", [(F64, F32, "Double"), (F64, F64, "Double"),
                                              (F32, F64, "Double"), (F32, torch.int32, "Int")])
def test_types_without_an_id(wtype, itype, name):
    with pytest.raises(RuntimeError, match="^" + re.escape("Type not supported: " + name)):
        pallucor.ln_fwd(*fwd_args(768, wtype, itype))
    with pytest.raises(RuntimeError, match="^" + re.escape("Type not supported: " + name)):
        pallucor.ln_bwd(*bwd_args(768, wtype, itype))


def test_own_texts_follow_the_checks_and_the_first_type_without_an_id_is_named():
    # Weight type before input type; a type without an id before an
    # unregistered hidden size.
    with pytest.raises(RuntimeError, match="^Type not supported: Double"):
        pallucor.ln_fwd(*fwd_args(1000, F64, torch.int32))
    with pytest.raises(RuntimeError, match="^Type not supported: Int"):
        pallucor.ln_bwd(*bwd_args(1000, BF16, torch.int32))
    # Every argument check comes before the lookup.
    x = torch.randn(4, 6, 2, dtype=F64).transpose(0, 1)
    with pytest.raises(RuntimeError, match=re.escape("Expected x.is_contiguous() to be true")):
        pallucor.ln_fwd(x, torch.ones(6, dtype=F64), torch.zeros(6, dtype=F64), 1e-5)


def test_module_docstrings_and_positional_arguments():
    assert pallucor.__doc__ == "CUDA LayerNorm"
    assert pallucor.ln_fwd.__doc__.rstrip().endswith("Run LayerNorm forward kernel")
    assert pallucor.ln_bwd.__doc__.rstrip().endswith("Run LayerNorm backward kernel")
    x, gamma, beta, eps = fwd_args(768, F32, F32)
    with pytest.raises(TypeError):
        pallucor.ln_fwd(x=x, gamma=gamma, beta=beta, epsilon=eps)
