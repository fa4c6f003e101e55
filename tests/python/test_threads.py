"""Threads: results that do not depend on the thread count, the GIL released
while a kernel runs, progress callbacks and Ctrl-C."""
import os
import signal
import threading
import time

import numpy as np
import pytest

import quor
import quor_ext
from conftest import fn


@pytest.fixture(autouse=True)
def default_threads():
    yield
    quor_ext.set_num_threads(0)



def bumpy_mesh(dim, rng):
    """A closed loop or surface, partly outside the domain, in general position."""
    if dim == 2:
        a = np.linspace(0, 2 * np.pi, 301)[:-1]
        r = 0.8 + 0.3 * np.sin(5 * a)
        v = np.stack([0.1 + r * np.cos(a), -0.05 + r * np.sin(a)], 1)
        s = np.stack([np.arange(300), (np.arange(300) + 1) % 300], 1)
        return v, s.astype(np.uint32), (97, 61)
    v, t = quor.box([-0.7, -0.6, -0.5], [0.65, 0.7, 1.2])
    return v + rng.uniform(-0.05, 0.05, v.shape), t, (53, 37, 29)


def big_triangles(count, seed=0):
    """Large random triangles across the cube: many pieces and long columns each."""
    rng = np.random.default_rng(seed)
    v = rng.uniform(-0.9, 0.9, (3 * count, 3))
    return v, np.arange(3 * count, dtype=np.uint32).reshape(count, 3)


def run_all(op, dtype, vertices, simplices, shape, d_vertices, d_occupancy):
    """Output of one closed-form operation in a fresh array."""
    v = vertices.astype(dtype)
    occ = np.zeros(shape, dtype)
    if op == "voxelize_cf":
        fn(op, dtype)(v, simplices, occ)
        return occ
    if op == "voxelize_forward_cf":
        out = np.zeros(shape, dtype)
        fn(op, dtype)(v, simplices, occ, d_vertices.astype(dtype), out)
        return out
    out = np.zeros(vertices.shape, dtype)
    fn(op, dtype)(v, simplices, occ, out, d_occupancy.astype(dtype))
    return out


@pytest.mark.parametrize("dim", [2, 3])
@pytest.mark.parametrize("op", ["voxelize_cf", "voxelize_forward_cf", "voxelize_backward_cf"])
def test_closed_form_is_bit_identical_for_every_thread_count(op, dim, dtype):
    rng = np.random.default_rng(dim)
    vertices, simplices, shape = bumpy_mesh(dim, rng)
    dv = rng.normal(size=vertices.shape)
    docc = rng.normal(size=shape)
    results = []
    for threads in (1, 2, 3, 7):
        quor_ext.set_num_threads(threads)
        results.append(run_all(op, dtype, vertices, simplices, shape, dv, docc))
    assert np.abs(results[0]).max() > 0
    for r in results[1:]:
        np.testing.assert_array_equal(r, results[0])


def run_mc(op, dtype, dim):
    """Output of one Monte Carlo operation or the winding-number query, seeded."""
    rng = np.random.default_rng(3)
    if dim == 2:
        vertices, simplices, shape = bumpy_mesh(2, rng)
    else:
        vertices, simplices = quor.torus()
        shape = (19, 23, 17)
    v = vertices.astype(dtype)
    occ = np.zeros(shape, dtype)
    if op == "winding_number":
        points = rng.uniform(-1.1, 1.1, (20000, dim)).astype(dtype)
        out = np.zeros(len(points), dtype)
        fn(op, dtype)(v, simplices, points, out)
        return out
    if op == "voxelize_mc":
        # Several blocks of samples (over a million samples), and a radius over
        # a cell, so that a splat reaches across the slabs the threads share out.
        occ = np.zeros((331, 293) if dim == 2 else (41, 47, 43), dtype)
        fn(op, dtype)(v, simplices, occ, 16, filter_radius=0.15 if dim == 3 else 0.01, seed=11)
        return occ
    if op == "voxelize_forward_mc":
        out = np.zeros(shape, dtype)
        fn(op, dtype)(v, simplices, occ, rng.normal(size=v.shape).astype(dtype), out, 8,
                      filter_radius=1 / 17, seed=11)
        return out
    out = np.zeros(v.shape, dtype)
    fn(op, dtype)(v, simplices, occ, out, rng.normal(size=shape).astype(dtype), 8,
                  filter_radius=1 / 17, seed=11)
    return out


@pytest.mark.parametrize("dim", [2, 3])
@pytest.mark.parametrize("op", ["voxelize_mc", "voxelize_forward_mc", "voxelize_backward_mc",
                                "winding_number"])
def test_monte_carlo_and_winding_numbers_are_bit_identical_for_every_thread_count(op, dim,
                                                                                  dtype):
    results = []
    for threads in (1, 2, 3, 7):
        quor_ext.set_num_threads(threads)
        results.append(run_mc(op, dtype, dim))
    assert np.abs(results[0]).max() > 0
    for r in results[1:]:
        np.testing.assert_array_equal(r, results[0])


def test_thread_count_setting():
    default = quor_ext.get_num_threads()
    assert default >= 1
    assert quor.get_num_threads() == default
    quor.set_num_threads(3)
    assert quor_ext.get_num_threads() == 3
    quor_ext.set_num_threads(0)
    assert quor.get_num_threads() == default
    with pytest.raises(ValueError, match="num_threads must be 0 .* got -1"):
        quor_ext.set_num_threads(-1)
    with pytest.raises(ValueError):
        quor.set_num_threads(-1)
    for setter in (quor_ext.set_num_threads, quor.set_num_threads):
        setter(2**32 - 1)  # capped as QUOR_NUM_THREADS is
        assert quor.get_num_threads() == 1024
    quor_ext.set_num_threads(0)


def test_idle_threads_beyond_the_count_end():
    # Other libraries of the test run (torch, jax, dask) keep threads of their
    # own: count against the threads there were before.
    tasks = lambda: len(os.listdir("/proc/self/task"))  # noqa: E731
    quor_ext.set_num_threads(2)
    before = tasks()
    quor_ext.set_num_threads(40)
    vertices, simplices = quor.torus(rings=64, sides=32)
    points = np.random.default_rng(0).uniform(-1, 1, (400_000, 3))
    fn("winding_number", np.float64)(vertices, simplices, points, np.zeros(len(points)))
    assert tasks() >= before + 30
    quor_ext.set_num_threads(2)
    deadline = time.monotonic() + 5
    while tasks() > before + 1 and time.monotonic() < deadline:
        time.sleep(0.01)
    # The pool keeps at most one worker for two threads.
    assert tasks() <= before + 1


# Under an address-space limit the system refuses threads partway through the
# pool's start-up: every call must either give the right values or raise, and
# once the count is lowered the calls work again.
THREAD_START_FAILS = """
import os, resource, sys
import numpy as np
import quor, quor_ext
vertices, simplices = quor.torus(rings=64, sides=32)
points = np.random.default_rng(0).uniform(-1, 1, (200_000, 3))
quor_ext.set_num_threads(1)
expected = np.zeros(len(points))
quor_ext.winding_number_f64(vertices, simplices, points, expected)
size = [int(l.split()[1]) for l in open("/proc/self/status") if l.startswith("VmSize")][0]
resource.setrlimit(resource.RLIMIT_AS, (size * 1024 + (int(sys.argv[1]) << 20),
                                        resource.RLIM_INFINITY))
quor_ext.set_num_threads(200)
for threads in (200, 200, 200, 2, 2):
    quor_ext.set_num_threads(threads)
    out = np.zeros(len(points))
    try:
        quor_ext.winding_number_f64(vertices, simplices, points, out)
    except (RuntimeError, MemoryError) as e:
        print("raised", e)
        continue
    print("threads", len(os.listdir("/proc/self/task")), "equal", np.array_equal(out, expected))
"""


@pytest.mark.parametrize("headroom_mb", [300, 600])
def test_a_refused_thread_start_leaves_the_pool_usable(headroom_mb):
    import subprocess
    import sys
    run = subprocess.run([sys.executable, "-c", THREAD_START_FAILS, str(headroom_mb)],
                         capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stdout + run.stderr[-2000:]  # a crash is a signal
    lines = run.stdout.splitlines()
    assert len(lines) == 5, run.stdout
    assert all(line.startswith("raised") or line.endswith("equal True") for line in lines)
    assert lines[-1].endswith("equal True")


@pytest.mark.parametrize("env, expected", [("3", 3), ("1", 1), ("zero", None), ("0", None)])
def test_environment_sets_the_default(env, expected):
    import subprocess
    import sys
    code = "import quor_ext, os; print(quor_ext.get_num_threads(), len(os.sched_getaffinity(0)))"
    out = subprocess.run([sys.executable, "-c", code], env={**os.environ, "QUOR_NUM_THREADS": env},
                         capture_output=True, text=True, check=True).stdout.split()
    got, cores = int(out[0]), int(out[1])
    assert got == (expected if expected is not None else cores)


def test_two_python_threads_give_the_serial_results():
    rng = np.random.default_rng(5)
    vertices, simplices, shape = bumpy_mesh(3, rng)
    v2, s2, shape2 = bumpy_mesh(2, rng)
    serial = [run_all("voxelize_cf", np.float64, vertices, simplices, shape, None, None),
              run_all("voxelize_cf", np.float32, v2, s2, shape2, None, None)]
    results = [None, None]
    errors = []

    def work(i):
        try:
            for _ in range(20):
                r = (run_all("voxelize_cf", np.float64, vertices, simplices, shape, None, None)
                     if i == 0 else run_all("voxelize_cf", np.float32, v2, s2, shape2, None, None))
                np.testing.assert_array_equal(r, serial[i])
            results[i] = r
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors
    np.testing.assert_array_equal(results[0], serial[0])
    np.testing.assert_array_equal(results[1], serial[1])


def test_other_python_threads_run_while_a_kernel_runs():
    """A counting thread advances during one long kernel call only if the call
    has released the GIL."""
    vertices, simplices = big_triangles(150)
    stop = threading.Event()
    count = [0]

    def counter():
        while not stop.is_set():
            count[0] += 1

    t = threading.Thread(target=counter)
    t.start()
    # On one thread, so that a machine with many cores does not finish the
    # largest grid too quickly to tell.
    quor_ext.set_num_threads(1)
    try:
        for n in (96, 160, 256):  # a grid large enough for one call to last a while
            grid = np.zeros((n, n, n))
            time.sleep(0.05)
            start = time.perf_counter()
            before = count[0]
            fn("voxelize_cf", np.float64)(vertices, simplices, grid)
            during = count[0] - before
            elapsed = time.perf_counter() - start
            if elapsed > 0.05:
                break
    finally:
        quor_ext.set_num_threads(0)
        stop.set()
        t.join()
    assert elapsed > 0.05, "the kernel was too quick to tell"
    assert during > 1000


def test_progress_is_reported_in_order_and_ends_at_one(dtype):
    vertices, simplices = big_triangles(60)
    seen = []
    fn("voxelize_cf", dtype)(vertices.astype(dtype), simplices, np.zeros((64, 64, 64), dtype),
                             progress=seen.append)
    assert seen and seen[-1] == 1.0
    assert all(0 <= p <= 1 for p in seen)
    assert seen == sorted(seen)


def test_an_error_in_the_progress_callback_ends_the_call():
    vertices, simplices = big_triangles(400)
    grid = np.zeros((96, 96, 96))

    def fail(fraction):
        raise RuntimeError("stop here")

    start = time.perf_counter()
    with pytest.raises(RuntimeError, match="stop here"):
        fn("voxelize_cf", np.float64)(vertices, simplices, grid, progress=fail)
    assert time.perf_counter() - start < 5


@pytest.mark.parametrize("threads", [1, 2])
def test_ctrl_c_ends_a_long_kernel(threads):
    """SIGINT during a call that would take many seconds raises KeyboardInterrupt
    soon after; the output holds partial sums."""
    quor_ext.set_num_threads(threads)
    vertices, simplices = big_triangles(20000)
    grid = np.zeros((128, 128, 128))
    timer = threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT))
    start = time.perf_counter()
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            fn("voxelize_cf", np.float64)(vertices, simplices, grid)
    finally:
        timer.cancel()
    elapsed = time.perf_counter() - start
    assert elapsed < 3.0  # under a second on an idle machine
    assert np.abs(grid).max() > 0


def jittered_soup(rings=274, sides=137, seed=0):
    """A closed torus of about 75,000 triangles as a soup: each triangle with
    vertices of its own, moved by up to 1e-4, so that every edge is a boundary
    edge and a winding number costs about a term per triangle."""
    v, t = quor.torus(rings=rings, sides=sides)
    corners = v[t].reshape(-1, 3)
    corners += np.random.default_rng(seed).uniform(-1e-4, 1e-4, corners.shape)
    return corners, np.arange(len(corners), dtype=np.uint32).reshape(-1, 3)


@pytest.mark.parametrize("threads", [1, 2])
@pytest.mark.parametrize("call", ["winding_number", "voxelize_mc"])
def test_ctrl_c_ends_a_call_on_a_soup(call, threads):
    """Checks come after a bounded amount of work, not a count of points or
    samples (which on a soup took tens of seconds)."""
    quor_ext.set_num_threads(threads)
    vertices, simplices = jittered_soup()
    if call == "winding_number":  # minutes to finish
        points = np.random.default_rng(1).uniform(-1, 1, (40_000, 3))
        args = (vertices, simplices, points, np.zeros(len(points)))
        kwargs = {}
    else:
        args = (vertices, simplices, np.zeros((64, 64, 64)), 16, 0, 1 / 64)
        kwargs = {"seed": 1}
    timer = threading.Timer(0.5, os.kill, (os.getpid(), signal.SIGINT))
    start = time.perf_counter()
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            fn(call, np.float64)(*args, **kwargs)
    finally:
        timer.cancel()
    assert time.perf_counter() - start < 0.5 + 2.0  # well under a second when idle


def test_ctrl_c_ends_a_batch_whose_items_run_at_once():
    """Items of a batch run on Python threads, where signals are not seen: the
    interrupt still ends the running items' kernels and starts no other."""
    quor_ext.set_num_threads(2)
    vertices, simplices = big_triangles(300)  # an open soup: seconds per item
    batch = np.stack([vertices, vertices * 0.9, vertices * 0.8, vertices * 0.7])
    timer = threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT))
    start = time.perf_counter()
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            quor.voxelize(batch, simplices, 48, "mc", seed=1)
    finally:
        timer.cancel()
    assert time.perf_counter() - start < 3.0  # one item alone takes several seconds


def test_progress_bar_waits_for_its_delay():
    import io
    from quor._core import progress_bar
    quiet, shown = io.StringIO(), io.StringIO()
    bar = progress_bar("quick", delay=60, file=quiet)
    for f in (0.0, 0.5, 1.0):
        bar(f)
    assert quiet.getvalue() == ""
    bar = progress_bar("slow", delay=0, file=shown)
    for f in (0.25, 0.5, 1.0):
        bar(f)
    assert "slow" in shown.getvalue() and "100%" in shown.getvalue()
