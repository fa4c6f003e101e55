"""quor.dataset: mesh folders voxelized by a two-process Dask cluster into a Zarr store."""
import contextlib
import hashlib
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

import quor
from quor import dataset
from quor.cli import main

trimesh = pytest.importorskip("trimesh", reason="trimesh is not installed")
# A second local cluster finds the first on the default port of its status pages.
pytestmark = pytest.mark.filterwarnings("ignore:Port .* is already in use:UserWarning")

RESOLUTION = 20

# Broken files and a piece of the message each must leave in the store.
BROKEN = {
    "garbage.obj": (b"this is not a mesh\n", "holds no triangles"),
    "empty.stl": (b"", "holds no triangles"),
    "point.obj": (b"v 1 1 1\nv 1 1 1\nv 1 1 1\nf 1 2 3\n", "all vertices coincide"),
    "flat.obj": (b"v 0 0\nv 1 0\nv 0 1\nf 1 2 3\n", "a vertex with fewer than three coordinates"),
}


def write_meshes(folder):
    """Seven good meshes in four formats, two of them in a subfolder, the broken
    ones, and a file that is no mesh by its name, which a folder leaves out."""
    (folder / "sub").mkdir(parents=True)
    for k, suffix in enumerate([".obj", ".stl", ".ply", ".off", ".obj", ".ply", ".stl"]):
        vertices, triangles = quor.torus(0.6, 0.2 + 0.02 * k, rings=8 + 2 * k, sides=6 + k)
        vertices = vertices * (1 + k) + [k, -2 * k, 0.5]  # not in [-1, 1]^3: fitted first
        where = folder / "sub" if k % 3 == 2 else folder
        trimesh.Trimesh(vertices, triangles, process=False).export(where / f"torus{k}{suffix}")
    for name, (content, _) in BROKEN.items():
        (folder / name).write_bytes(content)
    (folder / "sub" / "notes.txt").write_text("meshes for the tests\n")


def reference(path, resolution=RESOLUTION, dtype="float32", margin=0.05):
    vertices, triangles = quor.load_mesh(path)
    fitted = quor.normalize(vertices, margin=margin).astype(dtype)
    return quor.voxelize(fitted, triangles, resolution)


def open_store(path):
    import zarr
    return zarr.open_group(str(path), mode="r")


def items(store, folder):
    """Absolute source path -> item index, for sources below `folder`."""
    return {str(folder / s["path"]): i for i, s in enumerate(store.attrs["sources"])}


def good_paths(folder):
    return [p for p in dataset.find_meshes(folder) if os.path.basename(p) not in BROKEN]


def assert_store_right(path, folder):
    """Every good mesh of `folder` is ok and equals quor.voxelize of the same fit;
    every broken one failed with its message."""
    store = open_store(path)
    index = items(store, folder)
    status = store["status"][:]
    for source in good_paths(folder):
        i = index[source]
        assert status[i] == dataset.OK, source
        np.testing.assert_array_equal(store["occupancy"][i], reference(source))
    for name in BROKEN:
        i = index[str(folder / name)]
        assert status[i] == dataset.FAILED
        assert BROKEN[name][1] in store.attrs["failures"][str(i)]


def local_client():
    pytest.importorskip("zarr", reason="zarr is not installed")
    distributed = pytest.importorskip("distributed", reason="distributed is not installed")
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address=None) as cluster, \
            distributed.Client(cluster) as c:
        yield c


client = pytest.fixture(scope="module")(local_client)
# For a test that may leave a worker dead for good: a restarted worker that dies
# again before its nanny has seen it start is not restarted.
own_client = pytest.fixture(local_client)


@pytest.fixture(scope="module")
def first_run(client, tmp_path_factory):
    """One run over the dozen meshes: (mesh folder, store path, summary)."""
    folder = tmp_path_factory.mktemp("meshes")
    write_meshes(folder)
    store = folder.parent / "first.zarr"
    summary = dataset.voxelize(folder, store, RESOLUTION, scheduler=client, progress=False)
    return folder, store, summary


@pytest.fixture
def copy(first_run, tmp_path):
    """A private copy of the meshes and of the first run's store."""
    folder, store, _ = first_run
    shutil.copytree(folder, tmp_path / "meshes")
    shutil.copytree(store, tmp_path / "grids.zarr")
    return tmp_path / "meshes", tmp_path / "grids.zarr"


def test_grids_rows_and_attributes(first_run):
    folder, path, summary = first_run
    assert_store_right(path, folder)
    store = open_store(path)
    n = len(good_paths(folder)) + len(BROKEN)
    assert (summary.items, summary.done, summary.skipped) == (n, n - len(BROKEN), 0)
    assert sorted(summary.failed) == sorted(BROKEN)
    assert store["occupancy"].shape == (n, RESOLUTION, RESOLUTION, RESOLUTION)
    assert store["occupancy"].chunks == (1, RESOLUTION, RESOLUTION, RESOLUTION)
    assert store.attrs["quor_version"] == quor.__version__
    assert store.attrs["options"]["shape"] == [RESOLUTION] * 3
    assert {s["path"] for s in store.attrs["sources"]} >= {"sub/torus2.ply", "sub/torus5.ply"}
    for source, i in items(store, folder).items():
        with open(source, "rb") as f:
            assert store.attrs["sources"][i]["sha256"] == hashlib.sha256(f.read()).hexdigest()
    assert store.attrs["volume_units"].startswith("the grid's")
    for source in good_paths(folder):
        i = items(store, folder)[source]
        vertices, triangles = quor.load_mesh(source)
        scale, offset = store["scale"][i], store["offset"][i]
        # scale and offset are normalize's transform: they map the grid's
        # coordinates of the mesh back to its own.
        fitted = quor.normalize(vertices)
        np.testing.assert_allclose(fitted * scale + offset, vertices,
                                   rtol=1e-12, atol=1e-12 * np.abs(vertices).max())
        assert store["triangles"][i] == len(triangles)
        # Volumes in the grid's units, as the command prints them.
        assert store["mesh_volume"][i] == pytest.approx(quor.volume(fitted, triangles), rel=1e-6)
        # Exact fractions: the grid holds the whole volume (float32 grids).
        assert store["grid_volume"][i] == pytest.approx(store["mesh_volume"][i], rel=1e-5)
        assert store["checksum"][i] == dataset.grid_checksum(store["occupancy"][i])
        assert store["seconds"][i] > 0
    for name in BROKEN:
        i = items(store, folder)[str(folder / name)]
        assert np.isnan(store["grid_volume"][i]) and not store["occupancy"][i].any()


def chunk_times(path, indices):
    return [os.stat(path / "occupancy" / "c" / str(i) / "0" / "0" / "0").st_mtime_ns
            for i in indices]


def test_second_run_does_no_work_and_changes_are_redone(client, copy):
    folder, path = copy
    index = items(open_store(path), folder)
    ok = [index[p] for p in good_paths(folder)]
    before = chunk_times(path, ok)
    summary = dataset.voxelize(folder, path, RESOLUTION, scheduler=client, progress=False)
    assert (summary.done, summary.skipped) == (0, len(ok))
    assert sorted(summary.failed) == sorted(BROKEN)  # failed ones are tried again
    assert chunk_times(path, ok) == before

    changed = folder / "torus0.obj"
    vertices, triangles = quor.box([0, 0, 0], [1, 2, 3])
    quor.write_obj(changed, vertices, triangles)
    added = folder / "sub" / "more" / "added.obj"
    added.parent.mkdir()
    quor.write_obj(added, *quor.torus())
    import zarr
    lost = items(open_store(path), folder)[str(folder / "torus1.stl")]
    # As if a run had stopped before it.
    zarr.open_group(str(path), mode="r+")["status"][lost] = dataset.MISSING
    # As if the client had stopped while writing the rows, before their status.
    unsaved = items(open_store(path), folder)[str(folder / "sub" / "torus2.ply")]
    zarr.open_group(str(path), mode="r+")["seconds"][unsaved] = np.nan

    summary = dataset.voxelize(folder, path, RESOLUTION, scheduler=client, progress=False)
    assert (summary.done, summary.skipped) == (4, len(ok) - 3)
    store = open_store(path)
    assert store["occupancy"].shape[0] == len(index) + 1
    assert items(store, folder)[str(added)] == len(index)  # new sources are appended
    assert_store_right(path, folder)
    assert (store["seconds"][:][store["status"][:] == dataset.OK] > 0).all()


def test_runs_on_part_of_the_folder_or_beyond_it_find_the_items_done(client, copy, tmp_path):
    """A run on a subfolder, and one that adds a file from outside the store's
    folder, redo nothing already done: items keep their identity."""
    folder, path = copy
    count = len(items(open_store(path), folder))
    # The copy is a moved dataset: a run on its folder finds every item and
    # makes that folder the store's root.
    assert dataset.voxelize(folder, path, RESOLUTION, scheduler=client, progress=False).done == 0
    summary = dataset.voxelize(folder / "sub", path, RESOLUTION, scheduler=client,
                               progress=False)
    assert summary.done == 0 and summary.skipped > 0
    outside = tmp_path / "extra" / "x.obj"
    outside.parent.mkdir()
    quor.write_obj(outside, *quor.torus())
    summary = dataset.voxelize([folder, outside], path, RESOLUTION, scheduler=client,
                               progress=False)
    assert summary.done == 1 and summary.items == count + 1
    store = open_store(path)
    assert store["occupancy"].shape[0] == count + 1
    # The items were renamed below the wider root, and still hold their grids.
    assert store.attrs["root"] == str(tmp_path)
    index = items(store, tmp_path)
    assert set(index) >= set(good_paths(folder)) | {str(outside)}
    for source in good_paths(folder):
        np.testing.assert_array_equal(store["occupancy"][index[source]], reference(source))


@pytest.mark.parametrize("change, refused", [
    (dict(resolution=RESOLUTION + 1), True),
    (dict(method="mc"), True),
    (dict(dtype="float64"), True),
    (dict(fix=True), True),
    (dict(binary=0.5), True),
    (dict(dtype="float32"), False),  # the default, said out loud
    (dict(margin=0.1), True),
    (dict(normalize=False), True),
    # Monte Carlo options mean nothing to "cf"
    (dict(samples=4, filter_radius=0.3, winding_tolerance=1e-3), False),
])
def test_a_store_with_other_options_is_refused(client, copy, change, refused):
    folder, path = copy
    options = dict(resolution=RESOLUTION)
    options.update(change)
    attrs = open_store(path).attrs.asdict()
    if not refused:
        summary = dataset.voxelize(folder, path, scheduler=client, progress=False, **options)
        assert summary.done == 0
        return
    with pytest.raises(ValueError, match="made with other options .*overwrite"):
        dataset.voxelize(folder, path, scheduler=client, progress=False, **options)
    assert open_store(path).attrs.asdict() == attrs


def test_overwrite_starts_anew(client, copy):
    folder, path = copy
    summary = dataset.voxelize(folder, path, 12, dtype="float64", scheduler=client,
                               overwrite=True, progress=False)
    assert summary.done == len(good_paths(folder))
    store = open_store(path)
    assert store["occupancy"].shape[1:] == (12, 12, 12)
    assert store["occupancy"].dtype == np.float64
    for source in good_paths(folder):
        np.testing.assert_array_equal(store["occupancy"][items(store, folder)[source]],
                                      reference(source, 12, "float64"))
    # A later run without a dtype takes the store's own.
    assert dataset.voxelize(folder, path, 12, scheduler=client, progress=False).done == 0


@pytest.mark.parametrize("window", [1, 3, 5])
def test_work_is_submitted_in_a_bounded_window(client, copy, monkeypatch, window):
    """Items submitted but not yet recorded never exceed the window, however
    the items are grouped into tasks."""
    folder, path = copy
    counts = {"submitted": 0, "recorded": 0}
    in_flight = []
    submit, record = client.submit, dataset._Store.record

    def counting_submit(function, batch, *args, **kwargs):
        counts["submitted"] += len(batch)
        in_flight.append(counts["submitted"] - counts["recorded"])
        return submit(function, batch, *args, **kwargs)

    def counting_record(self, result):
        counts["recorded"] += 1
        return record(self, result)

    monkeypatch.setattr(client, "submit", counting_submit)
    monkeypatch.setattr(dataset._Store, "record", counting_record)
    monkeypatch.setattr(dataset, "_BATCH_ITEMS", 2)
    monkeypatch.setattr(dataset, "_batches", lambda todo, threads, window: [
        todo[k:k + min(2, window)] for k in range(0, len(todo), min(2, window))])
    summary = dataset.voxelize(folder, path, RESOLUTION, scheduler=client, overwrite=True,
                               window=window, progress=False)
    assert counts["submitted"] == summary.items and max(in_flight) == window
    assert_store_right(path, folder)


def test_without_a_window_no_task_waits_on_a_worker(client, copy, monkeypatch):
    """By default a task is handed out only when a worker thread is free:
    never more tasks in flight than threads (a task queued behind a long one
    would keep its items from a thread that is free sooner), and every
    thread busy."""
    folder, path = copy
    sent, recorded, most = [], set(), [0]
    submit, record = client.submit, dataset._Store.record

    def counting_submit(function, batch, *args, **kwargs):
        open_tasks = sum(1 for b in sent if not {i for i, _ in b} <= recorded)
        most[0] = max(most[0], open_tasks + 1)
        sent.append(batch)
        return submit(function, batch, *args, **kwargs)

    def counting_record(self, result):
        recorded.add(result["index"])
        return record(self, result)

    monkeypatch.setattr(client, "submit", counting_submit)
    monkeypatch.setattr(dataset._Store, "record", counting_record)
    summary = dataset.voxelize(folder, path, RESOLUTION, scheduler=client, overwrite=True,
                               progress=False)
    threads = sum(client.nthreads().values())
    assert len(sent) > threads and most[0] == threads
    assert summary.done == len(good_paths(folder))
    assert_store_right(path, folder)


@pytest.mark.parametrize("shared_store", [False, True])
def test_scheduler_address_with_a_local_path(client, tmp_path, first_run, shared_store):
    """Given by address, the cluster might be elsewhere: the client writes the
    grids itself unless the store is declared shared."""
    folder = first_run[0]
    path = tmp_path / "grids.zarr"
    summary = dataset.voxelize(folder, path, RESOLUTION, scheduler=client.scheduler.address,
                               shared_store=shared_store, progress=False)
    assert summary.done == len(good_paths(folder))
    assert_store_right(path, folder)

    def opened():
        return [store for _, store in dataset._worker_arrays]

    workers_opened = [str(path) in stores for stores in client.run(opened).values()]
    assert any(workers_opened) == shared_store


def heavy_meshes(folder, count=12):
    """Tori heavy enough that a kill lands while one is worked on."""
    folder.mkdir()
    for k in range(count):
        vertices, triangles = quor.torus(0.6, 0.25, rings=40 + 8 * k, sides=30)
        quor.write_obj(folder / f"torus{k}.obj", vertices + [k, 0, 0], triangles)
    return folder


def kill_while_busy(client, grids_written, kill):
    """A thread that, once some grids are written, calls kill(address) on a
    worker that is working; `killed` gets the grids written by then."""
    killed = {}

    def run():
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            done = grids_written()
            busy = [w for w, keys in client.processing().items() if keys]
            if done and busy:
                killed["done before"] = done
                kill(busy[0])
                return
            time.sleep(0.01)

    thread = threading.Thread(target=run)
    thread.start()
    return thread, killed


def local_chunks(path):
    grids = path / "occupancy" / "c"
    return len(list(grids.iterdir())) if grids.is_dir() else 0


def assert_all_ok(store, folder, resolution):
    assert (store["status"][:] == dataset.OK).all()
    for source, i in items(store, folder).items():
        np.testing.assert_array_equal(store["occupancy"][i], reference(source, resolution))


def test_a_killed_worker_loses_nothing(client, tmp_path):
    folder = heavy_meshes(tmp_path / "meshes")
    path = tmp_path / "grids.zarr"
    pids = client.run(os.getpid)
    killer, killed = kill_while_busy(client, lambda: local_chunks(path),
                                     lambda worker: os.kill(pids[worker], signal.SIGKILL))
    summary = dataset.voxelize(folder, path, 64, scheduler=client, progress=False)
    killer.join()
    assert 0 < killed["done before"] < 12, "the run was not under way when the worker was killed"
    assert (summary.done, summary.failed) == (12, {})
    assert_all_ok(open_store(path), folder, 64)
    client.wait_for_workers(2, timeout=60)


def started(command, log, **kwargs):
    """A process in a session of its own (so that its children die with it)."""
    return subprocess.Popen(command, stdout=log, stderr=subprocess.STDOUT,
                            start_new_session=True, **kwargs)


def stop(process):
    with contextlib.suppress(ProcessLookupError):
        os.killpg(process.pid, signal.SIGKILL)
    process.wait(timeout=30)


def test_a_cluster_started_as_commands(tmp_path):
    """`dask scheduler` and two `dask worker` commands, as on separate machines;
    the command-line client writes the grids (the workers may not see its
    store), one worker is killed mid-run, and every item comes out right."""
    distributed = pytest.importorskip("distributed", reason="distributed is not installed")
    pytest.importorskip("zarr", reason="zarr is not installed")
    dask = shutil.which("dask")
    if dask is None:
        pytest.skip("the dask command is not installed (pip install distributed)")
    folder = heavy_meshes(tmp_path / "meshes", 16)
    address_file = tmp_path / "scheduler.json"
    log = open(tmp_path / "cluster.log", "wb")
    processes = []
    try:
        processes.append(started([dask, "scheduler", "--port", "0", "--no-dashboard",
                                  "--scheduler-file", str(address_file)], log))
        deadline = time.monotonic() + 30
        while not address_file.exists() and time.monotonic() < deadline:
            time.sleep(0.1)
        assert address_file.exists(), "the scheduler did not start"
        address = json.loads(address_file.read_text())["address"]
        workers = {}
        for name in ("w0", "w1"):  # PYTHONPATH reaches them: they import quor as the tests do
            workers[name] = started([dask, "worker", address, "--nthreads", "1",
                                     "--no-dashboard", "--name", name], log)
            processes.append(workers[name])
        with distributed.Client(address) as watcher:
            watcher.wait_for_workers(2, timeout=60)
            names = {a: w["name"] for a, w in watcher.scheduler_info()["workers"].items()}
            path = tmp_path / "out.zarr"
            killer, killed = kill_while_busy(watcher, lambda: local_chunks(path),
                                             lambda a: stop(workers[names[a]]))
            run = subprocess.run([sys.executable, "-m", "quor", "voxelize", str(folder),
                                  "-o", str(path), "-r", "48", "--scheduler", address],
                                 capture_output=True, text=True, timeout=120)
            killer.join()
        assert run.returncode == 0, run.stderr
        assert 0 < killed["done before"] < 16, "the run was not under way at the kill"
        assert "16 voxelized" in run.stdout
        store = open_store(path)
        assert store.attrs["failures"] == {}
        assert_all_ok(store, folder, 48)
    finally:
        for process in processes:
            stop(process)
        log.close()


@pytest.fixture(scope="module")
def s3(tmp_path_factory):
    """A local S3 API (moto_server) with a bucket: the storage options to reach it."""
    moto_server = shutil.which("moto_server")
    if moto_server is None:
        pytest.skip("moto_server is not installed (pip install 'moto[server]')")
    s3fs = pytest.importorskip("s3fs", reason="s3fs is not installed")
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    log = open(tmp_path_factory.mktemp("moto") / "moto.log", "wb")
    server = started([moto_server, "-H", "127.0.0.1", "-p", str(port)], log)
    options = {"endpoint_url": f"http://127.0.0.1:{port}", "key": "testing",
               "secret": "testing"}
    try:
        deadline = time.monotonic() + 30
        while True:
            try:
                with socket.create_connection(("127.0.0.1", port), timeout=1):
                    break
            except OSError:
                assert time.monotonic() < deadline, "moto_server did not start"
                time.sleep(0.1)
        s3fs.S3FileSystem(**options).mkdir("quor-test")
        yield options
    finally:
        stop(server)
        log.close()


def test_an_s3_store_written_by_the_workers(client, tmp_path, s3):
    """The store an s3:// URL: each worker writes its own chunks; a worker
    killed mid-run loses nothing, and a rerun finds everything done."""
    import s3fs
    import zarr
    folder = heavy_meshes(tmp_path / "meshes")
    url = "s3://quor-test/grids.zarr"
    fs = s3fs.S3FileSystem(**s3)

    def chunks():
        fs.invalidate_cache()
        return len(fs.find("quor-test/grids.zarr/occupancy/c"))

    pids = client.run(os.getpid)
    killer, killed = kill_while_busy(client, chunks,
                                     lambda worker: os.kill(pids[worker], signal.SIGKILL))
    summary = dataset.voxelize(folder, url, 64, scheduler=client, storage_options=s3,
                               progress=False)
    killer.join()
    assert 0 < killed["done before"] < 12, "the run was not under way when the worker was killed"
    assert (summary.done, summary.failed) == (12, {})
    store = zarr.open_group(url, mode="r", storage_options=s3)
    assert_all_ok(store, folder, 64)
    assert not fs.exists(f"quor-test/grids.zarr/{dataset.LEASE_NAME}")  # released at the end
    client.wait_for_workers(2, timeout=60)

    def opened():  # the store, by a worker writing its own grids
        return any(store == url for _, store in dataset._worker_arrays)

    assert any(client.run(opened).values())
    again = dataset.voxelize(folder, url, 64, scheduler=client, storage_options=s3,
                             progress=False)
    assert (again.done, again.skipped) == (0, 12)


def kill_on(source):
    """A worker plugin that makes the worker process die on `source`, every
    time (a restarted worker runs it again), as a crashing reader would."""
    from distributed.diagnostics.plugin import WorkerPlugin

    class KillOn(WorkerPlugin):  # defined here, so that it travels to the workers by value
        def setup(self, worker):
            from quor import dataset as on_worker
            real = on_worker.voxelize_file

            def voxelize_file(path, *args):
                if os.path.basename(path) == source:
                    os._exit(1)
                return real(path, *args)

            on_worker.voxelize_file = voxelize_file

    return KillOn()


@pytest.mark.parametrize("per_task", [1, 3])
def test_a_source_that_kills_every_worker_fails_alone(own_client, copy, monkeypatch, per_task):
    """Alone in its task, or with others (whose task is then split into one
    task per item), the deadly source fails and the others are done."""
    def allow(failures, dask_scheduler=None):
        dask_scheduler.allowed_failures = failures

    folder, path = copy
    own_client.run_on_scheduler(allow, 1)  # one retry, then the item fails
    own_client.register_plugin(kill_on("torus3.off"), name="kill-on")
    monkeypatch.setattr(dataset, "_batches", lambda todo, threads, window: [
        todo[k:k + per_task] for k in range(0, len(todo), per_task)])
    # One task at a time: only the deadly one is on the worker when it dies.
    summary = dataset.voxelize(folder, path, RESOLUTION, scheduler=own_client, overwrite=True,
                               window=per_task, progress=False)
    assert "died" in summary.failed.pop("torus3.off")
    assert sorted(summary.failed) == sorted(BROKEN)
    assert summary.done == len(good_paths(folder)) - 1
    store = open_store(path)
    i = items(store, folder)[str(folder / "torus3.off")]
    assert store["status"][i] == dataset.FAILED and "died" in store.attrs["failures"][str(i)]
    assert (store["status"][:] == dataset.OK).sum() == summary.done


def test_a_store_that_cannot_be_written_stops_the_run(own_client, copy):
    """Unlike a broken mesh, a failing write is no item's fault: the run stops
    with the store, the array and the reason, and no item is left as done."""
    from distributed.diagnostics.plugin import WorkerPlugin

    class FullDisk(WorkerPlugin):  # defined here, so that it travels to the workers by value
        def setup(self, worker):
            from quor import dataset as on_worker

            def _write_grid(*args):
                raise OSError(28, "No space left on device")

            on_worker._write_grid = _write_grid

    folder, path = copy
    own_client.register_plugin(FullDisk(), name="full-disk")
    with pytest.raises(dataset.StoreError,
                       match=f"^{re.escape(str(path))}: occupancy: no space left on device$"):
        dataset.voxelize(folder, path, RESOLUTION, scheduler=own_client, overwrite=True,
                         progress=False)
    assert not (open_store(path)["status"][:] == dataset.OK).any()


def test_cli(tmp_path, first_run, capsys):
    folder = first_run[0]
    out = tmp_path / "cli.zarr"
    status = main(["voxelize", str(folder), "-o", str(out), "-r", str(RESOLUTION),
                   "--workers", "1"])
    printed = capsys.readouterr().out
    assert status == 1  # some meshes failed
    for name, (_, message) in BROKEN.items():
        assert re.search(rf"failed: {re.escape(name)}: .*{message}", printed), printed
    assert_store_right(out, folder)
    assert main(["voxelize", str(folder), "-o", str(out), "-r", str(RESOLUTION + 1),
                 "--workers", "1"]) == 2
    assert "made with other options" in capsys.readouterr().err


def test_cli_without_the_dataset_packages(tmp_path, monkeypatch, capsys):
    monkeypatch.setitem(sys.modules, "distributed", None)  # import fails as if not installed
    assert main(["voxelize", str(tmp_path), "-o", str(tmp_path / "x.zarr")]) == 2
    assert "pip install 'quor[dataset]'" in capsys.readouterr().err
    assert not (tmp_path / "x.zarr").exists()


@pytest.mark.parametrize("option", [["--format", "npz"], ["--preview", "p.png"]])
def test_cli_refuses_per_file_options_for_a_store(tmp_path, capsys, option):
    """A store would silently not do what these ask: refused before any work."""
    assert main(["voxelize", str(tmp_path), "-o", str(tmp_path / "x.zarr"), *option]) == 2
    assert f"{option[0]} is not available with a .zarr store" in capsys.readouterr().err
    assert not (tmp_path / "x.zarr").exists()


def write_soup(path, rings=60, sides=35, layers=8):
    """A torus as `layers` jittered triangle soups on top of each other: every
    edge a boundary edge and every sample near the surface near all layers, so
    that each Monte Carlo sample pays many exact terms, however far-field
    evaluation improves (about 30 s at 32^3 on 2 cores)."""
    vertices, triangles = quor.torus(0.6, 0.25, rings=rings, sides=sides)
    rng = np.random.default_rng(0)
    corners = vertices[triangles].reshape(-1, 3)
    soup = np.concatenate([corners + rng.normal(0, 1e-3, corners.shape) for _ in range(layers)])
    quor.write_obj(path, soup, np.arange(len(soup)).reshape(-1, 3))


def test_an_item_past_the_timeout_is_stopped_and_the_run_goes_on(client, tmp_path):
    folder = tmp_path / "meshes"
    folder.mkdir()
    write_soup(folder / "slow.obj")
    quor.write_obj(folder / "quick.obj", *quor.torus())
    pids = client.run(os.getpid)
    start = time.monotonic()
    summary = dataset.voxelize(folder, tmp_path / "grids.zarr", 32, "mc", timeout=5,
                               scheduler=client, progress=False)
    # The soup alone takes about a minute on one idle core; its kernel is
    # stopped at its next poll.
    assert time.monotonic() - start < 45
    assert summary.failed == {"slow.obj": "timed out after 5 s"} and summary.done == 1
    store = open_store(tmp_path / "grids.zarr")
    index = items(store, folder)
    assert store["status"][index[str(folder / "slow.obj")]] == dataset.FAILED
    assert store.attrs["failures"][str(index[str(folder / "slow.obj")])] == "timed out after 5 s"
    assert store["status"][index[str(folder / "quick.obj")]] == dataset.OK
    assert client.run(os.getpid) == pids  # the workers were not killed


def write_lease(path, **fields):
    path.mkdir(exist_ok=True)
    lease = {"host": socket.gethostname(), "pid": os.getpid(), "token": "another run",
             "heartbeat": time.time(), **fields}
    (path / dataset.LEASE_NAME).write_text(json.dumps(lease))


def dead_pid():
    process = subprocess.Popen([sys.executable, "-c", "pass"])
    process.wait()
    return process.pid


@pytest.mark.parametrize("lease, live", [
    (dict(), True),  # a run of this machine that is still there
    (dict(host="elsewhere", pid=1), True),
    (dict(heartbeat=time.time() - 3 * dataset._LEASE_EXPIRES, host="elsewhere"), False),
    (dict(pid=None), False),  # filled in with a process that has ended
])
@pytest.mark.parametrize("overwrite", [False, True])
def test_one_client_per_store(client, copy, lease, live, overwrite):
    """A live lease refuses a second run, naming the holder and when it was
    last seen, even with overwrite; an expired one, or one of a process of this
    machine that has ended, is taken over."""
    folder, path = copy
    if lease.get("pid", 0) is None:
        lease["pid"] = dead_pid()
    write_lease(path, **lease)
    before = open_store(path).attrs.asdict()
    if live:
        host = lease.get("host", socket.gethostname())
        pid = lease.get("pid", os.getpid())
        with pytest.raises(dataset.StoreBusy, match=rf"in use by another quor run \(host "
                           rf"{re.escape(host)}, process {pid}\), last seen \d+ s ago"):
            dataset.voxelize(folder, path, RESOLUTION, scheduler=client, overwrite=overwrite,
                             progress=False)
        assert open_store(path).attrs.asdict() == before  # untouched, not wiped
        assert json.loads((path / dataset.LEASE_NAME).read_text())["token"] == "another run"
    else:
        summary = dataset.voxelize(folder, path, RESOLUTION, scheduler=client,
                                   overwrite=overwrite, progress=False)
        assert summary.done == (len(good_paths(folder)) if overwrite else 0)
        assert not (path / dataset.LEASE_NAME).exists()  # released at the end


@pytest.mark.parametrize("before", ["none", "expired"])
def test_of_two_runs_taking_the_lease_at_once_one_holds_it(tmp_path, before):
    """With no lease there (made whole or not at all) or an expired one (the
    last write wins): exactly one of two runs taking it at the same moment
    gets it, and the lease names that one."""
    path = tmp_path / "grids.zarr"
    if before == "expired":
        write_lease(path, heartbeat=time.time() - 3 * dataset._LEASE_EXPIRES, host="elsewhere")
    leases = [dataset._Lease(str(path), None) for _ in range(2)]
    start, outcome = threading.Barrier(2), {}

    def take(k):
        start.wait()
        try:
            leases[k].take()
            outcome[k] = "holds"
        except dataset.StoreBusy:
            outcome[k] = "refused"

    threads = [threading.Thread(target=take, args=(k,)) for k in range(2)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert sorted(outcome.values()) == ["holds", "refused"]
    holder = next(k for k, result in outcome.items() if result == "holds")
    assert leases[0].read()["token"] == leases[holder].me["token"]
    assert sorted(os.listdir(path)) == [dataset.LEASE_NAME]  # no file of either left beside


def test_two_clients_at_once_one_is_refused(copy, tmp_path):
    """Two command-line runs started together on one store: one does the work,
    the other stops with exit status 1 naming the holder."""
    folder, path = copy
    shutil.rmtree(path)  # a fresh start for both
    command = [sys.executable, "-m", "quor", "voxelize", str(folder), "-o", str(path), "-r",
               str(RESOLUTION), "--workers", "1"]
    runs = [subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True) for _ in range(2)]
    results = [(run.wait(timeout=120), *run.communicate()) for run in runs]
    codes = sorted(code for code, _, _ in results)
    assert codes == [1, 1], results  # the broken meshes fail in the run that works
    refused = [err for _, out, err in results if "in use by another quor run" in err]
    assert len(refused) == 1 and refused[0].count("\n") == 1, results
    assert_store_right(path, folder)


def run_quor(*args, **kwargs):
    return subprocess.run([sys.executable, "-m", "quor", *map(str, args)], capture_output=True,
                          text=True, timeout=120, **kwargs)


def corrupt_json(path):
    (path / "zarr.json").write_text("{not json")


@pytest.mark.parametrize("damage, what, reason", [
    (lambda p: corrupt_json(p), "zarr.json", "corrupt metadata, not JSON"),
    (lambda p: corrupt_json(p / "status"), "status", "corrupt metadata, not JSON"),
    (lambda p: shutil.rmtree(p / "status"), "status", "missing"),
    (lambda p: shutil.rmtree(p / "occupancy"), "occupancy", "missing"),
    (lambda p: (p / "seconds" / "zarr.json").write_text('{"zarr_format": 3, "node_type": '
                                                         '"array"}'),
     "seconds", "corrupt metadata (no "),  # which field zarr misses first is its own
    (lambda p: (shutil.rmtree(p), p.write_text("a file")), "zarr.json",
     "a file is in the way, not a folder"),
])
def test_a_store_that_cannot_be_used_is_one_line(copy, damage, what, reason):
    folder, path = copy
    damage(path)
    run = run_quor("voxelize", folder, "-o", path, "-r", RESOLUTION, "--workers", "1")
    assert run.returncode == 1
    # One line, whatever detail follows the reason.
    assert re.fullmatch(rf"quor: error: {re.escape(str(path))}: {what}: {re.escape(reason)}"
                        r"[^\n]*\n", run.stderr), run.stderr
    assert "Traceback" not in run.stdout + run.stderr


def in_a_mount(tmp_path, mount, script):
    """Runs `script` (sh) with a tmpfs mounted at tmp_path / "disk" in a mount
    namespace of its own, so that the mount leaves nothing behind."""
    unshare = shutil.which("unshare")
    if unshare is None or os.geteuid() != 0:
        pytest.skip("a private tmpfs mount needs root and unshare(1)")
    disk = tmp_path / "disk"
    disk.mkdir(exist_ok=True)
    probe = subprocess.run([unshare, "-m", "sh", "-c", f"mount -t tmpfs tmpfs {disk}"],
                           capture_output=True, text=True)
    if probe.returncode != 0:
        pytest.skip(f"no private mounts here: {probe.stderr.strip()}")
    return subprocess.run([unshare, "-m", "sh", "-c", f"mount -t tmpfs -o {mount} tmpfs "
                           f"{disk} && {script}"], capture_output=True, text=True, timeout=120)


CHECK_DONE = """
import sys, zarr, numpy as np
from quor import dataset
store = zarr.open_group(sys.argv[1], mode="r")
status = store["status"][:]
bad = [i for i in np.flatnonzero(status == dataset.OK)
       if dataset.grid_checksum(store["occupancy"][i]) != store["checksum"][i]]
print("ok items", int((status == dataset.OK).sum()), "bad", bad)
"""


def test_a_full_disk_and_a_read_only_mount(first_run, tmp_path):
    """A store on a disk that fills up, and one on a read-only mount: one line
    naming the store, the array or file and the reason, exit status 1, and
    no item left as done that is not."""
    folder = first_run[0]
    disk = tmp_path / "disk"
    store = disk / "grids.zarr"
    (tmp_path / "check.py").write_text(CHECK_DONE)
    quor_run = (f"{sys.executable} -m quor voxelize {folder} -o {store} -r 40 --workers 1 "
                "--dtype float64")
    full = in_a_mount(tmp_path, "size=160k", f"{quor_run}; echo status $?; "
                      f"{sys.executable} {tmp_path / 'check.py'} {store}")
    lines = full.stderr.strip().splitlines()
    assert re.fullmatch(rf"quor: error: {re.escape(str(store))}: \S+: no space left on device",
                        lines[-1]), full.stderr
    assert "status 1" in full.stdout and "bad []" in full.stdout, full.stdout
    read_only = in_a_mount(tmp_path, "ro", f"{quor_run}; echo status $?")
    assert read_only.stderr.strip().splitlines()[-1] == \
        f"quor: error: {store}: {dataset.LEASE_NAME}: read-only file system", read_only.stderr
    assert "status 1" in read_only.stdout


@pytest.mark.parametrize("damage", ["missing", "garbled", "other grid"])
def test_verify_redoes_a_missing_or_corrupt_chunk(client, copy, damage):
    folder, path = copy
    index = items(open_store(path), folder)
    hit, other = index[str(folder / "torus1.stl")], index[str(folder / "torus0.obj")]
    chunk = path / "occupancy" / "c" / str(hit) / "0" / "0" / "0"
    if damage == "missing":
        chunk.unlink()
    elif damage == "garbled":
        data = bytearray(chunk.read_bytes())
        data[len(data) // 2:] = bytes(len(data) - len(data) // 2)
        chunk.write_bytes(bytes(data))
    else:  # a whole, valid chunk of another item
        shutil.copy(path / "occupancy" / "c" / str(other) / "0" / "0" / "0", chunk)
    plain = dataset.voxelize(folder, path, RESOLUTION, scheduler=client, progress=False)
    assert plain.done == 0  # without --verify the chunks are not read
    run = run_quor("voxelize", folder, "-o", path, "-r", RESOLUTION, "--workers", "1",
                   "--verify")
    assert run.returncode == 1, run.stderr  # the broken meshes still fail
    assert re.search(r"1 voxelized, \d+ unchanged", run.stdout), run.stdout
    assert_store_right(path, folder)


def test_nothing_to_do_starts_no_cluster(copy, monkeypatch):
    folder, path = copy
    for broken in BROKEN:  # failed items are retried: without them nothing is left
        (folder / broken).unlink()

    def no_cluster(*args):
        raise AssertionError("a cluster was started")

    monkeypatch.setattr(dataset, "_cluster", no_cluster)
    summary = dataset.voxelize(folder, path, RESOLUTION, progress=False)
    assert (summary.done, summary.skipped) == (0, len(good_paths(folder)))


def test_symlinked_folders_are_followed_once(tmp_path):
    """A linked folder's meshes are found; a link back up, or a second link to
    the same folder, adds nothing twice."""
    (tmp_path / "data" / "a").mkdir(parents=True)
    (tmp_path / "elsewhere").mkdir()
    quor.write_obj(tmp_path / "data" / "a" / "one.obj", *quor.torus())
    quor.write_obj(tmp_path / "elsewhere" / "two.obj", *quor.torus())
    os.symlink(tmp_path / "elsewhere", tmp_path / "data" / "linked")
    os.symlink(tmp_path / "elsewhere", tmp_path / "data" / "a" / "linked again")
    os.symlink(tmp_path / "data", tmp_path / "data" / "a" / "loop")
    found = dataset.find_meshes(tmp_path / "data")
    assert [os.path.relpath(p, tmp_path / "data") for p in found] == [
        "a/linked again/two.obj", "a/one.obj"]


def inside_out(path):
    vertices, triangles = quor.torus()
    quor.write_obj(path, vertices, triangles[:, ::-1])


def test_diagnostics_fix_and_binary_through_a_store_as_through_files(tmp_path):
    """The store and the per-file outputs run the same steps: the same
    warnings (stored per item, listed at the end, exit status 3), the same
    grids, with --fix and --binary alike."""
    folder = tmp_path / "meshes"
    folder.mkdir()
    inside_out(folder / "inverted.obj")
    quor.write_obj(folder / "clean.obj", *quor.torus(0.5, 0.3))
    common = ["-r", "16", "--dtype", "float32"]
    store = tmp_path / "grids.zarr"
    run = run_quor("voxelize", folder, "-o", store, "--workers", "1", *common)
    files = run_quor("voxelize", folder, "-o", tmp_path / "grids", *common)
    assert (run.returncode, files.returncode) == (3, 3), run.stderr + files.stderr
    warning = re.search(r"inverted.obj: warning: (inside-out mesh: .*)", files.stdout).group(1)
    assert f"  warning: inverted.obj: {warning}" in run.stdout.splitlines()
    opened = open_store(store)
    index = items(opened, folder)
    assert opened.attrs["problems"] == {str(index[str(folder / "inverted.obj")]): [warning]}
    for name in ("inverted", "clean"):
        grid = opened["occupancy"][index[str(folder / f"{name}.obj")]]
        np.testing.assert_array_equal(grid, np.load(tmp_path / "grids" / f"{name}.npy"))
    # Volumes in the grid's units, as the command prints them.
    printed = float(re.search(r"clean.obj: .*\n(?:  .*\n)*?  volume from the grid: (\S+)",
                              files.stdout).group(1))
    assert opened["grid_volume"][index[str(folder / "clean.obj")]] == pytest.approx(printed)

    fixed = run_quor("voxelize", folder, "-o", store, "--workers", "1", "--overwrite", "--fix",
                     "--binary", *common)
    fixed_files = run_quor("voxelize", folder, "-o", tmp_path / "grids", "--overwrite", "--fix",
                           "--binary", *common)
    assert (fixed.returncode, fixed_files.returncode) == (0, 0), fixed.stderr
    opened = open_store(store)
    assert opened.attrs["problems"] == {} and opened["occupancy"].dtype == np.uint8
    assert opened.attrs["options"]["fix"] and opened.attrs["options"]["binary"] == 0.5
    for name in ("inverted", "clean"):
        grid = opened["occupancy"][index[str(folder / f"{name}.obj")]]
        np.testing.assert_array_equal(grid, np.load(tmp_path / "grids" / f"{name}.npy"))
        assert grid.any()


def test_ctrl_c_ends_the_client_with_its_state_saved(tmp_path):
    """Ctrl-C reaches the client and its cluster (the terminal's process
    group): one line, exit status 130; a rerun redoes no finished item."""
    folder = heavy_meshes(tmp_path / "meshes")
    path = tmp_path / "grids.zarr"
    command = [sys.executable, "-m", "quor", "voxelize", str(folder), "-o", str(path), "-r",
               "64", "--workers", "1"]
    run = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                           start_new_session=True)
    deadline = time.monotonic() + 60
    while local_chunks(path) < 2 and time.monotonic() < deadline and run.poll() is None:
        time.sleep(0.01)
    assert run.poll() is None, "the run ended before it could be interrupted"
    os.killpg(run.pid, signal.SIGINT)
    out, err = run.communicate(timeout=60)
    assert run.returncode == 130, err
    assert err.splitlines()[-1].startswith(f"quor: interrupted; {path} keeps every item"), err
    assert "Traceback" not in err, err
    store = open_store(path)
    finished = int((store["status"][:] == dataset.OK).sum())
    assert finished < 12
    rerun = run_quor("voxelize", folder, "-o", path, "-r", 64, "--workers", "1")
    assert rerun.returncode == 0, rerun.stderr
    assert f"{12 - finished} voxelized, {finished} unchanged" in rerun.stdout


@pytest.mark.parametrize("option", [["--timeout", "5"], ["--verify"]])
def test_store_options_are_refused_for_grid_files(tmp_path, capsys, option):
    quor.write_obj(tmp_path / "a.obj", *quor.torus())
    assert main(["voxelize", str(tmp_path / "a.obj"), "-o", str(tmp_path / "a.npy"),
                 *option]) == 2
    assert f"{option[0]} is available only with a .zarr store" in capsys.readouterr().err
    assert not (tmp_path / "a.npy").exists()


def test_a_folder_without_meshes_is_refused_for_grid_files(tmp_path, capsys):
    (tmp_path / "empty").mkdir()
    (tmp_path / "empty" / "notes.txt").write_text("no meshes here\n")
    assert main(["voxelize", str(tmp_path / "empty"), "-o", str(tmp_path / "grids") + "/"]) == 2
    assert "no mesh files (OBJ, STL, PLY, OFF) in the folder" in capsys.readouterr().err
    assert not (tmp_path / "grids").exists()


def test_the_time_limit_stops_a_slow_reader_too(tmp_path, monkeypatch):
    """Python code that polls nothing (a reader, the diagnostics) is stopped
    at the deadline as well, and nothing of the alarm is left to go off later."""
    path = tmp_path / "slow.obj"
    quor.write_obj(path, *quor.torus())

    def slow_reader(path):
        while True:  # pure Python, as a reader of a huge text file is
            time.sleep(0.01)

    monkeypatch.setattr(dataset, "load_mesh", slow_reader)
    options = dataset._options(8, "cf", 16, None, "float32", 0.05, True)
    start = time.monotonic()
    result = dataset._run_one(0, str(path), options, 0.5)
    assert time.monotonic() - start < 5
    assert (result["status"], result["message"]) == (dataset.FAILED, "timed out after 0.5 s")
    monkeypatch.undo()
    result = dataset._run_one(0, str(path), options, 30)
    time.sleep(0.1)
    assert result["status"] == dataset.OK


def test_the_winding_tolerance_reaches_the_items_and_stays_with_the_store(client, tmp_path,
                                                                           monkeypatch):
    """A Monte Carlo store's items take the run's winding tolerance, the
    command's --winding-tolerance too; the store keeps it, a run with another
    is refused, and a store from before it was kept holds the default."""
    import zarr

    import quor._pipeline

    folder = tmp_path / "meshes"
    folder.mkdir()
    quor.write_obj(folder / "torus.obj", *quor.torus(0.5, 0.3))
    path = tmp_path / "mc.zarr"
    run = dict(method="mc", scheduler=client, progress=False)
    dataset.voxelize(folder, path, 8, winding_tolerance=1e-3, **run)
    assert open_store(path).attrs["options"]["winding_tolerance"] == 1e-3
    with pytest.raises(ValueError, match=r"winding_tolerance 0\.001 there, 1e-06 now"):
        dataset.voxelize(folder, path, 8, **run)
    group = zarr.open_group(str(path), mode="r+")
    older = {k: v for k, v in group.attrs["options"].items() if k != "winding_tolerance"}
    group.attrs["options"] = older
    assert dataset.voxelize(folder, path, 8, **run).done == 0
    with pytest.raises(ValueError, match=r"winding_tolerance 1e-06 there, 0\.0 now"):
        dataset.voxelize(folder, path, 8, winding_tolerance=0, **run)

    out = tmp_path / "cli.zarr"
    assert main(["voxelize", str(folder), "-r", "8", "-m", "mc", "--winding-tolerance", "0.01",
                 "-o", str(out), "--scheduler", client.scheduler.address]) == 0
    options = open_store(out).attrs["options"]
    assert options["winding_tolerance"] == 0.01
    # What a worker does with an item of that store.
    seen = []
    real = quor._pipeline.voxelize
    monkeypatch.setattr(quor._pipeline, "voxelize",
                        lambda *a, **k: seen.append(k["winding_tolerance"]) or real(*a, **k))
    dataset.voxelize_file(str(folder / "torus.obj"), options)
    assert seen == [0.01]


def test_remedies_are_worded_in_the_calls_own_arguments(client, tmp_path, capsys):
    """The Python call offers its own arguments (method='mc', fix=True), the
    command line its options; neither offers a repair of holes."""
    folder = tmp_path / "meshes"
    folder.mkdir()
    vertices, triangles = quor.box([-0.5] * 3, [0.5] * 3)
    quor.write_obj(folder / "open.obj", vertices, triangles[2:])
    summary = dataset.voxelize(folder, tmp_path / "open.zarr", 8, scheduler=client,
                               progress=False)
    assert list(summary.warned.values()) == [[
        "open mesh: the exact method needs a closed surface; use method='mc' (fix=True does "
        "not fill holes)"]]
    summary = dataset.voxelize(folder, tmp_path / "open.zarr", 8, method="mc", fix=True,
                               scheduler=client, progress=False, overwrite=True)
    assert summary.warned == {}
    assert main(["voxelize", str(folder), "-r", "8", "-o", str(tmp_path / "cli.zarr"),
                 "--scheduler", client.scheduler.address]) == 3
    assert ("open.obj: open mesh: the exact method needs a closed surface; use --method mc "
            "(--fix does not fill holes)") in capsys.readouterr().out


@pytest.mark.parametrize("count, threads, window, sizes", [
    (200, 2, None, None),
    (100, 2, None, None),
    (1000, 8, None, None),
    (7, 4, None, None),
    (60, 1, 5, None),  # a window below the batch size
    (40, 2, None, [3 << 20] * 40),  # files so large that few go together
])
def test_tasks_take_a_share_of_what_is_left(tmp_path, count, threads, window, sizes):
    """Every item goes to exactly one task, in order; no task is larger than
    the window or the batch limits; each takes at most a thread's share of
    the items still to hand out, so that the last ones are small and the
    workers finish together; and many small items need few tasks."""
    todo = []
    for k in range(count):
        path = tmp_path / f"m{k}.off"
        with open(path, "wb") as f:
            f.truncate(sizes[k] if sizes else 1000)
        todo.append((k, str(path)))
    batches = dataset._batches(todo, threads, window)
    assert [item for batch in batches for item in batch] == todo
    left = count
    for batch in batches:
        assert 1 <= len(batch) <= min(dataset._BATCH_ITEMS, window or count, -(-left // threads))
        assert len(batch) == 1 or sum(os.path.getsize(p) for _, p in batch) <= dataset._BATCH_BYTES
        left -= len(batch)
    if count >= 100 and sizes is None:
        assert len(batches) <= count // 8


@pytest.mark.parametrize("by_address", [False, True])
def test_a_task_holds_a_bounded_amount_of_work(client, tmp_path, first_run, monkeypatch,
                                               by_address):
    """However many small items a task could take, it holds no more than
    _TASK_CELLS grid cells, and when the client writes the grids (a scheduler
    given by address), it brings back no more than _RETURN_BYTES of them."""
    folder = first_run[0]
    path = tmp_path / "grids.zarr"
    split, pieces = dataset._split, []

    def recording_split(batches, most):
        pieces.extend(split(batches, most))
        return split(batches, most)  # the run takes them off its list as it goes

    monkeypatch.setattr(dataset, "_TASK_CELLS", 3 * RESOLUTION**3)
    monkeypatch.setattr(dataset, "_RETURN_BYTES", 2 * 4 * RESOLUTION**3)  # two float32 grids
    monkeypatch.setattr(dataset, "_split", recording_split)
    dataset.voxelize(folder, path, RESOLUTION, progress=False,
                     scheduler=client.scheduler.address if by_address else client)
    assert max(len(piece) for piece in pieces) == (2 if by_address else 3)
    assert_store_right(path, folder)


OFF_FILES = {
    # name: (text, read in one go)
    "triangles": ("OFF\n4 4 6\n0 0 0\n1 0 0\n0 1 0\n0 0 1\n3 0 2 1\n3 0 1 3\n3 0 3 2\n3 1 2 3\n",
                  True),
    "counts on the keyword's line, CRLF, blank lines, tabs":
        ("OFF 4 2 0\r\n\r\n0 0 0\r\n1\t0 0\r\n0 1 0\r\n  0 0 1  \r\n3 0 2 1\r\n3 0 1 3\r\n", True),
    "old Mac line ends, no keyword": ("3 1 0\r0 0 0\r1 0 0\r0 1 0\r3 0 1 2\r", True),
    "colours, quads and a pentagon, lines after the faces":
        ("COFF\n5 2 0\n0 0 0 1 1 1 1\n1 0 0 1 1 1 1\n1 1 0 1 1 1 1\n0 1 0 1 1 1 1\n"
         "0.5 2 0 1 1 1 1\n4 0 1 2 3 255 0 0\n5 0 1 2 4 3\nextra words here\n", True),
    "a comment": ("OFF\n# made by hand\n3 1 0\n0 0 0\n1 0 0\n0 1 0\n3 0 1 2\n", False),
    "a face of two corners": ("OFF\n3 1 0\n0 0 0\n1 0 0\n0 1 0\n2 0 1\n", True),
    "a vertex index outside": ("OFF\n3 1 0\n0 0 0\n1 0 0\n0 1 0\n3 0 1 7\n", True),
    "a word that is no number": ("OFF\n3 1 0\n0 0 0\n1 0 0\n0 one 0\n3 0 1 2\n", True),
    "a corner that is no whole number": ("OFF\n3 1 0\n0 0 0\n1 0 0\n0 1 0\n3 0 1.5 2\n", True),
    "a face size with a sign": ("OFF\n3 1 0\n0 0 0\n1 0 0\n0 1 0\n+3 0 1 2\n", False),
    "a face that lists fewer corners than it announces":
        ("OFF\n3 1 0\n0 0 0\n1 0 0\n0 1 0\n4 0 1 2\n", False),
    "a face size past 64 bits":
        ("OFF\n3 1 0\n0 0 0\n1 0 0\n0 1 0\n99999999999999999999 0 1 2\n", False),
    "a face size just below 2^63": ("OFF\n3 1 0\n0 0 0\n1 0 0\n0 1 0\n%d 0 1 2\n" % (2**63 - 1),
                                    False),
    "a vertex of two coordinates": ("OFF\n3 1 0\n0 0\n1 0 0\n0 1 0\n3 0 1 2\n", False),
    "truncated faces": ("OFF\n3 2 0\n0 0 0\n1 0 0\n0 1 0\n3 0 1 2\n", False),
    "truncated vertices": ("OFF\n4 1 0\n0 0 0\n1 0 0\n", False),
    "binary": ("OFF BINARY\n3 1 0\n", False),
    "one line": ("OFF\n", False),
}


@pytest.mark.parametrize("name", OFF_FILES)
def test_off_files_read_in_one_go_as_line_by_line(name):
    """The OFF reader's quick path for the usual layout gives what the
    line-by-line reader gives, the same arrays or the same error, and leaves
    the other layouts to it."""
    from quor import readers
    text, quick = OFF_FILES[name]
    data = text.encode()

    def read(reader):
        try:
            return reader(data)
        except Exception as e:
            return type(e), str(e)

    got, expected = read(readers.read_off), read(readers._read_off_lines)
    assert (read(readers._plain_off) is not None) == quick  # a mesh, or an error of its own
    if isinstance(expected[0], type):
        assert got == expected
    else:
        for a, b in zip(got, expected):
            assert a.dtype == b.dtype
            np.testing.assert_array_equal(a, b)
