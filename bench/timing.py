"""Small timing helpers shared by the bench scripts."""
import time


def time_call(fn, min_time=0.5, min_repeats=3):
    """Best wall time per call of fn() over repeats lasting at least min_time seconds."""
    fn()  # warm-up
    best = float("inf")
    total = 0.0
    repeats = 0
    while total < min_time or repeats < min_repeats:
        start = time.perf_counter()
        fn()
        elapsed = time.perf_counter() - start
        best = min(best, elapsed)
        total += elapsed
        repeats += 1
    return best
