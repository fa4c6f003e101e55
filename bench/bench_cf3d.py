"""Closed-form 3D kernels: time per call and triangles per second for the
voxelizer, its tangent and its adjoint on icospheres, at 64^3, 128^3, 256^3."""
import pathlib
import sys

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import quor_ext  # noqa: E402
from meshes import icosphere  # noqa: E402
from timing import time_call  # noqa: E402


def main():
    rng = np.random.default_rng(0)
    print(f"{'mesh':>10} {'grid':>5} {'dtype':>7} {'kernel':>9} {'ms/call':>10} {'Mtri/s':>8}")
    for subdivisions in (3, 6):
        v64, tris = icosphere(subdivisions, radius=0.8)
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
