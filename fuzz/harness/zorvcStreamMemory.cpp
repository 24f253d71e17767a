#include "fuzz/harness/zorvcStreamMemory.h"

#include <cstring>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KELVARN_HAVE_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define KELVARN_HAVE_ASAN 1
#endif

#ifdef KELVARN_HAVE_ASAN
#include <sanitizer/asan_interface.h>
#define KELVARN_POISON(addr, size) ASAN_POISON_MEMORY_REGION(addr, size)
#define KELVARN_UNPOISON(addr, size) ASAN_UNPOISON_MEMORY_REGION(addr, size)
#else
#define KELVARN_POISON(addr, size) ((void)(addr), (void)(size))
#define KELVARN_UNPOISON(addr, size) ((void)(addr), (void)(size))
#endif

zorvcStreamMemory::zorvcStreamMemory(const unsigned char* data, size_t size, std::vector<int> chunkSizes,
                                     bool poisonUnfilled)
    : bytes(data, data + size), pattern(std::move(chunkSizes)), poison(poisonUnfilled)
{
}

// The poisoned tail lies inside the decoder's prefetch buffer, which is
// freed before the source is deleted; the allocator resets the shadow of
// freed memory itself, so there is nothing to undo here.
zorvcStreamMemory::~zorvcStreamMemory() = default;

int zorvcStreamMemory::fetchBytes(unsigned char* buffer, int maxBytes)
{
    if (maxBytes <= 0 || position >= bytes.size())
        return 0;
    if (firstStart == nullptr)
        firstStart = buffer;

    int count = maxBytes;
    if (!pattern.empty()) {
        const int want = pattern[patternIndex];
        patternIndex = (patternIndex + 1) % pattern.size();
        if (want > 0 && want < count)
            count = want;
    }
    const size_t left = bytes.size() - position;
    if (static_cast<size_t>(count) > left)
        count = static_cast<int>(left);

    // The whole window the caller offered is its own memory; open it up
    // again before writing, then close what stays unfilled.
    if (poison)
        KELVARN_UNPOISON(buffer, static_cast<size_t>(maxBytes));
    std::memcpy(buffer, bytes.data() + position, static_cast<size_t>(count));
    if (poison && count < maxBytes)
        KELVARN_POISON(buffer + count, static_cast<size_t>(maxBytes - count));

    position += static_cast<size_t>(count);
    lastEnd = buffer + count;
    return count;
}
