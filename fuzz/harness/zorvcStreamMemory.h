#pragma once

#include <cstddef>
#include <vector>

#include "input/zorvcStreamSource.h"

// A byte source over a buffer in memory, for running the pipeline inside a
// test or fuzz harness. It hands the bytes out in chunks whose sizes follow
// a chosen pattern, so a parser that keeps its progress across chunks can be
// driven through every split point without pipes or threads.
//
// With poisonUnfilled set (and AddressSanitizer in the build) the part of
// the caller's buffer that a fetch was allowed to fill but did not is marked
// unaddressable until the next fetch. The stream decoder parses in place, so
// any read past the bytes it has actually received becomes an ASan report
// instead of a silent read of stale bytes.
class zorvcStreamMemory : public zorvcStreamSource {
public:
    // chunkSizes is cycled; an empty pattern or a size <= 0 means "as much
    // as asked for".
    zorvcStreamMemory(const unsigned char* data, size_t size, std::vector<int> chunkSizes = {},
                      bool poisonUnfilled = false);
    ~zorvcStreamMemory() override;

    int fetchBytes(unsigned char* buffer, int maxBytes) override;

    // Where the last fetch wrote and how far: [buffer, buffer + count).
    // Nothing the decoder hands on may lie past filledEnd().
    const unsigned char* filledEnd() const { return lastEnd; }
    // The buffer the first fetch wrote to: the start of the decoder's
    // prefetch buffer, since it reads its first chunk at offset 0.
    const unsigned char* firstBuffer() const { return firstStart; }
    size_t delivered() const { return position; }

private:
    std::vector<unsigned char> bytes;
    std::vector<int> pattern;
    size_t patternIndex = 0;
    size_t position = 0;
    bool poison;
    const unsigned char* firstStart = nullptr;
    const unsigned char* lastEnd = nullptr;
};
