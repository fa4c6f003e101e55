"""Random hostile calls of every quor_ext function and the quor entry points,
run by test_fuzz.py in a subprocess (a crash ends the subprocess, not pytest).

    python fuzz_calls.py SEED SECONDS

Every output lies in the middle of a larger buffer whose ends hold sentinel
values; after each call the sentinels, and every input, must be unchanged, and
the call must either raise TypeError, ValueError or MemoryError or leave finite
values where the inputs were finite and of moderate size. A violation prints
the seed and the call number (replay: the same seed reaches the same call)
and exits with status 1. The last line is "calls N" on success.
"""
import sys
import time

import numpy as np

import quor
import quor_ext

CLEAN = (TypeError, ValueError, MemoryError)
SENTINEL = -123456.75  # exact in every float dtype used here
GUARD = 7  # sentinel elements on each side of an output
FLOATS = [np.float32, np.float64]


class Violation(Exception):
    pass


def guarded(shape, dtype, fill):
    """An output array of `shape` inside a buffer with sentinels at both ends,
    and a check that the sentinels are intact."""
    count = int(np.prod(shape)) if len(shape) else 1
    store = np.full(count + 2 * GUARD, SENTINEL, dtype)
    view = store[GUARD:GUARD + count].reshape(shape)
    view[...] = fill
    return view, lambda: bool(np.all(store[:GUARD] == SENTINEL)
                              and np.all(store[GUARD + count:] == SENTINEL))


def pick(rng, options):
    return options[int(rng.integers(len(options)))]


def coordinates(rng, shape, moderate):
    """Vertex-like values: mostly in the domain, some on grid planes, and
    (unless `moderate`) far, huge, tiny or not finite."""
    v = rng.uniform(-1.2, 1.2, shape)
    snap = rng.random(shape) < 0.2
    v[snap] = rng.choice([-1.0, -0.5, 0.0, 0.25, 0.5, 1.0], size=int(snap.sum()))
    if not moderate:
        wild = rng.random(shape) < 0.15
        v[wild] = rng.choice([1e6, -1e9, 1e15, 3e38, -1e300, 1e-300, np.nan, np.inf, -np.inf],
                             size=int(wild.sum()))
    return v


def index_array(rng, n, dim):
    m = int(rng.integers(0, 6))
    s = rng.integers(0, max(n, 1), (m, dim)).astype(np.int64)
    kind = rng.random()
    if kind < 0.55:
        return s.astype(np.uint32)
    if kind < 0.7:  # values out of range or of another type
        if s.size:
            s.flat[int(rng.integers(s.size))] = pick(rng, [n, -1, 2**32 + 1, 2**40, n + 3])
        return s
    if kind < 0.8:
        f = s.astype(np.float64)
        if f.size and rng.random() < 0.5:
            f.flat[0] = pick(rng, [1.5, np.nan, -0.0, 2.0**32])
        return f
    if kind < 0.9:
        return np.asfortranarray(s.astype(pick(rng, [np.uint32, np.int32, np.uint64])))
    return s.astype(np.uint32).reshape(pick(rng, [(m * dim,), (m, dim, 1), (m, dim)]))


def grid_shape(rng, dim):
    if rng.random() < 0.9:
        return tuple(int(x) for x in rng.integers(1, 6, dim))
    return pick(rng, [(0, 3), (4,), (2, 2, 2, 2), (3, 0, 2), (1, 1)])


def radius(rng):
    return pick(rng, [0.5, 0.25, 0.1, 1.0, 3.0, 0.0, -1.0, 1e-30, 1e-200, 5e-324, 1e30,
                      float("inf"), float("nan"), 1])


def seed_argument(rng):
    return pick(rng, [{}, {"seed": None}, {"seed": 0}, {"seed": 2**64 - 1},
                      {"seed": int(rng.integers(2**31))}])


def module_call(rng):
    """One call of a quor_ext function with random, often malformed arguments.
    Returns (function, args, kwargs, outputs with their checks, inputs, moderate)."""
    op = pick(rng, ["voxelize_mc", "voxelize_forward_mc", "voxelize_backward_mc",
                    "voxelize_cf", "voxelize_forward_cf", "voxelize_backward_cf"])
    T = pick(rng, FLOATS)
    fn = getattr(quor_ext, op + ("_f32" if T == np.float32 else "_f64"))
    dim = pick(rng, [2, 3, 2, 3, 1])
    n = int(rng.integers(0, 7))
    moderate = rng.random() < 0.6
    vertices = coordinates(rng, (n, max(dim, 1)), moderate).astype(pick(rng, [T, T, T, np.float64]))
    simplices = index_array(rng, n, max(dim, 1))
    shape = grid_shape(rng, dim)
    occupancy, occupancy_ok = guarded(shape, T, 0.0)
    derivative = op != "voxelize_mc" and op != "voxelize_cf"
    outputs = [(occupancy, occupancy_ok)]
    args = [vertices, simplices, occupancy]
    if derivative:
        d_vertices, dv_ok = guarded(vertices.shape, T, 0.0)
        d_vertices[...] = coordinates(rng, vertices.shape, moderate)
        d_occupancy, do_ok = guarded(shape if rng.random() < 0.9 else (2, 3), T, 0.0)
        d_occupancy[...] = rng.normal(size=d_occupancy.shape)
        if rng.random() < 0.1:  # aliasing: an output that is also an input
            d_vertices = vertices if vertices.dtype == T else d_vertices
        args += [d_vertices, d_occupancy]
        outputs += [(d_vertices, dv_ok), (d_occupancy, do_ok)]
    kwargs = {}
    if op.endswith("_mc"):
        count = int(rng.integers(0, 24))
        flags = int(pick(rng, [0, 1, 2, 3, 255]))
        if op == "voxelize_mc" and dim == 2 and flags & 2 and rng.random() < 0.05:
            count = pick(rng, [65535 * 65535 + 1, 2**32 - 1])  # refused: its square overflows
        args += [count, flags]
        kwargs = {"filter_radius": radius(rng), **seed_argument(rng)}
    inputs = [a for a in (vertices, simplices) if isinstance(a, np.ndarray)]
    return fn, args, kwargs, outputs, inputs, moderate and vertices.dtype != np.float16


def quor_call(rng):
    """One call of a quor entry point; returns (function, args, kwargs, inputs)."""
    dim = pick(rng, [2, 3])
    n = int(rng.integers(0, 7))
    vertices = coordinates(rng, (n, dim), rng.random() < 0.6)
    if rng.random() < 0.1:
        vertices = vertices.astype(pick(rng, [np.float32, np.int64, np.complex128, np.float16]))
    simplices = index_array(rng, n, dim)
    shape = pick(rng, [4, (3, 5), (2, 3, 4), 0, (2**17, 2**17), "4", (4, 2.5)])
    method = pick(rng, ["cf", "mc", "mc", "exact"])
    kwargs = {"filter_radius": pick(rng, [None, None, 0.3, 1e-30, 1e30, 0.0, float("nan")]),
              **seed_argument(rng)}
    which = pick(rng, ["voxelize", "jvp", "vjp", "normalize", "volume"])
    if which == "voxelize":
        # A count beyond 65535^2 is refused in 2D (its square overflows); in 3D
        # it would be honoured, and take hours.
        kwargs["samples_per_voxel"] = pick(rng, [1, 4, 16, 0] + ([65535 * 65535 + 1] * (dim == 2)))
        return quor.voxelize, [vertices, simplices, shape, method], kwargs, [vertices, simplices]
    if which in ("jvp", "vjp"):
        kwargs["samples_per_simplex"] = pick(rng, [1, 8, 0])
        if which == "jvp":
            extra = coordinates(rng, vertices.shape, rng.random() < 0.5)
        else:
            grid = (shape,) * dim if isinstance(shape, int) else shape
            extra = rng.normal(size=grid) if isinstance(grid, tuple) and \
                all(isinstance(g, int) and 0 < g < 10 for g in grid) else np.ones(3)
            if rng.random() < 0.2:
                extra = extra * pick(rng, [np.nan, 1e39, 1j])
        fn = quor.jvp if which == "jvp" else quor.vjp
        return fn, [vertices, simplices, shape, extra, method], kwargs, [vertices, simplices, extra]
    if which == "normalize":
        return quor.normalize, [vertices], {}, [vertices]
    return quor.volume, [vertices, simplices], {}, [vertices, simplices]


THREAD_COUNTS = [-5, -1, 0, 1, 2, 3, 7, 1024, 1025, 2**32 - 1, 2**32, 2**64, 1.5, "2", None, True]


def live_threads():
    import os
    return len(os.listdir("/proc/self/task"))


def thread_count_call(rng, where):
    """set_num_threads with a hostile count: a clean refusal or a count in
    [1, 1024] that the pool honours without growing past it."""
    setter = pick(rng, [quor_ext.set_num_threads, quor.set_num_threads])
    try:
        setter(pick(rng, THREAD_COUNTS))
    except CLEAN:
        pass
    count = quor_ext.get_num_threads()
    if not 1 <= count <= 1024 or quor.get_num_threads() != count:
        raise Violation(f"{where}: set_num_threads left {count} threads")
    if live_threads() > 1024 + 8:
        raise Violation(f"{where}: {live_threads()} threads alive")


def with_negative_zeros(a):
    a = np.array(a)
    a[a == 0] = -0.0
    return a


def winding_call(rng, where):
    """A winding-number query on a small mesh (a random one, or a ring with a gap
    that takes the closing strips) at points on and off its vertices' planes:
    the values at -0.0 must be those at +0.0."""
    T = pick(rng, FLOATS)
    dim = pick(rng, [2, 3])
    if dim == 2 and rng.random() < 0.5:
        n = int(rng.integers(16, 80))
        a = np.arange(n) * (2 * np.pi / n)
        vertices = np.round(np.stack([np.cos(a), np.sin(a)], 1), 12)
        simplices = np.stack([np.arange(n), (np.arange(n) + 1) % n], 1)[:-1].astype(np.uint32)
    else:
        n = int(rng.integers(3, 40))
        vertices = coordinates(rng, (n, dim), True)
        simplices = rng.integers(0, n, (int(rng.integers(1, 30)), dim)).astype(np.uint32)
    points = coordinates(rng, (int(rng.integers(1, 50)), dim), True)
    points[rng.random(points.shape) < 0.3] = 0
    v, p = vertices.astype(T), points.astype(T)
    fn = getattr(quor_ext, "winding_number_" + ("f32" if T == np.float32 else "f64"))
    out, intact = guarded((len(p),), T, 0.0)
    fn(v, simplices, p, out)
    other, other_intact = guarded((len(p),), T, 0.0)
    fn(with_negative_zeros(v), simplices, with_negative_zeros(p), other)
    if not (intact() and other_intact()):
        raise Violation(f"{where}: winding_number wrote outside its output")
    if not np.array_equal(out, other, equal_nan=True):
        raise Violation(f"{where}: signed zeros changed a winding number")


def snapshot(arrays):
    return [(a, a.copy()) for a in arrays]


def unchanged(snap):
    return all(a.shape == b.shape and a.tobytes() == b.tobytes() for a, b in snap)


def run(seed, seconds):
    rng = np.random.default_rng(seed)
    deadline = time.monotonic() + seconds
    calls = 0
    while time.monotonic() < deadline:
        calls += 1
        where = f"seed {seed}, call {calls}"
        kind = rng.random()
        if kind < 0.05:
            thread_count_call(rng, where)
        elif kind < 0.15:
            winding_call(rng, where)
        elif kind < 0.7:
            fn, args, kwargs, outputs, inputs, moderate = module_call(rng)
            before = snapshot(inputs)
            try:
                fn(*args, **kwargs)
                raised = None
            except CLEAN as e:
                raised = e
            for out, intact in outputs:
                if not intact():
                    raise Violation(f"{where}: {fn.__name__} wrote outside an output")
            if not unchanged(before):
                raise Violation(f"{where}: {fn.__name__} changed an input")
            # Any radius: one without a usable weight (0, tiny, huge, not
            # finite) adds nothing rather than NaN.
            if raised is None and moderate:
                for out, _ in outputs:
                    if out.dtype.kind == "f" and not np.isfinite(out).all():
                        raise Violation(f"{where}: {fn.__name__} gave non-finite values "
                                        f"from moderate input")
        else:
            fn, args, kwargs, inputs = quor_call(rng)
            before = snapshot([a for a in inputs if isinstance(a, np.ndarray)])
            try:
                result = fn(*args, **kwargs)
            except CLEAN:
                result = None
            if not unchanged(before):
                raise Violation(f"{where}: quor.{fn.__name__} changed an input")
            # A volume of far coordinates may overflow float64 (1e300 cubed):
            # that infinity is the right rounding of the result.
            overflow = fn is quor.volume and np.abs(np.asarray(args[0], complex)).max(
                initial=0) > 1e100
            if result is not None and not overflow and not np.isfinite(result).all():
                raise Violation(f"{where}: quor.{fn.__name__} returned non-finite values")
    return calls


if __name__ == "__main__":
    import faulthandler
    import warnings
    warnings.simplefilter("ignore")  # casts of hostile values warn; the checks above judge
    # A call that hangs shows where, instead of only timing out.
    faulthandler.dump_traceback_later(float(sys.argv[2]) + 60, exit=True)
    try:
        print("calls", run(int(sys.argv[1]), float(sys.argv[2])))
    except Violation as v:
        print(v)
        sys.exit(1)
