#!/usr/bin/python3
"""Runs the benchmarks: each case times one operation of ours and its
PyTorch counterpart on the same data in the same run, prints both times and
the ratio torch / ours (above 1: ours is faster), and all results go into a
Markdown table.

    PYTHONPATH=build/python /usr/bin/python3 bench/run.py [-k TEXT] [--quick] [--repeats N]
                                                           [--threads N] [--out FILE] [--list]

Cases come from bench/bench_*.py (see bench/README.md).  A case whose module
is not built is reported as skipped; a case whose results disagree, or that
fails, is reported and makes the run exit non-zero.
"""

import argparse
import datetime
import gc
import importlib
import os
import pathlib
import platform
import subprocess
import sys
import traceback

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import torch  # noqa: E402

import harness  # noqa: E402


def load_cases():
    skipped = []
    for path in sorted(HERE.glob("bench_*.py")):
        try:
            importlib.import_module(path.stem)
        except ModuleNotFoundError as error:
            skipped.append((path.name, f"not built: {error.name}"))
    return skipped


def describe_machine():
    lines = [f"- date: {datetime.datetime.now().isoformat(timespec='seconds')}",
             f"- machine: {platform.machine()}, {os.cpu_count()} cores",
             f"- device: {harness.device()}",
             f"- PyTorch {torch.__version__}, intra-op threads: {torch.get_num_threads()}"]
    try:
        import hiphost_testing

        lines.append(f"- host platform layer: {hiphost_testing.worker_count()} worker threads "
                     "run the kernels' blocks")
    except ImportError:
        pass
    try:
        commit = subprocess.run(["git", "-C", str(HERE), "rev-parse", "--short", "HEAD"],
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                                check=True).stdout.strip()
        lines.append(f"- commit: {commit}")
    except (OSError, subprocess.CalledProcessError):
        pass
    return lines


def run_case(case, quick, repeats):
    pair = case.make(quick)
    ours_result = pair.ours()  # also the warm-up
    torch_result = pair.torch()
    harness.synchronize()
    if pair.check is not None:
        pair.check(ours_result, torch_result)
    del ours_result, torch_result
    t_ours = harness.measure(pair.ours, repeats)
    t_torch = harness.measure(pair.torch, repeats)
    return t_ours, t_torch, pair


def describe(pair, t_ours, t_torch):
    """The table's note: the baseline when it is not PyTorch, the times per
    unit, the case's own note."""
    parts = []
    if pair.baseline:
        parts.append(f"torch column: {pair.baseline}")
    if pair.per:
        count, unit = pair.per
        parts.append(f"per {unit}: ours {t_ours / count * 1e6:.3f} us, "
                     f"{'baseline' if pair.baseline else 'torch'} {t_torch / count * 1e6:.3f} us")
    if pair.note:
        parts.append(pair.note)
    return "; ".join(parts)


def throughput(nbytes, seconds):
    return f"{nbytes / seconds / 1e9:.2f}" if nbytes else ""


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("-k", dest="select", action="append", default=[],
                        help="run the cases whose 'module: name' contains TEXT (repeatable)")
    parser.add_argument("--quick", action="store_true", help="the cases' small sizes")
    parser.add_argument("--repeats", type=int, default=5, help="timed calls per side (median)")
    parser.add_argument("--threads", type=int, default=0,
                        help="PyTorch intra-op threads (default: PyTorch's choice)")
    parser.add_argument("--out", default=None,
                        help="table file (default: build/bench/results.md)")
    parser.add_argument("--list", action="store_true", help="list the cases and exit")
    args = parser.parse_args()
    if args.threads:
        torch.set_num_threads(args.threads)

    skipped = load_cases()
    cases = [c for c in harness.CASES if not args.select or any(s in c.key for s in args.select)]
    if args.list:
        for case in cases:
            print(case.key)
        for name, why in skipped:
            print(f"{name}: skipped ({why})")
        return 0

    out = pathlib.Path(args.out) if args.out else HERE.parent / "build" / "bench" / "results.md"
    machine = describe_machine()
    print("\n".join(machine))
    header = f"{'case':60} {'ours ms':>10} {'torch ms':>10} {'torch/ours':>10}"
    print(header)
    rows, failures = [], []
    for case in cases:
        try:
            t_ours, t_torch, pair = run_case(case, args.quick, args.repeats)
        except Exception as error:  # reported, the other cases still run
            traceback.print_exc()
            failures.append(f"{case.key}: {type(error).__name__}: {error}")
            print(f"{case.key:60} FAILED")
            continue
        ratio = t_torch / t_ours
        note = describe(pair, t_ours, t_torch)
        print(f"{case.key:60} {t_ours * 1e3:>10.2f} {t_torch * 1e3:>10.2f} {ratio:>10.2f}"
              + (f"  ({note})" if pair.baseline or pair.per else ""))
        rows.append((case.module, case.name, t_ours, t_torch, ratio,
                     throughput(pair.bytes, t_ours), throughput(pair.bytes, t_torch), note))
        del pair
        gc.collect()

    out.parent.mkdir(parents=True, exist_ok=True)
    with open(out, "w") as f:
        f.write("# Benchmark results\n\n")
        f.write("Each case times an operation of ours and its PyTorch counterpart on the same "
                f"data in the same run: median of {args.repeats} calls after a warm-up"
                f"{', quick sizes' if args.quick else ''}. torch/ours above 1: ours is "
                "faster.\n\n")
        f.write("\n".join(machine) + "\n\n")
        f.write("| module | case | ours ms | torch ms | torch/ours | ours GB/s | torch GB/s "
                "| note |\n|---|---|--:|--:|--:|--:|--:|---|\n")
        for module, name, t_ours, t_torch, ratio, g_ours, g_torch, note in rows:
            f.write(f"| {module} | {name} | {t_ours * 1e3:.2f} | {t_torch * 1e3:.2f} | "
                    f"{ratio:.2f} | {g_ours} | {g_torch} | {note} |\n")
        for name, why in skipped:
            f.write(f"\n{name}: skipped ({why})")
        for failure in failures:
            f.write(f"\nFAILED {failure}")
        f.write("\n")
    print(f"table: {out}")
    for name, why in skipped:
        print(f"{name}: skipped ({why})")
    for failure in failures:
        print(f"FAILED {failure}", file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
