"""The quor package's NumPy API: one axis order for both methods, derivatives,
defaults, argument checks, and the type stub of quor_ext."""
import ast
import importlib.metadata
import pathlib
import subprocess
import sys

import numpy as np
import pytest

import quor
import quor_ext
from reference import loop_segments, random_star_polygon

ROOT = pathlib.Path(__file__).resolve().parents[2]

# Shapes whose boundaries stay at least a tenth of a cell away from the grid
# lines of a 16-cell (2D) or 8-cell (3D) axis, and that are not symmetric under
# any exchange of axes.
L_SHAPE = np.array([[-0.71, -0.83], [0.9, -0.83], [0.9, -0.21], [0.07, -0.21],
                    [0.07, 0.6], [-0.71, 0.6]])
BOX_3D = quor.box([-0.31, -0.81, -0.56], [0.93, 0.07, 0.36])


def shape_and_mesh(dim):
    if dim == 2:
        return (16, 16), L_SHAPE, loop_segments(len(L_SHAPE))
    return (8, 8, 8), BOX_3D[0], BOX_3D[1]


def tol(dtype):
    return 1e-5 if np.dtype(dtype) == np.float32 else 1e-12


@pytest.mark.parametrize("dim", [2, 3])
def test_methods_agree_in_one_axis_order(dim, dtype):
    """Closed form and Monte Carlo give the same orientation. With square cells
    and the default radius every cell holds the mean of its own samples, so a
    cell wholly inside or outside is exact; cut cells agree in total within
    many standard errors (each sample's variance is at most 1/4)."""
    shape, vertices, simplices = shape_and_mesh(dim)
    vertices = vertices.astype(dtype)
    samples = 64
    cf = quor.voxelize(vertices, simplices, shape, "cf")
    mc = quor.voxelize(vertices, simplices, shape, "mc", samples_per_voxel=samples, seed=11)
    for grid in (cf, mc):
        assert grid.shape == shape and grid.dtype == dtype and grid.flags.c_contiguous

    inside, outside = cf > 1 - 1e-4, cf < 1e-4
    cut = ~(inside | outside)
    assert inside.any() and outside.any() and cut.any()
    # Winding numbers are sums of angles: exact up to rounding.
    np.testing.assert_allclose(mc[inside], 1, atol=1e-4)
    np.testing.assert_allclose(mc[outside], 0, atol=1e-4)
    bound = 6 * np.sqrt(cut.sum() / (4 * samples))
    assert abs(float(np.sum(mc[cut] - cf[cut]))) < bound

    # The enclosed measure from the grid is exact for the closed form.
    cell = np.prod([2 / n for n in shape])
    assert cf.sum() * cell == pytest.approx(quor.volume(vertices, simplices), rel=tol(dtype) * 10)


def box_fractions(lo, hi, shape):
    """Exact cell fractions of the box [lo, hi] (x, y[, z]) on a grid of `shape`
    in x-last order: the outer product of the covered fraction per axis."""
    per_axis = []
    for low, high, n in zip(lo, hi, shape[::-1]):
        edges = np.linspace(-1, 1, n + 1)
        covered = np.clip(np.minimum(edges[1:], high) - np.maximum(edges[:-1], low), 0, None)
        per_axis.append(covered / (2 / n))
    grid = per_axis[-1]
    for coverage in per_axis[-2::-1]:
        grid = np.multiply.outer(grid, coverage)
    return grid


# Boxes on grids with different counts per axis: the first array axis is y
# (2D) or z (3D), the last x, and index 0 lies at -1.
@pytest.mark.parametrize("shape,lo,hi", [
    ((4, 8), (0.0, -0.9), (0.9, 0.9)),
    ((4, 8), (-0.9, 0.0), (0.9, 0.9)),
    ((5, 3), (-0.37, -0.81), (0.52, 0.12)),
    ((2, 4, 8), (0.0, -0.9, -0.9), (0.9, 0.9, 0.9)),
    ((2, 4, 8), (-0.9, -0.9, 0.0), (0.9, 0.9, 0.9)),
    ((3, 5, 4), (-0.37, -0.81, 0.05), (0.52, 0.12, 0.74)),
    # More x cells than the slabs in which the closed-form grid is reordered.
    ((5, 19), (-0.83, -0.5), (0.44, 0.3)),
    ((3, 4, 21), (-0.61, -0.27, -0.5), (0.78, 0.55, 0.45)),
])
def test_closed_form_grid_is_x_last(shape, lo, hi, dtype):
    vertices, simplices = quor.box(lo, hi)
    grid = quor.voxelize(vertices.astype(dtype), simplices, shape)
    np.testing.assert_allclose(grid, box_fractions(lo, hi, shape), atol=tol(dtype) * 10)
    # A fresh grid each call: nothing accumulates.
    np.testing.assert_array_equal(quor.voxelize(vertices.astype(dtype), simplices, shape), grid)


def mesh_for_derivatives(dim, rng):
    if dim == 2:
        polygon = random_star_polygon(rng, n=9, center=(0.1, -0.05))
        return (12, 10), polygon, loop_segments(len(polygon))
    vertices, triangles = quor.box([-0.5, -0.4, -0.3], [0.45, 0.55, 0.35])
    return (5, 6, 7), vertices + rng.uniform(-0.08, 0.08, vertices.shape), triangles


@pytest.mark.parametrize("dim", [2, 3])
def test_closed_form_jvp_vjp_match_finite_differences_and_each_other(dim, dtype):
    """jvp against central differences of voxelize (float64), and vjp as its
    transpose; grids on non-square shapes so that any axis mix-up shows."""
    rng = np.random.default_rng(7 + dim)
    shape, vertices, simplices = mesh_for_derivatives(dim, rng)
    direction = rng.normal(size=vertices.shape)
    h = 1e-6
    fd = (quor.voxelize(vertices + h * direction, simplices, shape)
          - quor.voxelize(vertices - h * direction, simplices, shape)) / (2 * h)
    assert np.abs(fd).max() > 0.1

    v, d = vertices.astype(dtype), direction.astype(dtype)
    tangent = quor.jvp(v, simplices, shape, d)
    assert tangent.shape == shape and tangent.dtype == dtype
    atol = 2e-3 if np.dtype(dtype) == np.float32 else 1e-5
    np.testing.assert_allclose(tangent, fd, atol=atol)

    g = rng.normal(size=shape)
    gradient = quor.vjp(v, simplices, shape, g.astype(dtype))
    assert gradient.shape == vertices.shape and gradient.dtype == dtype
    lhs = float(np.sum(gradient.astype(np.float64) * d))
    rhs = float(np.sum(g * tangent))
    scale = np.linalg.norm(g) * np.linalg.norm(tangent)
    assert abs(lhs - rhs) <= (1e-5 if np.dtype(dtype) == np.float32 else 1e-12) * scale


@pytest.mark.parametrize("dim", [2, 3])
def test_monte_carlo_derivatives_estimate_the_closed_form(dim, dtype):
    """With square cells and the default radius the Monte Carlo derivatives
    estimate the closed-form ones. Projected onto fixed directions, the mean of
    independent calls lies within 6 standard errors (estimated from the calls)."""
    rng = np.random.default_rng(3)
    if dim == 2:
        polygon = random_star_polygon(rng, n=7, center=(0.05, 0.1))
        shape, vertices, simplices = (8, 8), polygon, loop_segments(len(polygon))
    else:
        shape, (vertices, simplices) = (6, 6, 6), quor.box([-0.5, -0.3, -0.6], [0.55, 0.4, 0.3])
    v = vertices.astype(dtype)
    direction = rng.normal(size=vertices.shape).astype(dtype)
    g = rng.normal(size=shape).astype(dtype)
    exact = float(np.sum(g * quor.jvp(v, simplices, shape, direction)))
    exact_back = float(np.sum(quor.vjp(v, simplices, shape, g) * direction))

    calls = 40
    forward = [np.sum(g * quor.jvp(v, simplices, shape, direction, "mc",
                                   samples_per_simplex=32, seed=seed), dtype=np.float64)
               for seed in range(calls)]
    backward = [np.sum(quor.vjp(v, simplices, shape, g, "mc", samples_per_simplex=32,
                                seed=calls + seed) * direction, dtype=np.float64)
                for seed in range(calls)]
    for estimates, want in ((forward, exact), (backward, exact_back)):
        estimates = np.asarray(estimates)
        standard_error = estimates.std(ddof=1) / np.sqrt(calls)
        slack = 1e-4 * abs(want) + (1e-4 if np.dtype(dtype) == np.float32 else 1e-10)
        assert abs(estimates.mean() - want) < 6 * standard_error + slack


@pytest.mark.parametrize("shape", [(5, 7), (7, 5), (3, 6, 9), (9, 3, 6)])
def test_default_filter_radius_is_half_the_largest_cell(shape, dtype, capfd):
    """The default is never below half a cell on any axis, so the voxelizer's
    small-radius warning (checked for fewer than 16 samples) stays silent even
    after rounding to float32."""
    radius = quor.default_filter_radius(shape, dtype)
    assert radius == pytest.approx(1 / min(shape), rel=1e-6)
    vertices, simplices = quor.box(np.full(len(shape), -0.5), np.full(len(shape), 0.6))
    quor.voxelize(vertices.astype(dtype), simplices, shape, "mc", samples_per_voxel=4)
    assert "filter radius" not in capfd.readouterr().out
    # A smaller radius does warn: the warning is live.
    quor.voxelize(vertices.astype(dtype), simplices, shape, "mc", samples_per_voxel=4,
                  filter_radius=radius / 2)
    assert "filter radius" in capfd.readouterr().out


def test_vertex_dtypes():
    vertices, segments = quor.box([-0.5, -0.5], [0.5, 0.5])
    assert quor.voxelize(vertices.astype(np.float32), segments, 4).dtype == np.float32
    as_ints = quor.voxelize(np.array([[-1, -1], [0, -1], [0, 0], [-1, 0]]), segments, 4)
    assert as_ints.dtype == np.float64
    np.testing.assert_allclose(as_ints, box_fractions((-1, -1), (0, 0), (4, 4)), atol=1e-12)
    with pytest.raises(ValueError, match="real numbers"):
        quor.voxelize(vertices.astype(complex), segments, 4)


V2, S2 = quor.box([-0.5, -0.5], [0.5, 0.5])
V3, S3 = quor.box([-0.5, -0.5, -0.5], [0.5, 0.5, 0.5])


@pytest.mark.parametrize("call,message", [
    (lambda: quor.voxelize(V2[:, 0], S2, 4), r"vertices must have shape \(n, 2\) or \(n, 3\)"),
    (lambda: quor.voxelize(np.zeros((4, 4)), S2, 4), r"vertices must have shape"),
    (lambda: quor.voxelize(V2, S3, 4), r"simplices must have shape \(m, 2\) for 2D"),
    (lambda: quor.voxelize(V3, S2, 4), r"simplices must have shape \(m, 3\) for 3D"),
    (lambda: quor.voxelize(V2, S2 + 4, 4), r"refer to vertex 7 but there are only 4"),
    (lambda: quor.voxelize(V2, S2.astype(np.int64) - 1, 4), r"non-negative"),
    (lambda: quor.voxelize(V2, S2.astype(float), 4), r"integer vertex indices"),
    (lambda: quor.voxelize(V2, S2, (4, 4, 4)), r"shape must have 2 entries for 2D"),
    (lambda: quor.voxelize(V3, S3, (4, 4)), r"shape must have 3 entries for 3D"),
    (lambda: quor.voxelize(V2, S2, (4, 0)), r"positive integers"),
    (lambda: quor.voxelize(V2, S2, (4, 2.5)), r"positive integers"),
    (lambda: quor.voxelize(V2, S2, "4"), r"shape must"),
    (lambda: quor.voxelize(V2, S2, (2**17, 2**17)), r"too many cells"),
    (lambda: quor.voxelize(V2, S2, 4, "exact"), r"method must be 'cf' or 'mc'"),
    (lambda: quor.voxelize(np.where(V2 > 0, np.nan, V2), S2, 4), r"finite"),
    (lambda: quor.voxelize(V2, S2, 4, "mc", samples_per_voxel=0), r"samples_per_voxel"),
    (lambda: quor.voxelize(V2, S2, 4, "mc", flags=256), r"flags must be in \[0, 255\]"),
    (lambda: quor.voxelize(V2, S2, 4, "mc", filter_radius=0.0), r"filter_radius must be pos"),
    (lambda: quor.voxelize(V2, S2, 4, "mc", filter_radius=np.inf), r"filter_radius must be pos"),
    (lambda: quor.jvp(V2, S2, 4, V2[:3]), r"d_vertices must have the shape of vertices"),
    (lambda: quor.jvp(V2, S2, 4, V2, "mc", samples_per_simplex=-1), r"samples_per_simplex"),
    (lambda: quor.vjp(V2, S2, (4, 5), np.ones((5, 4))), r"d_occupancy must have the grid's"),
    (lambda: quor.vjp(V2, S2, 4, np.full((4, 4), np.nan)), r"d_occupancy must be finite"),
    # Finite in float64, infinite in the float32 the kernel computes in.
    (lambda: quor.vjp(V2.astype(np.float32), S2, 4, np.full((4, 4), 1e39)),
     r"d_occupancy must be finite"),
    (lambda: quor.jvp(V2, S2, 4, np.where(V2 > 0, np.nan, V2)), r"^d_vertices must be finite"),
    (lambda: quor.jvp(V2, S2, 4, V2 + 1j), r"^d_vertices must hold real numbers"),
    (lambda: quor.jvp(V2.astype(np.float32), S2, 4, V2 * 1e39), r"^d_vertices must be finite"),
    (lambda: quor.voxelize(V2.astype(np.float32), S2, 4, "mc", filter_radius=1e-30),
     r"too small for float32: .* the smallest usable radius is 2\.71050\d*e-20"),
    (lambda: quor.vjp(V3, S3, 4, np.ones((4, 4, 4)), "mc", filter_radius=1e-200),
     r"too small for float64: .* the smallest usable radius is 8\.8592\d*e-104"),
    (lambda: quor.voxelize(V2.astype(np.float32), S2, 4, "mc", filter_radius=1e30),
     r"too large for float32"),
    (lambda: quor.voxelize(V2, S2, 4, "mc", samples_per_voxel=65535**2 + 1),
     r"too large for stratified sampling"),
    (lambda: quor.voxelize(V2, S2, 4, "mc", seed=-1), r"seed must be in \[0, "),
    (lambda: quor.voxelize(V2, S2, 4, "mc", seed=1.5), r"seed must be an integer"),
], ids=lambda x: x if isinstance(x, str) else "")
def test_malformed_input_raises_value_error_before_the_module(call, message):
    with pytest.raises(ValueError, match=message):
        call()


def test_sampling_flags_are_the_module_flags():
    assert quor.SamplingFlags is quor_ext.SamplingFlags
    assert quor.DEFAULT_SAMPLING_FLAGS == 3
    vertices, segments = quor.box([-0.55, -0.3], [0.4, 0.65])
    exact = quor.voxelize(vertices, segments, 8)
    for flags in (0, quor.SamplingFlags.Stratified, quor.SamplingFlags.Adaptive):
        grid = quor.voxelize(vertices, segments, 8, "mc", flags=flags, samples_per_voxel=64)
        # Cells far from the boundary are exact whatever the placement.
        np.testing.assert_allclose(grid[exact > 1 - 1e-9], 1, atol=1e-9)
        np.testing.assert_allclose(grid[exact < 1e-9], 0, atol=1e-9)


def test_generated_stub_of_quor_ext_is_valid_python(tmp_path):
    """The stub generator with the project's patterns: the Monte Carlo
    functions, whose filter_radius follows a defaulted parameter, are bound as
    two overloads, and the result parses with every keyword they take."""
    patterns = ROOT / "cmake" / "quor_ext_stub.patterns"
    module_dir = pathlib.Path(quor_ext.__file__).parent
    stub = tmp_path / "quor_ext.pyi"
    subprocess.run([sys.executable, "-m", "nanobind.stubgen", "-q", "-m", "quor_ext",
                    "-i", str(module_dir), "-p", str(patterns), "-o", str(stub)], check=True)
    tree = ast.parse(stub.read_text())
    functions = {}
    for node in tree.body:
        if isinstance(node, ast.FunctionDef):
            functions.setdefault(node.name, []).append(node)
    public = {name for name in dir(quor_ext) if not name.startswith("_")} | {"__version__"}
    declared = set(functions) | {node.name for node in tree.body if isinstance(node, ast.ClassDef)}
    declared |= {node.target.id for node in tree.body if isinstance(node, ast.AnnAssign)}
    assert public <= declared
    for op in ("mc", "forward_mc", "backward_mc"):
        for suffix in ("f32", "f64"):
            overloads = functions[f"voxelize_{op}_{suffix}"]
            assert len(overloads) == 2
            every_arg, keyword = (o.args for o in overloads)
            assert [a.arg for a in every_arg.args][-2:] == ["sampling_flags", "filter_radius"]
            after_seed = ["winding_tolerance", "progress"] if op == "mc" else ["progress"]
            assert [a.arg for a in every_arg.kwonlyargs] == ["seed"] + after_seed
            assert [a.arg for a in keyword.kwonlyargs] == ["filter_radius", "seed"] + after_seed
            assert "float" + suffix[1:] in ast.unparse(every_arg.args[0].annotation)


# Boxes in a mesh's own units, far from [-1, 1] and of unequal sides.
MESH_UNITS = {2: quor.box([12.0, -40.0], [15.5, -38.0]),
              3: quor.box([12.0, -40.0, 300.0], [15.5, -38.0, 302.5])}


@pytest.mark.parametrize("dim", [2, 3])
def test_bounds_from_normalize_give_the_grid_of_the_normalized_mesh(dim, dtype):
    vertices, simplices = MESH_UNITS[dim]
    shape = (6, 9) if dim == 2 else (5, 6, 7)
    normalized, scale, offset = quor.normalize(vertices.astype(dtype), margin=0.1,
                                               return_transform=True)
    assert normalized.dtype == dtype and isinstance(scale, float)
    assert offset.shape == (dim,) and offset.dtype == np.float64
    np.testing.assert_allclose(normalized * scale + offset, vertices, rtol=tol(dtype))
    # The default return is the vertices alone, as before.
    np.testing.assert_array_equal(quor.normalize(vertices.astype(dtype), margin=0.1), normalized)

    expected = quor.voxelize(normalized, simplices, shape)
    bounds = (offset - scale, offset + scale)
    in_units = quor.voxelize(vertices.astype(dtype), simplices, shape, bounds=bounds)
    assert in_units.dtype == dtype
    np.testing.assert_allclose(in_units, expected, atol=tol(dtype) * 100)
    cell = np.prod((bounds[1] - bounds[0]) / shape[::-1])
    assert in_units.sum() * cell == pytest.approx(quor.volume(vertices, simplices),
                                                  rel=tol(dtype) * 100)


@pytest.mark.parametrize("dim", [2, 3])
def test_cell_centers_are_where_voxelize_puts_the_cells(dim):
    """A box whose faces lie on grid lines of a grid with per-axis bounds fills
    exactly the cells whose centres lie inside it."""
    shape = (3, 5) if dim == 2 else (3, 5, 4)
    lo = np.array([10.0, -4.0, 100.0][:dim])
    hi = np.array([14.0, 1.0, 106.0][:dim])
    bounds = (lo, hi)
    centers = quor.cell_centers(shape, bounds)
    assert centers.shape == shape + (dim,) and centers.dtype == np.float64
    step = (hi - lo) / np.array(shape[::-1])  # cell size along x, y[, z]
    corner = (0,) * dim
    np.testing.assert_allclose(centers[corner], lo + step / 2)
    np.testing.assert_allclose(centers.max(axis=tuple(range(dim))), hi - step / 2)
    # x runs along the last array axis only, y along the one before.
    x, y = centers[..., 0], centers[..., 1]
    assert np.ptp(x, axis=-1).min() > 0 and np.ptp(x, axis=0).max() == 0
    assert np.ptp(y, axis=-2).min() > 0 and np.ptp(y, axis=-1).max() == 0

    box_lo, box_hi = lo + step * [1, 2, 1][:dim], lo + step * [3, 3, 3][:dim]
    grid = quor.voxelize(*quor.box(box_lo, box_hi), shape, bounds=bounds)
    inside = np.all((centers > box_lo) & (centers < box_hi), axis=-1)
    assert 0 < inside.sum() < inside.size
    np.testing.assert_allclose(grid, inside.astype(float), atol=1e-12)
    np.testing.assert_allclose(quor.cell_centers(shape), quor.cell_centers(shape, (-1, 1)))


@pytest.mark.parametrize("dim", [2, 3])
def test_derivatives_with_bounds_are_in_the_callers_units(dim, dtype):
    """jvp against central differences of voxelize in the mesh's units, vjp as
    its transpose, with bounds of a different size on every axis."""
    rng = np.random.default_rng(11 + dim)
    shape, vertices, simplices = mesh_for_derivatives(dim, rng)
    lo, hi = np.array([3.0, -20.0, 7.0][:dim]), np.array([4.5, -12.0, 7.25][:dim])
    vertices = lo + (vertices + 1) / 2 * (hi - lo)  # the same mesh, in those units
    direction = rng.normal(size=vertices.shape) * (hi - lo)
    h = 1e-7
    fd = (quor.voxelize(vertices + h * direction, simplices, shape, bounds=(lo, hi))
          - quor.voxelize(vertices - h * direction, simplices, shape, bounds=(lo, hi))) / (2 * h)
    assert np.abs(fd).max() > 0.1

    v, d = vertices.astype(dtype), direction.astype(dtype)
    tangent = quor.jvp(v, simplices, shape, d, bounds=(lo, hi))
    atol = 3e-3 if np.dtype(dtype) == np.float32 else 1e-5
    np.testing.assert_allclose(tangent, fd, atol=atol)
    g = rng.normal(size=shape)
    gradient = quor.vjp(v, simplices, shape, g.astype(dtype), bounds=(lo, hi))
    lhs = float(np.sum(gradient.astype(np.float64) * d))
    rhs = float(np.sum(g * tangent))
    scale = np.linalg.norm(g) * np.linalg.norm(tangent)
    assert abs(lhs - rhs) <= (1e-5 if np.dtype(dtype) == np.float32 else 1e-12) * scale


@pytest.mark.parametrize("framework", ["torch", "jax"])
def test_autograd_wrappers_take_bounds(framework):
    """The torch and JAX operations with bounds agree with quor.voxelize and
    quor.vjp in the mesh's units."""
    wrapper = pytest.importorskip(f"quor.{framework}")
    vertices, triangles = MESH_UNITS[3]
    vertices = vertices + np.random.default_rng(1).uniform(-0.2, 0.2, vertices.shape)
    bounds = ([11.0, -41.0, 299.0], [16.5, -37.0, 303.0])
    shape = (4, 5, 6)
    g = np.random.default_rng(2).normal(size=shape)
    want = quor.voxelize(vertices, triangles, shape, bounds=bounds)
    want_gradient = quor.vjp(vertices, triangles, shape, g, bounds=bounds)
    if framework == "torch":
        import torch
        v = torch.tensor(vertices, requires_grad=True)
        grid = wrapper.voxelize(v, triangles, shape, bounds=bounds)
        (grid * torch.from_numpy(g)).sum().backward()
        got, got_gradient = grid.detach().numpy(), v.grad.numpy()
    else:
        import jax
        v = jax.numpy.asarray(vertices, dtype=np.float32)
        grid = wrapper.voxelize(v, triangles, shape, bounds=bounds)
        got_gradient = jax.grad(lambda v: (wrapper.voxelize(v, triangles, shape, bounds=bounds)
                                           * g.astype(np.float32)).sum())(v)
        got, got_gradient = np.asarray(grid), np.asarray(got_gradient)
    atol = 1e-12 if got.dtype == np.float64 else 1e-4
    np.testing.assert_allclose(got, want, atol=atol)
    np.testing.assert_allclose(got_gradient, want_gradient,
                               atol=atol * np.abs(want_gradient).max() * 10)


@pytest.mark.parametrize("call,message", [
    (lambda: quor.voxelize(V2, S2, 4, bounds=(1, -1)), r"lo < hi on every axis"),
    (lambda: quor.voxelize(V2, S2, 4, bounds=([-1, 0], [1, 0])), r"lo < hi on every axis"),
    (lambda: quor.voxelize(V3, S3, 4, bounds=([-1, -1], [1, 1])), r"bounds must be \(lo, hi\)"),
    (lambda: quor.voxelize(V2, S2, 4, bounds=(-1, 1, 2)), r"bounds must be \(lo, hi\)"),
    (lambda: quor.jvp(V2, S2, 4, V2, bounds=(-1, np.nan)), r"finite"),
    (lambda: quor.vjp(V2, S2, 4, np.ones((4, 4)), bounds="wide"), r"bounds must be"),
    (lambda: quor.cell_centers(4), r"tuple of 2 or 3 extents"),
    (lambda: quor.cell_centers((4, 0)), r"positive integers"),
    (lambda: quor.normalize(V2, return_transform=True, margin=1), r"margin"),
    # A width that overflows would map every vertex onto the centre (an all-zero
    # grid), one below about 1e-308 onto infinity; text is no number.
    (lambda: quor.voxelize(V3, S3, 4, bounds=(-1e308, 1e308)), r"width hi - lo within"),
    (lambda: quor.cell_centers((4, 4), (-1e308, 1e308)), r"width hi - lo within"),
    (lambda: quor.voxelize(V2, S2, 4, "mc", bounds=(0, 1e-310)), r"width hi - lo within"),
    (lambda: quor.voxelize(V3, S3, 4, bounds=("0", "10")), r"bounds must be \(lo, hi\)"),
    (lambda: quor.cell_centers((4, 4), ([0, b"0"], 10)), r"bounds must be \(lo, hi\)"),
    # Vertices that the map to [-1, 1] takes beyond the largest float would
    # reach the kernels as infinity (a NaN Monte Carlo grid).
    (lambda: quor.voxelize(V3.astype(np.float32) * 1e10, S3, 4, "mc", bounds=(0, 1e-30)),
     r"too far outside bounds: .* overflow float32"),
    (lambda: quor.normalize([[-1e308, 0], [1e308, 1]]), r"extent overflows float64"),
    (lambda: quor.normalize([[0, 0], [1e-310, 0]]), r"extent 1e-310 is too small"),
], ids=lambda x: x if isinstance(x, str) else "")
def test_bounds_errors(call, message):
    with pytest.raises(ValueError, match=message):
        call()


def test_bounds_and_normalize_near_the_largest_float():
    """Boxes whose lo + hi overflows, though their width does not, still map:
    the centre is taken as lo / 2 + hi / 2 there."""
    lo, hi = np.array([1.5e308, -1e300]), np.array([1.7e308, 2e307])
    centers = quor.cell_centers((2, 2), (lo, hi))
    assert np.isfinite(centers).all() and (centers > lo).all() and (centers < hi).all()
    box = quor.box(lo + (hi - lo) / 4, hi - (hi - lo) / 4)
    grid = quor.voxelize(box[0], box[1], (2, 2), bounds=(lo, hi))
    np.testing.assert_allclose(grid, 0.25, atol=1e-12)
    normalized, scale, offset = quor.normalize(box[0], margin=0, return_transform=True)
    assert np.isfinite(normalized).all()
    np.testing.assert_allclose(normalized.astype(np.float64) * scale + offset, box[0], rtol=1e-15)


@pytest.mark.parametrize("dim", [2, 3])
def test_smallest_filter_radius_is_the_edge_of_usable_radii(dtype, dim):
    """At the smallest usable radius the Monte Carlo functions run and give
    finite values; one step below it quor refuses the radius and names it."""
    from quor._core import smallest_filter_radius
    vertices, simplices = (V2, S2) if dim == 2 else (V3, S3)
    v = vertices.astype(dtype)
    r = smallest_filter_radius(dtype, dim)
    grid = quor.voxelize(v, simplices, 4, "mc", filter_radius=r, seed=1)
    grad = quor.vjp(v, simplices, 4, np.ones((4,) * dim), "mc", filter_radius=r, seed=1)
    assert np.isfinite(grid).all() and np.isfinite(grad).all()
    below = float(np.nextafter(np.dtype(dtype).type(r), np.dtype(dtype).type(0)))
    with pytest.raises(ValueError, match=f"smallest usable radius is {r!r}"):
        quor.voxelize(v, simplices, 4, "mc", filter_radius=below)


def test_grids_beyond_the_machines_memory_are_refused_before_allocating(monkeypatch):
    """The refusal names the bytes the call needs; nothing is allocated."""
    import quor._core as core
    monkeypatch.setattr(core, "_physical_memory", lambda: 10**6)
    allocated = []
    monkeypatch.setattr(core.np, "zeros", lambda *a, **k: allocated.append(a))
    with pytest.raises(MemoryError, match=r"needs 2097152 bytes .* this machine's 1000000 bytes"):
        quor.voxelize(V3, S3, 64, "mc")
    with pytest.raises(MemoryError, match=r"needs 4194304 bytes \(2 arrays of 2097152 bytes\)"):
        quor.voxelize(np.stack([V3, V3]), S3, 64)  # a batch of two grids
    assert allocated == []
    monkeypatch.undo()
    assert quor.voxelize(V3, S3, 8).shape == (8, 8, 8)


@pytest.mark.parametrize("call", ["voxelize", "jvp", "torch"])
def test_a_batch_beyond_memory_is_refused_before_it_is_copied(monkeypatch, call):
    """A broadcast view of 100,000 items is refused without being made
    contiguous first (here 19 MB; 2.7 GB for a mesh of 1,000 vertices)."""
    import tracemalloc
    import quor._core as core
    monkeypatch.setattr(core, "_physical_memory", lambda: 10**8)
    batch = np.broadcast_to(V3, (100_000,) + V3.shape)
    if call == "voxelize":
        def run():
            return quor.voxelize(batch, S3, 16)
    elif call == "jvp":
        def run():
            return quor.jvp(batch, S3, 16, batch)
    else:
        torch = pytest.importorskip("torch", reason="torch is not installed")
        import quor.torch as quor_torch

        def run():
            return quor_torch.voxelize(torch.from_numpy(V3).expand(batch.shape), S3, 16)
    tracemalloc.start()
    try:
        with pytest.raises(MemoryError, match=r"\(100000 arrays of 32768 bytes\)"):
            run()
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert peak < 10**6


def test_a_seed_makes_every_result_repeatable(dtype):
    """Monte Carlo grids and derivatives with one seed are equal on every call;
    other seeds draw other samples."""
    method = "mc"
    v = V3.astype(dtype)
    g = np.random.default_rng(2).normal(size=(6, 6, 6))
    direction = np.random.default_rng(3).normal(size=v.shape)

    def results(seed):
        return (quor.voxelize(v, S3, 6, method, seed=seed),
                quor.jvp(v, S3, 6, direction, method, seed=seed),
                quor.vjp(v, S3, 6, g, method, seed=seed))

    first = results(7)
    for a, b in zip(first, results(7)):
        np.testing.assert_array_equal(a, b)
    assert all(not np.array_equal(a, b) for a, b in zip(first, results(8)))


def test_one_version_everywhere():
    # The file VERSION is the version's one source: the extension module, the
    # package and the installed distribution's metadata all read it.
    version = (ROOT / "VERSION").read_text().strip()
    assert quor_ext.__version__ == version
    assert quor.__version__ == version
    assert importlib.metadata.version("quor") == version


def test_the_package_modules_import_no_cycle():
    """No module of quor imports (at the top or inside a function) one that
    imports it back, directly or through others: each can be read, tested and
    changed from its dependencies up. The package's __init__, which gathers
    them, is left out (some read quor.__version__ through it)."""
    package = pathlib.Path(quor.__file__).parent
    imports = {}
    for path in package.glob("*.py"):
        names = set()
        for node in ast.walk(ast.parse(path.read_text())):
            if isinstance(node, ast.ImportFrom) and node.level == 1 and node.module:
                names.add(node.module.split(".")[0])
        imports[path.stem] = names - {"__init__"}
    assert {"_core", "diagnostics"} <= imports.keys()

    def cycle_from(start, module, seen):
        for name in sorted(imports.get(module, ())):
            if name == start:
                return seen + [name]
            if name not in seen:
                found = cycle_from(start, name, seen + [name])
                if found:
                    return found
        return None

    cycles = {m: cycle_from(m, m, [m]) for m in imports}
    assert {m: c for m, c in cycles.items() if c} == {}


@pytest.mark.parametrize("method", ["cf", "mc"])
def test_placed_single_items_give_the_batch_grid(method):
    """The single-item wrappers, fed by `placed` (as the chunked writer feeds
    them), give the grid of quor.voxelize with the same box, bit for bit."""
    from quor import _core

    vertices, triangles = MESH_UNITS[3]
    vertices = vertices.astype(np.float32)
    bounds = ([11.0, -41.0, 299.0], [16.5, -37.0, 303.0])
    job = _core.make_job(3, len(vertices), np.dtype(np.float32), triangles, (4, 5, 6), method,
                         8, 8, int(quor_ext.DefaultSamplingFlags), None, seed=3)
    placed_job, kernel_vertices, scale = _core.placed(job, vertices, bounds)
    np.testing.assert_array_equal(
        _core.primal(placed_job, kernel_vertices),
        quor.voxelize(vertices, triangles, (4, 5, 6), method, samples_per_voxel=8, seed=3,
                      bounds=bounds))
    assert scale.dtype == np.float32
