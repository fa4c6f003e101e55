"""Meshes: reading files, fitting into the voxelizer's domain, exact enclosed
measure, and the built-in shapes of the demo and the examples."""
from __future__ import annotations

import os
from typing import Any, Tuple, Union

import numpy as np
import numpy.typing as npt

from ._checks import check_simplices, check_vertices, midpoint
from .readers import READERS, Malformed, Unsupported

PathLike = Union[str, "os.PathLike[str]"]

MESH_SUFFIXES = (".obj", ".stl", ".ply", ".off")


class MeshError(ValueError):
    """A mesh file that quor.load_mesh cannot read. str(error) is one line: the
    file's path, a colon, and the reason (bad face index, truncated file, a
    reader that is not installed, ...)."""


# The same error for a missing file and a missing reader, still catchable as
# the FileNotFoundError and ImportError that callers may already expect.
class _MissingMeshFile(MeshError, FileNotFoundError):
    pass


class _MissingReader(MeshError, ImportError):
    pass


def _one_line(error: BaseException) -> str:
    text = " ".join(str(error).split())
    if len(text) > 200:
        text = text[:197] + "..."
    return f"{type(error).__name__}: {text}" if text else type(error).__name__


def _read(path: str, suffix: str) -> Tuple[np.ndarray, np.ndarray]:
    """The file's vertices and triangles as stored: quor's own reader for the
    common variants, trimesh for the rest."""
    with open(path, "rb") as f:
        data = f.read()
    if not data.strip():  # an empty file of any format holds no triangles
        return np.zeros((0, 3)), np.zeros((0, 3), dtype=np.int64)
    try:
        return READERS[suffix](data)
    except Unsupported:
        pass
    try:
        import trimesh
    except ImportError as e:
        raise _MissingReader(
            f"{path}: reading mesh files needs trimesh; install it with `pip install "
            "trimesh` (or `pip install 'quor[mesh]'`); quor reads STL, ASCII OFF, OBJ "
            "and PLY files without it") from e
    # force="mesh" joins the objects of a multi-object file into one mesh;
    # without processing, so that load_mesh checks and merges as for its own.
    mesh: Any = trimesh.load(path, force="mesh", process=False, validate=False)
    return np.asarray(mesh.vertices, dtype=np.float64), np.asarray(mesh.faces, dtype=np.int64)


def _merged(vertices: np.ndarray, triangles: np.ndarray) -> Tuple[np.ndarray, np.ndarray]:
    """Vertices at the same coordinates (-0.0 and 0.0 alike) merged into the
    first of them, vertices no triangle uses dropped, order kept otherwise."""
    used = np.zeros(len(vertices), dtype=bool)
    used[triangles] = True
    kept = np.flatnonzero(used)
    points = vertices[kept] + 0.0  # -0.0 becomes 0.0
    # Rows sorted by x, then y, then z: equal points are neighbours.
    order = np.lexsort(points.T[::-1])
    ranked = points[order]
    starts = np.r_[True, (ranked[1:] != ranked[:-1]).any(axis=1)]
    group = np.cumsum(starts) - 1  # of each sorted row
    # Each group's first row in the file's order keeps the group's place.
    first = np.full(int(group[-1]) + 1, len(points), dtype=np.int64)
    np.minimum.at(first, group, order)
    rank = np.empty(len(first), dtype=np.int64)
    rank[np.argsort(first)] = np.arange(len(first))
    new_index = np.zeros(len(vertices), dtype=np.int64)
    new_index[kept[order]] = rank[group]
    return np.ascontiguousarray(points[np.sort(first)]), new_index[triangles]


def load_mesh(path: PathLike) -> Tuple[np.ndarray, np.ndarray]:
    """Read a triangle mesh from an OBJ, STL, PLY or OFF file.

    Returns (vertices, triangles): n by 3 float64 (x, y, z) and m by 3 uint32.
    Polygons are split into triangles (fans) and vertices at the same
    coordinates merged; vertices that no face uses are dropped; the
    orientation of the faces is kept as stored. STL, ASCII OFF, OBJ and PLY
    files are read by quor itself; the rarer variants (binary OFF, PLY with
    triangle strips, ...) need the optional dependency trimesh
    (`pip install 'quor[mesh]'`).

    Every failure (no such file, an unsupported suffix, trimesh missing, a
    corrupt or truncated file, face indices outside the vertices, a vertex
    that is not finite, no triangles) raises MeshError, a ValueError whose
    message is one line naming the file and the reason.
    """
    path = os.fspath(path)
    if not os.path.isfile(path):
        raise _MissingMeshFile(f"{path}: no mesh file at this path")
    suffix = os.path.splitext(path)[1].lower()
    if suffix not in MESH_SUFFIXES:
        raise MeshError(f"{path}: unsupported mesh file: expected one of "
                        f"{', '.join(MESH_SUFFIXES)}")
    try:
        vertices, faces = _read(path, suffix)
    except (MemoryError, MeshError):
        raise
    except Exception as e:  # the readers' own errors, whatever their type
        reason = " ".join(str(e).split()) if isinstance(e, Malformed) else _one_line(e)
        raise MeshError(f"{path}: cannot be read as {suffix[1:].upper()}: {reason}") from e
    if vertices.ndim != 2 or vertices.shape[1] != 3 or len(faces) == 0:
        raise MeshError(f"{path}: holds no triangles")
    finite = np.isfinite(vertices).all(axis=1)
    if not finite.all():
        k = int(np.flatnonzero(~finite)[0])
        raise MeshError(f"{path}: vertex {k} (counted from 0) is not finite: "
                        f"({', '.join(f'{c:g}' for c in vertices[k])})")
    try:
        faces = check_simplices(faces, 3, len(vertices))
    except ValueError as e:
        raise MeshError(f"{path}: cannot be read as {suffix[1:].upper()}: {e}") from e
    vertices, faces = _merged(vertices, faces.astype(np.intp))
    return vertices, faces.astype(np.uint32)


def normalize(vertices: npt.ArrayLike, margin: float = 0.05, *,
              return_transform: bool = False
              ) -> Union[np.ndarray, Tuple[np.ndarray, float, np.ndarray]]:
    """Scale and move `vertices` (n by 2 or n by 3) uniformly so that their
    bounding box is centred at the origin and its longest side spans
    [-1 + margin, 1 - margin]: the mesh fits the grid's domain [-1, 1]^d with
    `margin` to spare, aspect ratio kept. Returns a new array (float32 stays
    float32, anything else becomes float64).

    With `return_transform`, returns (vertices, scale, offset) instead: a float
    and a float64 vector of d entries (x, y[, z]) with
    original = normalized * scale + offset. The grid of the normalized mesh
    covers the box bounds=(offset - scale, offset + scale) of the original one,
    which `quor.voxelize(original, ..., bounds=...)` and `quor.cell_centers`
    take directly."""
    v = check_vertices(vertices)
    if not 0 <= margin < 1:
        raise ValueError(f"margin must be in [0, 1), got {margin}")
    if len(v) == 0:
        raise ValueError("cannot normalize an empty vertex array")
    lo, hi = v.min(axis=0).astype(np.float64), v.max(axis=0).astype(np.float64)
    with np.errstate(over="ignore"):
        extent = float(np.max(hi - lo))
    if extent == 0:
        raise ValueError("cannot normalize: all vertices coincide")
    if not np.isfinite(extent):
        raise ValueError("cannot normalize: the vertices' extent overflows float64 (their "
                         f"bounding box runs from {lo.tolist()} to {hi.tolist()})")
    scale = 2.0 * (1.0 - margin) / extent
    if not np.isfinite(scale):
        raise ValueError(f"cannot normalize: the vertices' extent {extent!r} is too small "
                         "to scale up in float64")
    offset = midpoint(lo, hi)
    normalized = ((v - offset) * scale).astype(v.dtype)
    if return_transform:
        return normalized, 1 / scale, offset
    return normalized


def volume(vertices: npt.ArrayLike, simplices: npt.ArrayLike) -> float:
    """Signed area (2D segments) or volume (3D triangles) enclosed by a closed,
    consistently oriented mesh, exactly by the divergence theorem: positive for
    counter-clockwise loops and outward-facing triangles. In float64."""
    v = np.asarray(vertices, dtype=np.float64)
    if v.ndim != 2 or v.shape[1] not in (2, 3):
        raise ValueError(f"vertices must have shape (n, 2) or (n, 3), got {v.shape}")
    if not np.isfinite(v).all():
        raise ValueError("vertices must be finite (found NaN or infinity)")
    s = check_simplices(simplices, v.shape[1], len(v)).astype(np.intp)
    # Computed on the mesh scaled by a power of two into [-1, 1] (exact), so
    # that products of huge coordinates do not overflow into inf - inf = NaN;
    # the result is scaled back, to inf when the measure itself overflows.
    _, exponent = np.frexp(np.max(np.abs(v), initial=0.0))
    v = np.ldexp(v, -exponent)
    if v.shape[1] == 2:
        a, b = v[s[:, 0]], v[s[:, 1]]
        measure = np.sum(a[:, 0] * b[:, 1] - a[:, 1] * b[:, 0]) / 2
    else:
        a, b, c = v[s[:, 0]], v[s[:, 1]], v[s[:, 2]]
        measure = np.sum(a * np.cross(b, c)) / 6
    with np.errstate(over="ignore"):
        return float(np.ldexp(measure, v.shape[1] * int(exponent)))


def box(lo: npt.ArrayLike, hi: npt.ArrayLike) -> Tuple[np.ndarray, np.ndarray]:
    """An axis-aligned rectangle (lo, hi of 2 values) as a counter-clockwise loop
    of 4 segments, or a box (3 values) as 12 outward-facing triangles.
    Returns (vertices float64, simplices uint32)."""
    lo, hi = np.asarray(lo, np.float64), np.asarray(hi, np.float64)
    if lo.shape != hi.shape or lo.shape not in ((2,), (3,)) or not np.all(lo < hi):
        raise ValueError("box needs lo < hi, both of 2 or 3 coordinates")
    if lo.shape == (2,):
        vertices = np.array([[lo[0], lo[1]], [hi[0], lo[1]], [hi[0], hi[1]], [lo[0], hi[1]]])
        return vertices, np.array([[0, 1], [1, 2], [2, 3], [3, 0]], np.uint32)
    # Corner k has x from bit 0, y from bit 1, z from bit 2.
    bits = (np.arange(8)[:, None] >> np.arange(3)) & 1
    vertices = np.where(bits == 1, hi, lo)
    triangles = np.array([[0, 2, 3], [0, 3, 1], [4, 5, 7], [4, 7, 6],   # z low, z high
                          [0, 1, 5], [0, 5, 4], [2, 6, 7], [2, 7, 3],   # y low, y high
                          [0, 4, 6], [0, 6, 2], [1, 3, 7], [1, 7, 5]],  # x low, x high
                         np.uint32)
    return vertices, triangles


def torus(major: float = 0.6, minor: float = 0.25, rings: int = 48,
          sides: int = 24) -> Tuple[np.ndarray, np.ndarray]:
    """A closed torus around the z axis with outward-facing triangles.

    `rings` quads around the z axis times `sides` around the tube; returns
    (vertices, triangles): rings * sides by 3 float64 and 2 * rings * sides by
    3 uint32. Its exact volume is `volume(vertices, triangles)` (the smooth
    torus' 2 pi^2 major minor^2 is approached as the counts grow)."""
    if not (rings >= 3 and sides >= 3 and 0 < minor < major):
        raise ValueError("torus needs rings >= 3, sides >= 3 and 0 < minor < major")
    u = 2 * np.pi * np.arange(rings) / rings
    w = 2 * np.pi * np.arange(sides) / sides
    uu, ww = np.meshgrid(u, w, indexing="ij")
    radius = major + minor * np.cos(ww)
    vertices = np.stack([radius * np.cos(uu), radius * np.sin(uu), minor * np.sin(ww)], -1)
    i, j = np.meshgrid(np.arange(rings), np.arange(sides), indexing="ij")
    p00 = i * sides + j
    p10 = (i + 1) % rings * sides + j
    p11 = (i + 1) % rings * sides + (j + 1) % sides
    p01 = i * sides + (j + 1) % sides
    # Going around the ring, then around the tube, turns counter-clockwise seen
    # from outside.
    triangles = np.concatenate([np.stack([p00, p10, p11], -1).reshape(-1, 3),
                                np.stack([p00, p11, p01], -1).reshape(-1, 3)])
    return vertices.reshape(-1, 3), triangles.astype(np.uint32)


def star(points: int = 5, inner: float = 0.35,
         outer: float = 0.85) -> Tuple[np.ndarray, np.ndarray]:
    """A counter-clockwise star polygon centred at the origin, as a closed loop
    of 2 * points segments: (vertices 2 * points by 2, segments 2 * points by 2)."""
    if points < 2 or not 0 < inner < outer:
        raise ValueError("star needs points >= 2 and 0 < inner < outer")
    n = 2 * points
    angles = np.arange(n) * np.pi / points + np.pi / 2
    radii = np.where(np.arange(n) % 2 == 0, outer, inner)
    vertices = np.stack([radii * np.cos(angles), radii * np.sin(angles)], axis=1)
    k = np.arange(n, dtype=np.uint32)
    return vertices, np.stack([k, (k + 1) % n], axis=1).astype(np.uint32)


def write_obj(path: PathLike, vertices: npt.ArrayLike, triangles: npt.ArrayLike) -> None:
    """Write a triangle mesh (n by 3 vertices, m by 3 indices) as a Wavefront OBJ file."""
    v = np.asarray(vertices, dtype=np.float64)
    t = np.asarray(triangles, dtype=np.int64) + 1  # OBJ counts from 1
    with open(path, "w") as f:
        f.write("# written by quor\n")
        np.savetxt(f, v, fmt="v %.17g %.17g %.17g")
        np.savetxt(f, t, fmt="f %d %d %d")
