"""Preview pictures of occupancy grids (needs matplotlib)."""
from __future__ import annotations

import os
from typing import Any, Optional, Sequence, Union

import numpy as np
import numpy.typing as npt


def save_preview(grid: npt.ArrayLike, path: Union[str, "os.PathLike[str]"],
                 title: Optional[str] = None) -> None:
    """Write a PNG picture of a grid in x-last order.

    A 2D grid (n_y, n_x) is drawn as an image with y upward. A 3D grid
    (n_z, n_y, n_x) is drawn as three projections, the mean occupancy along z,
    y and x, each with the first remaining world axis horizontal.
    """
    try:
        import matplotlib
    except ImportError as e:
        raise ImportError("a preview picture needs matplotlib; install it with "
                          "`pip install matplotlib` (or `pip install 'quor[plot]'`)") from e
    matplotlib.use("Agg", force=False)
    import matplotlib.pyplot as plt

    g = np.asarray(grid, dtype=np.float64)
    if g.ndim == 2:
        views = [(g, "x", "y", "occupancy")]
    elif g.ndim == 3:
        # Averaging out one array axis leaves rows along the slower world axis,
        # which imshow draws upward.
        views = [(g.mean(axis=0), "x", "y", "mean along z"),
                 (g.mean(axis=1), "x", "z", "mean along y"),
                 (g.mean(axis=2), "y", "z", "mean along x")]
    else:
        raise ValueError(f"expected a 2D or 3D grid, got shape {g.shape}")

    fig, axes = plt.subplots(1, len(views), figsize=(4.6 * len(views), 4.2), squeeze=False,
                             layout="constrained")
    for ax, (image, horizontal, vertical, label) in zip(axes[0], views):
        # Each view on its own scale from 0: a projection of a thin shape is faint.
        low, high = min(0.0, float(image.min())), max(float(image.max()), 1e-12)
        shown = ax.imshow(image, origin="lower", extent=(-1, 1, -1, 1), cmap="viridis",
                          vmin=low, vmax=high, interpolation="nearest")
        ax.set_xlabel(horizontal)
        ax.set_ylabel(vertical)
        ax.set_title(label)
        fig.colorbar(shown, ax=ax, shrink=0.8)
    if title:
        fig.suptitle(title)
    fig.savefig(os.fspath(path), dpi=90)
    plt.close(fig)


def save_slice_preview(grid: Any, path: Union[str, "os.PathLike[str]"],
                       at: Optional[Sequence[int]] = None, title: Optional[str] = None) -> None:
    """Write a PNG picture of three slices of a 3D grid (z, y, x) through the
    cell `at` (default: the middle one): the planes z = at[0], y = at[1] and
    x = at[2].

    `grid` is a Zarr store's path (as `quor.voxelize_to_zarr` writes it) or
    any array that reads a slice on demand (zarr, dask, numpy): only the three
    planes are read, so a grid far larger than memory is drawn chunk by chunk.
    Axes are in the units of the array's `bounds` attribute when it has one.
    """
    try:
        import matplotlib
    except ImportError as e:
        raise ImportError("a preview picture needs matplotlib; install it with "
                          "`pip install matplotlib` (or `pip install 'quor[plot]'`)") from e
    matplotlib.use("Agg", force=False)
    import matplotlib.pyplot as plt

    if isinstance(grid, (str, os.PathLike)):
        import zarr
        grid = zarr.open_array(os.fspath(grid), mode="r")
    if len(grid.shape) != 3:
        raise ValueError(f"expected a 3D grid, got shape {grid.shape}")
    where = [n // 2 for n in grid.shape] if at is None else [int(k) for k in at]
    if len(where) != 3 or not all(0 <= k < n for k, n in zip(where, grid.shape)):
        raise ValueError(f"at must be a cell (z, y, x) of a grid of shape {grid.shape}, "
                         f"got {at!r}")
    attrs = getattr(grid, "attrs", {})
    lo, hi = (np.asarray(b, np.float64) for b in attrs["bounds"]) if "bounds" in attrs \
        else (np.full(3, -1.0), np.full(3, 1.0))
    k, j, i = where
    views = [(grid[k], 0, 1, "x", "y", f"z = cell {k}"),
             (grid[:, j], 0, 2, "x", "z", f"y = cell {j}"),
             (grid[:, :, i], 1, 2, "y", "z", f"x = cell {i}")]
    fig, axes = plt.subplots(1, 3, figsize=(13.8, 4.2), squeeze=False, layout="constrained")
    for ax, (image, h, v, horizontal, vertical, label) in zip(axes[0], views):
        image = np.asarray(image, dtype=np.float64)
        shown = ax.imshow(image, origin="lower", extent=(lo[h], hi[h], lo[v], hi[v]),
                          cmap="viridis", vmin=min(0.0, float(image.min())),
                          vmax=max(1.0, float(image.max())), interpolation="nearest")
        ax.set_xlabel(horizontal)
        ax.set_ylabel(vertical)
        ax.set_title(label)
        fig.colorbar(shown, ax=ax, shrink=0.8)
    if title:
        fig.suptitle(title)
    fig.savefig(os.fspath(path), dpi=90)
    plt.close(fig)
