// Hands out pushed bytes to the stream decoder.
#include "serve/zorvcPushedStreamSource.h"

#include <cstring>

// A push replaces what was left instead of adding to it, so earlier bytes must be fetched first.
// With 10 bytes pushed, fetches of 8 return 8, 2 and then 0.
void zorvcPushedStreamSource::push(const unsigned char* bytes, size_t count)
{
    next = bytes;
    left = count;
}

int zorvcPushedStreamSource::fetchBytes(unsigned char* buffer, int maxBytes)
{
    if (maxBytes <= 0 || left == 0)
        return 0;
    const size_t count = left < static_cast<size_t>(maxBytes) ? left : static_cast<size_t>(maxBytes);
    std::memcpy(buffer, next, count);
    next += count;
    left -= count;
    return static_cast<int>(count);
}
