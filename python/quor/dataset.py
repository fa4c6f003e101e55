"""Whole datasets: many mesh files voxelized at one resolution into one Zarr
store, by the workers of a Dask cluster (a local one by default).

    import quor.dataset
    summary = quor.dataset.voxelize("meshes/", "grids.zarr", 64)

Each item goes through the same steps as a file of `quor voxelize`: the mesh
is fixed when asked, fitted, inspected and voxelized, so the grid, the
problems found and the volumes are those the command prints for it.

The store, readable with plain `zarr.open_group`:

- `occupancy`: (N, n_z, n_y, n_x) grids, x-last as `quor.voxelize` returns
  them, one compressed chunk per item; float32 unless asked otherwise, uint8
  (0 or 1) for a binary store;
- per item: `status` (0 missing, 1 ok, 2 failed), `grid_volume` and
  `mesh_volume` (in the units named by the attribute `volume_units`: the
  grid's, as `quor voxelize` prints them), `scale` and `offset` (x, y, z) of the
  fit into [-1, 1]^3 as `quor.normalize(..., return_transform=True)` gives
  them, `vertex = normalized * scale + offset`, so a cell centre p maps back
  to `p * scale + offset`, as in the `.npz` files of `quor voxelize`),
  `triangles`, `checksum` (of the stored grid, see `grid_checksum`) and
  `seconds` (the voxelization alone), in chunks of many items, written by the
  client with the attributes, `status` last: during a run they follow the
  grids by up to ten seconds;
- attributes: `sources` (paths relative to `root`, the folder holding the
  sources: kept by a run on part of it, widened by one that reaches beyond it,
  that of the last run when the dataset moved; with the SHA-256 of each file
  as last voxelized), `options`, `failures` (item index -> message),
  `problems` (item index -> the mesh's problems that change its grid),
  `volume_units`, `quor_version`;
- `quor-lease.json`: the run that holds the store (host, process, last
  heartbeat). A second run refuses a store whose lease is live, and takes
  over one not renewed for a minute or whose process is gone.

A run on an existing store redoes only the items that are missing, failed or
whose file changed (with `verify=True`, also those whose stored grid no
longer matches its checksum), and appends sources it has not seen; a store
made with other options is refused unless `overwrite=True`.

Needs dask, distributed and zarr 3.1 or later: `pip install 'quor[dataset]'`.
"""
from __future__ import annotations

import contextlib
import errno
import hashlib
import importlib
import json
import logging
import os
import socket
import sys
import threading
import time
import uuid
import warnings
from dataclasses import dataclass, field
from typing import Any, Callable, Dict, Iterator, List, Optional, Sequence, Tuple, Union

import numpy as np

from ._console import CLI_REMEDIES, Bar, error, one_line
from ._core import DEFAULT_SAMPLES_PER_SIMPLEX, DEFAULT_SAMPLES_PER_VOXEL, DEFAULT_SAMPLING_FLAGS, \
    DEFAULT_WINDING_TOLERANCE, make_job
from ._pipeline import VOLUME_UNITS, binarized, voxelize_mesh
from .meshes import MESH_SUFFIXES, load_mesh

MISSING, OK, FAILED = 0, 1, 2
STATUS_NAMES = {MISSING: "missing", OK: "ok", FAILED: "failed"}
INSTALL_HINT = "pip install 'quor[dataset]'"

# Item arrays besides `occupancy`, with their dtype, fill value and trailing shape,
# in the order they are written: `status` last, as it is what makes an item done.
_ROWS = {
    "grid_volume": ("float64", float("nan"), ()),
    "mesh_volume": ("float64", float("nan"), ()),
    "scale": ("float64", float("nan"), ()),
    "offset": ("float64", float("nan"), (3,)),
    "triangles": ("int64", 0, ()),
    "checksum": ("uint64", 0, ()),
    "seconds": ("float64", float("nan"), ()),
    "status": ("uint8", MISSING, ()),
}
# The attributes are one JSON document that only the client writes; it saves
# them, with the rows, this often while a run goes on (and always at its end).
_SAVE_EVERY = 10.0
# Items per chunk of the row arrays. Only the client writes them, gathered,
# when it saves the attributes: a chunk per item would cost every item a
# file write per row array, more than its grid.
_ROW_CHUNK = 4096
# Several small items go to a worker as one task, so that the scheduling
# costs (several milliseconds of CPU per task, most of it in the client's
# process) are paid once for them: up to this many items, this many bytes of
# mesh files, and this many grid cells (times the samples per cell of the
# Monte Carlo method; about two seconds of work). Grids that come back to
# the client travel in tasks of at most _RETURN_BYTES of grids.
_BATCH_ITEMS = 64
_BATCH_BYTES = 8 << 20
_TASK_CELLS = 64 * 128**3
_RETURN_BYTES = 64 << 20
# The lease: renewed this often, taken over when not renewed for this long.
LEASE_NAME = "quor-lease.json"
_LEASE_EXPIRES = 60.0
_HEARTBEAT = 10.0
# Options that stores made before they existed did not record, with the value
# those stores were made with. (And the winding tolerance: the default for
# "mc", which takes it, None for "cf"; see _Store.)
_LEGACY = {"fix": False, "binary": None, "volume_units": "mesh"}


class StoreError(Exception):
    """A store that cannot be read or written: names the store, the array
    (or file) and the reason."""

    def __init__(self, store: str, what: str, reason: str):
        super().__init__(f"{store}: {what}: {reason}")
        self.store, self.what, self.reason = store, what, reason


class StoreBusy(StoreError):
    """Another live run holds the store's lease."""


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
    for a directory every OBJ, STL, PLY or OFF file below it, sorted, following
    symbolic links to folders but visiting each real folder once. A path
    named twice counts once."""
    if isinstance(sources, (str, os.PathLike)):
        sources = [sources]
    found: Dict[str, None] = {}
    seen: set = set()
    for source in sources:
        path = os.path.abspath(os.fspath(source))
        if not os.path.isdir(path):
            found[path] = None
            continue
        below = []
        for folder, dirs, files in os.walk(path, followlinks=True):
            real = os.path.realpath(folder)
            if real in seen:  # a link back up, or a second way to the same folder
                dirs.clear()
                continue
            seen.add(real)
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


def grid_checksum(grid: np.ndarray) -> int:
    """A checksum of a grid's bytes: their sum as 64-bit words, plus the byte
    count (so that no grid's checksum is the arrays' fill value 0 but by
    chance). About a memory pass; a hash would cost a worker several times
    that per item."""
    data = np.ascontiguousarray(grid).view(np.uint8).reshape(-1)
    whole = len(data) // 8 * 8
    total = int(data[:whole].view(np.uint64).sum(dtype=np.uint64))
    total += int.from_bytes(data[whole:].tobytes(), "little") + len(data)
    return total % (1 << 64)


def _options(resolution: Union[int, Sequence[int]], method: str, samples: int,
             filter_radius: Optional[float], dtype: str, margin: float,
             normalize: bool, fix: bool = False, binary: Optional[float] = None,
             winding_tolerance: float = DEFAULT_WINDING_TOLERANCE) -> Dict[str, Any]:
    """The checked options as stored in the attributes; the Monte Carlo ones
    only for "mc", where they change the result."""
    if np.dtype(dtype) not in (np.float32, np.float64):
        raise ValueError(f"dtype must be float32 or float64, got {dtype!r}")
    if not 0 <= margin < 1:
        raise ValueError(f"margin must be in [0, 1), got {margin}")
    if binary is not None and not np.isfinite(binary):
        raise ValueError(f"binary must be a finite level, got {binary}")
    job = make_job(3, 0, np.dtype(dtype), np.zeros((0, 3), np.uint32), resolution, method,
                   samples, DEFAULT_SAMPLES_PER_SIMPLEX, DEFAULT_SAMPLING_FLAGS, filter_radius,
                   winding_tolerance=winding_tolerance)
    mc = method == "mc"
    return {
        "shape": list(job.shape), "method": method, "dtype": np.dtype(dtype).name,
        "samples": job.samples_per_voxel if mc else None,
        "filter_radius": filter_radius if mc else None,
        "winding_tolerance": job.winding_tolerance if mc else None,
        "normalize": bool(normalize), "margin": float(margin) if normalize else None,
        "fix": bool(fix), "binary": None if binary is None else float(binary),
        "volume_units": "grid",
    }


# The remedies of this module's `voxelize` for a mesh's problems (see
# quor.diagnostics.Problem), in its own arguments; fix=True turns faces and
# drops copies, and fills no hole.
REMEDIES: Dict[str, str] = {
    "open": "; use method='mc' (fix=True does not fill holes)",
    "inconsistent": "; use fix=True",
    "nonorientable": ", which fix=True cannot give; use method='mc'",
    "inside_out": "; use fix=True",
    "duplicates": "; use fix=True",
    "outside": " (drop normalize=False to fit it in)",
}


class _TimedOut(BaseException):
    """Not an Exception: the readers' handlers of broken files must let it by."""


def voxelize_file(path: str, options: Dict[str, Any],
                  progress: Optional[Callable[[float], None]] = None,
                  ) -> Tuple[np.ndarray, Dict[str, Any]]:
    """Grid as stored (options["shape"], x-last) of one mesh file and its item
    row: volumes, scale, offset, triangles, checksum, seconds, and the mesh's
    problems (not a stored row). Raises for an unusable mesh."""
    vertices, triangles = load_mesh(path)
    if progress is not None:
        progress(0.0)
    done = voxelize_mesh(vertices, triangles, options["shape"], options["method"],
                         dtype=options["dtype"], samples=options["samples"],
                         filter_radius=options["filter_radius"],
                         normalize=options["normalize"], margin=options["margin"] or 0.0,
                         fix=options.get("fix", False), check=options.get("check", True),
                         remedies=CLI_REMEDIES if options.get("cli", False) else REMEDIES,
                         winding_tolerance=_winding_tolerance(options), progress=progress)
    grid = binarized(done.grid, options.get("binary"))
    # Stores made before the units were recorded hold the mesh's own units.
    units = 1.0 if options.get("volume_units", "grid") == "grid" else done.scale**3
    with np.errstate(over="ignore"):  # a huge mesh's volume may be inf
        row = {
            "grid_volume": done.grid_volume * units, "mesh_volume": done.mesh_volume * units,
            "scale": done.scale, "offset": done.offset, "triangles": len(done.triangles),
            "checksum": grid_checksum(grid), "seconds": done.seconds,
            "problems": done.problems,
        }
    return grid, row


def _winding_tolerance(options: Dict[str, Any]) -> float:
    """The tolerance of the samples' winding numbers ("mc"; None for "cf", and
    not recorded by stores made before it was an option: the default)."""
    tolerance = options.get("winding_tolerance")
    return DEFAULT_WINDING_TOLERANCE if tolerance is None else float(tolerance)


def _write_grid(arrays: Dict[str, Any], index: int, grid: Optional[np.ndarray]) -> None:
    """Writes one item's grid (zeros for a failed one)."""
    occupancy = arrays["occupancy"]
    if grid is None:
        grid = np.zeros(occupancy.shape[1:], occupancy.dtype)
    # Given as the whole chunk, the grid is encoded as it is; as a slice of it,
    # zarr would first copy it into a new chunk.
    occupancy[index:index + 1] = grid[np.newaxis]


def _write(arrays: Dict[str, Any], index: int, grid: Optional[np.ndarray], status: int) -> None:
    """Writes one item's grid, then its status, so that "ok" means the grid is
    there. Its row values are the client's."""
    _write_grid(arrays, index, grid)
    arrays["status"][index] = status


def _arrays(group: Any, store: Optional[str] = None) -> Dict[str, Any]:
    """The item arrays of an open store; with `store` named, one that cannot be
    opened raises StoreError naming it. A grid is written as it comes: the
    test for an all-zero chunk that zarr would skip costs more than the write."""
    arrays = {}
    for name in ("occupancy", *_ROWS):
        try:
            arrays[name] = group[name]
        except Exception as e:
            if store is None:
                raise
            raise StoreError(store, name, _reason(e, name)) from e
    arrays["occupancy"] = arrays["occupancy"].with_config({"write_empty_chunks": True})
    return arrays


def _open_arrays(store: str, storage_options: Optional[dict]) -> Dict[str, Any]:
    import zarr
    return _arrays(zarr.open_group(store, mode="r+", storage_options=storage_options))


# Opened arrays per worker process, by run: a later run may have resized them.
_worker_arrays: Dict[Tuple[str, str], Dict[str, Any]] = {}


_malloc_tuned = False


def _keep_freed_memory() -> None:
    """Lets this worker process keep freed memory for its next grids, as a
    plain process does. Dask starts its workers with MALLOC_TRIM_THRESHOLD_
    set, which makes glibc hand every large block back to the system and map
    it anew: each item then pays a page fault per 4 KB of its grid and
    buffers (at 128^3 about a seventh of its time). Blocks up to 32 MB come
    from the heap again, and up to 64 MB of it may stay unused; once per
    process, glibc only."""
    global _malloc_tuned
    if _malloc_tuned:
        return
    _malloc_tuned = True
    if "MALLOC_TRIM_THRESHOLD_" not in os.environ or not sys.platform.startswith("linux"):
        return
    import ctypes
    try:
        mallopt = ctypes.CDLL("libc.so.6").mallopt
    except (OSError, AttributeError):  # another C library
        return
    trim, mmap = -1, -3  # M_TRIM_THRESHOLD, M_MMAP_THRESHOLD
    mallopt(mmap, 32 << 20)
    mallopt(trim, 64 << 20)


def _set_threads(quor_threads: Optional[int]) -> None:
    set_threads = getattr(importlib.import_module("quor"), "set_num_threads", None)
    if quor_threads and set_threads is not None:
        set_threads(quor_threads)


class _Alarm:
    """Raises _TimedOut in the calling thread after `seconds`, in whatever
    Python code it runs then (the mesh reader, the diagnostics, a kernel's
    progress poll), unless disarmed first."""

    def __init__(self, seconds: float):
        self.thread, self.armed, self.lock = threading.get_ident(), True, threading.Lock()
        self.timer = threading.Timer(seconds, self._ring)
        self.timer.daemon = True
        self.timer.start()

    def _ring(self) -> None:
        import ctypes
        with self.lock:
            if self.armed:
                ctypes.pythonapi.PyThreadState_SetAsyncExc(ctypes.c_ulong(self.thread),
                                                           ctypes.py_object(_TimedOut))

    def disarm(self) -> None:
        """Call inside the code that catches _TimedOut: a ring just before it
        is raised here."""
        with self.lock:
            self.armed = False
        self.timer.cancel()


def _run_one(index: int, path: str, options: Dict[str, Any],
             timeout: Optional[float]) -> Dict[str, Any]:
    """Voxelizes one source: its result, with the grid (None when failed).
    Past `timeout` seconds it is stopped: a kernel at its next progress poll
    (a fraction of a second), the reader and the diagnostics at once."""
    result: Dict[str, Any] = {"index": index, "hash": None, "message": None, "grid": None,
                              "status": FAILED, "row": {}}
    alarm = None
    try:
        try:
            progress = None
            if timeout is not None:
                alarm = _Alarm(timeout)
                deadline = time.monotonic() + timeout

                def progress(fraction: float) -> None:  # the kernel's polls
                    if time.monotonic() > deadline:
                        raise _TimedOut

            result["hash"] = file_hash(path)
            result["grid"], result["row"] = voxelize_file(path, options, progress)
            result["status"] = OK
        finally:
            if alarm is not None:
                alarm.disarm()
    except _TimedOut:
        result.update(grid=None, row={}, status=FAILED,
                      message=f"timed out after {timeout:g} s")
    except Exception as e:  # any broken file is recorded, and the run goes on
        result["message"] = one_line(e)
    return result


def _items(batch: List[Tuple[int, str]], options: Dict[str, Any],
           target: Optional[Tuple[str, str, Any]], quor_threads: Optional[int],
           timeout: Optional[float] = None) -> List[Dict[str, Any]]:
    """The task run on a worker: voxelize a few sources and, when `target` (run,
    store, storage options) is given, write each grid into the store as it is
    made; otherwise the grids go back to the client."""
    _set_threads(quor_threads)
    _keep_freed_memory()
    if timeout is not None:
        with contextlib.suppress(ImportError):  # a worker's first mesh does not pay for it
            import trimesh  # noqa: F401
    results = []
    for index, path in batch:
        result = _run_one(index, path, options, timeout)
        if target is not None:  # at once: the worker holds one grid at a time
            run, store, storage_options = target
            if (run, store) not in _worker_arrays:
                _worker_arrays.clear()
                _worker_arrays[run, store] = _open_arrays(store, storage_options)
            _write_grid(_worker_arrays[run, store], result["index"], result.pop("grid"))
        results.append(result)
    return results


def _item(index: int, path: str, options: Dict[str, Any], target: Optional[Tuple[str, str, Any]],
          quor_threads: Optional[int]) -> Dict[str, Any]:
    """One source as a task of its own: voxelized and, when `target` is given,
    written with its status; otherwise the grid goes back to the client."""
    result = _items([(index, path)], options, target, quor_threads)[0]
    if target is not None:
        _worker_arrays[target[0], target[1]]["status"][index] = result["status"]
    return result


@dataclass
class Summary:
    """What a run did. `failed` maps the relative path of every source that
    failed in this run to its message; `warned` that of every source of the
    run whose mesh has problems that change its grid to them."""

    store: str
    items: int
    done: int = 0
    skipped: int = 0
    failed: Dict[str, str] = field(default_factory=dict)
    warned: Dict[str, List[str]] = field(default_factory=dict)


def _is_url(store: str) -> bool:
    return "://" in store and not store.startswith("file://")


def _reason(e: BaseException, what: Optional[str] = None) -> str:
    """Why a store operation on `what` failed, in a few words."""
    if isinstance(e, json.JSONDecodeError):
        return f"corrupt metadata, not JSON ({e.msg}, line {e.lineno} column {e.colno})"
    if isinstance(e, KeyError):  # the node itself, or a field of its metadata
        return "missing" if what is None or not e.args or e.args[0] == what else \
            f"corrupt metadata (no {e.args[0]!r})"
    if isinstance(e, (FileExistsError, NotADirectoryError)):
        return "a file is in the way, not a folder"
    if isinstance(e, OSError):
        known = {errno.EROFS: "read-only file system", errno.ENOSPC: "no space left on device",
                 errno.EACCES: "permission denied", errno.EDQUOT: "disk quota exceeded"}
        return known.get(e.errno or 0) or e.strerror or str(e) or type(e).__name__
    return " ".join(str(e).split()) or type(e).__name__


class _ChunkedGrid(Exception):
    """The store holds one mesh's chunked grid, not a dataset."""


@contextlib.contextmanager
def _store_step(store: str, what: str) -> Iterator[None]:
    """Turns a failure of a store operation into a StoreError naming it."""
    try:
        yield
    except (StoreError, _ChunkedGrid, KeyboardInterrupt):
        raise
    except Exception as e:
        raise StoreError(store, what, _reason(e, what)) from e


class _Lease:
    """The small object that says which run holds a store, renewed by a
    thread of its own while the run goes on."""

    def __init__(self, store: str, storage_options: Optional[dict]):
        from fsspec.core import url_to_fs  # type: ignore[import-untyped, import-not-found, unused-ignore]
        self.store = store
        self.fs, root = url_to_fs(store, **(storage_options or {}))
        self.root = root.rstrip("/")
        self.path = f"{self.root}/{LEASE_NAME}"
        self.local = not _is_url(store)
        self.me = {"host": socket.gethostname(), "pid": os.getpid(), "token": uuid.uuid4().hex}
        self.lost = False
        self._stop = threading.Event()
        self._thread: Optional[threading.Thread] = None

    def read(self) -> Optional[Dict[str, Any]]:
        try:
            lease = json.loads(self.fs.cat_file(self.path))
        except (FileNotFoundError, NotADirectoryError, ValueError):
            return None  # no lease, or a half-written one of a crashed writer
        return lease if isinstance(lease, dict) else None

    def _live(self, lease: Dict[str, Any]) -> bool:
        if lease.get("token") == self.me["token"]:
            return False
        if time.time() - float(lease.get("heartbeat", 0)) > _LEASE_EXPIRES:
            return False
        if lease.get("host") == self.me["host"]:  # a process of this machine: is it there?
            try:
                os.kill(int(lease.get("pid", 0)), 0)
            except ProcessLookupError:
                return False
            except (OSError, ValueError):
                pass
        return True

    def check(self) -> None:
        """Raises StoreBusy when another run holds a live lease."""
        lease = self.read()
        if lease is not None and self._live(lease):
            seen = time.time() - float(lease["heartbeat"])
            when = time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(float(lease["heartbeat"])))
            raise StoreBusy(self.store, LEASE_NAME,
                            f"in use by another quor run (host {lease.get('host')}, process "
                            f"{lease.get('pid')}), last seen {seen:.0f} s ago ({when}); it is "
                            f"taken over once not renewed for {_LEASE_EXPIRES:g} s")

    def _data(self) -> bytes:
        return json.dumps({**self.me, "heartbeat": time.time()}).encode()

    def _written(self) -> str:
        """A file beside the lease's, holding this run's lease: its path."""
        os.makedirs(self.root, exist_ok=True)
        temporary = f"{self.path}.{self.me['token']}"
        with open(temporary, "wb") as f:
            f.write(self._data())
        return temporary

    def write(self) -> None:
        if self.local:  # whole or not at all: a reader never sees half of it
            os.replace(self._written(), self.path)
        else:  # one PUT of an object store is atomic
            self.fs.pipe_file(self.path, self._data())

    def take(self) -> None:
        """Takes the lease, or raises StoreBusy. On a local path where there is
        none, the run whose lease file appears first holds it; otherwise (one
        to take over, an object store), of two runs that take it at the same
        moment, the one whose write lands last keeps it."""
        self.check()
        if self.local:
            with _store_step(self.store, LEASE_NAME):
                if self._make():
                    return
            self.check()  # another run's, made just now
        with _store_step(self.store, LEASE_NAME):
            self.write()
        time.sleep(0.2)
        self.check()

    def _make(self) -> bool:
        """Makes the lease file when there is none, whole (a hard link to a
        file written first is made, or fails, at once): whether it did. Then
        no other run can have taken the lease, and none need be waited for."""
        temporary = self._written()
        try:
            os.link(temporary, self.path)
            return True
        except OSError:  # there is one (or a file system without hard links)
            return False
        finally:
            os.unlink(temporary)

    def start(self) -> None:
        def beat() -> None:
            while not self._stop.wait(_HEARTBEAT):
                lease = self.read()
                if lease is not None and lease.get("token") != self.me["token"]:
                    self.lost = True  # taken over: this run must stop
                    return
                with contextlib.suppress(Exception):  # the next beat tries again
                    self.write()

        self._thread = threading.Thread(target=beat, name="quor-lease", daemon=True)
        self._thread.start()

    def release(self) -> None:
        self._stop.set()
        if self._thread is not None:
            self._thread.join()
        with contextlib.suppress(Exception):
            lease = self.read()
            if lease is not None and lease.get("token") == self.me["token"]:
                self.fs.rm_file(self.path)


class _Store:
    """The client's side of a store: arrays, attributes and the item index of
    every source. Options in `adopt` take the store's value when it has one."""

    def __init__(self, store: str, root: str, sources: List[str], options: Dict[str, Any],
                 overwrite: bool, storage_options: Optional[dict], adopt: Sequence[str] = ()):
        import zarr
        from . import __version__
        self.name, self.storage_options = store, storage_options
        from zarr.errors import ContainsArrayError
        try:
            with _store_step(store, "zarr.json"):
                if not _is_url(store) and os.path.exists(store) and not os.path.isdir(store):
                    raise FileExistsError(errno.EEXIST, "a file", store)
                try:
                    group = zarr.open_group(store, mode="w" if overwrite else "a",
                                            storage_options=storage_options)
                except ContainsArrayError as e:  # what quor.voxelize_to_zarr (--chunks) writes
                    raise _ChunkedGrid() from e
                attrs: Dict[str, Any] = group.attrs.asdict()
        except _ChunkedGrid:
            # A usage error, not a broken store: the other form of -o NAME.zarr.
            raise ValueError(f"{store} holds the chunked grid of one mesh (written with "
                             "--chunks), not a dataset; give --chunks to finish it, or "
                             "--overwrite (overwrite=True) to replace it") from None
        self.sources: List[Dict[str, Any]]
        self.failures: Dict[int, str]
        self.problems: Dict[int, List[str]]
        if "options" in attrs:
            stored = {**_LEGACY, **attrs["options"]}
            if "winding_tolerance" not in stored:
                stored["winding_tolerance"] = \
                    DEFAULT_WINDING_TOLERANCE if stored.get("method") == "mc" else None
            for key in (*adopt, "volume_units"):
                options[key] = stored[key]
            if stored != options:
                differences = _differences(stored, options)
                raise ValueError(f"{store} was made with other options ({differences}); "
                                 "give --overwrite (overwrite=True) to start it anew")
            self.sources = attrs["sources"]
            self.failures = {int(k): v for k, v in attrs.get("failures", {}).items()}
            self.problems = {int(k): v for k, v in attrs.get("problems", {}).items()}
            if "checksum" not in group:  # a store made before checksums were kept
                with _store_step(store, "checksum"):
                    self._create_rows(group, ["checksum"])
        else:
            with warnings.catch_warnings():  # the lease is no zarr node
                warnings.filterwarnings("ignore", "Object at .* is not recognized")
                members = len(group)
            if members:
                raise ValueError(f"{store} holds something other than a quor dataset; "
                                 "give --overwrite (overwrite=True) to replace it")
            self.sources, self.failures, self.problems = [], {}, {}
            with _store_step(store, "occupancy"):
                # At its size: a resize would write every array's metadata again.
                self._create(group, options, len(set(sources)))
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
        self.arrays = _arrays(group, store)
        if self.arrays["status"].shape[0] != len(self.sources):
            for name, a in self.arrays.items():
                with _store_step(store, name):
                    a.resize((len(self.sources), *a.shape[1:]))
        self.save()

    @staticmethod
    def _create(group: Any, options: Dict[str, Any], items: int = 0) -> None:
        from zarr.codecs import BloscCodec
        shape = tuple(options["shape"])
        # Grids are mostly runs of exact 0 and 1, which LZ4 finds unshuffled:
        # of the standard codecs it wrote them fastest, at a ratio of about 40
        # (shuffled: slower, at two thirds of that; Zstandard: smaller by a
        # third, but nearly twice as slow).
        group.create_array("occupancy", shape=(items, *shape), chunks=(1, *shape),
                           dtype="uint8" if options.get("binary") is not None
                           else options["dtype"], fill_value=0,
                           compressors=BloscCodec(cname="lz4", clevel=3, shuffle="noshuffle"),
                           dimension_names=("item", "z", "y", "x"))
        _Store._create_rows(group, list(_ROWS), items)

    @staticmethod
    def _create_rows(group: Any, names: List[str], items: Optional[int] = None) -> None:
        if items is None:
            items = group["status"].shape[0] if "status" in group else 0
        for name in names:
            dtype, fill, tail = _ROWS[name]
            group.create_array(name, shape=(items, *tail), chunks=(_ROW_CHUNK, *tail),
                               dtype=dtype, fill_value=fill,
                               dimension_names=("item", "xyz")[:1 + len(tail)])

    def flush(self) -> None:
        """Writes the row values gathered since the last time, `status` last:
        an item is done only once its whole row is there."""
        if not self.rows:
            return
        indices = np.array(sorted(self.rows))
        for name, (dtype, fill, tail) in _ROWS.items():
            values = np.empty((len(indices), *tail), dtype)
            for k, i in enumerate(indices):
                values[k] = self.rows[i].get(name, fill)
            with _store_step(self.name, name):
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
            "problems": {str(k): v for k, v in sorted(self.problems.items())},
            "volume_units": VOLUME_UNITS if self.options.get("volume_units") == "grid"
            else "the mesh's own units",
        }
        with _store_step(self.name, "zarr.json"):
            self.group.attrs.put(attrs)

    def record(self, result: Dict[str, Any]) -> None:
        """Keeps an item's hash, message, problems and row values (with its
        status) until the next save."""
        i = result["index"]
        self.rows[i] = {**result["row"], "status": result["status"]}
        self.sources[i]["sha256"] = result["hash"]
        if result["status"] == FAILED:
            self.failures[i] = result["message"]
        else:
            self.failures.pop(i, None)
        problems = result["row"].get("problems")
        if problems:
            self.problems[i] = problems
        else:
            self.problems.pop(i, None)

    def intact(self, index: int) -> bool:
        """Whether item `index`'s stored grid matches its checksum."""
        try:
            grid = self.arrays["occupancy"][index]
        except Exception:  # a chunk that no longer decodes
            return False
        return grid_checksum(grid) == int(self.arrays["checksum"][index])


def _differences(old: Dict[str, Any], new: Dict[str, Any]) -> str:
    keys = sorted(set(old) | set(new))
    return ", ".join(f"{k} {old.get(k)!r} there, {new.get(k)!r} now"
                     for k in keys if old.get(k) != new.get(k))


@contextlib.contextmanager
def _workers_ignore_ctrl_c() -> Iterator[None]:
    """Worker processes started inside ignore SIGINT (Python keeps an ignored
    SIGINT ignored): Ctrl-C reaches the whole process group of a terminal, and
    it is the client's to end the run; the workers would each print a
    traceback."""
    if threading.current_thread() is not threading.main_thread():
        yield
        return
    import signal
    previous = signal.signal(signal.SIGINT, signal.SIG_IGN)
    try:
        yield
    finally:
        signal.signal(signal.SIGINT, previous)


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
        import dask
        n = workers or os.cpu_count() or 1
        with warnings.catch_warnings(), _workers_ignore_ctrl_c(), dask.config.set(_LOCAL_CONFIG):
            # Another cluster on this machine holds the default port of the
            # status pages; any free one will do.
            warnings.filterwarnings("ignore", "Port .* is already in use")
            cluster = LocalCluster(n_workers=n, threads_per_worker=1, processes=True,
                                   dashboard_address=None, silence_logs=logging.ERROR)
        with cluster, Client(cluster) as client:
            yield client, True


# The local cluster's own upkeep, cut to what a run of short tasks needs: its
# scheduler, nannies and client share the client's process and would
# otherwise take a few per cent of a core between them, and each worker's
# sampling profiler as much again of the cores the items need.
_LOCAL_CONFIG = {
    "distributed.admin.tick.interval": "1s",  # a check that the event loop is not blocked
    "distributed.admin.system-monitor.interval": "5s",  # figures for the status pages
    "distributed.worker.memory.monitor-interval": "500ms",
    "distributed.worker.profile.enabled": False,
    # No result is ever copied between workers: no replicas to manage.
    "distributed.scheduler.active-memory-manager.start": False,
    # Tasks are handed out as threads come free: none waits to be stolen.
    "distributed.scheduler.work-stealing": False,
}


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


def _batches(todo: List[Tuple[int, str]], threads: int,
             window: Optional[int]) -> List[List[Tuple[int, str]]]:
    """The items in tasks, sized as they are handed out: each takes a
    thread's share of the items not yet handed out (at most _BATCH_ITEMS, or
    _BATCH_BYTES of files, and never more than the window), so that the first
    tasks are large, and pay the scheduling costs once for many items, and the
    last small, so that the workers finish together."""
    most = max(1, min(_BATCH_ITEMS, window or _BATCH_ITEMS))
    batches: List[List[Tuple[int, str]]] = []
    size = share = 0
    for k, item in enumerate(todo):
        try:
            bytes_ = os.path.getsize(item[1])
        except OSError:
            bytes_ = 0
        if not batches or len(batches[-1]) >= share or size + bytes_ > _BATCH_BYTES:
            share = min(most, -(-(len(todo) - k) // threads))
            batches.append([])
            size = 0
        batches[-1].append(item)
        size += bytes_
    return batches


def _split(batches: List[List[Tuple[int, str]]], most: int) -> List[List[Tuple[int, str]]]:
    """The batches cut into pieces of at most `most` items."""
    return [b[k:k + most] for b in batches for k in range(0, len(b), most)]


def voxelize(sources: Union[str, os.PathLike, Sequence[Union[str, os.PathLike]]],
             store: Union[str, os.PathLike], resolution: Union[int, Sequence[int]],
             method: str = "cf", *, samples: int = DEFAULT_SAMPLES_PER_VOXEL,
             filter_radius: Optional[float] = None, dtype: Optional[str] = None,
             margin: float = 0.05, normalize: bool = True, overwrite: bool = False,
             workers: Optional[int] = None, scheduler: Any = None, shared_store: bool = False,
             storage_options: Optional[dict] = None, window: Optional[int] = None,
             progress: bool = True, fix: bool = False, binary: Optional[float] = None,
             check: bool = True, timeout: Optional[float] = None, verify: bool = False,
             winding_tolerance: float = DEFAULT_WINDING_TOLERANCE, _cli: bool = False) -> Summary:
    """Voxelize every mesh file of `sources` (files, or directories searched for
    OBJ, STL, PLY and OFF files) into the Zarr store `store` (a local path or a
    URL that fsspec opens, with `storage_options`), one item per file.

    resolution: cells per axis, or (n_z, n_y, n_x). method, samples,
        filter_radius, winding_tolerance, margin, normalize, fix: as for `quor
        voxelize`; each mesh is fitted into [-1, 1]^3 with `margin` to spare
        unless normalize=False.
    dtype: "float32" or "float64", of the computation and the stored grids
        (default: float32 for a new store, the store's own for an existing one).
    binary: store uint8 grids, 1 where the occupancy is at least this level.
    check: inspect every mesh; its problems land in the store's `problems`
        attribute and in the Summary's `warned`.
    timeout: seconds an item may take; one past it is stopped and recorded as
        failed with "timed out after N s", and the run goes on.
    verify: also redo the items whose stored grid no longer matches its
        checksum (a missing or corrupt chunk).
    scheduler: None for a local cluster of `workers` processes (default: one
        per core), a Dask scheduler address, or a `distributed.Client`. Workers
        of a scheduler given by address send their grids back and the client
        writes them when the store is a local path, unless `shared_store` says
        every worker sees that path.
    window: how many items are in flight at once (default: twice the worker
        threads times the items per task, at least 4); the client holds no
        more than that. Without one, a task is handed out only when a worker
        thread is free, so that none waits behind another.
    overwrite: start the store anew even when it holds items or other options
        (never one that another live run holds).

    Items already in the store whose file is unchanged are skipped; failed,
    missing and changed ones are redone. A run with nothing to do starts no
    cluster. Returns a Summary; a broken file does not stop the run, its
    message lands in the attributes. A store that cannot be read or written
    raises StoreError, another live run's store StoreBusy (one of them).
    """
    require()
    from distributed import as_completed
    from distributed.scheduler import KilledWorker

    options = _options(resolution, method, samples, filter_radius, dtype or "float32", margin,
                       normalize, fix, binary, winding_tolerance)
    if window is not None and window < 1:
        raise ValueError(f"window must be at least 1, got {window}")
    if timeout is not None and not timeout > 0:
        raise ValueError(f"timeout must be a positive number of seconds, got {timeout}")
    paths = find_meshes(sources)
    if not paths:
        raise ValueError(f"no mesh files in {sources!r}")
    store = os.fspath(store)
    if not _is_url(store):
        store = os.path.abspath(store[len("file://"):] if store.startswith("file://") else store)
        if os.path.exists(store) and not os.path.isdir(store):
            raise StoreError(store, "zarr.json", _reason(FileExistsError(errno.EEXIST, "")))
    lease = _Lease(store, storage_options)
    lease.take()
    try:
        target = _Store(store, _root(sources), paths, options, overwrite, storage_options,
                        adopt=() if dtype else ("dtype",))
        if overwrite:  # the new store holds nothing, not even the lease
            with _store_step(store, LEASE_NAME):
                lease.write()
        lease.start()
        return _run(target, paths, options, lease, scheduler, workers, shared_store, window,
                    progress, check, timeout, verify, _cli, as_completed, KilledWorker)
    finally:
        lease.release()


def _todo(target: _Store, paths: List[str], verify: bool, summary: Summary,
          bar: Bar) -> List[Tuple[int, str]]:
    """The items to voxelize, hashing (and with `verify` reading) those that
    look done; skipped ones advance the bar."""
    with _store_step(target.name, "status"):
        status = target.arrays["status"][:]
    with _store_step(target.name, "seconds"):
        # An item's row is saved with its status: one without is not done.
        status[np.isnan(target.arrays["seconds"][:])] = MISSING
    todo, stale = [], []
    for index, path in zip(target.indices, paths):
        if status[index] == OK:
            try:
                unchanged = file_hash(path) == target.sources[index]["sha256"]
            except OSError:
                unchanged = False
            if unchanged and (not verify or target.intact(index)):
                summary.skipped += 1
                bar.step()
                continue
            stale.append(index)
        todo.append((index, path))
    if stale:
        # A crash before these items' new results land must not leave the old
        # grids marked ok.
        with _store_step(target.name, "status"):
            target.arrays["status"].set_orthogonal_selection(
                (np.array(stale),), np.full(len(stale), MISSING, np.uint8))
    return todo


def _run(target: _Store, paths: List[str], options: Dict[str, Any], lease: _Lease,
         scheduler: Any, workers: Optional[int], shared_store: bool, window: Optional[int],
         progress: bool, check: bool, timeout: Optional[float], verify: bool, cli: bool,
         as_completed: Any, KilledWorker: Any) -> Summary:
    store = target.name
    summary = Summary(store, len(target.sources))
    bar = Bar(len(paths), progress, "mesh")
    work = {**options, "check": check, "cli": cli}
    try:
        todo = _todo(target, paths, verify, summary, bar)
        if todo:
            _run_on_cluster(target, todo, work, lease, scheduler, workers, shared_store, window,
                            timeout, summary, bar, as_completed, KilledWorker)
    finally:
        bar.close()
        if sys.exc_info()[0] is None:
            target.save()
        else:  # keep what is done, without hiding the error that stopped the run
            with contextlib.suppress(Exception):
                target.save()
    for index in target.indices:
        if index in target.problems:
            summary.warned[target.sources[index]["path"]] = target.problems[index]
    return summary


@contextlib.contextmanager
def _quiet_if_stopped(later: contextlib.ExitStack) -> Iterator[None]:
    """When the run stops early (Ctrl-C, a store error), the futures still in
    flight fail as the cluster closes, and distributed logs each with a
    traceback: its logs are kept quiet until `later` is left."""
    try:
        yield
    except BaseException:
        for name in ("distributed", "tornado.application"):
            logger = logging.getLogger(name)
            later.callback(logger.setLevel, logger.level)
            logger.setLevel(logging.CRITICAL + 1)
        raise


def _run_on_cluster(target: _Store, todo: List[Tuple[int, str]], work: Dict[str, Any],
                    lease: _Lease, scheduler: Any, workers: Optional[int], shared_store: bool,
                    window: Optional[int], timeout: Optional[float], summary: Summary,
                    bar: Bar, as_completed: Any, KilledWorker: Any) -> None:
    store = target.name
    quiet = contextlib.ExitStack()  # left last, after the cluster's end
    with quiet, _cluster(scheduler, workers) as (client, local), _quiet_if_stopped(quiet):
        client_writes = not (local or shared_store or _is_url(store))
        run = uuid.uuid4().hex
        where = None if client_writes else (run, store, target.storage_options)
        threads = _quor_threads(client)
        slots = sum(w["nthreads"] for w in _workers(client)) or 1
        # A task holds a bounded amount of work, so that its items' rows come
        # soon and a stopped client redoes few, and when the grids come back,
        # a bounded amount of grids.
        cells = int(np.prod(work["shape"]))
        most = _TASK_CELLS // (cells * (work["samples"] if work["method"] == "mc" else 1))
        if client_writes:
            grid = cells * (1 if work.get("binary") is not None else
                            np.dtype(work["dtype"]).itemsize)
            most = min(most, _RETURN_BYTES // grid)
        batches = _split(_batches(todo, slots, window), max(1, most))
        largest = max(len(b) for b in batches)
        # Unless a window is given, a task is handed out when a worker thread
        # is free, to that thread: one waiting behind a long task would keep
        # its items from a thread that is free sooner (their costs vary much
        # more than their shrinking sizes assume), and costs that thread's
        # next round trip, a few milliseconds, less than it keeps waiting.
        on_demand = window is None
        tasks = slots if on_demand else len(batches)
        if window is None:
            window = max(4, 2 * slots * largest)
        # Results are fetched as they come, on the client's event loop,
        # rather than one round trip each when the loop below asks.
        running = as_completed(with_results=True, raise_errors=False)
        keys: Dict[str, Tuple[List[Tuple[int, str]], bool]] = {}
        in_flight = 0
        # Items of tasks whose worker died, run one at a time, so that a source
        # that kills its worker is told from those that were beside it.
        suspects: List[Tuple[int, str]] = []
        alone: set = set()
        suspect_running = False

        def send(batch: List[Tuple[int, str]], suspect: bool) -> None:
            nonlocal in_flight
            future = client.submit(_items, batch, work, where, threads, timeout,
                                   key=f"quor-items-{run}-{batch[0][0]}-{len(alone)}",
                                   pure=False)
            keys[future.key] = (batch, suspect)
            in_flight += len(batch)
            running.add(future)

        def submit() -> None:
            nonlocal suspect_running
            if suspects and not suspect_running and in_flight < window:
                item = suspects.pop(0)
                alone.add(item[0])
                suspect_running = True
                send([item], True)
            while batches and len(keys) < tasks and \
                    (in_flight == 0 or in_flight + len(batches[0]) <= window):
                send(batches.pop(0), False)

        submit()
        saved = time.monotonic()
        for future, result in running:
            batch, suspect = keys.pop(future.key)
            in_flight -= len(batch)
            suspect_running = suspect_running and not suspect
            # A failed task comes as (type, error, traceback).
            error = result[1] if future.status == "error" else None
            client_side = client_writes
            if isinstance(error, KilledWorker):
                if not suspect:
                    suspects += batch
                    future.release()
                    submit()
                    continue
                tries = getattr(error, "allowed_failures", None)
                result = [{"index": batch[0][0], "hash": None, "status": FAILED, "grid": None,
                           "row": {}, "message": "the worker process died while voxelizing "
                           "it" + (f", {tries + 1} times" if tries is not None else "")}]
                client_side = True
            elif isinstance(error, OSError):  # a worker could not write its grid
                raise StoreError(store, "occupancy", _reason(error)) from error
            elif future.status != "finished":  # another error, or cancelled
                future.result()  # raises it, with the task's traceback
            future.release()
            for item in result:
                if client_side:
                    with _store_step(store, "occupancy"):
                        _write_grid(target.arrays, item["index"], item.get("grid"))
                target.record(item)
                if item["status"] == OK:
                    summary.done += 1
                else:
                    summary.failed[target.sources[item["index"]]["path"]] = item["message"]
                bar.step(failed=item["status"] == FAILED)
            if lease.lost:
                raise StoreBusy(store, LEASE_NAME, "another run took the lease over while "
                                "this one went on (was this process stopped for over "
                                f"{_LEASE_EXPIRES:g} s?); stopped")
            submit()
            if time.monotonic() - saved > _SAVE_EVERY:
                target.save()
                saved = time.monotonic()
                if on_demand:  # workers that joined since get tasks too
                    tasks = max(tasks, sum(w["nthreads"] for w in _workers(client)))
                    submit()


def run_cli(args: Any) -> int:
    """`quor voxelize MESH... -o STORE.zarr`: voxelize into a store, print the
    failures and the meshes' problems at the end; returns the exit status (1
    when any mesh failed or the store cannot be used, 3 when every mesh was
    done but a warning applies to some, 130 when interrupted)."""
    try:
        require()
    except ImportError as e:
        error(str(e))
        return 2
    if args.workers is not None and args.workers < 1:
        error("--workers must be at least 1")
        return 2
    if getattr(args, "timeout", None) is not None and not args.timeout > 0:
        error("--timeout must be a positive number of seconds")
        return 2
    # Options of the per-file outputs that a store does not take: refused rather
    # than ignored, so that a run never writes something other than was asked.
    for option, given in (("--preview", getattr(args, "preview", None) is not None),
                          ("--format", getattr(args, "format", None) is not None)):
        if given:
            error(f"{option} is not available with a .zarr store")
            return 2
    try:
        summary = voxelize(args.meshes, args.output, args.resolution, args.method,
                           samples=args.samples, filter_radius=args.filter_radius,
                           dtype=args.dtype, margin=args.margin, normalize=not args.no_normalize,
                           overwrite=args.overwrite, workers=args.workers,
                           scheduler=args.scheduler, shared_store=args.shared_store,
                           fix=args.fix, binary=getattr(args, "binary", None),
                           check=getattr(args, "check", True),
                           timeout=getattr(args, "timeout", None),
                           verify=getattr(args, "verify", False),
                           winding_tolerance=args.winding_tolerance, _cli=True,
                           progress=sys.stderr.isatty())
    except KeyboardInterrupt:
        print(f"quor: interrupted; {args.output} keeps every item finished so far: run the "
              "same command to go on", file=sys.stderr)
        return 130
    except StoreError as e:
        error(str(e))
        return 1
    except ValueError as e:
        error(str(e))
        return 2
    print(f"{summary.store}: {summary.items} items; {summary.done} voxelized, "
          f"{summary.skipped} unchanged, {len(summary.failed)} failed")
    for path, problems in sorted(summary.warned.items()):
        for problem in problems:
            print(f"  warning: {path}: {problem}")
    for path, message in sorted(summary.failed.items()):
        print(f"  failed: {path}: {message}")
    return 1 if summary.failed else 3 if summary.warned else 0
