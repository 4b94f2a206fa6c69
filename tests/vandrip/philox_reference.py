"""The joint's dropout numbers, independently: Philox-4x32 with 7 rounds
(Salmon et al., "Parallel random numbers: as easy as 1, 2, 3"), in numpy.

Thread `subsequence`, draw n: counter (low, high word of offset // 4 + n;
low, high word of subsequence), key (low, high word of seed); each draw
gives four 32-bit outputs, turned into x * 2^-32 after rounding x to fp32.
"""

import numpy as np

MULTIPLIERS = (np.uint64(0xD2511F53), np.uint64(0xCD9E8D57))
KEY_STEPS = (np.uint64(0x9E3779B9), np.uint64(0xBB67AE85))
LOW = np.uint64(0xFFFFFFFF)
SHIFT = np.uint64(32)


def philox_draw(seed, counter, subsequence, rounds=7):
    """Outputs [4, n] (uint64 holding 32-bit values) for the 64-bit counters
    and subsequences (arrays of one shape, or an integer counter)."""
    subsequence = np.asarray(subsequence, dtype=np.uint64)
    counter = np.broadcast_to(np.asarray(counter, dtype=np.uint64), subsequence.shape)
    c = [counter & LOW, (counter >> SHIFT) & LOW, subsequence & LOW, (subsequence >> SHIFT) & LOW]
    k0 = np.uint64(seed & 0xFFFFFFFF)
    k1 = np.uint64((seed >> 32) & 0xFFFFFFFF)
    for _ in range(rounds):
        p0 = MULTIPLIERS[0] * c[0]
        p1 = MULTIPLIERS[1] * c[2]
        hi0, lo0 = p0 >> SHIFT, p0 & LOW
        hi1, lo1 = p1 >> SHIFT, p1 & LOW
        c = [hi1 ^ c[1] ^ k0, lo1, hi0 ^ c[3] ^ k1, lo0]
        k0 = (k0 + KEY_STEPS[0]) & LOW
        k1 = (k1 + KEY_STEPS[1]) & LOW
    return np.stack(c)


def uniform(outputs):
    """x * 2^-32 after rounding x to fp32."""
    return outputs.astype(np.uint32).astype(np.float32) * np.float32(2.0**-32)
