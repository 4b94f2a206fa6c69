# Layer norm over rows of compiled widths, launchers chosen from registries
# filled at load.  The registered configurations are split over several
# sources by hidden size so that they compile in parallel; the backward ones
# come first, so that their registrars run before the forward ones.
add_hip_module(pallucor
  BINDING contrib/csrc/layer_norm/ln_api_hip.cpp
  KERNELS
    contrib/csrc/layer_norm/ln_bwd_semi_hip_kernel_768_3840.hip
    contrib/csrc/layer_norm/ln_bwd_semi_hip_kernel_4096_12800.hip
    contrib/csrc/layer_norm/ln_bwd_semi_hip_kernel_14336_24576.hip
    contrib/csrc/layer_norm/ln_bwd_semi_hip_kernel_25600_65536.hip
    contrib/csrc/layer_norm/ln_fwd_hip_kernel_768_3840.hip
    contrib/csrc/layer_norm/ln_fwd_hip_kernel_4096_12800.hip
    contrib/csrc/layer_norm/ln_fwd_hip_kernel_14336_24576.hip
    contrib/csrc/layer_norm/ln_fwd_hip_kernel_25600_65536.hip)

# Test-only: reads the registries of a loaded pallucor and runs a launcher's
# configure call (tests/pallucor).
add_hip_module(ln_registry_probe
  BINDING tests/pallucor/ln_registry_probe.cpp)
