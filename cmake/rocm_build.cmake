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

# One HIP major in the process.  The bridge hands the modules PyTorch's own
# hipDeviceProp_t, whose layout HIP 6 changed (uuid and luid follow name, so
# every later field moved), and a return type is not part of a mangled name:
# modules compiled against one major's headers for a PyTorch built on the
# other link cleanly, then read wrong device properties, with two HIP
# runtimes loaded.  PyTorch's HIP is the one its interpreter reports.
execute_process(
  COMMAND ${Python3_EXECUTABLE} -c "import torch; print(torch.version.hip or '')"
  OUTPUT_VARIABLE torch_hip_version
  ERROR_VARIABLE torch_hip_error
  RESULT_VARIABLE torch_hip_status
  OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT torch_hip_status EQUAL 0)
  message(FATAL_ERROR "${Python3_EXECUTABLE} cannot import torch to tell the HIP version PyTorch "
                      "is built with: ${torch_hip_error}")
endif()
if(NOT torch_hip_version MATCHES "^([0-9]+)\\.")
  message(FATAL_ERROR "The PyTorch that ${Python3_EXECUTABLE} imports is not built with HIP "
                      "(torch.version.hip is '${torch_hip_version}')")
endif()
set(torch_hip_major ${CMAKE_MATCH_1})
if(NOT hip_VERSION_MAJOR STREQUAL torch_hip_major)
  message(FATAL_ERROR "PyTorch (${Python3_EXECUTABLE}) is built with HIP ${torch_hip_version}, the "
                      "HIP found (${hip_DIR}) is ${hip_VERSION}: their major versions differ. "
                      "Install the PyTorch for ROCm ${hip_VERSION_MAJOR}, or point ROCM_PATH and "
                      "CMAKE_PREFIX_PATH at a ROCm ${torch_hip_major} installation.")
endif()
find_package(hipblas REQUIRED CONFIG)
find_package(rocrand REQUIRED CONFIG)
find_package(rccl REQUIRED CONFIG)
# The Python library of the PyTorch found, never another one on the system's
# paths (a system PyTorch's, Debian's for one).
find_library(TORCH_PYTHON_LIBRARY torch_python REQUIRED PATHS "${TORCH_INSTALL_PREFIX}/lib"
             NO_DEFAULT_PATH)

# RCCL's package exports roc::rccl (as hipBLAS exports roc::hipblas); other
# packagings name it rccl::rccl or rccl.
set(FUSEDOPS_RCCL_TARGET "")
foreach(name roc::rccl rccl::rccl rccl)
  if(TARGET ${name})
    set(FUSEDOPS_RCCL_TARGET ${name})
    break()
  endif()
endforeach()
if(NOT FUSEDOPS_RCCL_TARGET)
  message(FATAL_ERROR "RCCL's CMake package (${rccl_DIR}) defines none of the targets roc::rccl, "
                      "rccl::rccl, rccl")
endif()

# The ROCm libraries the modules compile against: hipcc brings the HIP
# headers; the libraries' own include directories are added to every compile.
set(FUSEDOPS_ROCM_COMPILE_LIBRARIES roc::hipblas roc::rocrand ${FUSEDOPS_RCCL_TARGET})

# What every module links: PyTorch (core, HIP and Python libraries), the HIP
# runtime, and the libraries the modules call.
set(FUSEDOPS_ROCM_LIBRARIES ${TORCH_LIBRARIES} ${TORCH_PYTHON_LIBRARY} hip::host roc::hipblas
    ${FUSEDOPS_RCCL_TARGET})

set(CMAKE_LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/lib)
set(FUSEDOPS_PYTHON_DIR ${CMAKE_BINARY_DIR}/python)

include(cmake/hip_module.cmake)
add_module_files()

include(cmake/device_build.cmake)

set(FUSEDOPS_INSTALL_DIR "${Python3_SITEARCH}" CACHE PATH
    "Where the modules are installed (the interpreter's site-packages)")
get_property(rocm_modules GLOBAL PROPERTY FUSEDOPS_ROCM_MODULES)
# Installed, the modules find PyTorch's libraries (and the HIP runtime,
# hipBLAS and RCCL that a wheel carries) beside the PyTorch they were built
# against, then the ROCm installation's.
if(hip_LIB_INSTALL_DIR)
  set(rocm_library_dir ${hip_LIB_INSTALL_DIR})
else()
  set(rocm_library_dir ${hip_DIR}/../..)
  get_filename_component(rocm_library_dir ${rocm_library_dir} ABSOLUTE)
endif()
set_target_properties(${rocm_modules} PROPERTIES
  INSTALL_RPATH "${TORCH_INSTALL_PREFIX}/lib;${rocm_library_dir}")
install(TARGETS ${rocm_modules} LIBRARY DESTINATION "${FUSEDOPS_INSTALL_DIR}")
