// What the closed-form voxelizers add to the cells of a column, summed per
// cell in double before it reaches the grid.
//
// A piece of the boundary in layer k of a column adds its own part `own` to
// its cell, and its signed share F of the column (projected area over the
// column's cross-section, with the orientation's sign) to the whole cells
// between it and the reference layer m: F to the cells m..k-1 when k >= m, -F
// to the cells k+1..m-1 when k < m. Added piece by piece into a float grid,
// these terms would round at every addition: a cell inside the mesh, filled by
// the several pieces that tile its column, would come out a unit of rounding
// off 1, and a cell crossed by many pieces several units off its value. Here
// the pieces are recorded, and at the end of the slab each cell of a column
// receives the sum of its terms at once, rounded to T once: a cell inside the
// mesh gets exactly 1. The terms of a cell are summed in an order fixed by its
// column alone (by layer, then in the order of the walk), so the result does
// not depend on the number of threads.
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

    // Records a piece in layer k of column (i, j): its signed share of the
    // column and its own part of its cell.
    void add(uint32_t i, uint32_t j, uint32_t k, double share, double own) {
        pieces_.push_back({i * n1_ + j - first_column_, k, share, own});
    }

    // Adds the recorded pieces' terms into the grid and forgets them.
    void flush();

  private:
    struct Piece {
        uint32_t column, k; // column relative to the slab's first
        double share, own;
    };
    T *grid_;
    uint32_t n1_, n2_, m_, first_column_, num_columns_;
    std::vector<Piece> pieces_;
    std::vector<uint32_t> start_, order_; // pieces grouped by column
    std::vector<double> share_, own_;     // per layer of one column
    std::vector<uint8_t> seen_;           // per layer: holds a piece of the column
    std::vector<uint32_t> layers_;        // the layers that do, in increasing order
};

} // namespace quor
