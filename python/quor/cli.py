"""The `quor` command: `quor voxelize MESH...` and `quor demo`.

Everything that can be refused (options, output names, folders that cannot be
made or written) is refused before the first mesh is read; after that a mesh
that fails is reported on one line naming it and the run goes on.
"""
from __future__ import annotations

import argparse
import json
import math
import os
import sys
import tempfile
import time
from collections import defaultdict
from dataclasses import dataclass
from pathlib import Path
from typing import (Callable, Dict, Iterable, List, Optional, Sequence, Tuple, Union)

import numpy as np

from . import __version__
from ._console import (CLI_REMEDIES, each as _progress, error, one_line as _one_line, progress_bar,
                       say as _say)
from ._core import (DEFAULT_SAMPLES_PER_SIMPLEX, DEFAULT_SAMPLES_PER_VOXEL,
                    DEFAULT_WINDING_TOLERANCE, into_domain, make_job)
from ._files import publish
from ._pipeline import binarized, voxelize_mesh
from .diagnostics import MeshReport, counted
from .meshes import MeshError, load_mesh, normalize, torus, volume, write_obj


# Exit statuses.
OK, FAILED, USAGE, WARNED = 0, 1, 2, 3
# Space left on each side of a fitted mesh (--margin's default).
MARGIN = 0.05

EXIT_STATUS_HELP = (
    "exit status: 0 every grid written from a mesh without problems; 3 every grid "
    "written, but a mesh warning applies to some; 1 some meshes failed (each named on its "
    "own line; the others were done); 2 bad command line or unusable output path "
    "(nothing was done).")


@dataclass(frozen=True)
class Saved:
    """What a grid file holds besides the occupancy: the map back to the mesh's
    units (original = normalized * scale + offset; scale is a number, or one
    per axis x, y, z for a box given in the mesh's units), the grid's box in
    those units (2 by 3, rows lo and hi, columns x, y, z), the cell edges in
    those units (x, y, z) and the options as JSON."""

    scale: Union[float, np.ndarray]
    offset: np.ndarray
    bounds: np.ndarray
    pitch: np.ndarray
    options: str


def _write_npy(path: str, grid: np.ndarray, saved: Saved) -> None:
    np.save(path, grid)


def _write_npz(path: str, grid: np.ndarray, saved: Saved) -> None:
    # Compressed: occupancy grids are mostly runs of 0 and 1.
    np.savez_compressed(path, occupancy=grid, scale=np.float64(saved.scale), offset=saved.offset,
                        bounds=saved.bounds, pitch=saved.pitch, options=np.array(saved.options))


# One grid file per mesh, by suffix: writer(path, grid, saved).
GRID_FORMATS: Dict[str, Callable[..., None]] = {".npy": _write_npy, ".npz": _write_npz}
# Formats that gather every grid of a run into one store named by -o, by
# suffix: run(args) -> exit status, dispatched before the per-file plan.
# Messages list the suffixes of both tables.
def _run_zarr(args: argparse.Namespace) -> int:
    # Dask and Zarr are imported only for a store. --chunks makes it one
    # mesh's grid in chunks; without it, a dataset of one item per mesh.
    if getattr(args, "chunks", None) is not None:
        return _run_chunked(args)
    from ._core import _physical_memory
    memory = _physical_memory()
    needed = int(np.prod(args.resolution, dtype=np.uint64)) * np.dtype(args.dtype).itemsize
    if memory is not None and needed > memory:
        raise Refused(f"a grid of {'x'.join(map(str, args.resolution))} cells in {args.dtype} "
                      f"needs {needed} bytes per mesh, more than this machine's {memory}; "
                      "give --chunks N to write one mesh's grid chunk by chunk")
    from .dataset import run_cli
    return run_cli(args)


STORE_FORMATS: Dict[str, Callable[[argparse.Namespace], int]] = {".zarr": _run_zarr}
PREVIEW_SUFFIXES = (".png",)


class Refused(Exception):
    """A command line that cannot run: reported before any work, exit status 2."""


def _save_preview(path: str, grid: np.ndarray, title: str, frame: "Frame") -> None:
    from .preview import save_preview
    save_preview(grid, path, title, bounds=(frame.lo, frame.hi))


@dataclass
class Target:
    mesh: str
    grid: Path
    preview: Optional[Path]


def _voxelize_one(name: str, vertices: np.ndarray, triangles: np.ndarray, args: argparse.Namespace,
                  target: Target) -> int:
    """Voxelize one mesh, write its grid (and picture) and report the volumes.
    Returns OK, or WARNED when a problem of the mesh changes the result."""
    # The frame depends on the vertices alone, which --fix leaves as they are.
    _, frame = _frame(vertices, args)
    done = voxelize_mesh(vertices, triangles, frame.shape, args.method, dtype=args.dtype,
                         samples=args.samples, filter_radius=args.filter_radius,
                         normalize=frame.fitted, margin=args.margin, fix=args.fix,
                         check=args.check, remedies=CLI_REMEDIES,
                         box=(frame.lo, frame.hi) if frame.units else None,
                         outside_remedy=frame.outside_remedy,
                         winding_tolerance=args.winding_tolerance,
                         progress=progress_bar(name) if sys.stderr.isatty() else None)
    notes = []
    if done.fixed is not None:
        notes.append(f"  fixed: {counted(done.fixed[0], 'face')} turned, "
                     f"{counted(done.fixed[1], 'duplicated or zero-area face')} removed "
                     "(holes are not filled)")
    for problem in done.problems:
        _say(f"{name}: warning: {problem}")
    grid, report, problems = done.grid, done.report, done.problems
    shape, elapsed, from_grid = frame.shape, done.seconds, done.grid_volume
    stored = binarized(grid, args.binary)
    saved = Saved(scale=frame.scale, offset=frame.offset, bounds=np.stack([frame.lo, frame.hi]),
                  pitch=frame.pitch, options=json.dumps(_options(args, target.mesh, frame)))
    publish(target.grid, GRID_FORMATS[target.grid.suffix.lower()], stored, saved,
            overwrite=args.overwrite)

    exact = done.mesh_volume
    method = {"cf": "closed form", "mc": "Monte Carlo"}[args.method]
    lines = [
        f"{name}: {len(done.triangles)} triangles, {'x'.join(map(str, shape))} grid, {method}, "
        f"{np.dtype(args.dtype).name}",
        *notes,
        *frame.describe(),
        f"  volume from the grid: {from_grid:.10f}",
    ]
    if report is not None and report.exact:
        lines.append(f"  exact mesh volume:    {exact:.10f} (divergence theorem)")
        if exact != 0:
            lines.append(f"  relative difference:  {abs(from_grid - exact) / abs(exact):.3e}")
    else:
        lines.append(f"  mesh volume:          {exact:.10f} ({_not_exact(report)})")
    if frame.fitted:
        cells = float(grid.sum(dtype=np.float64))
        lines.append(f"  in the mesh's units:  {cells * float(np.prod(frame.pitch)):.10g} from the "
                     f"grid, {volume(vertices, done.triangles):.10g} from the mesh")
    kind = "" if args.binary is None else f" as uint8 (occupancy >= {args.binary:g})"
    lines.append(f"  voxelized in {elapsed:.3f} s; grid written to {target.grid}{kind}")
    if target.preview is not None:
        publish(target.preview, _save_preview, grid, name, frame, overwrite=args.overwrite)
        lines.append(f"  preview picture: {target.preview}")
    _say("\n".join(lines))
    return WARNED if problems else OK


def _not_exact(report: Optional[MeshReport]) -> str:
    """Why the mesh's divergence-theorem volume is no exact reference for the grid."""
    if report is None:
        return "divergence theorem; mesh not checked"
    reasons = []
    if not report.closed:
        reasons.append("open mesh")
    if not report.consistent:
        reasons.append("inconsistent orientation")
    if report.duplicates:
        reasons.append("duplicated faces")
    if not report.inside_domain:
        reasons.append("parts outside the grid")
    return "not exact: " + ", ".join(reasons)


def _options(args: argparse.Namespace, mesh: str, frame: "Frame") -> dict:
    units = _in_units(args)
    return {"mesh": mesh, "method": args.method, "resolution": list(frame.shape),
            "axes": "z, y, x", "dtype": args.dtype, "samples": args.samples,
            "filter_radius": args.filter_radius, "winding_tolerance": args.winding_tolerance,
            "normalized": frame.fitted,
            "margin": args.margin if frame.fitted or args.pitch is not None else None,
            "pitch": args.pitch if units else None,
            "bounds": [list(b) for b in args.bounds] if units and args.bounds else None,
            "fixed": args.fix, "binary": args.binary, "quor": __version__}


# Grids in the mesh's own units: --pitch and --bounds. -------------------------

class _OneCount(tuple):
    """-r N: the same count on every axis; with --bounds, the longest side's."""


class _DefaultCount(_OneCount):
    """-r not given."""


# Shown with the grid's box when it is the user's; the fitted box holds the mesh.
OUTSIDE_BOUNDS = "widen --bounds, or give --pitch alone to cover the mesh"


@dataclass(frozen=True)
class Frame:
    """Where a mesh's grid lies: its shape (z, y, x), its box lo, hi in the
    mesh's units (x, y, z), and the map of the box onto the kernels' domain,
    mesh = domain * scale + offset (scale a number for a fitted mesh, one per
    axis for a box in the mesh's units)."""

    shape: Tuple[int, ...]
    lo: np.ndarray
    hi: np.ndarray
    scale: Union[float, np.ndarray]
    offset: np.ndarray
    units: bool  # a box in the mesh's units (--pitch, --bounds)
    fitted: bool  # the mesh fitted into [-1, 1]^3 (not --no-normalize)

    @property
    def pitch(self) -> np.ndarray:
        """Cell edges in the mesh's units, x, y, z."""
        return (self.hi - self.lo) / np.array(self.shape[::-1], dtype=np.float64)

    @property
    def outside_remedy(self) -> Optional[str]:
        return OUTSIDE_BOUNDS if self.units else None

    def describe(self) -> List[str]:
        box = ", ".join(f"{axis} [{lo:.6g}, {hi:.6g}]" for axis, lo, hi in zip("xyz", self.lo,
                                                                               self.hi))
        cell = " x ".join(f"{p:.6g}" for p in self.pitch)
        scale = f"{float(self.scale):.6g}" if np.ndim(self.scale) == 0 else \
            "(" + ", ".join(f"{s:.6g}" for s in np.asarray(self.scale)) + ")"
        offset = ", ".join(f"{o:.6g}" for o in self.offset)
        return [f"  grid box (mesh units): {box}; cells {cell}",
                f"  transform: mesh = grid domain [-1, 1]^3 * {scale} + ({offset})"]


def _in_units(args: argparse.Namespace) -> bool:
    return getattr(args, "pitch", None) is not None or getattr(args, "bounds", None) is not None


def _cells(width: np.ndarray, pitch: float, room: bool) -> np.ndarray:
    """Whole cells of edge `pitch` that cover `width` (at least one); a width
    that is a whole number of cells up to rounding takes that number, or one
    more with `room`, so that what reaches the upper side lies inside the
    grid's half-open box."""
    cells = np.round(width / pitch, 9)
    return np.maximum(1, np.floor(cells) + 1 if room else np.ceil(cells)).astype(np.int64)


def _units_box(lo: np.ndarray, hi: np.ndarray, resolution: Tuple[int, ...],
               pitch: Optional[float], room: bool = False
               ) -> Tuple[Tuple[int, ...], np.ndarray, np.ndarray]:
    """The grid over the box lo, hi: (shape z, y, x, lo, hi). With a pitch, or
    one count for the longest side, the cells are cubes and the box grows
    about its centre to whole cells (see _cells for `room`); three counts
    divide the box as it is."""
    if pitch is None and not isinstance(resolution, _OneCount):
        return tuple(resolution), lo, hi
    width = hi - lo
    edge = pitch if pitch is not None else float(width.max()) / resolution[0]
    counts = _cells(width, edge, room)
    center, half = (lo + hi) / 2, counts * edge / 2
    return tuple(int(n) for n in counts[::-1]), center - half, center + half


def _frame(vertices: np.ndarray, args: argparse.Namespace) -> Tuple[np.ndarray, Frame]:
    """The mesh in the kernels' domain [-1, 1]^3 (float64) and its Frame."""
    if _in_units(args):
        if args.bounds is not None:
            shape, lo, hi = args.bounds_grid
        else:
            # The margin as when fitting: that fraction of the fitted half-width
            # on every side, here in the mesh's units.
            lo, hi = vertices.min(axis=0), vertices.max(axis=0)
            pad = args.margin * float((hi - lo).max()) / (2 * (1 - args.margin))
            shape, lo, hi = _units_box(lo - pad, hi + pad, args.resolution, args.pitch,
                                       room=True)
        fitted = into_domain(vertices, (lo, hi))[0]
        return fitted, Frame(shape, lo, hi, (hi - lo) / 2, (lo + hi) / 2, True, False)
    if args.no_normalize:
        return vertices, Frame(tuple(args.resolution), np.full(3, -1.0), np.full(3, 1.0), 1.0,
                               np.zeros(3), False, False)
    fitted, scale, offset = normalize(vertices, margin=args.margin, return_transform=True)
    offset = np.asarray(offset, np.float64)
    return fitted, Frame(tuple(args.resolution), offset - scale, offset + scale, float(scale),
                         offset, False, True)


def _bounds(text: str) -> Tuple[Tuple[float, ...], Tuple[float, ...]]:
    """--bounds X0,Y0,Z0,X1,Y1,Z1 (2D: X0,Y0,X1,Y1): the box's lo and hi."""
    try:
        numbers = [float(p) for p in text.split(",")]
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected X0,Y0,Z0,X1,Y1,Z1 (numbers), got {text!r}")
    if len(numbers) not in (4, 6):
        raise argparse.ArgumentTypeError(
            f"expected six numbers X0,Y0,Z0,X1,Y1,Z1 (or four in 2D), got {len(numbers)} in "
            f"{text!r}")
    lo, hi = numbers[:len(numbers) // 2], numbers[len(numbers) // 2:]
    if not all(math.isfinite(v) for v in numbers) or not all(a < b for a, b in zip(lo, hi)):
        raise argparse.ArgumentTypeError(
            f"the box needs finite numbers with X0 < X1, Y0 < Y1, Z0 < Z1, got {text!r}")
    return tuple(lo), tuple(hi)


def _pitch(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        value = math.nan
    if not (math.isfinite(value) and value > 0):
        raise argparse.ArgumentTypeError(f"expected a positive cell size, got {text!r}")
    return value


def _add_unit_options(vox: argparse.ArgumentParser) -> None:
    units = vox.add_argument_group(
        "grids in the mesh's own units (the mesh is not fitted into [-1, 1]^3)")
    units.add_argument("--pitch", type=_pitch, default=None, metavar="SIZE",
                       help="cell edge in the mesh's units: the grid covers the mesh's box and "
                       "the margin (--margin, as when fitting) on every side, rounded out to "
                       "whole cells; not with -r")
    units.add_argument("--bounds", type=_bounds, default=None, metavar="X0,Y0,Z0,X1,Y1,Z1",
                       help="the box the grid covers, in the mesh's units (x, y, z); with "
                       "-r N the cells are cubes and the longest side gets N cells (the box "
                       "grows about its centre to whole cells on the others), with "
                       "-r NZ,NY,NX exactly that grid over the box, with --pitch cells of "
                       "that size")


def _negative_boxes(argv: List[str]) -> List[str]:
    """`--bounds -5,-5,-5,5,5,5` as `--bounds=-5,...`: argparse takes a value
    that starts with '-' (and is no plain number) for an option."""
    out: List[str] = []
    for k, word in enumerate(argv):
        if k and argv[k - 1] == "--bounds" and word.startswith("-") and "," in word:
            out[-1] = f"--bounds={word}"
        else:
            out.append(word)
    return out


def _check_units(args: argparse.Namespace) -> None:
    """Refuse what does not go with --pitch or --bounds; fix the grid's shape
    when --bounds alone decides it."""
    if not _in_units(args):
        if args.margin is None:
            args.margin = MARGIN
        return
    if args.pitch is not None and not isinstance(args.resolution, _DefaultCount):
        raise Refused("--pitch sets the cell size; -r/--resolution cannot be given with it")
    if args.bounds is not None and args.margin is not None:
        raise Refused("--margin does not apply with --bounds: the box is given")
    if args.bounds is not None and len(args.bounds[0]) != 3:
        raise Refused("--bounds has four numbers (a 2D box); mesh files are 3D: give "
                      "X0,Y0,Z0,X1,Y1,Z1")
    # One mesh's chunked grid takes a box in the mesh's units; a dataset of
    # several meshes does not.
    if args.output and Path(args.output).suffix.lower() in STORE_FORMATS and \
            getattr(args, "chunks", None) is None:
        raise Refused("--pitch and --bounds are not available with a .zarr store")
    if args.margin is None:
        args.margin = MARGIN
    if args.bounds is not None:
        # Known before any mesh is read, so that quor's checks see the real grid.
        lo, hi = (np.array(b, dtype=np.float64) for b in args.bounds)
        args.bounds_grid = _units_box(lo, hi, args.resolution, args.pitch)
        args.resolution = args.bounds_grid[0]


def _resolution(text: str) -> Tuple[int, ...]:
    """-r N or -r NZ,NY,NX: cells per axis in the grid's own (z, y, x) order."""
    parts = text.split(",")
    try:
        counts = tuple(int(p) for p in parts)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected N or NZ,NY,NX (whole numbers), got {text!r}")
    if len(counts) not in (1, 3):
        raise argparse.ArgumentTypeError(
            f"expected one count or three (z, y, x), got {len(counts)} in {text!r}")
    if min(counts) < 1:
        raise argparse.ArgumentTypeError(f"every count must be at least 1, got {text!r}")
    return _OneCount(counts * 3) if len(counts) == 1 else counts


def _add_grid_options(p: argparse.ArgumentParser, resolution: int) -> None:
    p.add_argument("-r", "--resolution", type=_resolution, default=_DefaultCount((resolution,) * 3),
                   metavar="N|NZ,NY,NX",
                   help=f"cells per axis (default {resolution}), or one count per axis in the "
                   "grid's own order z, y, x (x is the last array axis, as in quor.voxelize): "
                   "-r 128,64,32 gives a grid of shape (128, 64, 32) with 32 cells along x; "
                   "with --bounds, -r N gives cubic cells, N along the box's longest side")
    p.add_argument("-m", "--method", choices=("cf", "mc"), default="cf",
                   help="cf: exact closed form (default); mc: Monte Carlo estimate")
    p.add_argument("--samples", type=int, default=DEFAULT_SAMPLES_PER_VOXEL,
                   help="Monte Carlo samples per voxel (default %(default)s)")
    p.add_argument("--filter-radius", type=float, default=None,
                   help="Monte Carlo box filter radius (default: half a cell)")
    p.add_argument("--winding-tolerance", type=float, default=DEFAULT_WINDING_TOLERANCE,
                   help="Monte Carlo: each sample's winding number is within this of the exact "
                   "one (default %(default)s, a bias far below the estimate's noise; 0: exact)")
    p.add_argument("--dtype", choices=("float32", "float64"), default=None,
                   help="scalar type of the computation and the grid (default float64; for a "
                   ".zarr store float32, or the existing store's)")
    p.add_argument("--no-check", dest="check", action="store_false",
                   help="skip the mesh diagnostics (open or inconsistently oriented meshes, "
                   "duplicated faces, parts outside the grid)")


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="quor", description="Differentiable voxelizer: occupancy grids of triangle meshes.")
    parser.add_argument("--version", action="version", version=f"quor {__version__}")
    sub = parser.add_subparsers(dest="command", required=True)

    formats = ", ".join(GRID_FORMATS)
    vox = sub.add_parser(
        "voxelize", help=f"voxelize mesh files (OBJ, STL, PLY, OFF) into grids ({formats})",
        description="Voxelize triangle meshes into occupancy grids (array axis order z, y, x). "
        "Each mesh is fitted into [-1, 1]^3 first (or, with --pitch or --bounds, gridded in "
        "its own units); a .npz file keeps the way back to the mesh's units. Every mesh is "
        "checked first and each problem that changes the result is printed as a warning with "
        "its remedy.",
        epilog=EXIT_STATUS_HELP)
    vox.add_argument("meshes", nargs="*", metavar="MESH",
                     help="mesh file(s), or folders: every mesh file below them")
    vox.add_argument("-o", "--output", default=None,
                     help=f"output file for one mesh ({formats}), or a folder (created if "
                     "needed; a name without one of these extensions, or ending in /). "
                     "Default: MESH's name in the current folder. A .npz file holds "
                     "'occupancy', 'scale', 'offset' (original = normalized * scale + offset), "
                     "'bounds' (the grid's box in the mesh's units, rows lo and hi, columns "
                     "x, y, z), 'pitch' (the cell edges in those units) and 'options' (JSON)")
    vox.add_argument("--format", choices=[s[1:] for s in GRID_FORMATS], default=None,
                     help="file format of the grids written into a folder (default npy)")
    vox.add_argument("--preview", default=None, metavar="PNG",
                     help="also write a picture: a .png file for one mesh, or a folder")
    vox.add_argument("--binary", nargs="?", const="0.5", default=None, metavar="LEVEL",
                     help="store a uint8 grid, 1 where the occupancy is at least LEVEL "
                     "(default 0.5): 8x smaller than float64")
    vox.add_argument("--overwrite", action="store_true",
                     help="replace existing grid and picture files (by default a mesh whose "
                     "output exists is skipped and reported); with a .zarr store, start it "
                     "anew, even one made with other options")
    vox.add_argument("--fix", action="store_true",
                     help="repair the orientation first: faces turned to agree with their "
                     "neighbours and outward (the walls of cavities inward, so that hollow "
                     "solids stay hollow), duplicated and zero-area faces removed; holes "
                     "are not filled")
    vox.add_argument("--margin", type=float, default=None,
                     help=f"space left on each side when fitting the mesh (default {MARGIN}), "
                     "as a fraction of the fitted half-width; with --pitch the same space in "
                     "the mesh's units")
    vox.add_argument("--no-normalize", action="store_true",
                     help="use the coordinates as they are (the mesh must lie in [-1, 1]^3)")
    _add_grid_options(vox, 128)
    _add_unit_options(vox)
    store = vox.add_argument_group(
        "into one Zarr store (-o ending in .zarr)",
        "Volumes, printed and stored, are in the grid's units: the mesh as fitted into "
        "[-1, 1]^3 (times the stored scale**3 in the mesh's own units). Problems of the meshes "
        "are stored per item and listed at the end.")
    store.add_argument("--workers", type=int, default=None, metavar="N",
                       help="worker processes of the local cluster (default: one per core)")
    store.add_argument("--scheduler", default=None, metavar="ADDRESS",
                       help="address of an existing Dask scheduler; no local cluster is started")
    store.add_argument("--shared-store", action="store_true",
                       help="with --scheduler: every worker sees the local store path and "
                       "writes its own items (otherwise the grids come back to this process)")
    store.add_argument("--chunks", type=_resolution, default=None, metavar="N|NZ,NY,NX",
                       help="write the grid of ONE mesh as a chunked array in the .zarr store, "
                       "chunk by chunk (for grids larger than memory, e.g. -r 2048 --chunks "
                       "128; --pitch and --bounds as for a .npz file); without it, a .zarr "
                       "store is a dataset of one item per mesh")
    store.add_argument("--timeout", type=float, default=None, metavar="SECONDS",
                       help="stop a mesh that takes longer and record it as failed (\"timed "
                       "out after N s\"); the run goes on")
    store.add_argument("--verify", action="store_true",
                       help="also read every finished grid and redo those whose chunk is "
                       "missing or no longer matches its checksum")

    demo = sub.add_parser(
        "demo", help="voxelize a built-in torus and compare its volume with the exact one",
        description="Generates a torus, writes it as OBJ, voxelizes it, writes the grid and a "
        "preview picture, and prints the volume from the grid beside the exact volume.")
    demo.add_argument("-o", "--output", default="quor-demo",
                      help="folder for the files (default ./quor-demo)")
    _add_grid_options(demo, 128)
    return parser


def _destination(output: Optional[str], count: int, suffixes: Sequence[str],
                 option: str) -> Tuple[Path, bool]:
    """Where `option`'s value puts the results: (path, is_file). A name with a
    supported suffix is a file (one mesh only); a name ending in a separator,
    an existing folder or a name without a suffix is a folder."""
    if output is None:
        return Path("."), False
    path = Path(output)
    if output.endswith(("/", os.sep)) or path.is_dir() or not path.suffix:
        return path, False
    if path.suffix.lower() not in suffixes:
        listed = ", ".join(suffixes[:-1]) + " or " + suffixes[-1] if len(suffixes) > 1 \
            else suffixes[0]
        raise Refused(f"{option} {output}: unsupported extension {path.suffix!r}; use "
                      f"{listed}, or a folder")
    if count > 1:
        raise Refused(f"with several meshes, {option} must be a folder")
    return path, True


def _unique_names(meshes: Sequence[str]) -> Tuple[List[Path], List[str]]:
    """A distinct output name per mesh (without suffix) and notes on the renames.

    A name is the mesh's stem. Meshes that share a stem keep their folders
    below the folder the group has in common (meshes/logo, other/logo); names
    still shared after that (the same file twice, logo.stl beside logo.obj)
    get -2, -3, ... in the order given."""
    names = [Path(Path(m).stem) for m in meshes]
    notes = []
    groups: Dict[str, List[int]] = defaultdict(list)
    for k, name in enumerate(names):
        groups[str(name).casefold()].append(k)
    for indices in groups.values():
        if len(indices) < 2:
            continue
        paths = [Path(os.path.abspath(meshes[k])) for k in indices]
        common = Path(os.path.commonpath([p.parent for p in paths]))
        for k, p in zip(indices, paths):
            names[k] = p.parent.relative_to(common) / p.stem
        shown = ", ".join(f"{meshes[k]} -> {names[k]}" for k in indices)
        if len({str(names[k]).casefold() for k in indices}) > 1:
            notes.append(f"note: {len(indices)} meshes are named {paths[0].stem!r}; "
                         f"their outputs keep the folders they come from: {shown}")
    taken: Dict[str, int] = {}
    for k, name in enumerate(names):
        key = str(name).casefold()
        if key in taken:
            taken[key] += 1
            renamed = name.with_name(f"{name.name}-{taken[key]}")
            while str(renamed).casefold() in taken:
                taken[key] += 1
                renamed = name.with_name(f"{name.name}-{taken[key]}")
            notes.append(f"note: {meshes[k]} would get the same output name as an earlier "
                         f"mesh ({name}); it is written as {renamed}")
            names[k] = renamed
            taken[str(renamed).casefold()] = 1
        else:
            taken[key] = 1
    return names, notes


def _plan(args: argparse.Namespace) -> Tuple[List[Target], List[str]]:
    """Output paths of every mesh and the notes about them; raises Refused."""
    # A store suffix never gets here (_run_voxelize dispatched it); it is in
    # the list so that the refusal of an unknown suffix names it.
    out, out_is_file = _destination(args.output, len(args.meshes),
                                    tuple(GRID_FORMATS) + tuple(STORE_FORMATS), "-o/--output")
    suffix = "." + (args.format or "npy")
    if out_is_file and args.format is not None and out.suffix.lower() != suffix:
        raise Refused(f"--format {args.format} does not match -o/--output {args.output}")
    pictures: Optional[Tuple[Path, bool]] = None
    if args.preview is not None:
        pictures = _destination(args.preview, len(args.meshes), PREVIEW_SUFFIXES, "--preview")
    names, notes = _unique_names(args.meshes)
    targets = []
    for mesh, name in zip(args.meshes, names):
        grid = out if out_is_file else out / name.with_name(name.name + suffix)
        preview = None
        if pictures is not None:
            folder, is_file = pictures
            preview = folder if is_file else folder / name.with_name(name.name + ".png")
        targets.append(Target(mesh, grid, preview))
    return targets, notes


def _prepare_folders(paths: Iterable[Path]) -> None:
    """Create every output folder and make sure a file can be written in it;
    raises Refused naming the folder and the reason."""
    for folder in sorted({p.parent for p in paths}, key=str):
        try:
            folder.mkdir(parents=True, exist_ok=True)
        except OSError as e:
            in_the_way = next((p for p in (folder, *folder.parents)
                               if p.exists() and not p.is_dir()), None)
            reason = f"{in_the_way} is a file" if in_the_way else e.strerror or _one_line(e)
            raise Refused(f"cannot create the output folder {folder}: {reason}") from None
        try:
            with tempfile.TemporaryFile(dir=folder):
                pass
        except OSError as e:
            raise Refused(f"cannot write into the output folder {folder}: "
                          f"{e.strerror or _one_line(e)}") from None


def _blocked(target: Target, overwrite: bool) -> Optional[str]:
    """Why the outputs of `target` cannot be written, or None."""
    for path in (target.grid, target.preview):
        if path is None:
            continue
        if path.is_dir():
            return f"output {path} is a folder"
        if path.exists() and not overwrite:
            return f"{path} exists; not overwritten (use --overwrite)"
    return None


def _check_options(args: argparse.Namespace) -> None:
    """quor's own checks of the grid options, run once before any mesh is read."""
    # A chunked grid is computed a chunk at a time: the limits are a chunk's.
    chunks = getattr(args, "chunks", None)
    shape = args.resolution if chunks is None else \
        tuple(min(c, n) for c, n in zip(chunks, args.resolution))
    if chunks is None and args.command == "voxelize" and \
            int(np.prod(shape, dtype=np.uint64)) > 2**32 - 1:
        raise Refused(f"a grid of {'x'.join(map(str, shape))} cells is too large to be made "
                      "whole (at most 2**32 - 1 cells); give -o NAME.zarr --chunks N to write "
                      "one mesh's grid chunk by chunk")
    make_job(dim=3, num_vertices=0, dtype=np.dtype(args.dtype),
             simplices=np.zeros((0, 3), np.uint32), shape=shape, method=args.method,
             samples_per_voxel=args.samples, samples_per_simplex=DEFAULT_SAMPLES_PER_SIMPLEX,
             flags=0, filter_radius=args.filter_radius,
             winding_tolerance=args.winding_tolerance)
    margin = getattr(args, "margin", 0.0)
    if not 0 <= margin < 1:
        raise ValueError(f"--margin must be in [0, 1), got {margin}")


def _mesh_files(meshes: Sequence[str]) -> List[str]:
    """The MESH arguments with each folder replaced by the mesh files below it,
    as a store takes them."""
    from .dataset import find_meshes  # numpy and quor only; a store's packages are not needed

    files: List[str] = []
    for mesh in meshes:
        if not os.path.isdir(mesh):
            files.append(mesh)
            continue
        found = [os.path.relpath(f) if not os.path.isabs(mesh) else f for f in find_meshes(mesh)]
        if not found:
            raise Refused(f"no mesh files (OBJ, STL, PLY, OFF) in the folder {mesh}")
        files += found
    return files


def _store_format(args: argparse.Namespace) -> Optional[Callable[[argparse.Namespace], int]]:
    output = getattr(args, "output", None)
    return STORE_FORMATS.get(Path(output).suffix.lower()) if output else None


def _run_voxelize(args: argparse.Namespace) -> int:
    store = _store_format(args)
    if getattr(args, "chunks", None) is not None and store is None:
        raise Refused("--chunks writes one mesh's grid into a chunked Zarr array: give "
                      "-o NAME.zarr")
    if store is not None:
        return store(args)
    for option in ("timeout", "verify"):
        if getattr(args, option, None):
            raise Refused(f"--{option} is available only with a .zarr store")
    args.meshes = _mesh_files(args.meshes)
    targets, notes = _plan(args)
    _prepare_folders([t.grid for t in targets] + [t.preview for t in targets if t.preview])
    if args.preview is not None:
        try:
            import matplotlib  # noqa: F401
        except ImportError as e:
            _say(f"no preview pictures: {e}")
            targets = [Target(t.mesh, t.grid, None) for t in targets]
    for note in notes:
        _say(note)
    status = OK
    todo = []
    for target in targets:
        reason = _blocked(target, args.overwrite)
        if reason is None:
            todo.append(target)
        else:
            _say(f"{target.mesh}: skipped: {reason}")
            status = FAILED
    for target in _progress(todo, "voxelizing"):
        try:
            vertices, triangles = load_mesh(target.mesh)
        except Exception as e:  # any reader failure is this file's, never the run's
            reason = _one_line(e)
            prefix = f"{target.mesh}: "
            if isinstance(e, MeshError) and reason.startswith(prefix):  # named once
                reason = reason[len(prefix):]
            _say(f"{target.mesh}: cannot read: {reason}")
            status = FAILED
            continue
        try:
            result = _voxelize_one(target.mesh, vertices, triangles, args, target)
        except Exception as e:
            _say(f"{target.mesh}: failed: {_one_line(e)}")
            status = FAILED
            continue
        if status == OK:
            status = result
    return status


def _run_demo(args: argparse.Namespace) -> int:
    out = Path(args.output)
    _prepare_folders([out / "torus.obj"])
    start = time.perf_counter()
    vertices, triangles = torus()
    mesh_path = out / "torus.obj"
    # The demo's folder is its own: a second run replaces the first one's files.
    args.overwrite = True
    publish(mesh_path, write_obj, vertices, triangles, overwrite=True)
    _say(f"built-in torus written to {mesh_path}")
    try:
        vertices, triangles = load_mesh(mesh_path)
    except ImportError as e:
        _say(f"{e}; using the generated arrays")
    # The torus already lies in the domain; it is voxelized as generated.
    args.no_normalize, args.margin, args.fix, args.binary = True, 0.0, False, None
    args.pitch = args.bounds = None
    preview: Optional[Path] = out / "torus.png"
    try:
        import matplotlib  # noqa: F401
    except ImportError as e:
        _say(f"no preview picture: {e}")
        preview = None
    status = _voxelize_one("torus", vertices, triangles, args,
                           Target(str(mesh_path), out / "torus.npy", preview))
    _say(f"demo done in {time.perf_counter() - start:.2f} s")
    return status


def _binary_level(args: argparse.Namespace, parser: argparse.ArgumentParser) -> None:
    """--binary takes an optional LEVEL; a mesh name right after it is a mesh."""
    if getattr(args, "binary", None) is None:
        return
    try:
        level = float(args.binary)
    except ValueError:
        args.meshes.insert(0, args.binary)
        level = 0.5
    if not math.isfinite(level):
        parser.error(f"--binary LEVEL must be a finite number, got {args.binary}")
    args.binary = level


def main(argv: Optional[Iterable[str]] = None) -> int:
    """Entry point of the `quor` console script; returns the exit status."""
    parser = _parser()
    args = parser.parse_args(_negative_boxes(sys.argv[1:] if argv is None else list(argv)))
    if args.samples < 1:
        parser.error("--samples must be at least 1")
    if args.command == "voxelize":
        _binary_level(args, parser)
        if not args.meshes:
            parser.error("voxelize needs at least one MESH")
    if args.dtype is None and (args.command != "voxelize" or _store_format(args) is None):
        args.dtype = "float64"  # a store's default is its own: float32 when new
    try:
        if args.command == "voxelize":
            _check_units(args)
        _check_options(args)
        return _run_voxelize(args) if args.command == "voxelize" else _run_demo(args)
    except (Refused, ValueError) as e:  # bad options reach quor's own checks
        error(str(e))
        return USAGE


def _run_chunked(args: argparse.Namespace) -> int:
    """`quor voxelize MESH -o GRID.zarr --chunks N`: one mesh, fitted as for
    the other outputs or gridded in its own units (--pitch, --bounds), into a
    chunked array whose attributes hold the grid's frame as a .npz file does
    (`scale`, `offset`, `bounds` and `pitch` in the mesh's units, `options`).
    Returns the exit status."""
    from ._console import CHUNKS_REMEDIES
    from .chunked import _stored_dtype, voxelize_to_zarr
    from .dataset import _is_url, require
    from .diagnostics import inspect_mesh, orient_simplices, problem_lines

    def refuse(message: str) -> int:
        error(message)
        return 2

    try:
        require()
    except ImportError as e:
        return refuse(str(e))
    if len(args.meshes) != 1 or os.path.isdir(args.meshes[0]):
        return refuse("--chunks writes the grid of one mesh file into a chunked array; for "
                      "several meshes or a folder leave --chunks out: -o NAME.zarr then makes "
                      "a dataset, one grid per mesh")
    if args.method != "cf":
        return refuse("--chunks computes exact fractions only: use -m cf")
    for option, given in (("--binary", getattr(args, "binary", None) is not None),
                          ("--format", getattr(args, "format", None) is not None)):
        if given:
            return refuse(f"{option} is not available with --chunks")
    if args.workers is not None and args.workers < 1:
        return refuse("--workers must be at least 1")
    preview = getattr(args, "preview", None)
    if preview is not None and not preview.lower().endswith(".png"):
        return refuse(f"--preview {preview}: with --chunks, give a .png file")
    # A new store's default is float32; a store being finished keeps its own.
    dtype = args.dtype or (None if args.overwrite or _is_url(args.output)
                           else _stored_dtype(args.output)) or "float32"
    path = args.meshes[0]
    try:
        vertices, triangles = load_mesh(path)
    except Exception as e:  # any reader failure, named on one line
        print(f"{path}: cannot read: {e}", file=sys.stderr)
        return 1
    notes = []
    if args.fix:
        triangles, flipped, removed = orient_simplices(vertices, triangles)
        notes.append(f"  fixed: {counted(flipped, 'face')} turned, "
                     f"{counted(removed, 'duplicated or zero-area face')} removed")
    # The grid's shape, box and transform exactly as for a .npz file.
    try:
        fitted, frame = _frame(vertices, args)
    except ValueError as e:
        print(f"{path}: failed: {e}", file=sys.stderr)
        return 1
    box = (frame.lo, frame.hi)
    if frame.units:
        # The chunks' boxes are cut from the box in the mesh's units, so that
        # each chunk maps the mesh as read into its own coordinates.
        on_grid, bounds, cube = vertices, box, 1.0
    else:
        on_grid, bounds, cube = fitted, None, float(frame.scale) ** 3
    problems = []
    if args.check:
        report = inspect_mesh(vertices, triangles, box) if frame.units \
            else inspect_mesh(fitted, triangles)
        problems = problem_lines(report.problem_codes("cf"), CHUNKS_REMEDIES,
                                 frame.outside_remedy)
    for problem in problems:
        print(f"{path}: warning: {problem}", file=sys.stderr)
    shape = frame.shape
    options = {**_options(args, path, frame), "chunks": list(args.chunks), "dtype": dtype}
    scale = float(frame.scale) if np.ndim(frame.scale) == 0 else np.asarray(frame.scale).tolist()
    attributes = {"scale": scale, "offset": frame.offset.tolist(),
                  "bounds": [frame.lo.tolist(), frame.hi.tolist()],
                  "pitch": frame.pitch.tolist(), "options": json.dumps(options)}
    try:
        summary = voxelize_to_zarr(on_grid, triangles, shape, args.output, chunks=args.chunks,
                                   bounds=bounds, dtype=dtype, workers=args.workers,
                                   scheduler=args.scheduler, shared_store=args.shared_store,
                                   overwrite=args.overwrite, attributes=attributes,
                                   progress=sys.stderr.isatty())
    except ValueError as e:
        return refuse(str(e))
    except RuntimeError as e:
        print(f"quor: {e}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print(f"quor: interrupted; the chunks written are kept: run the same command again "
              f"to compute only the rest of {args.output}", file=sys.stderr)
        return 130
    lines = [f"{path}: {len(triangles)} triangles, {'x'.join(map(str, shape))} grid in chunks "
             f"of {'x'.join(map(str, summary.chunks))}, closed form, {dtype}", *notes,
             *frame.describe(),
             f"  chunks: {summary.computed} computed, {summary.constant} inside (constant), "
             f"{summary.skipped} outside (not written), {summary.done_before} done before, "
             f"of {summary.total}"]
    if summary.volume is not None:
        lines.append(f"  volume from the grid: {summary.volume * cube:.10f}")
        lines.append(f"  mesh volume:          {volume(on_grid, triangles) * cube:.10f}")
    lines.append(f"  voxelized in {summary.seconds:.1f} s; grid written to {summary.store}")
    if preview is not None:
        from .preview import save_slice_preview
        save_slice_preview(summary.store, preview, title=path)
        lines.append(f"  preview picture: {preview} (the middle slices)")
    print("\n".join(lines))
    return 3 if problems else 0
