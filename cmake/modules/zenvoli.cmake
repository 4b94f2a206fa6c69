# Fused multi-head attention: self and encoder-decoder attention blocks (plain,
# with biases, with biases and an additive mask, with a layer norm and a
# residual dropout-add) and the stand-alone softmax-dropout operations.
# KERNELS hold the device code (row softmax, dropout, the fused softmax-dropout,
# the layer norm); SOURCES the launchers that only queue it and the GEMMs.
add_hip_module(zenvoli
  BINDING contrib/csrc/multihead_attn/multihead_attn_frontend_hip.cpp
  KERNELS contrib/csrc/multihead_attn/softmax_hip.hip
          contrib/csrc/multihead_attn/dropout_hip.hip
          contrib/csrc/multihead_attn/attention_layer_norm_hip.hip
          contrib/csrc/multihead_attn/additive_masked_softmax_dropout_hip.hip
  SOURCES contrib/csrc/multihead_attn/attention_block_hip.cpp
          contrib/csrc/multihead_attn/self_multihead_attn_hip.cpp
          contrib/csrc/multihead_attn/encdec_multihead_attn_hip.cpp
          contrib/csrc/multihead_attn/masked_softmax_dropout_hip.cpp
          contrib/csrc/multihead_attn/self_multihead_attn_bias_hip.cpp
          contrib/csrc/multihead_attn/self_multihead_attn_bias_additive_mask_hip.cpp
          contrib/csrc/multihead_attn/self_multihead_attn_norm_add_hip.cpp
          contrib/csrc/multihead_attn/encdec_multihead_attn_norm_add_hip.cpp)
