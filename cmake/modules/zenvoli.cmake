# Fused multi-head attention: self and encoder-decoder attention blocks and
# the stand-alone softmax-dropout operations.  KERNELS hold the device code
# (row softmax, dropout); SOURCES the launchers that only queue it and the
# GEMMs.
add_hip_module(zenvoli
  BINDING contrib/csrc/multihead_attn/multihead_attn_frontend_hip.cpp
  KERNELS contrib/csrc/multihead_attn/softmax_hip.hip
          contrib/csrc/multihead_attn/dropout_hip.hip
  SOURCES contrib/csrc/multihead_attn/attention_block_hip.cpp
          contrib/csrc/multihead_attn/self_multihead_attn_hip.cpp
          contrib/csrc/multihead_attn/encdec_multihead_attn_hip.cpp
          contrib/csrc/multihead_attn/masked_softmax_dropout_hip.cpp)
