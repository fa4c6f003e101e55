"""One mesh to one grid: the steps that `quor voxelize` runs for each file and
quor.dataset for each item, so that both give the same grid, the same
diagnostics and the same volumes.

Volumes are in the grid's units: those of the mesh as fitted into the grid's
domain (as given when it is not fitted). Multiply by scale**3 for the mesh's
own units.
"""
from __future__ import annotations

import time
from dataclasses import dataclass, field
from typing import Callable, List, Optional, Sequence, Tuple, cast

import numpy as np

from ._core import DEFAULT_SAMPLES_PER_VOXEL, Method, voxelize
from .diagnostics import MeshReport, inspect_mesh, orient_simplices
from .meshes import normalize as _normalize, volume

VOLUME_UNITS = ("the grid's: the mesh as fitted into [-1, 1]^3 (as given with no fit); "
                "times scale**3 in the mesh's own units")


@dataclass
class Voxelized:
    """A mesh's grid and what was learned on the way. `vertices` and
    `triangles` are the mesh as voxelized (fixed, fitted); original vertex =
    fitted * scale + offset."""

    grid: np.ndarray
    vertices: np.ndarray
    triangles: np.ndarray
    scale: float
    offset: np.ndarray
    seconds: float
    grid_volume: float
    mesh_volume: float
    report: Optional[MeshReport] = None
    problems: List[str] = field(default_factory=list)
    fixed: Optional[Tuple[int, int]] = None  # (faces turned, faces removed)


def voxelize_mesh(vertices: np.ndarray, triangles: np.ndarray, shape: Sequence[int],
                  method: str = "cf", *, dtype: str = "float64",
                  samples: Optional[int] = None, filter_radius: Optional[float] = None,
                  normalize: bool = True, margin: float = 0.05, fix: bool = False,
                  check: bool = True, cli: bool = False,
                  progress: Optional[Callable[[float], None]] = None) -> Voxelized:
    """Fix (when asked), fit, inspect (when `check`), voxelize and measure one
    mesh. `cli` words the problems' remedies as command-line options."""
    fixed = None
    if fix:
        triangles, flipped, removed = orient_simplices(vertices, triangles)
        fixed = (flipped, removed)
    scale, offset = 1.0, np.zeros(3)
    if normalize:
        vertices, scale, offset = _normalize(vertices, margin=margin, return_transform=True)
    report = inspect_mesh(vertices, triangles) if check else None
    problems = report.problems(method, cli=cli) if report is not None else []
    start = time.perf_counter()
    vertices = vertices.astype(dtype)
    grid = voxelize(vertices, triangles, tuple(shape), cast(Method, method),
                    samples_per_voxel=samples or DEFAULT_SAMPLES_PER_VOXEL,
                    filter_radius=filter_radius, progress=progress)
    seconds = time.perf_counter() - start
    cell = float(np.prod([2.0 / n for n in shape]))
    return Voxelized(grid=grid, vertices=vertices, triangles=triangles, scale=float(scale),
                     offset=np.asarray(offset, np.float64), seconds=seconds,
                     grid_volume=float(grid.sum(dtype=np.float64)) * cell,
                     mesh_volume=volume(vertices, triangles), report=report,
                     problems=problems, fixed=fixed)


def binarized(grid: np.ndarray, level: Optional[float]) -> np.ndarray:
    """The grid as stored: as it is, or uint8, 1 where it is at least `level`."""
    return grid if level is None else (grid >= level).astype(np.uint8)
