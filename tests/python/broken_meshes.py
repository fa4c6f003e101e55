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
