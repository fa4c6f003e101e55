"""Checked, allocating wrappers around the quor_ext kernels.

quor_ext adds into caller-supplied arrays and stores closed-form grids x-first
and Monte Carlo grids x-last. Everything here returns fresh arrays in one order,
x-last: a 2D grid has shape (n_y, n_x), a 3D grid (n_z, n_y, n_x), so that
``grid[j, i]`` is the cell at y-row j and x-column i, as in an image, with row 0
at y = -1. The closed-form results are transposed into that order.
"""
from __future__ import annotations

import numbers
from dataclasses import dataclass
from typing import Literal, Optional, Sequence, Tuple, Union

import numpy as np
import numpy.typing as npt

import quor_ext

Method = Literal["cf", "mc"]
ShapeLike = Union[int, Sequence[int]]

DEFAULT_SAMPLING_FLAGS: int = int(quor_ext.DefaultSamplingFlags)
DEFAULT_SAMPLES_PER_VOXEL = 16
DEFAULT_SAMPLES_PER_SIMPLEX = 64

_METHODS = ("cf", "mc")
_MAX_U32 = 2**32 - 1


@dataclass(frozen=True)
class Job:
    """Everything about a voxelization except the vertex positions: the checked
    simplices (m by d, uint32), the grid shape in x-last order, the method and
    the Monte Carlo options. The torch and jax wrappers keep one per call."""

    dim: int
    num_vertices: int
    dtype: np.dtype
    simplices: np.ndarray
    shape: Tuple[int, ...]
    method: str
    samples_per_voxel: int
    samples_per_simplex: int
    flags: int
    filter_radius: float


def default_filter_radius(shape: Sequence[int], dtype: npt.DTypeLike = np.float64) -> float:
    """Half a cell along the largest cell axis of a grid of `shape` over [-1, 1].

    Evaluated in `dtype` as the kernels evaluate half a cell, so that the Monte
    Carlo voxelizer never finds the radius smaller than half a cell."""
    t = np.float32 if np.dtype(dtype) == np.float32 else np.float64
    return float(t(2) / t(min(shape)) * t(0.5))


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
    if int(np.prod(extents, dtype=np.uint64)) > _MAX_U32 or max(extents) > _MAX_U32:
        raise ValueError(f"a grid of shape {extents} has too many cells (at most 2**32 - 1)")
    return extents


def check_vertices(vertices: npt.ArrayLike, dtype: Optional[np.dtype] = None) -> np.ndarray:
    """`vertices` as a C-ordered, writable (n, 2) or (n, 3) array of finite
    float32 or float64 values (`dtype`, or the one `scalar_dtype` picks)."""
    raw = np.asarray(vertices)
    dt = scalar_dtype(raw.dtype) if dtype is None else np.dtype(dtype)
    if raw.ndim != 2 or raw.shape[1] not in (2, 3):
        raise ValueError(f"vertices must have shape (n, 2) or (n, 3), got {raw.shape}")
    v = np.ascontiguousarray(raw, dtype=dt)
    if not v.flags.writeable:  # the module takes writable arrays only
        v = v.copy()
    if not np.isfinite(v).all():
        raise ValueError("vertices must be finite (found NaN or infinity)")
    return v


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


def make_job(dim: int, num_vertices: int, dtype: np.dtype, simplices: npt.ArrayLike,
             shape: ShapeLike, method: str, samples_per_voxel: int, samples_per_simplex: int,
             flags: int, filter_radius: Optional[float]) -> Job:
    """Checks every argument but the vertex positions; raises ValueError."""
    if method not in _METHODS:
        raise ValueError(f"method must be 'cf' or 'mc', got {method!r}")
    extents = grid_shape(shape, dim)
    s = check_simplices(simplices, dim, num_vertices)
    spv = _count(samples_per_voxel, "samples_per_voxel", 1, _MAX_U32)
    sps = _count(samples_per_simplex, "samples_per_simplex", 1, _MAX_U32)
    fl = _count(flags, "flags", 0, 255)
    if filter_radius is None:
        radius = default_filter_radius(extents, dtype)
    else:
        if isinstance(filter_radius, (bool, np.bool_)) or not isinstance(filter_radius,
                                                                         numbers.Real):
            raise ValueError(f"filter_radius must be a number, got {filter_radius!r}")
        radius = float(filter_radius)
        if not (np.isfinite(radius) and radius > 0):
            raise ValueError(f"filter_radius must be positive and finite, got {radius}")
    return Job(dim, num_vertices, np.dtype(dtype), s, extents, method, spv, sps, fl, radius)


def _ext(name: str, dtype: np.dtype):
    return getattr(quor_ext, name + ("_f32" if dtype == np.float32 else "_f64"))


def _kernel_grid(job: Job) -> Tuple[int, ...]:
    """Shape of the module's grid: reversed (x-first) for the closed form."""
    return job.shape[::-1] if job.method == "cf" else job.shape


def reverse_axes(a: np.ndarray, dtype: npt.DTypeLike) -> np.ndarray:
    """A C-ordered copy of `a` in `dtype` with its axes reversed (x-first <-> x-last).

    Copied in slabs of a few entries of the first axis: a plain copy of a.T
    strides through memory and is several times slower on large grids."""
    out = np.empty(a.shape[::-1], dtype)
    slab = 8
    for i in range(0, a.shape[0], slab):
        out[..., i:i + slab] = a[i:i + slab].T
    return out


def _to_user_order(job: Job, grid: np.ndarray) -> np.ndarray:
    return reverse_axes(grid, grid.dtype) if job.method == "cf" else grid


def primal(job: Job, vertices: np.ndarray) -> np.ndarray:
    """Occupancy grid (job.shape, x-last) of checked `vertices` (n by d)."""
    out = np.zeros(_kernel_grid(job), job.dtype)
    fn = _ext("voxelize_" + job.method, job.dtype)
    if job.method == "cf":
        fn(vertices, job.simplices, out)
    else:
        fn(vertices, job.simplices, out, job.samples_per_voxel, job.flags,
           filter_radius=job.filter_radius)
    return _to_user_order(job, out)


def tangent(job: Job, vertices: np.ndarray, d_vertices: np.ndarray) -> np.ndarray:
    """Forward derivative: the grid perturbation (job.shape) caused by moving the
    vertices along `d_vertices` (n by d, checked)."""
    grid = _kernel_grid(job)
    shape_only = np.empty(grid, job.dtype)  # read for its shape only
    out = np.zeros(grid, job.dtype)
    fn = _ext("voxelize_forward_" + job.method, job.dtype)
    if job.method == "cf":
        fn(vertices, job.simplices, shape_only, d_vertices, out)
    else:
        fn(vertices, job.simplices, shape_only, d_vertices, out, job.samples_per_simplex,
           job.flags, filter_radius=job.filter_radius)
    return _to_user_order(job, out)


def adjoint(job: Job, vertices: np.ndarray, d_occupancy: np.ndarray) -> np.ndarray:
    """Backward derivative: the gradient on the vertices (n by d) of a gradient
    `d_occupancy` on the grid (job.shape, x-last, any float array)."""
    grid = _kernel_grid(job)
    if job.method == "cf":
        g = reverse_axes(d_occupancy, job.dtype)
    else:
        g = np.ascontiguousarray(d_occupancy, job.dtype)
    shape_only = np.empty(grid, job.dtype)
    out = np.zeros(vertices.shape, job.dtype)
    fn = _ext("voxelize_backward_" + job.method, job.dtype)
    if job.method == "cf":
        fn(vertices, job.simplices, shape_only, out, g)
    else:
        fn(vertices, job.simplices, shape_only, out, g, job.samples_per_simplex, job.flags,
           filter_radius=job.filter_radius)
    return out


def _job_for(vertices: npt.ArrayLike, simplices: npt.ArrayLike, shape: ShapeLike, method: str,
             samples_per_voxel: int, samples_per_simplex: int, flags: int,
             filter_radius: Optional[float]) -> Tuple[Job, np.ndarray]:
    v = check_vertices(vertices)
    job = make_job(v.shape[1], v.shape[0], v.dtype, simplices, shape, method, samples_per_voxel,
                   samples_per_simplex, flags, filter_radius)
    return job, v


def voxelize(vertices: npt.ArrayLike, simplices: npt.ArrayLike, shape: ShapeLike,
             method: Method = "cf", *, samples_per_voxel: int = DEFAULT_SAMPLES_PER_VOXEL,
             flags: int = DEFAULT_SAMPLING_FLAGS,
             filter_radius: Optional[float] = None) -> np.ndarray:
    """Occupancy grid of a closed 2D polygon soup or 3D triangle mesh over [-1, 1]^d.

    vertices: n by 2 (x, y) or n by 3 (x, y, z). float32 input gives a float32
        grid; any other real input is computed in float64.
    simplices: m by 2 segments or m by 3 triangles, vertex indices. Loops run
        counter-clockwise and triangles (A, B, C) have (B - A) x (C - A)
        pointing outward for positive occupancy; reversed orientation negates.
        Only the part of the shape inside [-1, 1]^d counts (the closed form
        clips exactly at every face of the domain); quor.normalize fits a
        mesh in.
    shape: the grid's shape in x-last order, (n_y, n_x) or (n_z, n_y, n_x), or
        an int for that many cells along every axis. The result is indexed
        grid[y, x] or grid[z, y, x] (row 0 at y = -1), for both methods.
    method: "cf" for exact area or volume fractions, "mc" for a Monte Carlo
        estimate (winding numbers at random points splatted through a box
        filter; the result differs from call to call).
    samples_per_voxel, flags: Monte Carlo samples per cell and sampling flags
        (quor.SamplingFlags bits: Adaptive, Stratified; both by default).
    filter_radius: Monte Carlo box filter radius in world units; by default
        half a cell along the largest cell axis, which with square cells gives
        every cell exactly the mean of its own samples.

    Returns a new, zero-initialised array of shape `shape` holding the covered
    fraction of every cell. Raises ValueError for malformed input.
    """
    job, v = _job_for(vertices, simplices, shape, method, samples_per_voxel,
                      DEFAULT_SAMPLES_PER_SIMPLEX, flags, filter_radius)
    return primal(job, v)


def jvp(vertices: npt.ArrayLike, simplices: npt.ArrayLike, shape: ShapeLike,
        d_vertices: npt.ArrayLike, method: Method = "cf", *,
        samples_per_simplex: int = DEFAULT_SAMPLES_PER_SIMPLEX,
        flags: int = DEFAULT_SAMPLING_FLAGS,
        filter_radius: Optional[float] = None) -> np.ndarray:
    """Forward (tangent) derivative of `voxelize`: the change of the grid when the
    vertices move along `d_vertices` (same shape as `vertices`).

    Arguments as for `voxelize`; for "mc", `samples_per_simplex` boundary samples
    are drawn on every segment or triangle. Returns a new array of shape `shape`
    in x-last order.
    """
    job, v = _job_for(vertices, simplices, shape, method, DEFAULT_SAMPLES_PER_VOXEL,
                      samples_per_simplex, flags, filter_radius)
    dv = np.asarray(d_vertices)
    if dv.shape != v.shape:
        raise ValueError(f"d_vertices must have the shape of vertices {v.shape}, got {dv.shape}")
    return tangent(job, v, check_vertices(dv, v.dtype))


def vjp(vertices: npt.ArrayLike, simplices: npt.ArrayLike, shape: ShapeLike,
        d_occupancy: npt.ArrayLike, method: Method = "cf", *,
        samples_per_simplex: int = DEFAULT_SAMPLES_PER_SIMPLEX,
        flags: int = DEFAULT_SAMPLING_FLAGS,
        filter_radius: Optional[float] = None) -> np.ndarray:
    """Backward (adjoint) derivative of `voxelize`: the gradient on the vertices
    of a gradient `d_occupancy` on the grid (shape `shape`, x-last order).

    Arguments as for `jvp`. Returns a new array with the shape of `vertices`.
    """
    job, v = _job_for(vertices, simplices, shape, method, DEFAULT_SAMPLES_PER_VOXEL,
                      samples_per_simplex, flags, filter_radius)
    g = np.asarray(d_occupancy)
    if g.shape != job.shape:
        raise ValueError(f"d_occupancy must have the grid's shape {job.shape}, got {g.shape}")
    if g.dtype.kind not in "biuf":
        raise ValueError(f"d_occupancy must hold real numbers, got dtype {g.dtype}")
    if not np.isfinite(g).all():
        raise ValueError("d_occupancy must be finite (found NaN or infinity)")
    return adjoint(job, v, g)
