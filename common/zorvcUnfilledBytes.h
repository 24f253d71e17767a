// Bytes on the heap that are not filled in as they are sized.
#pragma once

#include <cstddef>

// A byte array for copies of a scan's bits, which are written before they
// are read: sizing it writes nothing, so a large one is touched (and takes
// memory) only as far as it is written, and room to spare costs no page.
// Growing keeps the bytes it held; the new ones hold anything until
// written. Room is never given back before the array goes.
class zorvcUnfilledBytes {
public:
    zorvcUnfilledBytes() = default;
    ~zorvcUnfilledBytes();
    zorvcUnfilledBytes(const zorvcUnfilledBytes&) = delete;
    zorvcUnfilledBytes& operator=(const zorvcUnfilledBytes&) = delete;

    unsigned char* data() { return bytes; }
    const unsigned char* data() const { return bytes; }
    std::size_t size() const { return length; }

    // Throws std::bad_alloc when there is no memory; then nothing changed.
    void resize(std::size_t size);
    void swap(zorvcUnfilledBytes& other) noexcept;

private:
    unsigned char* bytes = nullptr;
    std::size_t length = 0;
    std::size_t capacity = 0;
};
