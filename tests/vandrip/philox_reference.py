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


def philox_draw(seed, counter_base, subsequence, rounds=7):
    """Outputs [4, n] (uint64 holding 32-bit values) for the subsequences
    `subsequence` (array) at counter `counter_base` (one integer)."""
    subsequence = np.asarray(subsequence, dtype=np.uint64)
    c = [np.full(subsequence.shape, counter_base & 0xFFFFFFFF, dtype=np.uint64),
         np.full(subsequence.shape, (counter_base >> 32) & 0xFFFFFFFF, dtype=np.uint64),
         subsequence & LOW,
         (subsequence >> SHIFT) & LOW]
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


def uniforms(seed, offset, subsequence, draws):
    """[4 * draws, n] fp32 values in [0, 1]: output j of draw n at row 4n + j."""
    rows = []
    for n in range(draws):
        outputs = philox_draw(seed, offset // 4 + n, subsequence)
        rows.extend(outputs.astype(np.uint32).astype(np.float32) * np.float32(2.0**-32))
    return np.stack(rows)


def test_published_vector():
    # Random123's known-answer test for philox4x32_7 would pin the rounds; the
    # 10-round vector pins the round function: counter 0, key 0.
    out = philox_draw(0, 0, np.array([0], dtype=np.uint64), rounds=10)[:, 0]
    assert [int(v) for v in out] == [0x6627E8D5, 0xE169C58D, 0xBC57AC4C, 0x9B00DBD8]
