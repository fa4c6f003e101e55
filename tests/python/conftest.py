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
