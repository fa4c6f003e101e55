"""Batches: a training step (grid and gradient, closed form) on 32 deformed
2,562-vertex spheres at 64^3, as one batched call and as a Python loop of
single calls; time per item, through quor.voxelize/vjp and through
quor.torch.voxelize with loss.backward() (with torch's default thread count and
with one torch thread). Runs once per thread count when the library lets the
count be set."""
import pathlib
import sys
import time

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import quor  # noqa: E402
import quor_ext  # noqa: E402
from meshes import icosphere  # noqa: E402

ITEMS = 32
SHAPE = (64, 64, 64)


def deformed_spheres(items, dtype):
    """`items` spheres of 2,562 vertices, each with its own smooth radial bumps."""
    sphere, triangles = icosphere(4, radius=1.0)
    rng = np.random.default_rng(0)
    batch = []
    for _ in range(items):
        k = rng.normal(size=(3, 3)) * 2.0
        phase = rng.uniform(0, 2 * np.pi, 3)
        bumps = np.sin(sphere @ k + phase).sum(axis=1) / 3
        batch.append(sphere * (0.7 * (1 + 0.12 * bumps))[:, None])
    return np.stack(batch).astype(dtype), triangles


def numpy_step(vertices, triangles, weights):
    quor.voxelize(vertices, triangles, SHAPE)
    quor.vjp(vertices, triangles, SHAPE, weights)


def torch_step(torch, vertices, triangles, weights):
    v = torch.from_numpy(vertices).requires_grad_()
    (quor.torch.voxelize(v, triangles, SHAPE) * weights).sum().backward()


def best_alternating(first, second, repeats=6):
    """Best wall times of two calls timed in turn, so that the load of a shared
    machine weighs on both alike."""
    first()  # warm-up
    second()
    best = [float("inf"), float("inf")]
    for _ in range(repeats):
        for k, fn in enumerate((first, second)):
            start = time.perf_counter()
            fn()
            best[k] = min(best[k], time.perf_counter() - start)
    return best


def thread_counts():
    """(setter, counts): the library's thread-count setter if it has one."""
    setter = getattr(quor, "set_num_threads", None) or getattr(quor_ext, "set_num_threads", None)
    return (setter, (1, 2)) if setter else (None, (None,))


def main():
    dtype = np.float32
    vertices, triangles = deformed_spheres(ITEMS, dtype)
    weights = np.random.default_rng(1).normal(size=(ITEMS,) + SHAPE).astype(dtype)
    steps = {"numpy": lambda v, w: numpy_step(v, triangles, w)}
    try:
        import torch
        import quor.torch  # noqa: F401
    except ImportError:
        torch = None
        print("PyTorch is not installed: numpy front end only")
    if torch is not None:
        # With torch's own worker threads a Python loop of single calls runs
        # several times slower than a batch on two cores even with no pool in
        # quor (torch's small per-item ops wake them between kernel calls);
        # with one torch thread the comparison shows quor alone.
        def torch_with(threads):
            def step(v, w):
                torch.set_num_threads(threads)
                torch_step(torch, v, triangles, torch.from_numpy(w))
            return step

        default = torch.get_num_threads()
        steps[f"torch ({default} torch threads)"] = torch_with(default)
        if default != 1:
            steps["torch (1 torch thread)"] = torch_with(1)
    setter, counts = thread_counts()
    print(f"{ITEMS} spheres of {vertices.shape[1]} vertices, {len(triangles)} triangles, "
          f"grid {SHAPE}, closed form, float32, grid + gradient per item")
    for threads in counts:
        if setter is None:
            label = "threads: library default (no thread-count setting available)"
        else:
            setter(threads)
            label = f"threads: {threads}"
        for name, step in steps.items():
            batched, loop = best_alternating(
                lambda: step(vertices, weights),
                lambda: [step(vertices[i], weights[i]) for i in range(ITEMS)])
            batched, loop = batched / ITEMS, loop / ITEMS
            print(f"{label}, {name}: batch {batched * 1e3:.1f} ms/item, "
                  f"one at a time {loop * 1e3:.1f} ms/item, "
                  f"batch speed-up {loop / batched:.2f}x", flush=True)


if __name__ == "__main__":
    main()
