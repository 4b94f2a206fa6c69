# Test-only module `hiphost_testing` (pybind11 only, no PyTorch): the host
# platform layer's test hooks for the Python tests, and a plain element-wise
# kernel for the platform micro-benchmark.  Its kernel source goes through
# the device build like any module's.
if(FUSEDOPS_ROCM)  # the ROCm build has no platform layer and no tests
  return()
endif()
find_package(pybind11 CONFIG REQUIRED)

set(HIPHOST_TESTING_KERNELS ${CMAKE_SOURCE_DIR}/platform/python/testing_kernels.hip)
set_source_files_properties(${HIPHOST_TESTING_KERNELS} PROPERTIES LANGUAGE CXX COMPILE_OPTIONS "-xc++")
add_library(hiphost_testing MODULE
  ${CMAKE_SOURCE_DIR}/platform/python/hiphost_testing.cpp
  ${HIPHOST_TESTING_KERNELS})
set_target_properties(hiphost_testing PROPERTIES
  PREFIX ""
  SUFFIX ".so"
  LIBRARY_OUTPUT_DIRECTORY ${FUSEDOPS_PYTHON_DIR}
  BUILD_RPATH "${CMAKE_BINARY_DIR}/lib")
target_include_directories(hiphost_testing PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(hiphost_testing PRIVATE hiphost pybind11::module)
set_property(GLOBAL APPEND PROPERTY FUSEDOPS_KERNEL_SOURCES "hiphost_testing:${HIPHOST_TESTING_KERNELS}")

