"""Checked, allocating wrappers around the quor_ext kernels.

quor_ext adds into caller-supplied arrays. Everything here returns fresh arrays
in one order, x-last: a 2D grid has shape (n_y, n_x), a 3D grid (n_z, n_y,
n_x), so that ``grid[j, i]`` is the cell at y-row j and x-column i, as in an
image, with row 0 at y = -1. The Monte Carlo functions write that order; the
closed-form ones write it when called with ``x_last=True``.

Every kernel runs with the GIL released on all the threads quor_ext may use
(`set_num_threads`); Ctrl-C ends it within about a second with
KeyboardInterrupt. `progress`, when given, is called with the fraction done (0
to 1) at coarse intervals.
"""
from __future__ import annotations

import numbers
import os
import threading
import warnings
from concurrent.futures import ThreadPoolExecutor, as_completed
from functools import partial
from dataclasses import dataclass, replace
from typing import Callable, Literal, Optional, Sequence, Tuple

import numpy as np
import numpy.typing as npt

import quor_ext

# The checks and the domain map live apart so that quor.diagnostics, which
# voxelize(check=True) calls, does not import this module; the other modules
# still import them from here.
from ._checks import (BoundsLike, MAX_U32 as _MAX_U32, ShapeLike, _count,  # noqa: F401
                      check_simplices, check_tolerance, check_vertex_batch, check_vertices,
                      domain_map, grid_shape, midpoint, scalar_dtype, vertex_dtype)
from ._console import progress_bar  # noqa: F401 (callers import it from here)
from .diagnostics import QuorMeshWarning, inspect_mesh

Method = Literal["cf", "mc"]
Progress = Optional[Callable[[float], object]]

DEFAULT_SAMPLING_FLAGS: int = int(quor_ext.DefaultSamplingFlags)
DEFAULT_SAMPLES_PER_VOXEL = 16
DEFAULT_SAMPLES_PER_SIMPLEX = 64
# The Monte Carlo samples' winding numbers are within this of the exact ones: a
# bias far below the estimate's noise (about 1/sqrt(samples) of a cell).
DEFAULT_WINDING_TOLERANCE = 1e-6

_METHODS = ("cf", "mc")
_MAX_U64 = 2**64 - 1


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
    seed: Optional[int] = None  # Monte Carlo draws: None for fresh ones every call
    # With `bounds` (see `bounded`): the map (center, scale) of the box onto
    # the domain, float64 in vertex order; None for the domain itself. The
    # batch functions apply it, so that every front end maps alike.
    domain: Optional[Tuple[np.ndarray, np.ndarray]] = None
    # Monte Carlo: the tolerance of the samples' winding numbers (0: exact).
    winding_tolerance: float = DEFAULT_WINDING_TOLERANCE


def default_filter_radius(shape: Sequence[int], dtype: npt.DTypeLike = np.float64) -> float:
    """Half a cell along the largest cell axis of a grid of `shape` over [-1, 1].

    Evaluated in `dtype` as the kernels evaluate half a cell, so that the Monte
    Carlo voxelizer never finds the radius smaller than half a cell."""
    t = np.float32 if np.dtype(dtype) == np.float32 else np.float64
    return float(t(2) / t(min(shape)) * t(0.5))


def _box_weight(radius: float, dtype: np.dtype, dim: int) -> float:
    """The Monte Carlo box filter's weight 1 / (2r)^dim, evaluated as the kernels
    evaluate it (in `dtype`, in their order)."""
    t = dtype.type
    r = t(radius)
    with np.errstate(all="ignore"):
        if dim == 2:
            return float(t(1) / (r * (t(4) * r)))
        return float(t(1) / (r * ((t(8) * r) * r)))


def _usable_radius(radius: float, dtype: np.dtype, dim: int) -> bool:
    w = _box_weight(radius, dtype, dim)
    return 0 < w < np.inf


def smallest_filter_radius(dtype: npt.DTypeLike, dim: int) -> float:
    """The smallest box filter radius whose weight 1 / (2r)^dim is finite in
    `dtype` (float32 or float64); below it the Monte Carlo kernels add nothing."""
    dt = np.dtype(dtype)
    t = np.float32 if dt == np.float32 else np.float64
    # (2r)^dim must reach 1 / max; start near that and step to the exact edge.
    r = t((1.0 / float(np.finfo(dt).max)) ** (1.0 / dim) / 2.0)
    while not _usable_radius(float(r), dt, dim):
        r = np.nextafter(r, t(np.inf))
    while _usable_radius(float(np.nextafter(r, t(0))), dt, dim):
        r = np.nextafter(r, t(0))
    return float(r)


def into_domain(vertices: np.ndarray, bounds: Optional[BoundsLike]
                ) -> Tuple[np.ndarray, Optional[np.ndarray]]:
    """Checked `vertices` (n by d, or a batch (..., n, d)) mapped from the box
    `bounds` onto [-1, 1]^d, in their own dtype, and the per-axis scale of the
    map (None without bounds: the vertices are returned as they are). Tangents
    scale by it on the way in, gradients on the way out."""
    if bounds is None:
        return vertices, None
    center, scale, _, _ = domain_map(bounds, vertices.shape[-1])
    return _mapped(vertices, center, scale), scale.astype(vertices.dtype)


def _mapped(vertices: np.ndarray, center: np.ndarray, scale: np.ndarray) -> np.ndarray:
    """(vertices - center) * scale in float64, rounded once to the vertices' dtype."""
    with np.errstate(over="ignore"):
        mapped = np.ascontiguousarray((vertices.astype(np.float64) - center) * scale,
                                      dtype=vertices.dtype)
    # The kernels take finite vertices only (infinity makes Monte Carlo grids NaN).
    if not np.isfinite(mapped).all():
        raise ValueError(f"vertices lie too far outside bounds: mapped onto [-1, 1] per "
                         f"axis they overflow {vertices.dtype}")
    return mapped


def bounded(job: Job, bounds: Optional[BoundsLike]) -> Job:
    """`job` over the box `bounds` instead of [-1, 1]^d: the one map of every
    front end (quor.voxelize, jvp, vjp, quor.torch, quor.jax), which take the
    vertices in their own units and hand them to the batch functions as they
    are, so that their grids and derivatives agree bit for bit.

    The closed form maps each vertex in double as it reads it: mapped before,
    float32 coordinates would be rounded to float32 after the map magnified
    them (a box 1e6 times smaller than the mesh would move the surface by
    cells). Monte Carlo vertices are mapped in float64 and rounded once, as
    `into_domain` maps them. Tangents are scaled on the way in, gradients on
    the way out, in the job's dtype."""
    if bounds is None:
        return job
    center, scale, _, _ = domain_map(bounds, job.dim)
    return replace(job, domain=(center, scale))


def _on_kernels(job: Job, vertices: np.ndarray) -> Tuple[Job, np.ndarray]:
    """The job and vertices as the kernel wrappers below take them: a Monte
    Carlo job's vertices mapped onto the domain; a closed-form job keeps its
    map, which the kernels apply."""
    if job.domain is None or job.method == "cf":
        return job, vertices
    center, scale = job.domain
    return replace(job, domain=None), _mapped(vertices, center, scale)


def placed(job: Job, vertices: np.ndarray, bounds: Optional[BoundsLike]
           ) -> Tuple[Job, np.ndarray, Optional[np.ndarray]]:
    """`bounded` for a caller of the single-item wrappers (`primal`, `tangent`,
    `adjoint`), which take the kernels' view: the job, the vertices they
    read and the map's per-axis scale in the job's dtype (None without
    bounds), by which tangents are multiplied on the way in and gradients on
    the way out."""
    job = bounded(job, bounds)
    scale = _domain_scale(job)
    job, vertices = _on_kernels(job, vertices)
    return job, vertices, scale


def _domain_scale(job: Job) -> Optional[np.ndarray]:
    """The per-axis scale of the job's map in its dtype; None without one."""
    return None if job.domain is None else job.domain[1].astype(job.dtype)


def cell_centers(shape: Sequence[int], bounds: Optional[BoundsLike] = None) -> np.ndarray:
    """Coordinates of the centre of every cell of a grid of `shape`, a tuple in
    x-last order as in `voxelize` ((n_y, n_x) or (n_z, n_y, n_x)), over the box
    `bounds` (default [-1, 1] per axis).

    Returns a float64 array of shape shape + (d,): centers[j, i] = (x_i, y_j)
    in 2D, centers[k, j, i] = (x_i, y_j, z_k) in 3D."""
    if isinstance(shape, (numbers.Integral, str)) or np.ndim(shape) != 1 \
            or len(shape) not in (2, 3):
        raise ValueError(f"shape must be a tuple of 2 or 3 extents, got {shape!r}")
    extents = grid_shape(shape, len(shape))
    _, _, lo, hi = domain_map(bounds, len(extents))
    # x-last: vertex axis a runs along array axis d - 1 - a.
    axes = [lo[a] + (np.arange(n) + 0.5) * ((hi[a] - lo[a]) / n)
            for a, n in enumerate(extents[::-1])]
    grids = np.meshgrid(*axes[::-1], indexing="ij")
    return np.stack(grids[::-1], axis=-1)


def make_job(dim: int, num_vertices: int, dtype: np.dtype, simplices: npt.ArrayLike,
             shape: ShapeLike, method: str, samples_per_voxel: int, samples_per_simplex: int,
             flags: int, filter_radius: Optional[float], seed: Optional[int] = None,
             winding_tolerance: float = DEFAULT_WINDING_TOLERANCE) -> Job:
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
        if method == "mc" and not _usable_radius(radius, np.dtype(dtype), dim):
            smallest = smallest_filter_radius(dtype, dim)
            if radius < smallest:
                raise ValueError(
                    f"filter_radius {radius!r} is too small for {np.dtype(dtype)}: the box "
                    f"filter's weight 1/(2r)^{dim} overflows; the smallest usable radius is "
                    f"{smallest!r}")
            raise ValueError(f"filter_radius {radius!r} is too large for {np.dtype(dtype)}: the "
                             f"box filter's weight 1/(2r)^{dim} underflows to 0")
    if seed is not None:
        seed = _count(seed, "seed", 0, _MAX_U64)
    return Job(dim, num_vertices, np.dtype(dtype), s, extents, method, spv, sps, fl, radius,
               seed, winding_tolerance=check_tolerance(winding_tolerance, "winding_tolerance"))


def _physical_memory() -> Optional[int]:
    """Bytes of physical memory of this machine, or None where unknown."""
    try:
        return int(os.sysconf("SC_PAGE_SIZE")) * int(os.sysconf("SC_PHYS_PAGES"))
    except (AttributeError, ValueError, OSError):
        return None


def _check_memory(job: Job, grids: int) -> None:
    """Refuses, before anything is allocated, a call whose `grids` arrays of the
    grid's size would not fit the machine's physical memory."""
    memory = _physical_memory()
    needed = grids * int(np.prod(job.shape, dtype=np.uint64)) * job.dtype.itemsize
    if memory is not None and needed > memory:
        raise MemoryError(
            f"a grid of shape {job.shape} in {job.dtype} needs {needed} bytes "
            f"({grids} array{'s' if grids > 1 else ''} of {needed // grids} bytes), more than "
            f"this machine's {memory} bytes of memory")


def _ext(name: str, dtype: np.dtype):
    return getattr(quor_ext, name + ("_f32" if dtype == np.float32 else "_f64"))


def _cf_keywords(job: Job) -> dict:
    """The closed-form functions' keywords of a job: x-last grids, and the
    job's map (in vertex order) when it has one."""
    if job.domain is None:
        return {"x_last": True}
    center, scale = job.domain
    return {"x_last": True, "center": center.tolist(), "scale": scale.tolist()}


def primal(job: Job, vertices: np.ndarray, progress: Progress = None,
           out: Optional[np.ndarray] = None) -> np.ndarray:
    """Occupancy grid (job.shape, x-last) of checked `vertices` (n by d), added
    into `out` (zeros of job.shape, C-ordered) when given. This and the two
    derivatives below take the kernels' view (`_on_kernels`): the batch
    functions apply a job's map."""
    if out is None:
        _check_memory(job, 1)
        out = np.zeros(job.shape, job.dtype)
    fn = _ext("voxelize_" + job.method, job.dtype)
    if job.method == "cf":
        fn(vertices, job.simplices, out, progress=progress, **_cf_keywords(job))
    else:
        fn(vertices, job.simplices, out, job.samples_per_voxel, job.flags,
           filter_radius=job.filter_radius, seed=job.seed,
           winding_tolerance=job.winding_tolerance, progress=progress)
    return out


def tangent(job: Job, vertices: np.ndarray, d_vertices: np.ndarray,
            progress: Progress = None, out: Optional[np.ndarray] = None) -> np.ndarray:
    """Forward derivative: the grid perturbation (job.shape) caused by moving the
    vertices along `d_vertices` (n by d, checked), added into `out` as in `primal`."""
    if out is None:
        _check_memory(job, 1)
        out = np.zeros(job.shape, job.dtype)
    fn = _ext("voxelize_forward_" + job.method, job.dtype)
    if job.method == "cf":
        fn(vertices, job.simplices, job.shape, d_vertices, out, progress=progress,
           **_cf_keywords(job))
    else:
        fn(vertices, job.simplices, job.shape, d_vertices, out, job.samples_per_simplex,
           job.flags, filter_radius=job.filter_radius, seed=job.seed, progress=progress)
    return out


def adjoint(job: Job, vertices: np.ndarray, d_occupancy: np.ndarray,
            progress: Progress = None, out: Optional[np.ndarray] = None) -> np.ndarray:
    """Backward derivative: the gradient on the vertices (n by d) of a gradient
    `d_occupancy` on the grid (job.shape, x-last, any float array), added into
    `out` (zeros of the vertices' shape) when given."""
    _check_memory(job, 1)  # the gradient's grid may be copied into the job's dtype
    g = np.ascontiguousarray(d_occupancy, job.dtype)
    if not g.flags.writeable:  # the module takes writable arrays only (JAX's are not)
        g = g.copy()
    if out is None:
        out = np.zeros(vertices.shape, job.dtype)
    fn = _ext("voxelize_backward_" + job.method, job.dtype)
    if job.method == "cf":
        fn(vertices, job.simplices, job.shape, out, g, progress=progress, **_cf_keywords(job))
    else:
        fn(vertices, job.simplices, job.shape, out, g, job.samples_per_simplex, job.flags,
           filter_radius=job.filter_radius, seed=job.seed, progress=progress)
    return out


def _map_items(fn: Callable[[int, Progress], None], count: int,
               progress: Progress = None) -> None:
    """Calls fn(i, poll) for every batch item i in range(count); every batch
    goes through here. `poll` is the `progress` callback to give the item's
    kernel (None when the items run on the calling thread).

    The items are independent: fn(i) reads only item i's inputs and writes only
    slot i of a result allocated beforehand, so they run at the same time, on
    up to get_num_threads() Python threads (the kernels release the GIL), and
    each gives what a call with that item alone gives. `progress` hears the
    fraction of items done. Ctrl-C or an item's error starts no further item
    and ends the running ones at their next poll (within about 50 ms)."""
    def done(n: int) -> None:
        if progress is not None:
            progress(n / count)

    threads = min(count, get_num_threads())
    if threads <= 1:
        for i in range(count):
            fn(i, None)
            done(i + 1)
        if count == 0 and progress is not None:  # an empty batch is done at once
            progress(1.0)
        return
    stop = threading.Event()

    def poll(fraction: float) -> None:
        if stop.is_set():  # the batch is abandoned: end this item's kernel
            raise KeyboardInterrupt

    with ThreadPoolExecutor(threads, thread_name_prefix="quor-item") as pool:
        futures = [pool.submit(fn, i, poll) for i in range(count)]
        try:
            for n, future in enumerate(as_completed(futures), 1):
                future.result()
                done(n)
        except BaseException:  # an item's error or Ctrl-C
            stop.set()
            for future in futures:
                future.cancel()
            raise


def _over_items(item: Callable[..., np.ndarray], out_shape: Tuple[int, ...], dtype: np.dtype,
                progress: Progress, *args: Tuple[np.ndarray, int]) -> np.ndarray:
    """Applies item(*arrays, progress=..., out=...) to every item of a batch:
    `args` are (array, item_ndim) pairs whose leading dimensions (all but the
    last item_ndim) broadcast against each other; the result has shape
    leading + out_shape, and item adds into its slot `out`. An unbatched call
    goes straight to item()."""
    leads = [a.shape[:a.ndim - k] for a, k in args]
    lead = np.broadcast_shapes(*leads)
    if lead == ():
        return item(*(_writable(a) for a, _ in args), progress=progress)
    views = [a if a_lead == lead else np.broadcast_to(a, lead + a.shape[a.ndim - k:])
             for (a, k), a_lead in zip(args, leads)]
    out = np.zeros(lead + out_shape, dtype)
    flat = out.reshape((-1,) + out_shape)  # a view: out is C-ordered

    def one(i: int, poll: Progress) -> None:
        index = np.unravel_index(i, lead)
        item(*(_writable(v[index]) for v in views), progress=poll, out=flat[i])

    _map_items(one, flat.shape[0], progress)
    return out


def _writable(a: np.ndarray) -> np.ndarray:
    # The module takes writable arrays only; items of a broadcast batch, and
    # arrays lent by JAX, are read-only.
    a = np.ascontiguousarray(a)
    return a if a.flags.writeable else a.copy()


def check_batch_memory(job: Job, *leads: Tuple[int, ...]) -> None:
    """Refuses a batch whose grids, one per item of the broadcast leading
    dimensions `leads`, would not fit the machine's memory."""
    _check_memory(job, int(np.prod(np.broadcast_shapes(*leads), dtype=np.int64)))


def primal_batch(job: Job, vertices: np.ndarray, progress: Progress = None) -> np.ndarray:
    """`primal` of every item of checked `vertices` (..., n, d), in the units
    of the job's box (see `bounded`): grids (..., *job.shape)."""
    check_batch_memory(job, vertices.shape[:-2])
    job, vertices = _on_kernels(job, vertices)
    return _over_items(partial(primal, job), job.shape, job.dtype, progress, (vertices, 2))


def tangent_batch(job: Job, vertices: np.ndarray, d_vertices: np.ndarray,
                  progress: Progress = None) -> np.ndarray:
    """`tangent` of every item; the leading dimensions of `vertices` and
    `d_vertices` (both checked, (..., n, d)) broadcast."""
    check_batch_memory(job, vertices.shape[:-2], d_vertices.shape[:-2])
    scale = _domain_scale(job)
    if scale is not None:
        d_vertices = d_vertices * scale  # a move of dx in the caller's units is dx * scale
    job, vertices = _on_kernels(job, vertices)
    return _over_items(partial(tangent, job), job.shape, job.dtype, progress,
                       (vertices, 2), (d_vertices, 2))


def adjoint_batch(job: Job, vertices: np.ndarray, d_occupancy: np.ndarray,
                  progress: Progress = None) -> np.ndarray:
    """`adjoint` of every item: vertex gradients (..., n, d) of grid gradients
    `d_occupancy` (..., *job.shape); the leading dimensions broadcast."""
    _check_memory(job, 1)
    scale = _domain_scale(job)
    job, vertices = _on_kernels(job, vertices)
    gradient = _over_items(partial(adjoint, job), (job.num_vertices, job.dim), job.dtype,
                           progress, (vertices, 2), (d_occupancy, len(job.shape)))
    return gradient if scale is None else gradient * scale


def set_num_threads(num_threads: int) -> None:
    """Sets the number of threads a kernel call may use, the calling thread
    included, at most 1024 (larger counts are capped, as QUOR_NUM_THREADS
    is); 0 restores the default: the cores this process may run on
    (os.sched_getaffinity), or the environment variable QUOR_NUM_THREADS when
    set. Results do not depend on it."""
    quor_ext.set_num_threads(_count(num_threads, "num_threads", 0, _MAX_U32))


def get_num_threads() -> int:
    """The number of threads a kernel call may use."""
    return int(quor_ext.get_num_threads())


def _job_for(vertices: npt.ArrayLike, simplices: npt.ArrayLike, shape: ShapeLike, method: str,
             samples_per_voxel: int, samples_per_simplex: int, flags: int,
             filter_radius: Optional[float], seed: Optional[int],
             grid_per_item: bool = True,
             winding_tolerance: float = DEFAULT_WINDING_TOLERANCE) -> Tuple[Job, np.ndarray]:
    raw = np.asarray(vertices)
    dt = vertex_dtype(raw)  # the shape checks, before the shape is read
    job = make_job(raw.shape[-1], raw.shape[-2], dt, simplices, shape, method,
                   samples_per_voxel, samples_per_simplex, flags, filter_radius, seed,
                   winding_tolerance)
    # Refused before the batch is copied: a broadcast view of many items
    # would otherwise be made contiguous (gigabytes) only to be refused.
    check_batch_memory(job, raw.shape[:-2] if grid_per_item else ())
    return job, check_vertex_batch(raw)


def voxelize(vertices: npt.ArrayLike, simplices: npt.ArrayLike, shape: ShapeLike,
             method: Method = "cf", *, samples_per_voxel: int = DEFAULT_SAMPLES_PER_VOXEL,
             flags: int = DEFAULT_SAMPLING_FLAGS,
             filter_radius: Optional[float] = None, seed: Optional[int] = None,
             bounds: Optional[BoundsLike] = None, check: bool = False,
             progress: Progress = None,
             winding_tolerance: float = DEFAULT_WINDING_TOLERANCE) -> np.ndarray:
    """Occupancy grid of a closed 2D polygon soup or 3D triangle mesh over [-1, 1]^d
    (or the box `bounds`).

    vertices: n by 2 (x, y) or n by 3 (x, y, z). float32 input gives a float32
        grid; any other real input is computed in float64. A batch (..., n, d)
        of vertex arrays sharing `simplices` gives grids (..., *shape), each as
        if voxelized alone.
    simplices: m by 2 segments or m by 3 triangles, vertex indices. Loops run
        counter-clockwise and triangles (A, B, C) have (B - A) x (C - A)
        pointing outward for positive occupancy; reversed orientation negates.
        Only the part of the shape inside [-1, 1]^d (or `bounds`) counts (the
        closed form clips exactly at every face of the domain); quor.normalize
        fits a mesh in. `quor.inspect_mesh` and `check=True` tell of problems.
    shape: the grid's shape in x-last order, (n_y, n_x) or (n_z, n_y, n_x), or
        an int for that many cells along every axis. The result is indexed
        grid[y, x] or grid[z, y, x] (row 0 at y = -1), for both methods.
    method: "cf" for exact area or volume fractions, "mc" for a Monte Carlo
        estimate (winding numbers at random points splatted through a box
        filter; the result differs from call to call).
    samples_per_voxel, flags: Monte Carlo samples per cell and sampling flags
        (quor.SamplingFlags bits: Adaptive, Stratified; both by default).
    filter_radius: Monte Carlo box filter radius in units of the [-1, 1]
        domain; by default half a cell along the largest cell axis, which with
        square cells gives every cell exactly the mean of its own samples.
    seed: None draws fresh Monte Carlo samples on every call; an int in
        [0, 2**64) gives the same result on every run and platform.
    bounds: (lo, hi), the box the grid covers in the vertices' own units,
        each a number or one value per axis in vertex order (x, y[, z]);
        default [-1, 1] per axis. The vertices are mapped affinely onto
        [-1, 1]^d first (see `cell_centers` for the cells' coordinates); the
        closed form maps them in float64 as it reads them, so that a float32
        mesh keeps its accuracy in a box far smaller than itself.
    check: inspect the mesh first (`quor.inspect_mesh`) and emit one
        QuorMeshWarning listing whatever changes this method's result (open
        or inconsistently oriented mesh, inward faces, duplicated faces, parts
        outside the domain). Off by default: it costs a sort of the edges.
    progress: optional callable, called with the fraction done (0 to 1) at
        coarse intervals while the kernel runs (for a batch, as items finish),
        and with 1.0 at the end.
    winding_tolerance: "mc" only: each sample's winding number is within this
        of the exact one (see `quor.winding_number`), which lets far parts of
        open meshes and soups be summed at once. The default 1e-6 keeps the
        estimate's bias far below its noise (about 1/sqrt(samples_per_voxel)
        of a cell); 0 evaluates every sample exactly.

    Returns a new array of shape `shape` (after the batch
    dimensions, if any) holding the covered fraction of every cell. Raises
    ValueError for malformed input. The kernel runs on every thread quor may
    use (see set_num_threads) with the GIL released, and the items of a batch
    run at the same time; Ctrl-C ends a call with KeyboardInterrupt (the grid
    is then dropped).
    """
    job, v = _job_for(vertices, simplices, shape, method, samples_per_voxel,
                      DEFAULT_SAMPLES_PER_SIMPLEX, flags, filter_radius, seed,
                      winding_tolerance=winding_tolerance)
    if check:
        _warn_about_mesh(v, job, bounds)
    return primal_batch(bounded(job, bounds), v, progress)


def _warn_about_mesh(vertices: np.ndarray, job: Job, bounds: Optional[BoundsLike]) -> None:
    problems: list = []
    for item in vertices.reshape((-1,) + vertices.shape[-2:]):  # every item of a batch
        for problem in inspect_mesh(item, job.simplices, bounds).problems(job.method):
            if problem not in problems:
                problems.append(problem)
    if problems:
        # One warning per call (stacklevel: the caller of quor.voxelize).
        warnings.warn("; ".join(problems), QuorMeshWarning, stacklevel=3)


def jvp(vertices: npt.ArrayLike, simplices: npt.ArrayLike, shape: ShapeLike,
        d_vertices: npt.ArrayLike, method: Method = "cf", *,
        samples_per_simplex: int = DEFAULT_SAMPLES_PER_SIMPLEX,
        flags: int = DEFAULT_SAMPLING_FLAGS,
        filter_radius: Optional[float] = None, seed: Optional[int] = None,
        bounds: Optional[BoundsLike] = None, progress: Progress = None) -> np.ndarray:
    """Forward (tangent) derivative of `voxelize`: the change of the grid when the
    vertices move along `d_vertices` (same shape as `vertices`).

    Arguments as for `voxelize`; for "mc", `samples_per_simplex` boundary samples
    are drawn on every segment or triangle (the same ones for a given `seed`).
    With `bounds`, `d_vertices` is in the vertices' own units; `progress` as
    for `voxelize`. Returns a new array of shape `shape` in x-last order, after
    the batch dimensions of a batch of vertices.
    """
    job, v = _job_for(vertices, simplices, shape, method, DEFAULT_SAMPLES_PER_VOXEL,
                      samples_per_simplex, flags, filter_radius, seed)
    dv = np.asarray(d_vertices)
    if dv.shape != v.shape:
        raise ValueError(f"d_vertices must have the shape of vertices {v.shape}, got {dv.shape}")
    dv = check_vertex_batch(dv, v.dtype, "d_vertices")
    return tangent_batch(bounded(job, bounds), v, dv, progress)


def vjp(vertices: npt.ArrayLike, simplices: npt.ArrayLike, shape: ShapeLike,
        d_occupancy: npt.ArrayLike, method: Method = "cf", *,
        samples_per_simplex: int = DEFAULT_SAMPLES_PER_SIMPLEX,
        flags: int = DEFAULT_SAMPLING_FLAGS,
        filter_radius: Optional[float] = None, seed: Optional[int] = None,
        bounds: Optional[BoundsLike] = None, progress: Progress = None) -> np.ndarray:
    """Backward (adjoint) derivative of `voxelize`: the gradient on the vertices
    of a gradient `d_occupancy` on the grid (shape `shape`, x-last order; for
    a batch of vertices (..., n, d), one grid per item: (..., *shape)).

    Arguments as for `jvp`; with `bounds` the gradient is with respect to the
    vertices in their own units. Returns a new array with the shape of `vertices`.
    """
    job, v = _job_for(vertices, simplices, shape, method, DEFAULT_SAMPLES_PER_VOXEL,
                      samples_per_simplex, flags, filter_radius, seed, grid_per_item=False)
    g = np.asarray(d_occupancy)
    grids = v.shape[:-2] + job.shape  # one grid per batch item
    if g.shape != grids:
        raise ValueError(f"d_occupancy must have the grid's shape {grids}, got {g.shape}")
    if g.dtype.kind not in "biuf":
        raise ValueError(f"d_occupancy must hold real numbers, got dtype {g.dtype}")
    # Checked in the kernel's dtype: 1e39 is finite in float64 but not in float32.
    with np.errstate(over="ignore"):
        g = g.astype(job.dtype, copy=False)
    if not np.isfinite(g).all():
        raise ValueError("d_occupancy must be finite (found NaN or infinity)")
    return adjoint_batch(bounded(job, bounds), v, g, progress)
