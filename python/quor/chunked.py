"""Grids larger than memory: one mesh voxelized in closed form into a chunked
Zarr array, one Dask task per chunk that the surface cuts (constant chunks go
several to a task), on the same cluster as `quor.dataset`.

    import quor
    summary = quor.voxelize_to_zarr(vertices, triangles, 2048, "part.zarr")

    import dask.array as da
    grid = da.from_zarr("part.zarr")        # (n_z, n_y, n_x), read lazily

Work follows the surface. A chunk that no triangle touches is constant: the
winding number at its centre says which constant, and no kernel runs for it
(outside: nothing is written, the array's fill value is 0; inside: the chunk
is written full of that value). A chunk the surface cuts is voxelized alone,
over its own box (bounds=), with the triangles that can change it.

Which triangles those are follows from how the closed form adds columns: its
kernel runs columns along x (the last array axis) and every piece of surface
adds the signed prism between itself and a reference plane, with surface
beyond the grid along x counted as lying on the grid's face. So a triangle
can change a chunk only when its (y, z) extent meets the chunk's (y, z) box,
and then it does however far before or after the chunk it lies along x: those
are the triangles a chunk gets.

The array's attributes hold `quor_version`, `axes` ("z, y, x"), `bounds` (the
grid's box in the vertices' units, rows lo and hi, columns x, y, z) and
`chunked` (what a rerun must match: shape, chunks, dtype, bounds, the mesh's
SHA-256), plus whatever the caller adds. A rerun into the same store computes
only the chunks that are not there yet (chunk writes are whole-file), so an
interrupted run loses nothing it had written.

Needs dask, distributed and zarr 3.1 or later: `pip install 'quor[dataset]'`.
"""
from __future__ import annotations

import hashlib
import time
import uuid
from dataclasses import dataclass, field
from typing import Any, Dict, Iterator, List, Optional, Sequence, Tuple, Union

import numpy as np
import numpy.typing as npt

from ._console import Bar
from ._core import (BoundsLike, check_simplices, check_vertices, domain_map, make_job, placed,
                    primal, DEFAULT_SAMPLES_PER_SIMPLEX, DEFAULT_SAMPLES_PER_VOXEL)
from .dataset import _cluster, _differences, _is_url, _quor_threads, _workers, require

_MAX_U32 = 2**32 - 1
# Triangles per batch of the client's touch test, so that its (triangle,
# chunk) pairs stay within a few tens of MB whatever the resolution.
_PAIRS_PER_BATCH = 1 << 20
# Chunk centres per winding-number call.
_POINTS_PER_BATCH = 1 << 18
# Constant chunks per task: a few, so that the task's overhead is shared
# while a kill or Ctrl-C still loses little.
_CONSTANTS_PER_TASK = 16
# Slack, in cells, of the touch test and of the column cull: a triangle this
# close to a chunk is given to the kernel, which clips it exactly; missing one
# would make a constant chunk wrong.
_SLACK_CELLS = 0.5


@dataclass
class ChunkedSummary:
    """What a run did, in chunks: `computed` by the kernel, `constant` (inside:
    written full, no kernel), `skipped` (outside: never written), `done_before`
    (there from an earlier run). `volume` is the sum of the grid times the cell
    volume, in the vertices' units, when this run saw every chunk (None after a
    rerun: chunks done before are not read back)."""

    store: str
    shape: Tuple[int, int, int]
    chunks: Tuple[int, int, int]
    total: int = 0
    computed: int = 0
    constant: int = 0
    skipped: int = 0
    done_before: int = 0
    volume: Optional[float] = None
    seconds: float = 0.0
    failed: List[Tuple[int, int, int]] = field(default_factory=list)


def _extents(value: Union[int, Sequence[int]], name: str) -> Tuple[int, int, int]:
    """An int or three ints (z, y, x), each in [1, 2**32 - 1]."""
    if isinstance(value, (int, np.integer)) and not isinstance(value, (bool, np.bool_)):
        value = (int(value),) * 3
    try:
        extents = tuple(value)  # type: ignore[arg-type]
    except TypeError:
        raise ValueError(f"{name} must be an int or three ints (z, y, x), got {value!r}") \
            from None
    if len(extents) != 3 or not all(
            isinstance(e, (int, np.integer)) and not isinstance(e, (bool, np.bool_))
            and 1 <= int(e) <= _MAX_U32 for e in extents):
        raise ValueError(f"{name} must be an int or three ints (z, y, x) in [1, 2**32 - 1], "
                         f"got {value!r}")
    return int(extents[0]), int(extents[1]), int(extents[2])


def mesh_hash(vertices: np.ndarray, simplices: np.ndarray) -> str:
    """SHA-256 of the checked mesh arrays, which a rerun must match."""
    digest = hashlib.sha256()
    for a in (vertices, simplices):
        digest.update(str((a.dtype.str, a.shape)).encode())
        digest.update(np.ascontiguousarray(a).data)
    return digest.hexdigest()


@dataclass(frozen=True)
class _Grid:
    """The grid and its chunks; lo and hi in vertex order (x, y, z), counts in
    array order (z, y, x)."""

    shape: Tuple[int, int, int]
    chunks: Tuple[int, int, int]
    lo: np.ndarray
    hi: np.ndarray

    @property
    def counts(self) -> Tuple[int, int, int]:
        return tuple(-(-n // c) for n, c in zip(self.shape, self.chunks))  # type: ignore

    def box(self, index: Sequence[int]) -> Tuple[Tuple[slice, ...], np.ndarray, np.ndarray]:
        """Array slices of chunk `index` (z, y, x) and its box lo, hi (x, y, z)."""
        slices = tuple(slice(i * c, min((i + 1) * c, n))
                       for i, c, n in zip(index, self.chunks, self.shape))
        n = np.array(self.shape[::-1], np.float64)
        start = np.array([s.start for s in slices[::-1]], np.float64)
        stop = np.array([s.stop for s in slices[::-1]], np.float64)
        size = self.hi - self.lo
        # The outer faces are the grid's own, not a rounded product.
        lo = np.where(start == 0, self.lo, self.lo + size * (start / n))
        hi = np.where(stop == n, self.hi, self.lo + size * (stop / n))
        return slices, lo, hi

    def in_chunks(self, points: np.ndarray) -> np.ndarray:
        """Points (k by 3, x, y, z) in chunk units: chunk i spans [i, i + 1)."""
        n = np.array(self.shape[::-1], np.float64)
        c = np.array(self.chunks[::-1], np.float64)
        return (points - self.lo) / (self.hi - self.lo) * (n / c)

    def slack(self) -> np.ndarray:
        """_SLACK_CELLS in chunk units, per axis (x, y, z)."""
        return _SLACK_CELLS / np.array(self.chunks[::-1], np.float64)


def _touched(grid: _Grid, vertices: np.ndarray, simplices: np.ndarray) -> np.ndarray:
    """A boolean array over the chunks (z, y, x): which ones a triangle meets,
    boxes grown by the slack. Candidates come from each triangle's bounding
    box; a separating-axis test on them drops those a large slanted triangle
    only passes by."""
    counts = np.array(grid.counts[::-1])  # x, y, z
    touched = np.zeros(grid.counts, bool)
    # Upper chunk faces: the last chunk of an axis may be short.
    top = np.array(grid.shape[::-1], np.float64) / np.array(grid.chunks[::-1], np.float64)
    slack = grid.slack()
    corners = grid.in_chunks(vertices.astype(np.float64))[simplices]  # m, 3 corners, xyz
    low = np.floor(corners.min(axis=1) - slack).astype(np.int64)
    high = np.floor(corners.max(axis=1) + slack).astype(np.int64)
    low, high = np.maximum(low, 0), np.minimum(high, counts - 1)
    spans = np.where((high >= low).all(axis=1), np.prod(high - low + 1, axis=1), 0)
    keep = np.flatnonzero(spans)
    start = 0
    while start < len(keep):
        # A batch of triangles whose candidate pairs fit the budget (at least one).
        cumulative = np.cumsum(spans[keep[start:]])
        stop = start + max(1, int(np.searchsorted(cumulative, _PAIRS_PER_BATCH, "right")))
        batch = keep[start:stop]
        start = stop
        per = spans[batch]
        owner = np.repeat(batch, per)
        offset = np.arange(len(owner)) - np.repeat(np.cumsum(per) - per, per)
        extent = high[owner] - low[owner] + 1
        ix = low[owner, 0] + offset % extent[:, 0]
        iy = low[owner, 1] + (offset // extent[:, 0]) % extent[:, 1]
        iz = low[owner, 2] + offset // (extent[:, 0] * extent[:, 1])
        cell = np.stack([ix, iy, iz], axis=1).astype(np.float64)
        upper = np.minimum(cell + 1, top)
        center, half = (cell + upper) / 2, (upper - cell) / 2 + slack
        hit = _triangle_meets_box(corners[owner] - center[:, None, :], half)
        touched[iz[hit], iy[hit], ix[hit]] = True
    return touched


def _triangle_meets_box(tri: np.ndarray, half: np.ndarray) -> np.ndarray:
    """Separating-axis test of triangles (k, 3 corners, xyz; the box's centre
    at the origin) against boxes of half sizes `half` (k by 3)."""
    meets = ((tri.min(axis=1) <= half) & (tri.max(axis=1) >= -half)).all(axis=1)
    edges = [tri[:, 1] - tri[:, 0], tri[:, 2] - tri[:, 1], tri[:, 0] - tri[:, 2]]
    normal = np.cross(edges[0], -edges[2])
    reach = (np.abs(normal) * half).sum(axis=1)
    meets &= np.abs((normal * tri[:, 0]).sum(axis=1)) <= reach
    for edge in edges:
        for k in range(3):
            axis = np.zeros_like(edge)
            # edge x unit vector k
            axis[:, (k + 1) % 3] = edge[:, (k + 2) % 3]
            axis[:, (k + 2) % 3] = -edge[:, (k + 1) % 3]
            p = np.einsum("kcj,kj->kc", tri, axis)
            r = (np.abs(axis) * half).sum(axis=1)
            meets &= (p.min(axis=1) <= r) & (p.max(axis=1) >= -r)
    return meets


def _constants(grid: _Grid, vertices: np.ndarray, simplices: np.ndarray,
               where: np.ndarray) -> np.ndarray:
    """The winding number, rounded, at the centre of each chunk flagged in
    `where` (z, y, x); 0 elsewhere. int8 would do for sane meshes; int32
    keeps nested shells counted."""
    from .winding import winding_number
    out = np.zeros(grid.counts, np.int32)
    flat = np.flatnonzero(where)
    v64 = vertices.astype(np.float64)
    for start in range(0, len(flat), _POINTS_PER_BATCH):
        part = flat[start:start + _POINTS_PER_BATCH]
        iz, iy, ix = np.unravel_index(part, grid.counts)
        centres = np.empty((len(part), 3))
        for axis, index in enumerate((ix, iy, iz)):
            n, c = grid.shape[2 - axis], grid.chunks[2 - axis]
            middle = (index * c + np.minimum((index + 1) * c, n)) / 2 / n
            centres[:, axis] = grid.lo[axis] + (grid.hi[axis] - grid.lo[axis]) * middle
        out.flat[part] = np.rint(winding_number(v64, simplices, centres)).astype(np.int32)
    return out


# Per worker process: the mesh of the current run, with its triangles' (y, z)
# extents in chunk units for the column cull.
_worker_meshes: Dict[str, Tuple[np.ndarray, np.ndarray, np.ndarray]] = {}
_worker_arrays: Dict[Tuple[str, str], Any] = {}
_constant_blocks: Dict[Tuple[int, Tuple[int, ...], str], np.ndarray] = {}


def _prepared(run: str, mesh: Tuple[np.ndarray, np.ndarray], grid: _Grid
              ) -> Tuple[np.ndarray, np.ndarray, np.ndarray]:
    if run not in _worker_meshes:
        _worker_meshes.clear()
        vertices, simplices = mesh
        corners = grid.in_chunks(vertices.astype(np.float64))[simplices][:, :, 1:]  # y, z
        _worker_meshes[run] = (corners.min(axis=1), corners.max(axis=1), simplices)
    return _worker_meshes[run]


def chunk_grid(vertices: np.ndarray, simplices: np.ndarray, grid: _Grid,
               index: Tuple[int, int, int], columns: Optional[Tuple[np.ndarray, ...]] = None
               ) -> np.ndarray:
    """The closed-form grid of one chunk (z, y, x order), computed over the
    chunk's own box with the triangles of its columns alone."""
    slices, lo, hi = grid.box(index)
    if columns is None:
        corners = grid.in_chunks(vertices.astype(np.float64))[simplices][:, :, 1:]
        columns = (corners.min(axis=1), corners.max(axis=1))
    low, high = columns[0], columns[1]
    slack = grid.slack()[1:]
    # Chunk (y, z) box in chunk units.
    box_lo = np.array(index[1::-1], np.float64)
    box_hi = box_lo + 1
    chosen = np.flatnonzero(((low <= box_hi + slack) & (high >= box_lo - slack)).all(axis=1))
    shape = tuple(s.stop - s.start for s in slices)
    sub = simplices[chosen]
    used, local = np.unique(sub, return_inverse=True)
    local = local.reshape(sub.shape).astype(np.uint32)
    job = make_job(3, len(used), vertices.dtype, local, shape, "cf", DEFAULT_SAMPLES_PER_VOXEL,
                   DEFAULT_SAMPLES_PER_SIMPLEX, 0, None)
    # The kernels map the vertices onto the chunk in double as they read them:
    # mapped here, float32 coordinates would be rounded after the magnification.
    job, mapped, _ = placed(job, np.ascontiguousarray(vertices[used]), (lo, hi))
    return primal(job, mapped)


def _task(work: List[Tuple[Tuple[int, int, int], Optional[int]]],
          mesh: Tuple[np.ndarray, np.ndarray], grid: _Grid, dtype: str, run: str,
          target: Optional[Tuple[str, Any]], quor_threads: Optional[int]) -> Dict[str, Any]:
    """Chunks on a worker, as (index, value) pairs: `value` is the constant of
    a chunk no triangle touches, None for one the surface cuts (computed by
    the kernel). Written into the store when `target` (store, storage
    options) is given; otherwise the blocks go back to the client."""
    if quor_threads:
        from ._core import set_num_threads
        set_num_threads(quor_threads)
    result: Dict[str, Any] = {"sum": 0.0, "blocks": []}
    for index, value in work:
        slices = grid.box(index)[0]
        if value is None:
            vertices, _ = mesh
            low, high, simplices = _prepared(run, mesh, grid)
            block = chunk_grid(vertices, simplices, grid, index, (low, high))
            result["sum"] += float(block.sum(dtype=np.float64))
        else:
            shape = tuple(s.stop - s.start for s in slices)
            # Constant chunks repeat: one block per value and shape, never changed.
            if (value, shape, dtype) not in _constant_blocks:
                if len(_constant_blocks) > 8:
                    _constant_blocks.clear()
                _constant_blocks[value, shape, dtype] = np.full(shape, value, dtype)
            block = _constant_blocks[value, shape, dtype]
            result["sum"] += float(value) * float(np.prod(shape))
        if target is None:
            result["blocks"].append(block)
            continue
        if (run, target[0]) not in _worker_arrays:
            _worker_arrays.clear()
            _worker_arrays[run, target[0]] = _open_array(*target)
        _worker_arrays[run, target[0]][slices] = block
    return result


def _open_array(store: str, storage_options: Optional[dict]) -> Any:
    import zarr
    array = zarr.open_array(store, mode="r+", storage_options=storage_options)
    # A computed chunk of zeros is written too: its file says it is done.
    return array.with_config({"write_empty_chunks": True})


def _done_chunks(array: Any, counts: Tuple[int, int, int]) -> np.ndarray:
    """Which chunks the store holds, from one listing of its keys."""
    from zarr.core.sync import sync

    async def keys() -> List[str]:
        prefix = array.store_path.path
        return [k async for k in array.store_path.store.list_prefix(prefix)]

    done = np.zeros(counts, bool)
    path = array.store_path.path
    for key in sync(keys()):
        parts = key[len(path):].lstrip("/").split("/")
        if len(parts) == 4 and parts[0] == "c" and all(p.isdigit() for p in parts[1:]):
            index = tuple(int(p) for p in parts[1:])
            if all(i < n for i, n in zip(index, counts)):
                done[index] = True
    return done


def _create_or_open(store: str, grid: _Grid, dtype: np.dtype, options: Dict[str, Any],
                    attributes: Dict[str, Any], overwrite: bool,
                    storage_options: Optional[dict]) -> Any:
    import zarr
    from zarr.codecs import BloscCodec
    from . import __version__
    if not overwrite:
        try:
            existing = zarr.open(store, mode="r", storage_options=storage_options)
        except FileNotFoundError:
            existing = None
        if existing is not None:
            if not isinstance(existing, zarr.Array):
                raise ValueError(
                    f"{store} holds a Zarr group (a quor dataset of several meshes?), not the "
                    "chunked grid of one mesh; name another store, or give --overwrite "
                    "(overwrite=True) to replace it")
            old: Any = existing.attrs.asdict().get("chunked")
            if not isinstance(old, dict):
                raise ValueError(f"{store} holds an array that quor did not write; give "
                                 "--overwrite (overwrite=True) to replace it")
            if old != options:
                raise ValueError(f"{store} was made with other options or another mesh "
                                 f"({_differences(old, options)}); give --overwrite "
                                 "(overwrite=True) to start it anew")
            return zarr.open_array(store, mode="r+", storage_options=storage_options)
    attrs = {"quor_version": __version__, "axes": "z, y, x",
             "bounds": [grid.lo.tolist(), grid.hi.tolist()], "chunked": options, **attributes}
    # LZ4 unshuffled, as for datasets: grids are mostly runs of exact 0 and 1.
    return zarr.create_array(store, shape=grid.shape, chunks=grid.chunks, dtype=dtype,
                             fill_value=0, dimension_names=("z", "y", "x"), attributes=attrs,
                             compressors=BloscCodec(cname="lz4", clevel=3, shuffle="noshuffle"),
                             overwrite=True, storage_options=storage_options)


def _batches(todo: np.ndarray, touched: np.ndarray, constants: np.ndarray
             ) -> Iterator[List[Tuple[Tuple[int, int, int], Optional[int]]]]:
    """The work of the run in tasks, in the chunks' order: a chunk the surface
    cuts alone, constant ones by up to _CONSTANTS_PER_TASK, which cost little
    more than their write."""
    constant: List[Tuple[Tuple[int, int, int], Optional[int]]] = []
    for k in np.flatnonzero(todo):
        iz, iy, ix = np.unravel_index(k, todo.shape)
        index = (int(iz), int(iy), int(ix))
        if touched[index]:
            yield [(index, None)]
            continue
        constant.append((index, int(constants[index])))
        if len(constant) == _CONSTANTS_PER_TASK:
            yield constant
            constant = []
    if constant:
        yield constant


def voxelize_to_zarr(vertices: npt.ArrayLike, simplices: npt.ArrayLike,
                     shape: Union[int, Sequence[int]], store: Any, *,
                     chunks: Union[int, Sequence[int]] = 128, bounds: Optional[BoundsLike] = None,
                     dtype: str = "float32", workers: Optional[int] = None, scheduler: Any = None,
                     shared_store: bool = False, storage_options: Optional[dict] = None,
                     overwrite: bool = False, window: Optional[int] = None,
                     attributes: Optional[Dict[str, Any]] = None,
                     progress: bool = True) -> ChunkedSummary:
    """Exact volume fractions (the closed form) of a closed triangle mesh,
    written as a Zarr array of shape (n_z, n_y, n_x) in chunks, each computed
    by one Dask task; the grid need not fit in memory.

    vertices, simplices: n by 3 and m by 3, as for `quor.voxelize`, cast to
        `dtype` (float32 or float64) before anything is computed.
    shape: cells per axis, or (n_z, n_y, n_x); each at most 2**32 - 1 (the
        grid as a whole may have more cells than that).
    store: a local path or a URL that fsspec opens (with `storage_options`).
    chunks: cells per chunk along each axis, or (c_z, c_y, c_x); they need
        not divide `shape`.
    bounds: the box the grid covers, as for `quor.voxelize` (default [-1, 1]).
    scheduler, workers, shared_store, window: as for `quor.dataset.voxelize`
        (a local cluster of `workers` processes by default; the client writes
        the chunks when the workers of a scheduler given by address may not
        see a local store).
    attributes: more attributes for the array (the CLI stores the fit there).
    overwrite: replace whatever the store holds; without it a store made for
        another mesh or other options is refused and a store made for the
        same ones is finished: only the chunks it lacks are computed.

    Values equal those of `quor.voxelize` over the same box to rounding.
    Returns a ChunkedSummary. Raises RuntimeError, after the other chunks are
    done, when a chunk killed its workers; a rerun retries only those.
    """
    require()
    from distributed import as_completed
    from distributed.scheduler import KilledWorker

    start_time = time.perf_counter()
    dt = np.dtype(dtype)
    if dt not in (np.float32, np.float64):
        raise ValueError(f"dtype must be float32 or float64, got {dtype!r}")
    v = check_vertices(vertices, dt)
    if v.shape[1] != 3:
        raise ValueError(f"vertices must have shape (n, 3) for a chunked grid, got {v.shape}")
    s = check_simplices(simplices, 3, len(v))
    extents = _extents(shape, "shape")
    cz, cy, cx = _extents(chunks, "chunks")
    sizes = (min(cz, extents[0]), min(cy, extents[1]), min(cx, extents[2]))
    if int(np.prod(sizes, dtype=np.uint64)) > _MAX_U32:
        raise ValueError(f"a chunk of shape {sizes} has too many cells (at most 2**32 - 1)")
    if window is not None and window < 1:
        raise ValueError(f"window must be at least 1, got {window}")
    _, _, lo, hi = domain_map(bounds, 3)
    grid = _Grid(extents, sizes, lo, hi)  # type: ignore[arg-type]
    store = _store_name(store)
    options = {"shape": list(extents), "chunks": list(sizes), "dtype": dt.name,
               "bounds": [lo.tolist(), hi.tolist()], "mesh_sha256": mesh_hash(v, s)}
    array = _create_or_open(store, grid, dt, options, attributes or {}, overwrite,
                            storage_options)

    counts = grid.counts
    summary = ChunkedSummary(store, extents, sizes, total=int(np.prod(counts)))
    touched = _touched(grid, v, s)
    constants = _constants(grid, v, s, ~touched)
    done = _done_chunks(array, counts) if not overwrite else np.zeros(counts, bool)
    # Outside chunks are done by definition: their value is the fill value.
    outside = ~touched & (constants == 0)
    summary.skipped = int(outside.sum())
    todo = ~outside & ~done
    summary.done_before = int((~outside & done).sum())
    cell = float(np.prod((hi - lo) / np.array(extents[::-1], np.float64)))
    total = 0.0
    bar = Bar(summary.total, progress, "chunk", smoothing=0.05)
    bar.step(summary.skipped + summary.done_before)
    try:
        with _cluster(scheduler, workers) as (client, local):
            client_writes = not (local or shared_store or _is_url(store))
            run = uuid.uuid4().hex
            target = None if client_writes else (store, storage_options)
            threads = _quor_threads(client)
            if window is None:
                window = max(4, 2 * sum(w["nthreads"] for w in _workers(client)))
            mesh = client.scatter({f"quor-mesh-{run}": (v, s)}, broadcast=True)[
                f"quor-mesh-{run}"]
            pending = _batches(todo, touched, constants)
            running = as_completed(with_results=True, raise_errors=False)
            keys: Dict[str, List[Tuple[Tuple[int, int, int], Optional[int]]]] = {}

            def submit() -> None:
                for work in pending:
                    future = client.submit(_task, work, mesh, grid, dt.name, run, target,
                                           threads, key=f"quor-chunks-{run}-{work[0][0]}",
                                           pure=False)
                    keys[future.key] = work
                    running.add(future)
                    return

            try:
                for _ in range(window):
                    submit()
                for future, result in running:
                    work = keys.pop(future.key)
                    error = result[1] if future.status == "error" else None
                    if isinstance(error, KilledWorker):
                        summary.failed += [index for index, _ in work]
                    elif future.status != "finished":
                        future.result()  # raises the task's error, with its traceback
                    else:
                        if client_writes:
                            writer = array.with_config({"write_empty_chunks": True})
                            for (index, _), block in zip(work, result["blocks"]):
                                writer[grid.box(index)[0]] = block
                        total += result["sum"]
                        computed = sum(value is None for _, value in work)
                        summary.computed += computed
                        summary.constant += len(work) - computed
                    future.release()
                    bar.step(len(work))
                    submit()
            finally:  # after Ctrl-C or an error: nothing more is started
                for future in list(running.futures):
                    future.cancel()
    finally:
        bar.close()
    summary.seconds = time.perf_counter() - start_time
    if summary.done_before == 0 and not summary.failed:
        summary.volume = total * cell
    if summary.failed:
        raise RuntimeError(f"{len(summary.failed)} chunk(s) were not computed: their worker "
                           f"process died (first: {summary.failed[0]}); run again into {store} "
                           "to compute only what is missing")
    return summary


def _store_name(store: Any) -> str:
    import os
    name = os.fspath(store)
    if _is_url(name):
        return name
    return os.path.abspath(name[len("file://"):] if name.startswith("file://") else name)


def _stored_dtype(store: str) -> Optional[str]:
    """The dtype of the chunked grid already in `store`, or None."""
    import zarr
    try:
        existing = zarr.open(store, mode="r")
    except (FileNotFoundError, ValueError):
        return None
    return existing.dtype.name if isinstance(existing, zarr.Array) else None
