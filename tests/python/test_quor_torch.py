"""quor.torch: voxelize as a PyTorch autograd operation."""
import os
import re
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

torch = pytest.importorskip("torch", reason="PyTorch is not installed")

import quor  # noqa: E402
import quor.torch  # noqa: E402
from reference import loop_segments, random_star_polygon  # noqa: E402


def generic_mesh(dim):
    """A mesh whose vertices stay clear of the grid lines of the shape returned,
    so that the grid is smooth in them (finite differences are meaningful)."""
    rng = np.random.default_rng(11)
    if dim == 2:
        polygon = random_star_polygon(rng, n=6, center=(0.05, -0.1), r_min=0.3, r_max=0.8)
        return polygon, loop_segments(len(polygon)), (5, 7)
    vertices, triangles = quor.box([-0.6, -0.45, -0.35], [0.5, 0.4, 0.55])
    return vertices + rng.uniform(-0.1, 0.1, vertices.shape), triangles, (3, 4, 5)


@pytest.mark.parametrize("dim", [2, 3])
def test_gradcheck_closed_form_float64(dim):
    """Backward and forward-mode derivatives against finite differences."""
    vertices, simplices, shape = generic_mesh(dim)
    v = torch.tensor(vertices, dtype=torch.float64, requires_grad=True)
    assert torch.autograd.gradcheck(lambda v: quor.torch.voxelize(v, simplices, shape), (v,),
                                    eps=1e-6, atol=1e-6, rtol=1e-4, check_forward_ad=True)


def test_forward_and_grad_match_the_numpy_api(dtype):
    vertices, simplices, shape = generic_mesh(2)
    v = torch.tensor(vertices.astype(dtype), requires_grad=True)
    grid = quor.torch.voxelize(v, torch.from_numpy(simplices.astype(np.int64)), shape)
    assert grid.dtype == v.dtype and tuple(grid.shape) == shape and grid.requires_grad
    np.testing.assert_array_equal(grid.detach().numpy(),
                                  quor.voxelize(vertices.astype(dtype), simplices, shape))
    weights = torch.linspace(-1, 2, grid.numel(), dtype=v.dtype).reshape(shape)
    (grid * weights).sum().backward()
    np.testing.assert_array_equal(
        v.grad.numpy(), quor.vjp(vertices.astype(dtype), simplices, shape, weights.numpy()))


@pytest.mark.parametrize("dim", [2, 3])
def test_monte_carlo_gradient_estimates_the_closed_form(dim):
    """The gradient through method "mc" is the Monte Carlo backward kernel: its
    mean over independent calls lies within 6 standard errors of the exact one
    along a fixed direction."""
    vertices, simplices, shape = generic_mesh(dim)
    shape = (8, 8) if dim == 2 else (6, 6, 6)  # square cells: same expectation as "cf"
    weights = torch.from_numpy(np.random.default_rng(5).normal(size=shape))
    direction = torch.from_numpy(np.random.default_rng(6).normal(size=vertices.shape))

    def directional(method, seed=None):
        v = torch.tensor(vertices, requires_grad=True)
        (quor.torch.voxelize(v, simplices, shape, method, seed=seed) * weights).sum().backward()
        return float((v.grad * direction).sum())

    exact = directional("cf")
    calls = 40
    estimates = np.array([directional("mc", seed) for seed in range(calls)])
    standard_error = estimates.std(ddof=1) / np.sqrt(calls)
    assert abs(estimates.mean() - exact) < 6 * standard_error + 1e-9 * abs(exact)


def test_training_loop_moves_a_polygon_onto_its_target():
    """Adam on the squared grid difference pulls a square onto a shifted copy."""
    shape = (24, 24)
    target_vertices, segments = quor.box([-0.1, -0.35], [0.55, 0.3])
    target = torch.from_numpy(quor.voxelize(target_vertices, segments, shape))
    start, _ = quor.box([-0.5, -0.55], [0.15, 0.1])
    vertices = torch.tensor(start, requires_grad=True)
    optimizer = torch.optim.Adam([vertices], lr=0.02)
    losses = []
    for _ in range(60):
        optimizer.zero_grad()
        loss = ((quor.torch.voxelize(vertices, segments, shape) - target) ** 2).mean()
        loss.backward()
        optimizer.step()
        losses.append(loss.item())
    assert losses[-1] < 0.05 * losses[0]
    moved = np.abs(vertices.detach().numpy() - target_vertices).max()
    assert moved < 0.5 * np.abs(start - target_vertices).max()


def test_rejected_tensors():
    vertices, segments = quor.box([-0.5, -0.5], [0.5, 0.5])
    with pytest.raises(ValueError, match="CPU"):
        quor.torch.voxelize(torch.empty(4, 2, dtype=torch.float64, device="meta"), segments, 4)
    with pytest.raises(TypeError, match="float32 or float64"):
        quor.torch.voxelize(torch.tensor(vertices, dtype=torch.float16), segments, 4)
    with pytest.raises(TypeError, match="torch.Tensor"):
        quor.torch.voxelize(vertices, segments, 4)
    with pytest.raises(ValueError, match=r"simplices must have shape \(m, 2\)"):
        quor.torch.voxelize(torch.tensor(vertices), segments[:, :1], 4)


def test_a_seed_fixes_the_monte_carlo_grid_and_gradient():
    """With a seed the grid and the gradient are those of quor.voxelize and
    quor.vjp with the same seed, on every call."""
    vertices, simplices, shape = generic_mesh(2)
    weights = np.random.default_rng(4).normal(size=shape)

    def run(seed):
        v = torch.tensor(vertices, requires_grad=True)
        grid = quor.torch.voxelize(v, simplices, shape, "mc", seed=seed)
        (grid * torch.from_numpy(weights)).sum().backward()
        return grid.detach().numpy(), v.grad.numpy()

    grid, grad = run(9)
    np.testing.assert_array_equal(grid, quor.voxelize(vertices, simplices, shape, "mc", seed=9))
    np.testing.assert_array_equal(grad, quor.vjp(vertices, simplices, shape, weights, "mc",
                                                 seed=9))
    for a, b in zip(run(9), (grid, grad)):
        np.testing.assert_array_equal(a, b)


def test_readme_training_example_pulls_every_square_onto_its_target():
    """The training example as the README shows it (the same file) converges
    for every square, by the figures it prints."""
    root = Path(__file__).resolve().parents[2]
    example = root / "examples" / "python" / "train_squares.py"
    readme = (root / "README.md").read_text()
    assert "```python\n" + example.read_text() + "```" in readme
    path = os.pathsep.join(os.path.abspath(p) for p in sys.path if p)
    result = subprocess.run([sys.executable, str(example)], capture_output=True, text=True,
                            env=dict(os.environ, PYTHONPATH=path), timeout=300)
    assert result.returncode == 0, result.stderr
    figures = re.findall(r"square (\d): loss (\S+), largest vertex error (\S+)", result.stdout)
    assert [int(k) for k, _, _ in figures] == [0, 1, 2, 3], result.stdout
    for _, loss, error in figures:
        assert float(loss) < 1e-5 and float(error) < 5e-3, result.stdout
