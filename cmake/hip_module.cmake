# add_hip_module(<name> BINDING <source> [KERNELS <source>...] [SOURCES <source>...])
#
# Builds Python extension module <name> (imported as `import <name>` with
# build/python on the path).  BINDING holds PYBIND11_MODULE(<name>, m);
# KERNELS are the sources with device code (compiled as C++ here and for the
# GPU targets by the device build); SOURCES are further host-only sources.

function(add_hip_module name)
  cmake_parse_arguments(ARG "" "BINDING" "KERNELS;SOURCES" ${ARGN})
  foreach(src ${ARG_KERNELS})
    if(src MATCHES "\\.hip$")
      set_source_files_properties(${src} PROPERTIES LANGUAGE CXX COMPILE_OPTIONS "-xc++")
    endif()
  endforeach()
  add_library(${name} MODULE ${ARG_BINDING} ${ARG_KERNELS} ${ARG_SOURCES})
  set_target_properties(${name} PROPERTIES
    PREFIX ""
    SUFFIX ".so"
    LIBRARY_OUTPUT_DIRECTORY ${FUSEDOPS_PYTHON_DIR}
    BUILD_RPATH "${CMAKE_BINARY_DIR}/lib")
  target_include_directories(${name} BEFORE PRIVATE ${CMAKE_SOURCE_DIR}/platform/include)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR} ${Python3_INCLUDE_DIRS})
  target_compile_definitions(${name} PRIVATE TORCH_API_INCLUDE_EXTENSION_H)
  target_link_libraries(${name} PRIVATE torch_hip_bridge hiphost ${TORCH_LIBRARIES}
                        ${TORCH_PYTHON_LIBRARY})
  set(kernels "")
  foreach(src ${ARG_KERNELS})
    list(APPEND kernels "${name}:${CMAKE_CURRENT_SOURCE_DIR}/${src}")
  endforeach()
  set_property(GLOBAL APPEND PROPERTY FUSEDOPS_KERNEL_SOURCES ${kernels})
endfunction()
