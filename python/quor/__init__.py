"""quor: a differentiable voxelizer for 2D polygons and 3D triangle meshes.

Grids cover [-1, 1] per axis (or any box given as `bounds=`) and are returned
in x-last order, (n_y, n_x) or (n_z, n_y, n_x), whichever method computed them;
a batch of vertex arrays (..., n, d) gives a batch of grids:

    import quor
    grid = quor.voxelize(vertices, triangles, 64)              # exact fractions
    estimate = quor.voxelize(vertices, triangles, 64, "mc")    # Monte Carlo

`quor.winding_number` and `quor.contains` tell points inside from outside;
`quor.jvp` and `quor.vjp` give the derivatives with respect to the vertices;
`quor.torch.voxelize` and `quor.jax.voxelize` make it an autograd operation;
`quor.voxelize_to_zarr` writes grids larger than memory into a chunked Zarr store.
"""
from __future__ import annotations

import importlib
from typing import Any

import quor_ext
from quor_ext import SamplingFlags

from ._core import (DEFAULT_SAMPLES_PER_SIMPLEX, DEFAULT_SAMPLES_PER_VOXEL,
                    DEFAULT_SAMPLING_FLAGS, cell_centers, default_filter_radius,
                    get_num_threads, jvp, set_num_threads, vjp, voxelize)
from .chunked import voxelize_to_zarr
from .diagnostics import MeshReport, QuorMeshWarning, inspect_mesh, orient
from .meshes import MeshError, box, load_mesh, normalize, star, torus, volume, write_obj
from .winding import contains, winding_number

__version__: str = quor_ext.__version__

__all__ = [
    "DEFAULT_SAMPLES_PER_SIMPLEX", "DEFAULT_SAMPLES_PER_VOXEL", "DEFAULT_SAMPLING_FLAGS",
    "MeshError", "MeshReport", "QuorMeshWarning", "SamplingFlags", "box", "cell_centers",
    "contains", "default_filter_radius", "get_num_threads", "inspect_mesh", "jvp", "load_mesh",
    "normalize", "orient", "set_num_threads", "star", "torus", "vjp", "volume", "voxelize",
    "voxelize_to_zarr", "winding_number", "write_obj",
]


def __getattr__(name: str) -> Any:
    # quor.torch and quor.jax import their (large, optional) frameworks only
    # when first used.
    if name in ("torch", "jax"):
        return importlib.import_module(f"{__name__}.{name}")
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
