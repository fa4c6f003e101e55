"""Closed form in float32 against float64 on the same float32 mesh: seconds per
call and accuracy (largest difference, cells outside [0, 1], cells inside the
mesh that are not exactly 1) on the 75k-triangle bunny fitted into [-1, 1]^3
when it is present (an icosphere otherwise), at 256^3, and at 512^3 with
`python bench/bench_cf_float32.py 512`. Figures only; timings are noisy on a
shared machine."""
import pathlib
import sys

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import quor  # noqa: E402
from meshes import icosphere  # noqa: E402
from timing import time_call  # noqa: E402

BUNNY = pathlib.Path("/work/meshes/data/data/meshes/bunny00.off")


def mesh():
    if BUNNY.exists():
        v, t = quor.load_mesh(BUNNY)
        return "bunny", quor.normalize(v).astype(np.float32), t
    v, t = icosphere(6, radius=0.8)
    return "icosphere", v.astype(np.float32), t


def inner_cells(grid64):
    """Cells of value 1 whose six neighbours are 1 too."""
    full = np.abs(grid64 - 1) < 1e-9
    inner = full.copy()
    for axis in range(3):
        for step in (1, -1):
            inner &= np.roll(full, step, axis=axis)
    return inner


def main(resolutions=(256,)):
    name, v32, t = mesh()
    v64 = v32.astype(np.float64)
    print(f"{name} of {len(t)} triangles, float32 vertices; best time per call")
    print(f"{'grid':>6} {'f32 s':>7} {'f64 s':>7} {'f32/f64':>8} {'max |f32-f64|':>14} "
          f"{'outside [0,1]':>14} {'inner cells':>12} {'inner != 1':>11}")
    for n in resolutions:
        t32 = time_call(lambda: quor.voxelize(v32, t, n), min_time=1.0)
        g32 = quor.voxelize(v32, t, n)
        t64 = time_call(lambda: quor.voxelize(v64, t, n), min_time=1.0)
        g64 = quor.voxelize(v64, t, n)
        err = np.abs(g32 - g64).max()
        outside = int(((g32 < -2.0 ** -23) | (g32 > 1 + 2.0 ** -23)).sum())
        inner = inner_cells(g64)
        g64 = None
        print(f"{n:>5}^3 {t32:7.3f} {t64:7.3f} {t32 / t64:8.2f} {err:14.3g} {outside:14d} "
              f"{int(inner.sum()):12d} {int((g32[inner] != 1).sum()):11d}", flush=True)


if __name__ == "__main__":
    main(tuple(int(a) for a in sys.argv[1:]) or (256,))
