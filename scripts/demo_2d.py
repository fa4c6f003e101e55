"""Voxelizes a built-in 2D shape (a star) in closed form and prints a summary."""
import time

import numpy as np

import quor_ext


def star(points=5, inner=0.35, outer=0.85):
    angles = np.arange(2 * points) * np.pi / points + np.pi / 2
    radii = np.where(np.arange(2 * points) % 2 == 0, outer, inner)
    vertices = np.stack([radii * np.cos(angles), radii * np.sin(angles)], axis=1)
    n = len(vertices)
    segments = np.stack([np.arange(n), (np.arange(n) + 1) % n], axis=1).astype(np.uint32)
    return vertices, segments


def polygon_area(v):
    x, y = v[:, 0], v[:, 1]
    return 0.5 * np.sum(x * np.roll(y, -1) - np.roll(x, -1) * y)


def main(resolution=48):
    vertices, segments = star()
    grid = np.zeros((resolution, resolution))
    start = time.perf_counter()
    quor_ext.voxelize_cf_f64(vertices, segments, grid)
    elapsed = time.perf_counter() - start
    cell_area = (2 / resolution) ** 2
    print(f"star with {len(segments)} segments on a {resolution}x{resolution} grid "
          f"in {elapsed * 1e3:.2f} ms")
    print(f"area from the grid {grid.sum() * cell_area:.12f}, exact {polygon_area(vertices):.12f}")
    print(f"cells fully inside {(grid > 1 - 1e-9).sum()}, on the boundary "
          f"{((grid > 1e-9) & (grid < 1 - 1e-9)).sum()}")
    # Rows of the picture are y from top to bottom; the grid's first axis is x.
    shades = " .:-=+*#%@"
    for row in grid.T[::-1][::2]:
        print("".join(shades[min(int(v * (len(shades) - 1) + 0.5), len(shades) - 1)] for v in row))


if __name__ == "__main__":
    main()
