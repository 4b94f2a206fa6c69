# The ROCm build (FUSEDOPS_ROCM=ON; scripts/build_rocm.sh runs it): the
# seventeen modules for the GPU, against a ROCm build of PyTorch (found by
# find_package(Torch), torch.utils.cmake_prefix_path) and the ROCm
# installation's HIP runtime, hipBLAS, rocRAND and RCCL.  Every source is
# compiled by hipcc as the device build compiles it (cmake/device_build.cmake:
# the same rules, the same resource report), then linked into
# <build>/python/<name>.so and installed into FUSEDOPS_INSTALL_DIR (by
# default the interpreter's site-packages).  No platform layer, no tests.

if(NOT EXISTS "${TORCH_INSTALL_PREFIX}/include/ATen/hip/HIPContext.h")
  message(FATAL_ERROR "The PyTorch found (${TORCH_INSTALL_PREFIX}) is not a ROCm build: "
                      "it has no ATen/hip/HIPContext.h")
endif()

list(APPEND CMAKE_PREFIX_PATH $ENV{ROCM_PATH} /opt/rocm)
find_package(hip REQUIRED CONFIG)
find_package(hipblas REQUIRED CONFIG)
find_package(rocrand REQUIRED CONFIG)
find_package(rccl REQUIRED CONFIG)
find_library(TORCH_PYTHON_LIBRARY torch_python REQUIRED PATHS "${TORCH_INSTALL_PREFIX}/lib")

# hipcc brings the HIP headers; the libraries' own include directories, and
# the module sources' Python headers, are added to every compile.
set(FUSEDOPS_ROCM_INCLUDES "")
foreach(library roc::hipblas roc::rocrand rccl::rccl)
  if(TARGET ${library})
    get_target_property(dirs ${library} INTERFACE_INCLUDE_DIRECTORIES)
    if(dirs)
      list(APPEND FUSEDOPS_ROCM_INCLUDES ${dirs})
    endif()
  endif()
endforeach()
list(FILTER FUSEDOPS_ROCM_INCLUDES EXCLUDE REGEX "^\\$<")
list(REMOVE_DUPLICATES FUSEDOPS_ROCM_INCLUDES)

# What every module links: PyTorch (core, HIP and Python libraries), the HIP
# runtime, and the libraries the modules call.
set(FUSEDOPS_ROCM_LIBRARIES ${TORCH_LIBRARIES} ${TORCH_PYTHON_LIBRARY} hip::host roc::hipblas
    rccl::rccl)

set(CMAKE_LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/lib)
set(FUSEDOPS_PYTHON_DIR ${CMAKE_BINARY_DIR}/python)

include(cmake/hip_module.cmake)
add_module_files()

include(cmake/device_build.cmake)

set(FUSEDOPS_INSTALL_DIR "${Python3_SITEARCH}" CACHE PATH
    "Where the modules are installed (the interpreter's site-packages)")
get_property(rocm_modules GLOBAL PROPERTY FUSEDOPS_ROCM_MODULES)
install(TARGETS ${rocm_modules} LIBRARY DESTINATION "${FUSEDOPS_INSTALL_DIR}")
