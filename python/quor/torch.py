"""PyTorch autograd for quor: `voxelize` on CPU tensors, differentiable with
respect to the vertices in reverse mode (backward kernel) and forward mode
(tangent kernel)."""
from __future__ import annotations

from typing import Any, Optional, Tuple

import numpy as np
import numpy.typing as npt
import torch

from . import _core
from ._core import Job, Method, ShapeLike

__all__ = ["voxelize"]


def _numpy(t: torch.Tensor) -> np.ndarray:
    # The module refuses tensors that require grad; hand it a detached view.
    return t.detach().numpy()


def _host(job: Job, vertices: torch.Tensor, name: str = "vertices") -> np.ndarray:
    return _core.check_vertex_batch(_numpy(vertices), job.dtype, name)


def _batch_front(args: Tuple[torch.Tensor, ...], in_dims: Tuple[Optional[int], ...]) -> list:
    """The arguments of a torch.func.vmap rule with the mapped axis in front; an
    unmapped one gets an axis of size 1 there, which the _core batch functions
    broadcast."""
    return [a.unsqueeze(0) if d is None else a.movedim(d, 0) for a, d in zip(args, in_dims)]


# The derivatives are an autograd Function of their own so that backward and
# jvp below consist of calls that torch.func can transform (the kernels see
# plain tensors only inside a forward), and so that it can declare how it maps
# over a vmapped batch: the kernel wrappers map over leading batch axes.
class _Derivative(torch.autograd.Function):
    @staticmethod
    def forward(vertices: torch.Tensor, other: torch.Tensor, job: Job,  # type: ignore[override]
                kind: str) -> torch.Tensor:
        """kind "tangent": the grid perturbation for d_vertices `other`;
        kind "adjoint": the vertex gradient of the grid gradient `other`."""
        if kind == "tangent":
            # Refused before the batch is copied to the host (an expanded tensor is a view).
            _core.check_batch_memory(job, tuple(vertices.shape[:-2]), tuple(other.shape[:-2]))
        v = _host(job, vertices)
        if kind == "tangent":
            return torch.from_numpy(_core.tangent_batch(job, v, _host(job, other, "d_vertices")))
        return torch.from_numpy(_core.adjoint_batch(job, v, _numpy(other.contiguous())))

    @staticmethod
    def setup_context(ctx: Any, inputs: Tuple[Any, ...], output: Any) -> None:
        pass

    @staticmethod
    def vmap(info: Any, in_dims: tuple, vertices: torch.Tensor, other: torch.Tensor, job: Job,
             kind: str) -> Tuple[torch.Tensor, int]:
        v, o = _batch_front((vertices, other), in_dims[:2])
        return _Derivative.apply(v, o, job, kind), 0

    @staticmethod
    def backward(ctx: Any, *grad_outputs: Any) -> Any:
        raise RuntimeError("quor.torch.voxelize has no second derivatives")


class _Voxelize(torch.autograd.Function):
    @staticmethod
    def forward(vertices: torch.Tensor, job: Job) -> torch.Tensor:  # type: ignore[override]
        _core.check_batch_memory(job, tuple(vertices.shape[:-2]))  # before the host copy
        return torch.from_numpy(_core.primal_batch(job, _host(job, vertices)))

    @staticmethod
    def setup_context(ctx: Any, inputs: Tuple[Any, ...], output: Any) -> None:
        vertices, job = inputs
        ctx.job = job
        ctx.save_for_backward(vertices)
        ctx.save_for_forward(vertices)

    @staticmethod
    def backward(ctx: Any, grad_output: torch.Tensor) -> Tuple[Optional[torch.Tensor], None]:
        (vertices,) = ctx.saved_tensors
        return _Derivative.apply(vertices, grad_output, ctx.job, "adjoint"), None

    @staticmethod
    def jvp(ctx: Any, d_vertices: torch.Tensor, _job: None) -> torch.Tensor:
        (vertices,) = ctx.saved_tensors
        return _Derivative.apply(vertices, d_vertices, ctx.job, "tangent")

    @staticmethod
    def vmap(info: Any, in_dims: tuple, vertices: torch.Tensor,
             job: Job) -> Tuple[torch.Tensor, Optional[int]]:
        if in_dims[0] is None:
            return _Voxelize.apply(vertices, job), None
        return _Voxelize.apply(vertices.movedim(in_dims[0], 0), job), 0


def voxelize(vertices: torch.Tensor, simplices: npt.ArrayLike | torch.Tensor, shape: ShapeLike,
             method: Method = "cf", *,
             samples_per_voxel: int = _core.DEFAULT_SAMPLES_PER_VOXEL,
             samples_per_simplex: int = _core.DEFAULT_SAMPLES_PER_SIMPLEX,
             flags: int = _core.DEFAULT_SAMPLING_FLAGS,
             filter_radius: Optional[float] = None, seed: Optional[int] = None,
             bounds: Optional[_core.BoundsLike] = None,
             winding_tolerance: float = _core.DEFAULT_WINDING_TOLERANCE) -> torch.Tensor:
    """Occupancy grid of `vertices` as a differentiable PyTorch operation.

    vertices: a CPU tensor of float32 or float64, n by 2 or n by 3 (x, y[, z]),
        or a batch (..., n, d) sharing `simplices`, which gives grids
        (..., *shape); the grid has the same dtype. Gradients flow back to it
        through the backward kernel (`loss.backward()`), and forward-mode AD
        (torch.autograd.forward_ad) uses the tangent kernel. torch.func.vmap,
        grad, jacrev and jacfwd work over it, one kernel call per item; second
        derivatives are not available.
    simplices, shape, method, samples_per_voxel, flags, filter_radius: as for
        `quor.voxelize` (grid in x-last order: (n_y, n_x) or (n_z, n_y, n_x)).
    samples_per_simplex: Monte Carlo boundary samples per segment or triangle
        for the derivatives of method "mc".
    seed: None for fresh Monte Carlo draws on every call; an int in [0, 2**64)
        makes the grid and its derivatives the same on every run and platform.
    bounds: (lo, hi), the box the grid covers in the vertices' units, as for
        `quor.voxelize`; gradients are then in those units.
    winding_tolerance: "mc" only: the tolerance of the samples' winding
        numbers, as for `quor.voxelize` (default 1e-6, a bias far below the
        estimate's noise; 0 for exact ones).

    With method "mc" the grid and its derivatives are independent random
    estimates. Raises ValueError for a tensor that is not on the CPU and for
    malformed input, TypeError for a dtype other than float32 or float64.
    """
    if not isinstance(vertices, torch.Tensor):
        raise TypeError(f"vertices must be a torch.Tensor, got {type(vertices).__name__}")
    if vertices.device.type != "cpu":
        raise ValueError(f"quor runs on the CPU only; vertices are on {vertices.device}: "
                         "move them with vertices.cpu()")
    if vertices.dtype not in (torch.float32, torch.float64):
        raise TypeError(f"vertices must be float32 or float64, got {vertices.dtype}")
    if isinstance(simplices, torch.Tensor):
        if simplices.device.type != "cpu":
            raise ValueError(f"quor runs on the CPU only; simplices are on {simplices.device}")
        simplices = simplices.detach().numpy()
    if vertices.ndim < 2 or vertices.shape[-1] not in (2, 3):
        raise ValueError(f"vertices must have shape (n, 2) or (n, 3), or (..., n, 2) or "
                         f"(..., n, 3) for a batch, got {tuple(vertices.shape)}")
    dtype = np.float32 if vertices.dtype == torch.float32 else np.float64
    job = _core.make_job(vertices.shape[-1], vertices.shape[-2], np.dtype(dtype), simplices, shape,
                         method, samples_per_voxel, samples_per_simplex, flags, filter_radius, seed,
                         winding_tolerance)
    # The vertices stay in their units: the job maps them as quor.voxelize
    # does, and the derivative rules scale tangents and gradients with it.
    return _Voxelize.apply(vertices, _core.bounded(job, bounds))
