"""Monte Carlo derivatives: time per call of the forward and backward kernels,
2D and 3D, float32 and float64, with 16 samples per simplex and a filter
radius of half a cell."""
import pathlib
import sys

import numpy as np

import quor_ext

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from meshes import flower, icosphere  # noqa: E402
from timing import time_call  # noqa: E402

SAMPLES_PER_SIMPLEX = 16


def cases():
    """The fixed cases of the voxelizer benchmark, with its filter radius of half a cell."""
    vertices, segments = flower()
    yield "2D 256 segments, 128x128", vertices, segments, (128, 128)
    vertices, triangles = icosphere(3, radius=0.7)
    yield f"3D {len(triangles)} triangles, 64^3", vertices, triangles, (64, 64, 64)


def main():
    rng = np.random.default_rng(0)
    for name, vertices, simplices, shape in cases():
        radius = 1.0 / shape[0]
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
