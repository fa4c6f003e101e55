/*
 * Three functions are checked here in the order they build on each other: cutting a parameter
 * interval of a segment at a level, clipping a segment to the square [-1, 1] x [-1, 1], and
 * walking the clipped part through the cells of a grid. Positions along a segment are given as a
 * parameter running from 0 at its first end to 1 at its second, so intervals are compared rather
 * than points. The tables of cases feed parameterized tests, and the walk tests take their input
 * from clip_to_square. A last test pairs up non-finite and huge end points and checks only indices
 * and the number of visits.
 */
#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cf/segment_walk.h"

namespace quor {
namespace {

constexpr double nan_value = std::numeric_limits<double>::quiet_NaN();
constexpr double inf_value = std::numeric_limits<double>::infinity();

// A case's description as a test name: letters and digits, the rest as '_'.
std::string test_name(const char *text) {
    // Test names given to INSTANTIATE_TEST_SUITE_P must be unique within a table, so two
    // descriptions may not differ in punctuation alone: "a, b" and "a b c" stay apart, but "a-b"
    // and "a b" both become "a_b".
    std::string name(text);
    for (char &ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return name;
}

// ---- split_segment_interval --------------------------------------------------

struct SplitCase {
    // p0 and p1 are the coordinate at parameters 0 and 1, not at t0 and t1. With p = 0 to 4, the
    // interval 0.25 to 0.75 and c = 2, the coordinate runs from 1 to 3 within the interval and the
    // cut is at parameter 0.5.
    const char *name;
    double p0, p1, t0, t1, c;
    bool has_below, has_above;
    Interval<double> below, above; // compared only where the flag is set
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of its
// struct. Without it a failing case would be printed as raw bytes.
void PrintTo(const SplitCase &c, std::ostream *os) {
    *os << c.name;
}

class SplitSegmentInterval : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitSegmentInterval, GivesThePartsOnEachSide) {
    const SplitCase &k = GetParam();
    IntervalSplit<double> s = split_segment_interval(k.p0, k.p1, k.t0, k.t1, k.c);
    ASSERT_EQ(s.has_below, k.has_below);
    ASSERT_EQ(s.has_above, k.has_above);
    if (k.has_below) {
        EXPECT_DOUBLE_EQ(s.below.lo, k.below.lo);
        EXPECT_DOUBLE_EQ(s.below.hi, k.below.hi);
    }
    if (k.has_above) {
        EXPECT_DOUBLE_EQ(s.above.lo, k.above.lo);
        EXPECT_DOUBLE_EQ(s.above.hi, k.above.hi);
    }
    // The float version follows the same branches.
    IntervalSplit<float> f = split_segment_interval<float>(float(k.p0), float(k.p1), float(k.t0),
                                                           float(k.t1), float(k.c));
    // Only the flags are compared in float, as the bounds expected above are stated to double
    // precision.
    EXPECT_EQ(f.has_below, k.has_below);
    EXPECT_EQ(f.has_above, k.has_above);
}

// A coordinate equal to c counts as below, so a segment starting on c and rising gets has_below
// with the empty interval {0, 0}: a set flag does not promise any length. In the falling case, 1 -
// t = 0.25 gives t = 0.75, and the below part is the later one. The flat case would cut at t =
// 0.5, inside its interval, yet is expected whole on the below side.
INSTANTIATE_TEST_SUITE_P(
    Table, SplitSegmentInterval,
    ::testing::Values(
        SplitCase{"empty interval", 0, 1, 0.5, 0.5, 0.2, false, false, {}, {}},
        SplitCase{"reversed interval", 0, 1, 0.75, 0.25, 0.5, false, false, {}, {}},
        SplitCase{"end on c counts below", 0, 1, 0, 1, 1, true, false, {0, 1}, {}},
        SplitCase{"wholly above", 0.5, 1, 0, 1, 0.25, false, true, {}, {0, 1}},
        SplitCase{"rising crossing", 0, 1, 0, 1, 0.25, true, true, {0, 0.25}, {0.25, 1}},
        SplitCase{"falling crossing", 1, 0, 0, 1, 0.25, true, true, {0.75, 1}, {0, 0.75}},
        SplitCase{"crossing inside a sub-interval",
                  0,
                  4,
                  0.25,
                  0.75,
                  2,
                  true,
                  true,
                  {0.25, 0.5},
                  {0.5, 0.75}},
        SplitCase{"start on c leaves an empty below part",
                  0.25,
                  1,
                  0,
                  1,
                  0.25,
                  true,
                  true,
                  {0, 0},
                  {0, 1}},
        SplitCase{"crossing flatter than epsilon stays whole below",
                  0,
                  1e-13,
                  0.25,
                  1,
                  0.5e-13,
                  true,
                  false,
                  {0.25, 1},
                  {}},
        SplitCase{"NaN coordinate counts above", nan_value, 1, 0, 1, 0.5, false, true, {}, {0, 1}},
        SplitCase{"infinite coordinate keeps the piece whole below",
                  -inf_value,
                  1,
                  0,
                  1,
                  0.5,
                  true,
                  false,
                  {0, 1},
                  {}}),
    [](const auto &info) { return test_name(info.param.name); });

// ---- clip_to_square ------------------------------------------------------------

struct ClipCase {
    // Parts beyond the left or right side belong to none of the three intervals, so together they
    // need not cover 0 to 1.
    const char *name;
    Vec2<double> a, b;
    Interval<double> below, inside, above; // empty intervals compare as empty
};

void PrintTo(const ClipCase &c, std::ostream *os) {
    *os << c.name;
}

void expect_interval(Interval<double> got, Interval<double> want, const char *which) {
    SCOPED_TRACE(which);
    // Where an empty interval lies is left open, so only its emptiness is compared. The negated
    // test also takes reversed or NaN bounds as empty.
    if (!(want.lo < want.hi)) {
        EXPECT_FALSE(got.lo < got.hi) << got.lo << " " << got.hi;
        return;
    }
    EXPECT_DOUBLE_EQ(got.lo, want.lo);
    EXPECT_DOUBLE_EQ(got.hi, want.hi);
}

class ClipToSquare : public ::testing::TestWithParam<ClipCase> {};

TEST_P(ClipToSquare, SortsThePartsBySide) {
    const ClipCase &k = GetParam();
    SquareParts<double> parts = clip_to_square(k.a, k.b);
    expect_interval(parts.below, k.below, "below");
    expect_interval(parts.inside, k.inside, "inside");
    expect_interval(parts.above, k.above, "above");
}

const Interval<double> none{0, 0};

// For the segment through left and right, x = -2 + 4t reaches -1 at t = 0.25 and 1 at t = 0.75.
// The edges themselves count as inside.
INSTANTIATE_TEST_SUITE_P(
    Table, ClipToSquare,
    ::testing::Values(
        ClipCase{"inside", {-0.3, 0.2}, {0.7, -0.9}, none, {0, 1}, none},
        ClipCase{"through left and right", {-2, 0}, {2, 0.5}, none, {0.25, 0.75}, none},
        ClipCase{"through bottom and top",
                 {0, -3},
                 {0, 3},
                 {0, 1.0 / 3},
                 {1.0 / 3, 2.0 / 3},
                 {2.0 / 3, 1}},
        ClipCase{"down through top", {0.5, 2}, {0.5, 0}, none, {0.5, 1}, {0, 0.5}},
        ClipCase{"on the top edge", {1, 1}, {-1, 1}, none, {0, 1}, none},
        ClipCase{"on the bottom edge", {-1, -1}, {1, -1}, none, {0, 1}, none},
        ClipCase{"on the right edge", {1, -1}, {1, 1}, none, {0, 1}, none},
        ClipCase{"on the left edge", {-1, 1}, {-1, -1}, none, {0, 1}, none},
        ClipCase{"right of the square", {1.5, 0}, {2, 0.5}, none, none, none},
        ClipCase{"above and beyond both sides", {-3, 2}, {3, 2}, none, none, {1.0 / 3, 2.0 / 3}},
        ClipCase{"below, left part cut off", {-2, -1.5}, {0, -1.5}, {0.5, 1}, none, none},
        ClipCase{"flat crossing of the top edge stays inside",
                 {0, 1 - 1e-13},
                 {0.5, 1 + 1e-13},
                 none,
                 {0, 1},
                 none},
        ClipCase{"NaN vertex", {nan_value, 0}, {0.5, 0.5}, none, none, none}),
    [](const auto &info) { return test_name(info.param.name); });

// ---- walk_segment ----------------------------------------------------------------

struct Visit {
    uint32_t c, r;
    double h0, h1, y_top;
};

struct WalkCase {
    const char *name;
    uint32_t n_x, n_y;
    Vec2<double> a, b;
    // Cells expected, in walk order.
    std::vector<std::pair<uint32_t, uint32_t>> cells;
};

void PrintTo(const WalkCase &c, std::ostream *os) {
    *os << c.name;
}

class WalkSegment : public ::testing::TestWithParam<WalkCase> {};

// The walk visits the expected cells in order (columns left to right, rows
// bottom to top), the sub-pieces tile the clipped part and each lies in its cell.
TEST_P(WalkSegment, TilesThePartCellByCell) {
    const WalkCase &k = GetParam();
    CfGrid2<double> grid(k.n_x, k.n_y);
    // The walk takes the interval as given, so the clipping comes first.
    Interval<double> part = clip_to_square(k.a, k.b).inside;
    std::vector<Visit> visits;
    walk_segment(grid, k.a, k.b, part, [&](uint32_t c, uint32_t r, double h0, double h1, double y) {
        visits.push_back({c, r, h0, h1, y});
    });

    std::vector<std::pair<uint32_t, uint32_t>> cells;
    for (const Visit &v : visits)
        cells.emplace_back(v.c, v.r);
    EXPECT_EQ(cells, k.cells);

    // The walk goes by column, so a segment running right to left is visited with its later
    // parameters first. Sorting has to wait until the visiting order has been compared.
    std::sort(visits.begin(), visits.end(),
              [](const Visit &p, const Visit &q) { return p.h0 < q.h0; });
    double t = part.lo;
    for (const Visit &v : visits) {
        ASSERT_LT(v.c, k.n_x);
        ASSERT_LT(v.r, k.n_y);
        // A piece must start where the one before it ended, which rules out gaps and overlaps.
        EXPECT_DOUBLE_EQ(v.h0, t);
        EXPECT_LE(v.h0, v.h1);
        t = v.h1;
        // The midpoint is tested because the ends of a piece may lie on a border shared by two
        // cells.
        Vec2<double> mid = point_at(k.a, k.b, (v.h0 + v.h1) * 0.5);
        EXPECT_GE(mid.x, v.c * grid.dx - 1 - 1e-12);
        EXPECT_LE(mid.x, (v.c + 1) * grid.dx - 1 + 1e-12);
        EXPECT_GE(mid.y, v.r * grid.dy - 1 - 1e-12);
        EXPECT_LE(mid.y, (v.r + 1) * grid.dy - 1 + 1e-12);
        EXPECT_DOUBLE_EQ(v.y_top, (v.r + 1) * grid.dy - 1);
    }
    // Without this a walk that stopped early would pass, since the loop only sees the pieces it
    // was given.
    if (part.lo < part.hi) {
        EXPECT_DOUBLE_EQ(t, part.hi);
    }
}

using Cells = std::vector<std::pair<uint32_t, uint32_t>>;

// In the rising diagonal, y reaches -0.5 at t = 0.3 and x only at t = 1/3, so cell (0, 1) comes
// before (1, 1). A segment on an interior line goes to the higher cell, but at the far edge that
// would be row 49 of 49, so the last row takes it.
INSTANTIATE_TEST_SUITE_P(
    Table, WalkSegment,
    ::testing::Values(
        WalkCase{"rising diagonal",
                 4,
                 4,
                 {-0.9, -0.8},
                 {0.3, 0.2},
                 Cells{{0, 0}, {0, 1}, {1, 1}, {2, 1}, {2, 2}}},
        WalkCase{"rising, right to left",
                 4,
                 4,
                 {0.6, -0.75},
                 {-0.6, 0.7},
                 Cells{{0, 3}, {1, 1}, {1, 2}, {1, 3}, {2, 0}, {2, 1}, {3, 0}}},
        WalkCase{"horizontal on an interior line counts in the row above",
                 4,
                 4,
                 {-0.7, 0},
                 {0.2, 0},
                 Cells{{0, 2}, {1, 2}, {2, 2}}},
        WalkCase{"vertical on an interior line counts in the column right of it",
                 4,
                 4,
                 {0.5, -0.2},
                 {0.5, 0.2},
                 Cells{{3, 1}, {3, 2}}},
        WalkCase{"on the top edge counts in the last row",
                 3,
                 49,
                 {1, 1},
                 {-1, 1},
                 Cells{{0, 48}, {1, 48}, {2, 48}}},
        WalkCase{"on the right edge counts in the last column",
                 49,
                 3,
                 {1, -1},
                 {1, 1},
                 Cells{{48, 0}, {48, 1}, {48, 2}}},
        WalkCase{
            "leaving the square is clipped", 2, 2, {-0.5, 0.5}, {3, 0.5}, Cells{{0, 1}, {1, 1}}},
        WalkCase{"single cell grid", 1, 1, {-2, -2}, {2, 2}, Cells{{0, 0}}}),
    [](const auto &info) { return test_name(info.param.name); });

// Non-finite and huge coordinates keep the walk inside the grid and finite in time.
TEST(WalkSegmentHostile, StaysInsideTheGrid) {
    const double huge = 1e30;
    const Vec2<double> points[] = {{nan_value, 0.1},  {0.2, nan_value}, {inf_value, 0.3},
                                   {-inf_value, 0.4}, {0.5, inf_value}, {-huge, huge},
                                   {huge, -huge},     {0.25, -0.5}};
    // Unequal sides let the checks notice a swapped column and row.
    CfGrid2<double> grid(5, 3);
    for (Vec2<double> a : points)
        for (Vec2<double> b : points) {
            uint64_t count = 0;
            // A failed ASSERT returns from this lambda only, and the walk goes on.
            auto visit = [&](uint32_t c, uint32_t r, double, double, double) {
                ASSERT_LT(c, grid.n_x);
                ASSERT_LT(r, grid.n_y);
                ++count;
            };
            // The unclipped interval makes the walk itself keep its indices in the grid, without
            // help from clip_to_square.
            walk_segment(grid, a, b, Interval<double>{0, 1}, visit);
            SquareParts<double> parts = clip_to_square(a, b);
            walk_segment(grid, a, b, parts.inside, visit);
            // The count covers both walks, hence the factor 2: here at most 2 * 6 * 4 = 48 visits.
            EXPECT_LE(count, 2u * (grid.n_x + 1) * (grid.n_y + 1));
        }
}

} // namespace
} // namespace quor
