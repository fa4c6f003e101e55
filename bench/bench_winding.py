"""Winding numbers: the query winding_number_f64 on 1,000,000 random points in
[-1, 1]^3 for an 81,920-triangle icosphere and for the open hemisphere of half
its triangles, in points per second (one thread and all), with libigl's exact and
approximate winding numbers and Open3D's ray-parity occupancy beside them when
those are installed (optional peers, never dependencies: `pip install libigl
open3d`; Open3D also needs the system's libusb); the peak memory of
building the hierarchy per triangle; and voxelize_mc_f32 on the 81,920-triangle
icosphere and on the open hemisphere at 128^3 with 16 samples per voxel
(bench_mc has the smaller cases).

Messy meshes (messy()): a 50k-100k-triangle scan (the bunny of Debian's
libcgal-demo data, found through QUOR_BENCH_SCAN or the usual places; skipped
when there is none) closed, as a jittered soup and with every second face
flipped, and the 81,920-triangle icosphere: winding_number_f64 at tolerance 0,
1e-6 and 1e-3 on 2 threads in M points/s (on 1,000,000 random points in
[-1, 1]^3, or on fewer where that would take more than about a minute, as
printed), beside the exact plain sum on 10,000 points and libigl's
fast_winding_number (its tree build included); the
largest error on 10,000 points against the exact plain sum (libigl's
winding_number when installed) beside the tolerance; how far the soup's and
the flipped scan's winding numbers lie from the closed scan's on those points
(what the tolerance must resolve); and voxelize_mc_f32 at
64^3, N=16 on the closed scan and on its soup (a smaller grid for the soup where
64^3 would take more than a few minutes, as printed). Then the same query and
Monte Carlo figures for OPEN_MESHES, meshes of the same data with holes or
faces pointing different ways, where they lie beside the scan."""
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

import quor_ext
from bench_mc import report as report_mc
from meshes import icosphere

NUM_POINTS = 1_000_000


def rate(fn, num_points, repeats=2):
    """Best points per second of fn() over `repeats` calls (no warm-up: the
    calls are long)."""
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return num_points / best


def peers(vertices, triangles, points):
    """(name, function) for every optional peer that imports."""
    found = []
    try:
        import igl
        faces = triangles.astype(np.int64)
        found.append(("libigl winding_number (exact)",
                      lambda: igl.winding_number(vertices, faces, points)))
        found.append(("libigl fast_winding_number (approximate)",
                      lambda: igl.fast_winding_number(vertices, faces, points)))
    except ImportError:
        pass
    try:
        import open3d as o3d
        scene = o3d.t.geometry.RaycastingScene()
        scene.add_triangles(o3d.core.Tensor(vertices.astype(np.float32)),
                            o3d.core.Tensor(triangles.astype(np.uint32)))
        query = o3d.core.Tensor(points.astype(np.float32))
        found.append(("Open3D compute_occupancy (ray parity)",
                      lambda: scene.compute_occupancy(query)))
    except (ImportError, OSError):
        pass
    return found


def query(name, vertices, triangles, points):
    out = np.zeros(len(points))

    def call():
        out[:] = 0
        quor_ext.winding_number_f64(vertices, triangles, points, out)

    print(f"{name}: {len(triangles)} triangles, {len(points)} points")
    cores = len(os.sched_getaffinity(0))
    for threads in (1, cores):
        quor_ext.set_num_threads(threads)
        ours = rate(call, len(points), repeats=1 if len(triangles) < 60000 else 2)
        print(f"  quor winding_number_f64 (exact, {threads} thread{'s' * (threads > 1)}): "
              f"{ours / 1e6:.3f} M points/s")
    quor_ext.set_num_threads(0)
    for peer, fn in peers(vertices, triangles, points):
        theirs = rate(fn, len(points), repeats=1)
        print(f"  {peer} ({len(os.sched_getaffinity(0))} CPUs): {theirs / 1e6:.3f} M points/s"
              f" (quor / peer: {ours / theirs:.2f})")


def peak_memory_per_triangle(vertices, triangles, dtype, tmp):
    """Peak resident memory that one query call adds, per triangle, measured in a
    fresh process that only loads the mesh (Linux: the peak is restarted just
    before the call): the hierarchy and its build's temporaries."""
    np.save(os.path.join(tmp, "v.npy"), vertices.astype(dtype))
    np.save(os.path.join(tmp, "t.npy"), triangles)
    code = f"""
import numpy as np
import quor_ext
v, t = np.load({os.path.join(tmp, "v.npy")!r}), np.load({os.path.join(tmp, "t.npy")!r})
p, out = np.zeros((1, 3), v.dtype), np.zeros(1, v.dtype)
fn = quor_ext.winding_number_{'f32' if dtype == np.float32 else 'f64'}
fn(v[:4], np.array([[0, 1, 2]], np.uint32), p, out)  # load everything first
def status(field):
    for line in open("/proc/self/status"):
        if line.startswith(field):
            return int(line.split()[1]) * 1024
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")  # restarts the peak (VmHWM) at the current resident size
before = status("VmRSS")
fn(v, t, p, out)
print(status("VmHWM") - before)
"""
    grown = subprocess.run([sys.executable, "-c", code], check=True, capture_output=True,
                           text=True).stdout
    return int(grown) / len(triangles)


SCAN_PLACES = ("/usr/share/doc/libcgal-demo/examples/data/meshes/bunny00.off",
               "/work/meshes/data/data/meshes/bunny00.off")


# Meshes of the same data as the bunny with holes or faces pointing different
# ways, whose boundaries the closing strips handle: a scan with 143 holes, a
# shape with its faces' orientations shuffled, and two CAD-like parts.
OPEN_MESHES = ("elephant-with-holes.off", "blobby-shuffled.off", "boeing.off", "b9_mesh.off")


def fitted(path):
    """A mesh file as float64 vertices fitted into [-0.9, 0.9]^3, and triangles."""
    import quor
    v, t = quor.load_mesh(path)
    v = np.asarray(v, np.float64)
    lo, hi = v.min(axis=0), v.max(axis=0)
    return (v - (lo + hi) / 2) * (1.8 / (hi - lo).max()), np.asarray(t, np.uint32)


def scan_path():
    for path in (os.environ.get("QUOR_BENCH_SCAN"),) + SCAN_PLACES:
        if path and os.path.exists(path):
            return path
    return None


def scan():
    """The scan as float64 vertices fitted into [-0.9, 0.9]^3, or None."""
    path = scan_path()
    return None if path is None else fitted(path)


def has_igl():
    try:
        import igl  # noqa: F401
        return True
    except ImportError:
        return False


def exact_values(vertices, triangles, points):
    """The plain sum in float64: libigl's exact winding number, else quor's
    at tolerance 0 (exact up to rounding too)."""
    try:
        import igl
        return igl.winding_number(vertices, triangles.astype(np.int64), points)
    except ImportError:
        out = np.zeros(len(points))
        quor_ext.winding_number_f64(vertices, triangles, points, out)
        return out


def messy_query(name, vertices, triangles, points, check):
    print(f"{name}: {len(triangles)} triangles")
    quor_ext.set_num_threads(2)
    start = time.perf_counter()
    reference = exact_values(vertices, triangles, check)
    plain = len(check) / (time.perf_counter() - start)
    print(f"  exact plain sum ({'libigl winding_number' if has_igl() else 'quor at tolerance 0'}, "
          f"{len(check)} points): {plain:.0f} points/s")
    rates = {}
    for tolerance in (0.0, 1e-6, 1e-3):
        def call(p):
            out = np.zeros(len(p))
            quor_ext.winding_number_f64(vertices, triangles, p, out, tolerance=tolerance)
            return out

        start = time.perf_counter()
        call(check[:1])
        build = time.perf_counter() - start  # the hierarchy's, once per call
        start = time.perf_counter()
        values = call(check)
        seconds = time.perf_counter() - start
        # On a million points where that takes at most about a minute.
        if build + (seconds - build) * len(points) / len(check) < 60:
            count = len(points)
            ours = rate(lambda: call(points), count, repeats=1)
        else:
            count, ours = len(check), len(check) / seconds  # (the build included)
        error = np.abs(values - reference).max()
        rates[tolerance] = ours
        print(f"  quor tolerance {tolerance:g} (2 threads, {count} points): "
              f"{ours / 1e6:.4f} M points/s ({ours:.0f}/s); "
              f"max error on {len(check)} points {error:.2e} "
              f"(bound {tolerance:g} + rounding)")
    try:
        import igl
        faces = triangles.astype(np.int64)
        theirs = rate(lambda: igl.fast_winding_number(vertices, faces, points), len(points),
                      repeats=1)
        error = np.abs(igl.fast_winding_number(vertices, faces, check) - reference).max()
        print(f"  libigl fast_winding_number ({len(os.sched_getaffinity(0))} CPUs, "
              f"{len(points)} points): {theirs / 1e6:.4f} M points/s ({theirs:.0f}/s); "
              f"max error {error:.2e} "
              f"(quor / libigl at 0, 1e-6, 1e-3: "
              f"{', '.join(f'{r / theirs:.3f}' for r in rates.values())})")
    except ImportError:
        pass
    quor_ext.set_num_threads(0)
    return reference


def messy_mc(name, vertices, triangles, budget=240):
    """voxelize_mc_f32 at 64^3, N=16, or on the largest smaller grid that
    probes at 8^3 and 16^3 say fits about `budget` seconds (the time per cell
    from their difference, so that the hierarchy's build, which both pay,
    counts once)."""
    quor_ext.set_num_threads(2)
    v = vertices.astype(np.float32)
    side = 64
    seconds = {}
    for n in (8, 16):
        probe = np.zeros((n, n, n), np.float32)
        start = time.perf_counter()
        quor_ext.voxelize_mc_f32(v, triangles, probe, 16, filter_radius=1 / n, seed=1)
        seconds[n] = time.perf_counter() - start
    build = max(0.0, seconds[8] - (seconds[16] - seconds[8]) / 7)
    per_cell = max(seconds[16] - seconds[8], 0.0) / (16**3 - 8**3)
    while side > 8 and build + per_cell * side**3 > budget:
        side //= 2
    grid = np.zeros((side,) * 3, np.float32)
    start = time.perf_counter()
    quor_ext.voxelize_mc_f32(v, triangles, grid, 16, filter_radius=1 / side, seed=1)
    seconds = time.perf_counter() - start
    print(f"voxelize_mc_f32 3D, {name}: {len(triangles)} triangles, grid {side}^3, N=16, "
          f"winding_tolerance 1e-6 (default), 2 threads: {seconds:.2f} s"
          + ("" if side == 64 else f" (64^3 would take about {seconds * (64 / side)**3:.0f} s)"))
    quor_ext.set_num_threads(0)


def messy():
    rng = np.random.default_rng(0)
    points = rng.uniform(-1, 1, (NUM_POINTS, 3))
    check = points[:10000]
    found = scan()
    cases = []
    if found is None:
        print("no scan found (set QUOR_BENCH_SCAN to a 50k-100k-triangle mesh)")
    else:
        v, t = found
        soup_v = v[t].reshape(-1, 3) + rng.uniform(-1e-4, 1e-4, (3 * len(t), 3))
        soup_t = np.arange(3 * len(t), dtype=np.uint32).reshape(-1, 3)
        flipped = t.copy()
        flipped[::2] = flipped[::2, ::-1]
        cases = [("scan, closed", v, t), ("scan, jittered soup", soup_v, soup_t),
                 ("scan, every second face flipped", v, flipped)]
    cases.append(("icosphere, closed", *icosphere(6, radius=0.7)))
    exact = [messy_query(name, v, t, points, check) for name, v, t in cases]
    if found is not None:
        # What a tolerance must resolve: the messy scans' winding numbers are
        # not the closed scan's (the soup's cracks have a field of their own),
        # so neither can be answered by the closed scan's ray count.
        for (name, _, _), values in zip(cases[1:3], exact[1:3]):
            apart = np.abs(values - exact[0])
            print(f"{name}: |its winding number - the closed scan's| on {len(check)} "
                  f"points: median {np.median(apart):.2e}, largest {apart.max():.2e}")
        messy_mc("scan, closed", *cases[0][1:])
        messy_mc("scan, jittered soup", *cases[1][1:])
        folder = os.path.dirname(scan_path())
        for name in OPEN_MESHES:
            path = os.path.join(folder, name)
            if not os.path.exists(path):
                print(f"{name}: not beside the scan")
                continue
            v, t = fitted(path)
            messy_query(name, v, t, points, check)
            messy_mc(name, v, t)


def main():
    messy()
    vertices, triangles = icosphere(6, radius=0.7)
    hemisphere = np.ascontiguousarray(triangles[vertices[triangles].mean(axis=1)[:, 2] > 0])
    points = np.random.default_rng(0).uniform(-1, 1, (NUM_POINTS, 3))
    query("closed icosphere", vertices, triangles, points)
    query("open hemisphere", vertices, hemisphere, points)
    with tempfile.TemporaryDirectory() as tmp:
        for name, t in (("icosphere", triangles), ("hemisphere", hemisphere)):
            for dtype in (np.float32, np.float64):
                per = peak_memory_per_triangle(vertices, t, dtype, tmp)
                print(f"hierarchy, {name} of {len(t)} triangles, {np.dtype(dtype).name}: "
                      f"peak memory of the build {per:.0f} bytes per triangle")
    for name, t in (("icosphere", triangles), ("open hemisphere", hemisphere)):
        report_mc(f"voxelize_mc_f32 3D, {name}", vertices.astype(np.float32), t, (128, 128, 128),
                  16, 1 / 128, 1)


if __name__ == "__main__":
    main()
