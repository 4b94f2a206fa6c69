# Transducer (RNN-T) loss: alpha/beta lattices, loss and its gradient.
add_hip_module(yombrel
  BINDING contrib/csrc/transducer/transducer_loss.cpp
  KERNELS contrib/csrc/transducer/transducer_loss_kernel.hip)
