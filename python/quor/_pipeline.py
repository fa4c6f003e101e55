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
from typing import Callable, List, Mapping, Optional, Sequence, Tuple, Union, cast

import numpy as np

from ._core import (DEFAULT_SAMPLES_PER_VOXEL, DEFAULT_WINDING_TOLERANCE, Method, into_domain,
                    voxelize)
from .diagnostics import REMEDIES, MeshReport, inspect_mesh, orient_simplices, problem_lines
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
    scale: Union[float, np.ndarray]  # one per axis (x, y, z) for a box in the mesh's units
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
                  check: bool = True, remedies: Mapping[str, str] = REMEDIES,
                  box: Optional[Tuple[np.ndarray, np.ndarray]] = None,
                  outside_remedy: Optional[str] = None,
                  winding_tolerance: float = DEFAULT_WINDING_TOLERANCE,
                  progress: Optional[Callable[[float], None]] = None) -> Voxelized:
    """Fix (when asked), fit, inspect (when `check`), voxelize and measure one
    mesh. The problems are worded with the caller's `remedies` (see
    quor.diagnostics.Problem); `outside_remedy` replaces the one for parts
    outside the grid.

    With `box` (lo, hi, x first, in the mesh's units) the grid covers that box
    instead: the mesh is not fitted, it is checked against the box, and the
    volumes are in the mesh's own units."""
    fixed = None
    if fix:
        triangles, flipped, removed = orient_simplices(vertices, triangles)
        fixed = (flipped, removed)
    scale: Union[float, np.ndarray] = 1.0
    offset = np.zeros(3)
    if box is not None:
        lo, hi = (np.asarray(b, np.float64) for b in box)
        # Checked in the mesh's units against the box, so that a warning about
        # parts outside names the box the user gave.
        report = inspect_mesh(vertices, triangles, (lo, hi)) if check else None
        mesh_volume = volume(vertices, triangles)
        vertices, scale, offset = into_domain(vertices, (lo, hi))[0], (hi - lo) / 2, (lo + hi) / 2
        cell = float(np.prod((hi - lo) / np.array(shape[::-1], np.float64)))
    else:
        if normalize:
            vertices, scale, offset = _normalize(vertices, margin=margin, return_transform=True)
        report = inspect_mesh(vertices, triangles) if check else None
        mesh_volume = volume(vertices, triangles)
        cell = float(np.prod([2.0 / n for n in shape]))
    problems = problem_lines(report.problem_codes(method), remedies, outside_remedy) \
        if report is not None else []
    start = time.perf_counter()
    vertices = vertices.astype(dtype)
    grid = voxelize(vertices, triangles, tuple(shape), cast(Method, method),
                    samples_per_voxel=samples or DEFAULT_SAMPLES_PER_VOXEL,
                    filter_radius=filter_radius, winding_tolerance=winding_tolerance,
                    progress=progress)
    seconds = time.perf_counter() - start
    return Voxelized(grid=grid, vertices=vertices, triangles=triangles,
                     scale=scale if box is not None else float(scale),
                     offset=np.asarray(offset, np.float64), seconds=seconds,
                     grid_volume=float(grid.sum(dtype=np.float64)) * cell,
                     mesh_volume=mesh_volume, report=report, problems=problems, fixed=fixed)


def binarized(grid: np.ndarray, level: Optional[float]) -> np.ndarray:
    """The grid as stored: as it is, or uint8, 1 where it is at least `level`."""
    return grid if level is None else (grid >= level).astype(np.uint8)
