"""Whole datasets: meshes per second for 200 generated mesh files (1k to 20k
triangles, binary PLY) at 64^3 and 128^3, closed form, float64:

- loop: load, fit and voxelize one file after the other in this process, with
  quor's default threads and with one (as each of several workers runs it);
- 2 loops at once: two processes of one thread, each on half of the files: the
  most two workers can reach on this machine;
- loop + store: the same with one thread, each item written into a Zarr store
  here as the cluster does it;
- cluster N: quor.dataset.voxelize on a local cluster of N worker processes
  (cluster start-up not counted; it is printed apart).

Then the steps of a worker's task in milliseconds per item, the CPU time per
item of the loops and of the cluster's processes, and the cluster's per-item
overhead (scheduling, serialization, the Zarr writes) against the voxelization
time: the store's steps measured alone, the time per item of one worker minus
that of the loop at the same threads, and the CPU time per item of two workers
(with this process) minus that of two loops. Needs dask, distributed, zarr and
trimesh."""
import concurrent.futures
import multiprocessing
import os
import pathlib
import shutil
import sys
import tempfile
import time

import numpy as np

import quor

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

ITEMS = 200
REPEATS = 2


def write_meshes(folder):
    """Tori of 1k to 20k triangles (log-uniform), placed and sized at random."""
    import trimesh
    rng = np.random.default_rng(0)
    counts = np.exp(rng.uniform(np.log(1000), np.log(20000), ITEMS))
    for k, count in enumerate(counts):
        sides = int(rng.integers(12, 40))
        rings = max(3, int(count / (2 * sides)))
        vertices, triangles = quor.torus(0.6, rng.uniform(0.1, 0.4), rings, sides)
        vertices = vertices * rng.uniform(0.5, 5, 3) + rng.normal(0, 10, 3)
        trimesh.Trimesh(vertices, triangles, process=False).export(folder / f"m{k:03d}.ply")


def plain_loop(paths, resolution, store=None):
    """Seconds for the whole loop, the voxelization seconds within it, and the
    CPU seconds it took. With a store, each item is written as a run writes it
    (a worker and its client)."""
    from quor import dataset
    options = dataset._options(resolution, "cf", 16, None, "float64", 0.05, True)
    target = None
    if store is not None:
        shutil.rmtree(store, ignore_errors=True)
        target = dataset._Store(store, os.path.dirname(paths[0]), paths, options, True, None)
    voxelizing = 0.0
    start, cpu = time.perf_counter(), cpu_seconds()
    for i, path in enumerate(paths):
        grid, row = dataset.voxelize_file(path, options)
        voxelizing += row["seconds"]
        if target is not None:
            dataset._write(target.arrays, i, grid, dataset.OK)
            target.record({"index": i, "hash": None, "status": dataset.OK, "row": row})
    if target is not None:
        target.save()
    return time.perf_counter() - start, voxelizing, cpu_seconds() - cpu


def loop_part(paths, resolution):
    """plain_loop with one quor thread, in a process of its own."""
    quor.set_num_threads(1)
    return plain_loop(paths, resolution)


def two_loops(pool, paths, resolution):
    """Seconds for two plain loops at once, each on half of the files in a
    process of its own, and their CPU seconds: what two workers could reach
    on this machine with no overhead at all."""
    import bench_dataset  # by name, as the processes find it (bench/run.py loads it by path)
    start = time.perf_counter()
    halves = list(pool.map(bench_dataset.loop_part, [paths[0::2], paths[1::2]],
                           [resolution] * 2))
    return time.perf_counter() - start, sum(cpu for _, _, cpu in halves)


def breakdown(paths, resolution, store):
    """Milliseconds per item of each step of a worker's task, in this process:
    hashing, loading, fitting, voxelizing, the volumes, pickling the result
    sent back, the grid's and the status's writes, and the client's share of
    writing the rows."""
    import pickle
    from quor import dataset, load_mesh
    options = dataset._options(resolution, "cf", 16, None, "float64", 0.05, True)
    shutil.rmtree(store, ignore_errors=True)
    target = dataset._Store(store, os.path.dirname(paths[0]), paths, options, True, None)
    steps = dict.fromkeys(["hash", "load", "fit + volumes", "voxelize", "result", "grid write",
                           "status write", "rows"], 0.0)

    def timed(step, f, *args):
        start = time.perf_counter()
        value = f(*args)
        steps[step] += time.perf_counter() - start
        return value

    for i, path in enumerate(paths):
        sha = timed("hash", dataset.file_hash, path)
        timed("load", load_mesh, path)  # loaded again by voxelize_file: taken out below
        grid, row = timed("fit + volumes", dataset.voxelize_file, path, options)
        steps["voxelize"] += row["seconds"]
        result = {"index": i, "hash": sha, "message": None, "status": dataset.OK, "row": row}
        timed("result", pickle.dumps, result)
        timed("grid write", dataset._write, target.arrays, i, grid, dataset.OK)
        timed("status write", target.arrays["status"].__setitem__, i, dataset.OK)  # again
        timed("rows", target.record, result)
    timed("rows", target.save)
    steps["fit + volumes"] -= steps["load"] + steps["voxelize"]
    steps["grid write"] -= steps["status write"]
    return {step: seconds / len(paths) * 1e3 for step, seconds in steps.items()}


def cpu_seconds():
    """CPU seconds this process has used."""
    import resource
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def on_cluster(client, folder, resolution, store):
    """Seconds for a run into a new store, and the CPU milliseconds per item it
    took in this process (client, scheduler and nannies) and in the workers:
    busy neighbours on the machine stretch the seconds more than these."""
    from quor import dataset
    shutil.rmtree(store, ignore_errors=True)  # a new store, as for the loop
    here, workers = cpu_seconds(), sum(client.run(cpu_seconds).values())
    start = time.perf_counter()
    summary = dataset.voxelize(folder, store, resolution, scheduler=client, progress=False)
    elapsed = time.perf_counter() - start
    here = (cpu_seconds() - here) / ITEMS * 1e3
    workers = (sum(client.run(cpu_seconds).values()) - workers) / ITEMS * 1e3
    assert summary.done == ITEMS and not summary.failed, summary
    return elapsed, here, workers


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
        threads = quor.get_num_threads()
        rates, voxelizing, steps, cpu = {}, {}, {}, {}
        loops = {f"loop, {threads} threads": threads, "loop, 1 thread": 1}
        spawn = multiprocessing.get_context("spawn")
        with concurrent.futures.ProcessPoolExecutor(2, mp_context=spawn) as pool:
            for resolution in (64, 128):
                best = dict.fromkeys([*loops, "2 loops at once", "loop + store"], np.inf)
                two_loops(pool, paths[:4], resolution)  # start the processes
                for _ in range(REPEATS):  # alternated, so that a busy spell hits all alike
                    for name, n in loops.items():
                        quor.set_num_threads(n)
                        seconds, voxelized, used = plain_loop(paths, resolution)
                        best[name] = min(best[name], seconds)
                        if n == 1:
                            voxelizing[resolution] = min(voxelizing.get(resolution, np.inf),
                                                         voxelized / ITEMS)
                            cpu["loop", resolution] = min(cpu.get(("loop", resolution), np.inf),
                                                          used / ITEMS * 1e3)
                    seconds, used = two_loops(pool, paths, resolution)
                    best["2 loops at once"] = min(best["2 loops at once"], seconds)
                    cpu["2 loops", resolution] = min(cpu.get(("2 loops", resolution), np.inf),
                                                     used / ITEMS * 1e3)
                    best["loop + store"] = min(best["loop + store"], plain_loop(
                        paths, resolution, str(work / "loop.zarr"))[0])
                steps[resolution] = min(
                    (breakdown(paths, resolution, str(work / "steps.zarr"))
                     for _ in range(REPEATS)), key=lambda s: sum(s.values()))
                quor.set_num_threads(threads)
                for name, seconds in best.items():
                    rates[name, resolution] = ITEMS / seconds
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
                    rates[f"cluster {workers}", resolution] = ITEMS / best[0]
                    cpu[workers, resolution] = best[1:]
        print(f"{'':>16} {'64^3 mesh/s':>12} {'128^3 mesh/s':>13}")
        for name in (*loops, "2 loops at once", "loop + store", "cluster 1", "cluster 2"):
            print(f"{name:>16} {rates[name, 64]:12.1f} {rates[name, 128]:13.1f}")
        print("2 loops at once: two processes of 1 quor thread, each on half the files (the "
              "most 2 workers can reach here);\nloop + store: 1 quor thread, each grid and "
              "status written as a worker does, the rows as the client does;\ncluster 1: its "
              f"worker runs quor's default threads ({threads}); cluster 2: one quor thread each")
        print("per item, ms, of a worker's task (1 quor thread, in this process):")
        print(f"{'':>16} {'64^3':>8} {'128^3':>8}")
        for step in steps[64]:
            print(f"{step:>16} {steps[64][step]:8.2f} {steps[128][step]:8.2f}")
        print("CPU ms per item: of the loops; of the cluster's runs, this process (client, "
              "scheduler, nannies) + the workers:")
        for name in ("loop", "2 loops"):
            print(f"{name:>16}" + "".join(f" {res}^3: {cpu[name, res]:13.1f}"
                                          for res in (64, 128)))
        for workers in (1, 2):
            print(f"{f'cluster {workers}':>16}" + "".join(
                f" {res}^3: {cpu[workers, res][0]:5.1f} + {cpu[workers, res][1]:5.1f}"
                for res in (64, 128)))
        store_steps = ("hash", "result", "grid write", "status write", "rows")
        default = f"loop, {threads} threads"
        for resolution in (64, 128):
            vox = steps[resolution]["voxelize"]
            stored = sum(steps[resolution][k] for k in store_steps)
            cluster = 1e3 / rates["cluster 1", resolution] - 1e3 / rates[default, resolution]
            two = rates["cluster 2", resolution]
            spent = sum(cpu[2, resolution]) - cpu["2 loops", resolution]
            ceiling = rates["2 loops at once", resolution] / rates["loop, 1 thread", resolution]
            print(f"{resolution}^3: 2 workers / loop = {two / rates[default, resolution]:.2f}x "
                  f"({threads} threads), {two / rates['loop, 1 thread', resolution]:.2f}x "
                  f"(1 thread; 2 loops at once reach {ceiling:.2f}x);\n  overhead per item "
                  f"against the voxelization ({vox:.1f} ms): the store's steps {stored:.1f} ms "
                  f"= {stored / vox:.0%}; cluster 1 - loop ({threads} threads) {cluster:.1f} ms "
                  f"= {cluster / vox:.0%}; CPU of cluster 2 - 2 loops {spent:.1f} ms "
                  f"= {spent / vox:.0%}")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
