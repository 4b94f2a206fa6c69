# Transducer (RNN-T) joint: dense or packed, with ReLU and dropout, and both
# input gradients from one kernel.
add_hip_module(vandrip
  BINDING contrib/csrc/transducer/transducer_joint.cpp
  KERNELS contrib/csrc/transducer/transducer_joint_kernel.hip)
