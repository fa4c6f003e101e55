"""quor's own readers of the common mesh files: binary and ASCII STL, ASCII
OFF, OBJ and PLY, in NumPy alone.

They read the files as bytes, so a comment in any encoding (or a UTF-8
byte-order mark) is no obstacle, and they do not import a mesh library, which
takes longer than voxelizing a mesh of a hundred thousand triangles. Each
returns the file's vertices (n by 3 float64, as stored) and its faces split
into triangles (m by 3 int64, fans over polygons, corners in the stored order);
merging vertices and every other check is load_mesh's business.

A malformed file raises Malformed (or IndexError for a face corner outside the
vertices); a variant these readers leave to trimesh (binary OFF, PLY
elements other than faces with lists) raises Unsupported.
"""
from __future__ import annotations

import operator
import re
from typing import Callable, Dict, List, Sequence, Tuple, Union

import numpy as np

Mesh = Tuple[np.ndarray, np.ndarray]


class Malformed(ValueError):
    """A file that is not what its header or format says: the message is the reason."""


class Unsupported(Exception):
    """A variant of the format that quor's readers leave to trimesh."""


def _floats(words: Sequence[bytes], what: str) -> np.ndarray:
    try:
        return np.array(words, dtype=np.float64)
    except ValueError:
        bad = next(w for w in words if not _is_float(w))
        raise Malformed(f"{what}: {bad.decode('latin-1')!r} is not a number") from None


def _is_float(word: bytes) -> bool:
    try:
        float(word)
        return True
    except ValueError:
        return False


def _ints(words: Sequence[bytes], what: str) -> np.ndarray:
    try:
        return np.array(words, dtype=np.int64).reshape(len(words))
    except ValueError:
        bad = next(w for w in words if not w.lstrip(b"+-").isdigit())
        raise Malformed(f"{what}: {bad.decode('latin-1')!r} is not a whole number") from None


def _check_corners(triangles: np.ndarray, num_vertices: int, first: int = 0) -> None:
    """Face corners outside the vertices are an IndexError naming the first."""
    if triangles.size == 0:
        return
    bad = (triangles < 0) | (triangles >= num_vertices)
    if bad.any():
        index = int(triangles.reshape(-1)[np.flatnonzero(bad.reshape(-1))[0]])
        if index < 0:
            raise IndexError("a face refers to a vertex before the first one")
        raise IndexError(f"a face refers to vertex {index + first}; the file has "
                         f"{num_vertices} vertices (counted from {first})")


Polygons = Union[np.ndarray, Sequence[Sequence[int]], List[np.ndarray]]


def _split(flat: np.ndarray, sizes: np.ndarray) -> Polygons:
    """Corner indices in a row, cut into polygons of `sizes` corners (a
    table when all are the same size)."""
    if len(sizes) == 0:
        return []
    if (sizes == sizes[0]).all():
        return flat.reshape(len(sizes), int(sizes[0]))
    return np.split(flat, np.cumsum(sizes)[:-1])


def _fans(polygons: Polygons) -> np.ndarray:
    """Triangles of polygons split into fans around their first corner."""
    if isinstance(polygons, np.ndarray):  # a table: one size, no loop over its rows
        sizes = np.full(len(polygons), polygons.shape[1] if polygons.ndim == 2 else 0, np.int64)
    else:
        sizes = np.array([len(p) for p in polygons], dtype=np.int64)
    if len(sizes) and (sizes < 3).any():
        k = int(np.flatnonzero(sizes < 3)[0])
        raise Malformed(f"face {k} has {sizes[k]} corners; a face needs at least 3")
    if len(sizes) and (sizes == sizes[0]).all():
        corners = np.array(polygons, dtype=np.int64).reshape(len(sizes), int(sizes[0]))
        inner = np.arange(1, corners.shape[1] - 1)
        return np.stack([np.repeat(corners[:, :1], len(inner), axis=1), corners[:, inner],
                         corners[:, inner + 1]], axis=-1).reshape(-1, 3)
    return np.array([(p[0], p[k], p[k + 1]) for p in polygons for k in range(1, len(p) - 1)],
                    dtype=np.int64).reshape(-1, 3)


# STL ----------------------------------------------------------------------

_STL_VERTEX = re.compile(rb"vertex\s+(\S+)\s+(\S+)\s+(\S+)")


def read_stl(data: bytes) -> Mesh:
    """Binary STL (80-byte header, triangle count, 50 bytes per triangle) or
    ASCII STL (`solid ... facet ... vertex x y z ... endsolid`)."""
    if len(data) >= 84:
        count = int.from_bytes(data[80:84], "little")
        # Binary files may start with "solid" too; the exact size tells them apart.
        if len(data) == 84 + 50 * count or not data.lstrip()[:5].lower() == b"solid":
            return _binary_stl(data, count)
    if not data.lstrip()[:5].lower() == b"solid":
        raise Malformed("neither a binary STL file (shorter than its 84-byte header) nor an "
                        "ASCII one (no 'solid' at the start)")
    return _ascii_stl(data)


def _binary_stl(data: bytes, count: int) -> Mesh:
    whole = (len(data) - 84) // 50
    if whole < count:
        raise Malformed(f"truncated: the header announces {count} triangles; the file holds "
                        f"{whole}")
    record = np.dtype([("normal", "<f4", 3), ("corners", "<f4", (3, 3)), ("attribute", "<u2")])
    facets = np.frombuffer(data, dtype=record, count=count, offset=84)
    vertices = facets["corners"].reshape(-1, 3).astype(np.float64)
    return vertices, np.arange(len(vertices), dtype=np.int64).reshape(-1, 3)


def _ascii_stl(data: bytes) -> Mesh:
    text = data.lower()
    found = _STL_VERTEX.findall(text)
    words, facets = text.count(b"vertex"), text.count(b"endfacet")
    if words != len(found) or words != 3 * facets:
        raise Malformed(f"truncated or malformed: {facets} complete facets and {words} vertex "
                        "lines (every facet has three vertices of three coordinates)")
    if not text.rstrip().rsplit(b"\n", 1)[-1].lstrip().startswith(b"endsolid"):
        raise Malformed(f"truncated: no 'endsolid' after the last of {facets} facets")
    vertices = _floats([w for row in found for w in row], "a vertex").reshape(-1, 3)
    return vertices, np.arange(len(vertices), dtype=np.int64).reshape(-1, 3)


# OFF ----------------------------------------------------------------------

def read_off(data: bytes) -> Mesh:
    """ASCII OFF: an optional `[ST][C][N]OFF` keyword, the counts (vertices,
    faces, edges), the vertices, then faces as `n i1 ... in` (colours after
    the corners are ignored); `#` starts a comment."""
    mesh = _plain_off(data)
    return mesh if mesh is not None else _read_off_lines(data)


_OFF_KEYWORDS = (b"OFF", b"COFF", b"NOFF", b"CNOFF", b"STOFF", b"STCOFF", b"STNOFF", b"STCNOFF")
# Bytes that bytes.split() takes for white space.
_SPACE = np.zeros(256, bool)
_SPACE[list(b" \t\n\r\x0b\x0c")] = True


def _plain_off(data: bytes) -> Union[Mesh, None]:
    """read_off for a file without comments whose every line holds what it
    should (the counts, a vertex, a face): the words are split in one go and
    the lines told apart by vectorized counts rather than one by one, which
    took most of the reading time. The result is the general reader's; None
    for any other file (or a broken one), which the general reader then reads
    (or refuses) line by line."""
    if b"#" in data:
        return None
    raw = np.frombuffer(data, np.uint8)
    space = _SPACE[raw]
    starts = ~space
    starts[1:] &= space[:-1]
    # The lines that bytes.splitlines() gives: ends at \n, \r, or \r\n.
    ends = raw == 10
    ends[:-1] |= (raw[:-1] == 13) & (raw[1:] != 10)
    ends[-1:] |= raw[-1:] == 13
    per_line = np.bincount(np.cumsum(ends)[starts])
    counts = per_line[per_line > 0]  # words of each non-empty line
    words = data.split()
    if len(counts) < 2 or len(words) != int(counts.sum()):
        return None
    first = words[:counts[0]]
    if first[0].endswith(b"OFF"):
        if first[0] not in _OFF_KEYWORDS or b"BINARY" in first:
            return None
        header_lines = 1 if len(first) > 1 else 2
        header = first[1:] if len(first) > 1 else words[counts[0]:counts[0] + counts[1]]
    else:
        header_lines, header = 1, first
    if len(header) < 2 or not (header[0].isdigit() and header[1].isdigit()):
        return None
    num_vertices, num_faces = int(header[0]), int(header[1])
    line_starts = np.cumsum(counts) - counts
    vertex_counts = counts[header_lines:header_lines + num_vertices]
    face_counts = counts[header_lines + num_vertices:header_lines + num_vertices + num_faces]
    if len(vertex_counts) != num_vertices or len(face_counts) != num_faces or \
            (vertex_counts < 3).any():
        return None
    at = line_starts[header_lines:header_lines + num_vertices]
    face_at = line_starts[header_lines + num_vertices:][:num_faces]
    firsts = _picked(words, face_at)
    if not b"".join(firsts).isdigit() and num_faces:  # each a whole number (none is empty)
        return None
    try:
        sizes = np.array(firsts, dtype=np.int64).reshape(num_faces)
    except OverflowError:
        return None
    if (sizes >= face_counts).any():  # a face that lists fewer corners than it announces
        return None
    vertices = _floats(_picked(words, np.repeat(at, 3) + np.tile(np.arange(3), num_vertices)),
                       "a vertex").reshape(-1, 3)
    corners = np.arange(int(sizes.sum())) + np.repeat(face_at + 1 - (np.cumsum(sizes) - sizes),
                                                      sizes)
    flat = _ints(_picked(words, corners), "a face")
    triangles = _fans(_split(flat, sizes))
    _check_corners(triangles, num_vertices)
    return vertices, triangles


def _picked(words: List[bytes], at: np.ndarray) -> List[bytes]:
    """words[i] for i in `at`, taken as one slice when they follow each other."""
    if len(at) == 0:
        return []
    begin = int(at[0])
    if int(at[-1]) - begin == len(at) - 1 and (len(at) < 2 or (np.diff(at) == 1).all()):
        return words[begin:begin + len(at)]
    return list(operator.itemgetter(*at.tolist())(words)) if len(at) > 1 else [words[int(at[0])]]


def _read_off_lines(data: bytes) -> Mesh:
    """read_off for any layout, line by line."""
    lines = [line.split(b"#", 1)[0].split() for line in data.splitlines()]
    lines = [words for words in lines if words]
    if not lines:
        raise Malformed("empty file")
    keyword = lines[0][0]
    if keyword.endswith(b"OFF"):
        if keyword not in _OFF_KEYWORDS or b"BINARY" in lines[0]:
            raise Unsupported(f"{keyword.decode('latin-1')} files")
        header, rest = (lines[0][1:], lines[1:]) if len(lines[0]) > 1 else \
            (lines[1] if len(lines) > 1 else [], lines[2:])
    else:
        header, rest = lines[0], lines[1:]
    if len(header) < 2:
        raise Malformed("no vertex and face counts after the OFF keyword")
    num_vertices, num_faces = (int(n) for n in _ints(header[:2], "the counts"))
    if num_vertices < 0 or num_faces < 0:
        raise Malformed(f"negative counts {num_vertices} {num_faces}")
    if len(rest) < num_vertices:
        raise Malformed(f"truncated: the header announces {num_vertices} vertices; the file "
                        f"holds {len(rest)}")
    if len(rest) < num_vertices + num_faces:
        raise Malformed(f"truncated: the header announces {num_faces} faces; the file holds "
                        f"{len(rest) - num_vertices}")
    vertex_lines = rest[:num_vertices]
    if any(len(words) < 3 for words in vertex_lines):
        k = next(k for k, words in enumerate(vertex_lines) if len(words) < 3)
        raise Malformed(f"vertex {k} has fewer than three coordinates")
    vertices = _floats([w for words in vertex_lines for w in words[:3]],
                       "a vertex").reshape(-1, 3)
    face_lines = rest[num_vertices:num_vertices + num_faces]
    listed: List[List[bytes]] = []
    for k, words in enumerate(face_lines):
        try:
            size = int(words[0])
        except ValueError:
            raise Malformed(f"face {k}: {words[0].decode('latin-1')!r} is not a whole "
                            "number") from None
        if size < 0 or len(words) < 1 + size:
            raise Malformed(f"face {k} announces {size} corners and lists {len(words) - 1}")
        listed.append(words[1:1 + size])
    # Parsed at once; colours after the corners are never read.
    flat = _ints([w for corners in listed for w in corners], "a face")
    sizes = np.array([len(corners) for corners in listed], dtype=np.int64)
    triangles = _fans(_split(flat, sizes))
    _check_corners(triangles, num_vertices)
    return vertices, triangles


# OBJ ----------------------------------------------------------------------

def read_obj(data: bytes) -> Mesh:
    """Wavefront OBJ: `v x y z` vertices and `f` faces (`i`, `i/t`, `i//n`,
    `i/t/n`, counted from 1, negative indices counting back from the last
    vertex read) of every object and group; the other statements are ignored."""
    if data.startswith(b"\xef\xbb\xbf"):
        data = data[3:]
    data = data.replace(b"\\\r\n", b" ").replace(b"\\\n", b" ")
    coordinates: List[bytes] = []
    corners: List[bytes] = []
    sizes: List[int] = []  # corners per face
    seen: List[int] = []  # vertices read before each face, for negative indices
    lines: List[int] = []  # line number of each face, for the messages
    for number, line in enumerate(data.splitlines(), 1):
        words = line.split(b"#", 1)[0].split()
        if not words:
            continue
        if words[0] == b"v":
            if len(words) < 4:
                raise Malformed(f"line {number}: a vertex with fewer than three coordinates")
            coordinates += words[1:4]
        elif words[0] == b"f":
            corners += [word.split(b"/", 1)[0] for word in words[1:]]
            sizes.append(len(words) - 1)
            seen.append(len(coordinates) // 3)
            lines.append(number)
    vertices = _floats(coordinates, "a vertex").reshape(-1, 3)
    index = _ints(corners, "a face corner")
    before = np.repeat(np.array(seen, dtype=np.int64), sizes)
    if (index == 0).any():
        face = int(np.searchsorted(np.cumsum(sizes), np.flatnonzero(index == 0)[0], "right"))
        raise Malformed(f"line {lines[face]}: face index 0 (OBJ counts vertices from 1)")
    # Negative indices count back from the latest vertex read.
    index = np.where(index > 0, index - 1, before + index)
    triangles = _fans(_split(index, np.array(sizes, dtype=np.int64)))
    _check_corners(triangles, len(vertices), first=1)
    return vertices, triangles


# PLY ----------------------------------------------------------------------

_PLY_TYPES = {
    b"char": "i1", b"int8": "i1", b"uchar": "u1", b"uint8": "u1", b"short": "i2",
    b"int16": "i2", b"ushort": "u2", b"uint16": "u2", b"int": "i4", b"int32": "i4",
    b"uint": "u4", b"uint32": "u4", b"float": "f4", b"float32": "f4", b"double": "f8",
    b"float64": "f8",
}


def _ply_type(word: bytes, order: str) -> np.dtype:
    try:
        return np.dtype(order + _PLY_TYPES[word])
    except KeyError:
        raise Malformed(f"unknown property type {word.decode('latin-1')!r}") from None


def read_ply(data: bytes) -> Mesh:
    """PLY, ASCII or binary (little or big endian): the x, y, z properties of
    the `vertex` element and the index list of the `face` element."""
    end = re.search(rb"end_header\r?\n", data[:65536])
    if not data.startswith(b"ply") or end is None:
        raise Malformed("no PLY header ('ply' ... 'end_header')")
    header = [line.split() for line in data[:end.start()].splitlines()]
    formats = [words for words in header if words and words[0] == b"format"]
    if not formats or len(formats[0]) < 2:
        raise Malformed("no format line in the header")
    kind = formats[0][1]
    if kind not in (b"ascii", b"binary_little_endian", b"binary_big_endian"):
        raise Malformed(f"unknown format {kind.decode('latin-1')!r}")
    order = ">" if kind == b"binary_big_endian" else "<"
    # elements: name, count, properties (name, type) or (name, (count type, item type))
    elements: List[Tuple[bytes, int, List[Tuple[bytes, object]]]] = []
    for words in header:
        if words[:1] == [b"element"] and len(words) == 3:
            elements.append((words[1], int(_ints(words[2:], "an element count")[0]), []))
        elif words[:1] == [b"property"] and elements:
            if len(words) == 5 and words[1] == b"list":
                elements[-1][2].append((words[4], (_ply_type(words[2], order),
                                                   _ply_type(words[3], order))))
            elif len(words) == 3:
                elements[-1][2].append((words[2], _ply_type(words[1], order)))
            else:
                raise Malformed(f"bad property line: {b' '.join(words).decode('latin-1')}")
    offset = end.end()
    read: Dict[bytes, np.ndarray] = {}
    words = data[offset:].split() if kind == b"ascii" else []
    if kind == b"ascii":
        offset = 0  # counts words from here on
    for name, count, properties in elements:
        if kind == b"ascii":
            table, offset = _ply_ascii_element(words, offset, name, count, properties)
        else:
            table, offset = _ply_element(data, offset, name, count, properties)
        read[name] = table
        if b"vertex" in read and b"face" in read:
            break
    if b"vertex" not in read:
        raise Malformed("no vertex element")
    vertex = read[b"vertex"]
    if not {"x", "y", "z"} <= set(vertex.dtype.names or ()):
        raise Malformed("the vertex element has no x, y and z")
    vertices = np.stack([vertex[c].astype(np.float64) for c in "xyz"], axis=-1)
    triangles = read.get(b"face", np.zeros((0, 3), np.int64))
    _check_corners(triangles, len(vertices))
    return vertices, triangles


def _ply_element(data: bytes, offset: int, name: bytes, count: int,
                 properties: List[Tuple[bytes, object]]) -> Tuple[np.ndarray, int]:
    """One element's table from `offset`: a structured array for the vertices
    (or any element of fixed-size records), the triangles for the faces.
    Returns it and the offset after it."""
    def truncated() -> Malformed:
        return Malformed(f"truncated: the header announces {count} {name.decode('latin-1')} "
                         "records; the file ends before")

    lists = [p for p in properties if isinstance(p[1], tuple)]
    if not lists:
        record = np.dtype([(n.decode("latin-1"), t) for n, t in properties])  # type: ignore
        if offset + count * record.itemsize > len(data):
            raise truncated()
        table = np.frombuffer(data, dtype=record, count=count, offset=offset)
        return table, offset + count * record.itemsize
    if name != b"face":
        raise Unsupported(f"PLY elements {name.decode('latin-1')!r} with lists")
    indices = [p for p in lists if p[0] in (b"vertex_indices", b"vertex_index")]
    if len(indices) != 1:
        raise Unsupported("PLY faces without one vertex_indices list")
    # The common case: every face a triangle, read as fixed-size records.
    fields = []
    for n, t in properties:
        if isinstance(t, tuple):
            fields += [(n.decode("latin-1") + ".count", t[0]), (n.decode("latin-1"), t[1], 3)]
        else:
            fields.append((n.decode("latin-1"), t))
    record = np.dtype(fields)  # type: ignore[arg-type]
    if offset + count * record.itemsize <= len(data):
        table = np.frombuffer(data, dtype=record, count=count, offset=offset)
        name_of = indices[0][0].decode("latin-1")
        if all((table[n.decode("latin-1") + ".count"] == 3).all() for n, _ in lists):
            return table[name_of].astype(np.int64), offset + count * record.itemsize
    return _ply_polygons(data, offset, count, properties, indices[0][0], truncated)


def _ply_ascii_element(words: List[bytes], position: int, name: bytes, count: int,
                       properties: List[Tuple[bytes, object]]) -> Tuple[np.ndarray, int]:
    """As _ply_element, for an ASCII file split into `words`, from the word at
    `position`."""
    what = name.decode("latin-1")

    def truncated() -> Malformed:
        return Malformed(f"truncated: the header announces {count} {what} records; the file "
                         "ends before")

    if not any(isinstance(t, tuple) for _, t in properties):
        size = count * len(properties)
        if position + size > len(words):
            raise truncated()
        values = _floats(words[position:position + size], f"a {what} record")
        # Stored at the declared precision (float: float32), as binary files are.
        record = np.dtype([(n.decode("latin-1"), t) for n, t in properties])  # type: ignore
        table = np.zeros(count, dtype=record)
        for k, (n, _) in enumerate(properties):
            table[n.decode("latin-1")] = values[k::len(properties)]
        return table, position + size
    if name != b"face":
        raise Unsupported(f"PLY elements {what!r} with lists")
    if len(properties) == 1 and properties[0][0] in (b"vertex_indices", b"vertex_index") and \
            position + 4 * count <= len(words):
        # The common case, triangles alone, at once.
        try:
            flat = np.array(words[position:position + 4 * count], dtype=np.int64)
        except ValueError:
            flat = np.zeros(0, dtype=np.int64)
        rows = flat.reshape(-1, 4)
        if len(rows) == count and (rows[:, 0] == 3).all():
            return rows[:, 1:], position + 4 * count
    listed: List[List[bytes]] = []
    try:
        for _ in range(count):
            for n, t in properties:
                if isinstance(t, tuple):
                    size = int(words[position])
                    if n in (b"vertex_indices", b"vertex_index"):
                        listed.append(words[position + 1:position + 1 + size])
                    position += 1 + size
                else:
                    position += 1
    except IndexError:
        raise truncated() from None
    except ValueError:
        raise Malformed(f"a {what} record: {words[position].decode('latin-1')!r} is not a "
                        "whole number") from None
    if position > len(words) or len(listed) != count:
        raise truncated() if position > len(words) else \
            Unsupported("PLY faces without one vertex_indices list")
    flat = _ints([w for corners in listed for w in corners], "a face")
    return _fans(_split(flat, np.array([len(c) for c in listed], dtype=np.int64))), position


def _ply_polygons(data: bytes, offset: int, count: int, properties: List[Tuple[bytes, object]],
                  indices: bytes, truncated: Callable[[], Malformed]) -> Tuple[np.ndarray, int]:
    """Faces of any size, record by record, split into fans."""
    polygons = []
    try:
        for _ in range(count):
            for n, t in properties:
                if isinstance(t, tuple):
                    size_type, item_type = t
                    size = int(np.frombuffer(data, size_type, 1, offset)[0])
                    offset += size_type.itemsize
                    items = np.frombuffer(data, item_type, size, offset)
                    offset += size * item_type.itemsize
                    if n == indices:
                        polygons.append(items.tolist())
                else:
                    offset += t.itemsize  # type: ignore[attr-defined]
    except ValueError:  # frombuffer past the end
        raise truncated() from None
    if offset > len(data):
        raise truncated()
    return _fans(polygons), offset


READERS: Dict[str, Callable[[bytes], Mesh]] = {
    ".stl": read_stl, ".off": read_off, ".obj": read_obj, ".ply": read_ply,
}

__all__ = ["Malformed", "Unsupported", "READERS", "read_stl", "read_off", "read_obj", "read_ply"]
