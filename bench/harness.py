"""Registration API of the benchmarks (see bench/README.md).

A benchmark file `bench/bench_<module>.py` registers cases; `bench/run.py`
imports every such file, runs the cases it selects and writes the table.

    import torch
    from harness import Pair, register

    @register("wexomir", "float_forward 1 Mi x 64")
    def index_mul_forward(quick):
        rows = 1 << 16 if quick else 1 << 20
        data = make_data(rows, 64)
        return Pair(ours=lambda: wexomir.float_forward(...),
                    torch=lambda: data.in1.index_select(0, data.idx).mul(data.in2),
                    check=lambda ours, ref: torch.testing.assert_close(data.out, ref),
                    bytes=data.bytes_moved)

A case's function builds the data once (`quick` asks for smaller sizes) and
returns a Pair: two callables without arguments that do the same work on the
same data, ours and PyTorch's.  The runner calls each once, hands both
results to `check` (which raises on a mismatch), then times them.
"""

from __future__ import annotations

import dataclasses
import statistics
import time
from typing import Any, Callable, Optional

import torch


@dataclasses.dataclass
class Pair:
    ours: Callable[[], Any]
    torch: Callable[[], Any]
    # check(ours_result, torch_result) raises when the two disagree
    check: Optional[Callable[[Any, Any], None]] = None
    # bytes read and written by one call, for a throughput column
    bytes: Optional[int] = None
    # shown beside the case in the table (e.g. what PyTorch's side composes)
    note: str = ""
    # what the `torch` side times when it is not PyTorch but another way of
    # ours to do the same work (a platform path against another)
    baseline: str = ""
    # (count, unit), e.g. (600, "block"): both times are also shown per unit
    per: Optional[tuple[int, str]] = None


@dataclasses.dataclass
class Case:
    module: str
    name: str
    make: Callable[[bool], Pair]

    @property
    def key(self):
        return f"{self.module}: {self.name}"


CASES: list[Case] = []


def register(module: str, name: str, make: Optional[Callable[[bool], Pair]] = None):
    """Registers a case; usable as a decorator or as a plain call (in a loop
    over shapes: `register("m", f"op {n}", functools.partial(make_op, n))`)."""
    def add(fn):
        CASES.append(Case(module, name, fn))
        return fn

    return add if make is None else add(make)


def device() -> torch.device:
    """Where the benchmarks put their tensors: the GPU in a GPU build, the
    CPU (playing the GPU) in the host build."""
    return torch.device("cuda") if torch.cuda.is_available() else torch.device("cpu")


def synchronize():
    if torch.cuda.is_available():
        torch.cuda.synchronize()


def measure(fn: Callable[[], Any], repeats: int) -> float:
    """Median wall time of `fn` over `repeats` calls (after the caller's warm-up)."""
    times = []
    for _ in range(repeats):
        synchronize()
        start = time.perf_counter()
        fn()
        synchronize()
        times.append(time.perf_counter() - start)
    return statistics.median(times)
