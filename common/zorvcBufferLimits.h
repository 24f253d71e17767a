// The sizes of the two buffers a frame must fit: the stream decoder's and the encoder's.
#pragma once

#include <cstddef>

// A frame from the end of the one before it up to the byte that completes it
// must fit the stream decoder's prefetch buffer, and the entropy-coded data
// of its output the converter's encoder buffer; a frame that does not ends
// the program. The defaults suit cameras up to about 1920x1088; `-M N` (and
// servers, which see larger cameras) raise both to N MiB.
struct zorvcBufferLimits {
    static constexpr int defaultPrefetchBytes = 0x60000;          // 393,216
    static constexpr std::size_t defaultEncoderBytes = 0x100000;  // 1 MiB
    // Beyond this the buffers would only cost memory: a noisy 3840x2160
    // full frame at quality 100 is about 6.3 MB, and the counts of bytes in
    // a frame (ints) stay far from their limits.
    static constexpr int largestMiB = 64;

    int prefetchBytes = defaultPrefetchBytes;
    std::size_t encoderBytes = defaultEncoderBytes;

    // Both buffers at `mib` MiB (1 to largestMiB).
    static zorvcBufferLimits ofMiB(int mib)
    {
        zorvcBufferLimits limits;
        limits.prefetchBytes = mib << 20;
        limits.encoderBytes = static_cast<std::size_t>(mib) << 20;
        return limits;
    }
};
