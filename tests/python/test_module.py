"""The module surface: attributes, enumerations, signatures, argument checks
and the validation that runs before any kernel."""
import enum
import re
import io
import pathlib
import sys

import numpy as np
import pytest

import quor_ext
from conftest import fn
from dlpack_device import CPU, OnDevice

OPERATIONS = ["voxelize_mc", "voxelize_forward_mc", "voxelize_backward_mc",
              "voxelize_cf", "voxelize_forward_cf", "voxelize_backward_cf"]
MC_OPERATIONS = OPERATIONS[:3]
DERIVATIVES = ["voxelize_forward_mc", "voxelize_backward_mc",
               "voxelize_forward_cf", "voxelize_backward_cf"]


def square(dtype, dims=2):
    v = np.array([[-0.5, -0.5], [0.5, -0.5], [0.5, 0.5], [-0.5, 0.5]], dtype)
    s = np.array([[0, 1], [1, 2], [2, 3], [3, 0]], np.uint32)
    if dims == 3:
        v = np.concatenate([v, np.zeros((4, 1), dtype)], 1)
        s = np.array([[0, 1, 2], [0, 2, 3]], np.uint32)
    return v, s


def call(op, dtype, vertices, simplices, occupancy, d_vertices=None, d_occupancy=None, **extra):
    """Calls `op` with the arrays it takes, filling in the scalar arguments."""
    f = fn(op, dtype)
    args = [vertices, simplices, occupancy]
    if op in DERIVATIVES:
        args += [vertices.copy() if d_vertices is None else d_vertices,
                 np.zeros_like(occupancy) if d_occupancy is None else d_occupancy]
    if op in MC_OPERATIONS:
        args.append(extra.pop("num_samples", 4))
        extra.setdefault("filter_radius", 0.5)
    else:
        extra.pop("seed", None)
    return f(*args, **extra)


def test_attributes_and_enumerations():
    version = pathlib.Path(__file__).resolve().parents[2] / "VERSION"
    assert quor_ext.__version__ == version.read_text().strip()
    assert quor_ext.build_type() == "Release"
    assert quor_ext.DefaultSamplingFlags == 3 and type(quor_ext.DefaultSamplingFlags) is int

    flags = quor_ext.SamplingFlags
    assert issubclass(flags, enum.IntEnum)
    assert [(m.name, int(m)) for m in flags] == [("Empty", 0), ("Adaptive", 1), ("Stratified", 2)]
    both = flags.Adaptive | flags.Stratified
    assert both == 3 and type(both) is int

    levels = quor_ext.LogLevel
    assert issubclass(levels, enum.Enum) and not issubclass(levels, enum.IntEnum)
    assert [(m.name, m.value) for m in levels] == [
        ("Trace", 0), ("Debug", 1), ("Info", 2), ("Warn", 3), ("Error", 4)]
    assert not hasattr(quor_ext, "Trace") and not hasattr(quor_ext, "Adaptive")

    for op in OPERATIONS:
        for suffix in ("_f32", "_f64"):
            assert callable(getattr(quor_ext, op + suffix))


# A grid of one dimension fails validation: a ValueError proves that the
# arguments matched the declared parameters, a TypeError that they did not.
BAD_GRID = "Expected occupancy grid with shape (h,w) or (d,h,w) but array has 1 dimensions"


def test_every_parameter_has_its_name(dtype):
    v, s = square(dtype)
    grid = np.zeros(5, dtype)
    names = {
        "voxelize_mc": dict(vertices=v, simplices=s, occupancy=grid, num_samples_per_voxel=4,
                            sampling_flags=1, filter_radius=0.5),
        "voxelize_forward_mc": dict(vertices=v, simplices=s, occupancy=grid, d_vertices=v,
                                    d_occupancy=grid, num_samples_per_simplex=4,
                                    sampling_flags=1, filter_radius=0.5),
        "voxelize_cf": dict(vertices=v, simplices=s, occupancy=grid),
        "voxelize_forward_cf": dict(vertices=v, simplices=s, occupancy=grid, d_vertices=v,
                                    d_occupancy=grid),
    }
    names["voxelize_backward_mc"] = names["voxelize_forward_mc"]
    names["voxelize_backward_cf"] = names["voxelize_forward_cf"]
    for op, kwargs in names.items():
        with pytest.raises(ValueError, match=r"^Expected occupancy grid"):
            fn(op, dtype)(**kwargs)


@pytest.mark.parametrize("extra, matches", [
    (dict(filter_radius=0.05), True),
    (dict(sampling_flags=quor_ext.SamplingFlags.Stratified, filter_radius=0.05), True),
    (dict(sampling_flags=0, filter_radius=1), True),       # an int radius is converted
    (dict(sampling_flags=255, filter_radius=0.05), True),
    (dict(num_samples=0, filter_radius=0.05), True),
    (dict(num_samples=2**32 - 1, filter_radius=0.05), True),
    (dict(), False),                                        # filter_radius has no default
    (dict(sampling_flags=256, filter_radius=0.05), False),
    (dict(sampling_flags=-1, filter_radius=0.05), False),
    (dict(num_samples=-1, filter_radius=0.05), False),
    (dict(num_samples=2**32, filter_radius=0.05), False),
    (dict(num_samples=16.0, filter_radius=0.05), False),
    (dict(sampling_flags=None, filter_radius=0.05), False),
])
@pytest.mark.parametrize("op", MC_OPERATIONS)
def test_monte_carlo_scalar_arguments(op, dtype, extra, matches):
    v, s = square(dtype)
    f = fn(op, dtype)
    args = [v, s, np.zeros(5, dtype)]
    if op in DERIVATIVES:
        args += [v, np.zeros(5, dtype)]
    kwargs = dict(extra)
    args.append(kwargs.pop("num_samples", 16))
    expected = ValueError if matches else TypeError
    with pytest.raises(expected):
        f(*args, **kwargs)


def test_radius_after_the_default_is_keyword_only_in_practice(dtype):
    v, s = square(dtype)
    # 0.05 binds to sampling_flags, which takes only integers.
    with pytest.raises(TypeError):
        fn("voxelize_mc", dtype)(v, s, np.zeros(5, dtype), 16, 0.05)
    with pytest.raises(ValueError, match=re.escape(BAD_GRID)):
        fn("voxelize_mc", dtype)(v, s, np.zeros(5, dtype), 16, 3, 0.05)


@pytest.mark.parametrize("op", OPERATIONS)
def test_none_is_never_an_array(op, dtype):
    v, s = square(dtype)
    occ = np.zeros((4, 4), dtype)
    count = 5 if op in DERIVATIVES else 3
    for position in range(count):
        arrays = [v, s, occ, v.copy(), np.zeros_like(occ)][:count]
        arrays[position] = None
        f = fn(op, dtype)
        extra = [4] if op in MC_OPERATIONS else []
        kwargs = dict(filter_radius=0.5) if op in MC_OPERATIONS else {}
        with pytest.raises(TypeError):
            f(*arrays, *extra, **kwargs)


def shape_cases():
    """(vertices shape, simplices shape, grid shape, message) in checking order."""
    return [
        ((4, 2), (4, 2), (5,), BAD_GRID),
        ((4, 2), (4, 2), (2, 2, 2, 2),
         "Expected occupancy grid with shape (h,w) or (d,h,w) but array has 4 dimensions"),
        ((6,), (4, 2), (5,), BAD_GRID),  # the grid is checked first
        ((4, 2), (4, 2), (0, 4), "All dimensions of the ccupancy grid must be > 0"),
        ((4, 2), (4, 2), (4, 0), "All dimensions of the ccupancy grid must be > 0"),
        ((4, 3), (4, 3), (4, 4, 0), "All dimensions of the ccupancy grid must be > 0"),
        ((6,), (4, 2), (4, 4), "Expected vertices with shape (n,2) but array has 1 dimensions"),
        ((6, 3), (4, 2), (4, 4), "Expected vertices with shape (n,2) but array has shape (n,3)"),
        ((4, 2), (4, 3), (4, 4),
         "Expected simplices with shape (n,2) but array has shape (n,3)"),
        ((4, 3), (4, 2), (4, 4, 4),
         "Expected simplices with shape (n,3) but array has shape (n,2)"),
        ((4, 3), (8,), (4, 4, 4),
         "Expected simplices with shape (n,3) but array has 1 dimensions"),
    ]


@pytest.mark.parametrize("vshape, sshape, gshape, message", shape_cases())
@pytest.mark.parametrize("op", OPERATIONS)
def test_shape_messages(op, dtype, vshape, sshape, gshape, message):
    v = np.zeros(vshape, dtype)
    s = np.zeros(sshape, np.uint32)
    occ = np.ones(gshape, dtype)
    d_occ = np.ones(gshape, dtype)
    d_v = np.ones(vshape, dtype)
    with pytest.raises(ValueError) as info:
        call(op, dtype, v, s, occ, d_vertices=d_v, d_occupancy=d_occ)
    assert str(info.value) == message
    # Nothing runs when a check fails: outputs are untouched.
    assert np.all(occ == 1) and np.all(d_occ == 1) and np.all(d_v == 1)


@pytest.mark.parametrize("dv_shape, docc_shape, message", [
    ((4, 2), (8, 9),
     "Shape mismatch in dimension `1` between `occupancy` (=8) and `d_occupancy` (=9)"),
    ((4, 2), (7, 8),
     "Shape mismatch in dimension `0` between `occupancy` (=8) and `d_occupancy` (=7)"),
    ((4, 3), (8, 8), "Expected vertices with shape (n,2) but array has shape (n,3)"),
    ((4, 2), (8, 8, 8), "Expected vertices with shape (n,3) but array has shape (n,2)"),
    ((4, 3), (8, 8, 8), "Expected simplices with shape (n,3) but array has shape (n,2)"),
    ((4, 2), (8,), BAD_GRID),
])
@pytest.mark.parametrize("op", DERIVATIVES)
def test_derivative_array_messages(op, dtype, dv_shape, docc_shape, message):
    v, s = square(dtype)
    with pytest.raises(ValueError) as info:
        call(op, dtype, v, s, np.zeros((8, 8), dtype), d_vertices=np.zeros(dv_shape, dtype),
             d_occupancy=np.zeros(docc_shape, dtype))
    assert str(info.value) == message


SAME_DEVICE = "Input arrays must be on the same device"
HOST = "Input arrays must be in host (CPU) memory"


@pytest.mark.parametrize("op", OPERATIONS)
def test_device_checks(op, dtype):
    v, s = square(dtype)
    occ = np.zeros((4, 4), dtype)
    cases = [
        (dict(vertices=OnDevice(v)), SAME_DEVICE),
        (dict(simplices=OnDevice(s)), SAME_DEVICE),
        (dict(occupancy=OnDevice(occ)), SAME_DEVICE),
        (dict(vertices=OnDevice(v, CPU, 1)), SAME_DEVICE),  # same type, other id
        # Shapes come before devices in the three-array checks.
        (dict(vertices=OnDevice(np.zeros((4, 3), dtype))),
         "Expected vertices with shape (n,2) but array has shape (n,3)"),
        # Arrays that agree on a device other than the host are still refused.
        (dict(vertices=OnDevice(v), simplices=OnDevice(s), occupancy=OnDevice(occ),
              d_vertices=OnDevice(v), d_occupancy=OnDevice(occ)), HOST),
    ]
    if op in DERIVATIVES:
        cases += [
            (dict(d_vertices=OnDevice(v)), SAME_DEVICE),
            (dict(d_occupancy=OnDevice(occ)), SAME_DEVICE),
            # Derivative arrays: the device is compared before their own shapes.
            (dict(d_vertices=OnDevice(np.zeros((4, 3), dtype))), SAME_DEVICE),
        ]
    for arrays, message in cases:
        kwargs = dict(vertices=v, simplices=s, occupancy=occ)
        if op in DERIVATIVES:
            kwargs.update(d_vertices=v.copy(), d_occupancy=np.zeros_like(occ))
        kwargs.update({k: a for k, a in arrays.items() if k in kwargs})
        if op in MC_OPERATIONS:
            key = "num_samples_per_voxel" if op == "voxelize_mc" else "num_samples_per_simplex"
            kwargs.update({key: 4, "filter_radius": 0.5})
        with pytest.raises(ValueError) as info:
            fn(op, dtype)(**kwargs)
        assert str(info.value) == message, arrays.keys()


@pytest.mark.parametrize("op", OPERATIONS)
def test_indices_must_address_rows(op, dtype):
    v, s = square(dtype)
    occ = np.zeros((4, 4), dtype)
    bad = s.copy()
    bad[2, 1] = 4
    with pytest.raises(ValueError) as info:
        call(op, dtype, v, bad, occ)
    assert str(info.value) == \
        "Index 4 at position 5 of `simplices` is out of range for `vertices` with 4 rows"
    assert not occ.any()
    if op in DERIVATIVES:
        with pytest.raises(ValueError) as info:
            call(op, dtype, v, s, occ, d_vertices=np.zeros((3, 2), dtype))
        assert str(info.value) == \
            "Index 3 at position 5 of `simplices` is out of range for `d_vertices` with 3 rows"


def output_name(op):
    return {"voxelize_mc": "occupancy", "voxelize_cf": "occupancy",
            "voxelize_forward_mc": "d_occupancy", "voxelize_forward_cf": "d_occupancy",
            "voxelize_backward_mc": "d_vertices", "voxelize_backward_cf": "d_vertices"}[op]


@pytest.mark.parametrize("op", OPERATIONS)
def test_outputs_are_never_converted_copies(op, dtype):
    """An output that would need a converted temporary is refused, so no
    result can be lost in a copy."""
    v, s = square(dtype)
    other = np.float64 if np.dtype(dtype) == np.float32 else np.float32
    name = output_name(op)
    shape = v.shape if name == "d_vertices" else (4, 4)
    wrong_dtype = np.zeros(shape, other)
    strided = np.zeros((shape[0], shape[1] * 2), dtype)[:, ::2]
    fortran = np.asfortranarray(np.zeros((shape[0], shape[1] + 1), dtype))
    read_only = np.zeros(shape, dtype)
    read_only.flags.writeable = False
    for output in (wrong_dtype, strided, fortran, read_only):
        with pytest.raises(TypeError):
            call(op, dtype, v, s, np.zeros((4, 4), dtype), **{name: output})


@pytest.mark.parametrize("op", OPERATIONS)
def test_inputs_are_converted(op, dtype):
    """Inputs of another dtype or order are converted; the call then reaches
    validation (here: a grid of one dimension)."""
    v, s = square(dtype)
    other = np.float64 if np.dtype(dtype) == np.float32 else np.float32
    vertices = np.asfortranarray(v.astype(other))
    simplices = s.astype(np.int64)
    with pytest.raises(ValueError, match=re.escape(BAD_GRID)):
        call(op, dtype, vertices, simplices, np.zeros(5, dtype),
             d_vertices=np.zeros_like(v), d_occupancy=np.zeros(5, dtype))


def lazily_zeroed(shape, dtype):
    """A huge zero array whose pages are never touched (or None if refused)."""
    try:
        return np.zeros(shape, dtype)
    except MemoryError:
        return None


@pytest.mark.parametrize("what", ["grid", "vertices"])
def test_sizes_beyond_32_bits_are_refused(what):
    dtype = np.float32
    v, s = square(dtype)
    occ = np.zeros((4, 4), dtype)
    if what == "grid":
        occ = lazily_zeroed((65536, 65537), dtype)
        message = "Occupancy grid has 4295032832 cells; at most 2^32 - 1 are supported"
    else:
        v = lazily_zeroed((2**31, 2), dtype)
        message = "Array `vertices` has 2147483648 rows, too many for 32-bit indexing"
    if v is None or occ is None:
        pytest.skip("the machine refuses a lazily zeroed array of 16 GiB address space")
    with pytest.raises(ValueError) as info:
        quor_ext.voxelize_cf_f32(v, s, occ)
    assert str(info.value) == message


@pytest.mark.parametrize("op", OPERATIONS)
@pytest.mark.parametrize("dims", [2, 3])
def test_an_empty_mesh_passes_and_adds_nothing(op, dtype, dims):
    v = np.zeros((0, dims), dtype)
    s = np.zeros((0, dims), np.uint32)
    occ = np.full((4,) * dims, 0.5, dtype)
    d_occ = np.full((4,) * dims, 0.25, dtype)
    call(op, dtype, v, s, occ, d_vertices=np.zeros((0, dims), dtype), d_occupancy=d_occ)
    assert np.all(occ == 0.5) and np.all(d_occ == 0.25)


def test_log_lines_go_to_sys_stdout(monkeypatch):
    v, s = square(np.float32)
    occ = np.zeros((4, 4), np.float32)
    out = io.StringIO()
    monkeypatch.setattr(sys, "stdout", out)
    quor_ext.set_log_level(quor_ext.LogLevel.Trace)
    quor_ext.voxelize_mc_f32(v, s, occ, 4, filter_radius=0.25)
    lines = out.getvalue().splitlines()
    assert lines and lines[0].startswith("[Trace] quor::voxelize_mc_2d(): mesh=[4 vertices")


def test_a_failing_sys_stdout_fails_the_call(monkeypatch):
    class Broken:
        def write(self, text):
            raise OSError("stdout is closed")

    v, s = square(np.float32)
    occ = np.zeros((4, 4), np.float32)
    monkeypatch.setattr(sys, "stdout", Broken())
    # Radius below half a cell with few samples: the kernel warns at the default level.
    with pytest.raises(OSError, match="stdout is closed"):
        quor_ext.voxelize_mc_f32(v, s, occ, 4, filter_radius=0.01)


def test_log_lines_without_sys_stdout_are_dropped(monkeypatch):
    """As print() does, a log line goes nowhere when sys.stdout is None
    (pythonw, daemons); the call completes."""
    v, s = square(np.float32)
    occ = np.zeros((4, 4), np.float32)
    monkeypatch.setattr(sys, "stdout", None)
    quor_ext.set_log_level(quor_ext.LogLevel.Trace)
    # Trace lines, and a Warn line: the radius is below half a cell.
    quor_ext.voxelize_mc_f32(v, s, occ, 4, filter_radius=0.2, seed=3)
    assert occ.any()


# Index arrays of another dtype are converted only when every value survives the
# conversion; the message names the value and its position in C order.
S4 = [[0, 1], [1, 2], [2, 3], [3, 0]]


def with_value(values, dtype, position, value):
    a = np.array(values, dtype)
    a.flat[position] = value
    return a


@pytest.mark.parametrize("simplices,message", [
    (with_value(S4, np.int64, 1, 2**32 + 1),
     "Index 4294967297 at position 1 of `simplices` is outside [0, 2^32)"),
    (with_value(S4, np.int32, 6, -1), "Index -1 at position 6 of `simplices` is outside [0, 2^32)"),
    (with_value(S4, np.uint64, 3, 2**63),
     "Index 9223372036854775808 at position 3 of `simplices` is outside [0, 2^32)"),
    (with_value(S4, np.float64, 1, 1.7),
     "Index 1.7 at position 1 of `simplices` is not an integer"),
    (with_value(S4, np.float32, 2, np.nan),
     "Index nan at position 2 of `simplices` is not an integer"),
    (with_value(S4, np.float64, 0, 2.0**32),
     "Index 4.29497e+09 at position 0 of `simplices` is outside [0, 2^32)"),
    (with_value(S4, np.float16, 7, 0.5),
     "Index 0.5 at position 7 of `simplices` is not an integer"),
    # Fortran order: position 5 in C order is row 2, column 1.
    (np.asfortranarray(with_value(S4, np.int64, 5, -3)),
     "Index -3 at position 5 of `simplices` is outside [0, 2^32)"),
    # Exact conversions run as uint32 indices would.
    (np.array(S4, np.int64), None),
    (np.array(S4, np.float64), None),
    (np.array(S4, np.float16), None),
    (np.array(S4, np.int8), None),
    (np.asfortranarray(np.array(S4, np.uint32)), None),
    (np.array(S4, np.uint64), None),
])
@pytest.mark.parametrize("op", OPERATIONS)
def test_index_arrays_are_checked_before_conversion(op, dtype, simplices, message):
    v, s = square(dtype)
    occ = np.zeros((4, 4), dtype)
    d_occ = np.ones((4, 4), dtype)
    d_v = np.ones_like(v)
    if message is None:
        call(op, dtype, v, simplices, occ, d_vertices=d_v, d_occupancy=d_occ, seed=1)
        ref_occ, ref_dv, ref_docc = np.zeros_like(occ), np.ones_like(v), np.ones_like(d_occ)
        call(op, dtype, v, s, ref_occ, d_vertices=ref_dv, d_occupancy=ref_docc, seed=1)
        np.testing.assert_array_equal(occ, ref_occ)
        np.testing.assert_array_equal(d_v, ref_dv)
        np.testing.assert_array_equal(d_occ, ref_docc)
        return
    with pytest.raises(ValueError) as info:
        call(op, dtype, v, simplices, occ, d_vertices=d_v, d_occupancy=d_occ)
    assert str(info.value) == message
    assert not occ.any() and np.all(d_v == 1) and np.all(d_occ == 1)


@pytest.mark.parametrize("op", OPERATIONS)
@pytest.mark.parametrize("read", ["vertices", "simplices", "other"])
def test_outputs_overlapping_inputs_are_refused(op, dtype, read):
    """An array the kernel writes must not share memory with one it reads:
    writing it during the call would corrupt the input."""
    v, s = square(dtype)
    out_name = output_name(op)
    if read == "other" and op not in DERIVATIVES:
        pytest.skip("the voxelizers read no derivative array")
    read_name = read if read != "other" else (
        "d_vertices" if out_name == "d_occupancy" else "d_occupancy")
    raw = np.zeros(4096, np.uint8)
    # Input `read_name` at the buffer's start, the output 8 bytes into it.
    shapes = {"vertices": v.shape, "d_vertices": v.shape, "simplices": s.shape,
              "occupancy": (4, 4), "d_occupancy": (4, 4)}

    def at(offset, name):
        kind = np.uint32 if name == "simplices" else dtype
        count = int(np.prod(shapes[name]))
        nbytes = count * np.dtype(kind).itemsize
        return raw[offset:offset + nbytes].view(kind).reshape(shapes[name])

    arrays = {"vertices": v.copy(), "simplices": s.copy(), "occupancy": np.zeros((4, 4), dtype),
              "d_vertices": np.ones_like(v), "d_occupancy": np.ones((4, 4), dtype)}
    shared_input = at(0, read_name)
    shared_input[...] = arrays[read_name]
    arrays[read_name] = shared_input
    arrays[out_name] = at(8, out_name)
    before = {name: a.copy() for name, a in arrays.items()}
    with pytest.raises(ValueError) as info:
        call(op, dtype, arrays["vertices"], arrays["simplices"], arrays["occupancy"],
             d_vertices=arrays["d_vertices"], d_occupancy=arrays["d_occupancy"])
    assert str(info.value) == \
        f"Output array `{out_name}` overlaps input array `{read_name}`; pass separate arrays"
    for name, a in arrays.items():
        np.testing.assert_array_equal(a, before[name], err_msg=name)


@pytest.mark.parametrize("op", ["voxelize_forward_mc", "voxelize_forward_cf"])
def test_arrays_that_are_only_read_may_be_shared(op, dtype):
    """The forward functions only read vertices and d_vertices: the tangent
    along the vertices themselves (a scaling) may pass one array for both."""
    v, s = square(dtype)
    shared, separate = np.zeros((4, 4), dtype), np.zeros((4, 4), dtype)
    call(op, dtype, v, s, np.zeros((4, 4), dtype), d_vertices=v, d_occupancy=shared, seed=2)
    call(op, dtype, v, s, np.zeros((4, 4), dtype), d_vertices=v.copy(), d_occupancy=separate,
         seed=2)
    np.testing.assert_array_equal(shared, separate)
    assert shared.any()


@pytest.mark.parametrize("op", MC_OPERATIONS)
@pytest.mark.parametrize("dims", [2, 3])
def test_a_seed_fixes_the_draws(op, dtype, dims):
    v, s = square(dtype, dims)
    shape = (4,) * dims

    def run(**seed):
        occ, d_occ = np.zeros(shape, dtype), np.full(shape, 0.5, dtype)
        d_v = np.full_like(v, 0.25)
        call(op, dtype, v, s, occ, d_vertices=d_v, d_occupancy=d_occ, num_samples=3,
             filter_radius=0.4, **seed)
        return np.concatenate([occ.ravel(), d_occ.ravel(), d_v.ravel()])

    first = run(seed=12345)
    np.testing.assert_array_equal(run(seed=12345), first)
    assert not np.array_equal(run(seed=12346), first)
    # The whole range of seeds is accepted; anything else is not an argument.
    run(seed=0)
    run(seed=2**64 - 1)
    for bad in (-1, 2**64, 1.5, "1"):
        with pytest.raises(TypeError):
            run(seed=bad)


def test_stratified_counts_whose_square_does_not_fit_are_refused(dtype):
    v, s = square(dtype)
    occ = np.zeros((4, 4), dtype)
    with pytest.raises(ValueError) as info:
        fn("voxelize_mc", dtype)(v, s, occ, 65535 * 65535 + 1, filter_radius=0.25)
    assert str(info.value) == (
        "num_samples_per_voxel (4294836226) is too large for stratified sampling: it is raised "
        "to the next square, which must be at most 4294836225 (=65535*65535)")
    assert not occ.any()


def irregular_mesh(dims):
    """A closed mesh off every symmetry of the grid: a skewed quadrilateral
    (2D) or a skewed tetrahedron (3D), counter-clockwise / outward."""
    if dims == 2:
        v = np.array([[-0.61, -0.42], [0.55, -0.7], [0.72, 0.33], [-0.2, 0.81]])
        return v, np.array([[0, 1], [1, 2], [2, 3], [3, 0]], np.uint32)
    v = np.array([[-0.7, -0.5, -0.6], [0.8, -0.4, -0.3], [-0.2, 0.75, -0.45],
                  [0.05, 0.1, 0.85]])
    return v, np.array([[0, 2, 1], [0, 1, 3], [1, 2, 3], [0, 3, 2]], np.uint32)


def derivative_call(op, dtype, dims, grid_argument, shape, **extra):
    """The output of derivative `op` on the irregular mesh, the grid given as
    `grid_argument` (the array or its shape)."""
    v, s = irregular_mesh(dims)
    rng = np.random.default_rng(4)
    d_vertices = rng.normal(size=v.shape).astype(dtype)
    d_occupancy = rng.normal(size=shape).astype(dtype)
    if op.startswith("voxelize_forward"):
        d_occupancy[...] = 0
    else:
        d_vertices[...] = 0
    args = [v.astype(dtype), s, grid_argument, d_vertices, d_occupancy]
    if op in MC_OPERATIONS:
        args.append(16)
        extra = dict(extra, filter_radius=0.2, seed=5)
    fn(op, dtype)(*args, **extra)
    return d_occupancy if op.startswith("voxelize_forward") else d_vertices


@pytest.mark.parametrize("dims", [2, 3])
@pytest.mark.parametrize("op", DERIVATIVES)
def test_derivatives_take_the_grids_shape_in_place_of_the_grid(op, dtype, dims):
    shape = (5, 7) if dims == 2 else (4, 5, 7)
    with_array = derivative_call(op, dtype, dims, np.zeros(shape, dtype), shape)
    assert np.abs(with_array).max() > 0
    np.testing.assert_array_equal(derivative_call(op, dtype, dims, shape, shape), with_array)


@pytest.mark.parametrize("occupancy, error, message", [
    ([5, 7], TypeError, None),                    # a list is neither an array nor a shape
    ((5, 7.0), TypeError, "tuple of ints"),
    ((5, True), TypeError, "tuple of ints"),
    ((5, -7), ValueError, r"Extent 1 of the occupancy shape is outside \[0, 2\^32\)"),
    ((5, 2**32), ValueError, r"Extent 1 of the occupancy shape is outside \[0, 2\^32\)"),
    ((5, 0), ValueError, "All dimensions of the ccupancy grid must be > 0"),
    ((35,), ValueError, "Expected occupancy grid with shape"),
    ((7, 5), ValueError, "Shape mismatch in dimension `0` between `occupancy` \\(=7\\)"),
])
@pytest.mark.parametrize("op", DERIVATIVES)
def test_a_grid_shape_is_checked_as_the_grid_would_be(op, dtype, occupancy, error, message):
    with pytest.raises(error, match=message):
        derivative_call(op, dtype, 2, occupancy, (5, 7))


@pytest.mark.parametrize("dims", [2, 3])
@pytest.mark.parametrize("op", ["voxelize_cf", "voxelize_forward_cf", "voxelize_backward_cf"])
def test_closed_form_x_last_grids_are_the_x_first_ones_transposed(op, dtype, dims):
    """With x_last=True the closed-form functions take and give grids in the
    Monte Carlo functions' order, with the same domain map: the same values up
    to rounding, on grids of unequal sides."""
    v, s = irregular_mesh(dims)
    v = (v * 3 + 1).astype(dtype)  # in units that the map brings back
    map_ = dict(center=[1.0] * dims, scale=[1 / 3] * dims)
    x_first = (5, 7) if dims == 2 else (4, 5, 7)
    x_last = x_first[::-1]
    rng = np.random.default_rng(2)
    d_vertices = rng.normal(size=v.shape).astype(dtype)
    d_first = rng.normal(size=x_first).astype(dtype)
    d_last = np.ascontiguousarray(d_first.T)

    def run(shape, d_occupancy, **order):
        f = fn(op, dtype)
        if op == "voxelize_cf":
            out = np.zeros(shape, dtype)
            f(v, s, out, **map_, **order)
        elif op == "voxelize_forward_cf":
            out = np.zeros(shape, dtype)
            f(v, s, shape, d_vertices, out, **map_, **order)
        else:
            out = np.zeros(v.shape, dtype)
            f(v, s, shape, out, d_occupancy, **map_, **order)
        return out

    first = run(x_first, d_first)
    last = run(x_last, d_last, x_last=True)
    want = first if op == "voxelize_backward_cf" else first.T
    assert np.abs(want).max() > 0.1
    atol = (1e-5 if np.dtype(dtype) == np.float32 else 1e-12) * np.abs(want).max()
    np.testing.assert_allclose(last, want, rtol=0, atol=atol)
