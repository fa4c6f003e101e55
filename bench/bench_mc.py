"""Monte Carlo voxelization: voxelize_mc_f32 with the default sampling flags on a
256-segment polygon (128 x 128, 16 samples per voxel) and a 1280-triangle
icosphere (64^3, 16 samples per voxel). These cases stay fixed: later work on
speed is measured against them."""
import numpy as np

import quor_ext
from meshes import flower, icosphere
from timing import time_call


def evaluated_samples(vertices, simplices, shape, num_samples, radius):
    """Samples the adaptive schedule evaluates: num_samples in every cell that a
    simplex's bounding box grown by the radius overlaps, one elsewhere."""
    dims = len(shape)
    counts = np.array(shape[::-1])  # x, y[, z]
    size = 2.0 / counts
    marked = np.zeros(shape[::-1], bool)  # indexed x, y[, z]
    corners = vertices[simplices].astype(np.float64)
    lo = np.floor((corners.min(axis=1) - radius + 1) / size).astype(int)
    hi = np.floor((corners.max(axis=1) + radius + 1) / size).astype(int)
    for a, b in zip(lo, hi):
        marked[tuple(slice(max(0, a[d]), min(counts[d], b[d] + 1)) for d in range(dims))] = True
    m = int(marked.sum())
    return m * num_samples + (marked.size - m)


def report(name, vertices, simplices, shape, num_samples, radius, min_repeats):
    grid = np.zeros(shape, np.float32)

    def call():
        quor_ext.voxelize_mc_f32(vertices, simplices, grid, num_samples, filter_radius=radius)

    seconds = time_call(call, min_time=0.5, min_repeats=min_repeats)
    samples = evaluated_samples(vertices, simplices, shape, num_samples, radius)
    rate = samples * len(simplices) / seconds
    print(f"{name}: {len(simplices)} simplices, grid {'x'.join(map(str, shape))}, "
          f"N={num_samples}: {seconds * 1e3:.1f} ms per call, {samples} samples, "
          f"{rate / 1e6:.1f} M samples*simplices/s")


def main():
    vertices, segments = flower()
    vertices = vertices.astype(np.float32)
    report("voxelize_mc_f32 2D", vertices, segments, (128, 128), 16, 1 / 128, 3)
    vertices, triangles = icosphere(3, radius=0.7)
    vertices = vertices.astype(np.float32)
    report("voxelize_mc_f32 3D", vertices, triangles, (64, 64, 64), 16, 1 / 64, 1)


if __name__ == "__main__":
    main()
