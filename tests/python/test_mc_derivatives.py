"""Monte Carlo derivatives (forward and backward, 2D and 3D).

Every statistical check here uses a tolerance from Hoeffding's inequality: each
estimate is a sum of independent bounded terms, one per boundary sample, and
the tolerance is set so that a correct kernel exceeds it with probability below
1e-10 per checked value. The calls are seeded (seed i for the i-th of a run of
calls), so a failure replays exactly. The exact transpose property on equal
draws is checked in the C++ tests, which control the engine.
"""
import math

import numpy as np
import pytest

from conftest import fn
from reference import box_mesh, cell_fractions, loop_segments, random_star_polygon

STRATIFIED = 2
FAILURE_PROBABILITY = 1e-10
# A sample on a cell face reaches exactly one cell, but on grids whose cell
# size is not a power of two the rounded centres can move a sample that lands
# within rounding of a face (about once in 10^7 samples in float32) to the
# neighbouring cell. Allow this many misplaced terms per checked value.
LOST_TERMS = 100


def hoeffding(sum_of_squared_ranges):
    """Deviation that a sum of independent terms with the given sum of squared
    ranges exceeds with probability at most FAILURE_PROBABILITY."""
    return math.sqrt(0.5 * sum_of_squared_ranges * math.log(2 / FAILURE_PROBABILITY))


def rounding(dtype, num_terms, abs_sum):
    """Bound on the error of summing num_terms terms of total size abs_sum in dtype."""
    return (num_terms + 16) * np.finfo(dtype).eps * abs_sum


def assert_unbiased(estimate, exact, tol):
    excess = np.abs(estimate - exact) - tol
    assert np.all(excess <= 0), f"off by {np.max(excess)} beyond the tolerance"
    # The check has teeth: the tolerance is small against the derivative itself.
    assert np.max(tol) < 0.03 * np.max(np.abs(exact))


def repeat(run, calls):
    """Mean of `calls` independent estimates, run(seed) with the seeds 0, 1, ...,
    each summed in its own array."""
    total = None
    for seed in range(calls):
        out = run(seed)
        total = out.astype(np.float64) if total is None else total + out
    return total / calls


# ---- the segment example -------------------------------------------------

# The segment (-0.1, 0) -> (0.1, 0) on a 1x1 grid with radius 1: normal (0, -1),
# every sample reaches the single cell with weight 1/4, measure 0.2.
SEGMENT = np.array([[-0.1, 0.0], [0.1, 0.0]])


@pytest.mark.parametrize(
    "reverse, num_samples, flags, direction, change",
    [
        (False, 1, 0, (0, 1), -0.05),
        (False, 7, 3, (0, 1), -0.05),
        (True, 16, 0, (0, 1), 0.05),
        (False, 16, 3, (1, 0), 0.0),  # along the segment
        (False, 0, 3, (0, 1), 0.0),
    ],
)
def test_segment_example_forward(dtype, reverse, num_samples, flags, direction, change):
    simplices = np.array([[1, 0] if reverse else [0, 1]], np.uint32)
    d_vertices = np.array([direction, direction], dtype)
    d_occupancy = np.full((1, 1), 0.5, dtype)  # the result is added to it
    fn("voxelize_forward_mc", dtype)(
        SEGMENT.astype(dtype), simplices, np.zeros((1, 1), dtype), d_vertices, d_occupancy,
        num_samples, flags, filter_radius=1.0)
    tol = rounding(dtype, 8 * max(num_samples, 1), 0.05)
    np.testing.assert_allclose(d_occupancy, [[0.5 + change]], rtol=0, atol=tol)


@pytest.mark.parametrize(
    "reverse, num_samples, flags, y_sum",
    [(False, 1, 0, -0.05), (False, 9, 3, -0.05), (True, 16, 1, 0.05), (False, 0, 3, 0.0)],
)
def test_segment_example_backward(dtype, reverse, num_samples, flags, y_sum):
    simplices = np.array([[1, 0] if reverse else [0, 1]], np.uint32)
    d_vertices = np.full((2, 2), 0.5, dtype)  # the result is added to it
    fn("voxelize_backward_mc", dtype)(
        SEGMENT.astype(dtype), simplices, np.zeros((1, 1), dtype), d_vertices,
        np.ones((1, 1), dtype), num_samples, flags, filter_radius=1.0)
    grad = d_vertices.astype(np.float64) - 0.5
    assert np.all(grad[:, 0] == 0)
    tol = rounding(dtype, 8 * max(num_samples, 1), 0.05)
    assert abs(grad[:, 1].sum() - y_sum) <= tol
    if num_samples == 0:
        assert np.all(grad == 0)


def test_segment_example_stratified_splits_evenly(dtype):
    # Stratified sample j has its parameter in [j/N, (j+1)/N), so the mean of
    # (1 - u) is within 1/(2N) of 1/2 and each end gets -0.025 within 0.05/(2N).
    num_samples = 2000
    d_vertices = np.zeros((2, 2), dtype)
    fn("voxelize_backward_mc", dtype)(
        SEGMENT.astype(dtype), np.array([[0, 1]], np.uint32), np.zeros((1, 1), dtype),
        d_vertices, np.ones((1, 1), dtype), num_samples, STRATIFIED, filter_radius=1.0)
    tol = 0.05 / (2 * num_samples) + rounding(dtype, num_samples, 0.05)
    np.testing.assert_allclose(d_vertices[:, 1], [-0.025, -0.025], rtol=0, atol=tol)


# ---- unbiasedness in 2D against the exact cell fractions -----------------

N_2D = 8  # square cells of size 1/4; radius half a cell
SAMPLES_2D, CALLS_2D = 2000, 100


def polygon_case():
    rng = np.random.default_rng(5)
    polygon = random_star_polygon(rng, n=9, center=(0.07, -0.04), r_min=0.3, r_max=0.8)
    d_polygon = rng.normal(size=polygon.shape)
    return polygon, d_polygon


def segment_geometry(polygon):
    """Start, end, unit normal and length of every loop segment."""
    a, b = polygon, np.roll(polygon, -1, axis=0)
    e = b - a
    length = np.hypot(e[:, 0], e[:, 1])
    normal = np.stack([e[:, 1], -e[:, 0]], 1) / length[:, None]
    return a, b, normal, length


def fractions_derivative(polygon, d_polygon, h=1e-6):
    """Central difference of the exact cell fractions (x-first) along d_polygon."""
    plus = cell_fractions(polygon + h * d_polygon, N_2D, N_2D)
    minus = cell_fractions(polygon - h * d_polygon, N_2D, N_2D)
    return (plus - minus) / (2 * h)


def stratified_squared_ranges(jump, strata_with_jump, variation):
    """Sum of squared ranges of one segment's terms in the mean of CALLS_2D
    stratified estimates of SAMPLES_2D samples. A sample's term is its value X
    over (N * calls); X ranges over at most `jump` in the strata whose piece of
    segment holds a jump of X, and over its variation along the piece,
    `variation` / N, in the others."""
    n = SAMPLES_2D
    return (strata_with_jump * jump**2 + variation**2 / n) / (n**2 * CALLS_2D)


def test_forward_2d_is_unbiased(dtype):
    polygon, d_polygon = polygon_case()
    simplices = loop_segments(len(polygon))
    omega = (N_2D / 2) ** 2

    def run(seed):
        d_occupancy = np.zeros((N_2D, N_2D), dtype)
        fn("voxelize_forward_mc", dtype)(
            polygon.astype(dtype), simplices, np.zeros((N_2D, N_2D), dtype),
            d_polygon.astype(dtype), d_occupancy, SAMPLES_2D, STRATIFIED,
            filter_radius=1.0 / N_2D, seed=seed)
        return d_occupancy

    estimate = repeat(run, CALLS_2D).T  # x-last -> x-first
    exact = fractions_derivative(polygon, d_polygon)

    # A sample of segment k at parameter u adds X = omega * t(u) * length to the
    # cell that holds it, t linear between the normal speeds of the two ends. For
    # one cell X jumps only where the segment enters or leaves it: at most two
    # points, each in at most two strata.
    a, b, normal, length = segment_geometry(polygon)
    t_a = np.sum(d_polygon * normal, 1)
    t_b = np.sum(np.roll(d_polygon, -1, 0) * normal, 1)
    largest = omega * np.maximum(np.abs(t_a), np.abs(t_b)) * length
    squared_ranges = np.zeros((N_2D, N_2D))
    abs_sum = np.zeros((N_2D, N_2D))
    reaching = np.zeros((N_2D, N_2D))
    lo = np.clip(np.floor((np.minimum(a, b) + 1) * N_2D / 2).astype(int), 0, N_2D - 1)
    hi = np.clip(np.floor((np.maximum(a, b) + 1) * N_2D / 2).astype(int), 0, N_2D - 1)
    for k in range(len(polygon)):
        box = (slice(lo[k, 0], hi[k, 0] + 1), slice(lo[k, 1], hi[k, 1] + 1))
        squared_ranges[box] += stratified_squared_ranges(
            largest[k], 4, omega * abs(t_b[k] - t_a[k]) * length[k])
        abs_sum[box] += largest[k]
        reaching[box] += 1
    tol = (np.vectorize(hoeffding)(squared_ranges) + rounding(dtype, reaching * SAMPLES_2D, abs_sum)
           + LOST_TERMS * largest.max() / (SAMPLES_2D * CALLS_2D) + 1e-6)
    assert_unbiased(estimate, exact, tol)


def test_backward_2d_is_unbiased(dtype):
    polygon, _ = polygon_case()
    simplices = loop_segments(len(polygon))
    g = np.random.default_rng(6).uniform(-1, 1, (N_2D, N_2D))  # x-first
    omega = (N_2D / 2) ** 2

    def run(seed):
        d_vertices = np.zeros(polygon.shape, dtype)
        fn("voxelize_backward_mc", dtype)(
            polygon.astype(dtype), simplices, np.zeros((N_2D, N_2D), dtype), d_vertices,
            np.ascontiguousarray(g.T).astype(dtype), SAMPLES_2D, STRATIFIED,
            filter_radius=1.0 / N_2D, seed=seed)
        return d_vertices

    estimate = repeat(run, CALLS_2D)
    exact = np.zeros(polygon.shape)
    for i in range(len(polygon)):
        for axis in range(2):
            d = np.zeros(polygon.shape)
            d[i, axis] = 1
            exact[i, axis] = np.sum(g * fractions_derivative(polygon, d))

    # A sample of segment k adds X = w[axis] * omega * g[cell] * length to each
    # coordinate of its two ends, |w[axis]| <= |n_k[axis]| linear along the
    # segment; X jumps where the segment crosses a grid line.
    a, b, normal, length = segment_geometry(polygon)
    largest = np.abs(normal) * (omega * np.abs(g).max() * length)[:, None]
    lines = np.abs(np.floor((b + 1) * N_2D / 2) - np.floor((a + 1) * N_2D / 2)).sum(1)
    squared = stratified_squared_ranges(2 * largest, 2 * lines[:, None], largest)
    squared_ranges = squared + np.roll(squared, 1, axis=0)  # segments k - 1 and k meet at k
    abs_sum = largest + np.roll(largest, 1, axis=0)
    tol = (np.vectorize(hoeffding)(squared_ranges) + rounding(dtype, 2 * SAMPLES_2D, abs_sum)
           + LOST_TERMS * largest.max() / (SAMPLES_2D * CALLS_2D) + 1e-6)
    assert_unbiased(estimate, exact, tol)


# ---- unbiasedness in 3D against the exact rate of change of the volume ----

N_3D = 8
SAMPLES_3D, CALLS_3D = 1000, 200


def rotated_box():
    """A box in general position inside the domain, outward-facing triangles."""
    corners, triangles = box_mesh([-0.45, -0.35, -0.3], [0.45, 0.35, 0.3])
    c, s = math.cos(0.4), math.sin(0.4)
    rz = np.array([[c, -s, 0], [s, c, 0], [0, 0, 1]])
    c, s = math.cos(0.7), math.sin(0.7)
    rx = np.array([[1, 0, 0], [0, c, -s], [0, s, c]])
    vertices = corners @ (rx @ rz).T + [0.06, -0.03, 0.02]
    return vertices, triangles


def volume_gradient(vertices, triangles):
    """Gradient of the enclosed volume, sum of det(A, B, C) / 6, per vertex."""
    grad = np.zeros(vertices.shape)
    a, b, c = (vertices[triangles[:, i]] for i in range(3))
    np.add.at(grad, triangles[:, 0], np.cross(b, c) / 6)
    np.add.at(grad, triangles[:, 1], np.cross(c, a) / 6)
    np.add.at(grad, triangles[:, 2], np.cross(a, b) / 6)
    return grad


def triangle_geometry(vertices, triangles):
    a, b, c = (vertices[triangles[:, i]] for i in range(3))
    m = np.cross(b - a, c - a)
    area = 0.5 * np.linalg.norm(m, axis=1)
    return m / (2 * area[:, None]), area


def test_volume_gradient_of_box():
    vertices, triangles = rotated_box()
    volume = np.sum(volume_gradient(vertices, triangles) * vertices) / 3
    assert volume == pytest.approx(0.9 * 0.7 * 0.6)


@pytest.mark.parametrize("kernel", ["forward", "backward"])
def test_3d_is_unbiased_against_volume(dtype, kernel):
    # With radius half a cell every sample reaches exactly one cell with weight
    # 1 / cell volume, so the sum over cells of the forward derivative estimates
    # dV / cell volume, and the backward derivative of d_occupancy = 1 estimates
    # grad V / cell volume.
    vertices, triangles = rotated_box()
    d_vertices = vertices + 0.3 * np.random.default_rng(8).normal(size=vertices.shape)
    cell_volume = (2 / N_3D) ** 3
    grad = volume_gradient(vertices, triangles) / cell_volume
    normal, area = triangle_geometry(vertices, triangles)
    total = SAMPLES_3D * CALLS_3D
    shape = (N_3D, N_3D, N_3D)
    args = (vertices.astype(dtype), triangles, np.zeros(shape, dtype))

    if kernel == "forward":
        def run(seed):
            d_occupancy = np.zeros(shape, dtype)
            fn("voxelize_forward_mc", dtype)(*args, d_vertices.astype(dtype), d_occupancy,
                                             SAMPLES_3D, filter_radius=1.0 / N_3D, seed=seed)
            return np.array([d_occupancy.astype(np.float64).sum()])

        exact = np.array([np.sum(grad * d_vertices)])
        speed = np.max(np.abs(np.einsum("kij,kj->ki", d_vertices[triangles], normal)), 1)
        term = speed * area / cell_volume
        squared_ranges = np.array([np.sum((2 * term) ** 2) / total])
        abs_sum = term.sum()
        num_terms = SAMPLES_3D * len(triangles)
    else:
        def run(seed):
            out = np.zeros(vertices.shape, dtype)
            fn("voxelize_backward_mc", dtype)(*args, out, np.ones(shape, dtype), SAMPLES_3D,
                                              filter_radius=1.0 / N_3D, seed=seed)
            return out

        exact = grad
        term = np.abs(normal) * (area / cell_volume)[:, None]
        squared_ranges = np.zeros(vertices.shape)
        abs_sum = np.zeros(vertices.shape)
        for i in range(3):
            np.add.at(squared_ranges, triangles[:, i], (2 * term) ** 2 / total)
            np.add.at(abs_sum, triangles[:, i], term)
        num_terms = 6 * SAMPLES_3D

    estimate = repeat(run, CALLS_3D)
    tol = (np.vectorize(hoeffding)(squared_ranges) + rounding(dtype, num_terms, abs_sum)
           + LOST_TERMS * term.max() / total)
    assert_unbiased(estimate, exact, tol)


# ---- degenerate simplices -------------------------------------------------

def test_degenerate_simplices_are_skipped(dtype):
    # A square loop plus a segment whose ends coincide (vertices 4, 5), and a box
    # plus a triangle with collinear corners (vertices 8 to 10): the outputs stay
    # finite and the degenerate simplices' own vertices get nothing.
    square = [[-0.5, -0.5], [0.5, -0.5], [0.5, 0.5], [-0.5, 0.5], [0.1, 0.2], [0.1, 0.2]]
    segments = np.vstack([loop_segments(4), [[4, 5]]]).astype(np.uint32)
    box, box_triangles = rotated_box()
    line = [[0.125, 0.25, -0.5], [0.375, 0.375, 0.0], [0.625, 0.5, 0.5]]  # exactly collinear
    triangles = np.vstack([box_triangles, [[8, 9, 10]]]).astype(np.uint32)
    for vertices, simplices, shape in ((np.array(square), segments, (6, 6)),
                                       (np.vstack([box, line]), triangles, (5, 5, 5))):
        vertices = vertices.astype(dtype)
        d_vertices = np.ones(vertices.shape, dtype)
        d_occupancy = np.zeros(shape, dtype)
        fn("voxelize_forward_mc", dtype)(vertices, simplices, np.zeros(shape, dtype),
                                         d_vertices, d_occupancy, 8, filter_radius=0.3)
        assert np.all(np.isfinite(d_occupancy))
        gradient = np.zeros(vertices.shape, dtype)
        fn("voxelize_backward_mc", dtype)(vertices, simplices, np.zeros(shape, dtype),
                                          gradient, np.ones(shape, dtype), 8, filter_radius=0.3)
        assert np.all(np.isfinite(gradient))
        own = simplices[-1]
        assert np.all(gradient[own] == 0)
        assert np.any(gradient != 0)


# ---- corners: faces on grid planes, unusable radii -----------------------

def square_loop(lo, hi):
    v = np.array([[lo, lo], [hi, lo], [hi, hi], [lo, hi]], np.float64)
    return v, loop_segments(4)


@pytest.mark.parametrize("dims,n,lo,hi", [
    (2, 8, -0.5, 0.5),    # every side on a grid line
    (2, 4, -1.0, 0.5),    # two sides on the domain's lower edges
    (3, 8, -0.5, 0.5),    # every face on a grid plane
    (3, 4, -0.5, 0.25),
])
def test_faces_on_grid_planes_are_not_lost(dtype, dims, n, lo, hi):
    """With the default radius of half a cell, a boundary sample on a cell face
    lies exactly one radius from both neighbouring centres; the half-open
    support gives it to one of them. The backward derivative of
    d_occupancy = 1 then estimates the gradient of the enclosed measure (over
    the cell measure), as the closed form does, and the forward derivative of a
    uniform growth sums to the boundary's measure."""
    if dims == 2:
        vertices, simplices = square_loop(lo, hi)
    else:
        vertices, simplices = box_mesh(lo, hi)
    shape = (n,) * dims
    radius = 1.0 / n
    v = vertices.astype(dtype)
    d_vertices = np.zeros(v.shape, dtype)
    fn("voxelize_backward_mc", dtype)(v, simplices, np.zeros(shape, dtype), d_vertices,
                                      np.ones(shape, dtype), 256, filter_radius=radius, seed=4)
    exact = np.zeros(v.shape, dtype)
    fn("voxelize_backward_cf", dtype)(v, simplices, np.zeros(shape, dtype), exact,
                                      np.ones(shape, dtype))
    assert np.abs(exact).sum() > 0
    np.testing.assert_allclose(d_vertices, exact, rtol=0.15, atol=0.15 * np.abs(exact).max())

    # Moving every vertex outward from the centre by its offset grows the
    # square or cube uniformly: d(measure) = boundary measure * 1 (per unit
    # speed along the normal), in cells.
    centre = (lo + hi) / 2
    d_occupancy = np.zeros(shape, dtype)
    fn("voxelize_forward_mc", dtype)(v, simplices, np.zeros(shape, dtype),
                                     (v - dtype(centre)) / dtype((hi - lo) / 2), d_occupancy, 64,
                                     filter_radius=radius, seed=5)
    boundary = 2 * dims * (hi - lo) ** (dims - 1)
    cell = (2 / n) ** dims
    assert d_occupancy.astype(np.float64).sum() == pytest.approx(boundary / cell, rel=1e-4)


@pytest.mark.parametrize("kernel", ["voxelize_forward_mc", "voxelize_backward_mc"])
@pytest.mark.parametrize("dims", [2, 3])
def test_radii_without_a_usable_weight_add_nothing(dtype, kernel, dims):
    """A radius of 0 (weight 0 / 0) or one so small that (2r)^d underflows
    (weight infinite, 0 / 0 off the centre) adds nothing, as in the voxelizer,
    instead of NaN."""
    if dims == 2:
        vertices, simplices = square_loop(-0.5, 0.5)
    else:
        vertices, simplices = box_mesh(-0.5, 0.5)
    shape = (8,) * dims
    v = vertices.astype(dtype)
    for radius in (0.0, 1e-30 if np.dtype(dtype) == np.float32 else 1e-200, 5e-324):
        d_vertices = np.full(v.shape, 0.5, dtype)
        d_occupancy = np.full(shape, 0.5, dtype)
        fn(kernel, dtype)(v, simplices, np.zeros(shape, dtype), d_vertices, d_occupancy, 16,
                          filter_radius=radius, seed=1)
        assert np.all(d_vertices == 0.5) and np.all(d_occupancy == 0.5), radius
