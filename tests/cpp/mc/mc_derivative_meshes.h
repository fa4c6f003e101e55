// Small meshes and inputs shared by the Monte Carlo derivative kernel tests.
#pragma once

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace quor::testing_meshes {

// A star-shaped loop of `n` vertices around (0.1, -0.05), partly outside the
// domain, followed by an open segment and a segment whose ends coincide.
template <typename T> void star_loop(int n, std::vector<T> &vertices, std::vector<uint32_t> &segs) {
    const double pi = 3.14159265358979323846;
    for (int i = 0; i < n; ++i) {
        double angle = 2 * pi * (i + 0.3 * std::sin(3.0 * i)) / n;
        double radius = 0.5 + 0.6 * std::fabs(std::sin(1.7 * i));
        vertices.push_back(T(0.1 + radius * std::cos(angle)));
        vertices.push_back(T(-0.05 + radius * std::sin(angle)));
        segs.push_back(uint32_t(i));
        segs.push_back(uint32_t((i + 1) % n));
    }
    uint32_t open = uint32_t(n);
    vertices.insert(vertices.end(), {T(-0.7), T(0.65), T(0.3), T(0.2)});
    segs.insert(segs.end(), {open, open + 1, open + 1, open + 1});
}

// An octahedron, scaled and shifted so that its faces cut the cells in general
// position, followed by a triangle that names one vertex twice.
template <typename T> void octahedron(std::vector<T> &vertices, std::vector<uint32_t> &triangles) {
    const double corners[6][3] = {{1, 0, 0},  {-1, 0, 0}, {0, 1, 0},
                                  {0, -1, 0}, {0, 0, 1},  {0, 0, -1}};
    for (const auto &c : corners) {
        vertices.push_back(T(0.07 + 0.83 * c[0] + 0.1 * c[1]));
        vertices.push_back(T(-0.04 + 0.77 * c[1] - 0.12 * c[2]));
        vertices.push_back(T(0.11 + 0.71 * c[2] + 0.05 * c[0]));
    }
    const uint32_t faces[8][3] = {{0, 2, 4}, {2, 1, 4}, {1, 3, 4}, {3, 0, 4},
                                  {2, 0, 5}, {1, 2, 5}, {3, 1, 5}, {0, 3, 5}};
    for (const auto &f : faces)
        triangles.insert(triangles.end(), {f[0], f[1], f[2]});
    triangles.insert(triangles.end(), {0, 2, 2});
}

// `count` values uniform in [-1, 1] from a fixed generator.
template <typename T> std::vector<T> uniform_values(size_t count, uint32_t seed) {
    std::mt19937 generator(seed);
    std::uniform_real_distribution<double> distribution(-1.0, 1.0);
    std::vector<T> values(count);
    for (T &v : values)
        v = T(distribution(generator));
    return values;
}

} // namespace quor::testing_meshes
