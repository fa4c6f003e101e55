/*
 * Checks how a bitset gets its storage and where its bits land. Creation and release both take the
 * allocator as an argument, so a counting one can show a single request of 8 bytes per word and a
 * single free. The bit tests work on the raw word array, where bit b sits in word b / 64 at
 * position b % 64. The rest covers freeing a zeroed record and the shared default allocator.
 */
#include <gtest/gtest.h>

#include <vector>

#include "quor/bitset.h"

namespace quor {
namespace {

// Records what the bitset asks of its allocator.
class CountingAllocator final : public Allocator {
  public:
    std::vector<size_t> sizes;
    int frees = 0;
    void *allocate(size_t size) override {
        sizes.push_back(size);
        return DefaultAllocator::instance().allocate(size);
    }
    // Declines without recording, so a create_bitset that took this overload would fail the size
    // checks below.
    void *allocate(size_t, size_t) override { return nullptr; }
    void deallocate(void *ptr) override {
        ++frees;
        DefaultAllocator::instance().deallocate(ptr);
    }
    void memset(void *ptr, int value, size_t size) override {
        DefaultAllocator::instance().memset(ptr, value, size);
    }
};

TEST(Bitset, WordCountsAndZeroedWords) {
    struct Case {
        size_t bits;
        // Bits are rounded up to whole 64-bit words: 65 bits need 2 words, hence a request of 16
        // bytes.
        uint32_t words;
    } cases[] = {{0, 0}, {1, 1}, {64, 1}, {65, 2}, {1000, 16}};
    for (const Case &c : cases) {
        CountingAllocator allocator;
        Bitset bitset{};
        EXPECT_TRUE(create_bitset(&bitset, c.bits, allocator));
        EXPECT_EQ(bitset.num_words, c.words) << c.bits;
        ASSERT_EQ(allocator.sizes.size(), 1u);
        EXPECT_EQ(allocator.sizes[0], size_t(c.words) * 8);
        // This holds for zero bits too: the request of size 0 is still made and has to give a
        // non-null pointer.
        EXPECT_NE(bitset.words, nullptr);
        for (uint32_t w = 0; w < bitset.num_words; ++w)
            EXPECT_EQ(bitset.words[w], 0u);
        free_bitset(&bitset, allocator);
        EXPECT_EQ(allocator.frees, 1);
        EXPECT_EQ(bitset.words, nullptr);
        EXPECT_EQ(bitset.num_words, 0u);
    }
}

TEST(Bitset, SetAndTestBits) {
    struct Case {
        size_t bit;
        uint64_t word0, word1;
    } cases[] = {
        {0, 1, 0},  {31, uint64_t(1) << 31, 0},  {63, uint64_t(1) << 63, 0},
        {64, 0, 1}, {127, 0, uint64_t(1) << 63},
    };
    for (const Case &c : cases) {
        Bitset bitset{};
        create_bitset(&bitset, 128, DefaultAllocator::instance());
        set_bit(bitset.words, c.bit);
        set_bit(bitset.words, c.bit); // setting twice changes nothing
        EXPECT_EQ(bitset.words[0], c.word0) << c.bit;
        EXPECT_EQ(bitset.words[1], c.word1) << c.bit;
        for (size_t i = 0; i < 128; ++i)
            EXPECT_EQ(test_bit(bitset.words, i), i == c.bit) << c.bit << " " << i;
        free_bitset(&bitset, DefaultAllocator::instance());
    }
}

TEST(Bitset, FreeingAnEmptyRecordIsHarmless) {
    Bitset bitset{};
    free_bitset(&bitset, DefaultAllocator::instance());
    EXPECT_EQ(bitset.words, nullptr);
}

TEST(DefaultAllocator, OneInstanceAndDeclinedAlignedRequests) {
    EXPECT_EQ(&DefaultAllocator::instance(), &DefaultAllocator::instance());
    EXPECT_EQ(DefaultAllocator::instance().allocate(64, 64), nullptr);
    DefaultAllocator::instance().deallocate(nullptr);
}

} // namespace
} // namespace quor
