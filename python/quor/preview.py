"""Preview pictures of occupancy grids (needs matplotlib)."""
from __future__ import annotations

import os
from typing import Optional, Tuple, Union

import numpy as np
import numpy.typing as npt


def save_preview(grid: npt.ArrayLike, path: Union[str, "os.PathLike[str]"],
                 title: Optional[str] = None, *,
                 bounds: Optional[Tuple[npt.ArrayLike, npt.ArrayLike]] = None) -> None:
    """Write a PNG picture of a grid in x-last order.

    A 2D grid (n_y, n_x) is drawn as an image with y upward. A 3D grid
    (n_z, n_y, n_x) is drawn as three projections, the mean occupancy along z,
    y and x, each with the first remaining world axis horizontal. `bounds`
    (lo, hi: numbers or one per axis, x first) labels the axes with the box
    the grid covers, in the mesh's units; default [-1, 1] per axis.
    """
    try:
        # The figure and the Agg canvas alone: pyplot's start-up (backends,
        # state) costs more than drawing the picture.
        from matplotlib.backends.backend_agg import FigureCanvasAgg
        from matplotlib.figure import Figure
    except ImportError as e:
        raise ImportError("a preview picture needs matplotlib; install it with "
                          "`pip install matplotlib` (or `pip install 'quor[plot]'`)") from e

    g = np.asarray(grid)
    if g.ndim not in (2, 3):
        raise ValueError(f"expected a 2D or 3D grid, got shape {g.shape}")
    lo, hi = (np.broadcast_to(np.asarray(b, np.float64), (g.ndim,))
              for b in ((-1.0, 1.0) if bounds is None else bounds))
    units = "" if bounds is None else " (mesh units)"

    def extent(horizontal: int, vertical: int) -> Tuple[float, float, float, float]:
        return (lo[horizontal], hi[horizontal], lo[vertical], hi[vertical])

    if g.ndim == 2:
        views = [(g.astype(np.float64), 0, 1, "occupancy")]
    else:
        # Averaging out one array axis leaves rows along the slower world axis,
        # which the image draws upward.
        views = [(g.mean(axis=0, dtype=np.float64), 0, 1, "mean along z"),
                 (g.mean(axis=1, dtype=np.float64), 0, 2, "mean along y"),
                 (g.mean(axis=2, dtype=np.float64), 1, 2, "mean along x")]

    # Fixed margins: a layout engine costs about as much as the drawing.
    width = 4.6 * len(views)
    fig = Figure(figsize=(width, 4.2))
    fig.subplots_adjust(left=0.8 / width, right=0.98, bottom=0.12, top=0.84, wspace=0.35)
    FigureCanvasAgg(fig)
    axes = fig.subplots(1, len(views), squeeze=False)
    for ax, (image, horizontal, vertical, label) in zip(axes[0], views):
        # Each view on its own scale from 0: a projection of a thin shape is faint.
        low, high = min(0.0, float(image.min())), max(float(image.max()), 1e-12)
        shown = ax.imshow(image, origin="lower", extent=extent(horizontal, vertical),
                          cmap="viridis", vmin=low, vmax=high, interpolation="nearest",
                          aspect="equal")
        ax.set_xlabel("xyz"[horizontal] + units)
        ax.set_ylabel("xyz"[vertical] + units)
        ax.set_title(label)
        fig.colorbar(shown, ax=ax, shrink=0.8)
    if title:
        fig.suptitle(title)
    fig.savefig(os.fspath(path), dpi=90)
