"""Whole datasets: meshes per second for 200 generated mesh files (1k to 20k
triangles, binary PLY) at 64^3 and 128^3, closed form, float64:

- loop: load, fit and voxelize one file after the other in this process;
- loop + store: the same, each grid written into a Zarr store here;
- cluster N: quor.dataset.voxelize on a local cluster of N worker processes
  (cluster start-up not counted; it is printed apart).

The cluster's per-item overhead (scheduling, serialization, the Zarr write) is
its time per item with one worker minus the plain loop's, against the
voxelization time per item. Needs dask, distributed, zarr and trimesh."""
import os
import pathlib
import shutil
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

ITEMS = 200
REPEATS = 2


def write_meshes(folder):
    """Tori of 1k to 20k triangles (log-uniform), placed and sized at random."""
    import trimesh
    import quor
    rng = np.random.default_rng(0)
    counts = np.exp(rng.uniform(np.log(1000), np.log(20000), ITEMS))
    for k, count in enumerate(counts):
        sides = int(rng.integers(12, 40))
        rings = max(3, int(count / (2 * sides)))
        vertices, triangles = quor.torus(0.6, rng.uniform(0.1, 0.4), rings, sides)
        vertices = vertices * rng.uniform(0.5, 5, 3) + rng.normal(0, 10, 3)
        trimesh.Trimesh(vertices, triangles, process=False).export(folder / f"m{k:03d}.ply")


def plain_loop(paths, resolution, store=None):
    """Seconds for the whole loop, and the voxelization seconds within it."""
    from quor import dataset
    options = dataset._options(resolution, "cf", 16, None, "float64", 0.05, True)
    arrays = None
    if store is not None:
        shutil.rmtree(store, ignore_errors=True)
        target = dataset._Store(store, os.path.dirname(paths[0]), paths, options, True, None)
        arrays = target.arrays
    voxelizing = 0.0
    start = time.perf_counter()
    for i, path in enumerate(paths):
        grid, row = dataset.voxelize_file(path, options)
        voxelizing += row["seconds"]
        if arrays is not None:
            dataset._write(arrays, i, grid, row, dataset.OK)
    return time.perf_counter() - start, voxelizing


def on_cluster(client, folder, resolution, store):
    from quor import dataset
    start = time.perf_counter()
    summary = dataset.voxelize(folder, store, resolution, scheduler=client, overwrite=True,
                               progress=False)
    elapsed = time.perf_counter() - start
    assert summary.done == ITEMS and not summary.failed, summary
    return elapsed


def main():
    try:
        import distributed
        from quor import dataset
        dataset.require()
        import trimesh  # noqa: F401
    except ImportError as e:
        print(f"skipped: {e}")
        return
    work = pathlib.Path(tempfile.mkdtemp(prefix="quor-bench-dataset-"))
    try:
        folder = work / "meshes"
        folder.mkdir()
        write_meshes(folder)
        paths = dataset.find_meshes(folder)
        triangles = [dataset.load_mesh(p)[1].shape[0] for p in paths]
        print(f"{ITEMS} meshes, {min(triangles)} to {max(triangles)} triangles "
              f"(mean {np.mean(triangles):.0f}); best of {REPEATS}; shared machine, "
              f"{os.cpu_count()} cores: figures are noisy")
        rates = {}
        voxelizing = {}
        for resolution in (64, 128):
            loop = [plain_loop(paths, resolution) for _ in range(REPEATS)]
            rates["loop", resolution] = ITEMS / min(t for t, _ in loop)
            voxelizing[resolution] = min(v for _, v in loop) / ITEMS
            stored = min(plain_loop(paths, resolution, str(work / "loop.zarr"))[0]
                         for _ in range(REPEATS))
            rates["loop + store", resolution] = ITEMS / stored
        for workers in (1, 2):
            start = time.perf_counter()
            with distributed.LocalCluster(n_workers=workers, threads_per_worker=1,
                                          processes=True, dashboard_address=None,
                                          silence_logs=50) as cluster, \
                    distributed.Client(cluster) as client:
                print(f"local cluster of {workers} started in "
                      f"{time.perf_counter() - start:.1f} s")
                for resolution in (64, 128):
                    best = min(on_cluster(client, folder, resolution, str(work / "c.zarr"))
                               for _ in range(REPEATS))
                    rates[f"cluster {workers}", resolution] = ITEMS / best
        print(f"{'':>14} {'64^3 mesh/s':>12} {'128^3 mesh/s':>13}")
        for name in ("loop", "loop + store", "cluster 1", "cluster 2"):
            print(f"{name:>14} {rates[name, 64]:12.1f} {rates[name, 128]:13.1f}")
        for resolution in (64, 128):
            speedup = rates["cluster 2", resolution] / rates["loop", resolution]
            overhead = 1 / rates["cluster 1", resolution] - 1 / rates["loop", resolution]
            write = 1 / rates["loop + store", resolution] - 1 / rates["loop", resolution]
            print(f"{resolution}^3: 2 workers / loop = {speedup:.2f}x; per item: voxelization "
                  f"{voxelizing[resolution] * 1e3:.1f} ms, loop (with loading) "
                  f"{1e3 / rates['loop', resolution]:.1f} ms, cluster overhead "
                  f"{overhead * 1e3:.1f} ms = {overhead / voxelizing[resolution]:.0%} of the "
                  f"voxelization (of which the Zarr write {write * 1e3:.1f} ms)")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
