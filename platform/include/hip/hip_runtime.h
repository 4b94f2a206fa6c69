// Host platform layer: the HIP runtime and kernel language, executed on the
// CPU.  Stands where the HIP runtime's own header would.
#pragma once

#include "hip/hip_runtime_api.h"
#include "hiphost/kernel_language.h"
#include "hiphost/vector_types.h"
