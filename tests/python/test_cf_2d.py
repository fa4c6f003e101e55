"""Closed-form 2D voxelization and its two derivatives (x-first grids)."""
import numpy as np
import pytest

import reference as ref
from conftest import cf_backward as backward
from conftest import cf_forward as forward
from conftest import cf_voxelize as voxelize
from conftest import fn

SQUARE = np.array([[-1, -1], [1, -1], [1, 1], [-1, 1]], np.float64)


def tol(dtype, vertices=None):
    """Absolute tolerance on cell fractions. Points of a piece are interpolated
    between its segment's ends, so rounding grows with the coordinates' size."""
    scale = 1.0 if vertices is None else max(1.0, float(np.max(np.abs(vertices))))
    return (1e-5 if np.dtype(dtype) == np.float32 else 1e-12) * scale


def polygon(vertices):
    """A closed loop over the given vertices (float64) and its segments."""
    v = np.asarray(vertices, np.float64)
    return v, ref.loop_segments(len(v))


def as_stored(vertices, dtype):
    """The vertices as the kernel sees them, back in float64 for the reference."""
    return np.asarray(vertices, dtype).astype(np.float64)


def box(x0, y0, x1, y1):
    return np.array([[x0, y0], [x1, y0], [x1, y1], [x0, y1]], np.float64)


# ---- primal ------------------------------------------------------------------------------

@pytest.mark.parametrize("corners, shape, expected", [
    # Even n_x, odd n_y: spot values of the square of area 1.3034.
    (box(-0.55, -0.62, 0.43, 0.71), (4, 5),
     {(0, 1): 0.1, (1, 0): 0.05, (1, 4): 0.275, (2, 1): 0.86, (1, 1): 1.0, (1, 3): 1.0,
      (3, 0): 0.0, (3, 4): 0.0}),
    # Odd n_y with an edge inside the reference row.
    (box(-0.55, -0.62, 0.43, 0.05), (4, 3), {(1, 1): 0.575, (1, 0): 0.43, (1, 2): 0.0}),
    # Lower and left edges on grid lines.
    (box(-0.5, -0.5, 0.3, 0.3), (4, 4), {(1, 1): 1.0, (1, 2): 0.6, (2, 1): 0.6, (2, 2): 0.36,
                                         (0, 1): 0.0, (1, 0): 0.0}),
    # A single row: every piece takes the branch above the reference row.
    (box(-0.6, -0.2, 0.6, 0.6), (3, 1), {(0, 0): 0.16, (1, 0): 0.4, (2, 0): 0.16}),
], ids=["square_4x5", "odd_rows_4x3", "on_grid_lines_4x4", "single_row_3x1"])
def test_example_values_and_orientation(dtype, corners, shape, expected):
    vertices, segments = polygon(corners)
    grid = voxelize(vertices, segments, shape, dtype)
    for cell, value in expected.items():
        assert grid[cell] == pytest.approx(value, abs=tol(dtype)), cell
    assert grid.min() >= -tol(dtype) and grid.max() <= 1 + tol(dtype)
    cell_area = (2 / shape[0]) * (2 / shape[1])
    assert grid.sum() * cell_area == pytest.approx(ref.signed_area(vertices), abs=100 * tol(dtype))
    # The same loop traversed clockwise negates every cell.
    reverse = voxelize(vertices, segments[:, ::-1].copy(), shape, dtype)
    np.testing.assert_allclose(reverse, -grid, rtol=0, atol=tol(dtype))


@pytest.mark.parametrize("shape", [(1, 1), (2, 3), (7, 5), (16, 16), (9, 40), (64, 64)])
@pytest.mark.parametrize("clockwise", [False, True], ids=["ccw", "cw"])
def test_random_polygons_match_exact_cell_areas(dtype, shape, clockwise):
    rng = np.random.default_rng(sum(shape) + 100 * clockwise)
    for _ in range(4):
        vertices = ref.random_star_polygon(rng, n=int(rng.integers(3, 30)),
                                           center=rng.uniform(-0.2, 0.2, 2))
        if clockwise:
            vertices = vertices[::-1].copy()
        vertices, segments = polygon(vertices)
        grid = voxelize(vertices, segments, shape, dtype)
        exact = ref.cell_fractions(as_stored(vertices, dtype), *shape)
        np.testing.assert_allclose(grid, exact, rtol=0, atol=tol(dtype))


def test_x_is_the_first_axis(dtype):
    # Only x > 0 is covered: on an (8, 4) grid these are the cells 4..7 along axis 0.
    vertices, segments = polygon(box(0, -1, 1, 1))
    grid = voxelize(vertices, segments, (8, 4), dtype)
    expected = np.zeros((8, 4))
    expected[4:] = 1
    np.testing.assert_allclose(grid, expected, rtol=0, atol=tol(dtype))


def test_kernels_add_into_their_outputs(dtype):
    vertices, segments = polygon(box(-0.55, -0.62, 0.43, 0.71))
    shape = (4, 5)
    once = voxelize(vertices, segments, shape, dtype)
    grid = np.full(shape, 0.25, dtype)
    for _ in range(2):
        fn("voxelize_cf", dtype)(vertices.astype(dtype), segments, grid)
    np.testing.assert_allclose(grid, 0.25 + 2 * once, rtol=0, atol=tol(dtype))

    d_vertices = np.tile([[0.3, -0.2]], (4, 1)).astype(dtype)
    d_occupancy = np.full(shape, 0.5, dtype)
    fn("voxelize_forward_cf", dtype)(vertices.astype(dtype), segments, grid, d_vertices,
                                     d_occupancy)
    np.testing.assert_allclose(d_occupancy - 0.5,
                               forward(vertices, segments, shape, d_vertices, dtype),
                               rtol=0, atol=tol(dtype))

    gradient = np.full((4, 2), -1.0, dtype)
    fn("voxelize_backward_cf", dtype)(vertices.astype(dtype), segments, grid, gradient, grid)
    np.testing.assert_allclose(gradient + 1, backward(vertices, segments, shape, grid, dtype),
                               rtol=0, atol=100 * tol(dtype))


def test_degenerate_segments(dtype):
    shape = (4, 4)
    vertices = np.array([[0.1, 0.2], [0.1 + 5e-13, 0.2], [0.3, -0.4], [0.3, 0.4]])
    short, vertical = np.array([[0, 1]], np.uint32), np.array([[2, 3]], np.uint32)
    d_vertices = np.ones((4, 2))
    # A segment shorter than 1e-12 adds nothing anywhere.
    assert not voxelize(vertices, short, shape, dtype).any()
    assert not forward(vertices, short, shape, d_vertices, dtype).any()
    assert not backward(vertices, short, shape, np.ones(shape), dtype).any()
    # A vertical segment bounds no area, but its motion changes the area.
    assert not voxelize(vertices, vertical, shape, dtype).any()
    moved = forward(vertices, vertical, shape, d_vertices, dtype)
    # Normal (1, 0), unit normal speed, 0.4 of the segment in each of two cells of area 0.25.
    np.testing.assert_allclose(moved[2, 1:3], [1.6, 1.6], rtol=0, atol=tol(dtype))
    assert np.count_nonzero(moved) == 2


def test_an_edge_almost_on_a_grid_line_keeps_its_cell():
    """An edge that crosses a grid line by less than 1e-12 is not dropped: the
    rest of it stays in the cell it is in, so no column loses its area."""
    vertices = np.array([[-0.5, -0.5], [0.5, -0.5], [0.5, 0.5 + 3e-13], [-0.5, 0.5 - 1e-13]])
    segments = ref.loop_segments(4)
    grid = voxelize(vertices, segments, (4, 4), np.float64)
    np.testing.assert_allclose(grid, ref.cell_fractions(vertices, 4, 4), rtol=0, atol=1e-12)


def test_boxes_with_edges_on_grid_lines(dtype):
    """Edges lying exactly on grid lines: interpolated coordinates drift to
    either side of the line by rounding, and no edge may be lost to it."""
    rng = np.random.default_rng(7)
    for _ in range(200):
        n_x, n_y = (int(k) for k in rng.integers(1, 12, 2))
        i0, i1 = np.sort(rng.choice(n_x + 1, 2, replace=False))
        j0, j1 = np.sort(rng.choice(n_y + 1, 2, replace=False))
        x0, x1 = i0 * (2 / n_x) - 1, i1 * (2 / n_x) - 1
        y0, y1 = j0 * (2 / n_y) - 1, j1 * (2 / n_y) - 1
        vertices, segments = polygon(np.array([[x0, y0], [x1, y0], [x1, y1], [x0, y1]]))
        grid = voxelize(vertices, segments, (n_x, n_y), dtype)
        exact = ref.cell_fractions(as_stored(vertices, dtype), n_x, n_y)
        np.testing.assert_allclose(grid, exact, rtol=0, atol=tol(dtype), err_msg=str((n_x, n_y)))


# ---- derivatives ---------------------------------------------------------------------------

def test_forward_example_moves_the_right_edge(dtype):
    vertices, segments = polygon(box(-0.4, -0.9, 0.25, 0.9))
    d_vertices = np.array([[0, 0], [1, 0], [1, 0], [0, 0]])
    d_occupancy = forward(vertices, segments, (4, 4), d_vertices, dtype)
    expected = np.zeros((4, 4))
    expected[2] = [1.6, 2, 2, 1.6]
    np.testing.assert_allclose(d_occupancy, expected, rtol=0, atol=tol(dtype))


def test_backward_example_on_two_cells(dtype):
    vertices, segments = polygon(box(-0.4, -0.9, 0.25, 0.9))
    d_occupancy = np.zeros((4, 4))
    d_occupancy[2, 1] = d_occupancy[2, 2] = 1
    d_vertices = backward(vertices, segments, (4, 4), d_occupancy, dtype)
    np.testing.assert_allclose(d_vertices, [[0, 0], [2, 0], [2, 0], [0, 0]], rtol=0,
                               atol=tol(dtype))


def test_motion_along_a_segment_changes_nothing(dtype):
    vertices, segments = polygon(box(-0.4, -0.9, 0.25, 0.9))
    # Both ends of the bottom edge slide along it; its normal velocity is zero.
    d_vertices = np.array([[1.0, 0], [1.0, 0], [0, 0], [0, 0]])
    d_occupancy = forward(vertices, segments[:1], (4, 4), d_vertices, dtype)
    assert not d_occupancy.any()


def random_polygon_cases(seed, count, r_max=0.8):
    """Random star polygons (some reaching out of the square when r_max > 1)."""
    rng = np.random.default_rng(seed)
    shapes = [(1, 1), (3, 5), (8, 8), (13, 6), (32, 32)]
    for k in range(count):
        vertices = ref.random_star_polygon(rng, n=int(rng.integers(3, 16)),
                                           center=rng.uniform(-0.2, 0.2, 2), r_max=r_max)
        yield vertices, ref.loop_segments(len(vertices)), shapes[k % len(shapes)], rng


@pytest.mark.parametrize("r_max", [0.8, 1.8], ids=["inside", "sticking_out"])
def test_backward_is_the_transpose_of_forward(dtype, r_max):
    rtol = 1e-5 if np.dtype(dtype) == np.float32 else 1e-12
    for vertices, segments, shape, rng in random_polygon_cases(7, 10, r_max):
        d_vertices = rng.standard_normal(vertices.shape).astype(dtype)
        d_occupancy = rng.standard_normal(shape).astype(dtype)
        tangent = forward(vertices, segments, shape, d_vertices, dtype)
        adjoint = backward(vertices, segments, shape, d_occupancy, dtype)
        lhs = np.sum(tangent.astype(np.float64) * d_occupancy)
        rhs = np.sum(d_vertices.astype(np.float64) * adjoint)
        scale = np.sum(np.abs(tangent * d_occupancy))
        assert abs(lhs - rhs) <= rtol * scale, (lhs, rhs)


@pytest.mark.parametrize("r_max", [0.8, 1.8], ids=["inside", "sticking_out"])
def test_forward_matches_central_differences(r_max):
    """Random polygons have no vertex or edge on a grid line or on the square's edge,
    where the covered fractions are differentiable; they are piecewise quadratic in
    the vertices, so a small central difference is exact up to rounding."""
    h = 1e-6
    for vertices, segments, shape, rng in random_polygon_cases(11, 10, r_max):
        direction = rng.standard_normal(vertices.shape)
        plus = voxelize(vertices + h * direction, segments, shape, np.float64)
        minus = voxelize(vertices - h * direction, segments, shape, np.float64)
        tangent = forward(vertices, segments, shape, direction, np.float64)
        np.testing.assert_allclose(tangent, (plus - minus) / (2 * h), rtol=0, atol=1e-6)


# ---- the edges of the square ---------------------------------------------------------------

@pytest.mark.parametrize("shape", [(1, 1), (2, 2), (3, 3), (4, 4), (5, 2), (1, 7), (41, 49)])
def test_the_square_itself_fills_every_cell(dtype, shape):
    # 41 and 49 are extents where n * (2 / n) - 1 rounds below 1 (float and double).
    vertices, segments = polygon(SQUARE)
    grid = voxelize(vertices, segments, shape, dtype)
    np.testing.assert_allclose(grid, np.ones(shape), rtol=0, atol=tol(dtype))


@pytest.mark.parametrize("shape", [(1, 1), (4, 4), (5, 3), (16, 9), (41, 49)])
def test_shapes_beyond_the_square_give_clipped_fractions(dtype, shape):
    rng = np.random.default_rng(shape[0] * 100 + shape[1])
    for k in range(4):
        # Vertices well outside on every side, and edges through the corners.
        vertices = ref.random_star_polygon(rng, n=int(rng.integers(5, 20)), r_min=0.5, r_max=2.5)
        if k == 0:
            vertices = np.array([[-3, -1.5], [2, -4], [1.5, 0.2], [3, 3], [0.1, 1.6], [-2, 2.5]])
        vertices, segments = polygon(vertices)
        grid = voxelize(vertices, segments, shape, dtype)
        exact = ref.cell_fractions(as_stored(vertices, dtype), *shape)
        atol = tol(dtype, vertices)
        np.testing.assert_allclose(grid, exact, rtol=0, atol=atol)
        assert grid.min() >= -atol and grid.max() <= 1 + atol

        # The same polygon clipped to the square beforehand gives the same grid.
        clipped = as_stored(vertices, dtype)
        for axis in (0, 1):
            clipped = ref.clip_polygon(clipped, axis, -1.0, False)
            clipped = ref.clip_polygon(clipped, axis, 1.0, True)
        clipped, clipped_segments = polygon(clipped)
        np.testing.assert_allclose(voxelize(clipped, clipped_segments, shape, dtype), grid,
                                   rtol=0, atol=atol)


@pytest.mark.parametrize("shape", [(1, 1), (4, 3), (7, 10)])
@pytest.mark.parametrize("side", range(4), ids=["bottom", "right", "top", "left"])
def test_edges_on_the_square_count_in_the_cells_beside_them(shape, side):
    """Moving one edge of the square [-1, 1]^2 inward: the forward result is the
    one-sided difference of the primal, in the row or column along that edge,
    and backward agrees with it."""
    vertices, segments = polygon(SQUARE)
    inward = np.array([[0, 1], [-1, 0], [0, -1], [1, 0]], np.float64)[side]
    direction = np.zeros((4, 2))
    direction[[side, (side + 1) % 4]] = inward
    h = 1e-7
    base = voxelize(vertices, segments, shape, np.float64)
    moved = voxelize(vertices + h * direction, segments, shape, np.float64)
    tangent = forward(vertices, segments, shape, direction, np.float64)
    np.testing.assert_allclose(tangent, (moved - base) / h, rtol=0, atol=1e-6)
    edge_cells = [np.s_[:, 0], np.s_[-1, :], np.s_[:, -1], np.s_[0, :]][side]
    assert np.all(tangent[edge_cells] < 0)
    d_occupancy = np.random.default_rng(side).standard_normal(shape)
    adjoint = backward(vertices, segments, shape, d_occupancy, np.float64)
    assert np.sum(adjoint * direction) == pytest.approx(np.sum(tangent * d_occupancy), rel=1e-12)


# ---- hostile coordinates --------------------------------------------------------------------

@pytest.mark.parametrize("bad", [np.nan, np.inf, -np.inf, 1e30, -1e30])
def test_non_finite_or_huge_coordinates_stay_inside_the_outputs(dtype, bad):
    """Values are then undefined, but the calls return and write nowhere but their
    outputs: guard rows around the outputs keep their contents."""
    shape = (6, 5)
    rng = np.random.default_rng(3)
    vertices = np.concatenate([ref.random_star_polygon(rng, n=6), rng.uniform(-1, 1, (6, 2))])
    vertices[6:, 0] = bad
    vertices[8:, 1] = bad
    vertices[10:, :] = [[bad, 0.5], [0.5, -bad]]
    segments = np.array([[i, j] for i in range(12) for j in range(12) if i != j], np.uint32)
    vertices = vertices.astype(dtype)
    n = len(vertices)

    def guarded(rows, cols):
        """A C-contiguous view of rows of a larger array, and a check of its guard rows."""
        store = np.full((rows + 2, cols), 7.0, dtype)
        return store[1:-1], lambda: np.all(store[[0, -1]] == 7.0)

    occupancy, occupancy_intact = guarded(*shape)
    fn("voxelize_cf", dtype)(vertices, segments, occupancy)
    assert occupancy_intact()

    d_occupancy, d_occupancy_intact = guarded(*shape)
    fn("voxelize_forward_cf", dtype)(vertices, segments, occupancy, np.ones((n, 2), dtype),
                                     d_occupancy)
    assert d_occupancy_intact()

    d_vertices, d_vertices_intact = guarded(n, 2)
    fn("voxelize_backward_cf", dtype)(vertices, segments, occupancy, d_vertices,
                                      np.ones(shape, dtype))
    assert d_vertices_intact()


# ---- far vertices -------------------------------------------------------------------------

def far_polygon(kind, far):
    """A convex counter-clockwise polygon with a part inside the square and one
    or two vertices `far` away in a direction given by `kind`. The near
    vertices and edges keep off the grid lines (the fractions are smooth)."""
    near = [(-0.43, -0.47), (0.53, -0.42)]
    tail = [(-0.46, 0.58)]
    spikes = {"right": [(far, far / 2)], "up": [(0.37, far)],
              "two": [(far, far / 3), (far / 3, far)]}.get(kind)
    if kind == "down-right":  # keep the loop convex and counter-clockwise
        return polygon([(-0.43, -0.47), (far, -far / 3), (0.52, 0.49), (-0.46, 0.58)])
    return polygon(near + spikes + tail)


def huge(dtype):
    return 3e38 if np.dtype(dtype) == np.float32 else 1e300


@pytest.mark.parametrize("kind", ["right", "up", "down-right", "two"])
@pytest.mark.parametrize("magnitude", [1e3, 1e6, 1e9, 1e15, 1e30, "huge"])
def test_far_vertices_give_the_clipped_fractions(dtype, kind, magnitude):
    """A vertex far outside the square costs no more precision than the part
    inside: every cell is the fraction of (polygon ∩ square), right to rounding
    of that part's size, whatever the distance (no NaN, nothing above 1)."""
    far = huge(dtype) if magnitude == "huge" else magnitude
    vertices, segments = far_polygon(kind, far)
    shape = (8, 6)
    got = voxelize(vertices, segments, shape, dtype)
    exact = ref.cell_fractions(as_stored(vertices, dtype), *shape, exact=True)
    np.testing.assert_allclose(got, exact, rtol=0, atol=8 * tol(dtype))
    assert np.all(got >= -tol(dtype)) and np.all(got <= 1 + tol(dtype))


@pytest.mark.parametrize("kind", ["right", "up", "two"])
@pytest.mark.parametrize("magnitude", [1e6, 1e15, 1e300])
def test_far_vertices_keep_the_derivatives(kind, magnitude):
    """Moving the near vertices of a polygon with far vertices: the tangent
    matches central differences of the exact fractions, and the backward
    derivative is its transpose."""
    vertices, segments = far_polygon(kind, magnitude)
    shape = (8, 6)
    direction = np.zeros_like(vertices)
    direction[[0, 1, -1]] = np.random.default_rng(4).normal(size=(3, 2))
    eps = 1e-6
    exact = (ref.cell_fractions(vertices + eps * direction, *shape, exact=True)
             - ref.cell_fractions(vertices - eps * direction, *shape, exact=True)) / (2 * eps)
    tangent = forward(vertices, segments, shape, direction, np.float64)
    np.testing.assert_allclose(tangent, exact, rtol=0, atol=1e-6)
    d_occupancy = np.random.default_rng(5).normal(size=shape)
    adjoint = backward(vertices, segments, shape, d_occupancy, np.float64)
    assert np.all(np.isfinite(adjoint))
    assert np.sum(adjoint * direction) == pytest.approx(np.sum(tangent * d_occupancy), rel=1e-9)
