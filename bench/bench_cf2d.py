"""Closed-form 2D kernels on a 4096-segment circle: time per call and cells per
second of voxelize_cf, and the forward and backward derivatives beside it with
their cost relative to the primal. Figures only."""
import pathlib
import sys

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from meshes import circle  # noqa: E402
from timing import time_call  # noqa: E402

import quor_ext  # noqa: E402

SEGMENTS = 4096
RESOLUTIONS = (256, 1024, 4096)


def main():
    vertices64, segments = circle(SEGMENTS, radius=0.8)
    print(f"circle of {SEGMENTS} segments, radius 0.8; best time per call")
    print(f"{'kernel':>8} {'grid':>10} {'primal ms':>10} {'cells/s':>10} "
          f"{'forward ms':>11} {'x primal':>9} {'backward ms':>12} {'x primal':>9}")
    for suffix, dtype in (("f32", np.float32), ("f64", np.float64)):
        vertices = vertices64.astype(dtype)
        primal = getattr(quor_ext, "voxelize_cf_" + suffix)
        tangent = getattr(quor_ext, "voxelize_forward_cf_" + suffix)
        adjoint = getattr(quor_ext, "voxelize_backward_cf_" + suffix)
        d_vertices = np.ones_like(vertices)
        for n in RESOLUTIONS:
            occupancy = np.zeros((n, n), dtype)
            d_occupancy = np.ones((n, n), dtype)
            t_primal = time_call(lambda: primal(vertices, segments, occupancy))
            t_forward = time_call(
                lambda: tangent(vertices, segments, occupancy, d_vertices, d_occupancy))
            t_backward = time_call(
                lambda: adjoint(vertices, segments, occupancy, d_vertices, d_occupancy))
            print(f"{suffix:>8} {f'{n}x{n}':>10} {t_primal * 1e3:10.3f} {n * n / t_primal:10.3g} "
                  f"{t_forward * 1e3:11.3f} {t_forward / t_primal:9.2f} "
                  f"{t_backward * 1e3:12.3f} {t_backward / t_primal:9.2f}")
            occupancy = d_occupancy = None  # release before the next, larger grid


if __name__ == "__main__":
    main()
