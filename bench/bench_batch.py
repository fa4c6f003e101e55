"""Batches: a training step (grid and gradient, closed form) on 32 deformed
2,562-vertex spheres at 64^3, as one batched call and as a Python loop of
single calls; time per item, through quor.vjp/voxelize and through
quor.torch.voxelize with loss.backward(). Runs once per thread count when the
library lets the count be set."""
import pathlib
import sys

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import quor  # noqa: E402
import quor_ext  # noqa: E402
from meshes import icosphere  # noqa: E402
from timing import time_call  # noqa: E402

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
        steps["torch"] = lambda v, w: torch_step(torch, v, triangles, torch.from_numpy(w))
    except ImportError:
        print("PyTorch is not installed: numpy front end only")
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
            batched = time_call(lambda: step(vertices, weights), min_time=2.0) / ITEMS
            loop = time_call(lambda: [step(vertices[i], weights[i]) for i in range(ITEMS)],
                             min_time=2.0) / ITEMS
            print(f"{label}, {name}: batch {batched * 1e3:.1f} ms/item, "
                  f"one at a time {loop * 1e3:.1f} ms/item, "
                  f"batch speed-up {loop / batched:.2f}x", flush=True)


if __name__ == "__main__":
    main()
