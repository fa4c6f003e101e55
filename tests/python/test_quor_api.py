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
    mc = quor.voxelize(vertices, simplices, shape, "mc", samples_per_voxel=samples)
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
                                   samples_per_simplex=32), dtype=np.float64)
               for _ in range(calls)]
    backward = [np.sum(quor.vjp(v, simplices, shape, g, "mc", samples_per_simplex=32)
                       * direction, dtype=np.float64) for _ in range(calls)]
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
    functions, whose filter_radius follows a defaulted parameter, become
    overloads, and the result parses."""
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
            assert [a.arg for a in keyword.kwonlyargs] == ["filter_radius"]
            assert "float" + suffix[1:] in ast.unparse(every_arg.args[0].annotation)


def test_one_version_everywhere():
    # The file VERSION is the version's one source: the extension module, the
    # package and the installed distribution's metadata all read it.
    version = (ROOT / "VERSION").read_text().strip()
    assert quor_ext.__version__ == version
    assert quor.__version__ == version
    assert importlib.metadata.version("quor") == version
