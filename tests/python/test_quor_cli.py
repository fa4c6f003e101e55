"""The `quor` command, run as `python -m quor` in a temporary folder."""
import json
import os
import re
import subprocess
import sys
import warnings

import numpy as np
import pytest

import quor
from broken_meshes import BOX, box_at, flipped, moebius, nested, two, with_extras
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
    # stderr is no terminal here: a plain line per file, no bar redrawn in place.
    assert captured.err.count("] voxelizing\n") == 3 and "[3/3]" in captured.err
    assert "\r" not in captured.err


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


# Broken meshes through the command line: the warnings it prints (first words),
# its exit status, and whether --fix gives the grid of the clean mesh. The
# exact method sums prisms along x, so the faces turned over or repeated here
# face along x, where the fault shows in the grid.
BOX_X_FIRST = (BOX[0], np.roll(BOX[1], -8, axis=0))  # the faces facing -x first
HOLLOW_BOX = [quor.box([-0.8] * 3, [0.8] * 3), quor.box([-0.3] * 3, [0.3] * 3)]
OPEN_BOX = (BOX[0], BOX[1][[0, 1, 4, 5, 6, 7, 8, 9, 10, 11]])  # two faces missing
# --fix turns faces and drops copies; it fills no hole, and says so.
OPEN_TEXT = ("open mesh: the exact method needs a closed surface; use --method mc (--fix does "
             "not fill holes)")
CLI_CASES = {
    "clean": (BOX, [], [], 0, True),
    "open box": (OPEN_BOX, [], [OPEN_TEXT], 3, False),
    "open box, Monte Carlo": (OPEN_BOX, ["--method", "mc", "--samples", "1"], [], 0, False),
    "one flipped face": ((BOX[0], flipped(BOX[1], 10)), [],
                         ["inconsistent orientation: 3 edges join faces"], 3, True),
    "all flipped": ((BOX[0], flipped(BOX[1])), [],
                    ["inside-out mesh: the faces point inward"], 3, True),
    "opposite components": (two(box_at(-0.8), (box_at(0.2)[0], flipped(box_at(0.2)[1]))), [],
                            ["inside-out mesh: 1 of 2 components"], 3, True),
    "duplicate and zero-area": (with_extras(BOX_X_FIRST), [], ["2 duplicated faces"], 3, True),
    "cavity facing outward": (nested(HOLLOW_BOX, turned=[1]), [],
                              ["inside-out mesh: 1 of 2 components (the wall of a cavity)"], 3,
                              True),
    "Moebius strip": (moebius(), [], [OPEN_TEXT, "non-orientable surface: 1 component (like a "
                                      "Moebius strip) has no consistent orientation, which "
                                      "--fix cannot give; use --method mc"], 3, False),
    "half outside": ((BOX[0] + [0.8, 0, 0], BOX[1]), ["--no-normalize"],
                     ["the mesh reaches beyond [-1, 1)^3; what lies outside is cut off: the "
                      "grid holds only the part inside (drop --no-normalize to fit it in)"], 3,
                     False),
}
CLEAN = {"opposite components": two(box_at(-0.8), box_at(0.2)),
         "cavity facing outward": nested(HOLLOW_BOX),
         "duplicate and zero-area": (with_extras(BOX_X_FIRST)[0], BOX_X_FIRST[1])}


def voxelize_cli(tmp_path, mesh, name, *args):
    """Writes `mesh` as name.obj, runs `quor voxelize` on it into name.npy;
    returns (status, printed text, grid)."""
    quor.write_obj(tmp_path / f"{name}.obj", *mesh)
    status = main(["voxelize", str(tmp_path / f"{name}.obj"), "-r", "8", "-o",
                   str(tmp_path / f"{name}.npy"), *args])
    return status, np.load(tmp_path / f"{name}.npy")


@pytest.mark.parametrize("front_end,want", [
    ("quor.voxelize", "open mesh: the exact method needs a closed surface; use method='mc' "
                      "(quor.orient does not fill holes)"),
    ("quor voxelize", OPEN_TEXT),
])
def test_the_open_mesh_remedy_offers_only_what_the_front_end_does(tmp_path, capsys, front_end,
                                                                   want):
    """Each front end words the open-mesh remedy in its own options, in full,
    and what the remedy says holds: the repair it names leaves the hole (the
    warning stays) and the method it offers warns of nothing."""
    pytest.importorskip("trimesh", reason="trimesh is not installed")
    if front_end == "quor.voxelize":
        for vertices, triangles in (OPEN_BOX, quor.orient(*OPEN_BOX)):
            with pytest.warns(quor.QuorMeshWarning) as record:
                quor.voxelize(vertices, triangles, 8, check=True)
            assert [str(w.message) for w in record] == [want]
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            quor.voxelize(*OPEN_BOX, 8, "mc", check=True, seed=1, samples_per_voxel=1)
        assert quor.inspect_mesh(*OPEN_BOX).problems() == [want]
        return
    for name, args, printed in (("plain", [], [want]), ("fixed", ["--fix"], [want]),
                                ("mc", ["--method", "mc", "--samples", "1"], [])):
        status, _ = voxelize_cli(tmp_path, OPEN_BOX, name, *args)
        out = capsys.readouterr().out
        assert [line for line in out.splitlines() if ": warning: " in line] == [
            f"{tmp_path / name}.obj: warning: {line}" for line in printed], out
        assert status == (3 if printed else 0)
    assert quor.inspect_mesh(*OPEN_BOX).problems(cli=True) == [want]


@pytest.mark.parametrize("case", CLI_CASES)
def test_broken_meshes_warn_with_their_remedy_and_fix(tmp_path, capsys, case):
    pytest.importorskip("trimesh", reason="trimesh is not installed")
    mesh, args, warnings, want_status, fixable = CLI_CASES[case]
    status, grid = voxelize_cli(tmp_path, mesh, "mesh", *args)
    out = capsys.readouterr().out
    printed = [line.split(": warning: ", 1)[1] for line in out.splitlines()
               if ": warning: " in line]
    assert len(printed) == len(warnings), out
    for line, start in zip(printed, warnings):
        assert line.startswith(start)
    assert status == want_status
    # The mesh's volume is only called exact for closed, consistently oriented
    # meshes without copies, inside the grid (inside out is still exact).
    exact = "exact mesh volume:" in out
    assert exact == (case in ("clean", "all flipped", "opposite components",
                              "cavity facing outward")), out
    if not exact:
        assert re.search(r"mesh volume: +[-0-9.]+ \(not exact: ", out)

    status, fixed = voxelize_cli(tmp_path, mesh, "fixed", "--fix", *args)
    out = capsys.readouterr().out
    assert "holes are not filled" in out
    if fixable:
        _, clean = voxelize_cli(tmp_path, CLEAN.get(case, BOX), "clean", *args)
        np.testing.assert_allclose(fixed, clean, atol=1e-12)
        assert status == 0 and ": warning: " not in out
        if case != "clean":
            assert np.abs(grid - clean).max() > 0.1  # the fault showed before the fix
    else:
        assert status == want_status and len(re.findall(": warning: ", out)) == len(warnings)


def test_no_check_skips_the_diagnostics(tmp_path, capsys):
    pytest.importorskip("trimesh", reason="trimesh is not installed")
    status, _ = voxelize_cli(tmp_path, (BOX[0], flipped(BOX[1])), "mesh", "--no-check")
    out = capsys.readouterr().out
    assert status == 0 and "warning" not in out and "mesh not checked" in out


def write_box(path, lo=(0, 0, 0), hi=(1, 2, 3)):
    path.parent.mkdir(parents=True, exist_ok=True)
    quor.write_obj(path, *quor.box(lo, hi))


# Inputs, arguments, the files that must exist afterwards, a text the output
# must hold, and the exit status.
NAMING_CASES = {
    "same stem in two folders": (
        ["meshes/logo.obj", "other/logo.obj"], ["-o", "grids/"],
        ["grids/meshes/logo.npy", "grids/other/logo.npy"],
        "their outputs keep the folders they come from", 0),
    "same file twice": (
        ["logo.obj", "logo.obj"], ["-o", "grids"], ["grids/logo.npy", "grids/logo-2.npy"],
        "it is written as logo-2", 0),
    "npz file": (["logo.obj"], ["-o", "a.npz"], ["a.npz"], "grid written to a.npz\n", 0),
    "npz folder": (["a/logo.obj", "b/part.obj"], ["-o", "out", "--format", "npz"],
                   ["out/logo.npz", "out/part.npz"], "grid written to out/part.npz", 0),
    "new folders for grids and previews": (
        ["a.obj", "b.obj"], ["-o", "grids/", "--preview", "previews/"],
        ["grids/a.npy", "grids/b.npy", "previews/a.png", "previews/b.png"],
        "preview picture: previews/b.png", 0),
    "preview in a new folder": (["a.obj"], ["--preview", "new/x.png"], ["a.npy", "new/x.png"],
                                "preview picture: new/x.png", 0),
    "a name without extension is a folder": (["a.obj"], ["-o", "out"], ["out/a.npy"],
                                             "grid written to out/a.npy", 0),
}


@pytest.mark.parametrize("case", NAMING_CASES)
def test_output_names(tmp_path, monkeypatch, capsys, case):
    pytest.importorskip("trimesh", reason="trimesh is not installed")
    inputs, args, files, text, want_status = NAMING_CASES[case]
    if any(a == "--preview" for a in args):
        pytest.importorskip("matplotlib", reason="matplotlib is not installed")
    monkeypatch.chdir(tmp_path)
    for k, name in enumerate(sorted(set(inputs))):
        write_box(tmp_path / name, hi=(1 + k, 2, 3))
    status = main(["voxelize", *inputs, "-r", "4", *args])
    out = capsys.readouterr().out
    assert status == want_status
    assert text in out
    written = sorted(str(p.relative_to(tmp_path)) for p in tmp_path.rglob("*")
                     if p.is_file() and p.suffix != ".obj")
    assert written == sorted(files)
    for name in files:
        assert f"written to {name}" in out or f"picture: {name}" in out


@pytest.mark.parametrize("args,message", [
    (["-o", "a.txt"], "unsupported extension '.txt'; use .npy, .npz or .zarr, or a folder"),
    (["--preview", "a.jpg"], "unsupported extension '.jpg'; use .png"),
    (["--preview", "afile/x.png"], "cannot create the output folder afile: afile is a file"),
    (["-o", "afile/sub/"], "cannot create the output folder afile/sub: afile is a file"),
    (["b.obj", "-o", "g.npz"], "with several meshes, -o/--output must be a folder"),
    (["--format", "npz", "-o", "g.npy"], "--format npz does not match"),
    (["-r", "8,4"], "--resolution"),
    (["-r", "8,0,4"], "--resolution"),
    (["--binary=nan"], "--binary"),
    (["--method", "mc", "--filter-radius", "0"], "filter_radius"),
    (["--method", "mc", "--winding-tolerance", "-1"], "winding_tolerance"),
    (["--margin", "1"], "--margin must be in [0, 1)"),
    (["--pitch", "1", "-r", "8"], "--pitch sets the cell size; -r/--resolution cannot be given"),
    (["--pitch", "0"], "expected a positive cell size"),
    (["--bounds", "0,0,0,1,1"], "expected six numbers X0,Y0,Z0,X1,Y1,Z1"),
    (["--bounds", "0,0,1,1"], "--bounds has four numbers (a 2D box); mesh files are 3D"),
    (["--bounds", "1,0,0,0,1,1"], "X0 < X1"),
    (["--bounds", "0,0,0,1,1,inf"], "finite numbers"),
    (["--bounds", "0,0,0,1,1,1", "--margin", "0.1"], "--margin does not apply with --bounds"),
    (["--pitch", "0.1", "-o", "grids.zarr"], "not available with a .zarr store"),
])
def test_refused_before_any_work(tmp_path, monkeypatch, capsys, args, message):
    """Nothing is read or written: the meshes do not even exist."""
    monkeypatch.chdir(tmp_path)
    (tmp_path / "afile").write_text("in the way")
    try:
        status = main(["voxelize", "a.obj", *args])
    except SystemExit as e:  # argparse's own errors
        status = e.code
    captured = capsys.readouterr()
    assert status == 2
    assert message in captured.err
    assert "cannot read" not in captured.out + captured.err
    assert sorted(p.name for p in tmp_path.iterdir()) == ["afile"]


def test_existing_outputs_are_kept_without_overwrite(tmp_path, monkeypatch, capsys):
    pytest.importorskip("trimesh", reason="trimesh is not installed")
    monkeypatch.chdir(tmp_path)
    write_box(tmp_path / "a.obj")
    write_box(tmp_path / "b.obj")
    (tmp_path / "grids").mkdir()
    (tmp_path / "grids" / "a.npy").write_text("earlier work")
    status = main(["voxelize", "a.obj", "b.obj", "-r", "4", "-o", "grids"])
    out = capsys.readouterr().out
    assert status == 1
    assert "a.obj: skipped: grids/a.npy exists; not overwritten (use --overwrite)" in out
    assert (tmp_path / "grids" / "a.npy").read_text() == "earlier work"
    assert np.load(tmp_path / "grids" / "b.npy").shape == (4, 4, 4)
    status = main(["voxelize", "a.obj", "b.obj", "-r", "4", "-o", "grids", "--overwrite"])
    assert status == 0
    assert np.load(tmp_path / "grids" / "a.npy").shape == (4, 4, 4)
    assert [p.name for p in (tmp_path / "grids").iterdir() if p.name.startswith(".")] == []


@pytest.mark.parametrize("appears,links", [("a.npy", True), ("a.npy", False), ("a.png", True)])
def test_an_output_that_appears_during_the_run_is_kept_and_reported(tmp_path, monkeypatch, capsys,
                                                                      appears, links):
    """A file written into the output place while the mesh is voxelized is not
    replaced, with or without hard links on the file system, and the run fails
    naming it."""
    pytest.importorskip("trimesh", reason="trimesh is not installed")
    if appears.endswith(".png"):
        pytest.importorskip("matplotlib", reason="matplotlib is not installed")
    import errno
    import quor._pipeline as pipeline  # the voxelization of every per-file output
    monkeypatch.chdir(tmp_path)
    write_box(tmp_path / "a.obj")
    real_voxelize = pipeline.voxelize

    def voxelize_while_another_writes(*args, **kwargs):
        (tmp_path / appears).write_text("written meanwhile")
        return real_voxelize(*args, **kwargs)

    monkeypatch.setattr(pipeline, "voxelize", voxelize_while_another_writes)
    if not links:
        def no_links(*args):
            raise OSError(errno.EPERM, "Operation not permitted")
        monkeypatch.setattr(os, "link", no_links)
    status = main(["voxelize", "a.obj", "-r", "4", "-o", "a.npy", "--preview", "a.png"])
    out = capsys.readouterr().out
    assert status == 1
    assert f"a.obj: failed: {appears} appeared during the run; not overwritten " \
           "(use --overwrite)" in out
    assert (tmp_path / appears).read_text() == "written meanwhile"
    assert sorted(p.name for p in tmp_path.iterdir() if p.name.startswith(".")) == []


@pytest.mark.skipif(os.name != "posix", reason="file modes and the umask are POSIX")
@pytest.mark.parametrize("umask,existing,expected", [
    (0o022, None, 0o644),
    (0o077, None, 0o600),
    (0o002, None, 0o664),
    (0o077, 0o644, 0o644),  # --overwrite keeps the replaced file's mode
    (0o022, 0o600, 0o600),
], ids=lambda m: "new" if m is None else f"{m:03o}")
def test_written_files_get_the_mode_open_would_give(tmp_path, monkeypatch, capsys, umask,
                                                    existing, expected):
    pytest.importorskip("trimesh", reason="trimesh is not installed")
    monkeypatch.chdir(tmp_path)
    write_box(tmp_path / "a.obj")
    args = ["voxelize", "a.obj", "-r", "4", "-o", "a.npy"]
    if existing is not None:
        (tmp_path / "a.npy").write_text("earlier work")
        os.chmod(tmp_path / "a.npy", existing)
        args.append("--overwrite")
    previous = os.umask(umask)
    try:
        status = main(args)
    finally:
        os.umask(previous)
    assert status == 0, capsys.readouterr().out
    assert np.load(tmp_path / "a.npy").shape == (4, 4, 4)
    assert os.stat(tmp_path / "a.npy").st_mode & 0o777 == expected


def test_failing_files_get_one_line_each_and_never_stop_the_others(tmp_path):
    pytest.importorskip("trimesh", reason="trimesh is not installed")
    write_box(tmp_path / "good.obj")
    (tmp_path / "bad_index.obj").write_text("v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 9\n")
    (tmp_path / "garbage.stl").write_bytes(bytes(range(256)) * 3)
    (tmp_path / "flat.obj").write_text("v 0 0 0\nv 0 0 0\nv 0 0 0\nf 1 2 3\n")
    (tmp_path / "notes.txt").write_text("not a mesh")
    names = ["bad_index.obj", "garbage.stl", "missing.obj", "good.obj", "flat.obj", "notes.txt"]
    result = run("voxelize", *names, "-r", 4, "-o", "grids", cwd=tmp_path)
    assert result.returncode == 1
    assert "Traceback" not in result.stdout + result.stderr
    lines = result.stdout.splitlines()
    for name in names:
        if name != "good.obj":
            failures = [line for line in lines if line.startswith(f"{name}: ")]
            assert len(failures) == 1, lines
            assert re.match(rf"{re.escape(name)}: (cannot read|failed): \S", failures[0])
    assert sorted(p.name for p in (tmp_path / "grids").iterdir()) == ["good.npy"]


def test_npz_holds_the_way_back_to_the_mesh_units(tmp_path, monkeypatch, capsys):
    pytest.importorskip("trimesh", reason="trimesh is not installed")
    monkeypatch.chdir(tmp_path)
    vertices, triangles = quor.box([100, -7, 20], [106, -4, 22])
    quor.write_obj(tmp_path / "part.obj", vertices, triangles)
    assert main(["voxelize", "part.obj", "-r", "12,10,8", "-o", "part.npz"]) == 0
    saved = np.load(tmp_path / "part.npz")
    assert sorted(saved.files) == ["bounds", "occupancy", "offset", "options", "pitch", "scale"]
    grid, bounds = saved["occupancy"], saved["bounds"]
    assert grid.shape == (12, 10, 8) and grid.dtype == np.float64 and bounds.shape == (2, 3)
    options = json.loads(str(saved["options"]))
    assert options["resolution"] == [12, 10, 8] and options["method"] == "cf"
    # The normalized mesh is the original through the stored transform ...
    normalized = (vertices - saved["offset"]) / saved["scale"]
    assert np.abs(normalized).max() == pytest.approx(0.95)
    # ... and the grid is that of the original over the stored bounds.
    np.testing.assert_allclose(
        quor.voxelize(vertices, triangles, grid.shape, bounds=tuple(bounds)), grid, atol=1e-12)
    centers = quor.cell_centers(grid.shape, tuple(bounds))
    full = grid > 1 - 1e-9
    assert full.any()
    assert np.all((centers[full] > [100, -7, 20]) & (centers[full] < [106, -4, 22]))


@pytest.mark.parametrize("args,level", [
    (["--binary", "part.obj"], 0.5),   # a mesh right after --binary is a mesh
    (["part.obj", "--binary"], 0.5),
    (["part.obj", "--binary", "0.9"], 0.9),
])
def test_binary_grids(tmp_path, monkeypatch, capsys, args, level):
    pytest.importorskip("trimesh", reason="trimesh is not installed")
    monkeypatch.chdir(tmp_path)
    vertices, triangles = quor.box([0, 0, 0], [1.3, 1, 0.7])
    quor.write_obj(tmp_path / "part.obj", vertices, triangles)
    assert main(["voxelize", "part.obj", "-r", "16", "-o", "float.npy"]) == 0
    assert main(["voxelize", *args, "-r", "16", "-o", "binary.npy"]) == 0
    assert f"as uint8 (occupancy >= {level:g})" in capsys.readouterr().out
    fractions, binary = np.load(tmp_path / "float.npy"), np.load(tmp_path / "binary.npy")
    assert binary.dtype == np.uint8
    assert 0 < binary.sum() < binary.size
    np.testing.assert_array_equal(binary, fractions >= level)
    assert (tmp_path / "binary.npy").stat().st_size * 4 < (tmp_path / "float.npy").stat().st_size


# A part in millimetres, longer along x than y and z: grids in its own units.
PART = quor.box([0, 0, 0], [100, 50, 20])
UNIT_CASES = {
    # --pitch: the box and the margin (0.05 of the fitted half-width: 100 / 38
    # on every side), rounded out to whole cells about the centre.
    "pitch": (["--pitch", "0.5"], (51, 111, 211), None),
    # A whole number of cells gets one more, half on each side: the grid's box
    # is half-open, and the part reaches its top.
    "pitch, no margin": (["--pitch", "2", "--margin", "0"], (11, 26, 51),
                         ([-1, -1, -1], [101, 51, 21])),
    # --bounds: -r N (default 128) along the longest side, cubic cells.
    "bounds": (["--bounds", "-10,-10,-10,110,60,30"], (43, 75, 128), None),
    "bounds, -r N": (["--bounds", "-5,-5,-5,115,55,25", "-r", "40"], (10, 20, 40),
                     ([-5, -5, -5], [115, 55, 25])),
    "bounds, -r NZ,NY,NX": (["--bounds", "-5,-5,-5,105,55,25", "-r", "16,32,64"], (16, 32, 64),
                            ([-5, -5, -5], [105, 55, 25])),
    "bounds, pitch": (["--bounds", "-2,-2,-2,102,52,22", "--pitch", "4"], (6, 14, 26),
                      ([-2, -3, -2], [102, 53, 22])),
    "bounds, float32": (["--bounds", "-5,-5,-5,115,55,25", "-r", "40", "--dtype", "float32"],
                        (10, 20, 40), ([-5, -5, -5], [115, 55, 25])),
}


@pytest.mark.parametrize("case", UNIT_CASES, ids=list(UNIT_CASES))
def test_grids_in_the_mesh_units(tmp_path, monkeypatch, capsys, case):
    """--pitch and --bounds: the grid's shape, its box and cell edges in the
    .npz, the grid of the part over that box, and the volume in millimetres."""
    args, shape, box = UNIT_CASES[case]
    monkeypatch.chdir(tmp_path)
    quor.write_obj(tmp_path / "part.obj", *PART)
    assert main(["voxelize", "part.obj", "-o", "part.npz", *args]) == 0
    out = capsys.readouterr().out
    saved = np.load(tmp_path / "part.npz")
    grid, bounds, pitch = saved["occupancy"], saved["bounds"], saved["pitch"]
    assert grid.shape == shape
    if box is not None:
        np.testing.assert_allclose(bounds, box, rtol=1e-12, atol=1e-12)
    np.testing.assert_allclose(pitch, (bounds[1] - bounds[0]) / shape[::-1], rtol=1e-12)
    if "-r" not in args or "," not in args[args.index("-r") + 1]:
        assert np.ptp(pitch) < 1e-12 * pitch[0]  # cubic cells
    # The box holds the part (centred when quor chose the box).
    assert np.all(bounds[0] <= [0, 0, 0]) and np.all(bounds[1] >= [100, 50, 20])
    if box is None:
        np.testing.assert_allclose(bounds.mean(axis=0), [50, 25, 10], atol=1e-9)
    # The transform maps the grid's domain onto the box.
    np.testing.assert_allclose(saved["offset"] + np.array([[-1], [1]]) * saved["scale"], bounds)
    dtype = np.float32 if "float32" in args else np.float64
    np.testing.assert_allclose(grid, quor.voxelize(PART[0].astype(dtype), PART[1], shape,
                                                   bounds=tuple(bounds)), atol=1e-5)
    from_grid, exact = printed_volumes(out)
    assert exact == pytest.approx(100 * 50 * 20, rel=1e-12)
    assert from_grid == pytest.approx(exact, rel=1e-5 if dtype == np.float32 else 1e-12)
    assert grid.sum(dtype=np.float64) * np.prod(pitch) == pytest.approx(from_grid, rel=1e-9)
    assert "grid box (mesh units): x [" in out
    options = json.loads(str(saved["options"]))
    assert options["resolution"] == list(shape) and options["normalized"] is False


def test_fitted_grids_report_the_mesh_units_too(tmp_path, monkeypatch, capsys):
    """Without --pitch or --bounds the mesh is fitted as before; the summary
    and the .npz still give its box, cells and volume in the mesh's units."""
    monkeypatch.chdir(tmp_path)
    quor.write_obj(tmp_path / "part.obj", *PART)
    assert main(["voxelize", "part.obj", "-o", "part.npz", "-r", "20"]) == 0
    out = capsys.readouterr().out
    saved = np.load(tmp_path / "part.npz")
    half = 50 / 0.95
    np.testing.assert_allclose(saved["bounds"], [[50 - half, 25 - half, 10 - half],
                                                 [50 + half, 25 + half, 10 + half]])
    np.testing.assert_allclose(saved["pitch"], 2 * half / 20)
    assert re.search(r"in the mesh's units: +100000 from the grid, 100000 from the mesh", out)
    assert f"cells {2 * half / 20:.6g} x" in out
