#!/usr/bin/python3
"""Launches of the test-only module's vector-add kernel on a device of a
given CU count, for instruction counts per launch under callgrind (see
bench/README.md, "co-resident path"); needs no PyTorch.

    launch_loop.py CUS LAUNCHES BLOCKS

makes a warm-up launch, then LAUNCHES launches of BLOCKS blocks of 256
threads, one element a thread, each with `multiProcessorCount` set to CUS
(and the properties reset after it).  With 60 CUs a grid of up to 480 such
blocks fits on the device (the co-resident path); with 1 CU a grid of more
than 8 does not.
"""

import sys

import numpy as np

import hiphost_testing as hip


def main():
    cus, launches, blocks = (int(x) for x in sys.argv[1:4])
    n = blocks * 256
    a = np.ones(n, np.float32)
    out = np.zeros(n, np.float32)
    hip.vector_add(a, a, out, blocks)  # starts the workers, maps fiber stacks
    for _ in range(launches):
        hip.set_device_property("multiProcessorCount", cus)
        hip.vector_add(a, a, out, blocks)
        hip.reset_device_properties()
    if not (out == 2).all():
        raise SystemExit("vector_add gave a wrong sum")


if __name__ == "__main__":
    main()
