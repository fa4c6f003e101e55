"""Timings of the mesh diagnostics and the orientation repair on meshes of
up to 300k triangles, beside the closed-form voxelization they guard."""
import pathlib
import sys

import numpy as np

import quor

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from timing import time_call  # noqa: E402


def shuffled_and_flipped(triangles, seed=0):
    """Half the triangles turned over at random, all of them in random order."""
    rng = np.random.default_rng(seed)
    t = triangles.copy()
    flip = rng.random(len(t)) < 0.5
    t[flip] = t[flip][:, [0, 2, 1]]
    return t[rng.permutation(len(t))]


def main():
    print(f"{'mesh':<34}{'triangles':>10}{'inspect s':>11}{'orient s':>10}{'cf 128^3 s':>12}"
          f"{'check/cf':>10}")
    for rings, sides in ((100, 40), (500, 300)):
        vertices, triangles = quor.torus(rings=rings, sides=sides)
        soup = vertices[triangles.reshape(-1)]
        soup_triangles = np.arange(soup.shape[0], dtype=np.uint32).reshape(-1, 3)
        cases = [("torus", vertices, triangles),
                 ("torus, half flipped, shuffled", vertices, shuffled_and_flipped(triangles)),
                 ("torus as a soup (unwelded)", soup, soup_triangles)]
        voxelize = time_call(lambda: quor.voxelize(vertices, triangles, 128), min_repeats=1)
        for name, v, t in cases:
            inspect = time_call(lambda: quor.inspect_mesh(v, t), min_repeats=3)
            orient = time_call(lambda: quor.orient(v, t), min_repeats=3)
            print(f"{name:<34}{len(t):>10}{inspect:>11.3f}{orient:>10.3f}{voxelize:>12.3f}"
                  f"{inspect / voxelize:>10.2f}")


if __name__ == "__main__":
    main()
