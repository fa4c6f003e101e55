#include "column_fill.h"

#include <algorithm>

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
    seen_.assign(n2_, 0);
    for (uint32_t c = 0; c < num_columns_; ++c) {
        if (start_[c] == start_[c + 1]) continue;
        layers_.clear();
        for (uint32_t q = start_[c]; q < start_[c + 1]; ++q) {
            const Piece &p = pieces_[order_[q]];
            share_[p.k] += p.share;
            own_[p.k] += p.own;
            if (!seen_[p.k]) {
                seen_[p.k] = 1;
                layers_.push_back(p.k);
            }
        }
        std::sort(layers_.begin(), layers_.end());
        T *column = grid_ + size_t(first_column_ + c) * n2_;
        // Between the layers that hold pieces the fill is constant: those runs
        // of cells take one value each.
        auto add_to_run = [&](uint32_t begin, uint32_t end, T value) {
            if (value != T(0))
                for (uint32_t j = begin; j < end; ++j)
                    column[j] += value;
        };
        // From the reference layer up, cell j gets the shares of the layers
        // above it: walked downwards from the highest layer.
        const auto first_up = std::lower_bound(layers_.begin(), layers_.end(), m_);
        double fill = 0;
        uint32_t top = layers_.back() < m_ ? m_ : layers_.back() + 1;
        for (auto it = layers_.end(); it != first_up;) {
            const uint32_t k = *--it;
            add_to_run(k + 1, top, T(fill));
            column[k] += T(fill + own_[k]);
            fill += share_[k];
            top = k;
        }
        add_to_run(m_, top, T(fill));
        // Below it, minus the shares of the layers below: walked upwards.
        fill = 0;
        uint32_t bottom = layers_.front();
        for (auto it = layers_.begin(); it != first_up; ++it) {
            const uint32_t k = *it;
            add_to_run(bottom, k, T(-fill));
            column[k] += T(own_[k] - fill);
            fill += share_[k];
            bottom = k + 1;
        }
        add_to_run(bottom, m_, T(-fill));
        for (uint32_t k : layers_)
            share_[k] = own_[k] = 0.0, seen_[k] = 0;
    }
    pieces_.clear();
}

template class ColumnFill<float>;
template class ColumnFill<double>;

} // namespace quor
