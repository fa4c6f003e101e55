"""Small broken meshes built from boxes and squares, for the diagnostics and the CLI."""
import numpy as np

import quor

BOX = quor.box([-0.55, -0.4, -0.3], [0.45, 0.5, 0.6])
SQUARE = quor.box([-0.55, -0.4], [0.45, 0.5])


def flipped(simplices, rows=slice(None)):
    """A copy of `simplices` with the simplices in `rows` turned over."""
    s = np.array(simplices)
    cols = [0, 1] if s.shape[1] == 2 else [1, 2]
    s[rows, cols[0]], s[rows, cols[1]] = simplices[rows, cols[1]], simplices[rows, cols[0]]
    return s


def two(mesh_a, mesh_b):
    """Both meshes in one vertex array."""
    (va, sa), (vb, sb) = mesh_a, mesh_b
    return np.r_[va, vb], np.r_[sa, sb + len(va)].astype(np.uint32)


def box_at(offset, size=0.3):
    return quor.box(np.full(3, offset), np.full(3, offset + size))


def square_at(offset, size=0.3):
    return quor.box(np.full(2, offset), np.full(2, offset + size))


def with_extras(mesh):
    """Two more copies of the first simplex (3D: one of them rotated), a
    simplex on a repeated vertex and (3D) a collinear one on a new midpoint."""
    v, s = mesh
    extra = [s[0], np.roll(s[0], 1) if v.shape[1] == 3 else s[0], np.r_[s[0, :-1], s[0, 0]]]
    if v.shape[1] == 3:
        v = np.r_[v, [(v[0] + v[1]) / 2]]
        extra.append([0, len(v) - 1, 1])
    return v, np.r_[s, np.array(extra)].astype(np.uint32)


def soup(mesh):
    """Every simplex with its own copies of its corners, as in STL files."""
    v, s = mesh
    return v[s.reshape(-1)], np.arange(s.size, dtype=np.uint32).reshape(s.shape)


def sphere(radius, rings=8, sectors=12):
    """A closed latitude-longitude sphere about the origin, facing outward."""
    theta = np.linspace(0, np.pi, rings + 1)[1:-1]
    phi = np.linspace(0, 2 * np.pi, sectors, endpoint=False)
    t, p = np.meshgrid(theta, phi, indexing="ij")
    ring = np.stack([np.sin(t) * np.cos(p), np.sin(t) * np.sin(p), np.cos(t)], -1)
    v = radius * np.r_[[[0, 0, 1]], ring.reshape(-1, 3), [[0, 0, -1]]]
    south = len(v) - 1
    k = np.arange(sectors)
    at = lambda i, j: 1 + i * sectors + j % sectors  # noqa: E731
    faces = [np.stack([np.zeros(sectors, int), at(0, k), at(0, k + 1)], 1),
             np.stack([np.full(sectors, south), at(rings - 2, k + 1), at(rings - 2, k)], 1)]
    for i in range(rings - 2):
        faces += [np.stack([at(i, k), at(i + 1, k), at(i + 1, k + 1)], 1),
                  np.stack([at(i, k), at(i + 1, k + 1), at(i, k + 1)], 1)]
    return v, np.concatenate(faces).astype(np.uint32)


def moebius(n=24, width=0.2):
    """A Moebius strip of 2n triangles around the z axis: a band of radius 0.5
    whose cross-section turns by half a turn once around."""
    t = 2 * np.pi * np.arange(n) / n
    centre = 0.5 * np.stack([np.cos(t), np.sin(t), np.zeros(n)], 1)
    across = np.stack([np.cos(t / 2) * np.cos(t), np.cos(t / 2) * np.sin(t), np.sin(t / 2)], 1)
    v = np.r_[centre - width * across, centre + width * across]
    a, b = np.arange(n), np.arange(n) + n
    # The last quad closes the band with its two sides swapped: the half turn.
    a1, b1 = np.r_[a[1:], b[0]], np.r_[b[1:], a[0]]
    return v, np.r_[np.stack([a, b, b1], 1), np.stack([a, b1, a1], 1)].astype(np.uint32)


def nested(shells, turned=()):
    """Closed shells listed from the outermost in, each inside the one before,
    in one mesh as a hollow solid should be: every second shell (the wall of a
    cavity, the loop of a hole) faces inward. The shells numbered in `turned`
    are turned over on top of that."""
    v, s = np.zeros((0, shells[0][0].shape[1])), np.zeros((0, shells[0][1].shape[1]), np.uint32)
    for k, (sv, ss) in enumerate(shells):
        v, s = two((v, s), (sv, flipped(ss) if (k % 2 == 1) != (k in turned) else ss))
    return v, s
