"""JAX bindings for quor: `voxelize` through `jax.pure_callback`, with custom
forward- and reverse-mode derivatives, usable under `jax.jit`, `jax.grad`,
`jax.jvp` and `jax.vmap` (also of the derivatives) on the CPU."""
from __future__ import annotations

from typing import Any, Optional, Tuple

import jax
import jax.numpy as jnp
import numpy as np
import numpy.typing as npt
from jax.extend.core import Primitive
from jax.interpreters import ad, batching, mlir

from . import _core
from ._core import Job, Method, ShapeLike

__all__ = ["voxelize"]


def _call(fn: Any, shape: tuple, dtype: np.dtype, *args: Any) -> jax.Array:
    # Every callback returns a fresh NumPy array; JAX buffers are never written.
    # Under vmap a callback sees its batched arguments with the batch axes in
    # front and its unbatched ones with axes of size 1 there; the _core batch
    # functions broadcast those leading axes and map over the items.
    return jax.pure_callback(fn, jax.ShapeDtypeStruct(shape, dtype), *args,
                             vmap_method="expand_dims")


def _lead(*shapes_and_ndims: Tuple[tuple, int]) -> tuple:
    """The broadcast leading (batch) shape of arrays whose items have the given ndims."""
    return tuple(np.broadcast_shapes(*(s[:len(s) - k] for s, k in shapes_and_ndims)))


class _Rule:
    """Holds the job of one voxelize call as a primitive parameter. Compared by
    identity: a Job holds a NumPy array and cannot be hashed."""

    __slots__ = ("job",)

    def __init__(self, job: Job) -> None:
        self.job = job

    def host(self, v: Any, name: str = "vertices") -> np.ndarray:
        return _core.check_vertex_batch(np.asarray(v), self.job.dtype, name)

    def primal(self, v: jax.Array) -> jax.Array:
        job = self.job
        return _call(lambda v: _core.primal_batch(job, self.host(v)),
                     _lead((v.shape, 2)) + job.shape, job.dtype, v)

    def tangent(self, v: jax.Array, dv: jax.Array) -> jax.Array:
        job = self.job
        return _call(lambda v, dv: _core.tangent_batch(job, self.host(v),
                                                           self.host(dv, "d_vertices")),
                     _lead((v.shape, 2), (dv.shape, 2)) + job.shape, job.dtype, v, dv)

    def adjoint(self, v: jax.Array, g: jax.Array) -> jax.Array:
        job = self.job
        lead = _lead((v.shape, 2), (g.shape, len(job.shape)))
        return _call(lambda v, g: _core.adjoint_batch(job, self.host(v), np.asarray(g)),
                     lead + (job.num_vertices, job.dim), job.dtype, v, g)


# The tangent map, linear in the vertex perturbation dv, is a primitive of its
# own so that it can carry both a transpose (the backward kernel: reverse mode
# goes through the same rule as forward mode) and a batching rule (vmap of
# jvp, grad, jacfwd, jacrev). Its two operands have leading batch axes of equal
# number that broadcast.
_tangent_p = Primitive("quor_voxelize_tangent")


def _tangent_impl(v: Any, dv: Any, *, rule: _Rule) -> jax.Array:
    return rule.tangent(v, dv)


def _tangent_abstract(v: Any, dv: Any, *, rule: _Rule) -> Any:
    shape = _lead((v.shape, 2), (dv.shape, 2)) + rule.job.shape
    return jax.core.ShapedArray(shape, v.dtype)


def _tangent_batch(args: tuple, dims: tuple, *, rule: _Rule) -> tuple:
    v, dv = (a[None] if d is None else jnp.moveaxis(a, d, 0) for a, d in zip(args, dims))
    return _tangent_p.bind(v, dv, rule=rule), 0


def _tangent_transpose(ct: Any, v: Any, dv: Any, *, rule: _Rule) -> tuple:
    if ad.is_undefined_primal(v):
        raise NotImplementedError("quor.jax.voxelize: the tangent is linear in the "
                                  "perturbation only, not in the vertices")
    shape = dv.aval.shape
    if type(ct) is ad.Zero:
        return None, ad.Zero(dv.aval)
    g = rule.adjoint(v, ct)
    # Sum over the batch axes along which dv was broadcast.
    extra = g.ndim - len(shape)
    axes = tuple(range(extra)) + tuple(extra + i for i, n in enumerate(shape[:-2])
                                       if n == 1 and g.shape[extra + i] != 1)
    if axes:
        g = jnp.sum(g, axis=axes, keepdims=True).reshape(shape)
    return None, g


_tangent_p.def_impl(_tangent_impl)
_tangent_p.def_abstract_eval(_tangent_abstract)
batching.primitive_batchers[_tangent_p] = _tangent_batch
ad.primitive_transposes[_tangent_p] = _tangent_transpose
mlir.register_lowering(_tangent_p, mlir.lower_fun(_tangent_impl, multiple_results=False))


def _build(job: Job) -> Any:
    """The differentiable voxelization of one job, as a function of the vertices."""
    rule = _Rule(job)
    voxelize = jax.custom_jvp(rule.primal)

    @voxelize.defjvp
    def _jvp(primals: tuple, tangents: tuple) -> tuple:
        (v,), (dv,) = primals, tangents
        return voxelize(v), _tangent_p.bind(v, dv, rule=rule)

    return voxelize


def voxelize(vertices: jax.Array | npt.ArrayLike, simplices: npt.ArrayLike, shape: ShapeLike,
             method: Method = "cf", *,
             samples_per_voxel: int = _core.DEFAULT_SAMPLES_PER_VOXEL,
             samples_per_simplex: int = _core.DEFAULT_SAMPLES_PER_SIMPLEX,
             flags: int = _core.DEFAULT_SAMPLING_FLAGS,
             filter_radius: Optional[float] = None, seed: Optional[int] = None,
             bounds: Optional[_core.BoundsLike] = None,
             winding_tolerance: float = _core.DEFAULT_WINDING_TOLERANCE) -> jax.Array:
    """Occupancy grid of `vertices` as a differentiable JAX operation.

    vertices: float32 or float64 (with jax_enable_x64) array, n by 2 or n by 3,
        or a batch (..., n, d) sharing `simplices`, which gives grids
        (..., *shape); it may be traced (jit, grad, jvp, vmap). The grid has
        its dtype.
    simplices: concrete vertex indices (NumPy array or list; not traced).
    shape, method, samples_per_voxel, flags, filter_radius: as for
        `quor.voxelize` (grid in x-last order: (n_y, n_x) or (n_z, n_y, n_x)).
    samples_per_simplex: Monte Carlo boundary samples per segment or triangle
        for the derivatives of method "mc".
    seed: None for fresh Monte Carlo draws on every call; an int in [0, 2**64)
        makes the grid and its derivatives the same on every run and platform.
    bounds: (lo, hi), the box the grid covers in the vertices' units, as for
        `quor.voxelize` (concrete numbers); derivatives are then in those units.
    winding_tolerance: "mc" only: the tolerance of the samples' winding
        numbers, as for `quor.voxelize` (default 1e-6, a bias far below the
        estimate's noise; 0 for exact ones).

    Runs on the CPU through host callbacks, which take the batch axes of
    jax.vmap themselves: vmap works through the derivatives too (jacfwd,
    jacrev, vmap of grad), one kernel call per item. Second derivatives are
    not available.
    """
    vertices = jnp.asarray(vertices)
    if vertices.dtype not in (jnp.float32, jnp.float64):
        raise TypeError(f"vertices must be float32 or float64, got {vertices.dtype}")
    if vertices.ndim < 2 or vertices.shape[-1] not in (2, 3):
        raise ValueError(f"vertices must have shape (n, 2) or (n, 3), or (..., n, 2) or "
                         f"(..., n, 3) for a batch, got {vertices.shape}")
    try:
        simplices = np.asarray(simplices)
    except jax.errors.TracerArrayConversionError:
        raise ValueError("simplices must be concrete (a NumPy array), not a traced value; "
                         "close over them instead of passing them through jit") from None
    job = _core.make_job(vertices.shape[-1], vertices.shape[-2], np.dtype(vertices.dtype),
                         simplices, shape, method, samples_per_voxel, samples_per_simplex,
                         flags, filter_radius, seed, winding_tolerance)
    # The vertices stay in their units: the job maps them as quor.voxelize
    # does, and the derivative rules scale tangents and gradients with it.
    return _build(_core.bounded(job, bounds))(vertices)
