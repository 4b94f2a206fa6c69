# Fused multi-head attention: self and encoder-decoder attention blocks (plain,
# with biases, with biases and an additive mask, with a layer norm and a
# residual dropout-add) and the stand-alone softmax-dropout operations.
# Launchers without kernels of their own are host-only SOURCES.
add_hip_module(zenvoli
  BINDING contrib/csrc/multihead_attn/multihead_attn_frontend_hip.cpp
  KERNELS contrib/csrc/multihead_attn/softmax_hip.hip
          contrib/csrc/multihead_attn/dropout_hip.hip
          contrib/csrc/multihead_attn/attention_layer_norm_hip.hip
          contrib/csrc/multihead_attn/additive_masked_softmax_dropout_hip.hip
  SOURCES contrib/csrc/multihead_attn/attention_block_hip.hip
          contrib/csrc/multihead_attn/self_multihead_attn_hip.hip
          contrib/csrc/multihead_attn/encdec_multihead_attn_hip.hip
          contrib/csrc/multihead_attn/masked_softmax_dropout_hip.hip
          contrib/csrc/multihead_attn/self_multihead_attn_bias_hip.hip
          contrib/csrc/multihead_attn/self_multihead_attn_bias_additive_mask_hip.hip
          contrib/csrc/multihead_attn/self_multihead_attn_norm_add_hip.hip
          contrib/csrc/multihead_attn/encdec_multihead_attn_norm_add_hip.hip)
