# Halo exchange through the collective library's point-to-point transfers.
add_hip_module(ruvatte
  BINDING contrib/csrc/nccl_p2p/nccl_p2p.cpp
  KERNELS contrib/csrc/nccl_p2p/nccl_p2p_hip.hip)
