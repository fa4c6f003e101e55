"""Inside/outside queries: the generalised winding number of a mesh at points."""
from __future__ import annotations

import numpy as np
import numpy.typing as npt

import quor_ext

from ._core import check_simplices, check_vertices, scalar_dtype


def winding_number(vertices: npt.ArrayLike, simplices: npt.ArrayLike,
                   points: npt.ArrayLike) -> np.ndarray:
    """The winding number of a mesh at every row of `points`.

    `vertices` is n by 2 (segments, `simplices` m by 2) or n by 3 (triangles,
    `simplices` m by 3); `points` is k by 2 or k by 3 to match. Returns a new
    array of k values: 1 inside a counter-clockwise loop or a closed surface
    whose (b - a) x (c - a) points outward, -1 with the opposite orientation, 0
    outside, sums of these for nested or overlapping pieces, and fractional
    values near open pieces (holes, a single triangle). float32 vertices and
    points give float32 values, anything else float64. A point with a NaN or
    infinite coordinate gets NaN.
    """
    raw_vertices, raw_points = np.asarray(vertices), np.asarray(points)
    if raw_points.dtype.kind not in "biuf":
        raise ValueError(f"points must hold real numbers, got dtype {raw_points.dtype}")
    v = check_vertices(raw_vertices, scalar_dtype(raw_vertices.dtype))
    # float32 only when both are float32: float64 points keep their precision.
    dtype = scalar_dtype(np.result_type(v.dtype, raw_points.dtype))
    v = v.astype(dtype, copy=False)
    s = check_simplices(simplices, v.shape[1], len(v))
    if raw_points.ndim != 2 or raw_points.shape[1] != v.shape[1]:
        raise ValueError(f"points must have shape (k, {v.shape[1]}) for {v.shape[1]}D vertices, "
                         f"got {raw_points.shape}")
    p = np.ascontiguousarray(raw_points, dtype=dtype)
    if not p.flags.writeable:  # the module takes writable arrays only
        p = p.copy()
    out = np.zeros(len(p), dtype)
    name = "winding_number_f32" if dtype == np.float32 else "winding_number_f64"
    getattr(quor_ext, name)(v, s, p, out)
    return out


def contains(vertices: npt.ArrayLike, simplices: npt.ArrayLike,
             points: npt.ArrayLike) -> np.ndarray:
    """Whether each row of `points` lies inside the mesh: a boolean array of k
    values, True where the winding number (see `winding_number`) exceeds 0.5."""
    return winding_number(vertices, simplices, points) > 0.5
