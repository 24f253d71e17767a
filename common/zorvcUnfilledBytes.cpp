// Bytes on the heap that are not filled in as they are sized.
#include "common/zorvcUnfilledBytes.h"

#include <cstdlib>
#include <new>
#include <utility>

zorvcUnfilledBytes::~zorvcUnfilledBytes()
{
    std::free(bytes);
}

void zorvcUnfilledBytes::resize(std::size_t size)
{
    if (size > capacity) {
        // The new bytes stay untouched; a block the C library mapped on its
        // own (a large one) is moved by remapping its pages, without a copy.
        void* grown = std::realloc(bytes, size);
        if (grown == nullptr)
            throw std::bad_alloc();
        bytes = static_cast<unsigned char*>(grown);
        capacity = size;
    }
    length = size;
}

void zorvcUnfilledBytes::swap(zorvcUnfilledBytes& other) noexcept
{
    std::swap(bytes, other.bytes);
    std::swap(length, other.length);
    std::swap(capacity, other.capacity);
}
