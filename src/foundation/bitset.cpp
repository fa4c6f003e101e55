/*
 * Sizes, zeroes and releases a bitset's word array through the caller's allocator.
 */
#include "quor/bitset.h"

namespace quor {

bool create_bitset(Bitset *bitset, size_t num_bits, Allocator &allocator) {
    // Rounds up to whole 64-bit words: 65 bits give (65 + 63) / 64 = 2, and 0 bits give 0.
    uint64_t words = (uint64_t(num_bits) + 63) / 64;
    *bitset = Bitset{};
    bitset->num_words = static_cast<uint32_t>(words);
    bitset->words = static_cast<uint64_t *>(allocator.allocate(size_t(bitset->num_words) * 8));
    allocator.memset(bitset->words, 0, size_t(bitset->num_words) * 8);
    return true;
}

void free_bitset(Bitset *bitset, Allocator &allocator) {
    allocator.deallocate(bitset->words);
    bitset->words = nullptr;
    bitset->num_words = 0;
}

} // namespace quor
