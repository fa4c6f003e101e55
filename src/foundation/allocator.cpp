#include "quor/allocator.h"

#include <cstring>
#include <new>

namespace quor {

void *DefaultAllocator::allocate(size_t size) {
    return ::operator new[](size);
}

// No kernel asks for aligned scratch memory, and deallocate() could not tell an
// over-aligned block from a plain one, so aligned requests are declined.
void *DefaultAllocator::allocate(size_t, size_t) {
    return nullptr;
}

void DefaultAllocator::deallocate(void *ptr) {
    if (ptr) ::operator delete[](ptr);
}

void DefaultAllocator::memset(void *ptr, int value, size_t size) {
    std::memset(ptr, value, size);
}

DefaultAllocator &DefaultAllocator::instance() {
    // No data members: constant-initialised, so no run-time construction.
    static DefaultAllocator allocator;
    return allocator;
}

} // namespace quor
