"""Monte Carlo voxelization: voxelize_mc_f32 / voxelize_mc_f64 on 2D and 3D grids
(x-last axis order: shape (n_y, n_x) or (n_z, n_y, n_x))."""
import math

import numpy as np
import pytest

import quor_ext
from conftest import fn
from reference import (box_mesh, cell_fractions, loop_segments, random_star_polygon,
                       signed_area)

ALL_FLAGS = [0, 1, 2, 3]  # Empty, Adaptive, Stratified, Adaptive | Stratified


def square(lo, hi):
    """Counter-clockwise square [lo, hi]^2 as vertices and segments."""
    v = np.array([[lo, lo], [hi, lo], [hi, hi], [lo, hi]], np.float64)
    return v, loop_segments(4)


def reverse(simplices):
    return np.ascontiguousarray(simplices[:, ::-1])


def voxelize(dtype, vertices, simplices, grid, num_samples, flags=3, radius=0.25, seed=0):
    """Seeded, so that a statistical failure replays exactly."""
    fn("voxelize_mc", dtype)(vertices.astype(dtype), simplices, grid, num_samples, flags, radius,
                             seed=seed)
    return grid


def rounding(dtype):
    """Allowance per cell for the rounding of the angle sums and of the float
    accumulation of up to a few hundred samples."""
    return 1e-4 if np.dtype(dtype) == np.float32 else 1e-10


# The square [-0.5, 0.5]^2 and the cube [-0.5, 0.5]^3 on 4 cells per axis with
# a radius of half a cell: every cell gets the mean winding number of its own
# samples, 1 (or -1 reversed) in the middle cells and 0 elsewhere.
@pytest.mark.parametrize("dims", [2, 3])
@pytest.mark.parametrize("flags", ALL_FLAGS)
@pytest.mark.parametrize("num_samples", [1, 5, 16])
def test_square_and_cube_are_exact(dtype, dims, flags, num_samples):
    vertices, simplices = square(-0.5, 0.5) if dims == 2 else box_mesh(-0.5, 0.5)
    middle = np.zeros((4,) * dims)
    middle[(slice(1, 3),) * dims] = 1
    for sign, s in [(1, simplices), (-1, reverse(simplices))]:
        grid = voxelize(dtype, vertices, s, np.zeros((4,) * dims, dtype), num_samples, flags)
        np.testing.assert_allclose(grid, sign * middle, rtol=0, atol=rounding(dtype))


@pytest.mark.parametrize("dims", [2, 3])
def test_outputs_are_added_to(dtype, dims):
    vertices, simplices = square(-0.5, 0.5) if dims == 2 else box_mesh(-0.5, 0.5)
    shape = (4,) * dims
    offset = np.random.default_rng(1).uniform(-1, 1, shape).astype(dtype)

    # No samples: nothing is added, not even zero (the values stay bit for bit).
    grid = offset.copy()
    for flags in ALL_FLAGS:
        voxelize(dtype, vertices, simplices, grid, 0, flags)
    np.testing.assert_array_equal(grid, offset)

    # No simplices: every winding number is 0.
    empty = np.zeros((0, dims), dtype)
    voxelize(dtype, empty, np.zeros((0, dims), np.uint32), grid, 4)
    np.testing.assert_array_equal(grid, offset)

    # A second call adds a second estimate on top of the first and the offset.
    voxelize(dtype, vertices, simplices, grid, 3)
    voxelize(dtype, vertices, simplices, grid, 3)
    middle = np.zeros(shape)
    middle[(slice(1, 3),) * dims] = 2
    np.testing.assert_allclose(grid, offset + middle, rtol=0, atol=2 * rounding(dtype))


TAIL = (". For low sample counts, this might lead to voxels without valid samples. "
        "Consider increasing the sample count or the filter radius.")
TRACE_2D = ("[Trace] quor::voxelize_mc_2d(): mesh=[4 vertices, 4 simplices] grid=[3,2] "
            "mc=[{} samples, stratified:{}, adaptive:{}]")
WARN_2D = ("[Warn] quor::voxelize_mc_2d(): The filter radius (0.200000) is smaller than half a "
           "voxel in dimension 0 (0.333333)" + TAIL)
INCREASED = ("[Trace] quor::voxelize_mc_2d(): Increased sample count from 5 to 9 (=3*3) for "
             "stratified sampling.")
WARN_3D = ("[Warn] quor::voxelize_mc_3d(): The filter radius (0.200000) is smaller than half a "
           "voxel in dimension 2 (0.500000)" + TAIL)


# 2D on an occupancy array of shape (2, 3): cells 2/3 wide (half 1/3) and 1 high,
# printed as grid=[3,2]. 3D on (2, 8, 8): only z has half cells (0.5) above 0.2.
@pytest.mark.parametrize("dims, num_samples, flags, radius, level, expected", [
    (2, 5, 3, 0.2, "Trace", [TRACE_2D.format(5, 1, 1), WARN_2D, INCREASED]),
    (2, 5, 3, 0.2, "Warn", [WARN_2D]),
    (2, 5, 1, 0.2, "Trace", [TRACE_2D.format(5, 0, 1), WARN_2D]),
    (2, 16, 2, 0.2, "Trace", [TRACE_2D.format(16, 1, 0)]),
    (2, 0, 2, 0.5, "Trace", [TRACE_2D.format(0, 1, 0)]),
    (2, 5, 3, 0.5, "Info", []),
    (3, 5, 3, 0.2, "Trace", [WARN_3D]),
    (3, 5, 3, 0.2, "Error", []),
    (3, 16, 3, 0.2, "Trace", []),
])
def test_log_lines(dtype, capsys, dims, num_samples, flags, radius, level, expected):
    if dims == 2:
        vertices, simplices = square(-0.5, 0.5)
        grid = np.zeros((2, 3), dtype)
    else:
        vertices, simplices = box_mesh(-0.5, 0.5)
        grid = np.zeros((2, 8, 8), dtype)
    quor_ext.set_log_level(getattr(quor_ext.LogLevel, level))
    capsys.readouterr()
    voxelize(dtype, vertices, simplices, grid, num_samples, flags, radius)
    assert capsys.readouterr().out.splitlines() == expected


def test_default_flags_are_adaptive_and_stratified(capsys):
    vertices, simplices = square(-0.5, 0.5)
    quor_ext.set_log_level(quor_ext.LogLevel.Trace)
    capsys.readouterr()
    quor_ext.voxelize_mc_f64(vertices, simplices, np.zeros((2, 3)), 16, filter_radius=0.5)
    assert capsys.readouterr().out.splitlines() == [TRACE_2D.format(16, 1, 1)]


# ---- agreement with the exact cell fractions --------------------------------
#
# With a radius of half a cell on square cells, a cell's estimate is the mean of
# the winding numbers (0 or 1 for a simple loop) of its own N samples, so it is
# unbiased with variance at most f(1 - f) / N for the exact fraction f; strata
# only lower it, and cells away from the mesh are exact. The bounds below follow
# from that variance by Bernstein's inequality, each failing with probability
# about 1e-9 or less for any seed; the calls are seeded so that a failure
# replays exactly.
#
# One effect lies outside that model: a sample whose position rounds exactly
# onto its cell's upper edge is at distance r from the centre, and the
# half-open support gives it to the neighbouring cell. Per axis and edge this
# happens with probability at most eps / vs, about 1e-6 per sample in float32.
# A moved sample lowers its own cell's estimate by up to 1 / N, so such losses
# get a budget: the number K that a Poisson variable with the expected count
# exceeds with probability below 1e-9 (the neighbour's gain stays within the
# cell bounds). In float32, an unmarked cell of adaptive sampling holds a
# single sample and a loss there costs the whole cell, so float32 is compared
# without `Adaptive`.

FAILURE = 1e-9


def bernstein(variance, bound, failure=FAILURE):
    """A deviation that a sum of independent zero-mean terms, each within
    +-bound, with total variance `variance`, exceeds with probability <= failure."""
    a = bound * math.log(2 / failure) / 3
    return a + math.sqrt(a * a + 2 * variance * math.log(2 / failure))


def loss_budget(num_samples, dims, cell_size, dtype):
    """Lost samples that are exceeded with probability below FAILURE."""
    lam = num_samples * 2 * dims * float(np.finfo(dtype).eps) / cell_size
    k, term = 0, math.exp(-lam)  # term = P(K = k) for K ~ Poisson(lam)
    while True:
        following = term * lam / (k + 1)
        # Past the mode the terms fall at least geometrically, by lam / (k + 2).
        if k + 2 > 2 * lam and following / (1 - lam / (k + 2)) <= FAILURE:
            return k
        k, term = k + 1, following


def assert_agrees(estimate, exact, num_samples, dtype, cell_measure, cell_size):
    """Compare a Monte Carlo grid (N samples per partial cell) with exact fractions."""
    est = estimate.astype(np.float64).ravel()
    f = np.clip(exact.ravel(), 0, 1)
    n = num_samples
    variance = f * (1 - f) / n
    cell_bound = np.array([bernstein(v, 1 / n, FAILURE / f.size) for v in variance])
    tol = cell_bound + rounding(dtype)
    budget = loss_budget(f.size * n, exact.ndim, cell_size, dtype)
    error = est - f

    # Per cell: never above the bound; below it only by the samples of the budget.
    assert np.all(error <= tol), np.max(error - tol)
    excess = np.maximum(0, -error - tol) * n
    assert excess.sum() <= budget, (excess.sum(), budget)

    # Mean absolute difference: E|e| <= sd per cell, plus the fluctuation of the
    # sum of |e| truncated at the cell bounds, plus the lost samples.
    sd = np.sqrt(variance)
    mad_bound = (sd.sum() + bernstein(variance.sum(), cell_bound.max()) + budget / n) / f.size
    mad = np.mean(np.abs(error))
    assert mad <= mad_bound + rounding(dtype), (mad, mad_bound)

    # The total, in cells, against the exact area or volume.
    total_bound = bernstein(variance.sum(), 1 / n) + budget / n + f.size * rounding(dtype)
    assert abs(error.sum()) * cell_measure <= total_bound * cell_measure


def flags_for(dtype):
    return ALL_FLAGS if np.dtype(dtype) == np.float64 else [0, 2]


def test_polygon_matches_exact_fractions(dtype):
    rng = np.random.default_rng(20240611)
    polygon = random_star_polygon(rng, n=12, center=(0.05, -0.1), r_min=0.2, r_max=0.8)
    segments = loop_segments(len(polygon))
    n, num_samples = 32, 256
    vs = 2 / n
    exact = cell_fractions(polygon, n, n).T  # x-first -> x-last
    for flags in flags_for(dtype):
        grid = voxelize(dtype, polygon, segments, np.zeros((n, n), dtype), num_samples, flags,
                        radius=vs / 2)
        assert_agrees(grid, exact, num_samples, dtype, vs * vs, vs)


def test_wider_filter_keeps_the_area(dtype):
    # A radius of one cell spreads each sample over four cells whose weights sum
    # to one, so the total is the same estimate of the area as before.
    rng = np.random.default_rng(7)
    polygon = random_star_polygon(rng, n=9, r_min=0.3, r_max=0.8)
    n, num_samples = 32, 64
    vs = 2 / n
    exact = cell_fractions(polygon, n, n)
    for flags in flags_for(dtype):
        grid = voxelize(dtype, polygon, loop_segments(len(polygon)), np.zeros((n, n), dtype),
                        num_samples, flags, radius=vs)
        variance = np.sum(np.clip(exact, 0, 1) * (1 - np.clip(exact, 0, 1))) / num_samples
        budget = loss_budget(n * n * num_samples, 2, vs, dtype)
        bound = bernstein(variance, 1 / num_samples) + budget / num_samples
        bound += n * n * rounding(dtype)
        assert abs(grid.astype(np.float64).sum() - exact.sum()) <= bound
        assert abs(exact.sum() * vs * vs - signed_area(polygon)) < 1e-9


def test_box_matches_exact_fractions(dtype):
    # An axis-aligned box has exact fractions that are products of overlaps per
    # axis; the box is different along each axis, so the axis order shows.
    lo, hi = np.array([-0.3, -0.8, 0.2]), np.array([0.55, 0.1, 0.9])
    vertices, triangles = box_mesh(lo, hi)
    n, num_samples = 6, 256
    vs = 2 / n
    edges = np.linspace(-1, 1, n + 1)
    overlap = [np.clip(np.minimum(edges[1:], hi[a]) - np.maximum(edges[:-1], lo[a]), 0, None) / vs
               for a in range(3)]
    exact = np.einsum("z,y,x->zyx", overlap[2], overlap[1], overlap[0])
    flags = [0, 1] if np.dtype(dtype) == np.float64 else [0]
    for f in flags:
        grid = voxelize(dtype, vertices, triangles, np.zeros((n, n, n), dtype), num_samples, f,
                        radius=vs / 2)
        assert_agrees(grid, exact, num_samples, dtype, vs ** 3, vs)
