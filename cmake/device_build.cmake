# The device build: `ninja device-build` compiles every kernel source of the
# modules (add_hip_module ... KERNELS) with hipcc for the GPU targets, checks
# that each object's offload bundle carries a code object for every target,
# and writes the per-kernel resource report to
# <build>/device/resource_report.md.  Compile-only: nothing is linked or run.
#
# The kernel sources see the real HIP headers here, never platform/include.
# Headers that must compile for the GPU as well (FUSEDOPS_DEVICE_HEADERS) are
# compiled through a one-line source each.  Objects are rebuilt only when a
# source, a header it includes, or the flags change; ninja runs the compiles
# in parallel.

set(FUSEDOPS_DEVICE_TARGETS gfx906 gfx908 CACHE STRING "GPU targets of the device build")
set(FUSEDOPS_DEVICE_FLAGS -O3 -ffp-contract=off CACHE STRING
    "Optimisation flags of the device build (besides targets and include paths)")
set(FUSEDOPS_DEVICE_HEADERS ${CMAKE_SOURCE_DIR}/bridge/torch_hip.h ${CMAKE_SOURCE_DIR}/csrc/philox_hip.h)

find_program(FUSEDOPS_HIPCC hipcc)
set(device_dir ${CMAKE_BINARY_DIR}/device)
set(device_script ${CMAKE_SOURCE_DIR}/scripts/device_build.py)

if(NOT FUSEDOPS_HIPCC)
  add_custom_target(device-build
    COMMAND ${CMAKE_COMMAND} -E echo "device-build: hipcc not found (scripts/setup.sh installs it)"
    COMMAND ${CMAKE_COMMAND} -E false)
  return()
endif()

# Torch's include directories, less the system one (an explicit -I/usr/include
# breaks the standard library's #include_next).
set(device_includes ${CMAKE_SOURCE_DIR})
foreach(dir ${TORCH_INCLUDE_DIRS})
  if(NOT dir STREQUAL "/usr/include")
    list(APPEND device_includes ${dir})
  endif()
endforeach()
list(REMOVE_DUPLICATES device_includes)

set(device_flags -std=c++17 -fPIC ${FUSEDOPS_DEVICE_FLAGS}
    -DTHRUST_DEVICE_SYSTEM=THRUST_DEVICE_SYSTEM_CPP ${TORCH_CXX_FLAGS}
    "-fmacro-prefix-map=${CMAKE_SOURCE_DIR}/=")
foreach(target ${FUSEDOPS_DEVICE_TARGETS})
  list(APPEND device_flags --offload-arch=${target})
endforeach()
foreach(dir ${device_includes})
  list(APPEND device_flags -I${dir})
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
endforeach()

set(device_objects "")
set(report_entries "")
foreach(source ${device_sources})
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${source})
  if(rel MATCHES "^\\.\\./")  # generated sources live in the build tree
    file(RELATIVE_PATH rel ${CMAKE_BINARY_DIR} ${source})
  endif()
  set(object ${device_dir}/objects/${rel}.o)
  set(log ${device_dir}/objects/${rel}.log)
  add_custom_command(
    OUTPUT ${object} ${log}
    COMMAND /usr/bin/python3 ${device_script} compile
            --source ${source} --object ${object} --log ${log} --depfile ${object}.d
            --root ${CMAKE_SOURCE_DIR} -- ${device_flags}
    DEPENDS ${source} ${device_script}
    DEPFILE ${object}.d
    COMMENT "hipcc ${rel}"
    VERBATIM)
  list(APPEND device_objects ${object} ${log})
  string(MAKE_C_IDENTIFIER "${source}" key)
  set(modules ${device_modules_${key}})
  list(REMOVE_DUPLICATES modules)
  if(NOT modules STREQUAL "header-check")
    string(REPLACE ";" "+" modules "${modules}")
    list(APPEND report_entries "${modules}:${source}:${object}:${log}")
  endif()
endforeach()

string(REPLACE ";" "," device_target_list "${FUSEDOPS_DEVICE_TARGETS}")
add_custom_command(
  OUTPUT ${device_dir}/resource_report.md
  COMMAND /usr/bin/python3 ${device_script} report --out ${device_dir}/resource_report.md
          --targets ${device_target_list} --root ${CMAKE_SOURCE_DIR} ${report_entries}
  DEPENDS ${device_objects} ${device_script}
  COMMENT "Checking offload bundles and writing device/resource_report.md"
  VERBATIM)
add_custom_target(device-build DEPENDS ${device_dir}/resource_report.md)
