// hipBLAS for the module sources: hipBLAS's own header where the build has
// one (the host build's platform layer stands in for it as
// <hipblas/hipblas.h>), otherwise the declarations of the few calls the
// modules make, so that the device build, which compiles but never links,
// sees them.
#pragma once

#if __has_include(<hipblas/hipblas.h>)
#include <hipblas/hipblas.h>
#elif __has_include(<hipblas.h>)
#include <hipblas.h>
#else
#include "bridge/hipblas_declarations.h"
#endif
