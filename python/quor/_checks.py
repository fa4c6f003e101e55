"""Checks of the arguments every front end shares (vertices, simplices,
grid shapes, tolerances) and the map of a box onto the kernels' domain.
Imports nothing else of quor, so that every module can use it."""
from __future__ import annotations

import numbers
from typing import Optional, Sequence, Tuple, Union

import numpy as np
import numpy.typing as npt

ShapeLike = Union[int, Sequence[int]]
MAX_U32 = 2**32 - 1


def scalar_dtype(dtype: npt.DTypeLike) -> np.dtype:
    """float32 stays float32; other real types (ints, float16, float64) compute in float64."""
    dt = np.dtype(dtype)
    if dt == np.float32:
        return dt
    if dt.kind not in "biuf":
        raise ValueError(f"vertices must hold real numbers, got dtype {dt}")
    return np.dtype(np.float64)


def _count(value: object, name: str, low: int, high: int) -> int:
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Integral):
        raise ValueError(f"{name} must be an integer, got {value!r}")
    value = int(value)
    if not low <= value <= high:
        raise ValueError(f"{name} must be in [{low}, {high}], got {value}")
    return value


def grid_shape(shape: ShapeLike, dim: int) -> Tuple[int, ...]:
    """`shape` as a tuple of `dim` positive extents; an int means that many cells per axis."""
    if isinstance(shape, numbers.Integral) and not isinstance(shape, (bool, np.bool_)):
        shape = (int(shape),) * dim
    try:
        extents = tuple(shape)  # type: ignore[arg-type]
    except TypeError:
        raise ValueError(f"shape must be an int or a sequence of ints, got {shape!r}") from None
    if len(extents) != dim:
        raise ValueError(
            f"shape must have {dim} entries for {dim}D vertices, got {extents!r}")
    for e in extents:
        if (isinstance(e, (bool, np.bool_)) or not isinstance(e, numbers.Integral)
                or int(e) < 1):
            raise ValueError(f"shape entries must be positive integers, got {extents!r}")
    extents = tuple(int(e) for e in extents)
    if int(np.prod(extents, dtype=np.uint64)) > MAX_U32 or max(extents) > MAX_U32:
        raise ValueError(f"a grid of shape {extents} has too many cells (at most 2**32 - 1)")
    return extents


def vertex_dtype(vertices: np.ndarray, dtype: Optional[np.dtype] = None,
                 name: str = "vertices") -> np.dtype:
    """The dtype `check_vertex_batch` gives `vertices` (an array, (n, d) or a
    batch (..., n, d)); raises its messages for a bad shape or dtype without
    copying anything, so that a call can be refused before the copy."""
    if dtype is None:
        dt = scalar_dtype(vertices.dtype)
    else:
        dt = np.dtype(dtype)
        if vertices.dtype.kind not in "biuf":  # a cast would drop imaginary parts
            raise ValueError(f"{name} must hold real numbers, got dtype {vertices.dtype}")
    if vertices.ndim <= 2 and (vertices.ndim != 2 or vertices.shape[1] not in (2, 3)):
        raise ValueError(f"{name} must have shape (n, 2) or (n, 3), got {vertices.shape}")
    if vertices.shape[-1] not in (2, 3):
        raise ValueError(f"{name} must have shape (n, 2) or (n, 3), or (..., n, 2) or "
                         f"(..., n, 3) for a batch, got {vertices.shape}")
    return dt


def check_vertices(vertices: npt.ArrayLike, dtype: Optional[np.dtype] = None,
                   name: str = "vertices") -> np.ndarray:
    """`vertices` as a C-ordered, writable (n, 2) or (n, 3) array of finite
    float32 or float64 values (`dtype`, or the one `scalar_dtype` picks).
    `name` is the argument's name in the messages (e.g. "d_vertices")."""
    raw = np.asarray(vertices)
    if raw.ndim > 2:
        raise ValueError(f"{name} must have shape (n, 2) or (n, 3), got {raw.shape}")
    dt = vertex_dtype(raw, dtype, name)
    with np.errstate(over="ignore"):  # overflow in the cast is found below
        v = np.ascontiguousarray(raw, dtype=dt)
    if not v.flags.writeable:  # the module takes writable arrays only
        v = v.copy()
    if not np.isfinite(v).all():
        raise ValueError(f"{name} must be finite (found NaN or infinity)")
    return v


def check_vertex_batch(vertices: npt.ArrayLike, dtype: Optional[np.dtype] = None,
                       name: str = "vertices") -> np.ndarray:
    """As `check_vertices`, but also for a batch (..., n, 2) or (..., n, 3) of
    vertex arrays sharing one set of simplices."""
    raw = np.asarray(vertices)
    if raw.ndim <= 2:
        return check_vertices(raw, dtype, name)
    vertex_dtype(raw, dtype, name)
    return check_vertices(raw.reshape(-1, raw.shape[-1]), dtype, name).reshape(raw.shape)


def check_simplices(simplices: npt.ArrayLike, dim: int, num_vertices: int) -> np.ndarray:
    """`simplices` as a C-ordered (m, dim) uint32 array of indices below `num_vertices`."""
    raw = np.asarray(simplices)
    if raw.ndim != 2 or raw.shape[1] != dim:
        raise ValueError(
            f"simplices must have shape (m, {dim}) for {dim}D vertices, got {raw.shape}")
    if raw.size and raw.dtype.kind not in "iu":
        raise ValueError(f"simplices must hold integer vertex indices, got dtype {raw.dtype}")
    if raw.size:
        low, high = int(raw.min()), int(raw.max())
        if low < 0:
            raise ValueError(f"simplices must hold non-negative indices, found {low}")
        if high >= num_vertices:
            raise ValueError(
                f"simplices refer to vertex {high} but there are only {num_vertices} vertices")
    s = np.ascontiguousarray(raw, dtype=np.uint32)
    return s if s.flags.writeable else s.copy()


BoundsLike = Tuple[npt.ArrayLike, npt.ArrayLike]


def domain_map(bounds: Optional[BoundsLike], dim: int
               ) -> Tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray]:
    """The affine map of the box `bounds` = (lo, hi) onto the kernels' domain
    [-1, 1]^dim: (center, scale, lo, hi), float64 vectors of `dim` entries in
    vertex order (x, y[, z]), with u = (x - center) * scale. lo and hi are
    scalars or one value per axis; None is the domain itself (scale 1)."""
    if bounds is None:
        lo, hi = np.full(dim, -1.0), np.full(dim, 1.0)
    else:
        try:
            lo_raw, hi_raw = bounds
            lo, hi = _bound(lo_raw, dim), _bound(hi_raw, dim)
        except (TypeError, ValueError):
            raise ValueError(f"bounds must be (lo, hi), each a number or {dim} numbers "
                             f"(x, y{', z' if dim == 3 else ''}), got {bounds!r}") from None
        if not (np.isfinite(lo).all() and np.isfinite(hi).all() and np.all(lo < hi)):
            raise ValueError(f"bounds must be finite with lo < hi on every axis, got "
                             f"lo={lo.tolist()}, hi={hi.tolist()}")
        # A width beyond the largest float64 would map everything onto the
        # centre (scale 0), one below about 1e-308 everything onto infinity.
        with np.errstate(over="ignore"):
            width = hi - lo
            scale = 2 / width
        if not (np.isfinite(width).all() and np.isfinite(scale).all()):
            raise ValueError(f"bounds must have a width hi - lo within float64's range "
                             f"(about 1.1e-308 to 1.8e308) on every axis, got "
                             f"lo={lo.tolist()}, hi={hi.tolist()}")
    return midpoint(lo, hi), 2 / (hi - lo), lo, hi


def midpoint(lo: np.ndarray, hi: np.ndarray) -> np.ndarray:
    """(lo + hi) / 2 of float64 vectors, halved first where the sum would
    overflow (values near the largest float64)."""
    with np.errstate(over="ignore"):
        center = (lo + hi) / 2
    return np.where(np.isfinite(center), center, lo / 2 + hi / 2)


def _bound(value: npt.ArrayLike, dim: int) -> np.ndarray:
    """One side of bounds as `dim` float64 values; text ("0") is no number and
    raises ValueError rather than being parsed."""
    raw = np.asarray(value)
    if raw.dtype.kind not in "biufO" or (
            raw.dtype.kind == "O" and any(isinstance(x, (str, bytes)) for x in raw.flat)):
        raise ValueError("bounds must hold numbers")
    return np.broadcast_to(raw.astype(np.float64), (dim,)).copy()


def check_tolerance(value: object, name: str = "tolerance") -> float:
    """`value` as a finite, non-negative float; raises ValueError."""
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Real):
        raise ValueError(f"{name} must be a number, got {value!r}")
    tolerance = float(value)
    if not (np.isfinite(tolerance) and tolerance >= 0):
        raise ValueError(f"{name} must be finite and non-negative, got {tolerance}")
    return tolerance
