// What a ROCm build of PyTorch configures here: c10's HIP library is shared.
#pragma once

#define C10_HIP_BUILD_SHARED_LIBS
