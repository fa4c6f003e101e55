"""JAX bindings for quor: `voxelize` through `jax.pure_callback`, with custom
forward- and reverse-mode derivatives, usable under `jax.jit`, `jax.grad` and
`jax.jvp` on the CPU."""
from __future__ import annotations

from typing import Any, Optional

import jax
import jax.numpy as jnp
import numpy as np
import numpy.typing as npt
from jax.custom_derivatives import linear_call

from . import _core
from ._core import Job, Method, ShapeLike

__all__ = ["voxelize"]


def _call(fn: Any, shape: tuple, dtype: np.dtype, *args: Any) -> jax.Array:
    # Every callback returns a fresh NumPy array; JAX buffers are never written.
    return jax.pure_callback(fn, jax.ShapeDtypeStruct(shape, dtype), *args,
                             vmap_method="sequential")


def _build(job: Job) -> Any:
    """The differentiable voxelization of one job, as a function of the vertices."""

    def host_vertices(v: Any, name: str = "vertices") -> np.ndarray:
        return _core.check_vertices(np.asarray(v), job.dtype, name)

    def primal(v: jax.Array) -> jax.Array:
        return _call(lambda v: _core.primal(job, host_vertices(v)), job.shape, job.dtype, v)

    # The tangent map is linear in the vertex perturbation; linear_call pairs it
    # with the backward kernel as its transpose, so that reverse mode (grad)
    # works through the same rule as forward mode (jvp).
    def tangent(v: jax.Array, dv: jax.Array) -> jax.Array:
        return _call(lambda v, dv: _core.tangent(job, host_vertices(v),
                                                 host_vertices(dv, "d_vertices")),
                     job.shape, job.dtype, v, dv)

    def adjoint(v: jax.Array, g: jax.Array) -> jax.Array:
        return _call(lambda v, g: _core.adjoint(job, host_vertices(v), np.asarray(g)),
                     (job.num_vertices, job.dim), job.dtype, v, g)

    voxelize = jax.custom_jvp(primal)

    @voxelize.defjvp
    def _jvp(primals: tuple, tangents: tuple) -> tuple:
        (v,), (dv,) = primals, tangents
        return voxelize(v), linear_call(tangent, adjoint, v, dv)

    return voxelize


def voxelize(vertices: jax.Array | npt.ArrayLike, simplices: npt.ArrayLike, shape: ShapeLike,
             method: Method = "cf", *,
             samples_per_voxel: int = _core.DEFAULT_SAMPLES_PER_VOXEL,
             samples_per_simplex: int = _core.DEFAULT_SAMPLES_PER_SIMPLEX,
             flags: int = _core.DEFAULT_SAMPLING_FLAGS,
             filter_radius: Optional[float] = None, seed: Optional[int] = None) -> jax.Array:
    """Occupancy grid of `vertices` as a differentiable JAX operation.

    vertices: float32 or float64 (with jax_enable_x64) array, n by 2 or n by 3;
        it may be traced (jit, grad, jvp). The grid has its dtype.
    simplices: concrete vertex indices (NumPy array or list; not traced).
    shape, method, samples_per_voxel, flags, filter_radius: as for
        `quor.voxelize` (grid in x-last order: (n_y, n_x) or (n_z, n_y, n_x)).
    samples_per_simplex: Monte Carlo boundary samples per segment or triangle
        for the derivatives of method "mc".
    seed: None for fresh Monte Carlo draws on every call; an int in [0, 2**64)
        makes the grid and its derivatives the same on every run and platform.

    Runs on the CPU through host callbacks. Derivatives cannot be batched
    with jax.vmap (jacfwd, jacrev); the primal can.
    """
    vertices = jnp.asarray(vertices)
    if vertices.dtype not in (jnp.float32, jnp.float64):
        raise TypeError(f"vertices must be float32 or float64, got {vertices.dtype}")
    if vertices.ndim != 2 or vertices.shape[1] not in (2, 3):
        raise ValueError(f"vertices must have shape (n, 2) or (n, 3), got {vertices.shape}")
    try:
        simplices = np.asarray(simplices)
    except jax.errors.TracerArrayConversionError:
        raise ValueError("simplices must be concrete (a NumPy array), not a traced value; "
                         "close over them instead of passing them through jit") from None
    job = _core.make_job(vertices.shape[1], vertices.shape[0], np.dtype(vertices.dtype),
                         simplices, shape, method, samples_per_voxel, samples_per_simplex,
                         flags, filter_radius, seed)
    return _build(job)(vertices)
