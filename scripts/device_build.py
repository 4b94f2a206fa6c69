#!/usr/bin/python3
"""The device build's two steps (run by the `device-build` target, see
cmake/device_build.cmake):

  device_build.py compile --source S --object O --log L --depfile D [--root R] [--hipcc H]
                          [--pybind11-key KEY] -- HIPCC-FLAGS...
      Compiles one source with hipcc into an object (for a kernel source, one
      that carries the GPU code objects), keeping hipcc's diagnostics and
      resource remarks in L.  Prints hipcc's warnings and errors, and how long
      the source took.  With --pybind11-key (a binding source), checks that
      the object registers pybind11's internals under torch's key: KEY is
      torch's compiler type, standard library and ABI, run together
      (_gcc_libstdcpp_cxxabi1017).

  device_build.py report --out REPORT --targets gfx906,gfx908 MODULE:SOURCE:OBJECT:LOG...
      Checks that each object's offload bundle (its .hip_fatbin section)
      carries a code object for every target, and writes the per-kernel
      resource report (registers, spills, scratch, LDS, occupancy) from the
      remarks of -Rpass-analysis=kernel-resource-usage, for the kernels the
      code objects declare (not the device functions the compiler kept out of
      line), and beside it kernel_resources.tsv: per target and kernel
      (mangled name) the registers, static LDS and largest block the code
      object declares, which the host platform layer reads for its occupancy
      and launch checks, and kernel_usage.tsv: the report's rows, which
      `check` reads.

  device_build.py check --usage USAGE
      Fails when a kernel of the device build spills registers or uses
      scratch memory, but for the known exceptions (KNOWN_SPILLS), and names
      the exceptions that no longer occur.
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

REMARK = re.compile(
    r"^(?P<file>[^:\n]+):(?P<line>\d+):(?P<col>\d+): remark: (?P<text>.*?)"
    r" \[-Rpass-analysis=kernel-resource-usage\]$"
)
# What hipcc prints for a kernel, in order; the first field starts a record.
FIELDS = {
    "Function Name": "name",
    "SGPRs": "sgprs",
    "VGPRs": "vgprs",
    "AGPRs": "agprs",
    "ScratchSize [bytes/lane]": "scratch",
    "Occupancy [waves/SIMD]": "occupancy",
    "SGPRs Spill": "sgpr_spill",
    "VGPRs Spill": "vgpr_spill",
    "LDS Size [bytes/block]": "lds",
}


# Kernels allowed to spill or to use scratch, with the reason: (source,
# pattern matched against the start of the demangled kernel name, reason).
# Anything else that spills or uses scratch fails the check.
KNOWN_SPILLS = [
    ("contrib/csrc/layer_norm/", "void layer_norm::ln_fwd_kernel<",
     "the registry's wide widths hold their whole share of a row per thread, which on "
     "gfx906 (no AGPRs to spill into) outgrows the registers; the report names the widths"),
    ("contrib/csrc/layer_norm/", "void layer_norm::ln_bwd_kernel<",
     "as the forward, for the backward registry's wide widths on gfx906"),
    ("contrib/csrc/focal_loss/", "void focal_loss_forward_cuda_kernel<true, 2, double,",
     "4 SGPR spills, into VGPR lanes (no scratch): the fp64 exp, log and pow keep their "
     "64-bit constants in SGPR pairs and the 512-thread bound caps SGPRs at 102; not "
     "unrolling the two-element loop (the one change that keeps every result bit) spills "
     "more and adds scratch"),
    ("contrib/csrc/focal_loss/", "void focal_loss_forward_cuda_kernel<false, 2, double,",
     "as the smoothed fp64 instance"),
    ("contrib/csrc/peer_memory/", "void vorn::contrib::peer_memory::push_pull_halos_1d_kernel<",
     "160 bytes of scratch per lane, the call frame of the out-of-line give-up report "
     "(printf, then abort) that a wait of 60 s ends in; a flag the host reports instead "
     "would need the host to wait for the kernel, which the asynchronous call must not"),
    ("platform/tests/kernels/", "wait_kernels::deep_flag_wait_kernel(",
     "a platform test kernel that waits deep in a chain of calls, each with a frame of its "
     "own, so that the wait runs a few hundred bytes from the end of its stack: the scratch "
     "is the test's point"),
]


def tool_dirs():
    """Where the LLVM tools live besides PATH: a ROCm installation keeps them
    in its llvm/bin, Debian in its versioned llvm directories."""
    rocm = os.environ.get("ROCM_PATH") or "/opt/rocm"
    return [os.path.join(rocm, "llvm", "bin"), "/opt/rocm/llvm/bin", "/usr/lib/llvm-15/bin",
            "/usr/lib/llvm-14/bin"]


def find_tool(*names):
    for name in names:
        path = shutil.which(name)
        if path:
            return path
        for prefix in tool_dirs():
            candidate = os.path.join(prefix, name)
            if os.access(candidate, os.X_OK):
                return candidate
    sys.exit(f"device build: none of {', '.join(names)} found on PATH or in "
             f"{', '.join(dict.fromkeys(tool_dirs()))} (scripts/setup.sh installs them)")


def compile_source(args):
    hipcc = args.hipcc or find_tool("hipcc")
    os.makedirs(os.path.dirname(args.object), exist_ok=True)
    env = dict(os.environ)
    # hipcc asks the (absent) GPU for its targets unless told; the flags carry
    # the real ones.
    targets = [f.split("=", 1)[1] for f in args.flags if f.startswith("--offload-arch=")]
    env["HCC_AMDGPU_TARGET"] = ",".join(targets)
    # The depfile names the object as the build tool does: relative to the
    # directory it runs the command in.
    command = [hipcc, "-c", args.source, "-o", args.object, "-MD", "-MF", args.depfile,
               "-MT", os.path.relpath(args.object),
               "-Rpass-analysis=kernel-resource-usage", *args.flags]
    started = time.monotonic()
    result = subprocess.run(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            universal_newlines=True, errors="replace")
    seconds = time.monotonic() - started
    with open(args.log, "w") as log:
        log.write(result.stdout)
    diagnostics = without_remarks(result.stdout)
    shown = os.path.relpath(args.source, args.root) if args.root else args.source
    if diagnostics:
        print("\n".join(diagnostics))
    if result.returncode != 0:
        print(f"device build: {shown} FAILED (hipcc exit {result.returncode})", file=sys.stderr)
        print("  " + " ".join(command), file=sys.stderr)
        try:
            os.remove(args.object)
        except FileNotFoundError:
            pass
        sys.exit(1)
    if args.pybind11_key is not None:
        check_pybind11_key(args.object, args.pybind11_key, shown)
    print(f"device build: {shown}: {seconds:.1f} s")


# pybind11's key for its internals: "__pybind11_internals_v" version, kind,
# compiler type, standard library, ABI, build type, "__".
PYBIND11_KEY = re.compile(rb"__pybind11_internals_v\d+(\w*?)__\0")


def check_pybind11_key(obj, key, shown):
    """The binding's object looks up pybind11's internals under torch's key,
    so that the module shares torch's type and exception registrations."""
    with open(obj, "rb") as f:
        found = sorted({m.group(0).rstrip(b"\0").decode() for m in PYBIND11_KEY.finditer(f.read())})
    if not found or any(key not in k for k in found):
        os.remove(obj)
        sys.exit(f"device build: {shown}: the object's pybind11 internals key "
                 f"({', '.join(found) or 'none'}) is not torch's (compiler type, standard "
                 f"library and ABI {key}): its compile lacks torch's -DPYBIND11_COMPILER_TYPE, "
                 "-DPYBIND11_STDLIB and -DPYBIND11_BUILD_ABI")


DIAGNOSTIC = re.compile(r"^(\S.*?):\d+:\d+: (warning|error|fatal error|note|remark): ")


def without_remarks(output):
    """hipcc's output less the resource remarks and what clang prints with
    each of them (the include stack before, the source excerpt after)."""
    kept, pending, in_remark = [], [], False
    for line in output.splitlines():
        if line.startswith("In file included from") or line.startswith("                 from "):
            pending.append(line)
            continue
        if DIAGNOSTIC.match(line):
            in_remark = "[-Rpass-analysis=kernel-resource-usage]" in line
            if not in_remark:
                kept.extend(pending)
                kept.append(line)
            pending = []
            continue
        kept.extend(pending)
        pending = []
        if not in_remark:
            kept.append(line)
    return kept + pending


def parse_remarks(log_text, targets):
    """Kernels per target, in the order hipcc compiled the targets (sorted)."""
    records = []
    for line in log_text.splitlines():
        m = REMARK.match(line)
        if not m:
            continue
        key, _, value = m.group("text").strip().partition(":")
        field = FIELDS.get(key.strip())
        if field is None:
            continue
        value = value.strip()
        if field == "name":
            records.append({"name": value, "file": m.group("file"), "line": int(m.group("line"))})
        elif records:
            records[-1][field] = int(value)
    # hipcc compiles the targets one after the other, in sorted order, and
    # every target gets the same kernels.
    ordered = sorted(targets)
    if not records:
        return {t: [] for t in ordered}
    if len(records) % len(ordered):
        raise ValueError(f"{len(records)} kernel remarks for {len(ordered)} targets")
    per = len(records) // len(ordered)
    result = {t: records[i * per:(i + 1) * per] for i, t in enumerate(ordered)}
    names = [[r["name"] for r in result[t]] for t in ordered]
    if any(sorted(n) != sorted(names[0]) for n in names):
        raise ValueError("targets report different kernels")
    return result


def bundle_targets(obj, bundler, workdir):
    """The offload targets in the object's .hip_fatbin section."""
    fatbin = os.path.join(workdir, os.path.basename(obj) + ".hipfb")
    subprocess.run(["objcopy", "-O", "binary", "--only-section=.hip_fatbin", obj, fatbin],
                   check=True)
    if os.path.getsize(fatbin) == 0:
        return []
    listed = subprocess.run([bundler, "--list", "--type=o", f"--input={fatbin}"], check=True,
                            stdout=subprocess.PIPE, universal_newlines=True).stdout.split()
    return [t for t in listed if not t.startswith("host-")]


# Kernel-level fields of the code object's metadata (llvm-readelf --notes).
METADATA_FIELDS = {".name": "name", ".vgpr_count": "vgprs", ".agpr_count": "agprs",
                   ".sgpr_count": "sgprs", ".group_segment_fixed_size": "lds",
                   ".max_flat_workgroup_size": "max_threads"}


def code_object_kernels(fatbin, target, bundler, readelf, workdir):
    """The kernels of one target's code object in an offload bundle, from its
    metadata note: [{name, vgprs, agprs, sgprs, lds, max_threads}]."""
    code_object = os.path.join(workdir, os.path.basename(fatbin) + "." + target + ".co")
    subprocess.run([bundler, "--unbundle", "--type=o", f"--targets=hipv4-amdgcn-amd-amdhsa--{target}",
                    f"--input={fatbin}", f"--output={code_object}"], check=True)
    notes = subprocess.run([readelf, "--notes", code_object], check=True, stdout=subprocess.PIPE,
                           universal_newlines=True).stdout
    kernels, in_kernels = [], False
    for line in notes.splitlines():
        if line.startswith("amdhsa.kernels:"):
            in_kernels = True
            continue
        if in_kernels and line and not line.startswith(" "):
            in_kernels = False
        if not in_kernels:
            continue
        if line.startswith("  - "):
            kernels.append({})
            line = "    " + line[4:]
        # Kernel-level keys sit at four spaces; arguments and lists deeper.
        if not line.startswith("    .") or line.startswith("     ") or not kernels:
            continue
        key, _, value = line.strip().partition(":")
        field = METADATA_FIELDS.get(key)
        if field:
            value = value.strip()
            kernels[-1][field] = value if field == "name" else int(value)
    return [k for k in kernels if "name" in k]


def demangle(names):
    if not names:
        return {}
    filt = find_tool("llvm-cxxfilt-15", "llvm-cxxfilt", "c++filt")
    out = subprocess.run([filt], input="\n".join(names), stdout=subprocess.PIPE,
                         universal_newlines=True, check=True).stdout.splitlines()
    return dict(zip(names, out))


def report(args):
    targets = args.targets.split(",")
    bundler = find_tool("clang-offload-bundler-15", "clang-offload-bundler")
    readelf = find_tool("llvm-readelf-15", "llvm-readelf")
    failures = []
    rows = []  # (module, source, kernel, target, record)
    bundles = []
    resources = {}  # (target, mangled name) -> code object metadata
    with tempfile.TemporaryDirectory() as workdir:
        for entry in args.entries:
            module, source, obj, log = entry.split(":")
            module = module.replace("+", ", ")
            shown = os.path.relpath(source, args.root) if args.root else source
            found = bundle_targets(obj, bundler, workdir)
            want = [f"hipv4-amdgcn-amd-amdhsa--{t}" for t in targets]
            missing = [w for w in want if w not in found]
            if missing:
                failures.append(f"{shown}: no code object for {', '.join(missing)} "
                                f"(bundle holds: {', '.join(found) or 'nothing'})")
            bundles.append((module, shown, ", ".join(t.rsplit("--", 1)[-1] for t in found)))
            fatbin = os.path.join(workdir, os.path.basename(obj) + ".hipfb")
            for target in targets:
                if f"hipv4-amdgcn-amd-amdhsa--{target}" not in found:
                    continue
                try:
                    for kernel in code_object_kernels(fatbin, target, bundler, readelf, workdir):
                        resources[(target, kernel["name"])] = kernel
                except (subprocess.CalledProcessError, ValueError) as error:
                    failures.append(f"{shown}: cannot read the {target} code object's metadata: {error}")
            with open(log) as f:
                try:
                    per_target = parse_remarks(f.read(), targets)
                except ValueError as error:
                    failures.append(f"{shown}: cannot read resource remarks: {error}")
                    continue
            for target in sorted(targets):
                for record in per_target[target]:
                    rows.append((module, shown, target, record))

    # The remarks cover every function compiled on its own, device functions
    # the compiler kept out of line too; the report lists the kernels, those
    # the code object declares.
    rows = [r for r in rows if (r[2], r[3]["name"]) in resources]
    names = demangle(sorted({r[3]["name"] for r in rows}))
    os.makedirs(os.path.dirname(os.path.abspath(args.out)), exist_ok=True)
    with open(args.out, "w") as out:
        out.write("# Device build: resource usage per kernel\n\n")
        out.write("Generated by the `device-build` target (hipcc, "
                  + ", ".join(sorted(targets)) + "). LDS is the static shared memory of a "
                  "block (dynamic shared memory is chosen at launch); scratch is per lane; "
                  "occupancy is waves per SIMD as the compiler computes it from registers "
                  "and static LDS.\n\n")
        out.write("## Code objects\n\n| module | source | targets in the bundle |\n|---|---|---|\n")
        for module, shown, found in bundles:
            out.write(f"| {module} | {shown} | {found} |\n")
        out.write("\n## Kernels\n\n")
        out.write("| module | kernel | source | target | VGPRs | AGPRs | SGPRs | VGPR spills "
                  "| SGPR spills | scratch B/lane | LDS B/block | occupancy waves/SIMD |\n")
        out.write("|---|---|---|---|--:|--:|--:|--:|--:|--:|--:|--:|\n")
        for module, _, target, r in sorted(rows, key=lambda x: (x[0], x[1], x[3]["file"],
                                                                x[3]["line"], names[x[3]["name"]],
                                                                x[2])):
            kernel = names[r["name"]].replace("|", "\\|")
            where = os.path.relpath(r["file"], args.root) if args.root else r["file"]
            out.write(f"| {module} | `{kernel}` | {where}:{r['line']} | {target} | "
                      f"{r.get('vgprs', '')} | {r.get('agprs', '-')} | {r.get('sgprs', '')} | "
                      f"{r.get('vgpr_spill', '')} | {r.get('sgpr_spill', '')} | "
                      f"{r.get('scratch', '')} | {r.get('lds', '')} | {r.get('occupancy', '')} |\n")
        spills = [r for r in rows if r[3].get("vgpr_spill", 0) or r[3].get("sgpr_spill", 0)
                  or r[3].get("scratch", 0)]
        out.write(f"\n{len(bundles)} sources, {len(rows) // max(len(targets), 1)} kernels, "
                  f"{len(spills)} kernel/target pairs with spills or scratch.\n")
        if spills:
            out.write("\n## Spills and scratch\n\n| kernel | target | known because |\n"
                      "|---|---|---|\n")
            for _, shown, target, r in spills:
                reason = known_spill(shown, names[r["name"]]) or "**not known: fails the check**"
                kernel = names[r["name"]].replace("|", "\\|")
                out.write(f"| `{kernel}` | {target} | {reason} |\n")
    # Read by `check`.
    with open(os.path.join(os.path.dirname(os.path.abspath(args.out)), "kernel_usage.tsv"),
              "w") as out:
        out.write("# source\ttarget\tkernel\tvgpr_spills\tsgpr_spills\tscratch\n")
        for module, shown, target, r in rows:
            out.write(f"{shown}\t{target}\t{names[r['name']]}\t{r.get('vgpr_spill', 0)}\t"
                      f"{r.get('sgpr_spill', 0)}\t{r.get('scratch', 0)}\n")
    # Read by the host platform layer at start-up (see platform/src/device.cpp).
    with open(os.path.join(os.path.dirname(os.path.abspath(args.out)), "kernel_resources.tsv"),
              "w") as out:
        out.write("# target\tkernel\tvgprs\tagprs\tsgprs\tlds\tmax_threads\n")
        for (target, name), k in sorted(resources.items()):
            out.write(f"{target}\t{name}\t{k.get('vgprs', 0)}\t{k.get('agprs', 0)}\t"
                      f"{k.get('sgprs', 0)}\t{k.get('lds', 0)}\t{k.get('max_threads', 1024)}\n")
    if failures:
        for failure in failures:
            print(f"device build: {failure}", file=sys.stderr)
        sys.exit(1)
    print(f"device build: {len(bundles)} sources carry code objects for {', '.join(targets)}; "
          f"report: {args.out}")


def known_spill(source, kernel):
    """The reason a kernel may spill or use scratch, or None."""
    for where, start, reason in KNOWN_SPILLS:
        if source.startswith(where) and kernel.startswith(start):
            return reason
    return None


def check(args):
    """Fails on a kernel that spills or uses scratch, but for KNOWN_SPILLS."""
    offenders, excused, used = [], 0, set()
    with open(args.usage) as f:
        for line in f:
            if line.startswith("#") or not line.strip():
                continue
            source, target, kernel, vgpr_spills, sgpr_spills, scratch = \
                line.rstrip("\n").split("\t")
            if not (int(vgpr_spills) or int(sgpr_spills) or int(scratch)):
                continue
            what = (f"{source}: {target} `{kernel}`: {vgpr_spills} VGPR spills, "
                    f"{sgpr_spills} SGPR spills, {scratch} bytes of scratch per lane")
            reason = known_spill(source, kernel)
            if reason is None:
                offenders.append(what)
            else:
                excused += 1
                used.add(reason)
    for where, start, reason in KNOWN_SPILLS:
        if reason not in used:
            print(f"device build: no kernel of {where} `{start}...` spills or uses scratch any "
                  "more: drop its entry from KNOWN_SPILLS in scripts/device_build.py")
    if offenders:
        print("device build: kernels that spill registers or use scratch memory (keep them in "
              "registers, or list them with the reason in KNOWN_SPILLS in "
              "scripts/device_build.py):", file=sys.stderr)
        for what in offenders:
            print(f"  {what}", file=sys.stderr)
        sys.exit(1)
    print(f"device build: no spills or scratch but the {excused} known kernel/target pairs")


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="command")
    sub.required = True
    c = sub.add_parser("compile")
    c.add_argument("--source", required=True)
    c.add_argument("--object", required=True)
    c.add_argument("--log", required=True)
    c.add_argument("--depfile", required=True)
    c.add_argument("--root")
    c.add_argument("--hipcc")
    c.add_argument("--pybind11-key")
    c.add_argument("flags", nargs=argparse.REMAINDER)
    r = sub.add_parser("report")
    r.add_argument("--out", required=True)
    r.add_argument("--targets", required=True)
    r.add_argument("--root")
    r.add_argument("entries", nargs="*")
    k = sub.add_parser("check")
    k.add_argument("--usage", required=True)
    args = parser.parse_args()
    if args.command == "check":
        check(args)
    elif args.command == "compile":
        if args.flags and args.flags[0] == "--":
            args.flags = args.flags[1:]
        compile_source(args)
    else:
        report(args)


if __name__ == "__main__":
    main()
