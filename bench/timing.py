"""Timing helper of the Python benchmarks."""

import time


def best_of(f, repeat):
    """The shortest of repeat wall-clock times of f() in seconds (the least disturbed run
    on a shared machine)."""
    times = []
    for _ in range(repeat):
        t = time.perf_counter()
        f()
        times.append(time.perf_counter() - t)
    return min(times)
