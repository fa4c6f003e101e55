"""Float32 closed form against float64 on the same float32 mesh, at cell sizes
where float arithmetic on domain coordinates would be off by many units of
rounding: fine grids (directly, or a small box of the domain through `bounds`,
which gives the same cells), and boxes far smaller than the mesh.

A float32 grid must hold the float64 one to a few float32 roundings of 1, stay
in [0, 1] up to that rounding, and be exactly 1 in every cell the surface does
not reach."""
import numpy as np
import pytest
from test_cf_3d import outward_hull

import quor
from conftest import fn

TOL = 1e-6
ROUNDING = 2.0 ** -23


def hull_mesh(points):
    """The convex hull of `points` with outward triangles."""
    return outward_hull(points)[:2]


def sphere(radius=0.8, n=2000):
    """A convex polyhedral sphere of about 2n triangles."""
    i = np.arange(n) + 0.5
    z = 1 - 2 * i / n
    phi = np.pi * (1 + 5 ** 0.5) * i
    r = np.sqrt(1 - z * z)
    return hull_mesh(radius * np.stack([r * np.cos(phi), r * np.sin(phi), z], axis=1))


def cube(size):
    corners = np.array(np.meshgrid([0, 1], [0, 1], [0, 1], indexing="ij")).reshape(3, -1).T
    return hull_mesh(size * corners.astype(np.float64))


def flower(n=4000):
    """A counter-clockwise non-convex loop of n segments."""
    a = np.arange(n) * 2 * np.pi / n
    r = 0.6 + 0.2 * np.cos(5 * a)
    v = np.stack([r * np.cos(a), r * np.sin(a)], axis=1)
    i = np.arange(n, dtype=np.uint32)
    return v, np.stack([i, (i + 1) % n], axis=1)


def box_around(point, half_width):
    return tuple(np.asarray(point, np.float64) + s * half_width for s in (-1, 1))


def interior(grid64):
    """Cells of value 1 whose neighbours (faces and corners) are all 1: the
    surface does not reach them."""
    full = np.abs(grid64 - 1) < 1e-9
    inner = full.copy()
    for axis in range(grid64.ndim):
        for step in (1, -1):
            shifted = np.roll(full, step, axis=axis)
            edge = [slice(None)] * grid64.ndim
            edge[axis] = 0 if step == 1 else -1
            shifted[tuple(edge)] = False
            inner &= shifted
    return inner


def torus():
    return quor.torus(major=0.55, minor=0.3, rings=160, sides=80)


# (mesh, shape, bounds): each cut cell is as small in the mesh's units as at
# 1024^3 (3D) or 16384^2 (2D), or the box is 1e6 and 1e7 times smaller than it.
CASES = {
    "torus 256^3": (torus, 256, None),
    "sphere, box of 1024^3 cells": (sphere, 128, box_around([0.46] * 3, 0.125)),
    "flower, box of 16384^2 cells": (flower, 256, box_around([0.8, 0.0], 1 / 64)),
    "cube [0, 100], box 1e6 smaller": (lambda: cube(100.0), 8, box_around([50] * 3, 1e-4)),
    "cube [0, 100], box 1e7 smaller": (lambda: cube(100.0), 8, box_around([50] * 3, 5e-6)),
    "sphere of radius 100, box 1e5 smaller": (lambda: sphere(100.0), 32, None),
}


def on_a_face(half_width):
    """A box around the centre of a face of the sphere of radius 100 in float32,
    far from its vertices: mapped into the box and rounded to float32 they would
    move the face by 1e-4 of the box."""
    v, s = sphere(100.0)
    return box_around(v.astype(np.float32)[s[7]].astype(np.float64).mean(axis=0), half_width)


CASES["sphere of radius 100, box 1e5 smaller"] = (lambda: sphere(100.0), 32, on_a_face(1e-3))


def float32_case(table, case):
    """The case's float32 mesh, the same in float64, its segments or triangles,
    the grid's shape and bounds."""
    make, n, bounds = table[case]
    v, s = make()
    v32 = v.astype(np.float32)
    return v32, v32.astype(np.float64), s, (n,) * v.shape[1], bounds


@pytest.mark.parametrize("case", CASES, ids=list(CASES))
def test_float32_grid_holds_the_float64_grid(case):
    v32, v64, s, shape, bounds = float32_case(CASES, case)
    g32 = quor.voxelize(v32, s, shape, bounds=bounds)
    g64 = quor.voxelize(v64, s, shape, bounds=bounds)
    assert g32.dtype == np.float32
    inner = interior(g64)
    assert inner.any()
    assert np.abs(g32 - g64).max() <= TOL
    assert g32.min() >= -ROUNDING and g32.max() <= 1 + ROUNDING
    assert (g32[inner] == 1).all()


DERIVATIVE_CASES = {k: CASES[k] for k in ("sphere, box of 1024^3 cells",
                                          "flower, box of 16384^2 cells",
                                          "sphere of radius 100, box 1e5 smaller")}


@pytest.mark.parametrize("case", DERIVATIVE_CASES, ids=list(DERIVATIVE_CASES))
def test_float32_derivatives_hold_the_float64_ones(case):
    v32, v64, s, shape, bounds = float32_case(DERIVATIVE_CASES, case)
    rng = np.random.default_rng(1)
    dv = rng.normal(size=v32.shape).astype(np.float32)
    dg = rng.normal(size=shape).astype(np.float32)
    j32 = quor.jvp(v32, s, shape, dv, bounds=bounds)
    j64 = quor.jvp(v64, s, shape, dv.astype(np.float64), bounds=bounds)
    g32 = quor.vjp(v32, s, shape, dg, bounds=bounds)
    g64 = quor.vjp(v64, s, shape, dg.astype(np.float64), bounds=bounds)
    # Relative to the largest value: a derivative grows as the cells shrink.
    assert np.abs(j64).max() > 0 and np.abs(g64).max() > 0
    assert np.abs(j32 - j64).max() <= TOL * np.abs(j64).max()
    assert np.abs(g32 - g64).max() <= TOL * np.abs(g64).max()


@pytest.mark.parametrize("dim", [2, 3])
def test_center_and_scale_map_the_vertices_in_double(dim):
    """The kernels' `center` and `scale` give, in float64, the bits of the
    vertices mapped beforehand as (x - center) * scale; in float32, the float64
    values to float32 rounding. Malformed maps raise ValueError."""
    v, s = flower(400) if dim == 2 else sphere(n=200)
    center, scale = np.array([3.0, -2.0, 0.5])[:dim], np.array([0.25, 0.5, 2.0])[:dim]
    far = (v / scale + center).astype(np.float32)
    shape = (24,) * dim
    mapped = (far.astype(np.float64) - center) * scale
    keywords = {"center": list(center), "scale": list(scale)}

    def call(name, vertices, dt, **kw):
        """The kernel's output for the mesh, a tangent of ones or a grid gradient of ones."""
        grid, d_vertices = np.zeros(shape, dt), np.zeros(v.shape, dt)
        if name == "voxelize_cf":
            fn(name, dt)(vertices, s, grid, **kw)
            return grid
        if name == "voxelize_forward_cf":
            fn(name, dt)(vertices, s, np.zeros(shape, dt), np.ones(v.shape, dt), grid, **kw)
            return grid
        fn(name, dt)(vertices, s, np.zeros(shape, dt), d_vertices, np.ones(shape, dt), **kw)
        return d_vertices

    for name in ("voxelize_cf", "voxelize_forward_cf", "voxelize_backward_cf"):
        expected = call(name, mapped, np.float64)
        np.testing.assert_array_equal(call(name, far.astype(np.float64), np.float64, **keywords),
                                      expected, err_msg=name)
        got32 = call(name, far, np.float32, **keywords)
        assert np.abs(got32 - expected).max() <= TOL * max(1.0, np.abs(expected).max()), name
    voxelize = fn("voxelize_cf", np.float64)
    grid = np.zeros(shape)
    for bad in ({"center": list(center)}, {"scale": list(scale)},
                {"center": [0.0] * (dim + 1), "scale": [1.0] * (dim + 1)},
                {"center": list(center), "scale": [0.0] * dim},
                {"center": [np.nan] * dim, "scale": list(scale)}):
        with pytest.raises(ValueError):
            voxelize(far.astype(np.float64), s, grid, **bad)
