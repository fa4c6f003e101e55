"""quor.jax: voxelize under jax.grad, jax.jvp and jax.jit on the CPU."""
import numpy as np
import pytest

jax = pytest.importorskip("jax", reason="JAX is not installed")
torch = pytest.importorskip("torch", reason="PyTorch is not installed")

import jax.numpy as jnp  # noqa: E402

import quor  # noqa: E402
import quor.jax  # noqa: E402
import quor.torch  # noqa: E402
from reference import loop_segments, random_star_polygon  # noqa: E402


def mesh(dim):
    rng = np.random.default_rng(21)
    if dim == 2:
        polygon = random_star_polygon(rng, n=8, center=(-0.05, 0.1))
        return polygon.astype(np.float32), loop_segments(len(polygon)), (9, 7)
    vertices, triangles = quor.box([-0.55, -0.4, -0.3], [0.5, 0.45, 0.6])
    vertices = vertices + rng.uniform(-0.1, 0.1, vertices.shape)
    return vertices.astype(np.float32), triangles, (4, 5, 6)


@pytest.mark.parametrize("dim", [2, 3])
def test_grad_equals_the_torch_gradient(dim):
    vertices, simplices, shape = mesh(dim)
    target = np.random.default_rng(1).uniform(size=shape).astype(np.float32)

    def loss(v):
        return jnp.sum((quor.jax.voxelize(v, simplices, shape) - target) ** 2)

    v = torch.tensor(vertices, requires_grad=True)
    ((quor.torch.voxelize(v, simplices, shape) - torch.from_numpy(target)) ** 2).sum().backward()
    want = v.grad.numpy()
    assert np.abs(want).max() > 0
    for grad in (jax.grad(loss), jax.jit(jax.grad(loss))):
        got = np.asarray(grad(jnp.asarray(vertices)))
        assert got.dtype == np.float32
        np.testing.assert_allclose(got, want, rtol=1e-5, atol=1e-6)


@pytest.mark.parametrize("dim", [2, 3])
def test_jvp_and_jit_match_the_numpy_api(dim):
    vertices, simplices, shape = mesh(dim)
    direction = np.random.default_rng(2).normal(size=vertices.shape).astype(np.float32)

    def f(v):
        return quor.jax.voxelize(v, simplices, shape)

    grid = quor.voxelize(vertices, simplices, shape)
    np.testing.assert_array_equal(np.asarray(jax.jit(f)(vertices)), grid)
    # Repeated calls give the same grid: nothing is accumulated into a buffer.
    np.testing.assert_array_equal(np.asarray(jax.jit(f)(vertices)), grid)
    tangent = quor.jvp(vertices, simplices, shape, direction)
    for run in (jax.jvp, jax.jit(jax.jvp, static_argnums=0)):
        primal_out, tangent_out = run(f, (jnp.asarray(vertices),), (jnp.asarray(direction),))
        np.testing.assert_array_equal(np.asarray(primal_out), grid)
        np.testing.assert_allclose(np.asarray(tangent_out), tangent, rtol=1e-6, atol=1e-7)


def test_vmap_of_the_grid():
    vertices, simplices, shape = mesh(2)
    batch = np.stack([vertices, vertices * 0.5])
    grids = jax.vmap(lambda v: quor.jax.voxelize(v, simplices, shape))(jnp.asarray(batch))
    for grid, v in zip(np.asarray(grids), batch):
        np.testing.assert_array_equal(grid, quor.voxelize(v, simplices, shape))


def test_traced_simplices_and_bad_vertices_are_rejected():
    vertices, simplices, shape = mesh(2)
    with pytest.raises(ValueError, match="simplices must be concrete"):
        jax.jit(lambda v, s: quor.jax.voxelize(v, s, shape))(vertices, simplices)
    with pytest.raises(TypeError, match="float32 or float64"):
        quor.jax.voxelize(jnp.asarray(vertices, jnp.bfloat16), simplices, shape)
    with pytest.raises(ValueError, match="shape must have 2 entries"):
        quor.jax.voxelize(vertices, simplices, (4, 4, 4))


def test_a_seed_fixes_the_monte_carlo_grid_and_gradient():
    vertices, simplices, shape = mesh(2)
    weights = np.random.default_rng(4).normal(size=shape).astype(np.float32)

    def loss(v):
        return jnp.sum(quor.jax.voxelize(v, simplices, shape, "mc", seed=9) * weights)

    grid = np.asarray(quor.jax.voxelize(jnp.asarray(vertices), simplices, shape, "mc", seed=9))
    np.testing.assert_array_equal(grid, quor.voxelize(vertices, simplices, shape, "mc", seed=9))
    want = quor.vjp(vertices, simplices, shape, weights, "mc", seed=9)
    for grad in (jax.grad(loss), jax.jit(jax.grad(loss))):
        np.testing.assert_array_equal(np.asarray(grad(jnp.asarray(vertices))), want)


def _x64(dtype):
    """float64 arrays in JAX need x64 on; float32 runs as configured."""
    import contextlib
    if dtype != np.float64:
        return contextlib.nullcontext()
    enable = getattr(jax, "enable_x64", None)
    if enable is None:
        from jax.experimental import enable_x64 as enable
    return enable(True)


@pytest.mark.parametrize("bounds", [None, ([11.0, -41.0, 299.0], [16.5, -37.0, 303.0])],
                         ids=["domain", "box"])
@pytest.mark.parametrize("dtype", [np.float32, np.float64])
@pytest.mark.parametrize("method", ["cf", "mc"])
def test_front_ends_agree_bit_for_bit(method, dtype, bounds):
    """quor.voxelize, quor.torch and quor.jax map a box the same way and call
    the same kernels: grids, tangents and gradients are equal, not just close
    (a float32 map in one of them moved the grid by a few 1e-6)."""
    vertices, triangles = quor.box([-0.55, -0.4, -0.3], [0.5, 0.45, 0.6])
    rng = np.random.default_rng(5)
    vertices = vertices + rng.uniform(-0.1, 0.1, vertices.shape)
    if bounds is not None:  # the same mesh in the box's units
        lo, hi = (np.array(b) for b in bounds)
        vertices = (vertices + 1) / 2 * (hi - lo) + lo
    vertices = vertices.astype(dtype)
    direction = rng.normal(size=vertices.shape).astype(dtype)
    shape = (4, 5, 6)
    g = rng.normal(size=shape).astype(dtype)
    options = dict(method=method, seed=7, samples_per_voxel=8, samples_per_simplex=8,
                   bounds=bounds)
    api_options = {k: v for k, v in options.items() if k != "samples_per_simplex"}
    derivative_options = {k: v for k, v in options.items() if k != "samples_per_voxel"}
    grid = quor.voxelize(vertices, triangles, shape, **api_options)
    tangent = quor.jvp(vertices, triangles, shape, direction, **derivative_options)
    gradient = quor.vjp(vertices, triangles, shape, g, **derivative_options)
    assert grid.dtype == dtype and np.abs(grid).max() > 0.5 and np.abs(gradient).max() > 0

    def f_torch(v):
        return quor.torch.voxelize(v, triangles, shape, **options)

    v = torch.tensor(vertices, requires_grad=True)
    got = f_torch(v)
    (got * torch.from_numpy(g)).sum().backward()
    _, torch_tangent = torch.func.jvp(f_torch, (torch.tensor(vertices),),
                                      (torch.tensor(direction),))
    np.testing.assert_array_equal(got.detach().numpy(), grid)
    np.testing.assert_array_equal(v.grad.numpy(), gradient)
    np.testing.assert_array_equal(torch_tangent.numpy(), tangent)

    with _x64(dtype):
        def f_jax(v):
            return quor.jax.voxelize(v, triangles, shape, **options)

        jv = jnp.asarray(vertices)
        assert jv.dtype == dtype
        jax_grid, jax_tangent = jax.jvp(f_jax, (jv,), (jnp.asarray(direction),))
        jax_gradient = jax.grad(lambda v: (f_jax(v) * jnp.asarray(g)).sum())(jv)
        np.testing.assert_array_equal(np.asarray(jax_grid), grid)
        np.testing.assert_array_equal(np.asarray(jax_tangent), tangent)
        np.testing.assert_array_equal(np.asarray(jax_gradient), gradient)
