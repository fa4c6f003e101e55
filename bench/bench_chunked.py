"""Grids beyond memory: the 75k-triangle bunny (fitted into [-1, 1]^3 with
the default margin) voxelized in closed form, float32, into a chunked Zarr
store by quor.voxelize_to_zarr on a local cluster of 2 worker processes,
chunks of 128^3, at 512^3 to 4096^3: seconds (cluster start-up apart), chunks
computed by the kernel, written constant and skipped, the peak resident
memory of each worker, the store's size on disk and the grid's volume against
the mesh's.

Beside it, when pyopenvdb imports in Debian's /usr/bin/python3 (apt-get
install python3-openvdb; it is never a dependency of quor), OpenVDB's
FloatGrid.createLevelSetFromPolygons on the same mesh at the same voxel size,
in a process of its own: seconds and peak memory. That is a narrow-band
distance field, not volume fractions: the comparison is of cost only.

Resolutions: QUOR_BENCH_CHUNKED (default "512,1024,2048,4096"); OpenVDB's:
QUOR_BENCH_OPENVDB (default the same). Needs dask, distributed, zarr and the
bunny at QUOR_BUNNY (default /work/meshes/data/data/meshes/bunny00.off)."""
import json
import os
import pathlib
import resource
import shutil
import subprocess
import sys
import tempfile
import time
import warnings

import numpy as np

import quor

BUNNY = os.environ.get("QUOR_BUNNY", "/work/meshes/data/data/meshes/bunny00.off")
DEBIAN_PYTHON = "/usr/bin/python3"

OPENVDB_SCRIPT = r"""
import json, resource, sys, time
import numpy as np
import pyopenvdb as vdb
vertices = np.load(sys.argv[1]).astype(np.float32)
triangles = np.load(sys.argv[2]).astype(np.int32)
n = int(sys.argv[3])
transform = vdb.createLinearTransform(voxelSize=2.0 / n)
start = time.perf_counter()
grid = vdb.FloatGrid.createLevelSetFromPolygons(vertices, triangles=triangles,
                                                transform=transform, halfWidth=3.0)
seconds = time.perf_counter() - start
used = resource.getrusage(resource.RUSAGE_SELF)
print(json.dumps({"seconds": seconds, "voxels": int(grid.activeVoxelCount()),
                  "cpu": used.ru_utime + used.ru_stime, "peak_mb": used.ru_maxrss / 1024}))
"""


def resolutions(variable, default="512,1024,2048,4096"):
    text = os.environ.get(variable, default)
    return [int(r) for r in text.split(",") if r.strip()]


def disk_bytes(path):
    return sum(f.stat().st_size for f in pathlib.Path(path).rglob("*") if f.is_file())


def usage():
    """Peak resident memory (MB) and CPU seconds of this process so far."""
    used = resource.getrusage(resource.RUSAGE_SELF)
    return used.ru_maxrss / 1024, used.ru_utime + used.ru_stime


def worker_usage(client):
    return sorted(client.run(usage).values())


def quor_run(vertices, triangles, n, folder):
    from distributed import Client, LocalCluster
    start = time.perf_counter()
    # Another cluster on this machine may hold the status pages' default port.
    warnings.filterwarnings("ignore", "Port .* is already in use")
    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                      dashboard_address=None) as cluster, Client(cluster) as client:
        started = time.perf_counter() - start
        store = os.path.join(folder, f"bunny{n}.zarr")
        before = [cpu for _, cpu in worker_usage(client)]
        client_cpu = usage()[1]
        summary = quor.voxelize_to_zarr(vertices, triangles, n, store, chunks=128,
                                        dtype="float32", scheduler=client, progress=False)
        client_cpu = usage()[1] - client_cpu
        after = worker_usage(client)
    peaks = [peak for peak, _ in after]
    cpu = [a[1] - b for a, b in zip(after, before)]
    size = disk_bytes(store)
    shutil.rmtree(store)
    return summary, started, peaks, cpu, client_cpu, size


def openvdb_run(vertices, triangles, n, folder):
    np.save(os.path.join(folder, "v.npy"), vertices)
    np.save(os.path.join(folder, "t.npy"), triangles)
    done = subprocess.run([DEBIAN_PYTHON, "-c", OPENVDB_SCRIPT, os.path.join(folder, "v.npy"),
                           os.path.join(folder, "t.npy"), str(n)],
                          capture_output=True, text=True)
    if done.returncode != 0:
        return None, done.stderr.strip().splitlines()[-1:] or ["failed"]
    return json.loads(done.stdout.strip().splitlines()[-1]), None


def openvdb_available():
    if not os.path.exists(DEBIAN_PYTHON):
        return False
    return subprocess.run([DEBIAN_PYTHON, "-c", "import pyopenvdb"],
                          capture_output=True).returncode == 0


def main():
    if not os.path.exists(BUNNY):
        print(f"no bunny at {BUNNY}; set QUOR_BUNNY")
        return
    try:
        quor.chunked.require()
    except ImportError as e:
        print(f"skipped: {e}")
        return
    vertices, triangles = quor.load_mesh(BUNNY)
    vertices = quor.normalize(vertices)
    exact = quor.volume(vertices, triangles)
    print(f"bunny: {len(triangles)} triangles, volume {exact:.9f}; 2 workers of 1 thread, "
          "float32, chunks of 128^3 (the machine's 2 cores are shared: figures are noisy)")
    vdb = openvdb_available()
    if not vdb:
        print("OpenVDB: pyopenvdb does not import in /usr/bin/python3; left out")
    with tempfile.TemporaryDirectory() as folder:
        for n in resolutions("QUOR_BENCH_CHUNKED"):
            summary, started, peaks, cpu, client_cpu, size = quor_run(vertices, triangles, n,
                                                                      folder)
            volume = summary.volume if summary.volume is not None else float("nan")
            print(f"{n:5d}^3 quor: {summary.seconds:7.1f} s (+{started:.1f} s cluster start); "
                  f"CPU s per worker {', '.join(f'{c:.0f}' for c in cpu)}, client "
                  f"{client_cpu:.0f}; chunks {summary.computed} computed, {summary.constant} "
                  f"constant, {summary.skipped} skipped of {summary.total}; worker peaks "
                  f"{', '.join(f'{p:.0f}' for p in peaks)} MB; store {size / 2**20:.1f} MB; "
                  f"volume rel. error {abs(volume - exact) / exact:.1e}", flush=True)
        if vdb:
            for n in resolutions("QUOR_BENCH_OPENVDB"):
                result, error = openvdb_run(vertices, triangles, n, folder)
                if result is None:
                    print(f"{n:5d}^3 OpenVDB level set: failed: {error[0]}", flush=True)
                else:
                    print(f"{n:5d}^3 OpenVDB level set: {result['seconds']:7.1f} s, CPU "
                          f"{result['cpu']:.0f} s; peak {result['peak_mb']:.0f} MB; "
                          f"{result['voxels']} active voxels", flush=True)


if __name__ == "__main__":
    sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
    main()
