"""Threads: every kernel family with 1 and 2 threads and the speedup (best wall
time per call), exact 3D at 256^3 against one zero-fill pass over the same grid,
and the overhead of quor.voxelize over the raw module call. On a shared machine
the figures move with the load: repeat them."""
import pathlib
import sys
import time

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import quor  # noqa: E402
import quor_ext  # noqa: E402
from meshes import circle, flower, icosphere  # noqa: E402
from timing import time_call  # noqa: E402

THREADS = (1, 2)


def per_thread_count(fn, min_time=0.5, min_repeats=5):
    """Best wall time per call and mean CPU time per call for each thread count.
    The thread counts take turns, call by call, so that a passing slowdown of
    the machine falls on both rather than on one."""
    best = {n: float("inf") for n in THREADS}
    cpu = {n: 0.0 for n in THREADS}
    total, repeats = 0.0, 0
    for n in THREADS:  # warm-up
        quor_ext.set_num_threads(n)
        fn()
    while total < min_time * len(THREADS) or repeats < min_repeats:
        for n in THREADS:
            quor_ext.set_num_threads(n)
            start, start_cpu = time.perf_counter(), time.process_time()
            fn()
            elapsed = time.perf_counter() - start
            cpu[n] += time.process_time() - start_cpu
            best[n] = min(best[n], elapsed)
            total += elapsed
        repeats += 1
    quor_ext.set_num_threads(0)
    return [(best[n], cpu[n] / repeats) for n in THREADS]


def row(family, case, fn, min_time=0.5):
    (w1, c1), (w2, c2) = per_thread_count(fn, min_time)
    print(f"{family:>10} {case:>34} {w1 * 1e3:9.2f} {w2 * 1e3:9.2f} {w1 / w2:8.2f} "
          f"{c1 * 1e3:9.1f} {c2 * 1e3:9.1f}", flush=True)
    return w1, w2


def kernel_families():
    print(f"{'family':>10} {'case':>34} {'1 thr ms':>9} {'2 thr ms':>9} {'speedup':>8} "
          f"{'cpu1 ms':>9} {'cpu2 ms':>9}")
    rng = np.random.default_rng(0)

    v, s = circle(4096, radius=0.8)
    occ = np.zeros((1024, 1024))
    dv, docc, out_v = np.ones_like(v), np.ones((1024, 1024)), np.zeros_like(v)
    row("cf2d", "4096 segments 1024^2 primal", lambda: quor_ext.voxelize_cf_f64(v, s, occ))
    row("cf2d", "4096 segments 1024^2 forward",
        lambda: quor_ext.voxelize_forward_cf_f64(v, s, occ, dv, docc))
    row("cf2d", "4096 segments 1024^2 backward",
        lambda: quor_ext.voxelize_backward_cf_f64(v, s, occ, out_v, docc))

    grid = np.zeros((256,) * 3)
    d_grid = rng.normal(size=(256,) * 3)
    for sub in (3, 6):
        v, t = icosphere(sub, radius=0.8)
        row("cf3d", f"{len(t)} triangles 256^3 primal",
            lambda: quor_ext.voxelize_cf_f64(v, t, grid))
    dv = rng.normal(size=v.shape)
    out_v = np.zeros_like(v)
    row("cf3d", f"{len(t)} triangles 256^3 forward",
        lambda: quor_ext.voxelize_forward_cf_f64(v, t, grid, dv, d_grid))
    row("cf3d", f"{len(t)} triangles 256^3 backward",
        lambda: quor_ext.voxelize_backward_cf_f64(v, t, grid, out_v, d_grid))
    d_grid = None  # the rows above have run; free the grid

    for name, (v, s), shape in (("256 segments 128^2", flower(), (128, 128)),
                                ("1280 triangles 64^3", icosphere(3, radius=0.7), (64,) * 3),
                                ("81920 triangles 256^3", icosphere(6, radius=0.7), (256,) * 3)):
        v = v.astype(np.float32)
        g = np.zeros(shape, np.float32)
        dv = rng.normal(size=v.shape).astype(np.float32)
        dg = rng.normal(size=shape).astype(np.float32)
        out_v = np.zeros_like(v)
        radius = 1.0 / shape[0]
        if shape[0] < 256:
            row("mc", f"{name} primal 16/cell",
                lambda: quor_ext.voxelize_mc_f32(v, s, g, 16, filter_radius=radius), min_time=0.2)
        else:  # 16 samples in each of 256^3 cells take minutes: the primal at 128^3
            g_mc = np.zeros((128,) * 3, np.float32)
            row("mc", f"{len(s)} triangles 128^3 primal 16/cell",
                lambda: quor_ext.voxelize_mc_f32(v, s, g_mc, 16, filter_radius=1 / 128))
        row("mc deriv", f"{name} forward 16/simplex",
            lambda: quor_ext.voxelize_forward_mc_f32(v, s, g, dv, dg, 16, filter_radius=radius))
        row("mc deriv", f"{name} backward 16/simplex",
            lambda: quor_ext.voxelize_backward_mc_f32(v, s, g, out_v, dg, 16,
                                                      filter_radius=radius))


def zero_fill():
    print("\nexact 3D at 256^3 (float64) against one zero-fill pass (grid.fill(0)), all threads")
    grid = np.zeros((256,) * 3)
    fill = time_call(lambda: grid.fill(0.0))
    print(f"{'zero fill':>28} {fill * 1e3:9.2f} ms")
    for sub in (3, 6):
        v, t = icosphere(sub, radius=0.8)
        exact = time_call(lambda: quor_ext.voxelize_cf_f64(v, t, grid))
        print(f"{f'{len(t)} triangles':>28} {exact * 1e3:9.2f} ms  {exact / fill:6.1f} x fill")


def overhead():
    print("\nquor.voxelize against the raw module call (np.zeros + voxelize_cf), float64, "
          "all threads")
    print(f"{'grid':>8} {'raw ms':>9} {'quor ms':>9} {'ratio':>7}")
    v, t = icosphere(6, radius=0.8)
    for n in (64, 128, 256):
        def raw():
            grid = np.zeros((n,) * 3)
            quor_ext.voxelize_cf_f64(v, t, grid)
            return grid
        t_raw = time_call(raw)
        t_quor = time_call(lambda: quor.voxelize(v, t, n))
        print(f"{n:>7}^3 {t_raw * 1e3:9.2f} {t_quor * 1e3:9.2f} {t_quor / t_raw:7.3f}",
              flush=True)


def main():
    print(f"cores this process may use: {quor_ext.get_num_threads()}")
    kernel_families()
    zero_fill()
    overhead()


if __name__ == "__main__":
    main()
