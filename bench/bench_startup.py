"""Start-up of the command line: `quor voxelize part.stl -r 256 -o x.npy` on a
100k-triangle binary STL, import included, as a user runs it (a new process
each time), with and without a preview; then where the time goes (imports,
reading, checking, voxelizing, writing) and quor's STL reader beside trimesh's."""
import os
import pathlib
import re
import resource
import subprocess
import sys
import tempfile
import time

import numpy as np

import quor

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from timing import time_call  # noqa: E402

RUNS = 3


def write_binary_stl(path, vertices, triangles):
    record = np.dtype([("normal", "<f4", 3), ("corners", "<f4", (3, 3)), ("attribute", "<u2")])
    facets = np.zeros(len(triangles), record)
    facets["corners"] = vertices[triangles]
    with open(path, "wb") as f:
        f.write(b"quor start-up benchmark".ljust(80) + len(triangles).to_bytes(4, "little"))
        f.write(facets.tobytes())


def child_env():
    path = os.pathsep.join(os.path.abspath(p) for p in sys.path if p)
    return dict(os.environ, PYTHONPATH=path)


def wall(args, cwd):
    """Best and median wall time of RUNS fresh processes, and the least CPU
    time (user and system, all threads) of one: on a busy machine the CPU
    time tells more about an idle one than the wall time does."""
    times, cpu = [], []
    for _ in range(RUNS):
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        start = time.perf_counter()
        subprocess.run([sys.executable, *args], cwd=cwd, env=child_env(), check=True,
                       capture_output=True)
        times.append(time.perf_counter() - start)
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        cpu.append(after.ru_utime - before.ru_utime + after.ru_stime - before.ru_stime)
    return min(times), float(np.median(times)), min(cpu)


def import_breakdown(depth=3, least=0.01):
    """(name, seconds, depth) of the imports of `import quor.cli` nested at
    most `depth` deep that take at least `least` seconds (cumulative), in
    python -X importtime's order (a module after the ones it imports)."""
    err = subprocess.run([sys.executable, "-X", "importtime", "-c", "import quor.cli"],
                         env=child_env(), capture_output=True, text=True, check=True).stderr
    rows = []
    for line in err.splitlines():
        m = re.match(r"import time:\s+\d+ \|\s+(\d+) \| ( *)(\S+)$", line)
        if m and len(m.group(2)) // 2 <= depth and int(m.group(1)) >= least * 1e6:
            rows.append((m.group(3), int(m.group(1)) / 1e6, len(m.group(2)) // 2))
    return rows


def heavy_modules(stl, cwd):
    code = ("import sys; from quor.cli import main; "
            f"main(['voxelize', {str(stl)!r}, '-r', '256', '-o', 'y.npy', '--overwrite']); "
            "print([m for m in ('trimesh', 'scipy', 'matplotlib', 'dask', 'tqdm') "
            "if m in sys.modules])")
    out = subprocess.run([sys.executable, "-c", code], cwd=cwd, env=child_env(),
                         capture_output=True, text=True, check=True).stdout
    return out.strip().splitlines()[-1]


def main():
    print("(wall times on a shared machine are noisy; the import breakdown less so)")
    with tempfile.TemporaryDirectory() as tmp:
        folder = pathlib.Path(tmp)
        vertices, triangles = quor.torus(rings=250, sides=200)  # 100,000 triangles
        vertices = vertices * 50.0  # millimetres
        stl = folder / "part.stl"
        write_binary_stl(stl, vertices, triangles)

        command = ["-m", "quor", "voxelize", str(stl), "-r", "256", "--overwrite"]
        python = wall(["-c", "pass"], folder)
        cases = [("python -c pass", python),
                 ("quor voxelize -r 256 -o x.npy", wall(command + ["-o", "x.npy"], folder)),
                 ("  ... -o x.npz --binary", wall(command + ["-o", "x.npz", "--binary"],
                                                  folder))]
        try:
            import matplotlib  # noqa: F401
            cases.append(("  ... -o x.npy --preview x.png",
                          wall(command + ["-o", "x.npy", "--preview", "x.png"], folder)))
        except ImportError:
            print("matplotlib is not installed: no preview timing")
        print(f"{'command (fresh process, 100k-triangle STL)':<46}{'best s':>8}{'median s':>10}"
              f"{'CPU s':>8}")
        for name, (best, median, cpu) in cases:
            print(f"{name:<46}{best:>8.2f}{median:>10.2f}{cpu:>8.2f}")
        print(f"modules the run imported among trimesh, scipy, matplotlib, dask, tqdm: "
              f"{heavy_modules(stl, folder)}")

        print("import quor.cli (python -X importtime, cumulative, >= 10 ms, 4 levels):")
        for name, seconds, depth in import_breakdown():
            print(f"  {'  ' * depth + name:<36}{seconds:>8.3f} s")

        loaded, faces = quor.load_mesh(stl)
        fitted = quor.normalize(loaded)
        grid = quor.voxelize(fitted, faces, 256)
        phases = [("load_mesh (quor's reader)", lambda: quor.load_mesh(stl)),
                  ("inspect_mesh", lambda: quor.inspect_mesh(fitted, faces)),
                  ("voxelize cf 256^3", lambda: quor.voxelize(fitted, faces, 256)),
                  ("np.save 256^3 float64", lambda: np.save(folder / "g.npy", grid)),
                  ("np.savez_compressed uint8", lambda: np.savez_compressed(
                      folder / "g.npz", occupancy=(grid >= 0.5).astype(np.uint8)))]
        print(f"{'phase, in one process':<34}{'s':>8}")
        timed = {}
        for name, fn in phases:
            timed[name] = time_call(fn, min_time=0.5, min_repeats=2)
            print(f"{name:<34}{timed[name]:>8.3f}")
        start = time.perf_counter()
        try:
            import trimesh
        except ImportError:
            return
        trimesh.load(stl, force="mesh")
        first = time.perf_counter() - start  # with its imports
        again = time_call(lambda: trimesh.load(stl, force="mesh"), min_time=0.5, min_repeats=2)
        ours = timed["load_mesh (quor's reader)"]
        print(f"trimesh.load: first call {first:.3f} s (imports), then {again:.3f} s; "
              f"quor's reader {ours:.3f} s, {again / ours:.1f}x faster than trimesh warm")


if __name__ == "__main__":
    main()
