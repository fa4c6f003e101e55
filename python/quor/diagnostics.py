"""Mesh diagnostics and orientation repair.

The closed form counts a cell as inside by adding signed columns of area or
volume; that is only the covered fraction when the mesh is closed and
consistently oriented, outward, and inside the grid's domain. The Monte Carlo
method uses winding numbers, which tolerate holes but not faces pointing
different ways. `inspect_mesh` measures all of that; `orient` repairs what is
well defined (orientation, duplicated and zero-area simplices) and leaves holes.

"Outward" depends on nesting: the wall of a cavity in a hollow ball, or the
loop of a hole in a polygon, must face into the hollow (away from the solid)
for the voxelizers to subtract it. A component enclosed by an odd number of
others is such an inner shell and faces inward; one enclosed by an even number
(none, or an island inside a cavity) faces outward.

Topology is taken on vertices welded by exact coordinates, so a soup whose
triangles carry their own copies of shared corners (as in STL files) is seen
as the surface it describes. In 2D the "edges" of a loop of segments are its
vertices: a segment (a, b) leaves a and enters b.
"""
from __future__ import annotations

from dataclasses import dataclass
from typing import Dict, List, Mapping, Optional, Sequence, Tuple

import numpy as np
import numpy.typing as npt

import quor_ext

from ._checks import check_simplices, check_vertices, domain_map

__all__ = ["MeshReport", "Problem", "QuorMeshWarning", "inspect_mesh", "orient"]


class QuorMeshWarning(UserWarning):
    """A mesh property that changes the voxelizer's result (open, mixed or
    inward orientation, duplicated faces, parts outside the domain)."""


# The codes of the problems a MeshReport finds.
OPEN, INCONSISTENT, NONORIENTABLE = "open", "inconsistent", "nonorientable"
INSIDE_OUT, DUPLICATES, OUTSIDE = "inside_out", "duplicates", "outside"


@dataclass(frozen=True)
class Problem:
    """A property of a mesh that changes a voxelizer's result: `code` (one of
    the codes above) and `text`, what is wrong, without a remedy."""

    code: str
    text: str

    def line(self, remedies: Mapping[str, str], outside: Optional[str] = None) -> str:
        """The text and the remedy `remedies[code]` (a suffix: "; use ..."), or
        " (outside)" for parts outside the grid when `outside` is given."""
        if outside is not None and self.code == OUTSIDE:
            return f"{self.text} ({outside})"
        return self.text + remedies[self.code]


def problem_lines(problems: Sequence[Problem], remedies: Mapping[str, str],
          outside: Optional[str] = None) -> List[str]:
    """Every problem as one line with its remedy (see Problem.line)."""
    return [problem.line(remedies, outside) for problem in problems]


# The remedies of the Python API (QuorMeshWarning, MeshReport.problems): what
# quor.orient does and does not repair.
REMEDIES: Dict[str, str] = {
    OPEN: "; use method='mc' (quor.orient does not fill holes)",
    INCONSISTENT: "; use quor.orient",
    NONORIENTABLE: ", which quor.orient cannot give; use method='mc'",
    INSIDE_OUT: "; use quor.orient",
    DUPLICATES: "; use quor.orient",
    OUTSIDE: " (pass bounds= or fit it in with quor.normalize)",
}


@dataclass(frozen=True)
class MeshReport:
    """What `inspect_mesh` found. Edge counts are of undirected edges (2D: vertices).

    boundary_edges: edges used by an odd number of simplices (the rim of a hole).
    nonmanifold_edges: edges used by more than two simplices.
    inconsistent_edges: edges used an even number of times whose uses do not
        run both ways in equal numbers (neighbouring faces point different ways).
    components: parts connected through edges shared by exactly two simplices.
    inside_out_components: consistently oriented components that face the
        wrong way for their nesting: negative signed volume (area) where
        enclosed by an even number of other components, positive where enclosed
        by an odd number (the inner shell of a hollow solid, the loop of a hole).
        An open component counts only when the sign of its volume does not
        depend on the point it is taken about (a scan with holes does; a flat
        patch or a lone triangle does not).
    signed_volume: sum of the components' signed volumes (2D: areas), each
        taken about the component's centroid.
    degenerate: zero-area simplices (repeated or collinear vertices).
    duplicates: simplices whose vertex set repeats an earlier simplex.
    lower, upper: bounding box of the vertices that simplices use (x, y[, z]).
    domain_lower, domain_upper: the grid's domain the box was compared with.
    inside_domain: every used vertex lies in [lower, upper) of the domain;
        the closed form drops what reaches the upper faces.
    nonorientable_components: components that no choice of orientation makes
        consistent (a Moebius strip); `orient` cannot repair them.
    nonorientable_edges: those of the inconsistent edges that lie in such
        components.
    inner_shells: components enclosed by an odd number of others, which face
        inward when correct.
    outward_inner_shells: those of the inside-out components that are inner
        shells facing outward (they fill the hollow they bound).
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
    nonorientable_components: int = 0
    nonorientable_edges: int = 0
    inner_shells: int = 0
    outward_inner_shells: int = 0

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

    def problem_codes(self, method: str = "cf") -> List["Problem"]:
        """The properties that change the result of `method` ("cf" or "mc"),
        each a Problem: a code (OPEN, INCONSISTENT, NONORIENTABLE, INSIDE_OUT,
        DUPLICATES, OUTSIDE) and what is wrong, without a remedy, which each
        front end words for its own options. Empty for a clean mesh."""
        face = "face" if self.dim == 3 else "segment"
        out = []
        if not self.closed and method == "cf":
            out.append(Problem(OPEN, "open mesh: the exact method needs a closed surface"))
        repairable = self.inconsistent_edges - self.nonorientable_edges
        if repairable:
            edges = counted(repairable, "edge" if self.dim == 3 else "vertex")
            out.append(Problem(INCONSISTENT, f"inconsistent orientation: {edges} join {face}s "
                                             f"that point different ways, so their parts cancel"))
        if self.nonorientable_components and method == "cf":
            parts = counted(self.nonorientable_components, "component")
            verb = "has" if self.nonorientable_components == 1 else "have"
            out.append(Problem(NONORIENTABLE, f"non-orientable surface: {parts} (like a Moebius "
                                              f"strip) {verb} no consistent orientation"))
        if self.inside_out_components:
            out.append(Problem(INSIDE_OUT, f"inside-out mesh: {self._inside_out_text()}"))
        if self.duplicates:
            copies = counted(self.duplicates, f"duplicated {face}")
            out.append(Problem(DUPLICATES, f"{copies}: a copy counts its {face} again, or cancels "
                                           f"it when turned over"))
        if not self.inside_domain:
            if all(lo == -1 for lo in self.domain_lower) and all(hi == 1 for hi in
                                                                 self.domain_upper):
                span = f"[-1, 1)^{self.dim}"
            else:
                span = ("[" + ", ".join(f"{lo:g}" for lo in self.domain_lower) + "] to [" +
                        ", ".join(f"{hi:g}" for hi in self.domain_upper) + ")")
            out.append(Problem(OUTSIDE, f"the mesh reaches beyond {span}; what lies outside is "
                                        f"cut off: the grid holds only the part inside"))
        return out

    def problems(self, method: str = "cf", cli: bool = False,
                 outside_remedy: Optional[str] = None) -> List[str]:
        """One line per property that changes the result of `method` ("cf" or
        "mc"), each with its remedy: Python calls, or the options of `quor
        voxelize` when `cli` (`outside_remedy` replaces the one for parts
        outside the grid). Empty for a clean mesh."""
        if cli:
            from ._console import CLI_REMEDIES
            remedies = CLI_REMEDIES
        else:
            remedies = REMEDIES
        return problem_lines(self.problem_codes(method), remedies, outside_remedy)

    def _inside_out_text(self) -> str:
        inner = self.outward_inner_shells
        outer = self.inside_out_components - inner
        if self.inside_out_components == self.components:
            # Seen from the solid, a cavity's flipped wall points inward too.
            if self.dim == 3:
                what = "the faces point inward"
            elif inner == 0:
                what = "the loops run clockwise"
            else:
                what = "the outer loops run clockwise and the holes counter-clockwise"
            return what + ", so the grid is negative"
        holes = (("the loop of a hole" if self.dim == 2 else "the wall of a cavity")
                 if inner == 1 else "loops of holes" if self.dim == 2 else "walls of cavities")
        inner_text = f"({holes}) face outward and fill what should stay empty"
        if not outer:
            return f"{inner} of {self.components} components {inner_text}"
        text = f"{outer} of {self.components} components face inward and count negatively"
        return text + (f", and {inner} {inner_text}" if inner else "")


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
    must turn to agree with the root (see _parity_forest). `owner`, `sign`,
    `starts`: the incidences of facets on used simplices grouped by facet
    (the simplex, +1 or -1 for the way it runs the facet) and where each
    facet's group starts."""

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
    owner: np.ndarray
    sign: np.ndarray
    starts: np.ndarray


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
    return _Surface(used, degenerate, repeated, counts, sums, i, j, same_way, root, parity, ow,
                    sg, starts)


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


def _component_volumes(v: np.ndarray, s: np.ndarray, root: np.ndarray, n: int,
                       with_slack: bool = False):
    """Signed volume (3D) or area (2D) per root index (of n), each about its
    component's centroid (the mean of its simplices' centroids), so that open
    parts give an orientation-telling value too. Float64.

    With `with_slack`, also the most by which an open component's value could
    differ about any other reference point within its reach (R, the largest
    distance of a corner from the centroid): moving the reference by r changes
    the value by r . S / d, S the sum of its simplices' normals (3D: half the
    cross products; 2D: the edge vectors, whose sum is the chain's end minus
    its start), which vanishes for a closed one. Returns (volumes, slacks)."""
    corners = [v[s[:, k].astype(np.intp)].astype(np.float64, copy=False)
               for k in range(s.shape[1])]
    # Turning a simplex over swaps its last two corners (see _flip): summed
    # first, they leave the reference point as it was, so that the value only
    # changes sign and orient() turns nothing the second time.
    centroid = (corners[0] + (corners[1] + corners[2]) if s.shape[1] == 3 else
                corners[0] + corners[1]) / s.shape[1]
    weight = np.bincount(root, minlength=n).astype(np.float64)
    ref: np.ndarray = np.stack([np.bincount(root, centroid[:, a], minlength=n)
                                for a in range(v.shape[1])], 1)
    ref = ref / np.maximum(weight, 1)[:, None]
    at = ref[root]
    p = [c - at for c in corners]
    if s.shape[1] == 2:
        part = (p[0][:, 0] * p[1][:, 1] - p[0][:, 1] * p[1][:, 0]) / 2
    else:
        part = np.einsum("ij,ij->i", p[0], np.cross(p[1], p[2])) / 6
    volumes = np.bincount(root, part, minlength=n)
    if not with_slack:
        return volumes
    normal = p[1] - p[0] if s.shape[1] == 2 else np.cross(p[1] - p[0], p[2] - p[0]) / 2
    total = np.stack([np.bincount(root, normal[:, a], minlength=n)
                      for a in range(v.shape[1])], 1)
    reach = np.zeros(n)
    if len(root):
        far = np.max([np.einsum("ij,ij->i", c, c) for c in p], axis=0)
        order = np.argsort(root, kind="stable")
        starts = np.flatnonzero(np.r_[True, root[order][1:] != root[order][:-1]])
        reach[root[order][starts]] = np.sqrt(np.maximum.reduceat(far[order], starts))
    return volumes, reach * np.linalg.norm(total, axis=1) / s.shape[1]


# Simplices of a component at whose points the components around it are asked
# for their winding number: its largest and up to this many more, spread over it.
_NEST_SAMPLES = 8


@dataclass(frozen=True)
class _Nesting:
    """Per component, at the index of its root simplex (arrays of length m,
    other entries unused): `volume`, its signed volume (area) once its
    simplices agree with the root; `nonorientable`, no turning of its
    simplices makes them agree across every shared facet; `odd`, it is
    enclosed by an odd number of other components."""

    volume: np.ndarray
    nonorientable: np.ndarray
    odd: np.ndarray


def _nesting(v: np.ndarray, s: np.ndarray, f: _Surface,
             volumes: Optional[np.ndarray] = None) -> _Nesting:
    """`volumes`: those of the components of `s` as it is, when known; they
    are the agreed ones when no simplex has to turn."""
    m = len(s)
    agreed = _flip(s, f.parity)
    if volumes is not None and not f.parity.any():
        volume = volumes
    else:
        volume = _component_volumes(v, agreed[f.used], f.root[f.used], m)
    nonorientable = np.zeros(m, bool)
    nonorientable[f.root[f.i[f.same_way ^ f.parity[f.i] ^ f.parity[f.j]]]] = True
    roots = np.flatnonzero((f.root == np.arange(m)) & f.used)
    odd = np.zeros(m, bool)
    if len(roots) < 2:
        return _Nesting(volume, nonorientable, odd)
    # Only a cycle, a component whose every facet its own simplices run both
    # ways equally once they agree, has a winding number that counts (1
    # inside, 0 outside when turned outward) and so can enclose. A
    # non-orientable one never is.
    cycle = np.zeros(m, bool)
    cycle[roots] = True
    if len(f.owner):
        owner_root = f.root[f.owner]
        agreed_sign = np.where(f.parity[f.owner], -f.sign, f.sign)
        # Most facets belong to one component: their sum tells. The few that
        # several components use are summed per component.
        shared = (np.minimum.reduceat(owner_root, f.starts) !=
                  np.maximum.reduceat(owner_root, f.starts))
        lone = ~np.repeat(shared, f.counts)
        unbalanced = np.repeat(np.add.reduceat(agreed_sign, f.starts) != 0, f.counts)
        cycle[owner_root[lone & unbalanced]] = False
        if shared.any():
            facet = np.repeat(np.arange(len(f.starts)), f.counts)[~lone]
            _, group = np.unique(facet * m + owner_root[~lone], return_inverse=True)
            group = group.reshape(-1)
            unbalanced = np.bincount(group, agreed_sign[~lone]) != 0
            cycle[owner_root[~lone][unbalanced[group]]] = False
    enclosers = roots[cycle[roots] & (volume[roots] != 0)]
    outward = _flip(agreed, (volume < 0)[f.root])
    if len(enclosers):
        odd = _odd_nesting(v, outward, f.root, f.used, enclosers)
    return _Nesting(volume, nonorientable, odd)


def _odd_nesting(v: np.ndarray, s: np.ndarray, root: np.ndarray, used: np.ndarray,
                 enclosers: np.ndarray) -> np.ndarray:
    """Per root index (of m): whether the component is enclosed by an odd
    number of the `enclosers` (roots of outward-facing cycles of `s`).

    Enclosure by D is decided by D's winding number at points of C: the
    centroids of a few simplices and a point near each of their corners, each
    taken twice, moved a little off C to either side. A point where the two
    differ lies on D (shells that touch, share a plane) and is left out, since
    the winding number on a surface is no whole number and not even reliably
    in between. The rest must agree on one whole number, else C crosses D and
    is not inside it. C can only lie in D if its bounding box does, which
    leaves few pairs to ask."""
    m = len(s)
    order = np.flatnonzero(used)
    order = order[np.argsort(root[order], kind="stable")]
    r = root[order]
    starts = np.flatnonzero(np.r_[True, r[1:] != r[:-1]])
    sizes = np.diff(np.r_[starts, len(order)])
    corners = v[s[order].astype(np.intp)].astype(np.float64)
    lo = np.minimum.reduceat(corners.min(axis=1), starts)
    hi = np.maximum.reduceat(corners.max(axis=1), starts)
    component = np.zeros(m, np.intp)
    component[r[starts]] = np.arange(len(starts))
    pair_d, pair_c = _boxes_within(lo, hi, component[enclosers])
    if len(pair_d) == 0:
        return np.zeros(m, bool)

    # The simplices sampled of every candidate: first its largest, then some
    # spread evenly over it.
    if s.shape[1] == 2:
        measure = np.linalg.norm(corners[:, 1] - corners[:, 0], axis=1)
    else:
        measure = np.linalg.norm(np.cross(corners[:, 1] - corners[:, 0],
                                          corners[:, 2] - corners[:, 0]), axis=1)
    largest = np.lexsort((-measure, r))[starts]
    candidates = np.unique(pair_c)
    spread = np.minimum(sizes[candidates], _NEST_SAMPLES)
    count = spread + 1
    slot = np.repeat(np.arange(len(candidates)), count)
    k = _spans(np.zeros(len(candidates), np.intp), count)
    c_of = candidates[slot]
    pick = np.where(k == 0, largest[c_of],
                    starts[c_of] + np.maximum(k - 1, 0) * sizes[c_of] // spread[slot])
    chosen = corners[pick]
    if s.shape[1] == 2:
        edge = chosen[:, 1] - chosen[:, 0]
        normal = np.stack([edge[:, 1], -edge[:, 0]], 1)
    else:
        normal = np.cross(chosen[:, 1] - chosen[:, 0], chosen[:, 2] - chosen[:, 0])
    # Far enough to clear the rounding of float32 coordinates, near enough not
    # to reach another shell.
    step = 1e-6 * float(np.linalg.norm(hi.max(axis=0) - lo.min(axis=0)))
    offset = normal * (step / np.linalg.norm(normal, axis=1))[:, None]
    centre = chosen.mean(axis=1)[:, None]
    # Besides the centroid a point near each corner: a shell may poke out of
    # another with its corners only.
    around = np.concatenate([centre, 0.9 * chosen + 0.1 * centre], axis=1)
    per = around.shape[1]
    points = around.reshape(-1, v.shape[1])
    offset = np.repeat(offset, per, axis=0)
    point_count = count * per
    point_start = np.cumsum(point_count) - point_count

    depth = np.zeros(len(starts), np.int64)
    groups = np.flatnonzero(np.r_[True, pair_d[1:] != pair_d[:-1]])
    for g0, g1 in zip(groups, np.r_[groups[1:], len(pair_d)]):
        d, c = pair_d[g0], pair_c[g0:g1]
        at = np.searchsorted(candidates, c)
        mine = _spans(point_start[at], point_count[at])
        own = s[order[starts[d]:starts[d] + sizes[d]]]
        ids, local = np.unique(own, return_inverse=True)
        # The module's plain query: what quor.winding_number adds (checks of
        # the arrays, and of the mesh when asked) is not wanted here.
        ask = np.r_[points[mine] + offset[mine], points[mine] - offset[mine]]
        w = np.zeros(len(ask))
        quor_ext.winding_number_f64(np.ascontiguousarray(v[ids], np.float64),
                                    local.reshape(own.shape).astype(np.uint32), ask, w)
        whole = np.rint(w)
        settled = np.isfinite(w) & (np.abs(w - whole) < 0.25)
        half = len(mine)
        clear = settled[:half] & settled[half:] & (whole[:half] == whole[half:])
        of = np.repeat(np.arange(len(c)), point_count[at])[clear]
        low = np.full(len(c), np.inf)
        high = np.full(len(c), -np.inf)
        np.minimum.at(low, of, whole[:half][clear])
        np.maximum.at(high, of, whole[:half][clear])
        depth[c] += np.where(low == high, low, 0).astype(np.int64)
    odd = np.zeros(m, bool)
    odd[r[starts]] = depth % 2 == 1
    return odd


def _spans(first: np.ndarray, count: np.ndarray) -> np.ndarray:
    """The ranges first[i] .. first[i] + count[i] - 1, one after the other."""
    return np.arange(int(count.sum())) + np.repeat(first - (np.cumsum(count) - count), count)


def _boxes_within(lo: np.ndarray, hi: np.ndarray, outer: np.ndarray,
                  chunk: int = 1 << 22) -> Tuple[np.ndarray, np.ndarray]:
    """Pairs (d, c) of boxes, d among `outer`, c != d, with box c inside box d
    (closed), sorted by d then c. Boxes are first matched along x by a sort,
    in chunks of about `chunk` pairs to bound the memory."""
    by_lo = np.argsort(lo[:, 0], kind="stable")
    lo_x = lo[by_lo, 0]
    first = np.searchsorted(lo_x, lo[outer, 0], "left")
    count = np.maximum(np.searchsorted(lo_x, hi[outer, 0], "right") - first, 0)
    found_d, found_c = [], []
    total = np.cumsum(count)
    begin = 0
    while begin < len(outer):
        end = max(int(np.searchsorted(total, total[begin] - count[begin] + chunk, "right")),
                  begin + 1)
        d = np.repeat(outer[begin:end], count[begin:end])
        c = by_lo[_spans(first[begin:end], count[begin:end])]
        keep = (hi[c, 0] <= hi[d, 0]) & (c != d)
        d, c = d[keep], c[keep]
        for axis in range(1, lo.shape[1]):
            keep = (lo[c, axis] >= lo[d, axis]) & (hi[c, axis] <= hi[d, axis])
            d, c = d[keep], c[keep]
        found_d.append(d)
        found_c.append(c)
        begin = end
    d, c = np.concatenate(found_d), np.concatenate(found_c)
    order = np.lexsort((c, d))
    return d[order], c[order]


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
    result of a method. Takes O(m log m) time, plus winding numbers at a few
    points per component when components lie within others' bounding boxes.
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
    # A component is consistently oriented when none of its shared edges is run
    # the same way by both neighbours; it is inside out when it faces a way,
    # and against its nesting. It faces a way when it is closed, or open but
    # with a volume whose sign does not depend on the point it is taken about
    # (a scan with a few holes does; a terrain patch or a lone triangle, which
    # has no inside, does not).
    rimmed = np.zeros(len(s), bool)
    rimmed[f.root[f.owner[f.starts[f.counts % 2 == 1]]]] = True
    facing = ~rimmed[roots]
    if facing.all():  # closed: no slack to work out
        volumes = _component_volumes(v, s[f.used], f.root[f.used], len(s))
    else:
        volumes, slacks = _component_volumes(v, s[f.used], f.root[f.used], len(s),
                                             with_slack=True)
        facing |= np.abs(volumes[roots]) > slacks[roots]
    nest = _nesting(v, s, f, volumes)
    mixed = np.zeros(len(s), bool)
    mixed[f.root[f.i[f.same_way]]] = True
    odd = nest.odd[roots]
    wrong = (~mixed[roots] & facing &
             np.where(odd, volumes[roots] > 0, volumes[roots] < 0))
    inconsistent = (f.counts % 2 == 0) & (f.sums != 0)
    in_nonorientable = (np.logical_or.reduceat(nest.nonorientable[f.root[f.owner]], f.starts)
                        if len(f.owner) else np.zeros(0, bool))
    return MeshReport(
        dim=dim, num_vertices=len(v), num_simplices=len(s),
        boundary_edges=int(np.count_nonzero(f.counts % 2 == 1)),
        nonmanifold_edges=int(np.count_nonzero(f.counts > 2)),
        inconsistent_edges=int(np.count_nonzero(inconsistent)),
        components=len(roots), inside_out_components=int(np.count_nonzero(wrong)),
        signed_volume=float(volumes[roots].sum()),
        degenerate=int(np.count_nonzero(f.degenerate)),
        duplicates=int(np.count_nonzero(f.repeated)),
        lower=tuple(map(float, lower)), upper=tuple(map(float, upper)),
        domain_lower=tuple(map(float, dom_lo)), domain_upper=tuple(map(float, dom_hi)),
        inside_domain=inside,
        nonorientable_components=int(np.count_nonzero(nest.nonorientable[roots])),
        nonorientable_edges=int(np.count_nonzero(inconsistent & in_nonorientable)),
        inner_shells=int(np.count_nonzero(odd)),
        outward_inner_shells=int(np.count_nonzero(wrong & odd)))


def orient_simplices(vertices: np.ndarray, simplices: np.ndarray) -> Tuple[np.ndarray, int, int]:
    """`orient` on checked arrays: (new simplices, number turned, number removed)."""
    v, s = vertices, simplices
    f = _surface(v, s)
    # Each component turned to agree with its root, then as a whole so that its
    # signed volume is positive, or negative when it is an inner shell. (Also
    # an open one that faces no way: there the sign costs nothing, and on a
    # part that is not flat it still tells which side bulges, as with the
    # panels of a CAD model.)
    nest = _nesting(v, s, f)
    turn_root = np.where(nest.odd, nest.volume > 0, nest.volume < 0)
    turn = (f.parity ^ turn_root[f.root]) & f.used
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
    (C - A) pointing out, loops run counter-clockwise. An inner shell, a
    component enclosed by an odd number of others (the wall of a cavity in a
    hollow solid, the loop of a hole, but not an island inside that hole), is
    turned inward instead, so that what it bounds stays empty. Enclosure is
    decided by the winding numbers of the closed components at points of the
    others; components that cross each other are not nested. Zero-area simplices and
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
