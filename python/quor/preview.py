"""Preview pictures of occupancy grids (needs matplotlib)."""
from __future__ import annotations

import os
from typing import Any, List, Optional, Sequence, Tuple, Union

import numpy as np
import numpy.typing as npt

PathLike = Union[str, "os.PathLike[str]"]
# An image, its horizontal and vertical world axes (0 = x) and its title.
View = Tuple[np.ndarray, int, int, str]


def save_preview(grid: npt.ArrayLike, path: PathLike, title: Optional[str] = None, *,
                 bounds: Optional[Tuple[npt.ArrayLike, npt.ArrayLike]] = None) -> None:
    """Write a PNG picture of a grid in x-last order.

    A 2D grid (n_y, n_x) is drawn as an image with y upward. A 3D grid
    (n_z, n_y, n_x) is drawn as three projections, the mean occupancy along z,
    y and x, each with the first remaining world axis horizontal. `bounds`
    (lo, hi: numbers or one per axis, x first) labels the axes with the box
    the grid covers, in the mesh's units; default [-1, 1] per axis.
    """
    g = np.asarray(grid)
    if g.ndim not in (2, 3):
        raise ValueError(f"expected a 2D or 3D grid, got shape {g.shape}")
    lo, hi = (np.broadcast_to(np.asarray(b, np.float64), (g.ndim,))
              for b in ((-1.0, 1.0) if bounds is None else bounds))
    if g.ndim == 2:
        views: List[View] = [(g.astype(np.float64), 0, 1, "occupancy")]
    else:
        # Averaging out one array axis leaves rows along the slower world axis,
        # which the image draws upward.
        views = [(g.mean(axis=0, dtype=np.float64), 0, 1, "mean along z"),
                 (g.mean(axis=1, dtype=np.float64), 0, 2, "mean along y"),
                 (g.mean(axis=2, dtype=np.float64), 1, 2, "mean along x")]
    _draw(views, lo, hi, "" if bounds is None else " (mesh units)", title, path)


def save_slice_preview(grid: Any, path: PathLike, at: Optional[Sequence[int]] = None,
                       title: Optional[str] = None) -> None:
    """Write a PNG picture of three slices of a 3D grid (z, y, x) through the
    cell `at` (default: the middle one): the planes z = at[0], y = at[1] and
    x = at[2].

    `grid` is a Zarr store's path (as `quor.voxelize_to_zarr` writes it) or
    any array that reads a slice on demand (zarr, dask, numpy): only the three
    planes are read, so a grid far larger than memory is drawn chunk by chunk.
    Axes are in the units of the array's `bounds` attribute when it has one.
    """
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
    views = [(np.asarray(grid[k], np.float64), 0, 1, f"z = cell {k}"),
             (np.asarray(grid[:, j], np.float64), 0, 2, f"y = cell {j}"),
             (np.asarray(grid[:, :, i], np.float64), 1, 2, f"x = cell {i}")]
    _draw(views, lo, hi, " (mesh units)" if "bounds" in attrs else "", title, path)


def _draw(views: Sequence[View], lo: np.ndarray, hi: np.ndarray, units: str,
          title: Optional[str], path: PathLike) -> None:
    """One row of images, each over its part of the box [lo, hi], into a PNG."""
    try:
        # The figure and the Agg canvas alone: pyplot's start-up (backends,
        # state) costs more than drawing the picture.
        from matplotlib.backends.backend_agg import FigureCanvasAgg
        from matplotlib.figure import Figure
    except ImportError as e:
        raise ImportError("a preview picture needs matplotlib; install it with "
                          "`pip install matplotlib` (or `pip install 'quor[plot]'`)") from e

    # Fixed margins: a layout engine costs about as much as the drawing.
    width = 4.6 * len(views)
    fig = Figure(figsize=(width, 4.2))
    fig.subplots_adjust(left=0.8 / width, right=0.98, bottom=0.12, top=0.84, wspace=0.35)
    FigureCanvasAgg(fig)
    axes = fig.subplots(1, len(views), squeeze=False)
    for ax, (image, horizontal, vertical, label) in zip(axes[0], views):
        # Each view on its own scale from 0: a projection of a thin shape is faint.
        low, high = min(0.0, float(image.min())), max(float(image.max()), 1e-12)
        shown = ax.imshow(image, origin="lower",
                          extent=(lo[horizontal], hi[horizontal], lo[vertical], hi[vertical]),
                          cmap="viridis", vmin=low, vmax=high, interpolation="nearest",
                          aspect="equal")
        ax.set_xlabel("xyz"[horizontal] + units)
        ax.set_ylabel("xyz"[vertical] + units)
        ax.set_title(label)
        fig.colorbar(shown, ax=ax, shrink=0.8)
    if title:
        fig.suptitle(title)
    fig.savefig(os.fspath(path), dpi=90)
