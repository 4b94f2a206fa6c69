# The device build, which is the ROCm build's compile: `ninja device-build`
# compiles every source of the seventeen modules (add_hip_module, less the
# test-only modules) with hipcc as the ROCm build does: kernel sources
# (KERNELS, and .hip SOURCES) for the host and the GPU targets, the other
# sources (BINDING, .cpp SOURCES) and the bridge's ROCm face
# (bridge/rocm/torch_hip.cpp) for the host only.  It checks that each kernel
# object's offload bundle carries a code object for every target, writes the
# per-kernel resource report to <build>/device/resource_report.md, and checks
# that the bridge's ROCm face defines every bridge function the modules use.
#
# In the host build it is compile-only: nothing is linked or run.  PyTorch's
# GPU headers of a ROCm build (ATen/hip, c10/hip) are made at build time from
# the CPU build's ATen/cuda and c10/cuda by PyTorch's hipify
# (scripts/rocm_compile.py), and what a ROCm installation would add is found
# in the stand-ins (cmake/rocm_stand_ins), the bridge's hipBLAS declarations
# and the platform's collective header.  In the ROCm build (FUSEDOPS_ROCM,
# cmake/rocm_build.cmake) the same objects are linked into the modules.
#
# The sources see the real HIP headers here, never platform/include.
# Headers that must compile for the GPU as well (FUSEDOPS_DEVICE_HEADERS) are
# compiled through a one-line source each.  Objects are rebuilt only when a
# source, a header it includes, or the flags change; ninja runs the compiles
# in parallel.

set(FUSEDOPS_DEVICE_TARGETS gfx906 gfx908 CACHE STRING "GPU targets of the device build")
set(FUSEDOPS_DEVICE_FLAGS -O3 -ffp-contract=off CACHE STRING
    "Optimisation flags of the device build (besides targets and include paths)")
set(FUSEDOPS_DEVICE_HEADERS ${CMAKE_SOURCE_DIR}/bridge/torch_hip.h ${CMAKE_SOURCE_DIR}/csrc/philox_hip.h)
# Interface headers of libraries the platform layer stands in for (the
# collective library's rccl/rccl.h) and of what a ROCm installation and a
# ROCm build of PyTorch configure (cmake/rocm_stand_ins): searched after the
# system's, so that a real installation's own headers win.  Not in the ROCm
# build.
set(FUSEDOPS_DEVICE_FALLBACK_INCLUDES ${CMAKE_SOURCE_DIR}/platform/collective
    ${CMAKE_SOURCE_DIR}/cmake/rocm_stand_ins)

find_program(FUSEDOPS_HIPCC hipcc)
set(device_dir ${CMAKE_BINARY_DIR}/device)
set(device_script ${CMAKE_SOURCE_DIR}/scripts/device_build.py)
set(rocm_script ${CMAKE_SOURCE_DIR}/scripts/rocm_compile.py)

if(NOT FUSEDOPS_HIPCC)
  add_custom_target(device-build
    COMMAND ${CMAKE_COMMAND} -E echo "device-build: hipcc not found (scripts/setup.sh installs it)"
    COMMAND ${CMAKE_COMMAND} -E false)
  return()
endif()

# Include flags for directories, less the system one (an explicit
# -I/usr/include breaks the standard library's #include_next).
function(include_flags out)
  set(flags "")
  foreach(dir ${ARGN})
    if(NOT dir MATCHES "^/usr/include/?$")
      list(APPEND flags -I${dir})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES flags)
  set(${out} ${flags} PARENT_SCOPE)
endfunction()

# What compiling against library targets takes, as CMake hands it to their
# consumers: their include directories (less the system one, as above) and,
# unless INCLUDES_ONLY, their compile definitions, with those of the targets
# they link in turn.  hipcc runs outside CMake's compile rules, so these
# reach its command lines here: generator expressions, evaluated as the build
# is generated, for commands with COMMAND_EXPAND_LISTS.
function(library_usage_flags out)
  cmake_parse_arguments(ARG "INCLUDES_ONLY" "" "" ${ARGN})
  set(flags "")
  foreach(library ${ARG_UNPARSED_ARGUMENTS})
    set(dirs "$<FILTER:$<TARGET_PROPERTY:${library},INTERFACE_INCLUDE_DIRECTORIES>,EXCLUDE,^(/usr/include/?)?$>")
    list(APPEND flags "$<$<BOOL:${dirs}>:-I$<JOIN:${dirs},$<SEMICOLON>-I>>")
    if(NOT ARG_INCLUDES_ONLY)
      set(definitions "$<FILTER:$<TARGET_PROPERTY:${library},INTERFACE_COMPILE_DEFINITIONS>,EXCLUDE,^$>")
      list(APPEND flags "$<$<BOOL:${definitions}>:-D$<JOIN:${definitions},$<SEMICOLON>-D>>")
    endif()
  endforeach()
  set(${out} ${flags} PARENT_SCOPE)
endfunction()

set(device_flags -std=c++17 -fPIC ${FUSEDOPS_DEVICE_FLAGS} -DUSE_ROCM ${TORCH_CXX_FLAGS}
    "-fmacro-prefix-map=${CMAKE_SOURCE_DIR}/=")
set(hipified_marker "")
if(FUSEDOPS_ROCM)
  # The include directories of the ROCm libraries every module compiles
  # against (hipcc brings HIP's own).
  library_usage_flags(rocm_library_flags INCLUDES_ONLY ${FUSEDOPS_ROCM_COMPILE_LIBRARIES})
  list(APPEND device_flags ${rocm_library_flags})
else()
  # PyTorch's ATen/hip and c10/hip headers, hipified from the CPU build's.
  set(hipified_dir ${device_dir}/torch_hip_include)
  set(hipified_marker ${hipified_dir}/ATen/hip/HIPContext.h)
  set(hipify_includes "")
  foreach(dir ${TORCH_INCLUDE_DIRS})
    list(APPEND hipify_includes --torch-include ${dir})
  endforeach()
  add_custom_command(
    OUTPUT ${hipified_marker}
    COMMAND ${Python3_EXECUTABLE} ${rocm_script} hipify-torch --out ${hipified_dir} ${hipify_includes}
    DEPENDS ${rocm_script}
    COMMENT "hipify: PyTorch's ATen/hip and c10/hip headers"
    VERBATIM)
  # hipsparse.h, which ATen/hip/HIPContext.h includes, sits in a directory of
  # its own in Debian's libhipsparse-dev.
  find_path(FUSEDOPS_HIPSPARSE_INCLUDE hipsparse.h PATH_SUFFIXES hipsparse)
  if(NOT FUSEDOPS_HIPSPARSE_INCLUDE)
    message(FATAL_ERROR "hipsparse.h not found (scripts/setup.sh installs libhipsparse-dev)")
  endif()
  # The CPU build's Thrust stands in for rocThrust.
  list(APPEND device_flags -DTHRUST_DEVICE_SYSTEM=THRUST_DEVICE_SYSTEM_CPP -I${hipified_dir})
  if(NOT FUSEDOPS_HIPSPARSE_INCLUDE STREQUAL "/usr/include")
    list(APPEND device_flags -I${FUSEDOPS_HIPSPARSE_INCLUDE})
  endif()
endif()
foreach(target ${FUSEDOPS_DEVICE_TARGETS})
  list(APPEND device_flags --offload-arch=${target})
endforeach()
include_flags(torch_include_flags ${CMAKE_SOURCE_DIR} ${TORCH_INCLUDE_DIRS})
list(APPEND device_flags ${torch_include_flags})
if(NOT FUSEDOPS_ROCM)
  foreach(dir ${FUSEDOPS_DEVICE_FALLBACK_INCLUDES})
    list(APPEND device_flags -idirafter ${dir})
  endforeach()
endif()
# Sources without device code: the host pass only, with what the binding
# sources' torch/extension.h needs.
set(host_only_flags --cuda-host-only -DTORCH_API_INCLUDE_EXTENSION_H)
foreach(dir ${Python3_INCLUDE_DIRS})
  list(APPEND host_only_flags -I${dir})
endforeach()
# pybind11 keeps its type and exception registrations under a key made of the
# compiler, standard library and ABI it was built with: hipcc (clang) would
# make a key of its own, and the modules would not share torch's
# registrations (a C++ exception would reach Python as a RuntimeError with a
# backtrace instead of its own type).  Every host-only compile takes torch's
# key, as PyTorch's extension builder passes it; the compile of a binding
# checks that its object carries it.
execute_process(
  COMMAND ${Python3_EXECUTABLE} -c
          "import torch._C as c; print(c._PYBIND11_COMPILER_TYPE, c._PYBIND11_STDLIB, c._PYBIND11_BUILD_ABI)"
  OUTPUT_VARIABLE torch_pybind11_abi
  ERROR_VARIABLE torch_pybind11_error
  RESULT_VARIABLE torch_pybind11_status
  OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT torch_pybind11_status EQUAL 0
   OR NOT torch_pybind11_abi MATCHES "^[A-Za-z0-9_]+ [A-Za-z0-9_]+ [A-Za-z0-9_]+$")
  message(FATAL_ERROR "${Python3_EXECUTABLE} does not tell torch's pybind11 compiler type, standard "
                      "library and ABI (torch._C._PYBIND11_COMPILER_TYPE, _PYBIND11_STDLIB, "
                      "_PYBIND11_BUILD_ABI): ${torch_pybind11_error}")
endif()
string(REPLACE " " ";" torch_pybind11_abi "${torch_pybind11_abi}")
set(pybind11_key "")
foreach(name COMPILER_TYPE STDLIB BUILD_ABI)
  list(POP_FRONT torch_pybind11_abi value)
  list(APPEND host_only_flags "-DPYBIND11_${name}=\"${value}\"")
  string(APPEND pybind11_key "${value}")
endforeach()

get_property(kernel_entries GLOBAL PROPERTY FUSEDOPS_KERNEL_SOURCES)
foreach(header ${FUSEDOPS_DEVICE_HEADERS})
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${header})
  string(MAKE_C_IDENTIFIER ${rel} id)
  set(check ${device_dir}/header_checks/${id}.hip)
  file(CONFIGURE OUTPUT ${check} CONTENT "#include \"${rel}\"\n")
  list(APPEND kernel_entries "header-check:${check}")
endforeach()

# One object per source, however many modules build it.
set(device_sources "")
foreach(entry ${kernel_entries})
  string(FIND "${entry}" ":" colon)
  string(SUBSTRING "${entry}" 0 ${colon} module)
  math(EXPR colon "${colon} + 1")
  string(SUBSTRING "${entry}" ${colon} -1 source)
  if(NOT source IN_LIST device_sources)
    list(APPEND device_sources ${source})
  endif()
  string(MAKE_C_IDENTIFIER "${source}" key)
  list(APPEND device_modules_${key} ${module})
  get_property(libraries GLOBAL PROPERTY FUSEDOPS_MODULE_LIBRARIES_${module})
  list(APPEND source_libraries_${key} ${libraries})
endforeach()

# The host-only sources of the modules, and which module objects each
# module links.
set(rocm_bridge_source ${CMAKE_SOURCE_DIR}/bridge/rocm/torch_hip.cpp)
set(host_sources ${rocm_bridge_source})
set(binding_sources "")
get_property(rocm_modules GLOBAL PROPERTY FUSEDOPS_ROCM_MODULES)
foreach(module ${rocm_modules})
  get_property(entries GLOBAL PROPERTY FUSEDOPS_ROCM_SOURCES_${module})
  get_property(libraries GLOBAL PROPERTY FUSEDOPS_MODULE_LIBRARIES_${module})
  set(module_sources_${module} "")
  foreach(entry ${entries})
    string(REGEX REPLACE "^[a-z]+:" "" source "${entry}")
    list(APPEND module_sources_${module} ${source})
    string(MAKE_C_IDENTIFIER "${source}" key)
    list(APPEND source_libraries_${key} ${libraries})
    if(entry MATCHES "^binding:")
      list(APPEND binding_sources ${source})
    endif()
    if(source MATCHES "\\.hip$")
      if(NOT source IN_LIST device_sources)
        list(APPEND device_sources ${source})
      endif()
    elseif(NOT source IN_LIST host_sources)
      list(APPEND host_sources ${source})
    endif()
  endforeach()
endforeach()

function(device_object_path source out)
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${source})
  if(rel MATCHES "^\\.\\./")  # generated sources live in the build tree
    file(RELATIVE_PATH rel ${CMAKE_BINARY_DIR} ${source})
  endif()
  set(${out} ${device_dir}/objects/${rel}.o PARENT_SCOPE)
endfunction()

# What the libraries of the modules that build a source (add_hip_module's
# LIBRARIES) add to its compile.
function(source_library_flags source out)
  string(MAKE_C_IDENTIFIER "${source}" key)
  set(libraries ${source_libraries_${key}})
  list(REMOVE_DUPLICATES libraries)
  library_usage_flags(flags ${libraries})
  set(${out} ${flags} PARENT_SCOPE)
endfunction()

# The binding sources all include torch/extension.h, whose parsing is most of
# their compile time: one precompiled copy (clang's, host pass) serves them
# all (FUSEDOPS_BINDING_PCH, as in the host build).
set(binding_pch_flags "")
set(binding_pch "")
if(FUSEDOPS_BINDING_PCH)
  set(binding_pch_source ${device_dir}/binding_pch/torch_extension.hip)
  set(binding_pch ${device_dir}/binding_pch/torch_extension.pch)
  file(CONFIGURE OUTPUT ${binding_pch_source} CONTENT "#include <torch/extension.h>\n")
  add_custom_command(
    OUTPUT ${binding_pch}
    BYPRODUCTS ${binding_pch}.log
    COMMAND ${Python3_EXECUTABLE} ${device_script} compile --hipcc ${FUSEDOPS_HIPCC}
            --source ${binding_pch_source} --object ${binding_pch} --log ${binding_pch}.log
            --depfile ${binding_pch}.d --root ${CMAKE_SOURCE_DIR}
            -- ${device_flags} ${host_only_flags} -Xclang -emit-pch
    DEPENDS ${device_script} ${hipified_marker}
    DEPFILE ${binding_pch}.d
    COMMENT "hipcc (host) precompiled torch/extension.h"
    COMMAND_EXPAND_LISTS VERBATIM)
  set(binding_pch_flags -include-pch ${binding_pch})
endif()

set(host_objects "")
foreach(source ${host_sources})
  device_object_path(${source} object)
  file(RELATIVE_PATH rel ${device_dir}/objects ${object})
  set(pch_flags "")
  set(pch_file "")
  set(binding_check "")
  source_library_flags(${source} library_flags)
  if(source IN_LIST binding_sources)
    set(binding_check --pybind11-key ${pybind11_key})
    # A module's libraries may define what the headers in the precompiled
    # copy read (glog's and gflags' switches): its binding parses them itself.
    if(NOT library_flags)
      set(pch_flags ${binding_pch_flags})
      set(pch_file ${binding_pch})
    endif()
  endif()
  add_custom_command(
    OUTPUT ${object}
    BYPRODUCTS ${object}.log
    COMMAND ${Python3_EXECUTABLE} ${device_script} compile --hipcc ${FUSEDOPS_HIPCC}
            --source ${source} --object ${object} --log ${object}.log --depfile ${object}.d
            --root ${CMAKE_SOURCE_DIR} ${binding_check}
            -- ${device_flags} ${library_flags} ${host_only_flags} ${pch_flags}
    DEPENDS ${source} ${device_script} ${hipified_marker} ${pch_file}
    DEPFILE ${object}.d
    COMMENT "hipcc (host) ${rel}"
    COMMAND_EXPAND_LISTS VERBATIM)
  if(NOT source STREQUAL rocm_bridge_source)
    list(APPEND host_objects ${object})
  endif()
endforeach()
device_object_path(${rocm_bridge_source} rocm_bridge_object)

set(device_objects "")
set(module_kernel_objects "")
set(report_entries "")
foreach(source ${device_sources})
  device_object_path(${source} object)
  file(RELATIVE_PATH rel ${device_dir}/objects ${object})
  string(REGEX REPLACE "\\.o$" "" rel "${rel}")
  set(log ${device_dir}/objects/${rel}.log)
  source_library_flags(${source} library_flags)
  add_custom_command(
    OUTPUT ${object} ${log}
    COMMAND ${Python3_EXECUTABLE} ${device_script} compile --hipcc ${FUSEDOPS_HIPCC}
            --source ${source} --object ${object} --log ${log} --depfile ${object}.d
            --root ${CMAKE_SOURCE_DIR} -- ${device_flags} ${library_flags}
    DEPENDS ${source} ${device_script} ${hipified_marker}
    DEPFILE ${object}.d
    COMMENT "hipcc ${rel}"
    COMMAND_EXPAND_LISTS VERBATIM)
  list(APPEND device_objects ${object} ${log})
  if(NOT source MATCHES "/header_checks/")
    list(APPEND module_kernel_objects ${object})
  endif()
  string(MAKE_C_IDENTIFIER "${source}" key)
  set(modules ${device_modules_${key}})
  list(REMOVE_DUPLICATES modules)
  if(modules AND NOT modules STREQUAL "header-check")
    string(REPLACE ";" "+" modules "${modules}")
    list(APPEND report_entries "${modules}:${source}:${object}:${log}")
  endif()
endforeach()

string(REPLACE ";" "," device_target_list "${FUSEDOPS_DEVICE_TARGETS}")
add_custom_command(
  OUTPUT ${device_dir}/resource_report.md
  COMMAND ${Python3_EXECUTABLE} ${device_script} report --out ${device_dir}/resource_report.md
          --targets ${device_target_list} --root ${CMAKE_SOURCE_DIR} ${report_entries}
  BYPRODUCTS ${device_dir}/kernel_resources.tsv
  DEPENDS ${device_objects} ${device_script}
  COMMENT "Checking offload bundles and writing device/resource_report.md"
  VERBATIM)

# Every bridge function a module object calls is defined by the ROCm face.
add_custom_command(
  OUTPUT ${device_dir}/bridge_check.stamp
  COMMAND ${Python3_EXECUTABLE} ${rocm_script} check-bridge --bridge ${rocm_bridge_object}
          ${host_objects} ${module_kernel_objects}
  COMMAND ${CMAKE_COMMAND} -E touch ${device_dir}/bridge_check.stamp
  DEPENDS ${rocm_bridge_object} ${host_objects} ${module_kernel_objects} ${rocm_script}
  COMMENT "Checking that the bridge's ROCm face defines what the modules use"
  VERBATIM)
add_custom_target(device-build DEPENDS ${device_dir}/resource_report.md
                  ${device_dir}/bridge_check.stamp)

# The ROCm build links each module from its objects and the bridge's.
if(FUSEDOPS_ROCM)
  foreach(module ${rocm_modules})
    set(objects ${rocm_bridge_object})
    foreach(source ${module_sources_${module}})
      device_object_path(${source} object)
      list(APPEND objects ${object})
    endforeach()
    set_source_files_properties(${objects} PROPERTIES EXTERNAL_OBJECT ON GENERATED ON)
    target_sources(${module} PRIVATE ${objects})
    set_target_properties(${module} PROPERTIES PREFIX "" SUFFIX ".so" LINKER_LANGUAGE CXX
                          LIBRARY_OUTPUT_DIRECTORY ${FUSEDOPS_PYTHON_DIR})
    target_link_libraries(${module} PRIVATE ${FUSEDOPS_ROCM_LIBRARIES})
  endforeach()
endif()
