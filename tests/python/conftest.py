import numpy as np
import pytest

import quor_ext


@pytest.fixture(params=[np.float32, np.float64], ids=["f32", "f64"])
def dtype(request):
    """Every family's tests run once per scalar type."""
    return request.param


def fn(name, dtype):
    """The module function `name` for `dtype`, e.g. fn("voxelize_cf", np.float32)."""
    suffix = "_f32" if np.dtype(dtype) == np.float32 else "_f64"
    return getattr(quor_ext, name + suffix)


@pytest.fixture(autouse=True)
def restore_log_level():
    """The log threshold is process-wide; every test leaves it at the default."""
    yield
    quor_ext.set_log_level(quor_ext.LogLevel.Warn)


def cf_voxelize(vertices, simplices, shape, dtype):
    """Closed-form grid (x-first `shape`) of a mesh, in a fresh zeroed array."""
    grid = np.zeros(shape, dtype)
    fn("voxelize_cf", dtype)(np.asarray(vertices, dtype), simplices, grid)
    return grid


def cf_forward(vertices, simplices, shape, d_vertices, dtype):
    """Closed-form tangent grid for the vertex perturbation `d_vertices`."""
    d_occupancy = np.zeros(shape, dtype)
    fn("voxelize_forward_cf", dtype)(np.asarray(vertices, dtype), simplices, np.zeros(shape, dtype),
                                     np.asarray(d_vertices, dtype), d_occupancy)
    return d_occupancy


def cf_backward(vertices, simplices, shape, d_occupancy, dtype):
    """Closed-form gradient on the vertices (n by 2 or 3) of the grid gradient `d_occupancy`."""
    d_vertices = np.zeros(np.shape(vertices), dtype)
    fn("voxelize_backward_cf", dtype)(np.asarray(vertices, dtype), simplices,
                                      np.zeros(shape, dtype), d_vertices,
                                      np.asarray(d_occupancy, dtype))
    return d_vertices
