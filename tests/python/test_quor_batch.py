"""Batches: vertex arrays (..., n, d) sharing one set of simplices, in the NumPy,
PyTorch and JAX front ends, and batching transforms through the derivatives."""
import numpy as np
import pytest

import quor
from reference import loop_segments, random_star_polygon

torch = pytest.importorskip("torch", reason="PyTorch is not installed")
jax = pytest.importorskip("jax", reason="JAX is not installed")

import jax.numpy as jnp  # noqa: E402
import quor.jax  # noqa: E402
import quor.torch  # noqa: E402


def batch(dim, items=3):
    """`items` different deformations of one mesh, kept clear of the grid lines
    (the closed form is smooth in them), with its simplices and a grid shape of
    square cells (Monte Carlo then estimates the closed form)."""
    rng = np.random.default_rng(16 + dim)
    if dim == 2:
        template = random_star_polygon(rng, n=7, center=(0.05, -0.05), r_min=0.35, r_max=0.75)
        simplices, shape = loop_segments(len(template)), (8, 8)
    else:
        template, simplices = quor.box([-0.6, -0.45, -0.35], [0.5, 0.4, 0.55])
        shape = (6, 6, 6)
    scales = np.linspace(0.75, 1.1, items)[:, None, None]
    vertices = scales * template + rng.uniform(-0.06, 0.06, (items,) + template.shape)
    return vertices, simplices, shape


# Grid, tangent and gradient of one call per front end; Monte Carlo with a
# fixed seed, so that a batch item and the same item alone draw alike.
SEED = 5


def run_numpy(vertices, simplices, shape, method, d_vertices, weights):
    return (quor.voxelize(vertices, simplices, shape, method, seed=SEED),
            quor.jvp(vertices, simplices, shape, d_vertices, method, seed=SEED),
            quor.vjp(vertices, simplices, shape, weights, method, seed=SEED))


def run_torch(vertices, simplices, shape, method, d_vertices, weights):
    v = torch.tensor(vertices, requires_grad=True)
    grid = quor.torch.voxelize(v, simplices, shape, method, seed=SEED)
    (grid * torch.from_numpy(weights)).sum().backward()
    _, tangent = torch.func.jvp(
        lambda v: quor.torch.voxelize(v, simplices, shape, method, seed=SEED), (v.detach(),),
        (torch.from_numpy(d_vertices),))
    return grid.detach().numpy(), tangent.numpy(), v.grad.numpy()


def run_jax(vertices, simplices, shape, method, d_vertices, weights):
    def f(v):
        return quor.jax.voxelize(v, simplices, shape, method, seed=SEED)

    grid, tangent = jax.jit(jax.jvp, static_argnums=0)(f, (vertices,), (d_vertices,))
    gradient = jax.jit(jax.grad(lambda v: jnp.sum(f(v) * weights)))(vertices)
    return np.asarray(grid), np.asarray(tangent), np.asarray(gradient)


FRONT_ENDS = {"numpy": run_numpy, "torch": run_torch, "jax": run_jax}


def inputs(dim, items=3):
    vertices, simplices, shape = batch(dim, items)
    rng = np.random.default_rng(3)
    d_vertices = rng.normal(size=vertices.shape)
    weights = rng.normal(size=(items,) + shape)
    return vertices, simplices, shape, d_vertices, weights


@pytest.fixture(autouse=True)
def float64_jax():
    with jax.enable_x64(True):
        yield


@pytest.mark.parametrize("method", ["cf", "mc"])
@pytest.mark.parametrize("dim", [2, 3])
@pytest.mark.parametrize("front_end", FRONT_ENDS)
def test_batch_equals_each_item_alone(front_end, dim, method, dtype):
    """Grid, tangent and gradient of every item, bit for bit (Monte Carlo with
    one seed); the items differ, so an item computed from another item's
    vertices shows."""
    run = FRONT_ENDS[front_end]
    vertices, simplices, shape, d_vertices, weights = inputs(dim)
    vertices, d_vertices, weights = (a.astype(dtype) for a in (vertices, d_vertices, weights))
    batched = run(vertices, simplices, shape, method, d_vertices, weights)
    alone = [run(vertices[i], simplices, shape, method, d_vertices[i], weights[i])
             for i in range(len(vertices))]
    for k, name in enumerate(("grid", "tangent", "gradient")):
        want = np.stack([a[k] for a in alone])
        assert batched[k].shape == want.shape and batched[k].dtype == dtype, name
        np.testing.assert_array_equal(batched[k], want, err_msg=name)
        assert not np.array_equal(want[0], want[1]), name


def test_any_number_of_leading_dimensions_and_an_empty_batch():
    vertices, simplices, shape, d_vertices, weights = inputs(2, items=4)
    grids = quor.voxelize(vertices.reshape(2, 2, *vertices.shape[1:]), simplices, shape)
    np.testing.assert_array_equal(grids.reshape(4, *shape), quor.voxelize(vertices, simplices,
                                                                          shape))
    gradients = quor.vjp(vertices.reshape(2, 1, 2, *vertices.shape[1:]), simplices, shape,
                         weights.reshape(2, 1, 2, *shape))
    np.testing.assert_array_equal(gradients.reshape(vertices.shape),
                                  quor.vjp(vertices, simplices, shape, weights))
    empty = np.zeros((0,) + vertices.shape[1:])
    assert quor.voxelize(empty, simplices, shape).shape == (0,) + shape
    assert quor.vjp(empty, simplices, shape, np.zeros((0,) + shape)).shape == empty.shape


@pytest.mark.parametrize("call, message", [
    (lambda v, s, shape: quor.vjp(v, s, shape, np.zeros(shape)), r"grid's shape \(3, 8, 8\)"),
    (lambda v, s, shape: quor.jvp(v, s, shape, v[0]), "the shape of vertices"),
    (lambda v, s, shape: quor.voxelize(v[..., :1], s, shape), r"\(\.\.\., n, 2\)"),
    (lambda v, s, shape: quor.torch.voxelize(torch.tensor(v[..., :1]), s, shape),
     r"\(\.\.\., n, 2\)"),
    (lambda v, s, shape: quor.jax.voxelize(v[..., :1], s, shape), r"\(\.\.\., n, 2\)"),
])
def test_mismatched_batch_shapes_are_rejected(call, message):
    vertices, simplices, shape = batch(2)
    with pytest.raises(ValueError, match=message):
        call(vertices, simplices, shape)


def test_jax_vmap_of_grad_and_jacfwd_equal_each_item():
    vertices, simplices, shape, d_vertices, weights = inputs(2)

    def f(v):
        return quor.jax.voxelize(v, simplices, shape)

    def loss(v, w):
        return jnp.sum(f(v) * w)

    gradients = jax.jit(jax.vmap(jax.grad(loss)))(vertices, weights)
    for i, v in enumerate(vertices):
        np.testing.assert_array_equal(np.asarray(gradients[i]),
                                      quor.vjp(v, simplices, shape, weights[i]))
    # jacfwd: one tangent per vertex coordinate, batched through the tangent
    # rule; jacrev does the same through the adjoint, and vmap over both.
    v = vertices[0]
    basis = np.eye(v.size).reshape(v.size, *v.shape)
    want = np.stack([quor.jvp(v, simplices, shape, e) for e in basis], axis=-1)
    want = want.reshape(shape + v.shape)
    np.testing.assert_array_equal(np.asarray(jax.jit(jax.jacfwd(f))(v)), want)
    np.testing.assert_allclose(np.asarray(jax.jit(jax.jacrev(f))(v)), want, rtol=1e-12,
                               atol=1e-12)
    jacobians = np.asarray(jax.jit(jax.vmap(jax.jacfwd(f)))(vertices))
    np.testing.assert_array_equal(jacobians[0], want)
    # A tangent batch against one shared set of vertices.
    _, tangents = jax.vmap(jax.jvp, in_axes=(None, None, 0))(f, (v,), (d_vertices,))
    for i, dv in enumerate(d_vertices):
        np.testing.assert_array_equal(np.asarray(tangents[i]), quor.jvp(v, simplices, shape, dv))


def test_torch_gradcheck_on_a_batch_of_two_float64():
    vertices, simplices, shape = batch(2, items=2)
    v = torch.tensor(vertices, requires_grad=True)
    assert torch.autograd.gradcheck(lambda v: quor.torch.voxelize(v, simplices, shape), (v,),
                                    eps=1e-6, atol=1e-6, rtol=1e-4, check_forward_ad=True)


def test_torch_func_vmap_through_the_derivatives():
    vertices, simplices, shape, d_vertices, weights = inputs(2)

    def f(v):
        return quor.torch.voxelize(v, simplices, shape)

    def loss(v, w):
        return (f(v) * w).sum()

    v, w = torch.from_numpy(vertices), torch.from_numpy(weights)
    # The batch along axis 1 of the input: the rule moves it in front.
    grids = torch.func.vmap(f, in_dims=1)(v.transpose(0, 1))
    np.testing.assert_array_equal(grids.numpy(), quor.voxelize(vertices, simplices, shape))
    gradients = torch.func.vmap(torch.func.grad(loss))(v, w)
    np.testing.assert_array_equal(gradients.numpy(), quor.vjp(vertices, simplices, shape,
                                                              weights))
    jacobian = torch.func.jacrev(f)(v[0])
    torch.testing.assert_close(jacobian, torch.func.jacfwd(f)(v[0]), rtol=1e-12, atol=1e-12)
    direction = torch.from_numpy(d_vertices[1])
    torch.testing.assert_close(torch.einsum("yxnd,nd->yx", jacobian, direction),
                               torch.from_numpy(quor.jvp(vertices[0], simplices, shape,
                                                         d_vertices[1])),
                               rtol=1e-12, atol=1e-12)


def test_second_derivatives_are_refused():
    """The derivative kernels have no derivatives of their own: asking for one
    raises instead of returning a silent zero."""
    vertices, simplices, shape = batch(2, items=2)
    v = torch.tensor(vertices, requires_grad=True)
    (gradient,) = torch.autograd.grad(quor.torch.voxelize(v, simplices, shape).pow(2).sum(), v,
                                      create_graph=True)
    with pytest.raises(RuntimeError, match="no second derivatives"):
        gradient.sum().backward()
    with pytest.raises(ValueError, match="do not support JVP"):
        jax.hessian(lambda v: jnp.sum(quor.jax.voxelize(v, simplices, shape) ** 2))(vertices[0])
