"""The `quor` command, run as `python -m quor` in a temporary folder."""
import os
import re
import subprocess
import sys

import numpy as np
import pytest

import quor
from quor.cli import main

PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


def run(*args, cwd):
    # The child finds quor and quor_ext where this process does, from any folder.
    path = os.pathsep.join(os.path.abspath(p) for p in sys.path if p)
    return subprocess.run([sys.executable, "-m", "quor", *map(str, args)], cwd=cwd,
                          env=dict(os.environ, PYTHONPATH=path), capture_output=True, text=True,
                          timeout=300)


def printed_volumes(text):
    grid = float(re.search(r"volume from the grid: +([-0-9.e]+)", text).group(1))
    exact = float(re.search(r"exact mesh volume: +([-0-9.e]+)", text).group(1))
    return grid, exact


def assert_picture(path):
    assert path.read_bytes()[:8] == PNG_SIGNATURE
    plt = pytest.importorskip("matplotlib.pyplot", reason="matplotlib is not installed")
    image = plt.imread(path)
    assert image.ndim == 3 and image.shape[0] > 100 and image.shape[1] > 100
    assert image[..., :3].std() > 0.05  # not a blank canvas


def test_demo_end_to_end(tmp_path):
    pytest.importorskip("matplotlib", reason="matplotlib is not installed")
    result = run("demo", "--resolution", 40, cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    out = tmp_path / "quor-demo"
    grid = np.load(out / "torus.npy")
    assert grid.shape == (40, 40, 40) and grid.dtype == np.float64
    assert (out / "torus.obj").stat().st_size > 0
    assert_picture(out / "torus.png")
    from_grid, exact = printed_volumes(result.stdout)
    assert from_grid == pytest.approx(exact, rel=0.01)
    vertices, triangles = quor.torus()
    assert exact == pytest.approx(quor.volume(vertices, triangles), rel=1e-9)
    assert grid.sum() * (2 / 40) ** 3 == pytest.approx(from_grid, rel=1e-9)
    assert re.search(r"voxelized in [0-9.]+ s", result.stdout)


def test_voxelize_a_mesh_file_end_to_end(tmp_path):
    """A box far from the domain, in mesh units: fitted into [-1, 1]^3 first."""
    pytest.importorskip("trimesh", reason="trimesh is not installed")
    pytest.importorskip("matplotlib", reason="matplotlib is not installed")
    vertices, triangles = quor.box([10, 20, 30], [16, 23, 34])
    quor.write_obj(tmp_path / "part.obj", vertices, triangles)
    result = run("voxelize", "part.obj", "--resolution", 24, "--method", "cf", "-o", "grid.npy",
                 "--preview", "grid.png", cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    grid = np.load(tmp_path / "grid.npy")
    assert grid.shape == (24, 24, 24)
    assert_picture(tmp_path / "grid.png")
    from_grid, exact = printed_volumes(result.stdout)
    # Longest side 6 becomes 2 * (1 - 0.05): the volume scales by (1.9 / 6)^3.
    assert exact == pytest.approx(72 * (1.9 / 6) ** 3, rel=1e-9)  # printed to 10 decimals
    assert from_grid == pytest.approx(exact, rel=0.01)
    # x-last order: the box is longest along x (the last axis), shortest along y.
    extent = [(np.abs(grid.sum(axis=tuple(a for a in range(3) if a != k))) > 1e-9).sum()
              for k in range(3)]
    assert extent[2] > extent[0] > extent[1]


def test_voxelize_several_files_into_a_folder(tmp_path, capsys):
    pytest.importorskip("trimesh", reason="trimesh is not installed")
    names = []
    for k in range(3):
        vertices, triangles = quor.box([0, 0, 0], [1 + k, 1, 1])
        names.append(str(tmp_path / f"bar{k}.obj"))
        quor.write_obj(names[-1], vertices, triangles)
    status = main(["voxelize", *names, "-r", "8", "-o", str(tmp_path / "grids"),
                   "--dtype", "float32"])
    assert status == 0
    captured = capsys.readouterr()
    for k in range(3):
        grid = np.load(tmp_path / "grids" / f"bar{k}.npy")
        assert grid.shape == (8, 8, 8) and grid.dtype == np.float32
    assert captured.out.count("volume from the grid") == 3
    assert "3/3" in captured.err  # the progress bar reached the end


@pytest.mark.parametrize("args,status,message", [
    (["voxelize", "missing.obj", "-o", "g.npy"], 1, "cannot read"),
    (["voxelize", "a.obj", "b.obj", "-o", "g.npy"], 2, "must be a folder"),
    (["voxelize", "a.obj", "--resolution", "0"], 2, "--resolution"),
    (["voxelize", "a.obj", "--method", "exact"], 2, "invalid choice"),
    (["demo", "--filter-radius", "-1", "--method", "mc", "-r", "4"], 2, "filter_radius"),
])
def test_command_line_errors(tmp_path, monkeypatch, capsys, args, status, message):
    pytest.importorskip("trimesh", reason="trimesh is not installed")
    monkeypatch.chdir(tmp_path)
    try:
        got = main(args)
    except SystemExit as e:  # argparse's own errors
        got = e.code
    assert got == status
    captured = capsys.readouterr()
    assert message in captured.out + captured.err
