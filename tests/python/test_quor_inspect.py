"""quor.inspect_mesh, quor.orient and the QuorMeshWarning of quor.voxelize on
small broken meshes (broken_meshes.py), in 2D and 3D."""
import warnings

import numpy as np
import pytest

import quor
from broken_meshes import (BOX, SQUARE, box_at, flipped, moebius, nested, soup, sphere, square_at,
                           two, with_extras)


# The z-high face of BOX (rows 2, 3) is not vertical: in the closed form a
# flip there shows. Rows of SQUARE: 0 bottom, 1 right, 2 top, 3 left.
# Fields: boundary, inconsistent, nonmanifold, components, inside out,
# duplicates, degenerate, inside the domain; then the clean mesh that orient
# must give (None: orient must not change the mesh's measure) and the problems
# expected for cf and for mc (by their first words).
CASES = {
    "3d clean": (BOX, (0, 0, 0, 1, 0, 0, 0, True), BOX, [], []),
    "3d soup": (soup(BOX), (0, 0, 0, 1, 0, 0, 0, True), soup(BOX), [], []),
    "3d open box": ((BOX[0], BOX[1][[0, 1, 4, 5, 6, 7, 8, 9, 10, 11]]),
                    (4, 0, 0, 1, 0, 0, 0, True), None, ["open mesh"], []),
    # An open part faces a way only where the sign of its volume does not
    # depend on the point it is taken about: a box without its lid does, two
    # of its faces (an open book) do not, so that neither way round is
    # reported; orient still turns the book to a positive volume.
    "3d open box turned over": ((BOX[0], flipped(BOX[1][[0, 1, 4, 5, 6, 7, 8, 9, 10, 11]])),
                                (4, 0, 0, 1, 1, 0, 0, True),
                                (BOX[0], BOX[1][[0, 1, 4, 5, 6, 7, 8, 9, 10, 11]]),
                                ["open mesh", "inside-out mesh"], ["inside-out mesh"]),
    "3d open book": ((BOX[0], BOX[1][[0, 1, 4, 5]]), (6, 0, 0, 1, 0, 0, 0, True), None,
                     ["open mesh"], []),
    "3d open book turned over": ((BOX[0], flipped(BOX[1][[0, 1, 4, 5]])),
                                 (6, 0, 0, 1, 0, 0, 0, True), (BOX[0], BOX[1][[0, 1, 4, 5]]),
                                 ["open mesh"], []),
    "3d one flipped face": ((BOX[0], flipped(BOX[1], 2)), (0, 3, 0, 1, 0, 0, 0, True), BOX,
                            ["inconsistent orientation"], ["inconsistent orientation"]),
    "3d flipped soup face": (soup((BOX[0], flipped(BOX[1], 3))), (0, 3, 0, 1, 0, 0, 0, True),
                             soup(BOX), ["inconsistent orientation"],
                             ["inconsistent orientation"]),
    "3d all flipped": ((BOX[0], flipped(BOX[1])), (0, 0, 0, 1, 1, 0, 0, True), BOX,
                       ["inside-out mesh"], ["inside-out mesh"]),
    "3d opposite components": (two(box_at(-0.8), (box_at(0.2)[0], flipped(box_at(0.2)[1]))),
                               (0, 0, 0, 2, 1, 0, 0, True), two(box_at(-0.8), box_at(0.2)),
                               ["inside-out mesh"], ["inside-out mesh"]),
    "3d sharing an edge": (two(box_at(-0.3), quor.box([0, 0, -0.3], [0.3, 0.3, 0])),
                           (0, 0, 1, 2, 0, 0, 0, True), None, [], []),
    "3d duplicate and zero-area": (with_extras(BOX), (0, 0, 0, 1, 0, 2, 2, True),
                                   (with_extras(BOX)[0], BOX[1]),
                                   ["2 duplicated"], ["2 duplicated"]),
    "3d turned-over copy": ((BOX[0], np.r_[BOX[1], flipped(BOX[1][2:3])]),
                            (0, 0, 0, 1, 0, 1, 0, True), BOX, ["1 duplicated face:"],
                            ["1 duplicated face:"]),
    "3d half outside": ((BOX[0] + [0.8, 0, 0], BOX[1]), (0, 0, 0, 1, 0, 0, 0, False), None,
                        ["the mesh reaches beyond"], ["the mesh reaches beyond"]),
    "2d clean": (SQUARE, (0, 0, 0, 1, 0, 0, 0, True), SQUARE, [], []),
    "2d open chain": ((SQUARE[0], SQUARE[1][:3]), (2, 0, 0, 1, 0, 0, 0, True), None,
                      ["open mesh"], []),
    "2d open chain turned over": ((SQUARE[0], flipped(SQUARE[1][:3])),
                                  (2, 0, 0, 1, 1, 0, 0, True), (SQUARE[0], SQUARE[1][:3]),
                                  ["open mesh", "inside-out mesh"], ["inside-out mesh"]),
    "2d corner turned over": ((SQUARE[0], flipped(SQUARE[1][:2])), (2, 0, 0, 1, 0, 0, 0, True),
                              (SQUARE[0], SQUARE[1][:2]), ["open mesh"], []),
    "2d one flipped segment": ((SQUARE[0], flipped(SQUARE[1], 0)), (0, 2, 0, 1, 0, 0, 0, True),
                               SQUARE, ["inconsistent orientation"],
                               ["inconsistent orientation"]),
    "2d clockwise": ((SQUARE[0], flipped(SQUARE[1])), (0, 0, 0, 1, 1, 0, 0, True), SQUARE,
                     ["inside-out mesh"], ["inside-out mesh"]),
    "2d opposite loops": (two(square_at(-0.8), (square_at(0.2)[0], flipped(square_at(0.2)[1]))),
                          (0, 0, 0, 2, 1, 0, 0, True), two(square_at(-0.8), square_at(0.2)),
                          ["inside-out mesh"], ["inside-out mesh"]),
    "2d duplicate and zero-length": (with_extras(SQUARE), (0, 0, 0, 1, 0, 2, 1, True),
                                     SQUARE, ["2 duplicated"], ["2 duplicated"]),
    "2d half outside": ((SQUARE[0] - [0, 0.8], SQUARE[1]), (0, 0, 0, 1, 0, 0, 0, False), None,
                        ["the mesh reaches beyond"], ["the mesh reaches beyond"]),
}


def grid_of(mesh, shape=None):
    v, s = mesh
    return quor.voxelize(v, s, shape or (8,) * v.shape[1])


@pytest.mark.parametrize("name", CASES)
def test_inspect_mesh_finds_what_is_broken(name):
    (v, s), fields, _, cf_problems, mc_problems = CASES[name]
    report = quor.inspect_mesh(v, s)
    got = (report.boundary_edges, report.inconsistent_edges, report.nonmanifold_edges,
           report.components, report.inside_out_components, report.duplicates,
           report.degenerate, report.inside_domain)
    assert got == fields
    assert report.dim == v.shape[1] and report.num_simplices == len(s)
    assert report.closed == (fields[0] == 0) and report.consistent == (fields[1] == 0)
    np.testing.assert_array_equal(report.lower, v[np.unique(s)].min(axis=0))
    np.testing.assert_array_equal(report.upper, v[np.unique(s)].max(axis=0))
    for method, expected in (("cf", cf_problems), ("mc", mc_problems)):
        problems = report.problems(method)
        assert len(problems) == len(expected), problems
        for line, start in zip(problems, expected):
            assert line.startswith(start)
            assert "quor.orient" in line or "bounds=" in line or "method='mc'" in line
    if report.closed and report.consistent and report.inside_domain:
        # The signed measure is that of the divergence theorem without the
        # extra copies; the closed form's grid holds the same measure.
        clean = CASES[name][2] or (v, s)
        want = quor.volume(*clean) if report.inside_out_components == 0 else quor.volume(v, s)
        assert report.signed_volume == pytest.approx(want, abs=1e-12)


@pytest.mark.parametrize("name", CASES)
def test_orient_repairs_orientation_and_copies_but_not_holes(name):
    (v, s), fields, clean, _, _ = CASES[name]
    v_out, fixed = quor.orient(v, s)
    np.testing.assert_array_equal(v_out, v)
    assert fixed.dtype == np.uint32 and fixed.shape[1] == s.shape[1]
    report = quor.inspect_mesh(v, fixed)
    assert report.inconsistent_edges == report.inside_out_components == 0
    assert report.duplicates == report.degenerate == 0
    assert len(fixed) == len(s) - fields[5] - fields[6]
    assert report.boundary_edges == fields[0]  # holes stay
    if clean is not None:
        np.testing.assert_allclose(grid_of((v, fixed)), grid_of(clean), atol=1e-12)
        assert quor.volume(v, fixed) == pytest.approx(quor.volume(*clean), abs=1e-12)
    else:
        # Nothing to turn: every simplex kept as it was.
        np.testing.assert_array_equal(fixed, s)
    # Orienting twice changes nothing.
    np.testing.assert_array_equal(quor.orient(v, fixed)[1], fixed)


def canonical(triangles):
    """Triangles as a sorted list of rotations starting at the smallest index:
    the same oriented triangle however its corners are rotated."""
    t = np.asarray(triangles, np.int64)
    t = np.stack([np.roll(row, -int(np.argmin(row))) for row in t])
    return t[np.lexsort(t.T[::-1])]


def test_orient_turns_a_part_at_most_once():
    """A lone triangle's volume about its own centroid is zero but for
    rounding; turned over, it must only change sign, or every orient turns
    the triangle again. (This one, of a CAD model, did.)"""
    v = np.array([[-0.36439748016286777, 0.6602183902479213, -0.11678562430179411],
                  [-0.35380243309772424, 0.6504184243819107, -0.10756352306331109],
                  [-0.35592144251075297, 0.6623373996609501, -0.10871728805716876]])
    for s in ([[0, 1, 2]], [[0, 2, 1]]):
        once = quor.orient(v, s)[1]
        np.testing.assert_array_equal(quor.orient(v, once)[1], once)


@pytest.mark.parametrize("dim", [2, 3])
def test_orient_restores_a_large_mesh_shuffled_and_flipped_at_random(dim):
    """Propagation over thousands of simplices: a torus (or thirty star
    polygons) with half its simplices flipped at random and all of them
    shuffled comes back simplex for simplex, outward."""
    rng = np.random.default_rng(5)
    if dim == 3:
        v, s = quor.torus(rings=40, sides=30)
    else:
        loops = [quor.star(points=5 + k % 4) for k in range(30)]
        offsets = np.cumsum([0] + [len(lv) for lv, _ in loops[:-1]])
        v = np.concatenate([lv * 0.02 + [k * 0.05 - 0.75, 0.1] for k, (lv, _) in
                            enumerate(loops)])
        s = np.concatenate([ls + o for (_, ls), o in zip(loops, offsets)]).astype(np.uint32)
    order = rng.permutation(len(s))
    mixed = flipped(s, rng.random(len(s)) < 0.5)[order]
    assert quor.inspect_mesh(v, mixed).inconsistent_edges > len(s) // 4
    _, fixed = quor.orient(v, mixed)
    if dim == 3:
        np.testing.assert_array_equal(canonical(fixed), canonical(s))
    else:
        np.testing.assert_array_equal(np.sort(fixed.view("u4,u4").ravel()),
                                      np.sort(s.view("u4,u4").ravel()))
    assert quor.inspect_mesh(v, fixed).components == (1 if dim == 3 else 30)


@pytest.mark.parametrize("method", ["cf", "mc"])
def test_voxelize_warns_once_per_call_only_when_asked(method):
    v, s = CASES["3d duplicate and zero-area"][0]
    v = v + [0.7, 0, 0]  # also reaching beyond x = 1
    s = flipped(s, 2)
    kwargs = dict(samples_per_voxel=1) if method == "mc" else {}
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        quor.voxelize(v, s, 4, method, **kwargs)
        quor.voxelize(*BOX, 4, method, check=True, **kwargs)
    assert caught == []
    with pytest.warns(quor.QuorMeshWarning) as caught:
        quor.voxelize(v, s, 4, method, check=True, **kwargs)
    assert len(caught) == 1
    text = str(caught[0].message)
    for part in ("inconsistent orientation", "duplicated faces", "reaches beyond"):
        assert part in text
    assert caught[0].filename == __file__  # points at the caller's line
    # The same mesh inside bounds that hold it: no word about the domain.
    with pytest.warns(quor.QuorMeshWarning) as caught:
        quor.voxelize(v, s, 4, method, check=True, bounds=(-2, 2), **kwargs)
    assert "reaches beyond" not in str(caught[0].message)


def test_report_is_a_frozen_record():
    report = quor.inspect_mesh(*BOX)
    with pytest.raises(AttributeError):
        report.boundary_edges = 3
    assert report == quor.inspect_mesh(*BOX)
    assert report.exact and report.components == 1
    assert report.signed_volume == pytest.approx(quor.volume(*BOX), rel=1e-12)


def square(half):
    return quor.box([-half] * 2, [half] * 2)


def cube(half):
    return quor.box([-half] * 3, [half] * 3)


def moved(mesh, offset):
    return mesh[0] + offset, mesh[1]


# Shells from the outermost in, a point inside the innermost hollow (winding
# number 0 there once oriented) and the measure of the hollow solid.
HOLLOW = {
    # A 1.6 square with a 0.6 square hole: 2.56 - 0.36, not 2.56 + 0.36.
    "2d square with hole": ([square(0.8), square(0.3)], [0.0, 0.0], 2.2),
    "2d island in a hole": ([square(0.8), square(0.5), square(0.2)], [0.35, 0.0],
                            2.56 - 1.0 + 0.16),
    "2d star hole": ([square(0.8), (quor.star(7)[0] * 0.5, quor.star(7)[1])], [0.0, 0.0],
                     2.56 - quor.volume(quor.star(7)[0] * 0.5, quor.star(7)[1])),
    "3d ball with cavity": ([sphere(0.9), sphere(0.5)], [0.0, 0.0, 0.0],
                            quor.volume(*sphere(0.9)) - quor.volume(*sphere(0.5))),
    "3d three nested spheres": ([sphere(0.9), sphere(0.6), sphere(0.3)], [0.45, 0.0, 0.0],
                                quor.volume(*sphere(0.9)) - quor.volume(*sphere(0.6)) +
                                quor.volume(*sphere(0.3))),
    "3d box with cavity": ([cube(0.8), cube(0.3)], [0.0, 0.0, 0.0], 1.6**3 - 0.6**3),
}


@pytest.mark.parametrize("turned", [(), (1,), (0,), "all"], ids=["correct", "inner turned",
                                                                   "outer turned", "all turned"])
@pytest.mark.parametrize("name", HOLLOW)
def test_orient_keeps_hollow_solids_hollow(name, turned):
    shells, hollow_point, measure = HOLLOW[name]
    correct = nested(shells)
    turned = range(len(shells)) if turned == "all" else turned
    v, s = nested(shells, turned)
    inner = len(shells) // 2
    # The report calls inside out exactly the shells that face against their nesting.
    report = quor.inspect_mesh(v, s)
    assert (report.components, report.inner_shells) == (len(shells), inner)
    assert report.inside_out_components == len(turned)
    assert report.outward_inner_shells == sum(k % 2 for k in turned)
    problems = report.problems()
    if turned:
        assert len(problems) == 1 and problems[0].startswith("inside-out mesh: ")
        assert problems[0].endswith("; use quor.orient")
    else:
        assert problems == []
    # orient turns the wrong shells back, simplex for simplex, and leaves a
    # correct mesh as it is.
    _, fixed = quor.orient(v, s)
    np.testing.assert_array_equal(fixed, correct[1])
    assert quor.volume(v, fixed) == pytest.approx(measure, abs=1e-12)
    grid = quor.voxelize(v, fixed, 16)
    assert grid.sum() * (2 / 16) ** v.shape[1] == pytest.approx(measure, abs=1e-9)
    # Not 2 in the hollow, as with every shell facing outward.
    points = np.array([hollow_point, [0.95] * v.shape[1], [0.0] * (v.shape[1] - 1) + [-0.7]])
    np.testing.assert_allclose(quor.winding_number(v, fixed, points), [0, 0, 1], atol=1e-9)


def test_inside_out_text_names_the_shells_that_face_the_wrong_way():
    """Outer shells turned inward count negatively; a cavity's wall turned
    outward fills the cavity. All turned: the solid's faces point inward."""
    v, s = two(moved(nested([cube(0.4), cube(0.2)]), -0.5),
               moved(nested([sphere(0.3), sphere(0.1)]), 0.55))
    rows = np.cumsum([0, 12, 12, len(sphere(0.3)[1])])
    cases = [((1,), "1 of 4 components (the wall of a cavity) face outward and fill what "
              "should stay empty"),
             ((1, 3), "2 of 4 components (walls of cavities) face outward and fill"),
             ((0, 1), "1 of 4 components face inward and count negatively, and 1 (the wall "
              "of a cavity) face outward and fill"),
             ((0, 1, 2, 3), "the faces point inward, so the grid is negative")]
    for shells, text in cases:
        turned = np.zeros(len(s), bool)
        for k in shells:
            turned[rows[k]:rows[k + 1] if k < 3 else len(s)] = True
        report = quor.inspect_mesh(v, flipped(s, turned))
        assert report.inner_shells == 2 and report.inside_out_components == len(shells)
        assert report.problems()[0].startswith("inside-out mesh: " + text), report.problems()
    # In 2D a hole's loop runs clockwise.
    v2, s2 = nested([square(0.8), square(0.3)], [0, 1])
    assert quor.inspect_mesh(v2, s2).problems() == [
        "inside-out mesh: the outer loops run clockwise and the holes counter-clockwise, so "
        "the grid is negative; use quor.orient"]


# Pairs of closed shells, both facing outward, whose second shell lies in the
# first one's bounding box; whether it is an inner shell. Touching shells are
# nested; a shell that pokes out of the other is not.
TOUCHING = {
    "3d cavity on the outer wall's plane": (cube(0.8), quor.box([-0.8, -0.3, -0.3],
                                                               [0, 0.3, 0.3]), True),
    "3d cavity in a corner": (cube(0.8), quor.box([-0.8] * 3, [0] * 3), True),
    "3d crossing spheres": (sphere(0.8), moved(sphere(0.25), [0.55, 0.55, 0]), False),
    "3d sphere in a corner of a sphere's box": (sphere(0.8), moved(sphere(0.1), 0.65), False),
    "2d hole on the outer edge": (square(0.8), (np.array([[-0.8, 0], [0, -0.5], [0.5, 0],
                                                          [0, 0.5]]), SQUARE[1]), True),
    "2d square poking out of a diamond": ((np.array([[0.8, 0], [0, 0.8], [-0.8, 0], [0, -0.8]]),
                                           SQUARE[1]), square(0.5), False),
}


@pytest.mark.parametrize("name", TOUCHING)
def test_nesting_of_touching_and_crossing_shells(name):
    outer, other, is_inner = TOUCHING[name]
    v, s = two(outer, other)
    report = quor.inspect_mesh(v, s)
    assert report.inner_shells == int(is_inner)
    assert report.inside_out_components == int(is_inner)
    _, fixed = quor.orient(v, s)
    inner_rows = slice(len(outer[1]), None)
    want = flipped(s, inner_rows) if is_inner else s
    np.testing.assert_array_equal(fixed, want)
    sign = -1 if is_inner else 1
    assert quor.volume(v, fixed) == pytest.approx(quor.volume(*outer) + sign *
                                                  quor.volume(*other), abs=1e-12)


def test_moebius_strip_is_reported_as_non_orientable_with_monte_carlo_as_remedy():
    v, s = moebius()
    report = quor.inspect_mesh(v, s)
    assert report.nonorientable_components == report.components == 1
    assert report.inconsistent_edges == report.nonorientable_edges >= 1
    assert report.inside_out_components == 0
    assert report.problems("cf") == [
        "open mesh: the exact method needs a closed surface; use method='mc' (quor.orient "
        "does not fill holes)",
        "non-orientable surface: 1 component (like a Moebius strip) has no consistent "
        "orientation, which quor.orient cannot give; use method='mc'"]
    assert report.problems("mc") == []
    assert report.problems("cf", cli=True)[1].endswith("which --fix cannot give; use "
                                                       "--method mc")
    # orient gives the strip one seam and no more; nothing is dropped.
    _, fixed = quor.orient(v, s)
    after = quor.inspect_mesh(v, fixed)
    assert len(fixed) == len(s) and after.nonorientable_components == 1
    assert after.inconsistent_edges == 1
    # Beside an orientable part with a flipped face, only that part's edges
    # are sent to orient.
    box_v, box_s = box_at(-0.95, 0.2)
    v2, s2 = two((v, s), (box_v, flipped(box_s, 2)))
    report = quor.inspect_mesh(v2, s2)
    assert report.nonorientable_components == 1 and report.components == 2
    assert report.inconsistent_edges - report.nonorientable_edges == 3
    assert [line.split(":")[0] for line in report.problems()] == [
        "open mesh", "inconsistent orientation", "non-orientable surface"]
    assert report.problems()[1].startswith("inconsistent orientation: 3 edges")


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_thin_wall_keeps_its_cavity(dtype):
    """A wall a thousandth of the size thick: the points moved off the cavity's
    wall to tell touching from nesting stay on their side of the outer shell."""
    shells = [sphere(0.9, 30, 60), sphere(0.899, 30, 60)]
    v, s = nested(shells, turned=[1])
    v = v.astype(dtype)
    report = quor.inspect_mesh(v, s)
    assert (report.inner_shells, report.outward_inner_shells) == (1, 1)
    np.testing.assert_array_equal(quor.orient(v, s)[1], nested(shells)[1])
