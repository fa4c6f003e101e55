"""quor.load_mesh, quor.normalize and quor.volume on meshes the tests write."""
import re
import sys

import numpy as np
import pytest

import quor
from reference import BOX_QUADS, box_mesh

# A box with corners (0, 0, 0) and (2, 3, 4): volume 24, faces as quads
# (counter-clockwise seen from outside) or triangles.
CORNERS, TRIANGLES = box_mesh([0, 0, 0], [2, 3, 4])
QUADS = BOX_QUADS


def write_obj(path):
    lines = ["# box", "o box"] + [f"v {x} {y} {z}" for x, y, z in CORNERS]
    lines += ["f " + " ".join(str(i + 1) for i in q) for q in QUADS]  # quads, 1-based
    path.write_text("\n".join(lines) + "\n")


def write_off(path):
    lines = ["OFF", f"{len(CORNERS)} {len(QUADS)} 0"] + [f"{x} {y} {z}" for x, y, z in CORNERS]
    lines += [f"4 {' '.join(map(str, q))}" for q in QUADS]
    path.write_text("\n".join(lines) + "\n")


def write_ply(path):
    header = ["ply", "format ascii 1.0", f"element vertex {len(CORNERS)}", "property float x",
              "property float y", "property float z", f"element face {len(TRIANGLES)}",
              "property list uchar int vertex_indices", "end_header"]
    lines = header + [f"{x} {y} {z}" for x, y, z in CORNERS]
    lines += [f"3 {a} {b} {c}" for a, b, c in TRIANGLES]
    path.write_text("\n".join(lines) + "\n")


def write_stl(path):
    # One facet per triangle with its own copies of the corners.
    lines = ["solid box"]
    for t in TRIANGLES:
        a, b, c = CORNERS[list(t)]
        n = np.cross(b - a, c - a)
        lines += [f"facet normal {n[0]} {n[1]} {n[2]}", "outer loop"]
        lines += [f"vertex {p[0]} {p[1]} {p[2]}" for p in (a, b, c)]
        lines += ["endloop", "endfacet"]
    path.write_text("\n".join(lines + ["endsolid box"]) + "\n")


@pytest.mark.parametrize("suffix,write", [(".obj", write_obj), (".off", write_off),
                                          (".ply", write_ply), (".stl", write_stl),
                                          (".STL", write_stl)])
def test_load_mesh_reads_each_format_with_its_orientation(tmp_path, suffix, write):
    pytest.importorskip("trimesh", reason="trimesh is not installed")
    path = tmp_path / ("box" + suffix)
    write(path)
    vertices, triangles = quor.load_mesh(path)
    assert vertices.dtype == np.float64 and vertices.shape == (8, 3)  # STL corners merged
    assert triangles.dtype == np.uint32 and triangles.shape == (12, 3)
    assert sorted(map(tuple, vertices)) == sorted(map(tuple, CORNERS))
    assert quor.volume(vertices, triangles) == pytest.approx(24.0, rel=1e-12)


def hexagonal_prism_off(bad_index=False):
    """OFF text of a prism over the unit hexagon, z in [0, 1], outward faces:
    hexagons, quads and triangles mixed, with comments and a face colour."""
    a = np.arange(6) * np.pi / 3
    points = [(np.cos(t), np.sin(t), z) for z in (0, 1) for t in a]
    lines = ["OFF", "# faces of three sizes", "12 9 0"]
    lines += [" ".join(f"{c:.17g}" for c in p) for p in points]
    lines += ["6 5 4 3 2 1 0", "6 6 7 8 9 10 11 0.1 0.2 0.3  # top, coloured"]
    lines += [f"4 {i} {i + 1} {i + 7} {i + 6}" for i in range(5)]
    lines += ["3 5 0 6", "3 5 6 " + ("12" if bad_index else "11")]
    return "\n".join(lines) + "\n"


def test_load_mesh_reads_off_polygons_of_several_sizes(tmp_path):
    """Faces of six corners among quads and triangles (which the mesh library
    alone fails to read) are split into fans, orientation kept."""
    pytest.importorskip("trimesh", reason="trimesh is not installed")
    path = tmp_path / "prism.off"
    path.write_text(hexagonal_prism_off())
    vertices, triangles = quor.load_mesh(path)
    assert vertices.shape == (12, 3) and triangles.shape == (20, 3)
    assert quor.volume(vertices, triangles) == pytest.approx(3 * np.sqrt(3) / 2, rel=1e-12)
    path.write_text(hexagonal_prism_off(bad_index=True))
    with pytest.raises(quor.MeshError, match="cannot be read as OFF"):
        quor.load_mesh(path)


def test_write_obj_round_trip(tmp_path):
    pytest.importorskip("trimesh", reason="trimesh is not installed")
    vertices, triangles = quor.torus(rings=12, sides=8)
    quor.write_obj(tmp_path / "torus.obj", vertices, triangles)
    loaded, loaded_triangles = quor.load_mesh(tmp_path / "torus.obj")
    np.testing.assert_array_equal(loaded, vertices)
    np.testing.assert_array_equal(loaded_triangles, triangles)


def test_load_mesh_errors(tmp_path, monkeypatch):
    pytest.importorskip("trimesh", reason="trimesh is not installed")
    with pytest.raises(FileNotFoundError, match="no mesh file"):
        quor.load_mesh(tmp_path / "missing.obj")
    (tmp_path / "mesh.xyz").write_text("0 0 0\n")
    with pytest.raises(ValueError, match="unsupported mesh file"):
        quor.load_mesh(tmp_path / "mesh.xyz")
    (tmp_path / "empty.obj").write_text("# nothing\n")
    with pytest.raises(ValueError, match="no triangles"):
        quor.load_mesh(tmp_path / "empty.obj")
    # Without trimesh the files that need it say what to install.
    monkeypatch.setitem(sys.modules, "trimesh", None)
    (tmp_path / "box.off").write_bytes(b"OFF BINARY\n" + bytes(12))
    with pytest.raises(ImportError, match="pip install"):
        quor.load_mesh(tmp_path / "box.off")


PLY_HEADER = ("ply\nformat ascii 1.0\nelement vertex 3\nproperty float x\nproperty float y\n"
              "property float z\nelement face 1\nproperty list uchar int vertex_indices\n"
              "end_header\n")


@pytest.mark.parametrize("name,content,reason", [
    ("index.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 9\n", "cannot be read as OBJ: IndexError"),
    ("negative.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 -9\n", "cannot be read as OBJ"),
    ("garbage.obj", "v 0 0 zz\nv 1 0 0\nv 0 1 0\nf 1 2 3\n", "cannot be read as OBJ"),
    ("index.off", "OFF\n3 1 0\n0 0 0\n1 0 0\n0 1 0\n3 0 1 7\n", "cannot be read as OFF"),
    ("truncated.off", "OFF\n3 1 0\n0 0 0\n1 0 0\n", "cannot be read as OFF"),
    ("binary.off", bytes(range(256)), "cannot be read as OFF"),
    ("index.ply", PLY_HEADER + "0 0 0\n1 0 0\n0 1 0\n3 0 1 5\n", "cannot be read as PLY"),
    ("truncated.ply", PLY_HEADER + "0 0 0\n1 0 0\n",
     "cannot be read as PLY: truncated: the header announces 3 vertex records"),
    ("truncated.ply", PLY_HEADER.replace("ascii", "binary_little_endian").encode() + bytes(20),
     "cannot be read as PLY"),
    ("truncated.stl", "solid x\nfacet normal 0 0 1\nouter loop\nvertex 0 0 0\nvertex 1 0\n",
     "cannot be read as STL: truncated or malformed: 0 complete facets and 2 vertex lines"),
    ("truncated.stl", bytes(80) + (10).to_bytes(4, "little") + bytes(60),
     "cannot be read as STL: truncated: the header announces 10 triangles; the file holds 1"),
    ("missing.obj", None, "no mesh file"),
    ("folder.obj", "folder", "no mesh file"),
    ("mesh.xyz", "0 0 0\n", "unsupported mesh file"),
])
def test_every_failure_of_load_mesh_is_one_line_naming_the_file(tmp_path, name, content, reason):
    """Corrupt, truncated, missing or unsupported files all raise quor.MeshError
    (a ValueError) whose message is one line: the file, then the reason."""
    pytest.importorskip("trimesh", reason="trimesh is not installed")
    path = tmp_path / name
    if content == "folder":
        path.mkdir()
    elif isinstance(content, bytes):
        path.write_bytes(content)
    elif content is not None:
        path.write_text(content)
    with pytest.raises(quor.MeshError) as info:
        quor.load_mesh(path)
    message = str(info.value)
    assert isinstance(info.value, ValueError)
    assert message.startswith(f"{path}: ") and "\n" not in message
    assert re.search(reason, message), message


def test_a_missing_reader_is_a_mesh_error_too(tmp_path, monkeypatch):
    """Only the variants quor does not read itself (here binary OFF) need trimesh."""
    path = tmp_path / "box.off"
    path.write_bytes(b"OFF BINARY\n" + bytes(12))
    monkeypatch.setitem(sys.modules, "trimesh", None)
    with pytest.raises(quor.MeshError) as info:
        quor.load_mesh(path)
    assert str(info.value).startswith(f"{path}: reading mesh files needs trimesh")
    assert isinstance(info.value, ImportError)  # as before, for callers that catch it


@pytest.mark.parametrize("points,margin", [
    (CORNERS * 10 - 7, 0.05),
    (np.array([[3.0, -2.0], [5.0, 8.0], [4.0, 1.0]]), 0.0),
    (np.array([[0.0, 0.0, 0.0], [1e-3, 2e-3, 0.5e-3]]), 0.2),
])
def test_normalize_fits_the_domain_keeping_the_aspect(points, margin, dtype):
    out = quor.normalize(points.astype(dtype), margin=margin)
    assert out.dtype == dtype and out.shape == points.shape
    lo, hi = out.min(axis=0).astype(float), out.max(axis=0).astype(float)
    atol = 1e-6 if np.dtype(dtype) == np.float32 else 1e-12
    np.testing.assert_allclose((lo + hi) / 2, 0, atol=atol)
    assert np.max(hi - lo) == pytest.approx(2 * (1 - margin), abs=atol)
    extent = points.max(axis=0) - points.min(axis=0)
    np.testing.assert_allclose((hi - lo) / np.max(hi - lo), extent / extent.max(), atol=atol * 10)


def test_normalize_rejects_what_cannot_be_fitted():
    with pytest.raises(ValueError, match="coincide"):
        quor.normalize(np.ones((3, 3)))
    with pytest.raises(ValueError, match="margin"):
        quor.normalize(CORNERS, margin=1.0)
    with pytest.raises(ValueError, match="empty"):
        quor.normalize(np.zeros((0, 3)))


@pytest.mark.parametrize("lo,hi", [
    ([-1e300] * 3, [1e300] * 3),            # 8e900 overflows: inf, never NaN
    ([-1e200] * 2, [1e200] * 2),
    ([1e104] * 3, [1.01e104] * 3),          # 1e306: finite, though its products overflow
    ([1e-300] * 3, [2e-300] * 3),           # 1e-900 underflows to 0
])
def test_volume_at_extreme_scales(lo, hi):
    vertices, simplices = quor.box(lo, hi)
    with np.errstate(over="ignore", under="ignore"):
        expected = float(np.prod(vertices.max(axis=0) - vertices.min(axis=0)))
    assert quor.volume(vertices, simplices) == pytest.approx(expected, rel=1e-6)
    assert quor.volume(vertices, simplices[:, ::-1]) == pytest.approx(-expected, rel=1e-6)


def test_built_in_shapes_are_closed_and_outward():
    """Their divergence-theorem volume is positive and close to the smooth
    shape's, and every edge is shared by exactly two faces in opposite order."""
    vertices, triangles = quor.torus(major=0.6, minor=0.25, rings=96, sides=48)
    assert quor.volume(vertices, triangles) == pytest.approx(2 * np.pi**2 * 0.6 * 0.25**2,
                                                             rel=5e-3)
    edges = np.concatenate([triangles[:, [0, 1]], triangles[:, [1, 2]], triangles[:, [2, 0]]])
    assert len({tuple(e) for e in edges}) == len(edges)
    assert {tuple(e) for e in edges} == {tuple(e) for e in edges[:, ::-1]}
    star, segments = quor.star(points=5, inner=0.3, outer=0.8)
    # A star polygon's area: n * r_inner * r_outer * sin(pi / n)
    assert quor.volume(star, segments) == pytest.approx(5 * 0.3 * 0.8 * np.sin(np.pi / 5))


# quor's own readers against trimesh, and the files only one of them reads.

def canonical(vertices, triangles):
    """The triangles as sorted coordinate triples, each turned to start at its
    smallest corner (so orientation counts but not the starting corner)."""
    corners = [tuple(map(tuple, vertices[t])) for t in np.asarray(triangles, np.int64)]
    turned = [min(c[k:] + c[:k] for k in range(3)) for c in corners]
    return sorted(turned)


@pytest.mark.parametrize("file_type", ["stl", "stl_ascii", "off", "obj", "ply", "ply_ascii"])
def test_readers_match_trimesh(tmp_path, file_type):
    """Every format, ASCII and binary, as trimesh writes it: the same merged
    vertices and oriented triangles as trimesh reads (its own processing)."""
    trimesh = pytest.importorskip("trimesh", reason="trimesh is not installed")
    vertices, triangles = quor.torus(rings=9, sides=5)
    vertices = vertices * [30.0, 20.0, 10.0] + [100.0, -5.0, 0.25]
    mesh = trimesh.Trimesh(vertices, triangles, process=False)
    suffix = "." + file_type.split("_")[0]
    path = tmp_path / ("torus" + suffix)
    if file_type == "ply_ascii":
        mesh.export(path, encoding="ascii")
    else:
        mesh.export(path, file_type=file_type)
    ours = quor.load_mesh(path)
    theirs = trimesh.load(path, force="mesh", process=True)
    assert ours[0].shape == theirs.vertices.shape == (45, 3)
    assert canonical(*ours) == canonical(theirs.vertices, theirs.faces)
    # Written as float32 or with few digits.
    assert quor.volume(*ours) == pytest.approx(quor.volume(vertices, triangles), rel=1e-6)


def binary_stl(corners, header=b"binary"):
    facets = [np.r_[np.zeros(3), corners[list(t)].ravel()] for t in TRIANGLES]
    body = b"".join(np.asarray(f, "<f4").tobytes() + bytes(2) for f in facets)
    return header.ljust(80, b" ") + len(facets).to_bytes(4, "little") + body


def binary_ply(corners, faces, order="<", list_type="u1"):
    fmt = {"<": "binary_little_endian", ">": "binary_big_endian"}[order]
    header = (f"ply\nformat {fmt} 1.0\ncomment made by hand\nelement vertex {len(corners)}\n"
              "property double x\nproperty double y\nproperty double z\n"
              "property uchar red\n"
              f"element face {len(faces)}\nproperty list {'uchar' if list_type == 'u1' else 'int'}"
              " int vertex_indices\nproperty float quality\nend_header\n").encode()
    rows = b"".join(np.asarray(c, order + "f8").tobytes() + b"\x07" for c in corners)
    for f in faces:
        rows += np.array([len(f)], order + list_type).tobytes()
        rows += np.asarray(f, order + "i4").tobytes() + np.array([0.5], order + "f4").tobytes()
    return header + rows


OBJ_TEXT = "\n".join(
    [f"v {x} {y} {z} 0.5 0.5 0.5" for x, y, z in CORNERS] + ["vt 0 0", "vn 0 0 1", "g sides"]
    # every corner form, and indices counting back from the last vertex
    + [f"f {a + 1}/1 {b + 1}/1/1 {c + 1}//1 {d - 8}" for a, b, c, d in QUADS]) + "\n"
OFF_TEXT = "\n".join(
    ["OFF 8 6 0"] + [f"{x} {y} {z}" for x, y, z in CORNERS]
    + [f"4 {' '.join(map(str, q))} 255 0 0" for q in QUADS]) + "\n"


@pytest.mark.parametrize("name,content", [
    ("latin1.off", OFF_TEXT.replace("OFF 8 6 0", "OFF\n# Ma\xeftre d'\u0153uvre, 12\xb0\n8 6 0")
     .encode("latin-1", errors="replace")),
    ("crlf.off", OFF_TEXT.replace("\n", "\r\n").encode()),
    ("bom.obj", b"\xef\xbb\xbf" + OBJ_TEXT.encode()),
    ("forms.obj", OBJ_TEXT.encode()),
    ("continued.obj", OBJ_TEXT.replace("f 1/1", "f \\\n1/1").encode()),
    ("solid_header.stl", binary_stl(CORNERS, header=b"solid but binary")),
    ("little.ply", binary_ply(CORNERS, QUADS)),
    ("big.ply", binary_ply(CORNERS, TRIANGLES, order=">", list_type="i4")),
    ("mixed.ply", binary_ply(CORNERS, [QUADS[0], *TRIANGLES[2:]])),
    ("latin1.ply", (PLY_HEADER.replace("ply\n", "ply\ncomment Ma\xeetre d'\xe9\n")
                    .replace("element vertex 3", "element vertex 8")
                    .replace("element face 1", "element face 6") + "\n".join(
                        [f"{x} {y} {z}" for x, y, z in CORNERS]
                        + [f"4 {' '.join(map(str, q))}" for q in QUADS]) + "\n")
     .encode("latin-1")),
])
def test_readers_take_what_files_hold(tmp_path, name, content):
    """Comments in any encoding, a byte-order mark, CR LF, every OBJ corner
    form, binary STL headers that start with "solid", PLY in either byte order
    with extra properties and mixed polygons: the box of volume 24."""
    path = tmp_path / name
    path.write_bytes(content)
    vertices, triangles = quor.load_mesh(path)
    assert vertices.shape == (8, 3) and triangles.shape == (12, 3)
    assert quor.volume(vertices, triangles) == pytest.approx(24.0, rel=1e-12)


NAN_OBJ = "v 0 0 0\nv nan 0 0\nv 0 1 0\nv 0 0 1\nf 1 2 3\nf 1 3 4\n"


@pytest.mark.parametrize("name,content,reason", [
    ("short.off", "OFF\n4 4 0\n0 0 0\n1 0 0\n0 1 0\n0 0 1\n3 0 1 2\n",
     "cannot be read as OFF: truncated: the header announces 4 faces; the file holds 1"),
    ("short_vertices.off", "OFF\n4 1 0\n0 0 0\n1 0 0\n",
     "the header announces 4 vertices; the file holds 2"),
    ("zero.obj", "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 0 1 2\n",
     r"cannot be read as OBJ: line 4: face index 0 \(OBJ counts vertices from 1\)"),
    ("nan.obj", NAN_OBJ, r"vertex 1 \(counted from 0\) is not finite: \(nan, 0, 0\)"),
    ("inf.off", "OFF\n3 1 0\n0 0 0\n1 0 0\n0 1e999 0\n3 0 1 2\n",
     r"vertex 2 \(counted from 0\) is not finite: \(0, inf, 0\)"),
    ("nan.stl", binary_stl(np.where(np.arange(8)[:, None] == 7, np.nan, CORNERS)),
     r"vertex \d+ \(counted from 0\) is not finite: \(nan, nan, nan\)"),
    ("short.ply", binary_ply(CORNERS, QUADS)[:-30],
     "cannot be read as PLY: truncated: the header announces 6 face records"),
    ("letters.off", "OFF\n3 1 0\n0 0 0\n1 0 0\n0 one 0\n3 0 1 2\n", "'one' is not a number"),
])
def test_broken_files_are_refused_naming_what_is_wrong(tmp_path, name, content, reason):
    path = tmp_path / name
    path.write_bytes(content if isinstance(content, bytes) else content.encode())
    with pytest.raises(quor.MeshError) as info:
        quor.load_mesh(path)
    message = str(info.value)
    assert message.startswith(f"{path}: ") and "\n" not in message
    assert re.search(reason, message), message


@pytest.mark.parametrize("suffix,write,binary", [
    (".obj", write_obj, False), (".off", write_off, False), (".ply", write_ply, False),
    (".stl", write_stl, False), (".ply", None, True), (".stl", None, True)])
def test_a_cut_file_is_refused_or_read_whole(tmp_path, suffix, write, binary):
    """The file cut after every byte: a MeshError, or a mesh with valid indices
    where the cut cannot show (in the last line of a text file, or anywhere in
    an OBJ file, which announces no counts); never another exception."""
    path = tmp_path / ("box" + suffix)
    if binary:
        path.write_bytes(binary_stl(CORNERS) if suffix == ".stl" else binary_ply(CORNERS, QUADS))
    else:
        write(path)
    data = path.read_bytes()
    read = 0
    for end in range(len(data)):
        path.write_bytes(data[:end])
        try:
            vertices, triangles = quor.load_mesh(path)
        except quor.MeshError:
            continue
        last_line = not binary and data.count(b"\n", 0, end) >= data.rstrip().count(b"\n")
        assert suffix == ".obj" or last_line, end
        assert triangles.max() < len(vertices)
        read += 1
    assert read < len(data) // 4
