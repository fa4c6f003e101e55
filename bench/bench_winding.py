"""Winding numbers: the query winding_number_f64 on 1,000,000 random points in
[-1, 1]^3 for an 81,920-triangle icosphere and for the open hemisphere of half
its triangles, in points per second (one thread and all), with libigl's exact and
approximate winding numbers and Open3D's ray-parity occupancy beside them when
those are installed (optional peers, never dependencies: `pip install libigl
open3d`; Open3D also needs the system's libusb); the peak memory of
building the hierarchy per triangle; and voxelize_mc_f32 on the 81,920-triangle
icosphere and on the open hemisphere at 128^3 with 16 samples per voxel
(bench_mc has the smaller cases)."""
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


def main():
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
