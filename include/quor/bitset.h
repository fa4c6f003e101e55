// A plain bit array, one bit per grid cell in the adaptive Monte Carlo sampler.
#pragma once

#include <cstddef>
#include <cstdint>

#include "quor/allocator.h"

namespace quor {

struct Bitset {
    uint32_t num_words; // number of 64-bit words in `words`
    uint64_t *words;    // the bits, least significant first; null when empty
};

// Fill an empty `bitset` with ceil(num_bits / 64) zeroed words from `allocator`.
// Always returns true; allocation failure propagates as std::bad_alloc.
bool create_bitset(Bitset *bitset, size_t num_bits, Allocator &allocator);

// Release the words through the allocator that created them; the record becomes empty.
void free_bitset(Bitset *bitset, Allocator &allocator);

// Whether bit i of `words` is set. No bounds test.
inline bool test_bit(const uint64_t *words, size_t i) {
    return ((words[i / 64] >> (i % 64)) & 1u) != 0;
}

// Set bit i of `words`. No bounds test.
inline void set_bit(uint64_t *words, size_t i) {
    words[i / 64] |= uint64_t(1) << (i % 64);
}

} // namespace quor
