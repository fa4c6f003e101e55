"""quor.voxelize_to_zarr: one mesh into a chunked Zarr array, a Dask task per chunk."""
import json
import os
import re
import signal
import threading
import time

import numpy as np
import pytest

import quor
from quor import chunked
from quor.cli import main

zarr = pytest.importorskip("zarr", reason="zarr is not installed")
distributed = pytest.importorskip("distributed", reason="distributed is not installed")
pytestmark = pytest.mark.filterwarnings("ignore:Port .* is already in use:UserWarning")


def local_client(processes):
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=processes,
                                  dashboard_address=None) as cluster, \
            distributed.Client(cluster) as client:
        yield client


@pytest.fixture(scope="module")
def threads():
    """Workers as threads of this process, so that a test can count kernel calls."""
    yield from local_client(False)


@pytest.fixture(scope="module")
def processes():
    yield from local_client(True)


def torus():
    return quor.torus(0.6, 0.3, rings=24, sides=16)


def cube(half):
    return quor.box([-half] * 3, [half] * 3)


def chunk_files(path):
    return sorted(str(p.relative_to(path)) for p in (path / "c").rglob("*") if p.is_file())


@pytest.mark.parametrize("mesh, shape, chunks, bounds, dtype, tol", [
    # Chunks that do not divide the shape, on every axis.
    (torus, (23, 30, 37), (7, 8, 9), None, "float64", 1e-9),
    (torus, (23, 30, 37), (10, 16, 5), None, "float32", 1e-6),
    # The mesh reaches beyond the grid's box on both sides along x (the
    # columns' axis) and y: surface there is clamped or cut, as in one call.
    (lambda: cube(0.8), (20, 18, 24), (6, 7, 5), ((-0.5, -0.6, -0.9), (0.6, 0.5, 0.9)),
     "float64", 1e-9),
    # A thin slab with chunks inside it that no triangle touches.
    (lambda: quor.box([-0.9, -0.9, -0.2], [0.9, 0.9, 0.2]), (30, 32, 32), (4, 8, 8), None,
     "float64", 1e-9),
], ids=["torus-f64", "torus-f32", "beyond-the-box", "slab"])
def test_chunked_equals_dense(threads, tmp_path, mesh, shape, chunks, bounds, dtype, tol):
    vertices, triangles = mesh()
    vertices = vertices.astype(dtype)
    dense = quor.voxelize(vertices, triangles, shape, bounds=bounds)
    path = tmp_path / "grid.zarr"
    summary = quor.voxelize_to_zarr(vertices, triangles, shape, path, chunks=chunks,
                                    bounds=bounds, dtype=dtype, scheduler=threads,
                                    progress=False)
    array = zarr.open_array(str(path), mode="r")
    assert array.shape == shape and array.chunks == chunks and array.dtype == dtype
    np.testing.assert_allclose(array[:], dense, rtol=0, atol=tol)
    assert summary.computed + summary.constant + summary.skipped == summary.total
    cell = np.prod([(hi - lo) for lo, hi in zip(*chunked.domain_map(bounds, 3)[2:])]) \
        / np.prod(shape)
    assert summary.volume == pytest.approx(float(dense.sum(dtype=np.float64)) * cell,
                                           rel=1e-6 if dtype == "float32" else 1e-9)


def test_volume_in_float64(threads, tmp_path):
    vertices, triangles = quor.torus(0.6, 0.3, rings=60, sides=40)
    summary = quor.voxelize_to_zarr(vertices, triangles, 96, tmp_path / "v.zarr", chunks=20,
                                    dtype="float64", scheduler=threads, progress=False)
    assert summary.volume == pytest.approx(quor.volume(vertices, triangles), rel=1e-9)


def test_chunks_no_triangle_touches_cost_no_kernel_call(threads, tmp_path, monkeypatch):
    """A cube [-0.55, 0.55]^3 at 40^3 in chunks of 8: its faces lie in chunks
    1 and 3 of every axis, so 26 chunks are cut, the middle one is inside and
    the other 98 are outside."""
    calls = []
    real = chunked.primal

    def counted(job, vertices):
        calls.append(job.shape)
        return real(job, vertices)

    monkeypatch.setattr(chunked, "primal", counted)
    vertices, triangles = cube(0.55)
    path = tmp_path / "cube.zarr"
    summary = quor.voxelize_to_zarr(vertices, triangles, 40, path, chunks=8, dtype="float64",
                                    scheduler=threads, progress=False)
    assert (summary.computed, summary.constant, summary.skipped) == (26, 1, 98)
    assert len(calls) == 26
    # Outside chunks are never written; the inside one is, full of ones.
    assert len(chunk_files(path)) == 27
    array = zarr.open_array(str(path), mode="r")
    assert (array[16:24, 16:24, 16:24] == 1).all()
    np.testing.assert_allclose(array[:], quor.voxelize(vertices, triangles, 40), atol=1e-12)


def test_a_rerun_finishes_only_the_missing_chunks(threads, tmp_path):
    vertices, triangles = cube(0.55)
    path = tmp_path / "cube.zarr"
    first = quor.voxelize_to_zarr(vertices, triangles, 40, path, chunks=8, dtype="float64",
                                  scheduler=threads, progress=False)
    files = chunk_files(path)
    for name in files[::5]:  # as if the run had stopped before writing these
        os.remove(path / name)
    again = quor.voxelize_to_zarr(vertices, triangles, 40, path, chunks=8, dtype="float64",
                                  scheduler=threads, progress=False)
    assert again.computed + again.constant == len(files[::5])
    assert again.done_before == first.computed + first.constant - len(files[::5])
    assert again.volume is None  # the chunks done before are not read back
    assert chunk_files(path) == files
    np.testing.assert_allclose(zarr.open_array(str(path))[:],
                               quor.voxelize(vertices, triangles, 40), atol=1e-12)
    with pytest.raises(ValueError, match="made with other options or another mesh"):
        quor.voxelize_to_zarr(vertices * 0.9, triangles, 40, path, chunks=8, dtype="float64",
                              scheduler=threads, progress=False)


def test_a_killed_worker_loses_nothing(processes, tmp_path):
    vertices, triangles = quor.torus(0.6, 0.3, rings=200, sides=100)
    path = tmp_path / "torus.zarr"
    pids = processes.run(os.getpid)
    killed = {}

    def kill_one_while_busy():
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            written = (path / "c").is_dir() and chunk_files(path)
            busy = [w for w, keys in processes.processing().items() if keys]
            if written and busy:
                killed["written before"] = len(chunk_files(path))
                os.kill(pids[busy[0]], signal.SIGKILL)
                return
            time.sleep(0.005)

    killer = threading.Thread(target=kill_one_while_busy)
    killer.start()
    summary = quor.voxelize_to_zarr(vertices, triangles, 64, path, chunks=16,
                                    dtype="float64", scheduler=processes, progress=False)
    killer.join()
    assert 0 < killed["written before"] < summary.computed, "the kill missed the run"
    np.testing.assert_allclose(zarr.open_array(str(path))[:],
                               quor.voxelize(vertices, triangles, 64), atol=1e-9)
    processes.wait_for_workers(2, timeout=60)


def test_cli_writes_one_mesh_in_chunks_with_its_fit(threads, tmp_path, capsys):
    vertices, triangles = quor.torus(0.6, 0.3, rings=24, sides=16)
    vertices = vertices * [3, 2, 1] + [5, -1, 2]  # fitted into [-1, 1]^3 first
    mesh = tmp_path / "part.obj"
    quor.write_obj(mesh, vertices, triangles)
    out = tmp_path / "part.zarr"
    # A scheduler given by address: the chunks come back and this process writes them.
    status = main(["voxelize", str(mesh), "-r", "20,24,28", "-o", str(out), "--chunks", "8",
                   "--dtype", "float64", "--scheduler", threads.scheduler.address,
                   "--preview", str(tmp_path / "part.png")])
    printed = capsys.readouterr().out
    assert status == 0, printed
    assert "computed" in printed and (tmp_path / "part.png").stat().st_size > 0
    array = zarr.open_array(str(out), mode="r")
    loaded, _ = quor.load_mesh(mesh)
    fitted, scale, offset = quor.normalize(loaded, return_transform=True)
    assert array.chunks == (8, 8, 8)
    assert array.attrs["scale"] == pytest.approx(scale)
    np.testing.assert_allclose(array.attrs["offset"], offset)
    np.testing.assert_allclose(array.attrs["bounds"], [offset - scale, offset + scale])
    np.testing.assert_allclose(array[:], quor.voxelize(fitted, triangles, (20, 24, 28)),
                               atol=1e-9)


def test_cli_keeps_the_dataset_and_the_chunked_forms_apart(threads, tmp_path, capsys):
    vertices, triangles = cube(0.5)
    for name in ("a.obj", "b.obj"):
        quor.write_obj(tmp_path / name, vertices, triangles)
    grid, data = tmp_path / "grid.zarr", tmp_path / "data.zarr"
    a, b = str(tmp_path / "a.obj"), str(tmp_path / "b.obj")
    # --chunks is one mesh's grid: never several meshes, a folder or a file name.
    for args in ([a, b, "-o", str(grid)], [str(tmp_path), "-o", str(grid)],
                 [a, "-o", str(tmp_path / "grid.npy")]):
        assert main(["voxelize", *args, "--chunks", "8"]) == 2
    assert "--chunks" in capsys.readouterr().err and not grid.exists()
    cluster = ["--scheduler", threads.scheduler.address]
    assert main(["voxelize", a, "-r", "16", "-o", str(grid), "--chunks", "8", *cluster]) == 0
    assert main(["voxelize", a, b, "-r", "16", "-o", str(data), *cluster]) == 0
    capsys.readouterr()
    # Each store refuses the other form with a message that names it.
    assert main(["voxelize", a, "-r", "16", "-o", str(grid), *cluster]) == 2
    assert "holds the chunked grid of one mesh" in capsys.readouterr().err
    assert main(["voxelize", a, "-r", "16", "-o", str(data), "--chunks", "8", *cluster]) == 2
    assert "holds a Zarr group" in capsys.readouterr().err
    # A grid no machine holds is pointed to --chunks rather than tried per item.
    assert main(["voxelize", a, "-r", "100000", "-o", str(tmp_path / "big.zarr")]) == 2
    assert "give -o NAME.zarr --chunks" in capsys.readouterr().err
    assert main(["voxelize", a, "-r", "1600", "-o", str(tmp_path / "big.zarr")]) == 2
    assert "give --chunks" in capsys.readouterr().err


def test_slice_preview_reads_only_its_planes(threads, tmp_path):
    from quor.preview import save_slice_preview
    vertices, triangles = cube(0.55)
    path = tmp_path / "cube.zarr"
    quor.voxelize_to_zarr(vertices, triangles, 40, path, chunks=8, dtype="float64",
                          scheduler=threads, progress=False)
    # Chunk (1, 1, 1) lies off the three middle planes (cells 20): spoiled, it
    # must not be read.
    (path / "c" / "1" / "1" / "1").write_bytes(b"not a chunk")
    save_slice_preview(path, tmp_path / "middle.png")
    assert (tmp_path / "middle.png").stat().st_size > 0
    with pytest.raises(Exception):
        save_slice_preview(path, tmp_path / "spoiled.png", at=(10, 10, 10))


def test_ctrl_c_keeps_the_chunks_written_and_a_rerun_finishes(threads, tmp_path):
    import _thread
    vertices, triangles = quor.torus(0.6, 0.3, rings=120, sides=60)
    path = tmp_path / "torus.zarr"

    def interrupt_once_under_way():
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            if (path / "c").is_dir() and chunk_files(path):
                _thread.interrupt_main()
                return
            time.sleep(0.002)

    interrupter = threading.Thread(target=interrupt_once_under_way)
    interrupter.start()
    with pytest.raises(KeyboardInterrupt):
        quor.voxelize_to_zarr(vertices, triangles, 48, path, chunks=8, dtype="float64",
                              scheduler=threads, progress=False)
    interrupter.join()
    summary = quor.voxelize_to_zarr(vertices, triangles, 48, path, chunks=8, dtype="float64",
                                    scheduler=threads, progress=False)
    assert summary.done_before > 0 and summary.computed > 0
    np.testing.assert_allclose(zarr.open_array(str(path))[:],
                               quor.voxelize(vertices, triangles, 48), atol=1e-9)


# A ring in millimetres, off the origin and longer along x than y and z.
def part_in_mm():
    vertices, triangles = torus()
    return vertices * [30, 20, 10] + [100, -40, 5], triangles


# Grids in the mesh's units: (options, shape, chunks that divide no axis of it,
# exit status).
UNIT_CASES = {
    # The ring's box and the margin, rounded out to whole cells.
    "pitch": (["--pitch", "2"], (5, 20, 29), "3,7,8", 0),
    # A box that cuts the ring on x and y (a warning, status 3); the longest
    # side gets 32 cells.
    "bounds, -r N": (["--bounds", "80,-50,0,120,-30,10", "-r", "32"], (8, 16, 32), "5", 3),
    "bounds, -r NZ,NY,NX": (["--bounds", "70,-60,1,130,-20,9", "-r", "12,20,30"],
                            (12, 20, 30), "7", 0),
    "bounds, pitch": (["--bounds", "70,-60,0,130,-20,10", "--pitch", "2.5"], (4, 16, 24),
                      "3,5,7", 0),
}


@pytest.mark.parametrize("dtype", ["float64", "float32"])
@pytest.mark.parametrize("case", UNIT_CASES, ids=list(UNIT_CASES))
def test_cli_chunks_in_the_mesh_units_as_the_npz(threads, tmp_path, capsys, case, dtype):
    """--pitch and --bounds with --chunks: the same grid, box, cell edges and
    transform as the .npz file of the same command, and the volume printed in
    the mesh's units."""
    args, shape, chunks, status = UNIT_CASES[case]
    mesh = tmp_path / "part.obj"
    quor.write_obj(mesh, *part_in_mm())
    common = ["voxelize", str(mesh), "--dtype", dtype, *args]
    assert main([*common, "-o", str(tmp_path / "part.npz")]) == status
    warned = "widen --bounds" in capsys.readouterr().out
    store = tmp_path / "part.zarr"
    assert main([*common, "-o", str(store), "--chunks", chunks,
                 "--scheduler", threads.scheduler.address]) == status
    printed, errors = capsys.readouterr()
    assert warned == (status == 3) == ("widen --bounds" in errors)
    saved = np.load(tmp_path / "part.npz")
    array = zarr.open_array(str(store), mode="r")
    chunk_shape = tuple(int(c) for c in chunks.split(",")) * (3 if "," not in chunks else 1)
    assert array.shape == shape and array.chunks == chunk_shape and array.dtype == dtype
    assert saved["occupancy"].shape == shape
    for key in ("bounds", "pitch", "scale", "offset"):
        np.testing.assert_allclose(array.attrs[key], saved[key], rtol=1e-12, atol=0,
                                   err_msg=key)
    grid = array[:]
    np.testing.assert_allclose(grid, saved["occupancy"], rtol=0,
                               atol=1e-9 if dtype == "float64" else 1e-4)
    assert 0 < grid.sum() < grid.size  # the ring lies in the box, not all of it
    # The volume printed is the grid's in cubic millimetres.
    from_grid = float(re.search(r"volume from the grid: +([-0-9.e]+)", printed).group(1))
    assert from_grid == pytest.approx(grid.sum(dtype=np.float64) * np.prod(saved["pitch"]),
                                      rel=1e-6)
    assert "grid box (mesh units): x [" in printed
    options = json.loads(array.attrs["options"])
    assert options["normalized"] is False and options["resolution"] == list(shape)
    assert options["dtype"] == dtype and options["chunks"] == list(chunk_shape)


def test_cli_chunked_dtype_is_float32_when_new_and_the_store_s_on_a_rerun(threads, tmp_path,
                                                                          capsys):
    mesh = tmp_path / "part.obj"
    quor.write_obj(mesh, *part_in_mm())
    cluster = ["--scheduler", threads.scheduler.address]
    common = ["voxelize", str(mesh), "--pitch", "4", "--chunks", "8", *cluster]
    assert main([*common, "-o", str(tmp_path / "new.zarr")]) == 0
    assert zarr.open_array(str(tmp_path / "new.zarr"), mode="r").dtype == np.float32
    assert main([*common, "-o", str(tmp_path / "old.zarr"), "--dtype", "float64"]) == 0
    capsys.readouterr()
    # Without --dtype, a rerun finishes the float64 store instead of refusing it.
    assert main([*common, "-o", str(tmp_path / "old.zarr")]) == 0
    printed = capsys.readouterr().out
    assert re.search(r"chunks: 0 computed, 0 inside \(constant\), \d+ outside \(not "
                     r"written\), [1-9]\d* done before", printed), printed
    assert "closed form, float64" in printed


def test_cli_offers_no_method_that_chunks_refuse(threads, tmp_path, capsys):
    """--chunks computes the closed form only: the open-mesh remedy sends the
    mesh to --method mc without --chunks, and --method mc with --chunks is
    indeed refused."""
    vertices, triangles = quor.box([-0.5] * 3, [0.5] * 3)
    mesh = tmp_path / "open.obj"
    quor.write_obj(mesh, vertices, triangles[2:])
    args = ["voxelize", str(mesh), "-r", "8", "-o", str(tmp_path / "open.zarr"), "--chunks", "8",
            "--scheduler", threads.scheduler.address]
    assert main(args) == 3
    captured = capsys.readouterr()
    assert [line for line in captured.err.splitlines() if "warning" in line] == [
        f"{mesh}: warning: open mesh: the exact method needs a closed surface; use --method mc "
        "without --chunks (--fix does not fill holes)"]
    assert main(args + ["--overwrite", "--method", "mc"]) == 2
