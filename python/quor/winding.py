"""Inside/outside queries: the generalised winding number of a mesh at points."""
from __future__ import annotations

import warnings
from typing import List, Literal, Tuple

import numpy as np
import numpy.typing as npt

import quor_ext

from ._checks import check_simplices, check_tolerance, check_vertices, scalar_dtype

Rule = Literal["winding", "parity"]

# contains(): a first pass at this tolerance settles the points whose value is
# farther than twice it from 0.5; the others are evaluated exactly.
_COARSE_TOLERANCE = 0.05


def _checked(vertices: npt.ArrayLike, simplices: npt.ArrayLike,
             points: npt.ArrayLike) -> Tuple[np.ndarray, np.ndarray, np.ndarray]:
    """Checked vertices, simplices and points, in one dtype (float32 only when
    vertices and points both are)."""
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
    return v, s, p


def _ext(name: str, dtype: np.dtype):
    return getattr(quor_ext, name + ("_f32" if dtype == np.float32 else "_f64"))


def _values(v: np.ndarray, s: np.ndarray, p: np.ndarray, tolerance: float) -> np.ndarray:
    out = np.zeros(len(p), v.dtype)
    _ext("winding_number", v.dtype)(v, s, p, out, tolerance=tolerance)
    return out


def _warn(problems: List[str]) -> None:
    if problems:
        from .diagnostics import QuorMeshWarning

        # stacklevel: the caller of quor.winding_number or quor.contains.
        warnings.warn("; ".join(problems), QuorMeshWarning, stacklevel=3)


def _mesh_problems(v: np.ndarray, s: np.ndarray, rule: str) -> List[str]:
    """What makes the winding number (or, for rule "parity", the ray parity)
    misleading about inside and outside, each with its remedy."""
    from .diagnostics import inspect_mesh

    if len(s) == 0:
        return []
    used = v[np.unique(s)]
    # A domain around the mesh: parts outside a grid do not matter here.
    report = inspect_mesh(v, s, (used.min(axis=0) - 1, used.max(axis=0) + 1))
    if rule == "parity":
        if report.closed:
            return []
        return ["open mesh: the parity rule needs a closed surface (a ray leaves through a "
                "hole uncounted); use rule='winding'"]
    problems = report.problems("mc")
    if problems and report.closed and not report.consistent:
        problems.append("the mesh is closed: contains(..., rule='parity') ignores which way "
                        "its faces point")
    return problems


def winding_number(vertices: npt.ArrayLike, simplices: npt.ArrayLike,
                   points: npt.ArrayLike, *, tolerance: float = 0.0,
                   check: bool = False) -> np.ndarray:
    """The winding number of a mesh at every row of `points`.

    `vertices` is n by 2 (segments, `simplices` m by 2) or n by 3 (triangles,
    `simplices` m by 3); `points` is k by 2 or k by 3 to match. Returns a new
    array of k values: 1 inside a counter-clockwise loop or a closed surface
    whose (b - a) x (c - a) points outward, -1 with the opposite orientation, 0
    outside, sums of these for nested or overlapping pieces, and fractional
    values near open pieces (holes, a single triangle). float32 vertices and
    points give float32 values, anything else float64. A point with a NaN or
    infinite coordinate gets NaN.

    tolerance: 0 sums every term exactly. A positive tolerance lets parts of
        the mesh far from a point be summed at once by a series whose error is
        bounded: every value is then within `tolerance` of the exact one
        (besides the rounding of the exact sum), which makes soups, meshes
        with faces pointing different ways and meshes with many holes much
        faster. Closed meshes, and 3D meshes with a small boundary (up to
        some 8,000 boundary edges, and below a tolerance of 1e-3 one more per
        four triangles), are exact and fast either way.
    check: inspect the mesh first (`quor.inspect_mesh`, a sort of the edges)
        and emit one QuorMeshWarning, with the remedy, when faces point
        different ways or inward or repeat.
    """
    v, s, p = _checked(vertices, simplices, points)
    tolerance = check_tolerance(tolerance)
    if check:
        _warn(_mesh_problems(v, s, "winding"))
    return _values(v, s, p, tolerance)


def contains(vertices: npt.ArrayLike, simplices: npt.ArrayLike,
             points: npt.ArrayLike, *, rule: Rule = "winding",
             check: bool = True) -> np.ndarray:
    """Whether each row of `points` lies inside the mesh: a boolean array of k
    values.

    rule: "winding" (default): True where the winding number (see
        `winding_number`) exceeds 0.5. Each point is refined only until its
        side of 0.5 is certain, so the labels are those of the exact winding
        number (points within rounding of the surface excepted) at a fraction
        of its cost on soups and open meshes. "parity": True where the ray
        from the point crosses the mesh an odd number of times, whatever the
        faces' orientation: for closed meshes whose faces point any way. A
        point whose crossings are not certain along any axis (within rounding
        of the surface) takes the winding rule's label for |w|.
    check: inspect the mesh first and emit one QuorMeshWarning, with the
        remedy, where the rule would mislabel points (faces pointing different
        ways or inward for "winding", an open mesh for "parity"). On by
        default: its cost, a sort of the edges, is small beside a query of
        many points; pass check=False to skip it.
    """
    if rule not in ("winding", "parity"):
        raise ValueError(f"rule must be 'winding' or 'parity', got {rule!r}")
    v, s, p = _checked(vertices, simplices, points)
    if check:
        _warn(_mesh_problems(v, s, rule))
    if rule == "parity":
        return _parity(v, s, p)
    w = _values(v, s, p, _COARSE_TOLERANCE)
    # The exact value lies within the tolerance of w: beyond twice that from
    # 0.5, the side is certain with room for rounding.
    unsure = ~(np.abs(w - 0.5) > 2 * _COARSE_TOLERANCE)  # NaN stays unsure
    if unsure.any():
        w[unsure] = _values(v, s, p[unsure], 0.0)
    return w > 0.5


def _parity(v: np.ndarray, s: np.ndarray, p: np.ndarray) -> np.ndarray:
    """The even-odd rule: the ray along +x, then along the other axes'
    directions for the points whose crossings were not certain."""
    dim = v.shape[1]
    parity = np.full(len(p), -1, np.int8)
    todo = np.arange(len(p))
    for axis in range(dim):
        # The coordinates turned so that the axis comes first; negated, the ray
        # runs the other way (the mirror image turns the faces over, which the
        # parity ignores).
        order = [(axis + k) % dim for k in range(dim)]
        for sign in (1, -1):
            if len(todo) == 0:
                break
            turned_v = np.ascontiguousarray(v[:, order])
            turned_p = np.ascontiguousarray(p[todo][:, order])
            turned_v[:, 0] *= sign
            turned_p[:, 0] *= sign
            out = np.empty(len(todo), np.int8)
            _ext("crossing_parity", v.dtype)(turned_v, s, turned_p, out)
            parity[todo] = out
            todo = todo[out < 0]
    inside = parity == 1
    if len(todo):
        inside[todo] = np.abs(_values(v, s, p[todo], 0.0)) > 0.5
    return inside
