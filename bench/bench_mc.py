"""Monte Carlo voxelization: voxelize_mc_f32 with the default sampling flags on a
256-segment polygon (128 x 128, 16 samples per voxel) and a 1280-triangle
icosphere (64^3, 16 samples per voxel). These cases stay fixed: later work on
speed is measured against them."""
import numpy as np

import quor_ext
from timing import time_call


def flower(num_vertices=256):
    """A counter-clockwise closed curve with five petals, as segments."""
    angles = np.arange(num_vertices) * 2 * np.pi / num_vertices
    radii = 0.6 + 0.2 * np.cos(5 * angles)
    vertices = np.stack([radii * np.cos(angles), radii * np.sin(angles)], axis=1)
    i = np.arange(num_vertices, dtype=np.uint32)
    return vertices.astype(np.float32), np.stack([i, (i + 1) % num_vertices], 1).astype(np.uint32)


def icosphere(subdivisions=3, radius=0.7):
    """Icosahedron subdivided `subdivisions` times (20 * 4^s triangles), outward."""
    t = (1 + 5 ** 0.5) / 2
    v = [(-1, t, 0), (1, t, 0), (-1, -t, 0), (1, -t, 0), (0, -1, t), (0, 1, t), (0, -1, -t),
         (0, 1, -t), (t, 0, -1), (t, 0, 1), (-t, 0, -1), (-t, 0, 1)]
    vertices = [np.array(p, float) / np.linalg.norm(p) for p in v]
    faces = [(0, 11, 5), (0, 5, 1), (0, 1, 7), (0, 7, 10), (0, 10, 11), (1, 5, 9), (5, 11, 4),
             (11, 10, 2), (10, 7, 6), (7, 1, 8), (3, 9, 4), (3, 4, 2), (3, 2, 6), (3, 6, 8),
             (3, 8, 9), (4, 9, 5), (2, 4, 11), (6, 2, 10), (8, 6, 7), (9, 8, 1)]
    for _ in range(subdivisions):
        middle = {}

        def midpoint(a, b):
            key = (min(a, b), max(a, b))
            if key not in middle:
                p = vertices[a] + vertices[b]
                vertices.append(p / np.linalg.norm(p))
                middle[key] = len(vertices) - 1
            return middle[key]

        refined = []
        for a, b, c in faces:
            ab, bc, ca = midpoint(a, b), midpoint(b, c), midpoint(c, a)
            refined += [(a, ab, ca), (b, bc, ab), (c, ca, bc), (ab, bc, ca)]
        faces = refined
    return (np.array(vertices) * radius).astype(np.float32), np.array(faces, np.uint32)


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
    report("voxelize_mc_f32 2D", vertices, segments, (128, 128), 16, 1 / 128, 3)
    vertices, triangles = icosphere()
    report("voxelize_mc_f32 3D", vertices, triangles, (64, 64, 64), 16, 1 / 64, 1)


if __name__ == "__main__":
    main()
