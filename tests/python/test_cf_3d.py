"""Closed-form 3D voxelization and its derivatives (x-first grids over [-1, 1]^3).

Reference values come from an independent computation: the volume of a convex
polyhedron intersected with each cell box, by half-space intersection in SciPy.
"""
import numpy as np
import pytest
from scipy.optimize import linprog
from scipy.spatial import ConvexHull, HalfspaceIntersection

from conftest import cf_backward as backward
from conftest import cf_forward as forward
from conftest import cf_voxelize as voxelize
from conftest import fn
from reference import box_corners


# ---- meshes ----------------------------------------------------------------

def outward_hull(points):
    """The convex hull of `points` as a closed mesh (vertices, triangles), each
    triangle counter-clockwise seen from outside, and the hull's half-spaces
    (rows a, b with a . x + b <= 0 inside)."""
    points = np.asarray(points, np.float64)
    hull = ConvexHull(points)
    tris = hull.simplices.copy()
    p = points[tris]
    normals = np.cross(p[:, 1] - p[:, 0], p[:, 2] - p[:, 0])
    flip = np.einsum("ij,ij->i", normals, hull.equations[:, :3]) < 0
    tris[flip] = tris[flip][:, [0, 2, 1]]
    return points, tris.astype(np.uint32), hull.equations


def bumpy_sphere(rng, center, radius, n=150, bump=0.25):
    """A closed, outward, non-convex mesh: random points on a sphere joined by
    their convex hull, then moved radially by a smooth bump."""
    d = rng.normal(size=(n, 3))
    d /= np.linalg.norm(d, axis=1, keepdims=True)
    _, tris, _ = outward_hull(d)
    r = radius * (1 + bump * np.sin(3 * d[:, 0]) * np.cos(2 * d[:, 1] + d[:, 2]))
    return np.asarray(center) + d * r[:, None], tris


def flipped(tris):
    return np.ascontiguousarray(tris[:, [0, 2, 1]])


# ---- independent reference -------------------------------------------------

def cell_fractions(equations, shape):
    """Covered fraction of every cell of an x-first grid of `shape` by the convex
    polyhedron {x : a . x + b <= 0 for every row (a, b) of `equations`}."""
    n = np.array(shape)
    h = 2.0 / n
    out = np.zeros(shape)
    norms = np.linalg.norm(equations[:, :3], axis=1)
    for idx in np.ndindex(*shape):
        lo = -1 + h * np.array(idx)
        hi = lo + h
        box = np.vstack([np.hstack([-np.eye(3), lo[:, None]]),
                         np.hstack([np.eye(3), -hi[:, None]])])
        H = np.vstack([equations, box])
        # Chebyshev centre of the intersection: a strictly interior point, if any.
        res = linprog(
            c=[0, 0, 0, -1],
            A_ub=np.hstack([H[:, :3], np.concatenate([norms, np.ones(6)])[:, None]]),
            b_ub=-H[:, 3],
            bounds=[(None, None)] * 3 + [(0, None)],
        )
        if res.status != 0 or res.x[3] < 1e-9:
            continue
        corners = HalfspaceIntersection(H, res.x[:3]).intersections
        out[idx] = ConvexHull(corners).volume / np.prod(h)
    return out


# ---- calls -----------------------------------------------------------------

def atol(dtype):
    return 2e-4 if np.dtype(dtype) == np.float32 else 1e-10


# ---- voxelizer ---------------------------------------------------------------

_rng = np.random.default_rng(20240601)
POLYHEDRA = {
    "random hull": _rng.uniform(-0.8, 0.7, (25, 3)),
    "flat random hull": _rng.uniform(-0.9, 0.9, (12, 3)) * [1, 0.3, 1],
    "tetrahedron": np.array(
        [[-0.7, -0.6, -0.5], [0.6, -0.4, -0.3], [-0.2, 0.7, -0.1], [0.1, 0.0, 0.8]]),
    "box": box_corners([-0.55, -0.62, -0.3], [0.43, 0.71, 0.45]),
    # Reaching out of the cube: the cells hold the fractions of (polyhedron ∩ cube).
    "hull out of the cube": _rng.uniform(-1.6, 1.5, (30, 3)),
    "box out on every side": box_corners([-1.3, -1.05, -1.7], [1.2, 1.4, 1.02]),
    "tetrahedron through z faces": np.array(
        [[-0.3, -0.5, -2.0], [0.5, -0.2, 1.7], [-0.6, 0.6, 0.4], [0.4, 0.5, -0.2]]),
}
GRIDS = [(4, 4, 4), (3, 5, 2), (5, 2, 7), (1, 1, 1)]


@pytest.mark.parametrize("name", list(POLYHEDRA))
def test_convex_polyhedra_match_reference(name, dtype):
    vertices, tris, equations = outward_hull(POLYHEDRA[name])
    for shape in GRIDS:
        ref = cell_fractions(equations, shape)
        got = voxelize(vertices, tris, shape, dtype)
        np.testing.assert_allclose(got, ref, rtol=0, atol=atol(dtype), err_msg=f"{name} {shape}")
        # Reversed winding negates the grid.
        neg = voxelize(vertices, flipped(tris), shape, dtype)
        np.testing.assert_allclose(neg, -ref, rtol=0, atol=atol(dtype), err_msg=f"{name} {shape}")


def box_fractions(lo, hi, shape):
    """Exact cell fractions of the axis-aligned box [lo, hi]: products of the
    overlaps of its sides with the cells along each axis."""
    out = np.ones(shape)
    for a, n in enumerate(shape):
        h = 2.0 / n
        edges = -1 + h * np.arange(n + 1)
        overlap = np.clip(np.minimum(edges[1:], hi[a]) - np.maximum(edges[:-1], lo[a]), 0, None) / h
        out = out * overlap.reshape([n if b == a else 1 for b in range(3)])
    return out


def test_boxes_with_faces_on_grid_planes(dtype):
    """Faces lying on grid planes (as computed in the vertices' scalar type:
    exactly in float64; in float32 within rounding of the planes, which the
    kernels place in double), also on the cube's faces: interpolated points
    stray across the plane by rounding, yet no part of a face is lost or
    counted twice."""
    rng = np.random.default_rng(8)
    for _ in range(60):
        shape = tuple(int(n) for n in rng.integers(1, 24, 3))
        lo, hi = [], []
        for n in shape:
            k0, k1 = sorted(rng.choice(n + 1, 2, replace=False))
            h = dtype(2) / dtype(n)
            lo.append(float(dtype(k0) * h - dtype(1)))
            hi.append(float(dtype(k1) * h - dtype(1)))
        vertices, tris, _ = outward_hull(box_corners(lo, hi))
        got = voxelize(vertices, tris, shape, dtype)
        np.testing.assert_allclose(got, box_fractions(lo, hi, shape), rtol=0, atol=atol(dtype),
                                   err_msg=f"{shape} {lo} {hi}")


def test_nonconvex_meshes_give_fractions(dtype):
    """Inside the cube the cells add up to the mesh's volume; everywhere, also
    where the mesh reaches out of the cube, every value is a fraction."""
    rng = np.random.default_rng(5)
    inside = bumpy_sphere(rng, (0.05, -0.1, 0.08), 0.6)
    out = bumpy_sphere(rng, (0.3, -0.2, 0.1), 1.1)
    v, t = inside
    p = v[t]
    volume = np.einsum("ij,ij->i", p[:, 0], np.cross(p[:, 1], p[:, 2])).sum() / 6
    for shape in [(8, 8, 8), (5, 9, 6)]:
        occ = voxelize(v, t, shape, dtype)
        assert occ.sum() * 8 / np.prod(shape) == pytest.approx(volume, abs=50 * atol(dtype))
        for grid in (occ, voxelize(*out, shape, dtype)):
            assert grid.min() >= -atol(dtype) and grid.max() <= 1 + atol(dtype)
        # Out of the cube, some cells are full and some empty.
        assert np.isclose(voxelize(*out, shape, dtype), 1, atol=atol(dtype)).any()


def test_outputs_are_added_to(dtype):
    vertices, tris, _ = outward_hull(POLYHEDRA["random hull"])
    shape = (3, 4, 5)
    once = voxelize(vertices, tris, shape, dtype)
    occ = np.full(shape, 0.5, dtype)
    fn("voxelize_cf", dtype)(vertices.astype(dtype), tris, occ)
    fn("voxelize_cf", dtype)(vertices.astype(dtype), tris, occ)
    np.testing.assert_allclose(occ, 0.5 + 2 * once, atol=2 * atol(dtype))

    rng = np.random.default_rng(1)
    dv = rng.normal(size=vertices.shape)
    g = rng.normal(size=shape)
    d_occ = np.full(shape, 1.0, dtype)
    d_v = np.full(vertices.shape, -1.0, dtype)
    for _ in range(2):
        fn("voxelize_forward_cf", dtype)(vertices.astype(dtype), tris, occ, dv.astype(dtype), d_occ)
        fn("voxelize_backward_cf", dtype)(vertices.astype(dtype), tris, occ, d_v, g.astype(dtype))
    rtol = 1e-5 if np.dtype(dtype) == np.float32 else 1e-12
    np.testing.assert_allclose(d_occ, 1 + 2 * forward(vertices, tris, shape, dv, dtype),
                               rtol=rtol, atol=rtol)
    np.testing.assert_allclose(d_v, -1 + 2 * backward(vertices, tris, shape, g, dtype),
                               rtol=rtol, atol=rtol)


# ---- derivatives -------------------------------------------------------------

def _derivative_meshes():
    rng = np.random.default_rng(77)
    return {
        "inside": bumpy_sphere(rng, (0.02, 0.05, -0.04), 0.55, n=80),
        "out of the cube": bumpy_sphere(rng, (0.4, -0.3, 0.2), 1.0, n=80),
        "hull": outward_hull(rng.uniform(-0.7, 0.8, (20, 3)))[:2],
    }


DERIVATIVE_MESHES = _derivative_meshes()


@pytest.mark.parametrize("name", list(DERIVATIVE_MESHES))
def test_forward_and_backward_are_transposes(name, dtype):
    vertices, tris = DERIVATIVE_MESHES[name]
    rng = np.random.default_rng(3)
    for shape in [(6, 6, 6), (4, 7, 3)]:
        dv = rng.normal(size=vertices.shape)
        g = rng.normal(size=shape)
        lhs = np.sum(forward(vertices, tris, shape, dv, dtype).astype(np.float64) * g.astype(dtype))
        back = backward(vertices, tris, shape, g, dtype).astype(np.float64)
        rhs = np.sum(dv.astype(dtype) * back)
        scale = np.abs(forward(vertices, tris, shape, dv, np.float64)).sum() * np.abs(g).max()
        assert lhs == pytest.approx(rhs, abs=atol(dtype) * scale * 10)
        assert abs(lhs) > 1e-3 * scale  # the check has something to compare


@pytest.mark.parametrize("name", list(DERIVATIVE_MESHES))
def test_forward_matches_finite_differences(name, dtype):
    """Central differences of voxelize_cf_f64 along a random tangent; the
    derivative of the clipped volume also where the mesh leaves the cube."""
    vertices, tris = DERIVATIVE_MESHES[name]
    rng = np.random.default_rng(11)
    shape = (5, 6, 4)
    dv = rng.normal(size=vertices.shape)
    step = 1e-6
    fd = (
        voxelize(vertices + step * dv, tris, shape, np.float64)
        - voxelize(vertices - step * dv, tris, shape, np.float64)
    ) / (2 * step)
    got = forward(vertices, tris, shape, dv, dtype)
    tol = 1e-3 if np.dtype(dtype) == np.float32 else 1e-6
    np.testing.assert_allclose(got, fd, rtol=0, atol=tol * np.abs(fd).max())
    assert np.abs(fd).max() > 0.1


def test_backward_of_ones_is_area_weighted_normal(dtype):
    """With a gradient of 1 in every cell and the mesh inside the cube, each
    vertex gets 1/V times the sum of n̂ * area / 3 over its triangles."""
    vertices, tris = DERIVATIVE_MESHES["inside"]
    shape = (4, 5, 6)
    got = backward(vertices, tris, shape, np.ones(shape), dtype)
    p = vertices[tris]
    n = np.cross(p[:, 1] - p[:, 0], p[:, 2] - p[:, 0])  # |n| = 2 * area
    want = np.zeros_like(vertices)
    for c in range(3):
        np.add.at(want, tris[:, c], n / 6)
    want /= 8 / np.prod(shape)
    np.testing.assert_allclose(got, want, atol=10 * atol(dtype) * np.abs(want).max())


# ---- coordinates far out -------------------------------------------------------

CUBE_HALF = box_corners([-0.5] * 3, [0.5] * 3)
CUBE_HALF_TRIS = outward_hull(CUBE_HALF)[1]


def _all_kernels(vertices, tris, shape, dtype):
    rng = np.random.default_rng(2)
    dv = rng.normal(size=(len(vertices), 3))
    g = rng.normal(size=shape)
    return (
        voxelize(vertices, tris, shape, dtype),
        forward(vertices, tris, shape, dv, dtype),
        backward(vertices, tris, shape, g, dtype),
    )


@pytest.mark.parametrize(
    "bad",
    [[np.nan] * 3, [np.inf] * 3, [-np.inf] * 3,
     [0.1, np.nan, 0.2], [-np.inf, 0.3, 0.1], [0.2, 0.1, np.inf]],
)
def test_triangles_with_non_finite_vertices_add_nothing(bad, dtype):
    shape = (3, 4, 5)
    v = CUBE_HALF.copy()
    v[7] = bad
    keep = CUBE_HALF_TRIS[~(CUBE_HALF_TRIS == 7).any(axis=1)]
    with_bad = _all_kernels(v, CUBE_HALF_TRIS, shape, dtype)
    for got, want in zip(with_bad, _all_kernels(v, keep, shape, dtype)):
        np.testing.assert_array_equal(got, want)
        assert np.isfinite(got).all()


def test_meshes_entirely_outside_in_x_or_y_add_nothing(dtype):
    shape = (3, 4, 5)
    for v in (CUBE_HALF + [np.inf, 0, 0], CUBE_HALF + [0, -np.inf, 0], CUBE_HALF + [1e30, 0, 0],
              CUBE_HALF * 1e10 + [0, -1e30, 0], CUBE_HALF + [1.6, 0, 0], CUBE_HALF + [0, -1.6, 0]):
        for out in _all_kernels(v, CUBE_HALF_TRIS, shape, dtype):
            assert not out.any()


def test_far_out_vertex_still_gives_clipped_fractions(dtype):
    """A long spike to (1000, 200, 300): precision drops with the size of the
    triangles, but the cells still hold the fractions of (mesh ∩ cube)."""
    vertices, tris, equations = outward_hull(np.vstack([CUBE_HALF, [[1e3, 2e2, 3e2]]]))
    shape = (3, 4, 5)
    got = voxelize(vertices, tris, shape, dtype)
    tol = 1e-3 if np.dtype(dtype) == np.float32 else 1e-9
    np.testing.assert_allclose(got, cell_fractions(equations, shape), rtol=0, atol=tol)


# ---- far vertices ---------------------------------------------------------------------------

def far_prism(kind, far, axes):
    """The polygon of the 2D far-vertex cases extruded over z in [-0.3, 0.45],
    with the axes permuted by `axes` (world axis m holds prism coordinate
    axes[m]), so that the far vertices lie along every axis in turn; and its
    exact cell fractions (x-first) from the exact 2D ones times the z overlap."""
    from test_cf_2d import far_polygon
    polygon, _ = far_polygon(kind, far)
    n = len(polygon)
    z0, z1 = -0.3, 0.45
    points = np.array([(x, y, z0) for x, y in polygon] + [(x, y, z1) for x, y in polygon])
    tris = [(0, i + 1, i) for i in range(1, n - 1)] + [(n, n + i, n + i + 1)
                                                       for i in range(1, n - 1)]
    for i in range(n):
        j = (i + 1) % n
        tris += [(i, j, n + j), (i, n + j, n + i)]
    tris = np.array(tris, np.uint32)
    if np.linalg.det(np.eye(3)[:, axes]) < 0:  # an odd permutation turns faces inside out
        tris = np.ascontiguousarray(tris[:, ::-1])
    return points[:, axes], tris


def far_prism_fractions(points, axes, shape, dtype):
    """Exact fractions of the prism as stored in `dtype`, on an x-first grid."""
    stored = np.asarray(points, dtype).astype(np.float64)[:, np.argsort(axes)]
    n = len(stored) // 2
    prism_shape = tuple(shape[m] for m in np.argsort(axes))
    from reference import cell_fractions as fractions_2d
    section = fractions_2d(stored[:n, :2], prism_shape[0], prism_shape[1], exact=True)
    edges = np.linspace(-1, 1, prism_shape[2] + 1)
    z0, z1 = stored[0, 2], stored[n, 2]
    overlap = np.clip(np.minimum(edges[1:], z1) - np.maximum(edges[:-1], z0), 0, None)
    prism = section[:, :, None] * (overlap / (2 / prism_shape[2]))[None, None, :]
    return np.transpose(prism, axes)


@pytest.mark.parametrize("axes", [[0, 1, 2], [2, 0, 1], [1, 2, 0]])
@pytest.mark.parametrize("kind", ["right", "two"])
@pytest.mark.parametrize("magnitude", [1e6, 1e9, 1e15, 1e30, "huge"])
def test_far_vertices_give_the_clipped_fractions(dtype, axes, kind, magnitude):
    """Every cell is the fraction of (mesh ∩ cube), right to rounding of the
    part inside, however far the far vertices are (no NaN, nothing above 1)."""
    far = (3e38 if np.dtype(dtype) == np.float32 else 1e300) if magnitude == "huge" else magnitude
    points, tris = far_prism(kind, far, axes)
    shape = (8, 6, 5)
    got = voxelize(points, tris, shape, dtype)
    exact = far_prism_fractions(points, axes, shape, dtype)
    # Pieces thinner than the degeneracy threshold 1e-12 are dropped.
    tol = 1e-5 if np.dtype(dtype) == np.float32 else 1e-10
    np.testing.assert_allclose(got, exact, rtol=0, atol=tol)
    assert np.all(got >= -tol) and np.all(got <= 1 + tol)


@pytest.mark.parametrize("axes", [[0, 1, 2], [1, 2, 0]])
@pytest.mark.parametrize("magnitude", [1e6, 1e15, 1e300])
def test_far_vertices_keep_the_derivatives(axes, magnitude):
    """Moving the near vertices of the prism: the tangent matches central
    differences of the exact fractions and the backward derivative is its
    transpose; the far vertices' normals survive products that overflow."""
    points, tris = far_prism("two", magnitude, axes)
    shape = (8, 6, 5)
    n = len(points) // 2
    rng = np.random.default_rng(9)
    direction = np.zeros_like(points)
    for k in (0, 1, n - 1):  # the near vertices, both copies, in the prism's plane
        d = np.zeros(3)
        d[[axes.index(0), axes.index(1)]] = rng.normal(size=2)
        direction[k] = direction[n + k] = d
    eps = 1e-6
    exact = (far_prism_fractions(points + eps * direction, axes, shape, np.float64)
             - far_prism_fractions(points - eps * direction, axes, shape, np.float64)) / (2 * eps)
    tangent = forward(points, tris, shape, direction, np.float64)
    np.testing.assert_allclose(tangent, exact, rtol=0, atol=1e-6)
    d_occupancy = rng.normal(size=shape)
    adjoint = backward(points, tris, shape, d_occupancy, np.float64)
    assert np.all(np.isfinite(adjoint))
    assert np.sum(adjoint * direction) == pytest.approx(np.sum(tangent * d_occupancy), rel=1e-9)
