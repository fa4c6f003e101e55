// Voxelizes an axis-aligned box in closed form and prints the volume the grid
// holds beside the box's own volume.
//
//   box_volume [lo_x lo_y lo_z hi_x hi_y hi_z [n]]
//
// The box is clipped to the grid's domain [-1, 1]^3; n cells per axis (16).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <quor/voxelize.h>

int main(int argc, char **argv) {
    double lo[3] = {-0.5, -0.25, -0.6}, hi[3] = {0.3, 0.7, 0.2};
    uint32_t n = 16;
    if (argc != 1 && argc != 7 && argc != 8) {
        std::fprintf(stderr, "usage: %s [lo_x lo_y lo_z hi_x hi_y hi_z [n]]\n", argv[0]);
        return 2;
    }
    if (argc >= 7)
        for (int a = 0; a < 3; ++a)
            lo[a] = std::atof(argv[1 + a]), hi[a] = std::atof(argv[4 + a]);
    if (argc == 8) n = uint32_t(std::strtoul(argv[7], nullptr, 10));

    // Corner c takes x from bit 0, y from bit 1, z from bit 2 (#8 by 3).
    std::vector<double> vertices;
    for (int c = 0; c < 8; ++c)
        for (int a = 0; a < 3; ++a)
            vertices.push_back((c >> a) & 1 ? hi[a] : lo[a]);
    // Two triangles per face, counter-clockwise seen from outside (#12 by 3).
    const uint32_t quads[6][4] = {{0, 4, 6, 2}, {1, 3, 7, 5}, {0, 1, 5, 4},
                                  {2, 6, 7, 3}, {0, 2, 3, 1}, {4, 5, 7, 6}};
    std::vector<uint32_t> triangles;
    for (const auto &q : quads)
        triangles.insert(triangles.end(), {q[0], q[1], q[2], q[0], q[2], q[3]});

    // Covered fraction of every cell, x-last order (n_z, n_y, n_x) = (n, n, n):
    // cell (x, y, z) at (z * n + y) * n + x. The entry adds into the grid, so it
    // starts at zero.
    const quor::Mesh<double> mesh{vertices.data(), 8, triangles.data(),
                                  uint32_t(triangles.size() / 3)};
    quor::ClosedFormSettings<3> settings{};
    settings.grid = {{n, n, n}, quor::AxisOrder::XLast};
    std::vector<double> occupancy(size_t(n) * n * n, 0.0);
    quor::voxelize_cf<3, double>(mesh, settings, occupancy.data());

    const double cell = (2.0 / n) * (2.0 / n) * (2.0 / n);
    double grid_volume = 0;
    for (double v : occupancy)
        grid_volume += v * cell;
    double box_volume = 1;
    for (int a = 0; a < 3; ++a)
        box_volume *= std::max(0.0, std::min(hi[a], 1.0) - std::max(lo[a], -1.0));
    std::printf("volume %.12f\nexact  %.12f\n", grid_volume, box_volume);
    return 0;
}
