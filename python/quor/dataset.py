"""Whole datasets: many mesh files voxelized at one resolution into one Zarr
store, by the workers of a Dask cluster (a local one by default).

    import quor.dataset
    summary = quor.dataset.voxelize("meshes/", "grids.zarr", 64)

The store, readable with plain `zarr.open_group`:

- `occupancy`: (N, n_z, n_y, n_x) grids, x-last as `quor.voxelize` returns
  them, one compressed chunk per item;
- per item: `status` (0 missing, 1 ok, 2 failed; one chunk per item),
  `grid_volume` and `mesh_volume` (in the mesh's own units), `scale` and
  `offset` (x, y, z) of the fit into [-1, 1]^3 as `quor.normalize(...,
  return_transform=True)` gives them, `vertex = normalized * scale + offset`,
  so a cell centre p maps back to `p * scale + offset`, as in the `.npz`
  files of `quor voxelize`),
  `triangles` and `seconds` (the voxelization alone), these in chunks of
  many items, written with the attributes: during a run they follow an ok
  status by up to ten seconds;
- attributes: `sources` (paths relative to `root`, the folder holding the
  sources: kept by a run on part of it, widened by one that reaches beyond it,
  that of the last run when the dataset moved; with the SHA-256 of each file
  as last voxelized),
  `options`, `failures` (item index -> message), `quor_version`.

A run on an existing store redoes only the items that are missing, failed or
whose file changed, and appends sources it has not seen; a store made with
other options is refused unless `overwrite=True`.

Needs dask, distributed and zarr 3.1 or later: `pip install 'quor[dataset]'`.
"""
from __future__ import annotations

import contextlib
import hashlib
import importlib
import logging
import os
import sys
import time
import uuid
import warnings
from dataclasses import dataclass, field
from typing import Any, Dict, Iterator, List, Optional, Sequence, Tuple, Union, cast

import numpy as np

from ._core import (DEFAULT_SAMPLES_PER_SIMPLEX, DEFAULT_SAMPLES_PER_VOXEL, DEFAULT_SAMPLING_FLAGS,
                    make_job, voxelize as _voxelize)
from .meshes import MESH_SUFFIXES, load_mesh, normalize as _normalize, volume

MISSING, OK, FAILED = 0, 1, 2
STATUS_NAMES = {MISSING: "missing", OK: "ok", FAILED: "failed"}
INSTALL_HINT = "pip install 'quor[dataset]'"

# Item arrays besides `occupancy`, with their dtype, fill value and trailing shape;
# `seconds` last, as it is written last.
_ROWS = {
    "status": ("uint8", MISSING, ()),
    "grid_volume": ("float64", float("nan"), ()),
    "mesh_volume": ("float64", float("nan"), ()),
    "scale": ("float64", float("nan"), ()),
    "offset": ("float64", float("nan"), (3,)),
    "triangles": ("int64", 0, ()),
    "seconds": ("float64", float("nan"), ()),
}
# The attributes are one JSON document that only the client writes; it saves
# them this often while a run goes on (and always at its end).
_SAVE_EVERY = 10.0
# Items per chunk of the row arrays other than `status`. Only the client writes them,
# gathered, when it saves the attributes: a chunk per item would cost every
# item six file writes, more than its grid.
_ROW_CHUNK = 4096


def require() -> None:
    """Raises ImportError with the install command when dask, distributed or
    zarr 3.1 or later is missing."""
    try:
        import dask  # noqa: F401
        import distributed  # noqa: F401
        import zarr
    except ImportError as e:
        raise ImportError(f"voxelizing into a .zarr store needs dask, distributed and zarr "
                          f"({e}); install them with `{INSTALL_HINT}`") from e
    if not hasattr(zarr.Array, "with_config"):  # zarr 3.1
        raise ImportError(f"voxelizing into a .zarr store needs zarr 3.1 or later, found "
                          f"{zarr.__version__}; install it with `{INSTALL_HINT}`")


def find_meshes(sources: Union[str, os.PathLike, Sequence[Union[str, os.PathLike]]]) -> List[str]:
    """Absolute paths of the mesh files named by `sources`: files as given, and
    for a directory every OBJ, STL, PLY or OFF file below it, sorted. A path
    named twice counts once."""
    if isinstance(sources, (str, os.PathLike)):
        sources = [sources]
    found: Dict[str, None] = {}
    for source in sources:
        path = os.path.abspath(os.fspath(source))
        if not os.path.isdir(path):
            found[path] = None
            continue
        below = []
        for folder, dirs, files in os.walk(path):
            dirs.sort()
            below += [os.path.join(folder, f) for f in files
                      if os.path.splitext(f)[1].lower() in MESH_SUFFIXES]
        found.update(dict.fromkeys(sorted(below)))
    return list(found)


def _root(sources: Union[str, os.PathLike, Sequence[Union[str, os.PathLike]]]) -> str:
    """The folder that item paths are relative to: a folder argument itself,
    the folder of a file argument, the common one of several."""
    if isinstance(sources, (str, os.PathLike)):
        sources = [sources]
    folders = [p if os.path.isdir(p) else os.path.dirname(p)
               for p in (os.path.abspath(os.fspath(s)) for s in sources)]
    return os.path.commonpath(folders)


def _is_below(path: str, folder: str) -> bool:
    """Whether `path` is `folder` or lies below it."""
    path, folder = os.path.abspath(path), os.path.abspath(folder)
    return os.path.commonpath([path, folder]) == folder


def file_hash(path: str) -> str:
    """SHA-256 of a file's bytes, in hex."""
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def _options(resolution: Union[int, Sequence[int]], method: str, samples: int,
             filter_radius: Optional[float], dtype: str, margin: float,
             normalize: bool) -> Dict[str, Any]:
    """The checked options as stored in the attributes; the Monte Carlo ones
    only for "mc", where they change the result."""
    if np.dtype(dtype) not in (np.float32, np.float64):
        raise ValueError(f"dtype must be float32 or float64, got {dtype!r}")
    if not 0 <= margin < 1:
        raise ValueError(f"margin must be in [0, 1), got {margin}")
    job = make_job(3, 0, np.dtype(dtype), np.zeros((0, 3), np.uint32), resolution, method,
                   samples, DEFAULT_SAMPLES_PER_SIMPLEX, DEFAULT_SAMPLING_FLAGS, filter_radius)
    mc = method == "mc"
    return {
        "shape": list(job.shape), "method": method, "dtype": np.dtype(dtype).name,
        "samples": job.samples_per_voxel if mc else None,
        "filter_radius": filter_radius if mc else None,
        "normalize": bool(normalize), "margin": float(margin) if normalize else None,
    }


def voxelize_file(path: str, options: Dict[str, Any]) -> Tuple[np.ndarray, Dict[str, Any]]:
    """Grid (options["shape"], x-last) of one mesh file and its item row: volumes,
    scale, offset, triangles, seconds. Raises for an unusable mesh."""
    vertices, triangles = load_mesh(path)
    scale, offset = 1.0, np.zeros(3)
    fitted = vertices
    if options["normalize"]:
        fitted, scale, offset = cast(Tuple[np.ndarray, float, np.ndarray],
                                     _normalize(vertices, margin=options["margin"],
                                                return_transform=True))
    start = time.perf_counter()
    grid = _voxelize(fitted.astype(options["dtype"]), triangles, tuple(options["shape"]),
                     options["method"],
                     samples_per_voxel=options["samples"] or DEFAULT_SAMPLES_PER_VOXEL,
                     filter_radius=options["filter_radius"])
    seconds = time.perf_counter() - start
    cell = float(np.prod([2.0 / n for n in options["shape"]]))
    with np.errstate(over="ignore", divide="ignore"):  # a huge mesh's volume may be inf
        grid_volume = float(np.float64(grid.sum(dtype=np.float64)) * cell * np.float64(scale)**3)
    row = {
        "grid_volume": grid_volume,
        "mesh_volume": volume(vertices, triangles), "scale": scale, "offset": offset,
        "triangles": len(triangles), "seconds": seconds,
    }
    return grid, row


def _message(e: BaseException) -> str:
    if isinstance(e, (OSError, ValueError)):
        return str(e)
    return f"{type(e).__name__}: {e}"


def _write(arrays: Dict[str, Any], index: int, grid: Optional[np.ndarray], status: int) -> None:
    """Writes one item's grid (zeros for a failed one), then its status, so
    that "ok" means the grid is there. Its row values are the client's."""
    occupancy = arrays["occupancy"]
    if grid is None:
        grid = np.zeros(occupancy.shape[1:], occupancy.dtype)
    # Given as the whole chunk, the grid is encoded as it is; as a slice of it,
    # zarr would first copy it into a new chunk.
    occupancy[index:index + 1] = grid[np.newaxis]
    arrays["status"][index] = status


def _arrays(group: Any) -> Dict[str, Any]:
    """The item arrays of an open store. A grid is written as it comes: the
    test for an all-zero chunk that zarr would skip costs more than the write."""
    arrays = {name: group[name] for name in _ROWS}
    arrays["occupancy"] = group["occupancy"].with_config({"write_empty_chunks": True})
    return arrays


def _open_arrays(store: str, storage_options: Optional[dict]) -> Dict[str, Any]:
    import zarr
    return _arrays(zarr.open_group(store, mode="r+", storage_options=storage_options))


# Opened arrays per worker process, by run: a later run may have resized them.
_worker_arrays: Dict[Tuple[str, str], Dict[str, Any]] = {}


def _item(index: int, path: str, options: Dict[str, Any], target: Optional[Tuple[str, str, Any]],
          quor_threads: Optional[int]) -> Dict[str, Any]:
    """The task run on a worker: voxelize one source and, when `target` (run,
    store, storage options) is given, write it into the store; otherwise the
    grid goes back to the client."""
    set_threads = getattr(importlib.import_module("quor"), "set_num_threads", None)
    if quor_threads and set_threads is not None:
        set_threads(quor_threads)
    result: Dict[str, Any] = {"index": index, "hash": None, "message": None}
    grid: Optional[np.ndarray] = None
    row: Dict[str, Any] = {}
    status = FAILED
    try:
        result["hash"] = file_hash(path)
        grid, row = voxelize_file(path, options)
        status = OK
    except Exception as e:  # any broken file is recorded, and the run goes on
        result["message"] = _message(e)
    result.update(status=status, row=row)
    if target is None:
        result["grid"] = grid
        return result
    run, store, storage_options = target
    if (run, store) not in _worker_arrays:
        _worker_arrays.clear()
        _worker_arrays[run, store] = _open_arrays(store, storage_options)
    _write(_worker_arrays[run, store], index, grid, status)
    return result


@dataclass
class Summary:
    """What a run did. `failed` maps the relative path of every source that
    failed in this run to its message."""

    store: str
    items: int
    done: int = 0
    skipped: int = 0
    failed: Dict[str, str] = field(default_factory=dict)


def _is_url(store: str) -> bool:
    return "://" in store and not store.startswith("file://")


class _Store:
    """The client's side of a store: arrays, attributes and the item index of
    every source."""

    def __init__(self, store: str, root: str, sources: List[str], options: Dict[str, Any],
                 overwrite: bool, storage_options: Optional[dict]):
        import zarr
        from . import __version__
        self.name, self.storage_options = store, storage_options
        from zarr.errors import ContainsArrayError
        try:
            group = zarr.open_group(store, mode="w" if overwrite else "a",
                                    storage_options=storage_options)
        except ContainsArrayError:  # what quor.voxelize_to_zarr (--chunks) writes
            raise ValueError(f"{store} holds the chunked grid of one mesh (written with "
                             "--chunks), not a dataset; give --chunks to finish it, or "
                             "--overwrite (overwrite=True) to replace it") from None
        attrs: Dict[str, Any] = group.attrs.asdict()
        self.sources: List[Dict[str, Any]]
        self.failures: Dict[int, str]
        if "options" in attrs:
            if attrs["options"] != options:
                differences = _differences(attrs["options"], options)
                raise ValueError(f"{store} was made with other options ({differences}); "
                                 "give --overwrite (overwrite=True) to start it anew")
            self.sources = attrs["sources"]
            self.failures = {int(k): v for k, v in attrs.get("failures", {}).items()}
        else:
            if len(group):
                raise ValueError(f"{store} holds something other than a quor dataset; "
                                 "give --overwrite (overwrite=True) to replace it")
            self.sources, self.failures = [], {}
            self._create(group, options)
        self.rows: Dict[int, Dict[str, Any]] = {}
        # Items are known by their path below the root, so that a moved
        # dataset folder still finds its items. A run on part of the store's
        # folder keeps its root; one that reaches beyond it widens the root and
        # renames the items below the wider one, so that nothing is done twice.
        old_root = attrs.get("root") if "options" in attrs else None
        if old_root and os.path.isdir(old_root):
            if all(_is_below(p, old_root) for p in sources):
                root = old_root
            elif _is_below(old_root, root):
                for s in self.sources:
                    s["path"] = os.path.relpath(os.path.join(old_root, s["path"]),
                                                root).replace(os.sep, "/")
        self.group, self.options, self.version, self.root = group, options, __version__, root
        known = {s["path"]: i for i, s in enumerate(self.sources)}
        self.indices: List[int] = []
        for path in sources:
            relative = os.path.relpath(path, root).replace(os.sep, "/")
            if relative not in known:
                known[relative] = len(self.sources)
                self.sources.append({"path": relative, "sha256": None})
            self.indices.append(known[relative])
        self.arrays = _arrays(group)
        if self.arrays["status"].shape[0] != len(self.sources):
            for a in self.arrays.values():
                a.resize((len(self.sources), *a.shape[1:]))
        self.save()

    @staticmethod
    def _create(group: Any, options: Dict[str, Any]) -> None:
        from zarr.codecs import BloscCodec
        shape = tuple(options["shape"])
        # Grids are mostly runs of exact 0 and 1, which LZ4 finds unshuffled:
        # of the standard codecs it wrote them fastest, at a ratio of about 40
        # (shuffled: slower, at two thirds of that; Zstandard: smaller by a
        # third, but nearly twice as slow).
        group.create_array("occupancy", shape=(0, *shape), chunks=(1, *shape),
                           dtype=options["dtype"], fill_value=0,
                           compressors=BloscCodec(cname="lz4", clevel=3, shuffle="noshuffle"),
                           dimension_names=("item", "z", "y", "x"))
        for name, (dtype, fill, tail) in _ROWS.items():
            items = 1 if name == "status" else _ROW_CHUNK
            group.create_array(name, shape=(0, *tail), chunks=(items, *tail), dtype=dtype,
                               fill_value=fill, dimension_names=("item", "xyz")[:1 + len(tail)])

    def flush(self) -> None:
        """Writes the row values gathered since the last time, `seconds` last:
        an ok item whose `seconds` is missing is redone."""
        if not self.rows:
            return
        indices = np.array(sorted(self.rows))
        for name, (dtype, fill, tail) in _ROWS.items():
            if name != "status":
                values = np.empty((len(indices), *tail), dtype)
                for k, i in enumerate(indices):
                    values[k] = self.rows[i].get(name, fill)
                self.arrays[name].set_orthogonal_selection((indices,), values)
        self.rows.clear()

    def save(self) -> None:
        """Writes the gathered rows, then the attributes: the hash recorded
        there is what makes an item done for a later run."""
        self.flush()
        # JSON turns the integer keys of `status_codes` into strings.
        attrs: Dict[str, Any] = {
            "quor_version": self.version, "options": self.options, "root": self.root,
            "sources": self.sources, "status_codes": STATUS_NAMES,
            "failures": {str(k): v for k, v in sorted(self.failures.items())},
        }
        self.group.attrs.put(attrs)

    def record(self, result: Dict[str, Any]) -> None:
        """Keeps an item's hash, message and row values until the next save."""
        i = result["index"]
        self.rows[i] = result["row"]
        self.sources[i]["sha256"] = result["hash"]
        if result["status"] == FAILED:
            self.failures[i] = result["message"]
        else:
            self.failures.pop(i, None)


def _differences(old: Dict[str, Any], new: Dict[str, Any]) -> str:
    keys = sorted(set(old) | set(new))
    return ", ".join(f"{k} {old.get(k)!r} there, {new.get(k)!r} now"
                     for k in keys if old.get(k) != new.get(k))


@contextlib.contextmanager
def _cluster(scheduler: Any, workers: Optional[int]) -> Iterator[Tuple[Any, bool]]:
    """A client and whether its workers run on this machine."""
    from distributed import Client, LocalCluster
    if isinstance(scheduler, Client):
        yield scheduler, isinstance(scheduler.cluster, LocalCluster)
    elif scheduler is not None:
        with Client(scheduler) as client:
            yield client, False
    else:
        n = workers or os.cpu_count() or 1
        with warnings.catch_warnings():
            # Another cluster on this machine holds the default port of the
            # status pages; any free one will do.
            warnings.filterwarnings("ignore", "Port .* is already in use")
            cluster = LocalCluster(n_workers=n, threads_per_worker=1, processes=True,
                                   dashboard_address=None, silence_logs=logging.ERROR)
        with cluster, Client(cluster) as client:
            yield client, True


def _workers(client: Any) -> List[Dict[str, Any]]:
    try:  # newer releases list only a few workers unless asked for all
        info = client.scheduler_info(n_workers=-1)
    except TypeError:
        info = client.scheduler_info()
    return list(info["workers"].values())


def _quor_threads(client: Any) -> Optional[int]:
    """1 when several tasks share a machine (so they do not oversubscribe its
    cores), else None: quor's own default."""
    per_host: Dict[str, int] = {}
    for info in _workers(client):
        per_host[info["host"]] = per_host.get(info["host"], 0) + info["nthreads"]
    return 1 if any(n > 1 for n in per_host.values()) else None


class _Bar:
    """One progress bar over the items, with the failure count."""

    def __init__(self, total: int, show: bool):
        self.bar, self.failed = None, 0
        if show:
            try:
                from tqdm import tqdm
                self.bar = tqdm(total=total, desc="voxelizing", unit="mesh", file=sys.stderr)
            except ImportError:
                pass

    def step(self, failed: bool = False) -> None:
        self.failed += failed
        if self.bar is not None:
            self.bar.update(1)
            if failed:
                self.bar.set_postfix_str(f"{self.failed} failed")

    def close(self) -> None:
        if self.bar is not None:
            self.bar.close()


def voxelize(sources: Union[str, os.PathLike, Sequence[Union[str, os.PathLike]]],
             store: Union[str, os.PathLike], resolution: Union[int, Sequence[int]],
             method: str = "cf", *, samples: int = DEFAULT_SAMPLES_PER_VOXEL,
             filter_radius: Optional[float] = None, dtype: str = "float64",
             margin: float = 0.05, normalize: bool = True, overwrite: bool = False,
             workers: Optional[int] = None, scheduler: Any = None, shared_store: bool = False,
             storage_options: Optional[dict] = None, window: Optional[int] = None,
             progress: bool = True) -> Summary:
    """Voxelize every mesh file of `sources` (files, or directories searched for
    OBJ, STL, PLY and OFF files) into the Zarr store `store` (a local path or a
    URL that fsspec opens, with `storage_options`), one item per file.

    resolution: cells per axis, or (n_z, n_y, n_x). method, samples,
        filter_radius, dtype, margin, normalize: as for `quor voxelize`; each
        mesh is fitted into [-1, 1]^3 with `margin` to spare unless
        normalize=False.
    scheduler: None for a local cluster of `workers` processes (default: one
        per core), a Dask scheduler address, or a `distributed.Client`. Workers
        of a scheduler given by address send their grids back and the client
        writes them when the store is a local path, unless `shared_store` says
        every worker sees that path.
    window: how many items are in flight at once (default: twice the worker
        threads, at least 4); the client holds no more than that.
    overwrite: start the store anew even when it holds items or other options.

    Items already in the store whose file is unchanged are skipped; failed,
    missing and changed ones are redone. Returns a Summary; a broken file
    does not stop the run, its message lands in the attributes.
    """
    require()
    from distributed import as_completed
    from distributed.scheduler import KilledWorker

    options = _options(resolution, method, samples, filter_radius, dtype, margin, normalize)
    if window is not None and window < 1:
        raise ValueError(f"window must be at least 1, got {window}")
    paths = find_meshes(sources)
    if not paths:
        raise ValueError(f"no mesh files in {sources!r}")
    store = os.fspath(store)
    if not _is_url(store):
        store = os.path.abspath(store[len("file://"):] if store.startswith("file://") else store)
    target = _Store(store, _root(sources), paths, options, overwrite, storage_options)
    summary = Summary(store, len(target.sources))
    bar = _Bar(len(paths), progress)

    def todo() -> Iterator[Tuple[int, str]]:
        """The items to voxelize, hashing those that look done; skipped ones
        advance the bar."""
        status = target.arrays["status"][:]
        # An item's row is saved after its status: one without is not done.
        status[np.isnan(target.arrays["seconds"][:])] = MISSING
        for index, path in zip(target.indices, paths):
            if status[index] == OK:
                try:
                    unchanged = file_hash(path) == target.sources[index]["sha256"]
                except OSError:
                    unchanged = False
                if unchanged:
                    summary.skipped += 1
                    bar.step()
                    continue
                # A crash before this item's new result lands must not leave
                # the old grid marked ok.
                target.arrays["status"][index] = MISSING
            yield index, path

    try:
        with _cluster(scheduler, workers) as (client, local):
            client_writes = not (local or shared_store or _is_url(store))
            run = uuid.uuid4().hex
            where = None if client_writes else (run, store, storage_options)
            threads = _quor_threads(client)
            if window is None:
                window = max(4, 2 * sum(w["nthreads"] for w in _workers(client)))
            pending = todo()
            # Results are fetched as they come, on the client's event loop,
            # rather than one round trip each when the loop below asks.
            running = as_completed(with_results=True, raise_errors=False)
            keys: Dict[str, int] = {}

            def submit() -> None:
                for index, path in pending:
                    future = client.submit(_item, index, path, options, where, threads,
                                           key=f"quor-item-{run}-{index}", pure=False)
                    keys[future.key] = index
                    running.add(future)
                    return

            for _ in range(window):
                submit()
            saved = time.monotonic()
            for future, result in running:
                index = keys.pop(future.key)
                # A failed task comes as (type, error, traceback).
                error = result[1] if future.status == "error" else None
                if isinstance(error, KilledWorker):
                    tries = getattr(error, "allowed_failures", None)
                    result = {"index": index, "hash": None, "status": FAILED, "grid": None,
                              "row": {}, "message": "the worker process died while voxelizing "
                              "it" + (f", {tries + 1} times" if tries is not None else "")}
                    client_side = True
                elif future.status != "finished":  # another error, or cancelled
                    future.result()  # raises it, with the task's traceback
                else:
                    client_side = client_writes
                future.release()
                if client_side:
                    _write(target.arrays, index, result["grid"], result["status"])
                target.record(result)
                if result["status"] == OK:
                    summary.done += 1
                else:
                    summary.failed[target.sources[index]["path"]] = result["message"]
                bar.step(result["status"] == FAILED)
                submit()
                if time.monotonic() - saved > _SAVE_EVERY:
                    target.save()
                    saved = time.monotonic()
    finally:
        bar.close()
        target.save()
    return summary


def run_cli(args: Any) -> int:
    """`quor voxelize MESH... -o STORE.zarr`: voxelize into a store, print the
    failures at the end; returns the exit status (1 when any mesh failed)."""
    try:
        require()
    except ImportError as e:
        print(f"quor: error: {e}", file=sys.stderr)
        return 2
    if args.workers is not None and args.workers < 1:
        print("quor: error: --workers must be at least 1", file=sys.stderr)
        return 2
    # Options of the per-file outputs that a store does not take: refused rather
    # than ignored, so that a run never writes something other than was asked.
    for option, given in (("--preview", getattr(args, "preview", None) is not None),
                          ("--fix", getattr(args, "fix", False)),
                          ("--binary", getattr(args, "binary", None) is not None),
                          ("--format", getattr(args, "format", None) is not None)):
        if given:
            print(f"quor: error: {option} is not available with a .zarr store", file=sys.stderr)
            return 2
    try:
        summary = voxelize(args.meshes, args.output, args.resolution, args.method,
                           samples=args.samples, filter_radius=args.filter_radius,
                           dtype=args.dtype, margin=args.margin, normalize=not args.no_normalize,
                           overwrite=args.overwrite, workers=args.workers,
                           scheduler=args.scheduler, shared_store=args.shared_store,
                           progress=sys.stderr.isatty())
    except ValueError as e:
        print(f"quor: error: {e}", file=sys.stderr)
        return 2
    print(f"{summary.store}: {summary.items} items; {summary.done} voxelized, "
          f"{summary.skipped} unchanged, {len(summary.failed)} failed")
    for path, message in sorted(summary.failed.items()):
        print(f"  failed: {path}: {message}")
    return 1 if summary.failed else 0
