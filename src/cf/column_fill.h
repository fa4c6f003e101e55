// The whole cells that the closed-form voxelizers fill between a piece of the
// boundary and the reference layer of its column, summed per column in double
// before they reach the grid.
//
// A piece in layer k with the signed share F of its column (its projected
// area over the column's cross-section, with the orientation's sign) adds F to
// the cells m..k-1 when k >= m and -F to the cells k+1..m-1 when k < m. Added
// piece by piece into a float grid, the shares of the several pieces that tile
// a column would round at every addition, and a cell inside the mesh would come
// out one unit of rounding off 1. Here every piece is recorded, and at the end
// of the slab each column's cells receive their whole sum at once, rounded to T
// once: a cell inside the mesh gets exactly 1. Every cell still receives the
// same terms, in an order fixed by the column alone (by layer, then in the
// order of the walk), so the result does not depend on the number of threads.
#pragma once

#include <cstdint>
#include <vector>

#include "quor/grid.h"

namespace quor {

template <typename T> class ColumnFill {
  public:
    // The columns (i, j) of a grid of (n0, n1, n2) cells, x-first, with i in
    // `slab`; m is the reference layer. 2D grids (n_x, n_y) are n1 = 1.
    ColumnFill(T *grid, CellRange slab, uint32_t n1, uint32_t n2, uint32_t m);

    // Records a piece in layer k of column (i, j) with the signed share `share`.
    void add(uint32_t i, uint32_t j, uint32_t k, double share) {
        pieces_.push_back({i * n1_ + j - first_column_, k, share});
    }

    // Adds the recorded pieces' fill into the grid and forgets them.
    void flush();

  private:
    struct Piece {
        uint32_t column, k; // column relative to the slab's first
        double share;
    };
    T *grid_;
    uint32_t n1_, n2_, m_, first_column_, num_columns_;
    std::vector<Piece> pieces_;
    std::vector<uint32_t> start_, order_; // pieces grouped by column
    std::vector<double> layers_;          // shares per layer of one column
};

} // namespace quor
