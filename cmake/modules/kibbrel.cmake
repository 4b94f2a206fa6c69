# Sigmoid focal loss over padded class logits.
add_hip_module(kibbrel
  BINDING contrib/csrc/focal_loss/kibbrel.cpp
  KERNELS contrib/csrc/focal_loss/focal_loss_hip_kernel.hip)
