"""Monte Carlo derivatives: time per call of the forward and backward kernels,
2D and 3D, float32 and float64, with 16 samples per simplex and a filter
radius of one cell."""
import math
import pathlib
import sys

import numpy as np

import quor_ext

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from timing import time_call  # noqa: E402

SAMPLES_PER_SIMPLEX = 16


def polygon(n=256, radius=0.8):
    """A counter-clockwise regular polygon of n segments."""
    angles = 2 * math.pi * np.arange(n) / n
    vertices = np.stack([radius * np.cos(angles), radius * np.sin(angles)], 1)
    i = np.arange(n, dtype=np.uint32)
    return vertices, np.stack([i, (i + 1) % n], 1).astype(np.uint32)


def icosphere(levels=3, radius=0.8):
    """An icosahedron subdivided `levels` times (20 * 4^levels outward triangles)."""
    t = (1 + math.sqrt(5)) / 2
    vertices = [[-1, t, 0], [1, t, 0], [-1, -t, 0], [1, -t, 0], [0, -1, t], [0, 1, t],
                [0, -1, -t], [0, 1, -t], [t, 0, -1], [t, 0, 1], [-t, 0, -1], [-t, 0, 1]]
    faces = [(0, 11, 5), (0, 5, 1), (0, 1, 7), (0, 7, 10), (0, 10, 11), (1, 5, 9), (5, 11, 4),
             (11, 10, 2), (10, 7, 6), (7, 1, 8), (3, 9, 4), (3, 4, 2), (3, 2, 6), (3, 6, 8),
             (3, 8, 9), (4, 9, 5), (2, 4, 11), (6, 2, 10), (8, 6, 7), (9, 8, 1)]
    vertices = [np.array(v, float) / np.linalg.norm(v) for v in vertices]
    for _ in range(levels):
        midpoints = {}

        def midpoint(a, b):
            key = (min(a, b), max(a, b))
            if key not in midpoints:
                m = vertices[a] + vertices[b]
                vertices.append(m / np.linalg.norm(m))
                midpoints[key] = len(vertices) - 1
            return midpoints[key]

        refined = []
        for a, b, c in faces:
            ab, bc, ca = midpoint(a, b), midpoint(b, c), midpoint(c, a)
            refined += [(a, ab, ca), (b, bc, ab), (c, ca, bc), (ab, bc, ca)]
        faces = refined
    return radius * np.array(vertices), np.array(faces, np.uint32)


def cases():
    vertices, segments = polygon()
    yield "2D 256 segments, 128x128", vertices, segments, (128, 128)
    vertices, triangles = icosphere()
    yield f"3D {len(triangles)} triangles, 64^3", vertices, triangles, (64, 64, 64)


def main():
    rng = np.random.default_rng(0)
    for name, vertices, simplices, shape in cases():
        radius = 2.0 / shape[0]
        for dtype, suffix in ((np.float32, "f32"), (np.float64, "f64")):
            v = vertices.astype(dtype)
            occupancy = np.zeros(shape, dtype)
            d_vertices = rng.normal(size=vertices.shape).astype(dtype)
            d_occupancy = rng.normal(size=shape).astype(dtype)
            forward = getattr(quor_ext, "voxelize_forward_mc_" + suffix)
            backward = getattr(quor_ext, "voxelize_backward_mc_" + suffix)
            out_grid = np.zeros(shape, dtype)
            out_vertices = np.zeros(vertices.shape, dtype)
            t_forward = time_call(lambda: forward(v, simplices, occupancy, d_vertices, out_grid,
                                                  SAMPLES_PER_SIMPLEX, filter_radius=radius))
            t_backward = time_call(lambda: backward(v, simplices, occupancy, out_vertices,
                                                    d_occupancy, SAMPLES_PER_SIMPLEX,
                                                    filter_radius=radius))
            print(f"{name} {suffix}: forward {t_forward * 1e3:.3f} ms, "
                  f"backward {t_backward * 1e3:.3f} ms per call")


if __name__ == "__main__":
    main()
