// The memory interface of create_bitset / free_bitset. The kernels take their
// scratch memory from DefaultAllocator::instance(), which uses the free store;
// none of them accepts another allocator.
#pragma once

#include <cstddef>

namespace quor {

class Allocator {
  public:
    virtual void *allocate(size_t size) = 0;
    virtual void *allocate(size_t size, size_t alignment) = 0;
    virtual void deallocate(void *ptr) = 0;
    virtual void memset(void *ptr, int value, size_t size) = 0;

  protected:
    // Not deleted through the base: no virtual destructor, and none is needed.
    ~Allocator() = default;
};

class DefaultAllocator final : public Allocator {
  public:
    // Array new of `size` bytes; throws std::bad_alloc on exhaustion.
    void *allocate(size_t size) override;
    // Declined: returns null (no kernel needs aligned scratch memory).
    void *allocate(size_t size, size_t alignment) override;
    void deallocate(void *ptr) override;
    void memset(void *ptr, int value, size_t size) override;

    // The one process-wide instance.
    static DefaultAllocator &instance();
};

} // namespace quor
