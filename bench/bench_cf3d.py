"""Closed-form 3D kernels: time per call and triangles per second for the
voxelizer, its tangent and its adjoint on icospheres, at 64^3, 128^3, 256^3."""
import pathlib
import sys

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import quor_ext  # noqa: E402
from timing import time_call  # noqa: E402


def icosphere(subdivisions, radius=0.8):
    """A sphere of 20 * 4**subdivisions triangles, counter-clockwise seen from
    outside (vertices #n by 3 float64, triangles #m by 3 uint32)."""
    t = (1 + 5 ** 0.5) / 2
    verts = [[-1, t, 0], [1, t, 0], [-1, -t, 0], [1, -t, 0], [0, -1, t], [0, 1, t],
             [0, -1, -t], [0, 1, -t], [t, 0, -1], [t, 0, 1], [-t, 0, -1], [-t, 0, 1]]
    faces = [[0, 11, 5], [0, 5, 1], [0, 1, 7], [0, 7, 10], [0, 10, 11], [1, 5, 9], [5, 11, 4],
             [11, 10, 2], [10, 7, 6], [7, 1, 8], [3, 9, 4], [3, 4, 2], [3, 2, 6], [3, 6, 8],
             [3, 8, 9], [4, 9, 5], [2, 4, 11], [6, 2, 10], [8, 6, 7], [9, 8, 1]]
    verts = [np.array(v, float) / np.linalg.norm(v) for v in verts]
    for _ in range(subdivisions):
        midpoint = {}

        def mid(a, b):
            key = (min(a, b), max(a, b))
            if key not in midpoint:
                m = verts[a] + verts[b]
                verts.append(m / np.linalg.norm(m))
                midpoint[key] = len(verts) - 1
            return midpoint[key]

        new_faces = []
        for a, b, c in faces:
            ab, bc, ca = mid(a, b), mid(b, c), mid(c, a)
            new_faces += [[a, ab, ca], [b, bc, ab], [c, ca, bc], [ab, bc, ca]]
        faces = new_faces
    return np.array(verts) * radius, np.array(faces, np.uint32)


def main():
    rng = np.random.default_rng(0)
    print(f"{'mesh':>10} {'grid':>5} {'dtype':>7} {'kernel':>9} {'ms/call':>10} {'Mtri/s':>8}")
    for subdivisions in (3, 6):
        v64, tris = icosphere(subdivisions)
        m = len(tris)
        for n in (64, 128, 256):
            for dtype in (np.float32, np.float64):
                suffix = "_f32" if dtype == np.float32 else "_f64"
                v = v64.astype(dtype)
                occ = np.zeros((n, n, n), dtype)
                d_occ = rng.normal(size=(n, n, n)).astype(dtype)
                d_v = rng.normal(size=v.shape).astype(dtype)
                calls = {
                    "primal": lambda: getattr(quor_ext, "voxelize_cf" + suffix)(v, tris, occ),
                    "forward": lambda: getattr(quor_ext, "voxelize_forward_cf" + suffix)(
                        v, tris, occ, d_v, d_occ),
                    "backward": lambda: getattr(quor_ext, "voxelize_backward_cf" + suffix)(
                        v, tris, occ, d_v, d_occ),
                }
                for name, call in calls.items():
                    seconds = time_call(call, min_time=0.3)
                    print(f"{m:>10} {n:>5} {np.dtype(dtype).name:>7} {name:>9} "
                          f"{seconds * 1e3:>10.2f} {m / seconds / 1e6:>8.2f}", flush=True)


if __name__ == "__main__":
    main()
