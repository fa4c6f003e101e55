#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "cf/polygon_clip.h"

namespace {

using quor::Polygon;
using quor::Vec3;

template <typename T> class SplitPolygon : public ::testing::Test {};
using Scalars = ::testing::Types<float, double>;
TYPED_TEST_SUITE(SplitPolygon, Scalars);

struct P {
    double b0, b1, b2;
};

struct SplitCase {
    std::string name;
    std::vector<P> input;
    P row;
    double level;
    double min_gap; // < 0: the default threshold
    std::vector<P> below, above;
};

const double nan = std::numeric_limits<double>::quiet_NaN();
const std::vector<P> tri = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};

const std::vector<SplitCase> split_cases = {
    {"all below, level on the top vertex", tri, {0, 1, 2}, 2, -1, tri, {}},
    {"all above", tri, {0, 1, 2}, -0.5, -1, {}, tri},
    {"two crossings keep order and orientation",
     tri,
     {0, 1, 0},
     0.5,
     -1,
     {{1, 0, 0}, {0.5, 0.5, 0}, {0, 0.5, 0.5}, {0, 0, 1}},
     {{0.5, 0.5, 0}, {0, 1, 0}, {0, 0.5, 0.5}}},
    // A on the level with B above: t = 0 repeats A in below.
    {"point on the level followed by one above",
     tri,
     {1, 2, 0},
     1,
     -1,
     {{1, 0, 0}, {1, 0, 0}, {0, 0.5, 0.5}, {0, 0, 1}},
     {{1, 0, 0}, {0, 1, 0}, {0, 0.5, 0.5}}},
    // B above with C on the level: t = 1 gives C, then C itself.
    {"point above followed by one on the level",
     tri,
     {0, 2, 1},
     1,
     -1,
     {{1, 0, 0}, {0.5, 0.5, 0}, {0, 0, 1}, {0, 0, 1}},
     {{0.5, 0.5, 0}, {0, 1, 0}, {0, 0, 1}}},
    {"crossing within the threshold makes no point",
     tri,
     {0, 1e-13, 0},
     0.5e-13,
     -1,
     {{1, 0, 0}, {0, 0, 1}},
     {{0, 1, 0}}},
    {"zero gap makes every crossing point",
     tri,
     {0, 1e-13, 0},
     0.5e-13,
     0,
     {{1, 0, 0}, {0.5, 0.5, 0}, {0, 0.5, 0.5}, {0, 0, 1}},
     {{0.5, 0.5, 0}, {0, 1, 0}, {0, 0.5, 0.5}}},
    {"NaN entry counts as above",
     {{1, 0, 0}, {nan, nan, nan}, {0, 0, 1}},
     {0, 1, 0},
     0.5,
     -1,
     {{1, 0, 0}, {0, 0, 1}},
     {{nan, nan, nan}}},
    {"fewer than three entries give nothing", {{1, 0, 0}, {0, 1, 0}}, {0, 1, 2}, 5, -1, {}, {}},
};

template <typename T>
void expect_polygon(const Polygon<T> &got, const std::vector<P> &want, const std::string &what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    const double tol = sizeof(T) == 4 ? 1e-6 : 1e-14;
    for (size_t q = 0; q < want.size(); ++q) {
        if (std::isnan(want[q].b0)) {
            EXPECT_TRUE(std::isnan(got[q].x) && std::isnan(got[q].y) && std::isnan(got[q].z));
            continue;
        }
        EXPECT_NEAR(got[q].x, want[q].b0, tol) << what << " entry " << q;
        EXPECT_NEAR(got[q].y, want[q].b1, tol) << what << " entry " << q;
        EXPECT_NEAR(got[q].z, want[q].b2, tol) << what << " entry " << q;
    }
}

TYPED_TEST(SplitPolygon, Cases) {
    using T = TypeParam;
    for (const SplitCase &c : split_cases) {
        Polygon<T> input, below{{T(9), T(9), T(9)}}, above{{T(9), T(9), T(9)}};
        for (const P &p : c.input)
            input.push_back({T(p.b0), T(p.b1), T(p.b2)});
        const Vec3<T> row(T(c.row.b0), T(c.row.b1), T(c.row.b2));
        if (c.min_gap < 0)
            quor::split_polygon(input, row, T(c.level), below, above);
        else
            quor::split_polygon(input, row, T(c.level), below, above, T(c.min_gap));
        expect_polygon(below, c.below, c.name + ": below");
        expect_polygon(above, c.above, c.name + ": above");
    }
}

// A crossing is interpolated from the edge's end nearer the level, whichever
// way the edge runs: the far vertex's small weight at the crossing keeps its
// relative precision, so its position (weight times a huge coordinate) stays
// right to rounding. From the far end that weight is 1 - t with t close to 1.
TYPED_TEST(SplitPolygon, CrossingsNearAFarVertexKeepTheirPrecision) {
    using T = TypeParam;
    const T eps = std::numeric_limits<T>::epsilon();
    for (double far : {1e6, 1e15, 1e30}) {
        if (!(far < double(std::numeric_limits<T>::max()))) continue;
        // The triangle A = 0, B = far, C = 0 along x, split at x = 0.75: the
        // edges A -> B and B -> C both cross, in opposite directions.
        const Vec3<T> row(T(0), T(far), T(0));
        const Polygon<T> input = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
        Polygon<T> below, above;
        quor::split_polygon(input, row, T(0.75), below, above);
        ASSERT_EQ(below.size(), 4u) << far;
        const double weight = 0.75 / double(T(far));
        for (size_t q : {size_t(1), size_t(2)}) { // the two crossings
            EXPECT_NEAR(double(below[q].y), weight, 4 * eps * weight) << far << " entry " << q;
            EXPECT_NEAR(double(dot(below[q], row)), 0.75, 4 * eps) << far << " entry " << q;
        }
    }
}

TYPED_TEST(SplitPolygon, PieceToWorldInterpolatesInOrder) {
    using T = TypeParam;
    const Vec3<T> A(1, 2, 3), B(-1, 0, 4), C(0, 0, -2);
    const Polygon<T> piece = {{1, 0, 0}, {0, 0, 1}, {T(0.5), T(0.25), T(0.25)}};
    std::vector<Vec3<T>> world{{T(7), T(7), T(7)}}; // stale content is replaced
    quor::piece_to_world(piece, A, B, C, world);
    ASSERT_EQ(world.size(), 3u);
    const double want[3][3] = {{1, 2, 3}, {0, 0, -2}, {0.25, 1, 2}};
    for (int q = 0; q < 3; ++q) {
        EXPECT_DOUBLE_EQ(world[q].x, want[q][0]);
        EXPECT_DOUBLE_EQ(world[q].y, want[q][1]);
        EXPECT_DOUBLE_EQ(world[q].z, want[q][2]);
    }
}

} // namespace
