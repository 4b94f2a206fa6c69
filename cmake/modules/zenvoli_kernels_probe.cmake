# Test-only: the attention layer-norm and fused softmax-dropout launchers of
# module zenvoli bound on plain tensors (tests/zenvoli), from the same
# sources (compiled as C++ here, as zenvoli's KERNELS are).
set_source_files_properties(
  contrib/csrc/multihead_attn/attention_layer_norm_hip.hip
  contrib/csrc/multihead_attn/additive_masked_softmax_dropout_hip.hip
  PROPERTIES LANGUAGE CXX COMPILE_OPTIONS "-xc++")
add_hip_module(zenvoli_kernels_probe
  BINDING tests/zenvoli/kernels_probe.cpp
  SOURCES contrib/csrc/multihead_attn/attention_layer_norm_hip.hip
          contrib/csrc/multihead_attn/additive_masked_softmax_dropout_hip.hip)
