# add_hip_module(<name> BINDING <source> [KERNELS <source>...] [SOURCES <source>...]
#                [LIBRARIES <target>...])
#
# Builds Python extension module <name> (imported as `import <name>` with
# build/python on the path).  BINDING holds PYBIND11_MODULE(<name>, m);
# KERNELS are the sources with device code (compiled as C++ here and for the
# GPU targets by the device build); SOURCES are further host-only sources.
# LIBRARIES are further library targets the module links, whose include
# directories and compile definitions reach its sources in every build
# (hipcc's too).

# The binding sources all include torch/extension.h, whose parsing is most of
# their compile time: one precompiled copy, built once, serves every module's
# binding (about 24 s -> 14 s a binding source alone, 10% off a clean host
# build at -j2).  Kernel and host-only sources, which include only the ATen
# headers they need, do without it.
option(FUSEDOPS_BINDING_PCH "Precompile torch/extension.h for the binding sources" ON)
if(FUSEDOPS_BINDING_PCH AND NOT FUSEDOPS_ROCM)
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/binding_pch/binding_pch.cpp
       CONTENT "// Carries the precompiled torch/extension.h of the binding sources.\n")
  add_library(fusedops_binding_pch OBJECT ${CMAKE_BINARY_DIR}/binding_pch/binding_pch.cpp)
  target_include_directories(fusedops_binding_pch BEFORE PRIVATE ${CMAKE_SOURCE_DIR}/platform/include)
  target_include_directories(fusedops_binding_pch PRIVATE ${CMAKE_SOURCE_DIR} ${Python3_INCLUDE_DIRS})
  target_compile_definitions(fusedops_binding_pch PRIVATE TORCH_API_INCLUDE_EXTENSION_H)
  target_link_libraries(fusedops_binding_pch PRIVATE torch_hip_bridge hiphost ${TORCH_LIBRARIES})
  target_precompile_headers(fusedops_binding_pch PRIVATE <torch/extension.h>)
endif()

function(add_hip_module name)
  cmake_parse_arguments(ARG "" "BINDING" "KERNELS;SOURCES;LIBRARIES" ${ARGN})
  set_property(GLOBAL PROPERTY FUSEDOPS_MODULE_LIBRARIES_${name} ${ARG_LIBRARIES})
  if(NOT ARG_BINDING MATCHES "^tests/")
    set(rocm_sources "binding:${CMAKE_CURRENT_SOURCE_DIR}/${ARG_BINDING}")
    foreach(src ${ARG_SOURCES})
      list(APPEND rocm_sources "host:${CMAKE_CURRENT_SOURCE_DIR}/${src}")
    endforeach()
    foreach(src ${ARG_KERNELS})
      list(APPEND rocm_sources "kernels:${CMAKE_CURRENT_SOURCE_DIR}/${src}")
    endforeach()
    set_property(GLOBAL APPEND PROPERTY FUSEDOPS_ROCM_MODULES ${name})
    set_property(GLOBAL PROPERTY FUSEDOPS_ROCM_SOURCES_${name} ${rocm_sources})
  endif()
  if(FUSEDOPS_ROCM)
    # The module's target is made by cmake/device_build.cmake, from objects.
    if(NOT ARG_BINDING MATCHES "^tests/")
      add_library(${name} MODULE)
      target_link_libraries(${name} PRIVATE ${ARG_LIBRARIES})
    endif()
    foreach(src ${ARG_KERNELS})
      set_property(GLOBAL APPEND PROPERTY FUSEDOPS_KERNEL_SOURCES "${name}:${CMAKE_CURRENT_SOURCE_DIR}/${src}")
    endforeach()
    return()
  endif()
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
                        ${TORCH_PYTHON_LIBRARY} ${ARG_LIBRARIES})
  if(FUSEDOPS_BINDING_PCH)
    target_precompile_headers(${name} REUSE_FROM fusedops_binding_pch)
    set_source_files_properties(${ARG_KERNELS} ${ARG_SOURCES} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
  endif()
  set(kernels "")
  foreach(src ${ARG_KERNELS})
    list(APPEND kernels "${name}:${CMAKE_CURRENT_SOURCE_DIR}/${src}")
  endforeach()
  set_property(GLOBAL APPEND PROPERTY FUSEDOPS_KERNEL_SOURCES ${kernels})
endfunction()

# Every module's file under cmake/modules/ (one per module or group of
# modules), in name order.  A macro: the files run in the caller's scope.
macro(add_module_files)
  file(GLOB FUSEDOPS_MODULE_FILES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/cmake/modules/*.cmake)
  list(SORT FUSEDOPS_MODULE_FILES)
  foreach(module_file ${FUSEDOPS_MODULE_FILES})
    include(${module_file})
  endforeach()
endmacro()
