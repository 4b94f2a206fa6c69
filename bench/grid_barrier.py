#!/usr/bin/python3
"""The wall time of a grid barrier of volatile loads on a device of a given
CU count (see bench/README.md, "blocks that wait on each other"); needs no
PyTorch.

    grid_barrier.py CUS BLOCKS [THREADS]

launches the test-only module's volatile grid barrier once with
`multiProcessorCount` set to CUS: BLOCKS blocks of THREADS threads (64 by
default; a CU holds 32 such blocks), each adding 1 to a counter and then
polling it in a loop of volatile loads until every block has arrived.
Prints the seconds the launch took.  Set HIPHOST_WORKERS for the worker
count.
"""

import sys
import time

import hiphost_testing as hip


def main():
    cus, blocks = int(sys.argv[1]), int(sys.argv[2])
    threads = int(sys.argv[3]) if len(sys.argv) > 3 else 64
    hip.set_device_property("multiProcessorCount", cus)
    start = time.perf_counter()
    arrived = hip.volatile_grid_barrier(blocks, threads)
    seconds = time.perf_counter() - start
    if arrived != blocks:
        raise SystemExit(f"{arrived} of {blocks} blocks arrived")
    print(f"{cus} CUs, {blocks} blocks of {threads}: {seconds:.2f} s")


if __name__ == "__main__":
    main()
