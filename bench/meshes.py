"""The fixed meshes of the benchmarks (float64 vertices, uint32 simplices)."""
import numpy as np


def loop(vertices):
    """Segments closing the loop through `vertices` in order."""
    i = np.arange(len(vertices), dtype=np.uint32)
    return np.stack([i, (i + 1) % len(vertices)], axis=1).astype(np.uint32)


def circle(n, radius=0.8):
    """A counter-clockwise regular polygon of n segments."""
    angles = 2 * np.pi * np.arange(n) / n
    vertices = radius * np.stack([np.cos(angles), np.sin(angles)], axis=1)
    return vertices, loop(vertices)


def flower(n=256):
    """A counter-clockwise closed curve with five petals, n segments."""
    angles = np.arange(n) * 2 * np.pi / n
    radii = 0.6 + 0.2 * np.cos(5 * angles)
    vertices = np.stack([radii * np.cos(angles), radii * np.sin(angles)], axis=1)
    return vertices, loop(vertices)


def icosphere(subdivisions=3, radius=0.7):
    """An icosahedron subdivided `subdivisions` times: 20 * 4**subdivisions
    triangles, counter-clockwise seen from outside."""
    t = (1 + 5 ** 0.5) / 2
    corners = [(-1, t, 0), (1, t, 0), (-1, -t, 0), (1, -t, 0), (0, -1, t), (0, 1, t),
               (0, -1, -t), (0, 1, -t), (t, 0, -1), (t, 0, 1), (-t, 0, -1), (-t, 0, 1)]
    faces = [(0, 11, 5), (0, 5, 1), (0, 1, 7), (0, 7, 10), (0, 10, 11), (1, 5, 9), (5, 11, 4),
             (11, 10, 2), (10, 7, 6), (7, 1, 8), (3, 9, 4), (3, 4, 2), (3, 2, 6), (3, 6, 8),
             (3, 8, 9), (4, 9, 5), (2, 4, 11), (6, 2, 10), (8, 6, 7), (9, 8, 1)]
    vertices = [np.array(p, float) / np.linalg.norm(p) for p in corners]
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
    return radius * np.array(vertices), np.array(faces, np.uint32)
