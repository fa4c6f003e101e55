"""Mesh diagnostics and orientation repair.

The closed form counts a cell as inside by adding signed columns of area or
volume; that is only the covered fraction when the mesh is closed and
consistently oriented, outward, and inside the grid's domain. The Monte Carlo
method uses winding numbers, which tolerate holes but not faces pointing
different ways. `inspect_mesh` measures all of that; `orient` repairs what is
well defined (orientation, duplicated and zero-area simplices) and leaves holes.

Topology is taken on vertices welded by exact coordinates, so a soup whose
triangles carry their own copies of shared corners (as in STL files) is seen
as the surface it describes. In 2D the "edges" of a loop of segments are its
vertices: a segment (a, b) leaves a and enters b.
"""
from __future__ import annotations

from dataclasses import dataclass
from typing import List, Optional, Tuple

import numpy as np
import numpy.typing as npt

from ._core import check_simplices, check_vertices, domain_map

__all__ = ["MeshReport", "QuorMeshWarning", "inspect_mesh", "orient"]


class QuorMeshWarning(UserWarning):
    """A mesh property that changes the voxelizer's result (open, mixed or
    inward orientation, duplicated faces, parts outside the domain)."""


@dataclass(frozen=True)
class MeshReport:
    """What `inspect_mesh` found. Edge counts are of undirected edges (2D: vertices).

    boundary_edges: edges used by an odd number of simplices (the rim of a hole).
    nonmanifold_edges: edges used by more than two simplices.
    inconsistent_edges: edges used an even number of times whose uses do not
        run both ways in equal numbers (neighbouring faces point different ways).
    components: parts connected through edges shared by exactly two simplices.
    inside_out_components: consistently oriented components whose signed
        volume (area) is negative.
    signed_volume: sum of the components' signed volumes (2D: areas), each
        taken about the component's centroid.
    degenerate: zero-area simplices (repeated or collinear vertices).
    duplicates: simplices whose vertex set repeats an earlier simplex.
    lower, upper: bounding box of the vertices that simplices use (x, y[, z]).
    domain_lower, domain_upper: the grid's domain the box was compared with.
    inside_domain: every used vertex lies in [lower, upper) of the domain;
        the closed form drops what reaches the upper faces.
    """

    dim: int
    num_vertices: int
    num_simplices: int
    boundary_edges: int
    nonmanifold_edges: int
    inconsistent_edges: int
    components: int
    inside_out_components: int
    signed_volume: float
    degenerate: int
    duplicates: int
    lower: Tuple[float, ...]
    upper: Tuple[float, ...]
    domain_lower: Tuple[float, ...]
    domain_upper: Tuple[float, ...]
    inside_domain: bool

    @property
    def closed(self) -> bool:
        return self.boundary_edges == 0

    @property
    def consistent(self) -> bool:
        """Neighbouring simplices agree in orientation across every shared edge."""
        return self.inconsistent_edges == 0

    @property
    def exact(self) -> bool:
        """The closed form gives the covered fraction (up to the sign of inward parts)."""
        return self.closed and self.consistent and self.duplicates == 0 and self.inside_domain

    def problems(self, method: str = "cf", cli: bool = False,
                 outside_remedy: Optional[str] = None) -> List[str]:
        """One line per property that changes the result of `method` ("cf" or
        "mc"), each with its remedy: command-line options when `cli`, else
        Python calls (`outside_remedy` replaces the one for parts outside the
        grid). Empty for a clean mesh."""
        fix = "--fix" if cli else "quor.orient"
        face = "face" if self.dim == 3 else "segment"
        out = []
        if not self.closed and method == "cf":
            out.append("open mesh: the exact method needs a closed surface; use --method mc, or "
                       "--fix" if cli else
                       "open mesh: the exact method needs a closed surface; use method='mc' "
                       "(quor.orient does not fill holes)")
        if not self.consistent:
            edges = counted(self.inconsistent_edges, "edge" if self.dim == 3 else "vertex")
            out.append(f"inconsistent orientation: {edges} join {face}s that point different "
                       f"ways, so their parts cancel; use {fix}")
        if self.inside_out_components:
            if self.inside_out_components == self.components:
                what = (f"the {face}s point inward" if self.dim == 3 else
                        "the loops run clockwise") + ", so the grid is negative"
            else:
                what = (f"{self.inside_out_components} of {self.components} components face "
                        "inward and count negatively")
            out.append(f"inside-out mesh: {what}; use {fix}")
        if self.duplicates:
            copies = counted(self.duplicates, f"duplicated {face}")
            out.append(f"{copies}: a copy counts its {face} again, or cancels it when turned "
                       f"over; use {fix}")
        if not self.inside_domain:
            if all(lo == -1 for lo in self.domain_lower) and all(hi == 1 for hi in
                                                                 self.domain_upper):
                span = f"[-1, 1)^{self.dim}"
            else:
                span = ("[" + ", ".join(f"{lo:g}" for lo in self.domain_lower) + "] to [" +
                        ", ".join(f"{hi:g}" for hi in self.domain_upper) + ")")
            remedy = outside_remedy or ("drop --no-normalize to fit it in" if cli else
                                        "pass bounds= or fit it in with quor.normalize")
            out.append(f"the mesh reaches beyond {span}; what lies outside is cut off: the "
                       f"grid holds only the part inside ({remedy})")
        return out


def counted(n: int, noun: str) -> str:
    """'1 edge', '3 edges', '2 vertices'."""
    plural = noun[:-1] + "ices" if noun.endswith("ex") else noun + "s"
    return f"{n} {noun if n == 1 else plural}"


def _weld(v: np.ndarray) -> np.ndarray:
    """One id per vertex (n, int64), equal for vertices at the same coordinates.

    Each coordinate column is ranked on its own (a 1D sort each) and the ranks
    are packed into one integer per vertex: several times faster than a unique
    over rows."""
    if len(v) == 0:
        return np.zeros(0, np.int64)
    ranks, sizes = [], []
    for column in v.T:
        values, rank = np.unique(column, return_inverse=True)
        ranks.append(rank.reshape(-1).astype(np.int64))
        sizes.append(len(values))
    if float(np.prod(sizes, dtype=np.float64)) < 2.0**62:
        key = ranks[0]
        for rank, size in zip(ranks[1:], sizes[1:]):
            key = key * size + rank
        _, weld = np.unique(key, return_inverse=True)
    else:
        _, weld = np.unique(np.stack(ranks, axis=1), axis=0, return_inverse=True)
    return weld.reshape(-1).astype(np.int64)


@dataclass(frozen=True)
class _Surface:
    """The surface of a mesh as the voxelizers see it. Simplices are `used`
    unless they have zero area or repeat an earlier one (`degenerate`,
    `repeated`). Per facet (edge, 2D: vertex) of the used simplices: how many
    use it (`counts`) and the sum of their directions (`sums`, 0 when they run
    it both ways equally). `i`, `j`: the simplex pairs on facets used exactly
    twice; `same_way`: they run that facet the same way, so one of the two must
    turn. `root`, `parity`: per simplex its component's root and whether it
    must turn to agree with the root (see _parity_forest)."""

    used: np.ndarray
    degenerate: np.ndarray
    repeated: np.ndarray
    counts: np.ndarray
    sums: np.ndarray
    i: np.ndarray
    j: np.ndarray
    same_way: np.ndarray
    root: np.ndarray
    parity: np.ndarray


def _surface(v: np.ndarray, s: np.ndarray) -> _Surface:
    w = _weld(v)[s.astype(np.intp)]
    m, d = w.shape
    if d == 2:
        degenerate = w[:, 0] == w[:, 1]
    else:
        a, b, c = (v[s[:, k].astype(np.intp)] for k in range(3))
        degenerate = ((w[:, 0] == w[:, 1]) | (w[:, 1] == w[:, 2]) | (w[:, 2] == w[:, 0])
                      | ~np.cross(b - a, c - a).any(axis=1))
    repeated = ~_first_copies(w) & ~degenerate
    used = ~degenerate & ~repeated
    wu = w[used]
    owners = np.repeat(np.flatnonzero(used), d)
    if d == 2:
        # A segment (a, b) leaves a (-1) and enters b (+1).
        keys = wu.reshape(-1)
        signs = np.tile(np.array([-1, 1], np.int64), len(wu))
    else:
        tail, head = wu.reshape(-1), np.roll(wu, -1, axis=1).reshape(-1)
        n = int(w.max()) + 1 if w.size else 1
        keys = np.minimum(tail, head) * n + np.maximum(tail, head)
        signs = np.where(tail < head, 1, -1).astype(np.int64)
    # Incidences grouped by facet. The order inside a group does not matter:
    # every use below is symmetric in the two simplices of a pair.
    order = np.argsort(keys)
    k, sg, ow = keys[order], signs[order], owners[order]
    starts = np.flatnonzero(np.r_[True, k[1:] != k[:-1]]) if len(k) else np.zeros(0, np.intp)
    counts = np.diff(np.r_[starts, len(k)])
    sums = np.add.reduceat(sg, starts) if len(k) else np.zeros(0, np.int64)
    pair = starts[counts == 2]
    i, j, same_way = ow[pair], ow[pair + 1], sg[pair] == sg[pair + 1]
    root, parity = _parity_forest(m, i, j, same_way)
    return _Surface(used, degenerate, repeated, counts, sums, i, j, same_way, root, parity)


def _parity_forest(n: int, i: np.ndarray, j: np.ndarray, differ: np.ndarray):
    """Connected components of n nodes joined by the pairs (i, j), and a parity
    per node relative to its component's root such that parity[i] ^ parity[j]
    equals `differ` wherever that is possible (everywhere on an orientable part).

    Union-find in rounds over all pairs at once: every root that has a pair
    into a smaller root hooks under the smallest such root, then paths are
    halved until every node points at its root. Deterministic; returns
    (root per node, parity per node). On a non-orientable part some pairs keep
    a relation that cannot hold."""
    parent = np.arange(n, dtype=np.int64)
    parity = np.zeros(n, dtype=bool)
    li, lj, ld = i, j, differ
    while True:
        while True:
            up = parent[parent]
            if np.array_equal(up, parent):
                break
            parity = parity ^ parity[parent]
            parent = up
        ri, rj = parent[li], parent[lj]
        live = ri != rj
        if not live.any():
            break
        li, lj, ld, ri, rj = li[live], lj[live], ld[live], ri[live], rj[live]
        relation = ld ^ parity[li] ^ parity[lj]
        lo, hi = np.minimum(ri, rj), np.maximum(ri, rj)
        order = np.argsort(hi * n + lo)  # by hi, then lo
        first = order[np.r_[True, hi[order][1:] != hi[order][:-1]]]
        parent[hi[first]] = lo[first]
        parity[hi[first]] = relation[first]
    return parent, parity


def _component_volumes(v: np.ndarray, s: np.ndarray, root: np.ndarray, n: int) -> np.ndarray:
    """Signed volume (3D) or area (2D) per root index (of n), each about its
    component's centroid (the mean of its simplices' centroids), so that open
    parts give an orientation-telling value too. Float64."""
    corners = [v[s[:, k].astype(np.intp)].astype(np.float64) for k in range(s.shape[1])]
    centroid = sum(corners) / s.shape[1]
    weight = np.bincount(root, minlength=n).astype(np.float64)
    ref: np.ndarray = np.stack([np.bincount(root, centroid[:, a], minlength=n)
                                for a in range(v.shape[1])], 1)
    ref = ref / np.maximum(weight, 1)[:, None]
    p = [c - ref[root] for c in corners]
    if s.shape[1] == 2:
        part = (p[0][:, 0] * p[1][:, 1] - p[0][:, 1] * p[1][:, 0]) / 2
    else:
        part = np.einsum("ij,ij->i", p[0], np.cross(p[1], p[2])) / 6
    return np.bincount(root, part, minlength=n)


def _first_copies(w: np.ndarray) -> np.ndarray:
    """Mask of simplices whose set of (welded) vertices has not occurred before."""
    if len(w) == 0:
        return np.ones(0, bool)
    rows = np.sort(w, axis=1)
    n = int(rows.max()) + 1
    if n ** rows.shape[1] < 2**63:  # one integer key per row: a much faster unique
        rows = rows[:, 0] * n ** (rows.shape[1] - 1) + (rows[:, 1] if rows.shape[1] == 2 else
                                                       rows[:, 1] * n + rows[:, 2])
    _, first = np.unique(rows, axis=0 if rows.ndim == 2 else None, return_index=True)
    mask = np.zeros(len(w), bool)
    mask[first] = True
    return mask


def _checked(vertices: npt.ArrayLike, simplices: npt.ArrayLike) -> Tuple[np.ndarray, np.ndarray]:
    v = check_vertices(vertices)
    return v, check_simplices(simplices, v.shape[1], len(v))


def inspect_mesh(vertices: npt.ArrayLike, simplices: npt.ArrayLike,
                 bounds: Optional[Tuple[npt.ArrayLike, npt.ArrayLike]] = None) -> MeshReport:
    """Diagnose a 2D segment soup or 3D triangle mesh for voxelization.

    vertices: n by 2 or n by 3 (x, y[, z]); simplices: m by 2 or m by 3 indices.
    bounds: the grid's domain as in `quor.voxelize` ((lo, hi), scalars or one
        value per axis in x, y[, z] order); default [-1, 1] per axis.
    Returns a MeshReport; `report.problems(method)` lists what changes the
    result of a method. Takes O(m log m) time.
    """
    v, s = _checked(vertices, simplices)
    dim = v.shape[1]
    dom_lo, dom_hi = domain_map(bounds, dim)[2:]
    # Vertices no simplex refers to are not part of the mesh.
    referenced = np.zeros(len(v), bool)
    referenced[s.reshape(-1)] = True
    points = v[referenced]
    if len(points):
        lower = points.min(axis=0).astype(np.float64)
        upper = points.max(axis=0).astype(np.float64)
    else:
        lower = upper = np.zeros(dim)
    inside = bool(np.all(points >= dom_lo) and np.all(points < dom_hi))

    # The surface is judged without its zero-area simplices and extra copies,
    # which are reported on their own.
    f = _surface(v, s)
    roots = np.flatnonzero((f.root == np.arange(len(s))) & f.used)
    volumes = _component_volumes(v, s[f.used], f.root[f.used], len(s))
    # A component is consistently oriented when none of its shared edges is run
    # the same way by both neighbours.
    mixed = np.zeros(len(s), bool)
    mixed[f.root[f.i[f.same_way]]] = True
    inside_out = int(np.count_nonzero((volumes[roots] < 0) & ~mixed[roots]))
    return MeshReport(
        dim=dim, num_vertices=len(v), num_simplices=len(s),
        boundary_edges=int(np.count_nonzero(f.counts % 2 == 1)),
        nonmanifold_edges=int(np.count_nonzero(f.counts > 2)),
        inconsistent_edges=int(np.count_nonzero((f.counts % 2 == 0) & (f.sums != 0))),
        components=len(roots), inside_out_components=inside_out,
        signed_volume=float(volumes[roots].sum()),
        degenerate=int(np.count_nonzero(f.degenerate)),
        duplicates=int(np.count_nonzero(f.repeated)),
        lower=tuple(map(float, lower)), upper=tuple(map(float, upper)),
        domain_lower=tuple(map(float, dom_lo)), domain_upper=tuple(map(float, dom_hi)),
        inside_domain=inside)


def orient_simplices(vertices: np.ndarray, simplices: np.ndarray) -> Tuple[np.ndarray, int, int]:
    """`orient` on checked arrays: (new simplices, number turned, number removed)."""
    v, s = vertices, simplices
    f = _surface(v, s)
    # Outward: each component turned so that its signed volume is positive.
    agreed = _flip(s, f.parity)
    inward = _component_volumes(v, agreed[f.used], f.root[f.used], len(s)) < 0
    turn = (f.parity ^ inward[f.root]) & f.used
    return (_flip(s, turn)[f.used], int(np.count_nonzero(turn)),
            int(np.count_nonzero(~f.used)))


def _flip(s: np.ndarray, mask: np.ndarray) -> np.ndarray:
    out = s.copy()
    # Reversing a segment swaps its ends; a triangle (a, b, c) becomes (a, c, b).
    cols = np.array([0, 1] if s.shape[1] == 2 else [1, 2])
    out[np.ix_(mask, cols)] = s[np.ix_(mask, cols[::-1])]
    return out


def orient(vertices: npt.ArrayLike, simplices: npt.ArrayLike) -> Tuple[np.ndarray, np.ndarray]:
    """Repair orientation where it is well defined.

    For every connected component (simplices joined through edges, 2D:
    vertices, that exactly two of them share) the simplices are turned to agree
    with their neighbours, then the whole component is turned outward, so that
    its signed volume (area) is positive: triangles (A, B, C) get (B - A) x
    (C - A) pointing out, loops run counter-clockwise. Zero-area simplices and
    repeated copies of a simplex (the same vertices in any order) are removed.
    Holes are not filled: an open mesh stays open, and so does the warning
    of the closed form about it. Non-orientable parts keep one consistent
    spanning choice.

    vertices: n by 2 or n by 3; simplices: m by 2 or m by 3. Returns
    (vertices, simplices): the checked vertices unchanged and a new k by d
    uint32 array of the kept simplices in their original order (k <= m).
    """
    v, s = _checked(vertices, simplices)
    return v, orient_simplices(v, s)[0]
