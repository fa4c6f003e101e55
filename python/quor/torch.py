"""PyTorch autograd for quor: `voxelize` on CPU tensors, differentiable with
respect to the vertices in reverse mode (backward kernel) and forward mode
(tangent kernel)."""
from __future__ import annotations

from typing import Any, Optional, Tuple

import numpy as np
import numpy.typing as npt
import torch
from torch.autograd.function import once_differentiable

from . import _core
from ._core import Job, Method, ShapeLike

__all__ = ["voxelize"]


def _numpy(t: torch.Tensor) -> np.ndarray:
    # The module refuses tensors that require grad; hand it a detached view.
    return t.detach().numpy()


class _Voxelize(torch.autograd.Function):
    @staticmethod
    def forward(vertices: torch.Tensor, job: Job) -> torch.Tensor:  # type: ignore[override]
        return torch.from_numpy(_core.primal(job, _core.check_vertices(_numpy(vertices),
                                                                       job.dtype)))

    @staticmethod
    def setup_context(ctx: Any, inputs: Tuple[Any, ...], output: Any) -> None:
        vertices, job = inputs
        ctx.job = job
        ctx.save_for_backward(vertices)
        ctx.save_for_forward(vertices)

    @staticmethod
    @once_differentiable
    def backward(ctx: Any, grad_output: torch.Tensor) -> Tuple[Optional[torch.Tensor], None]:
        (vertices,) = ctx.saved_tensors
        v = _core.check_vertices(_numpy(vertices), ctx.job.dtype)
        g = _numpy(grad_output.contiguous())
        return torch.from_numpy(_core.adjoint(ctx.job, v, g)), None

    @staticmethod
    def jvp(ctx: Any, d_vertices: torch.Tensor, _job: None) -> torch.Tensor:
        (vertices,) = ctx.saved_tensors
        v = _core.check_vertices(_numpy(vertices), ctx.job.dtype)
        dv = _core.check_vertices(_numpy(d_vertices), ctx.job.dtype, "d_vertices")
        return torch.from_numpy(_core.tangent(ctx.job, v, dv))


def voxelize(vertices: torch.Tensor, simplices: npt.ArrayLike | torch.Tensor, shape: ShapeLike,
             method: Method = "cf", *,
             samples_per_voxel: int = _core.DEFAULT_SAMPLES_PER_VOXEL,
             samples_per_simplex: int = _core.DEFAULT_SAMPLES_PER_SIMPLEX,
             flags: int = _core.DEFAULT_SAMPLING_FLAGS,
             filter_radius: Optional[float] = None, seed: Optional[int] = None) -> torch.Tensor:
    """Occupancy grid of `vertices` as a differentiable PyTorch operation.

    vertices: a CPU tensor of float32 or float64, n by 2 or n by 3 (x, y[, z]);
        the grid has the same dtype. Gradients flow back to it through the
        backward kernel (`loss.backward()`), and forward-mode AD
        (torch.autograd.forward_ad) uses the tangent kernel.
    simplices, shape, method, samples_per_voxel, flags, filter_radius: as for
        `quor.voxelize` (grid in x-last order: (n_y, n_x) or (n_z, n_y, n_x)).
    samples_per_simplex: Monte Carlo boundary samples per segment or triangle
        for the derivatives of method "mc".
    seed: None for fresh Monte Carlo draws on every call; an int in [0, 2**64)
        makes the grid and its derivatives the same on every run and platform.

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
    if vertices.ndim != 2 or vertices.shape[1] not in (2, 3):
        raise ValueError(f"vertices must have shape (n, 2) or (n, 3), got {tuple(vertices.shape)}")
    dtype = np.float32 if vertices.dtype == torch.float32 else np.float64
    job = _core.make_job(vertices.shape[1], vertices.shape[0], np.dtype(dtype), simplices, shape,
                         method, samples_per_voxel, samples_per_simplex, flags, filter_radius, seed)
    return _Voxelize.apply(vertices, job)
