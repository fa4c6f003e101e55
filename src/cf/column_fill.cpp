#include "column_fill.h"

namespace quor {

template <typename T>
ColumnFill<T>::ColumnFill(T *grid, CellRange slab, uint32_t n1, uint32_t n2, uint32_t m)
    : grid_(grid), n1_(n1), n2_(n2), m_(m), first_column_(slab.begin * n1),
      num_columns_((slab.end - slab.begin) * n1) {}

template <typename T> void ColumnFill<T>::flush() {
    if (pieces_.empty()) return;
    // Group the pieces by column, keeping their order (a counting sort).
    start_.assign(size_t(num_columns_) + 1, 0);
    for (const Piece &p : pieces_)
        ++start_[p.column + 1];
    for (uint32_t c = 0; c < num_columns_; ++c)
        start_[c + 1] += start_[c];
    order_.resize(pieces_.size());
    {
        std::vector<uint32_t> next(start_.begin(), start_.end() - 1);
        for (uint32_t q = 0; q < uint32_t(pieces_.size()); ++q)
            order_[next[pieces_[q].column]++] = q;
    }
    share_.assign(n2_, 0.0);
    own_.assign(n2_, 0.0);
    for (uint32_t c = 0; c < num_columns_; ++c) {
        if (start_[c] == start_[c + 1]) continue;
        uint32_t lo = m_, hi = m_;
        for (uint32_t q = start_[c]; q < start_[c + 1]; ++q) {
            const Piece &p = pieces_[order_[q]];
            share_[p.k] += p.share;
            own_[p.k] += p.own;
            lo = p.k < lo ? p.k : lo;
            hi = p.k > hi ? p.k : hi;
        }
        T *column = grid_ + size_t(first_column_ + c) * n2_;
        // From the reference layer up, cell j gets the shares of the layers
        // above it; below the reference layer, minus those of the layers below.
        double fill = 0;
        for (uint32_t j = hi + 1; j-- > m_;) {
            column[j] += T(fill + own_[j]);
            fill += share_[j];
        }
        fill = 0;
        for (uint32_t j = lo; j < m_; ++j) {
            column[j] += T(own_[j] - fill);
            fill += share_[j];
        }
        for (uint32_t k = lo; k <= hi; ++k)
            share_[k] = own_[k] = 0.0;
    }
    pieces_.clear();
}

template class ColumnFill<float>;
template class ColumnFill<double>;

} // namespace quor
