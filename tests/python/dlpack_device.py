"""Wraps a NumPy array in a DLPack capsule that claims another device, so the
module's device checks can be exercised without a GPU. The module must only
read the metadata of such an array, never its memory."""
import ctypes

import numpy as np


class _Device(ctypes.Structure):
    _fields_ = [("device_type", ctypes.c_int32), ("device_id", ctypes.c_int32)]


class _DataType(ctypes.Structure):
    _fields_ = [("code", ctypes.c_uint8), ("bits", ctypes.c_uint8), ("lanes", ctypes.c_uint16)]


class _Tensor(ctypes.Structure):
    _fields_ = [
        ("data", ctypes.c_void_p),
        ("device", _Device),
        ("ndim", ctypes.c_int32),
        ("dtype", _DataType),
        ("shape", ctypes.POINTER(ctypes.c_int64)),
        ("strides", ctypes.POINTER(ctypes.c_int64)),
        ("byte_offset", ctypes.c_uint64),
    ]


class _Managed(ctypes.Structure):
    _fields_ = [("dl_tensor", _Tensor), ("manager_ctx", ctypes.c_void_p),
                ("deleter", ctypes.c_void_p)]


_CODES = {"f": 2, "u": 1, "i": 0}
CPU, CUDA = 1, 2

_capsule_new = ctypes.pythonapi.PyCapsule_New
_capsule_new.restype = ctypes.py_object
_capsule_new.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]


class OnDevice:
    """`array` (C-contiguous) presented through DLPack as lying on (device_type, device_id)."""

    def __init__(self, array, device_type=CUDA, device_id=0):
        self.array = np.ascontiguousarray(array)
        self.device = (device_type, device_id)
        self._keep = []

    def __dlpack_device__(self):
        return self.device

    def __dlpack__(self, stream=None, max_version=None, dl_device=None, copy=None):
        a = self.array
        shape = (ctypes.c_int64 * max(a.ndim, 1))(*a.shape)
        managed = _Managed()
        t = managed.dl_tensor
        t.data = a.ctypes.data
        t.device = _Device(*self.device)
        t.ndim = a.ndim
        t.dtype = _DataType(_CODES[a.dtype.kind], a.dtype.itemsize * 8, 1)
        t.shape = shape
        t.strides = None
        t.byte_offset = 0
        managed.deleter = None
        self._keep += [shape, managed]
        return _capsule_new(ctypes.addressof(managed), b"dltensor", None)
