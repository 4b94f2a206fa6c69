#!/usr/bin/python3
"""What the ROCm compile needs besides hipcc (run by the `device-build`
target, see cmake/device_build.cmake):

  rocm_compile.py hipify-torch --torch-include DIR --out OUT
      Makes the ATen/hip and c10/hip headers that a ROCm build of PyTorch
      installs from the ATen/cuda and c10/cuda headers of a CPU build, with
      PyTorch's own hipify (torch.utils.hipify): the headers are copied into
      a scratch tree laid out as PyTorch's sources are (aten/src/ATen/cuda,
      c10/cuda), since hipify picks what to convert by that path, converted,
      and the converted directories moved to OUT/ATen/hip and OUT/c10/hip.

  rocm_compile.py check-bridge --bridge OBJECT [--nm NM] MODULE_OBJECT...
      Checks that the bridge's ROCm face defines every bridge function
      (namespace torch_hip) that the module objects leave undefined.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile


def hipify_torch(args):
    sources = {"ATen/cuda": "aten/src/ATen/cuda", "c10/cuda": "c10/cuda"}
    results = {"ATen/cuda": "aten/src/ATen/hip", "c10/cuda": "c10/hip"}
    includes = args.torch_include
    found = {}
    for installed in sources:
        for include in includes:
            if os.path.isdir(os.path.join(include, installed)):
                found[installed] = os.path.join(include, installed)
                break
        else:
            sys.exit(f"rocm compile: no {installed} headers under {', '.join(includes)} "
                     "(libtorch-dev installs them)")
    from torch.utils.hipify import hipify_python

    with tempfile.TemporaryDirectory() as scratch:
        project = os.path.join(scratch, "src")
        converted = os.path.join(scratch, "out")
        for installed, laid_out in sources.items():
            shutil.copytree(found[installed], os.path.join(project, laid_out))
        hipify_python.hipify(project_directory=project, output_directory=converted,
                             includes=["*"], show_progress=False)
        staged = args.out + ".new"
        shutil.rmtree(staged, ignore_errors=True)
        for installed, result in results.items():
            target = os.path.join(staged, installed.split("/")[0], "hip")
            shutil.move(os.path.join(converted, result), target)
        shutil.rmtree(args.out, ignore_errors=True)
        os.rename(staged, args.out)
    marker = os.path.join(args.out, "ATen", "hip", "HIPContext.h")
    if not os.path.isfile(marker):
        sys.exit(f"rocm compile: hipify made no {marker}")
    print(f"rocm compile: ATen/hip and c10/hip headers in {args.out}")


def symbols(nm, obj, defined):
    flag = "--defined-only" if defined else "--undefined-only"
    out = subprocess.run([nm, "-P", flag, obj], check=True, stdout=subprocess.PIPE,
                         universal_newlines=True).stdout
    names = set()
    for line in out.splitlines():
        fields = line.split()
        if not fields:
            continue
        if defined and (len(fields) < 2 or fields[1] not in "TtWVBDRu"):
            continue
        names.add(fields[0])
    return names


def check_bridge(args):
    # Everything of namespace torch_hip: _ZN9torch_hip... (and the nested
    # names of class members, which mangle the same way).
    prefix = "_ZN9torch_hip"
    defined = {s for s in symbols(args.nm, args.bridge, True) if s.startswith(prefix)}
    missing = {}
    for obj in args.objects:
        for name in symbols(args.nm, obj, False):
            if name.startswith(prefix) and name not in defined:
                missing.setdefault(name, []).append(obj)
    if missing:
        filt = shutil.which("c++filt")
        for name, users in sorted(missing.items()):
            shown = name
            if filt:
                shown = subprocess.run([filt, name], stdout=subprocess.PIPE,
                                       universal_newlines=True).stdout.strip()
            print(f"rocm compile: the bridge's ROCm face does not define {shown}, used by "
                  + ", ".join(os.path.basename(u) for u in users), file=sys.stderr)
        sys.exit(1)
    print(f"rocm compile: the bridge's ROCm face defines the {len(defined)} bridge symbols; "
          f"{len(args.objects)} module objects need nothing else of it")


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="command")
    sub.required = True
    h = sub.add_parser("hipify-torch")
    h.add_argument("--torch-include", action="append", required=True)
    h.add_argument("--out", required=True)
    c = sub.add_parser("check-bridge")
    c.add_argument("--bridge", required=True)
    c.add_argument("--nm", default="nm")
    c.add_argument("objects", nargs="+")
    args = parser.parse_args()
    if args.command == "hipify-torch":
        hipify_torch(args)
    else:
        check_bridge(args)


if __name__ == "__main__":
    main()
