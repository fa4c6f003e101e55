"""The `quor` command: `quor voxelize MESH...` and `quor demo`."""
from __future__ import annotations

import argparse
import os
import sys
import time
from pathlib import Path
from typing import Iterable, Iterator, List, Optional, Sequence, TypeVar

import numpy as np

from . import __version__
from ._core import DEFAULT_SAMPLES_PER_VOXEL, voxelize
from .meshes import load_mesh, normalize, torus, volume, write_obj

T = TypeVar("T")


def _progress(items: Sequence[T], what: str) -> Iterator[T]:
    """Iterate with a progress bar on stderr when there is more than one item."""
    if len(items) < 2:
        yield from items
        return
    try:
        from tqdm import tqdm
    except ImportError:
        for i, item in enumerate(items):
            print(f"[{i + 1}/{len(items)}] {what}", file=sys.stderr, flush=True)
            yield item
        return
    yield from tqdm(items, desc=what, unit="file", file=sys.stderr)


def _say(text: str) -> None:
    # Keeps lines apart from a running progress bar.
    try:
        from tqdm import tqdm
        tqdm.write(text)
    except ImportError:
        print(text, flush=True)


def _preview(grid: np.ndarray, path: Path, title: str) -> bool:
    try:
        from .preview import save_preview
        save_preview(grid, path, title)
    except ImportError as e:
        _say(f"no preview picture: {e}")
        return False
    return True


def _voxelize_one(name: str, vertices: np.ndarray, triangles: np.ndarray, args: argparse.Namespace,
                  grid_path: Path, preview_path: Optional[Path]) -> None:
    """Voxelize one mesh, write its grid (and picture) and report the volumes."""
    if not args.no_normalize:
        vertices = normalize(vertices, margin=args.margin)
    elif np.abs(vertices).max() >= 1:
        _say(f"{name}: warning: the mesh reaches beyond [-1, 1)^3; what lies outside is "
             "not counted correctly (drop --no-normalize to fit it in)")
    vertices = vertices.astype(args.dtype)
    shape = (args.resolution,) * 3
    start = time.perf_counter()
    grid = voxelize(vertices, triangles, shape, args.method, samples_per_voxel=args.samples,
                    filter_radius=args.filter_radius)
    elapsed = time.perf_counter() - start
    grid_path.parent.mkdir(parents=True, exist_ok=True)
    np.save(grid_path, grid)
    cell = (2.0 / args.resolution) ** 3
    from_grid = float(grid.sum(dtype=np.float64)) * cell
    exact = volume(vertices, triangles)
    method = {"cf": "closed form", "mc": "Monte Carlo"}[args.method]
    lines = [
        f"{name}: {len(triangles)} triangles, {'x'.join(map(str, shape))} grid, {method}, "
        f"{np.dtype(args.dtype).name}",
        f"  volume from the grid: {from_grid:.10f}",
        f"  exact mesh volume:    {exact:.10f} (divergence theorem)",
    ]
    if exact != 0:
        lines.append(f"  relative difference:  {abs(from_grid - exact) / abs(exact):.3e}")
    lines.append(f"  voxelized in {elapsed:.3f} s; grid written to {grid_path}")
    if preview_path is not None and _preview(grid, preview_path, name):
        lines.append(f"  preview picture: {preview_path}")
    _say("\n".join(lines))


def _add_grid_options(p: argparse.ArgumentParser, resolution: int) -> None:
    p.add_argument("-r", "--resolution", type=int, default=resolution,
                   help=f"cells per axis (default {resolution})")
    p.add_argument("-m", "--method", choices=("cf", "mc"), default="cf",
                   help="cf: exact closed form (default); mc: Monte Carlo estimate")
    p.add_argument("--samples", type=int, default=DEFAULT_SAMPLES_PER_VOXEL,
                   help="Monte Carlo samples per voxel (default %(default)s)")
    p.add_argument("--filter-radius", type=float, default=None,
                   help="Monte Carlo box filter radius (default: half a cell)")
    p.add_argument("--dtype", choices=("float32", "float64"), default="float64",
                   help="scalar type of the computation and the grid (default float64)")


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="quor", description="Differentiable voxelizer: occupancy grids of triangle meshes.")
    parser.add_argument("--version", action="version", version=f"quor {__version__}")
    sub = parser.add_subparsers(dest="command", required=True)

    vox = sub.add_parser(
        "voxelize", help="voxelize mesh files (OBJ, STL, PLY, OFF) into .npy grids",
        description="Voxelize triangle meshes into occupancy grids saved as .npy files "
        "(axis order z, y, x). Each mesh is fitted into [-1, 1]^3 first.")
    vox.add_argument("meshes", nargs="+", metavar="MESH", help="mesh file(s)")
    vox.add_argument("-o", "--output", default=None,
                     help="output .npy file for one mesh, or a folder for several "
                     "(default: MESH's name with .npy, in the current folder)")
    vox.add_argument("--preview", default=None, metavar="PNG",
                     help="also write a picture: a .png file for one mesh, a folder for several")
    vox.add_argument("--margin", type=float, default=0.05,
                     help="space left on each side when fitting the mesh (default 0.05)")
    vox.add_argument("--no-normalize", action="store_true",
                     help="use the coordinates as they are (the mesh must lie in [-1, 1]^3)")
    _add_grid_options(vox, 128)
    store = vox.add_argument_group(
        "into one Zarr store (-o ending in .zarr; a MESH folder means every mesh file below it)")
    store.add_argument("--workers", type=int, default=None, metavar="N",
                       help="worker processes of the local cluster (default: one per core)")
    store.add_argument("--scheduler", default=None, metavar="ADDRESS",
                       help="address of an existing Dask scheduler; no local cluster is started")
    store.add_argument("--shared-store", action="store_true",
                       help="with --scheduler: every worker sees the local store path and "
                       "writes its own items (otherwise the grids come back to this process)")
    store.add_argument("--overwrite", action="store_true",
                       help="start the store anew, even one made with other options")

    demo = sub.add_parser(
        "demo", help="voxelize a built-in torus and compare its volume with the exact one",
        description="Generates a torus, writes it as OBJ, voxelizes it, writes the grid and a "
        "preview picture, and prints the volume from the grid beside the exact volume.")
    demo.add_argument("-o", "--output", default="quor-demo",
                      help="folder for the files (default ./quor-demo)")
    _add_grid_options(demo, 128)
    return parser


def _outputs(meshes: List[str], output: Optional[str], suffix: str) -> List[Path]:
    stems = [Path(m).stem + suffix for m in meshes]
    if output is None:
        return [Path(s) for s in stems]
    if len(meshes) == 1 and not output.endswith(os.sep) and not Path(output).is_dir():
        return [Path(output)]
    return [Path(output) / s for s in stems]


def _run_voxelize(args: argparse.Namespace) -> int:
    grids = _outputs(args.meshes, args.output, ".npy")
    previews: List[Optional[Path]] = [None] * len(args.meshes)
    if args.preview is not None:
        previews = list(_outputs(args.meshes, args.preview, ".png"))
    failed = 0
    jobs = list(zip(args.meshes, grids, previews))
    for path, grid_path, preview_path in _progress(jobs, "voxelizing"):
        try:
            vertices, triangles = load_mesh(path)
        except (OSError, ValueError) as e:
            _say(f"{path}: cannot read: {e}")
            failed += 1
            continue
        _voxelize_one(path, vertices, triangles, args, grid_path, preview_path)
    return 1 if failed else 0


def _run_demo(args: argparse.Namespace) -> int:
    out = Path(args.output)
    out.mkdir(parents=True, exist_ok=True)
    start = time.perf_counter()
    vertices, triangles = torus()
    mesh_path = out / "torus.obj"
    write_obj(mesh_path, vertices, triangles)
    _say(f"built-in torus written to {mesh_path}")
    try:
        vertices, triangles = load_mesh(mesh_path)
    except ImportError as e:
        _say(f"{e}; using the generated arrays")
    # The torus already lies in the domain; it is voxelized as generated.
    args.no_normalize, args.margin = True, 0.0
    _voxelize_one("torus", vertices, triangles, args, out / "torus.npy", out / "torus.png")
    _say(f"demo done in {time.perf_counter() - start:.2f} s")
    return 0


def main(argv: Optional[Iterable[str]] = None) -> int:
    """Entry point of the `quor` console script; returns the exit status."""
    parser = _parser()
    args = parser.parse_args(None if argv is None else list(argv))
    if args.resolution < 1:
        parser.error("--resolution must be at least 1")
    if args.samples < 1:
        parser.error("--samples must be at least 1")
    if args.command == "voxelize" and len(args.meshes) > 1 and args.output is not None \
            and Path(args.output).suffix == ".npy":
        parser.error("with several meshes, -o/--output must be a folder")
    if args.command == "voxelize" and args.output is not None \
            and args.output.rstrip("/" + os.sep).endswith(".zarr"):
        from .dataset import run_cli
        return run_cli(args)
    try:
        return _run_voxelize(args) if args.command == "voxelize" else _run_demo(args)
    except ValueError as e:  # bad options reach quor's own checks
        print(f"quor: error: {e}", file=sys.stderr)
        return 2
