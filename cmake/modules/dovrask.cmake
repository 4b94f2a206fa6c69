# Peer memory: raw device buffers, memory-handle blobs, peer views and the
# halo push/pull kernel.
add_hip_module(dovrask
  BINDING contrib/csrc/peer_memory/peer_memory.cpp
  KERNELS contrib/csrc/peer_memory/peer_memory_hip.hip)
