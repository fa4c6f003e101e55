"""Winding numbers at points: winding_number_f32 / winding_number_f64 and
quor.winding_number / quor.contains, against a plain sum over every simplex."""
import numpy as np
import pytest

import quor
from conftest import fn


def plain_sum(vertices, simplices, points):
    """The winding number as the sum of every simplex's angle (2D) or solid
    angle (3D), in float64, skipping simplices with a corner at the point."""
    v = np.asarray(vertices, np.float64)
    p = np.asarray(points, np.float64)
    dim = v.shape[1]
    # Per corner and axis, the simplices' coordinates in a row.
    rows = [[v[simplices[:, c], k] for k in range(dim)] for c in range(simplices.shape[1])]
    out = np.empty(len(p))
    chunk = max(1, 2**20 // max(len(simplices), 1))  # points at a time, for the caches
    for first in range(0, len(p), chunk):
        q = p[first:first + chunk]
        corners = [[row[None] - q[:, k:k + 1] for k, row in enumerate(corner)]
                   for corner in rows]
        lengths = [np.sqrt(sum(x * x for x in c)) for c in corners]
        at_corner = np.any([length == 0 for length in lengths], axis=0)
        if dim == 2:
            (ax, ay), (bx, by) = corners
            terms = np.arctan2(ax * by - ay * bx, ax * bx + ay * by)
        else:
            (ax, ay, az), (bx, by, bz), (cx, cy, cz) = corners
            la, lb, lc = lengths
            numerator = (ax * (by * cz - bz * cy) + ay * (bz * cx - bx * cz)
                         + az * (bx * cy - by * cx))
            denominator = (la * lb * lc + (ax * bx + ay * by + az * bz) * lc
                           + (bx * cx + by * cy + bz * cz) * la
                           + (cx * ax + cy * ay + cz * az) * lb)
            terms = np.arctan2(numerator, denominator)
        out[first:first + chunk] = np.where(at_corner, 0, terms).sum(axis=1) / (2 * np.pi)
    return out


def reversed_(simplices):
    return np.ascontiguousarray(simplices[:, ::-1])


def joined(a, b):
    (va, sa), (vb, sb) = a, b
    return np.concatenate([va, vb]), np.concatenate([sa, sb + len(va)]).astype(np.uint32)


def meshes():
    torus = quor.torus(rings=24, sides=12)
    box = quor.box([-0.5] * 3, [0.5] * 3)
    inner = quor.box([-0.2] * 3, [0.2] * 3)
    star = quor.star(points=9)
    tv, tt = torus
    half = tv[tt].mean(axis=1)[:, 2] > 0
    return {
        "torus": torus,
        "boxes nested opposite": joined(box, (inner[0], reversed_(inner[1]))),
        "half torus": (tv, np.ascontiguousarray(tt[half])),
        "single triangle": (np.array([[-0.5, -0.4, 0.1], [0.6, -0.3, 0.0], [0.0, 0.5, -0.1]]),
                            np.array([[0, 1, 2]], np.uint32)),
        "star": star,
        "open chain": (star[0], np.ascontiguousarray(star[1][:-3])),
    }


def near_surface_points(vertices, simplices, rng, count):
    """Points 1e-6 to either side of simplices, away from their edges."""
    corners = vertices[simplices]
    k = rng.integers(0, len(simplices), count)
    a, b = corners[k, 0], corners[k, 1]
    if vertices.shape[1] == 2:
        t = rng.uniform(0.2, 0.8, (count, 1))
        n = np.stack([a[:, 1] - b[:, 1], b[:, 0] - a[:, 0]], axis=1)
        q = a + t * (b - a)
    else:
        c = corners[k, 2]
        s, t = rng.uniform(0.2, 0.4, (2, count, 1))
        n = np.cross(b - a, c - a)
        q = a + s * (b - a) + t * (c - a)
    side = np.where(np.arange(count) % 2 == 0, 1e-6, -1e-6)[:, None]
    return q + side * n / np.linalg.norm(n, axis=1, keepdims=True)


@pytest.mark.parametrize("name", list(meshes()))
def test_equals_the_plain_sum(dtype, name):
    vertices, simplices = meshes()[name]
    rng = np.random.default_rng(3)
    dim = vertices.shape[1]
    points = np.concatenate([rng.uniform(-1, 1, (3000, dim)),
                             near_surface_points(vertices, simplices, rng, 1000), vertices])
    v, p = vertices.astype(dtype), points.astype(dtype)
    out = np.zeros(len(p), dtype)
    fn("winding_number", dtype)(v, simplices, p, out)
    # The reference is exact to float64 rounding for the rounded inputs. Each
    # term of the evaluation is within a few ulps of pi, and every addition
    # rounds once: 8 eps per simplex (and per closing simplex, at most as many)
    # bounds the difference.
    bound = 2 * 8 * np.finfo(dtype).eps * (len(simplices) + 8)
    expected = plain_sum(v, simplices, p)
    np.testing.assert_allclose(out, expected, rtol=0, atol=bound)
    if "chain" in name or "half" in name or "single" in name:
        # Open meshes: the points next to the surface see fractional values.
        assert np.any(np.abs(expected - np.round(expected)) > 0.1)


def test_progress_of_a_large_query_is_reported_in_order(dtype):
    # A build longer than the progress callback's interval (50 ms), in parallel, and
    # enough points to be sorted.
    vertices, simplices = quor.torus(rings=640, sides=320)
    points = np.random.default_rng(3).uniform(-1, 1, (100_000, 3)).astype(dtype)
    seen, out = [], np.zeros(len(points), dtype)
    fn("winding_number", dtype)(vertices.astype(dtype), simplices, points, out,
                                progress=seen.append)
    assert seen and seen[-1] == 1.0
    assert seen == sorted(seen)
    p = points.astype(np.float64)
    tube = np.hypot(np.hypot(p[:, 0], p[:, 1]) - 0.6, p[:, 2])  # distance to the core circle
    assert np.all(out[tube < 0.2] == 1) and np.all(out[tube > 0.3] == 0)


def test_adds_into_out_and_labels_inside(dtype):
    vertices, triangles = quor.box([-0.5] * 3, [0.5] * 3)
    points = np.array([[0, 0, 0], [0.9, 0, 0], [0.2, -0.3, 0.45], [0, 0, -0.6]], dtype)
    out = np.full(4, 10, dtype)
    fn("winding_number", dtype)(vertices.astype(dtype), triangles, points, out)
    np.testing.assert_allclose(out, [11, 10, 11, 10], atol=1e-5)
    assert quor.contains(vertices, triangles, points).tolist() == [True, False, True, False]
    w = quor.winding_number(vertices.astype(dtype), triangles, points)
    assert w.dtype == dtype and w.shape == (4,)
    w2 = quor.winding_number(*quor.star(points=5), np.array([[0.0, 0.0], [0.95, 0.0]]))
    np.testing.assert_allclose(w2, [1, 0], atol=1e-12)


def test_non_finite_points_give_nan_and_empty_point_sets(dtype):
    vertices, triangles = quor.torus(rings=24, sides=12)
    points = np.array([[np.nan, 0, 0], [0, np.inf, 0], [0.6, 0, 0], [0, 0, -np.inf]], dtype)
    out = np.zeros(4, dtype)
    fn("winding_number", dtype)(vertices.astype(dtype), triangles, points, out)
    assert np.isnan(out[[0, 1, 3]]).all() and abs(out[2] - 1) < 1e-5
    empty = np.zeros(0, dtype)
    fn("winding_number", dtype)(vertices.astype(dtype), triangles, np.zeros((0, 3), dtype), empty)
    assert quor.winding_number(vertices, triangles, np.zeros((0, 3))).shape == (0,)
    assert quor.contains(vertices, triangles, points).tolist() == [False, False, True, False]


SQUARE_V = np.array([[-0.5, -0.5], [0.5, -0.5], [0.5, 0.5], [-0.5, 0.5]])
SQUARE_S = np.array([[0, 1], [1, 2], [2, 3], [3, 0]], np.uint32)


@pytest.mark.parametrize("vertices, simplices, points, out, message", [
    (np.zeros(4), SQUARE_S, np.zeros((3, 2)), np.zeros(3),
     "Expected vertices with shape (n,2) or (n,3) but array has 1 dimensions"),
    (np.zeros((4, 4)), SQUARE_S, np.zeros((3, 2)), np.zeros(3),
     "Expected vertices with shape (n,2) or (n,3) but array has shape (n,4)"),
    (SQUARE_V, np.zeros((4, 3), np.uint32), np.zeros((3, 2)), np.zeros(3),
     "Expected simplices with shape (n,2) but array has shape (n,3)"),
    (SQUARE_V, SQUARE_S, np.zeros((3, 3)), np.zeros(3),
     "Expected points with shape (k,2) but array has shape (k,3)"),
    (SQUARE_V, SQUARE_S, np.zeros(6), np.zeros(3),
     "Expected points with shape (k,2) but array has 1 dimensions"),
    (SQUARE_V, SQUARE_S, np.zeros((3, 2)), np.zeros((3, 1)),
     "Expected out with shape (k,) but array has 2 dimensions"),
    (SQUARE_V, SQUARE_S, np.zeros((3, 2)), np.zeros(4),
     "Shape mismatch in dimension `0` between `points` (=3) and `out` (=4)"),
    (SQUARE_V, np.array([[0, 1], [1, 4]], np.uint32), np.zeros((3, 2)), np.zeros(3),
     "Index 4 at position 3 of `simplices` is out of range for `vertices` with 4 rows"),
])
def test_bad_arrays(dtype, vertices, simplices, points, out, message):
    out = out.astype(dtype)
    with pytest.raises(ValueError) as info:
        fn("winding_number", dtype)(vertices.astype(dtype), simplices, points.astype(dtype), out)
    assert str(info.value) == message
    assert not out.any()


def test_output_dtype_is_not_converted(dtype):
    other = np.float64 if dtype == np.float32 else np.float32
    with pytest.raises(TypeError):
        fn("winding_number", dtype)(SQUARE_V.astype(dtype), SQUARE_S,
                                    np.zeros((3, 2), dtype), np.zeros(3, other))


@pytest.mark.parametrize("points, message", [
    (np.zeros((3, 3)), "points must have shape (k, 2)"),
    (np.array([["a", "b"]]), "points must hold real numbers"),
])
def test_package_checks(points, message):
    with pytest.raises(ValueError, match=message.replace("(", r"\(").replace(")", r"\)")):
        quor.winding_number(SQUARE_V, SQUARE_S, points)
    with pytest.raises(ValueError, match="simplices refer to vertex 7"):
        quor.contains(SQUARE_V, np.array([[0, 7]]), np.zeros((1, 2)))


def sphere(radius=0.6, centre=(0.0, 0.0, 0.0), n_lat=12, n_lon=18):
    """A closed latitude-longitude sphere, outward."""
    lat = np.pi * np.arange(1, n_lat) / n_lat - np.pi / 2
    lon = 2 * np.pi * np.arange(n_lon) / n_lon
    rings = np.stack([np.cos(lat)[:, None] * np.cos(lon), np.cos(lat)[:, None] * np.sin(lon),
                      np.sin(lat)[:, None] + 0 * lon], axis=-1).reshape(-1, 3)
    v = np.concatenate([[[0, 0, -1]], rings, [[0, 0, 1]]]) * radius + centre
    ring = lambda i, j: 1 + i * n_lon + j % n_lon  # noqa: E731
    top, s = len(v) - 1, []
    for j in range(n_lon):
        s.append([0, ring(0, j + 1), ring(0, j)])
        for i in range(n_lat - 2):
            s += [[ring(i, j), ring(i, j + 1), ring(i + 1, j + 1)],
                  [ring(i, j), ring(i + 1, j + 1), ring(i + 1, j)]]
        s.append([ring(n_lat - 2, j), ring(n_lat - 2, j + 1), top])
    return v, np.array(s, np.uint32)


def soup(vertices, simplices, rng=None, jitter=1e-4):
    """Every simplex with corners of its own (every edge a boundary edge), each
    moved by up to `jitter` when `rng` is given."""
    v = np.ascontiguousarray(vertices[simplices].reshape(-1, vertices.shape[1]))
    if rng is not None:
        v = v + rng.uniform(-jitter, jitter, v.shape)
    return v, np.arange(len(v), dtype=np.uint32).reshape(simplices.shape)


def every_second_reversed(simplices):
    s = simplices.copy()
    s[::2] = s[::2, ::-1]
    return s


def set_by_outliers(dim, rng, count):
    """A soup whose extent (so the root's radius) is set by tiny simplices at
    +-1 on each axis while the area of its `count` others lies within 0.3 of
    the centre: the expansions' truncation weighs each simplex by a power of
    its distance over the radius, a power that grows as the degree kept falls."""
    centres = rng.uniform(-1, 1, (3 * count, dim))
    centres = 0.15 * centres[np.sum(centres**2, axis=1) <= 1][:count]
    centres[:, 0] += 0.15
    simplices = [[c] + [c + 0.02 * e for e in np.eye(dim)[1:]] for c in centres]
    for a in np.concatenate([np.eye(dim), -np.eye(dim)]):
        simplices.append([a] + [a + 1e-6 * np.roll(a != 0, k + 1) for k in range(dim - 1)])
    v = np.ascontiguousarray(np.reshape(simplices, (-1, dim)))
    return v, np.arange(len(v), dtype=np.uint32).reshape(-1, dim)


def messy_meshes():
    """Meshes whose boundaries take the far field at a tolerance > 0 (in 3D
    above about 8,000 edges and one per four triangles, an edge of two faces
    pointing the same way counted once, below which the closing strips
    answer faster), and others beside them."""
    rng = np.random.default_rng(11)
    v, s = sphere()
    fine_v, fine_s = sphere(n_lat=36, n_lon=54)  # 3,780 triangles
    # 9,240 triangles: half flipped, about 13,600 edges (each twice)
    finer_v, finer_s = sphere(n_lat=56, n_lon=84)
    angles = 2 * np.pi * np.arange(400) / 400
    circle_v = 0.6 * np.stack([np.cos(angles), np.sin(angles)], axis=1)
    circle_s = np.stack([np.arange(400), (np.arange(400) + 1) % 400], axis=1).astype(np.uint32)
    centres = rng.uniform(-0.7, 0.7, (3500, 1, 3))
    tiny = (centres + rng.uniform(-2e-3, 2e-3, (3500, 3, 3))).reshape(-1, 3)
    return {
        "closed sphere": (v, s),
        "jittered soup": soup(fine_v, fine_s, rng),
        "half flipped": (finer_v, every_second_reversed(finer_s)),
        "open hemisphere": (v, np.ascontiguousarray(s[v[s].mean(axis=1)[:, 2] > 0])),
        "overlapping spheres": joined((v, s), sphere(0.5, (0.3, 0.1, 0.0))),
        "disjoint tiny triangles": (tiny, np.arange(len(tiny), dtype=np.uint32).reshape(-1, 3)),
        "2D soup": soup(circle_v, circle_s, rng),
        "2D half reversed": (circle_v, every_second_reversed(circle_s)),
        "radius set by outliers": set_by_outliers(3, rng, 3500),
        "2D radius set by outliers": set_by_outliers(2, rng, 200),
    }


def query_points(dim, count=1500, seed=5):
    # Out to twice the meshes' size, so that far nodes take their expansion.
    return np.random.default_rng(seed).uniform(-2, 2, (count, dim))


@pytest.mark.parametrize("name", list(messy_meshes()))
def test_tolerance_bounds_the_error(dtype, name):
    vertices, simplices = messy_meshes()[name]
    v = vertices.astype(dtype)
    p = query_points(v.shape[1]).astype(dtype)
    expected = plain_sum(v, simplices, p)
    rounding = 2 * 8 * np.finfo(dtype).eps * (len(simplices) + 8)  # as above
    exact = quor.winding_number(v, simplices, p)
    for tolerance in (0.0, 1e-9, 1e-6, 1e-3):
        values = quor.winding_number(v, simplices, p, tolerance=tolerance)
        assert values.dtype == dtype
        np.testing.assert_allclose(values, expected, rtol=0, atol=tolerance + rounding,
                                   err_msg=f"tolerance {tolerance}")
        if tolerance == 0:
            np.testing.assert_array_equal(values, exact)
    if name not in ("closed sphere", "overlapping spheres", "open hemisphere"):
        # (Closed meshes, and those with a small boundary, count ray crossings.)
        # The expansions do stand in at 1e-3: the values are not the exact path's.
        assert np.any(values != exact)


def points_near_surface(vertices, simplices, rng, count):
    """Points at distances from 1e-6 to 0.1 (log-uniform) off random simplices,
    as Monte Carlo samples near a messy mesh are, and points near the corners
    of the extent (+-1 on each axis, where set_by_outliers puts its few far
    simplices)."""
    corners = vertices[simplices[rng.integers(0, len(simplices), count)]]
    weights = rng.dirichlet(np.ones(corners.shape[1]), count)[:, :, None]
    on = np.sum(weights * corners, axis=1)
    direction = rng.normal(size=on.shape)
    direction /= np.linalg.norm(direction, axis=1, keepdims=True)
    near = on + 10 ** rng.uniform(-6, -1, (count, 1)) * direction
    dim = vertices.shape[1]
    ends = np.concatenate([np.eye(dim), -np.eye(dim)])
    around = (ends[:, None, :] + 10 ** rng.uniform(-3, -1, (len(ends), 20, 1))
              * rng.normal(size=(len(ends), 20, dim))).reshape(-1, dim)
    return np.concatenate([near, around])


# The tolerance is shared out by distance in 3D, most of it to the nodes near
# the point, and by length in 2D: near a soup (every edge a boundary edge, so
# nothing cancels) and near nodes whose radius is set by a few far simplices,
# each value stays within the tolerance of the plain sum (besides what the
# exact path itself rounds).
@pytest.mark.parametrize("name", ["jittered soup", "half flipped", "disjoint tiny triangles",
                                  "2D soup", "radius set by outliers", "2D radius set by outliers"])
def test_tolerance_holds_near_the_surface(dtype, name):
    vertices, simplices = messy_meshes()[name]
    v = vertices.astype(dtype)
    p = points_near_surface(vertices, simplices, np.random.default_rng(8), 1000).astype(dtype)
    expected = plain_sum(v, simplices, p)
    rounding = 2 * 8 * np.finfo(dtype).eps * (len(simplices) + 8)  # as above
    exact = quor.winding_number(v, simplices, p)
    exact_error = np.abs(exact.astype(np.float64) - expected)
    for tolerance in (1e-9, 1e-6, 1e-3):
        values = quor.winding_number(v, simplices, p, tolerance=tolerance)
        error = np.abs(values.astype(np.float64) - expected)
        assert np.all(error <= tolerance + rounding + exact_error), \
            (tolerance, error.max(), np.argmax(error - exact_error))
    # The expansions do stand in near the surface at 1e-3.
    assert np.any(values != exact)


@pytest.mark.parametrize("name", list(messy_meshes()))
def test_contains_gives_the_exact_labels(dtype, name):
    vertices, simplices = messy_meshes()[name]
    v = vertices.astype(dtype)
    p = np.concatenate([query_points(v.shape[1]),
                        near_surface_points(vertices, simplices, np.random.default_rng(2), 300)])
    p = p.astype(dtype)
    expected = plain_sum(v, simplices, p)
    labels = quor.contains(v, simplices, p, check=False)
    clear = np.abs(expected - 0.5) > 1e-3  # points within rounding of 0.5 excepted
    np.testing.assert_array_equal(labels[clear], expected[clear] > 0.5)
    assert np.any(~labels) and (np.any(labels) or "tiny" in name)


# Points that sum terms are walked through the hierarchy in packs of nearby
# points; each value keeps the bits of that point queried alone.
@pytest.mark.parametrize("name", ["jittered soup", "half flipped", "open hemisphere", "2D soup"])
def test_packs_give_the_values_of_single_points(dtype, name):
    vertices, simplices = messy_meshes()[name]
    v = vertices.astype(dtype)
    rng = np.random.default_rng(4)
    p = np.concatenate([points_near_surface(vertices, simplices, rng, 60)[:60],
                        query_points(v.shape[1], 20)]).astype(dtype)
    for tolerance in (1e-9, 1e-6, 1e-3):
        together = quor.winding_number(v, simplices, p, tolerance=tolerance)
        alone = np.concatenate([quor.winding_number(v, simplices, p[i:i + 1], tolerance=tolerance)
                                for i in range(len(p))])
        np.testing.assert_array_equal(together.view(np.uint8), alone.view(np.uint8),
                                      err_msg=f"tolerance {tolerance}")


@pytest.mark.parametrize("tolerance", [1e-6, 1e-3])
def test_thread_counts_give_the_same_bits(dtype, tolerance):
    vertices, simplices = messy_meshes()["jittered soup"]
    v, p = vertices.astype(dtype), query_points(3, 70000).astype(dtype)  # sorted query order
    try:
        quor.set_num_threads(1)
        one = quor.winding_number(v, simplices, p, tolerance=tolerance)
        quor.set_num_threads(2)
        two = quor.winding_number(v, simplices, p, tolerance=tolerance)
    finally:
        quor.set_num_threads(0)
    np.testing.assert_array_equal(one, two)


def square_ring():
    """A closed 2D loop (a square with 40 segments per side)."""
    t = np.linspace(-0.5, 0.5, 41)[:-1]
    side = np.stack([t, np.full_like(t, -0.5)], axis=1)
    v = np.concatenate([side, side[:, ::-1] * [-1, 1], -side, side[:, ::-1] * [1, -1]])
    n = len(v)
    return v, np.stack([np.arange(n), (np.arange(n) + 1) % n], axis=1).astype(np.uint32)


def tetrahedron():
    """Four triangles: too few for a hierarchy."""
    return (np.array([[-0.5, -0.4, -0.3], [0.6, -0.3, -0.2], [0.0, 0.6, -0.25], [0.1, 0.0, 0.7]]),
            np.array([[0, 2, 1], [0, 1, 3], [1, 2, 3], [2, 0, 3]], np.uint32))


@pytest.mark.parametrize("mesh", [sphere, square_ring, tetrahedron])
def test_parity_rule_ignores_orientation(dtype, mesh):
    vertices, simplices = mesh()
    rng = np.random.default_rng(4)
    shuffled = np.where(rng.random(len(simplices))[:, None] < 0.5, simplices[:, ::-1], simplices)
    dim = vertices.shape[1]
    # Random points, and points whose +x ray runs through a vertex (not certain
    # along x: the other axes decide).
    through = vertices.copy()
    through[:, 0] = -1.5
    p = np.concatenate([query_points(dim, 1000), through]).astype(dtype)
    v = vertices.astype(dtype)
    expected = quor.contains(v, simplices, p, check=False)
    assert np.any(expected)
    np.testing.assert_array_equal(quor.contains(v, shuffled, p, rule="parity"), expected)
    with pytest.raises(ValueError, match="rule must be"):
        quor.contains(v, simplices, p, rule="even-odd")


def _warnings(call):
    import warnings
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        call()
    return [str(w.message) for w in caught if issubclass(w.category, quor.QuorMeshWarning)]


@pytest.mark.parametrize("name, call, expected", [
    ("shuffled", lambda v, s, p: quor.contains(v, s, p), ["inconsistent", "rule='parity'"]),
    ("shuffled", lambda v, s, p: quor.contains(v, s, p, rule="parity"), None),
    ("shuffled", lambda v, s, p: quor.winding_number(v, s, p), None),
    ("shuffled", lambda v, s, p: quor.winding_number(v, s, p, check=True), ["inconsistent"]),
    ("inside out", lambda v, s, p: quor.contains(v, s, p), ["inside-out", "quor.orient"]),
    ("open", lambda v, s, p: quor.contains(v, s, p, rule="parity"), ["open mesh", "'winding'"]),
    ("open", lambda v, s, p: quor.contains(v, s, p), None),
    # Open but with an inside: the faces' way still decides the labels.
    ("inside out with a hole", lambda v, s, p: quor.contains(v, s, p),
     ["inside-out", "quor.orient"]),
    ("inside out and a stray triangle", lambda v, s, p: quor.contains(v, s, p),
     ["inside-out", "quor.orient"]),
    ("cap", lambda v, s, p: quor.contains(v, s, p), None),
    ("cap turned over", lambda v, s, p: quor.contains(v, s, p), None),
    ("soup", lambda v, s, p: quor.contains(v, s, p), None),
])
def test_check_warns_with_the_remedy(name, call, expected):
    v, s = sphere()
    cap = s[v[s].mean(axis=1)[:, 2] > 0.45]
    mesh = {"shuffled": (v, every_second_reversed(s)), "inside out": (v, reversed_(s)),
            "open": (v, s[:-5]), "soup": soup(v, s, np.random.default_rng(0)),
            "inside out with a hole": (v, reversed_(s[:-5])),
            "inside out and a stray triangle": joined((v, reversed_(s)),
                                                      (v[:3] + 2, np.array([[0, 1, 2]]))),
            "cap": (v, cap), "cap turned over": (v, reversed_(cap))}[name]
    messages = _warnings(lambda: call(*mesh, query_points(3, 10)))
    if expected is None:
        assert messages == []
    else:
        assert len(messages) == 1 and all(text in messages[0] for text in expected), messages


def test_monte_carlo_winding_tolerance(dtype):
    vertices, simplices = messy_meshes()["jittered soup"]
    v = vertices.astype(dtype)
    exact = quor.voxelize(v, simplices, 24, "mc", seed=3, winding_tolerance=0)
    default = quor.voxelize(v, simplices, 24, "mc", seed=3)
    coarse = quor.voxelize(v, simplices, 24, "mc", seed=3, winding_tolerance=1e-3)
    # The same draws: the sample values move by at most the tolerance.
    assert np.abs(default - exact).max() <= 1e-5
    assert np.abs(coarse - exact).max() <= 1e-2
    assert exact.sum() > 0


@pytest.mark.parametrize("bad", [-1e-9, float("nan"), float("inf"), "0.1"])
def test_bad_tolerances(dtype, bad):
    v, s = sphere()
    p = np.zeros((2, 3), dtype)
    with pytest.raises(ValueError, match="tolerance must be"):
        quor.winding_number(v, s, p, tolerance=bad)
    with pytest.raises(ValueError, match="winding_tolerance must be"):
        quor.voxelize(v, s, 4, "mc", winding_tolerance=bad)
    if isinstance(bad, float):
        with pytest.raises(ValueError, match="tolerance must be"):
            fn("winding_number", dtype)(v.astype(dtype), s, p, np.zeros(2, dtype), tolerance=bad)
        with pytest.raises(ValueError, match="winding_tolerance must be"):
            fn("voxelize_mc", dtype)(v.astype(dtype), s, np.zeros((4, 4, 4), dtype), 4,
                                     filter_radius=0.25, winding_tolerance=bad)


@pytest.mark.parametrize("front", ["torch", "jax"])
def test_front_ends_take_winding_tolerance(front):
    framework = pytest.importorskip(front)
    v, s = sphere()
    v = v.astype(np.float32)
    wrap = framework.from_numpy if front == "torch" else framework.numpy.asarray
    voxelize = getattr(quor, front).voxelize
    ours = np.asarray(voxelize(wrap(v), s, 8, "mc", seed=2, winding_tolerance=0.0))
    np.testing.assert_array_equal(ours, quor.voxelize(v, s, 8, "mc", seed=2, winding_tolerance=0))
    with pytest.raises(ValueError, match="winding_tolerance must be"):
        voxelize(wrap(v), s, 8, "mc", winding_tolerance=-1.0)


def circle(n):
    a = np.arange(n) * (2 * np.pi / n)
    v = np.stack([np.cos(a), np.sin(a)], 1)
    v[np.abs(v) < 1e-12] = 0  # exact zeros, where signed zeros matter
    return v, np.stack([np.arange(n), (np.arange(n) + 1) % n], 1).astype(np.uint32)


def meshes_by_path():
    """One mesh per evaluation path, with vertices and boundaries on the planes
    y = 0 (2D) and z = 0 (3D), and every coordinate either 0 or above 1e-3."""
    ring, loop = circle(64)
    tv, tt = quor.torus(rings=48, sides=24)
    tv = tv.copy()
    tv[np.abs(tv) < 1e-12] = 0
    upper = np.ascontiguousarray(tt[tv[tt].mean(axis=1)[:, 2] > 0])  # boundary in z = 0
    return {
        "2D closed": (ring, loop),
        "2D strips": (ring, np.ascontiguousarray(loop[:-1])),
        "2D fans": soup(ring, loop[::2]),
        "2D plain": (ring, np.ascontiguousarray(loop[:5])),
        "3D closed": (tv, tt),
        "3D strips": (tv, upper),
        "3D fans": soup(tv, upper),
        "3D plain": (np.array([[-1.0, 0, 0], [1, -1, 0], [1, 1, 0]]),
                     np.array([[0, 1, 2]], np.uint32)),
    }


def negative_zeros(a):
    a = np.array(a)
    a[a == 0] = -0.0
    return a


@pytest.mark.parametrize("name", list(meshes_by_path()))
def test_signed_zeros_give_the_values_of_positive_zeros(dtype, name):
    # -0.0 (from np.round, negation) must not pick another branch of an angle:
    # on the closing strips a point left of a boundary vertex at y = +0.0 came out
    # off by exactly 1 at y = -0.0.
    vertices, simplices = meshes_by_path()[name]
    dim = vertices.shape[1]
    rng = np.random.default_rng(7)
    points = rng.uniform(-1.3, 1.3, (300, dim))
    points[::3, -1] = 0  # on the plane of the boundary
    points[1::3, 0] = 0
    points[::7] = 0
    points[-4:] = [[0.5] + [0] * (dim - 1), [-0.5] + [0] * (dim - 1),
                   [1.5] + [0] * (dim - 1), [-1.5] + [0] * (dim - 1)]
    v, p = vertices.astype(dtype), points.astype(dtype)
    expected = quor.winding_number(v, simplices, p)
    for v_, p_ in [(v, negative_zeros(p)), (negative_zeros(v), p),
                   (negative_zeros(v), negative_zeros(p))]:
        signs = np.signbit(p_).sum() + np.signbit(v_).sum()
        assert signs > np.signbit(p).sum() + np.signbit(v).sum()
        np.testing.assert_array_equal(quor.winding_number(v_, simplices, p_), expected)
    # The values themselves are right, as far as the float64 plain sum tells.
    off = np.linalg.norm(points[:, None] - vertices[None], axis=2).min(axis=1) > 1e-3
    off[100:] = False
    np.testing.assert_allclose(expected[off], plain_sum(v, simplices, p[off]), atol=1e-3)


# Powers of two that scale the meshes of meshes_by_path() exactly: through and
# beyond the scales where squared lengths overflow or lose their bits (float32
# about 2^±63, float64 about 2^±510), and at the edges of the scales evaluated
# as they are (2^±32, 2^±100).
SCALES = {np.float32: [-110, -73, -66, -33, -32, -31, 0, 31, 32, 33, 63, 64, 100, 120],
          np.float64: [-1000, -600, -520, -101, -100, -99, 0, 99, 100, 101, 512, 520, 900, 1000]}


@pytest.mark.parametrize("name", list(meshes_by_path()))
def test_the_winding_number_does_not_depend_on_the_scale(dtype, name):
    vertices, simplices = meshes_by_path()[name]
    dim = vertices.shape[1]
    points = np.random.default_rng(8).uniform(-1.3, 1.3, (200, dim))
    points[np.abs(points) < 1e-3] = 0
    v, p = vertices.astype(dtype), points.astype(dtype)
    expected = quor.winding_number(v, simplices, p)
    assert np.abs(expected).max() > 0.4
    for e in SCALES[dtype]:
        s = dtype(2.0 ** e)
        np.testing.assert_array_equal(quor.winding_number(v * s, simplices, p * s), expected,
                                      err_msg=f"scale 2^{e}")
    # A point so far from a tiny mesh that its scaled copy overflows sees it under
    # an angle of 0.
    tiny = dtype(2.0 ** SCALES[dtype][0])
    far = np.full((1, dim), np.finfo(dtype).max / 2, dtype)
    assert quor.winding_number(v * tiny, simplices, far).tolist() == [0]
