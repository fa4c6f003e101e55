"""Whole datasets: meshes per second into a Zarr store, float32 grids, closed
form, at 64^3 and 128^3, for two folders:

- generated: 200 tori of 1k to 20k triangles (binary PLY), placed and sized
  at random;
- real: about 100 OFF files of the sample meshes found on this machine
  (MESHES below; skipped when absent), the files over 1 MB left out.

Runs:
- loop: load, check, fit and voxelize one file after the other in this
  process, one quor thread, nothing stored;
- loop + store: the same, each grid and row written into a Zarr store here
  as a run writes them: the baseline of the targets;
- cluster N: quor.dataset.voxelize on the local cluster of N worker
  processes that it starts itself when given none (one quor thread each; the
  cluster's start is not counted, it is printed apart).

The kinds of run take turns, REPEATS times, so that the load of the
machine's other users, which comes and goes, falls on all of them alike.

Targets: 2 workers >= 1.7x loop + store at 128^3; the CPU per item of this
process under the cluster (client, scheduler, nannies) under 1 ms. Rates
suffer the load of the machine's other users far more than CPU times do, so
the ratio that two idle cores would allow is also worked out from the CPU
the runs took (the loop's, the workers' and this process's per item). Then
the steps of an item in milliseconds. Needs dask, distributed, zarr and
trimesh."""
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
REAL = 100
MESHES = pathlib.Path("/work/meshes/data/data/meshes")
REPEATS = 2
RESOLUTIONS = (64, 128)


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


def copy_real_meshes(folder):
    """The first REAL of the OFF files under 1 MB, by name; False when absent."""
    files = sorted(p for p in MESHES.glob("*.off") if p.stat().st_size < 1 << 20)[:REAL]
    for path in files:
        shutil.copy(path, folder / path.name)
    return bool(files)


def cpu_seconds():
    """CPU seconds this process has used."""
    import resource
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def plain_loop(paths, resolution, store=None, cpu=None):
    """Seconds for the whole loop with one quor thread. With a store, each item
    is written as a run writes it (its grid, then the rows with the
    attributes). `cpu` (a list) gets the CPU seconds it took."""
    from quor import dataset
    quor.set_num_threads(1)
    options = dataset._options(resolution, "cf", 16, None, "float32", 0.05, True)
    target = None
    if store is not None:
        shutil.rmtree(store, ignore_errors=True)
        target = dataset._Store(store, os.path.dirname(paths[0]), paths, options, True, None)
    start, used = time.perf_counter(), cpu_seconds()
    for i, path in enumerate(paths):
        result = dataset._run_one(i, path, options, None)
        if target is not None:
            dataset._write_grid(target.arrays, i, result["grid"])
            target.record(result)
    if target is not None:
        target.save()
    if cpu is not None:
        cpu.append(cpu_seconds() - used)
    return time.perf_counter() - start


def steps(paths, resolution, store):
    """Milliseconds per item of the steps of an item, one quor thread, in this
    process."""
    import pickle
    from quor import dataset, load_mesh, normalize
    from quor.diagnostics import inspect_mesh
    quor.set_num_threads(1)
    options = dataset._options(resolution, "cf", 16, None, "float32", 0.05, True)
    shutil.rmtree(store, ignore_errors=True)
    target = dataset._Store(store, os.path.dirname(paths[0]), paths, options, True, None)
    spent = dict.fromkeys(["hash", "load", "check", "voxelize", "fit, volumes, checksum",
                           "result", "grid write", "rows (client)"], 0.0)

    def timed(step, f, *args):
        start = time.perf_counter()
        value = f(*args)
        spent[step] += time.perf_counter() - start
        return value

    for i, path in enumerate(paths):
        try:
            vertices, triangles = timed("load", load_mesh, path)
            timed("check", inspect_mesh, normalize(vertices), triangles)
        except Exception:
            continue
        result = timed("fit, volumes, checksum", dataset._run_one, i, path, options, None)
        spent["voxelize"] += result["row"].get("seconds", 0.0)
        timed("hash", dataset.file_hash, path)  # counted inside _run_one too: taken out below
        # What goes back to the client when the workers write their grids.
        timed("result", pickle.dumps, {k: v for k, v in result.items() if k != "grid"})
        timed("grid write", dataset._write_grid, target.arrays, i, result["grid"])
        timed("rows (client)", target.record, result)
    timed("rows (client)", target.save)
    spent["fit, volumes, checksum"] -= sum(spent[k] for k in ("hash", "load", "check",
                                                              "voxelize"))
    return {step: seconds / len(paths) * 1e3 for step, seconds in spent.items()}


def on_cluster(client, folder, resolution, store, count):
    """Seconds for a run into a new store, and the CPU milliseconds per item it
    took in this process (client, scheduler and nannies) and in the workers."""
    from quor import dataset
    shutil.rmtree(store, ignore_errors=True)  # a new store, as for the loop
    here, workers = cpu_seconds(), sum(client.run(cpu_seconds).values())
    start = time.perf_counter()
    summary = dataset.voxelize(folder, store, resolution, scheduler=client, progress=False)
    elapsed = time.perf_counter() - start
    here = (cpu_seconds() - here) / count * 1e3
    workers = (sum(client.run(cpu_seconds).values()) - workers) / count * 1e3
    assert summary.done + len(summary.failed) == count, summary
    return elapsed, here, workers


def main():
    try:
        from quor import dataset
        dataset.require()
        import trimesh  # noqa: F401
    except ImportError as e:
        print(f"skipped: {e}")
        return
    work = pathlib.Path(tempfile.mkdtemp(prefix="quor-bench-dataset-"))
    try:
        folders = {"generated": work / "generated", "real": work / "real"}
        for folder in folders.values():
            folder.mkdir()
        write_meshes(folders["generated"])
        if not copy_real_meshes(folders["real"]):
            print(f"no OFF files in {MESHES}: the real folder is left out")
            del folders["real"]
        paths = {name: dataset.find_meshes(folder) for name, folder in folders.items()}
        for name, found in paths.items():
            triangles = []
            for p in found:
                try:
                    triangles.append(len(dataset.load_mesh(p)[1]))
                except Exception:
                    pass
            print(f"{name}: {len(found)} files, {len(found) - len(triangles)} unreadable, "
                  f"{min(triangles)} to {max(triangles)} triangles (median "
                  f"{np.median(triangles):.0f})")
        print(f"best of {REPEATS} (CPU: median); shared machine, {os.cpu_count()} cores: figures "
              f"are noisy (load average before: {os.getloadavg()[0]:.1f})")
        rates: dict = {}
        cpu: dict = {}
        loop_cpu: dict = {}
        parts: dict = {}
        threads = quor.get_num_threads()

        def keep(key, rate):
            rates[key] = max(rates.get(key, 0.0), rate)

        # The runs one after the other, repeated: a neighbour's load that comes
        # and goes then touches every kind of run alike.
        for _ in range(REPEATS):
            for name, found in paths.items():
                for resolution in RESOLUTIONS:
                    for run in ("loop", "loop + store"):
                        store = str(work / "loop.zarr") if run == "loop + store" else None
                        used = loop_cpu.setdefault((name, run, resolution), [])
                        keep((name, run, resolution),
                             len(found) / plain_loop(found, resolution, store, used))
                    step = steps(found, resolution, str(work / "steps.zarr"))
                    if (name, resolution) not in parts or \
                            sum(step.values()) < sum(parts[name, resolution].values()):
                        parts[name, resolution] = step
            quor.set_num_threads(threads)
            for workers in (1, 2):
                # The cluster that voxelize starts itself when given none.
                start = time.perf_counter()
                with dataset._cluster(None, workers) as (client, _):
                    print(f"local cluster of {workers} started in "
                          f"{time.perf_counter() - start:.1f} s")
                    # Its workers import and open what a run needs before the
                    # runs that count.
                    warm = work / "warm"
                    warm.mkdir(exist_ok=True)
                    for path in paths[next(iter(paths))][:4]:
                        shutil.copy(path, warm)
                    shutil.rmtree(work / "warm.zarr", ignore_errors=True)
                    dataset.voxelize(warm, work / "warm.zarr", RESOLUTIONS[0], scheduler=client,
                                     progress=False)
                    for name, found in paths.items():
                        for resolution in RESOLUTIONS:
                            seconds, here, there = on_cluster(
                                client, folders[name], resolution, str(work / "c.zarr"),
                                len(found))
                            keep((name, f"cluster {workers}", resolution), len(found) / seconds)
                            cpu.setdefault((name, workers, resolution), []).append(
                                (here, there))
        # CPU per item: the median of the runs.
        cpu = {key: tuple(np.median(np.array(runs), axis=0)) for key, runs in cpu.items()}
        loop_cpu = {key: np.median(runs) / len(paths[key[0]]) * 1e3
                    for key, runs in loop_cpu.items()}
        runs = ("loop", "loop + store", "cluster 1", "cluster 2")
        for name in paths:
            print(f"{name}, mesh/s, float32:")
            print(f"{'':>14}" + "".join(f" {f'{r}^3':>8}" for r in RESOLUTIONS))
            for run in runs:
                print(f"{run:>14}" + "".join(f" {rates[name, run, r]:8.1f}" for r in RESOLUTIONS))
            for resolution in RESOLUTIONS:
                ratio = rates[name, "cluster 2", resolution] / rates[name, "loop + store",
                                                                     resolution]
                print(f"  {resolution}^3: cluster 2 / loop + store = {ratio:.2f}x" +
                      (" (target >= 1.7x)" if resolution == 128 else "") +
                      "; CPU ms per item, this process (client, scheduler, nannies) + workers: "
                      + ", ".join(f"{w} worker{'s' if w > 1 else ''} "
                                  f"{cpu[name, w, resolution][0]:.2f} + "
                                  f"{cpu[name, w, resolution][1]:.1f}" for w in (1, 2))
                      + " (target for this process < 1 ms)")
                # What two cores that nothing else uses would give, from the CPU
                # the runs took: the neighbours' load, which the rates above
                # suffer, leaves it nearly alone.
                here, workers = cpu[name, 2, resolution]
                print(f"      loop + store {loop_cpu[name, 'loop + store', resolution]:.1f} ms "
                      f"CPU per item: on two idle cores, cluster 2 / loop + store could reach "
                      f"2 x {loop_cpu[name, 'loop + store', resolution]:.1f} / "
                      f"({workers:.1f} + {here:.2f}) = "
                      f"{2 * loop_cpu[name, 'loop + store', resolution] / (workers + here):.2f}x")
            print("  steps of an item, ms (1 quor thread):")
            for step in parts[name, RESOLUTIONS[0]]:
                print(f"{step:>24}" + "".join(f" {parts[name, r][step]:8.2f}"
                                              for r in RESOLUTIONS))
        print(f"load average after: {os.getloadavg()[0]:.1f}")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
