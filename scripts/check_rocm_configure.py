#!/usr/bin/python3
"""Configures the ROCm build (-DFUSEDOPS_ROCM=ON) here, as on a machine with
AMD's ROCm packages and PyTorch's ROCm wheel, and checks the build it
generates.  Nothing is compiled, linked or run.

  check_rocm_configure.py --work DIR

The packages this machine lacks are stand-ins made in DIR, each exporting the
names the real package exports: hipBLAS (roc::hipblas), RCCL (roc::rccl),
glog 0.7 (glog::glog, which wants GLOG_USE_GLOG_EXPORT) and a ROCm wheel's
Torch package (its library names, ATen/hip/HIPContext.h, the old C++ ABI),
with an interpreter whose torch is that wheel's (torch.version.hip, torch's
pybind11 key). HIP and rocRAND are Debian's real packages.  The generated
build must:

  - run its build steps with the interpreter it was configured with;
  - compile every binding with torch's pybind11 compiler type, standard
    library and ABI (torch._C._PYBIND11_*);
  - compile every kernel source for gfx906 and gfx908;
  - hand glog's include directory and compile definitions to tuvo's compiles;
  - link each module with the wheel's libtorch_python and RCCL's library;
  - install each module with an RPATH to the wheel's torch/lib and the ROCm
    library directory.

The configure itself must refuse, naming both versions, a HIP found of
another major version than the one PyTorch is built with (a HIP 6 package
for a PyTorch built with HIP 5, and Debian's HIP 5 for a PyTorch built with
HIP 6).  And scripts/build_rocm.sh must stop, naming both versions, before
it configures anything when PyTorch's HIP and the installed ROCm differ in
their major version.
"""

import argparse
import os
import re
import shlex
import shutil
import subprocess
import sys

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TARGETS = ("gfx906", "gfx908")
INTERPRETER = os.path.realpath(sys.executable)
# torch.version.hip of the wheels the stand-ins play: one for Debian's HIP
# (5.2), one for ROCm 6.
TORCH_HIP_5 = "5.2.21153-02187ecf"
TORCH_HIP_6 = "6.0.32830-d62f6a171"
# A HIP 6 package, for a configure that must be refused before it uses it.
HIP_6_CONFIG = """\
add_library(hip::host INTERFACE IMPORTED)
add_library(hip::amdhip64 INTERFACE IMPORTED)
set(hip_FOUND TRUE)
"""
HIP_6_VERSION = """\
set(PACKAGE_VERSION "6.0.32830")
set(PACKAGE_VERSION_COMPATIBLE TRUE)
"""

# A ROCm wheel's Torch package: its Caffe2 part finds PyTorch's ROCm
# dependencies (here only HIP, Debian's) and defines the library targets.
TORCH_CONFIG = """\
get_filename_component(TORCH_INSTALL_PREFIX "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)
find_package(hip REQUIRED CONFIG)
set(TORCH_INCLUDE_DIRS "${TORCH_INSTALL_PREFIX}/include"
    "${TORCH_INSTALL_PREFIX}/include/torch/csrc/api/include")
foreach(_library c10 c10_hip torch_cpu torch_hip)
  add_library(${_library} SHARED IMPORTED)
  set_target_properties(${_library} PROPERTIES
    IMPORTED_LOCATION "${TORCH_INSTALL_PREFIX}/lib/lib${_library}.so"
    INTERFACE_INCLUDE_DIRECTORIES "${TORCH_INCLUDE_DIRS}")
endforeach()
add_library(torch_library INTERFACE IMPORTED)
set_target_properties(torch_library PROPERTIES INTERFACE_LINK_LIBRARIES "torch_cpu;torch_hip;c10_hip;c10")
add_library(torch UNKNOWN IMPORTED)
set(TORCH_CXX_FLAGS "-D_GLIBCXX_USE_CXX11_ABI=0")
set_target_properties(torch PROPERTIES
  IMPORTED_LOCATION "${TORCH_INSTALL_PREFIX}/lib/libtorch.so"
  INTERFACE_INCLUDE_DIRECTORIES "${TORCH_INCLUDE_DIRS}"
  INTERFACE_COMPILE_OPTIONS "${TORCH_CXX_FLAGS}")
set(TORCH_LIBRARIES torch torch_library "${TORCH_INSTALL_PREFIX}/lib/libc10.so"
    "${TORCH_INSTALL_PREFIX}/lib/libc10_hip.so" hip::amdhip64)
set(Torch_FOUND TRUE)
"""


def write(path, text=""):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


def shared_library(path):
    """An empty shared library with its SONAME (CMake links one without a
    SONAME by -l, as it must be found at run time)."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    subprocess.run(["cc", "-shared", "-o", path, f"-Wl,-soname,{os.path.basename(path)}",
                    "-x", "c", os.devnull], check=True)


def library_package(prefix, package, target, library, properties, variables=None):
    """A CMake package in PREFIX (lib/cmake/PACKAGE) exporting TARGET, the
    shared library PREFIX/lib/LIBRARY, with the target PROPERTIES and the
    package VARIABLES (${_prefix} stands for PREFIX in both)."""
    lines = ['get_filename_component(_prefix "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)',
             f"add_library({target} SHARED IMPORTED)",
             f"set_target_properties({target} PROPERTIES",
             f'  IMPORTED_LOCATION "${{_prefix}}/lib/{library}"']
    lines += [f'  {name} "{value}"' for name, value in properties.items()]
    lines[-1] += ")"
    lines += [f"set({name} {value})" for name, value in (variables or {}).items()]
    lines.append(f"set({package}_FOUND TRUE)")
    write(os.path.join(prefix, "lib", "cmake", package, f"{package}-config.cmake"),
          "\n".join(lines) + "\n")
    shared_library(os.path.join(prefix, "lib", library))
    for include in properties.get("INTERFACE_INCLUDE_DIRECTORIES", "").split(";"):
        if include:
            os.makedirs(include.replace("${_prefix}", prefix), exist_ok=True)


def make_stand_ins(work):
    """The stand-in prefixes: rocm (hipBLAS, RCCL), glog, torch."""
    rocm, glog, torch = (os.path.join(work, d) for d in ("rocm", "glog", "torch"))
    write(os.path.join(rocm, ".info", "version"), "6.0.2-115\n")
    library_package(rocm, "hipblas", "roc::hipblas", "libhipblas.so", {
        "INTERFACE_INCLUDE_DIRECTORIES": "${_prefix}/include/hipblas;${_prefix}/include",
        "INTERFACE_LINK_LIBRARIES": "hip::host"})
    library_package(rocm, "rccl", "roc::rccl", "librccl.so",
                    {"INTERFACE_INCLUDE_DIRECTORIES": "${_prefix}/include"},
                    {"rccl_INCLUDE_DIRS": '"${_prefix}/include"', "rccl_LIBRARIES": "roc::rccl"})
    # glog 0.7: its headers want GLOG_USE_GLOG_EXPORT.
    library_package(glog, "glog", "glog::glog", "libglog.so.2", {
        "INTERFACE_COMPILE_DEFINITIONS": "GLOG_USE_GLOG_EXPORT",
        "INTERFACE_INCLUDE_DIRECTORIES": "${_prefix}/include"}, {"glog_VERSION": "0.7.1"})
    write(os.path.join(torch, "share", "cmake", "Torch", "TorchConfig.cmake"), TORCH_CONFIG)
    for name in ("include/ATen/hip/HIPContext.h", "include/torch/csrc/api/include/torch/all.h"):
        write(os.path.join(torch, name))
    for library in ("torch", "torch_cpu", "torch_hip", "torch_python", "c10", "c10_hip"):
        shared_library(os.path.join(torch, "lib", f"lib{library}.so"))
    return rocm, glog, torch


def torch_pybind11_abi():
    out = subprocess.run(
        [INTERPRETER, "-c", "import torch._C as c; print(c._PYBIND11_COMPILER_TYPE, "
         "c._PYBIND11_STDLIB, c._PYBIND11_BUILD_ABI)"],
        check=True, stdout=subprocess.PIPE, universal_newlines=True).stdout.split()
    return dict(zip(("COMPILER_TYPE", "STDLIB", "BUILD_ABI"), out))


def wheel_interpreter(work, name, hip, torch):
    """An interpreter (a script that runs this one) whose torch is a ROCm
    wheel's as far as the build asks: torch.version.hip is HIP, torch._C
    holds this machine's torch's pybind11 key, torch.utils.cmake_prefix_path
    names the stand-in Torch package.  Its path is not /usr/bin/python3, so
    that a build step that names that one is seen."""
    home = os.path.join(work, name)
    package = os.path.join(home, "torch")
    write(os.path.join(package, "__init__.py"), "from . import _C, utils, version\n")
    write(os.path.join(package, "version.py"), f"hip = {hip!r}\n")
    write(os.path.join(package, "utils.py"),
          f"cmake_prefix_path = {os.path.join(torch, 'share', 'cmake')!r}\n")
    write(os.path.join(package, "_C.py"),
          "".join(f"_PYBIND11_{k} = {v!r}\n" for k, v in torch_pybind11_abi().items()))
    python = os.path.join(home, "python")
    write(python, f'#!/bin/sh\nPYTHONPATH={shlex.quote(home)} exec {shlex.quote(INTERPRETER)} "$@"\n')
    os.chmod(python, 0o755)
    return python


def configure(work, name, python, prefixes, rocm):
    """Configures the ROCm build in WORK/NAME; the finished process."""
    env = dict(os.environ, ROCM_PATH=rocm)
    env.pop("PYTORCH_ROCM_ARCH", None)
    return subprocess.run(
        ["cmake", "-S", REPO, "-B", os.path.join(work, name), "-G", "Ninja",
         "-DCMAKE_BUILD_TYPE=Release", "-DFUSEDOPS_ROCM=ON", f"-DPython3_EXECUTABLE={python}",
         "-DCMAKE_PREFIX_PATH=" + ";".join(prefixes)],
        env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, universal_newlines=True)


def check_major_version_refused(work, rocm, glog, torch, failures):
    """The configure refuses a HIP of another major version than PyTorch's."""
    hip6 = os.path.join(work, "hip6")
    write(os.path.join(hip6, "lib", "cmake", "hip", "hip-config.cmake"), HIP_6_CONFIG)
    write(os.path.join(hip6, "lib", "cmake", "hip", "hip-config-version.cmake"), HIP_6_VERSION)
    torch_prefix = os.path.join(torch, "share", "cmake")
    cases = [  # (name, torch.version.hip, extra prefixes before the others, HIP found)
        ("hip6-for-torch5", TORCH_HIP_5, [hip6], "6.0.32830"),
        ("hip5-for-torch6", TORCH_HIP_6, [], "5.2"),
    ]
    for name, torch_hip, first, found in cases:
        python = wheel_interpreter(work, f"python-{name}", torch_hip, torch)
        result = configure(work, f"build-{name}", python, first + [torch_prefix, rocm, glog], rocm)
        text = " ".join(result.stdout.split())  # CMake wraps its messages
        if (result.returncode == 0 or f"built with HIP {torch_hip}" not in text
                or f"is {found}" not in text or "major versions differ" not in text):
            failures.append(f"the configure with HIP {found} for a PyTorch built with HIP "
                            f"{torch_hip} was not refused naming both: "
                            + result.stdout.strip()[-600:])


def ninja_commands(build):
    """The command of every build statement of build.ninja, split into
    arguments, keyed by the statement's first output."""
    commands, output = {}, None
    with open(os.path.join(build, "build.ninja")) as f:
        for line in f:
            if line.startswith("build "):
                output = line[len("build "):].split(":")[0].split()[0] if ":" in line else None
            elif line.startswith("  COMMAND = ") or line.startswith("  LINK_LIBRARIES = "):
                key = "link" if "LINK_LIBRARIES" in line else "command"
                commands.setdefault(output, {})[key] = shlex.split(line.split(" = ", 1)[1])
    return commands


def binding_sources():
    """The sources that define a module, found by their PYBIND11_MODULE."""
    found = set()
    for top in ("csrc", "contrib/csrc"):
        for root, _, files in os.walk(os.path.join(REPO, top)):
            for name in files:
                path = os.path.join(root, name)
                with open(path, errors="replace") as f:
                    if "PYBIND11_MODULE(" in f.read():
                        found.add(path)
    return found


def compile_steps(commands):
    """{source: arguments} of the device build's compile steps."""
    steps = {}
    for entry in commands.values():
        args = entry.get("command", [])
        if "compile" in args and any(a.endswith("device_build.py") for a in args):
            steps[args[args.index("--source") + 1]] = args
    return steps


def check_build(build, interpreter, glog, torch, failures):
    commands = ninja_commands(build)
    steps = compile_steps(commands)
    script_runs = [e["command"] for e in commands.values() if "command" in e and any(
        a.endswith(("device_build.py", "rocm_compile.py")) for a in e["command"])]
    if not steps:
        failures.append("build.ninja has no device_build.py compile steps")
    for args in script_runs:
        before = args[:next(i for i, a in enumerate(args) if a.endswith(".py"))]
        if not before or before[-1] != interpreter:
            failures.append(f"a build step runs {' '.join(before[-1:])}, not the configured "
                            f"interpreter {interpreter}: {' '.join(args[:12])} ...")
            break

    abi = torch_pybind11_abi()
    bindings = binding_sources()
    for source in sorted(bindings):
        shown = os.path.relpath(source, REPO)
        args = steps.get(source)
        if args is None:
            failures.append(f"no compile step for the binding {shown}")
            continue
        for name, value in abi.items():
            flag = f'-DPYBIND11_{name}="{value}"'
            if flag not in args:
                failures.append(f"the compile of {shown} lacks {flag}")

    kernels = [s for s in steps if s.endswith(".hip")]
    if not kernels:
        failures.append("no kernel source is compiled")
    for source in kernels:
        for target in TARGETS:
            if f"--offload-arch={target}" not in steps[source]:
                failures.append(f"the compile of {os.path.relpath(source, REPO)} lacks "
                                f"--offload-arch={target}")

    groupbn = [s for s in steps if "/contrib/csrc/groupbn/" in s]
    if not groupbn:
        failures.append("no compile step for tuvo's sources")
    for source in groupbn:
        for flag in ("-DGLOG_USE_GLOG_EXPORT", "-I" + os.path.join(glog, "include")):
            if flag not in steps[source]:
                failures.append(f"the compile of {os.path.relpath(source, REPO)} lacks {flag} "
                                "(glog's usage requirements)")

    modules = sorted(o for o, e in commands.items() if o and o.startswith("python/")
                     and "link" in e)
    if len(modules) != len(bindings):
        failures.append(f"{len(modules)} modules are linked ({', '.join(modules)}), "
                        f"{len(bindings)} bindings")
    torch_python = os.path.join(torch, "lib", "libtorch_python.so")
    with open(os.path.join(build, "cmake_install.cmake")) as f:
        install = f.read()
    rpath = os.path.join(torch, "lib") + ":/usr/lib/x86_64-linux-gnu"
    wrong = {}  # what is wrong -> the modules it is wrong for
    for module in modules:
        name = os.path.basename(module)
        link = commands[module]["link"]
        if torch_python not in link:
            linked = " ".join(a for a in link if "torch_python" in a) or "no torch_python"
            wrong.setdefault(f"links {linked}, not the wheel's {torch_python}", []).append(name)
        if not any(a.endswith("/librccl.so") for a in link):
            wrong.setdefault("does not link RCCL's library", []).append(name)
        m = re.search(r'file\(RPATH_CHANGE\s+FILE "[^"]*/' + re.escape(name) +
                      r'"\s+OLD_RPATH "[^"]*"\s+NEW_RPATH "([^"]*)"\)', install)
        if not m or m.group(1) != rpath:
            wrong.setdefault(f"installs with RPATH {m.group(1) if m else '(none)'!r}, not "
                             f"{rpath!r}", []).append(name)
    for what, names in wrong.items():
        failures.append(f"{', '.join(names)}: {what}")


def check_version_stop(work, rocm, torch, failures):
    """build_rocm.sh refuses a PyTorch for another major HIP version."""
    python = wheel_interpreter(work, "python-stop", "5.7.31921-d1770ee1b", torch)
    # A cmake that only says it was run: the script must not get that far.
    stubs = os.path.join(work, "python-stop", "bin")
    write(os.path.join(stubs, "cmake"), "#!/bin/sh\necho 'cmake was run'\nexit 1\n")
    os.chmod(os.path.join(stubs, "cmake"), 0o755)
    env = dict(os.environ, PYTHON=python, ROCM_PATH=rocm,
               PATH=stubs + os.pathsep + os.environ.get("PATH", ""))
    result = subprocess.run([os.path.join(REPO, "scripts", "build_rocm.sh"),
                             os.path.join(work, "build-version-stop")], env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            universal_newlines=True)
    if (result.returncode == 0 or "5.7.31921" not in result.stdout
            or "6.0.2" not in result.stdout or "cmake was run" in result.stdout):
        failures.append("build_rocm.sh with PyTorch for HIP 5.7 and ROCm 6.0.2 did not stop "
                        "before configuring, naming both: " + result.stdout.strip()[-400:])


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--work", required=True)
    args = parser.parse_args()
    work = os.path.abspath(args.work)
    shutil.rmtree(work, ignore_errors=True)
    rocm, glog, torch = make_stand_ins(work)
    failures = []
    check_version_stop(work, rocm, torch, failures)

    check_major_version_refused(work, rocm, glog, torch, failures)

    python = wheel_interpreter(work, "python", TORCH_HIP_5, torch)
    result = configure(work, "build", python, [os.path.join(torch, "share", "cmake"), rocm, glog],
                       rocm)
    if result.returncode != 0:
        failures.append("configuring the ROCm build against the stand-ins failed:\n"
                        + result.stdout.strip())
    else:
        check_build(os.path.join(work, "build"), python, glog, torch, failures)

    for failure in failures:
        print(f"rocm configure check: {failure}", file=sys.stderr)
    if failures:
        sys.exit(1)
    print(f"rocm configure check: the ROCm build configures against the stand-ins in {work}; "
          "its compile, link and install steps are as a ROCm machine needs them")


if __name__ == "__main__":
    main()
