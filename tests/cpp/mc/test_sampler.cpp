/*
 * Checks how a grid shape, a set of sampling flags and uniform draws become sample positions. The
 * grid tests fix the geometry that the later ones build on: the domain [-1, 1] split into equal
 * cells, with x varying fastest in the flat index. Stratification may change the requested sample
 * count, and placement then uses the strata together with that changed count, so setup has to come
 * before placement. The adaptive tests mark the cells near simplices in a bitmask, and the
 * schedule test uses such a mask to decide how many samples a voxel gets.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "log_capture.h"
#include "mc/sampler.h"

namespace quor {
namespace {

// Holds no state; it exists so that each typed test runs once with float and once with double.
template <typename T> class SamplerTest : public ::testing::Test {};
using Scalars = ::testing::Types<float, double>;
TYPED_TEST_SUITE(SamplerTest, Scalars);

TYPED_TEST(SamplerTest, GridsFromArrayExtents) {
    using T = TypeParam;
    // The extents come in array order, slowest axis first, so the last argument is the cell count
    // along x. Swapping them would still give 6 cells here, which is why the counts and widths are
    // checked per axis.
    SampleGrid2<T> g2 = make_sample_grid<T>(2, 3); // (h, w): 3 cells along x
    EXPECT_EQ(g2.n_x, 3u);
    EXPECT_EQ(g2.n_y, 2u);
    EXPECT_EQ(g2.vs.x, T(2) / T(3));
    EXPECT_EQ(g2.vs.y, T(1));
    // q0 is the centre of the first cell: half a cell in from -1, here about -2/3. The comparison
    // is exact, so the expected value repeats the arithmetic instead of using a rounded literal.
    EXPECT_EQ(g2.q0.x, g2.vs.x * T(0.5) - T(1));
    EXPECT_EQ(g2.q0.y, T(-0.5));
    EXPECT_EQ(g2.cell_measure, g2.vs.x * T(1));
    EXPECT_EQ(num_cells(g2), 6u);

    SampleGrid3<T> g3 = make_sample_grid<T>(2, 3, 4); // (d, h, w)
    EXPECT_EQ(g3.n_x, 4u);
    EXPECT_EQ(g3.n_y, 3u);
    EXPECT_EQ(g3.n_z, 2u);
    EXPECT_EQ(g3.q0.z, T(-0.5));
    // The product is grouped as (x * y) * z because 2/3 is not representable and the test compares
    // exactly.
    EXPECT_EQ(g3.cell_measure, (T(0.5) * (T(2) / T(3))) * T(1));
    EXPECT_EQ(num_cells(g3), 24u);
    // Flat index 23 is cell (x, y, z) = (3, 2, 1); u = 0 puts the sample on its
    // lower corner.
    PlacedSample<Vec3<T>> s = place_sample(g3, NoStrata{}, 23, 0, 1, Vec3<T>(T(0)));
    // The index splits as 23 = 3 + 4 * (2 + 3 * 1), with 4 cells along x and 3 along y. With u = 0
    // the cell coordinates g are whole numbers.
    EXPECT_EQ(s.g.x, T(3));
    EXPECT_EQ(s.g.y, T(2));
    EXPECT_EQ(s.g.z, T(1));
    // The lower corner in domain units is -1 + 3 * 0.5 = 0.5 along x and -1 + 1 * 1 = 0 along z;
    // along y it is about 1/3, so that line computes its value.
    EXPECT_EQ(s.p.x, T(0.5));
    EXPECT_EQ(s.p.y, g3.vs.y * T(2) - T(1));
    EXPECT_EQ(s.p.z, T(0));
}

TYPED_TEST(SamplerTest, Stratification) {
    using T = TypeParam;
    const std::string message = "[Trace] quor::voxelize_mc_2d(): Increased sample count from ";
    // One request and its outcome: `used` is the count after setup and `t` the number of strata
    // per axis, so that used = t * t when stratified. Without stratification `t` is a placeholder
    // that the loop does not compare.
    struct Case {
        uint8_t flags;
        uint32_t requested, used, t;
        std::string logged; // empty: no line
    };
    // A count that is not a square goes up to the next one: 5 lies between 2 * 2 and 3 * 3, so 9
    // samples are used. At the top of the range 65536 * 65536 = 4294967296 is one more than a
    // uint32_t holds, so 65535 strata per axis is the limit.
    const Case cases[] = {
        {Stratified, 4, 4, 2, ""},
        {Stratified, 5, 9, 3, message + "5 to 9 (=3*3) for stratified sampling."},
        {Stratified | Adaptive, 10, 16, 4, message + "10 to 16 (=4*4) for stratified sampling."},
        {Stratified, 1, 1, 1, ""},
        {Stratified, 0, 0, 0, ""},
        // The largest square that fits 32 bits; above it the next square does
        // not (in 32-bit arithmetic it wrapped to 0), so the count is lowered.
        {Stratified, 4294836225u, 4294836225u, 65535, ""},
        {Stratified, 4294836226u, 4294836225u, 65535,
         "[Warn] quor::voxelize_mc_2d(): Lowered sample count from 4294836226 to 4294836225 "
         "(=65535*65535) for stratified sampling: its next square does not fit 32 bits."},
        {Stratified, 4294967295u, 4294836225u, 65535,
         "[Warn] quor::voxelize_mc_2d(): Lowered sample count from 4294967295 to 4294836225 "
         "(=65535*65535) for stratified sampling: its next square does not fit 32 bits."},
        {Adaptive, 5, 5, 0, ""},
        {Empty, 7, 7, 0, ""},
    };
    // Different widths along x and y, so that a stratum size computed from the wrong axis fails.
    const Vec2<T> vs(T(0.5), T(0.25));
    for (const Case &c : cases) {
        // A new capture for each case keeps lines logged by earlier cases out of the comparison.
        // It opens at Trace level because the message about a raised count is a trace line.
        testing::LogCapture log(LogLevel::Trace);
        uint32_t n = c.requested;
        Strata<T> strata = setup_stratification(SamplingFlagBits(c.flags), &n, vs);
        EXPECT_EQ(n, c.used) << "requested " << c.requested;
        EXPECT_EQ(strata.stratified, (c.flags & Stratified) != 0);
        // With zero samples t is 0, and the expected stratum size would divide by zero, so the
        // strata are compared only for t > 0.
        if (strata.stratified && c.t > 0) {
            EXPECT_EQ(strata.t, c.t);
            EXPECT_EQ(strata.size.x, vs.x / T(c.t));
            EXPECT_EQ(strata.size.y, vs.y / T(c.t));
        }
        // Comparing the whole list also catches a line logged where none is expected, or the same
        // line logged twice.
        std::vector<std::string> expected;
        if (!c.logged.empty()) expected.push_back(c.logged);
        EXPECT_EQ(log.captured(), expected) << "requested " << c.requested;
    }
}

TYPED_TEST(SamplerTest, StrataVisitedRowByRow) {
    using T = TypeParam;
    // Voxel 6 of a 4 x 4 grid is cell (2, 1), lower corner (0, -0.5). With the
    // draws in the middle of [0, 1), sample k lands in the middle of stratum
    // (k mod t, k div t); g is the same point in cell units.
    const SampleGrid2<T> grid = make_sample_grid<T>(4, 4);
    // A request of 4 gives t = 2, and 5 is raised to 9 with t = 3. The inner loop runs to the
    // updated n, so it visits every stratum.
    for (uint32_t requested : {4u, 5u}) {
        uint32_t n = requested;
        const Strata<T> strata = setup_stratification(Stratified, &n, grid.vs);
        const uint32_t t = strata.t;
        for (uint32_t k = 0; k < n; ++k) {
            // The division is done on integers before the conversion to double. For k = 5 and t =
            // 3 this gives stratum (2, 1), so p.x = 2.5 * 0.5 / 3 = 0.417 and p.y = -0.5 + 1.5 *
            // 0.5 / 3 = -0.25.
            const double i = k % t, j = k / t;
            PlacedSample<Vec2<T>> s = place_sample(grid, strata, 6, k, n, Vec2<T>(T(0.5)));
            EXPECT_NEAR(s.p.x, 0.0 + (i + 0.5) * 0.5 / t, 1e-6) << "k " << k << " t " << t;
            EXPECT_NEAR(s.p.y, -0.5 + (j + 0.5) * 0.5 / t, 1e-6) << "k " << k << " t " << t;
            EXPECT_NEAR(s.g.x, 2.0 + (i + 0.5) / t, 1e-6) << "k " << k << " t " << t;
            EXPECT_NEAR(s.g.y, 1.0 + (j + 0.5) / t, 1e-6) << "k " << k << " t " << t;
        }
    }
}

TYPED_TEST(SamplerTest, PlacementInsideTheVoxel) {
    using T = TypeParam;
    // u1 moves x and u2 moves y; with n_v = 1 a stratified call places uniformly
    // over the whole voxel (an unmarked voxel under adaptive sampling).
    const SampleGrid2<T> grid = make_sample_grid<T>(4, 8); // cells 0.25 wide, 0.5 high
    // Nine is already a square, so setup leaves the count at 9 with 3 strata per axis, as the n_v
    // = 9 cases below assume.
    uint32_t n = 9;
    const Strata<T> stratified = setup_stratification(Stratified, &n, grid.vs);
    uint32_t m = 9;
    const Strata<T> plain = setup_stratification(Empty, &m, grid.vs);
    // The expected point is given twice, as p in domain units and as g in cell units. For k = 5 of
    // 9 the stratum is (2, 1); with u1 = 0.25, g.x = 5 + 2.25 / 3 = 5.75 and p.x = 0.25 + 2.25 /
    // 12, because a stratum is 0.25 / 3 = 1/12 wide.
    struct Case {
        const Strata<T> *strata;
        uint32_t k, n_v;
        double u1, u2, px, py, gx, gy;
    };
    // Voxel 13 is cell (5, 1), lower corner (0.25, -0.5).
    const Case cases[] = {
        {&plain, 0, 9, 0.25, 0.75, 0.3125, -0.125, 5.25, 1.75},
        {&plain, 8, 9, 0.0, 0.5, 0.25, -0.25, 5.0, 1.5},
        {&stratified, 0, 1, 0.25, 0.75, 0.3125, -0.125, 5.25, 1.75},
        {&stratified, 5, 9, 0.25, 0.75, 0.25 + 2.25 / 12, -0.5 + 1.75 / 6, 5.75, 1.0 + 1.75 / 3},
        // The example of a sample about 0.67 cells into its cell, in the third
        // stratum column: its footprint centre is 5.67, not 5.01.
        {&stratified, 2, 9, 0.01, 0.5, 0.25 + (2.01 / 12), -0.5 + 0.5 / 6, 5.0 + 2.01 / 3,
         1.0 + 0.5 / 3},
    };
    for (const Case &c : cases) {
        PlacedSample<Vec2<T>> s =
            place_sample(grid, *c.strata, 13, c.k, c.n_v, Vec2<T>(T(c.u1), T(c.u2)));
        EXPECT_NEAR(s.p.x, c.px, 1e-6) << "k " << c.k << " n_v " << c.n_v;
        EXPECT_NEAR(s.p.y, c.py, 1e-6) << "k " << c.k << " n_v " << c.n_v;
        EXPECT_NEAR(s.g.x, c.gx, 1e-6) << "k " << c.k << " n_v " << c.n_v;
        EXPECT_NEAR(s.g.y, c.gy, 1e-6) << "k " << c.k << " n_v " << c.n_v;
    }
}

// The marked cells as (x, y) or (x, y, z) triples, z = 0 in 2D.
using Cells = std::set<std::tuple<uint32_t, uint32_t, uint32_t>>;

// Both ends of each range are included: box_cells(0, 2, 0, 3) holds 3 * 4 = 12 cells. A range
// whose start exceeds its end gives an empty set.
Cells box_cells(uint32_t x0, uint32_t x1, uint32_t y0, uint32_t y1, uint32_t z0 = 0,
                uint32_t z1 = 0) {
    Cells cells;
    for (uint32_t z = z0; z <= z1; ++z)
        for (uint32_t y = y0; y <= y1; ++y)
            for (uint32_t x = x0; x <= x1; ++x)
                cells.insert({x, y, z});
    return cells;
}

// Marks the cells near the given simplices and turns the set bits back into cell coordinates, so
// that the tests can compare sets. A simplex has as many corners as the grid has dimensions: two
// in 2D, three in 3D.
template <typename Grid>
Cells marked_cells(const Grid &grid, const std::vector<typename Grid::Scalar> &vertices,
                   const std::vector<uint32_t> &simplices, double radius) {
    const uint64_t n = num_cells(grid);
    // One bit per cell, rounded up to whole words: 16 cells and 64 cells both take one word. The
    // words start at zero, since any bit already set would be read as a marked cell.
    std::vector<uint64_t> words((n + 63) / 64, 0);
    const uint32_t m = static_cast<uint32_t>(simplices.size() / Grid::dim);
    mark_all_simplices(CellMarking<Grid>{vertices.data(), simplices.data(), m, grid,
                                         typename Grid::Scalar(radius), words.data()});
    Cells cells;
    for (uint64_t v = 0; v < n; ++v) {
        if (!test_bit(words.data(), v)) continue;
        // Undoes the flat index. In a grid with 8 cells along x and 4 along y, v = 45 gives s = 32
        // and r = 13, so the cell is (5, 1, 1). In 2D v stays below s, which leaves z = 0.
        const uint32_t s = grid.n_x * grid.n_y, r = uint32_t(v) % s;
        cells.insert({r % grid.n_x, r / grid.n_x, uint32_t(v) / s});
    }
    // The last word can have room beyond the grid, bits 16 to 63 for a 4 x 4 grid. A bit set there
    // belongs to no cell and would not show up in the returned set.
    for (uint64_t bit = n; bit < 64 * words.size(); ++bit)
        EXPECT_FALSE(test_bit(words.data(), bit)) << "bit past the grid " << bit;
    return cells;
}

TYPED_TEST(SamplerTest, AdaptiveMarks2D) {
    using T = TypeParam;
    const T nan = std::numeric_limits<T>::quiet_NaN(), inf = std::numeric_limits<T>::infinity();
    struct Case {
        const char *what;
        std::vector<T> vertices;
        double radius;
        Cells expected;
    };
    // 4 x 4 grid, cells 0.5 wide: grid coordinate = 2 * (x + 1).
    // clang-format off
    const std::vector<Case> cases = {
        {"bounding box of the segment",
         {T(-0.3), T(-0.3), T(0.1), T(0.2)},
         0.0,
         box_cells(1, 2, 1, 2)},
        {"grown by the radius", {T(-0.3), T(-0.3), T(0.1), T(0.2)}, 0.35, box_cells(0, 2, 0, 3)},
        {"upper end on a cell edge marks the cell above",
         {T(0.1), T(0), T(-0.6), T(-0.3)},
         0.0,
         box_cells(0, 2, 1, 2)},
        {"ends in -1 < g < 0: floor gives -1, nothing",
         {T(-1.4), T(0.1), T(-1.1), T(0.3)},
         0.0,
         {}},
        {"ends in -1 < g < 0 in y only", {T(0.1), T(-1.4), T(0.3), T(-1.1)}, 0.0, {}},
        {"right of the domain", {T(1.1), T(0), T(1.5), T(0.2)}, 0.05, {}},
        {"across the whole domain", {T(-3), T(-0.9), T(3), T(-0.8)}, 0.0, box_cells(0, 3, 0, 0)},
        {"NaN corner: the other corner's box",
         {nan, nan, T(0.1), T(0.2)},
         0.0,
         box_cells(2, 2, 2, 2)},
        {"infinite corner: clamped to the grid",
         {-inf, T(0.1), T(0.1), T(0.2)},
         0.0,
         box_cells(0, 2, 2, 2)},
    };
    // clang-format on
    const SampleGrid2<T> grid = make_sample_grid<T>(4, 4);
    // Each case is a single segment. For the second one, x runs from -0.3 - 0.35 = -0.65 to 0.45,
    // which is 0.7 to 2.9 in grid coordinates and so cells 0 to 2; y reaches 0.55, or 3.1, and so
    // cell 3.
    for (const Case &c : cases)
        EXPECT_EQ(marked_cells(grid, c.vertices, {0, 1}, c.radius), c.expected) << c.what;

    // Several simplices: the union of their boxes; a NaN radius marks nothing.
    const std::vector<T> two = {T(-0.9), T(-0.9), T(-0.6), T(-0.6), T(0.6), T(0.6), T(0.9), T(0.9)};
    // The two segments lie in opposite corner cells. One box around both would mark all 16 cells,
    // so this tells a union of boxes from a joint box.
    Cells both = box_cells(0, 0, 0, 0);
    both.insert({3, 3, 0});
    EXPECT_EQ(marked_cells(grid, two, {0, 1, 2, 3}, 0.0), both);
    EXPECT_EQ(marked_cells(grid, two, {0, 1, 2, 3}, double(nan)), Cells{});
}

TYPED_TEST(SamplerTest, AdaptiveMarks3D) {
    using T = TypeParam;
    // (n_z, n_y, n_x) = (2, 4, 8): cells 0.25 x 0.5 x 1.
    const SampleGrid3<T> grid = make_sample_grid<T>(2, 4, 8);
    // The upper ends of the box come from different corners, x from the second and y and z from
    // the third. Marking goes by the box, not by the triangle itself: cell (2, 2, 1) is expected
    // although the triangle does not enter it.
    const std::vector<T> triangle = {T(-0.3), T(0.1), T(-0.5), T(0.2), T(0.2),
                                     T(-0.2), T(0.0), T(0.4),  T(0.5)};
    // Box x [-0.3, 0.2] -> cells 2..4, y [0.1, 0.4] -> cell 2, z [-0.5, 0.5] -> cells 0..1.
    EXPECT_EQ(marked_cells(grid, triangle, {0, 1, 2}, 0.0), box_cells(2, 4, 2, 2, 0, 1));
    // Grown by 0.15: x [-0.45, 0.35] -> 2..5, y [-0.05, 0.55] -> 1..3, z stays 0..1.
    EXPECT_EQ(marked_cells(grid, triangle, {0, 1, 2}, 0.15), box_cells(2, 5, 1, 3, 0, 1));
}

TEST(SampleSchedule, VoxelMajorWithAdaptiveSkips) {
    using Sample = std::tuple<uint32_t, uint32_t, uint32_t>; // v, k, n_v
    // Voxels 1 and 3 of four are marked, so marked and unmarked voxels alternate.
    uint64_t marks[1] = {0};
    set_bit(marks, 1);
    set_bit(marks, 3);
    // With a mask, an unmarked voxel gets one sample with n_v = 1 and a marked one gets all N: for
    // N = 3 that is 1 + 3 + 1 + 3 = 8 visits. A count of zero visits nothing, not even the single
    // sample of an unmarked voxel.
    struct Case {
        uint32_t num_samples;
        const uint64_t *marks;
        std::vector<Sample> expected;
    };
    // clang-format off
    const Case cases[] = {
        {2,
         nullptr,
         {{0, 0, 2}, {0, 1, 2}, {1, 0, 2}, {1, 1, 2}, {2, 0, 2}, {2, 1, 2}, {3, 0, 2}, {3, 1, 2}}},
        {3,
         marks,
         {{0, 0, 1}, {1, 0, 3}, {1, 1, 3}, {1, 2, 3}, {2, 0, 1}, {3, 0, 3}, {3, 1, 3}, {3, 2, 3}}},
        {1, marks, {{0, 0, 1}, {1, 0, 1}, {2, 0, 1}, {3, 0, 1}}},
        {0, marks, {}},
        {0, nullptr, {}},
    };
    // clang-format on
    for (const Case &c : cases) {
        // A vector rather than a set, because the order of the visits is part of what is checked:
        // all k of one voxel before the next voxel.
        std::vector<Sample> visited;
        for_each_scheduled_sample(
            SampleSchedule{4, c.num_samples, c.marks},
            [&](uint32_t v, uint32_t k, uint32_t n_v) { visited.emplace_back(v, k, n_v); });
        EXPECT_EQ(visited, c.expected) << "N " << c.num_samples << (c.marks ? " adaptive" : "");
    }
}

} // namespace
} // namespace quor
