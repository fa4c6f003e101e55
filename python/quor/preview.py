"""Preview pictures of occupancy grids (needs matplotlib)."""
from __future__ import annotations

import os
from typing import Optional, Union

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
