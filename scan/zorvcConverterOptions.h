// Which of the converter's paths run: the one switch for tests and benchmarks.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/zorvcBufferLimits.h"

// The program always runs the fast paths, with the encoder buffer of its
// -M option. Tests and benchmarks select the
// reference paths to compare against them: the bit-serial reader for every
// symbol, and the plain encoder over the whole store for every frame.
struct zorvcConverterOptions {
    bool referenceDecoding = false;
    bool referenceEncoding = false;
    // The most bytes of scan data the fast reader copies at a time; by
    // default no limit: one copy, as far as the frame's blocks can reach,
    // which the assembler then takes as the frame's bits.
    // Tests set a short limit to take the path the reader falls back on
    // when memory runs out.
    std::size_t decoderStretchLimit = SIZE_MAX;
    // The encoder buffer: a frame whose entropy-coded data do not fit ends
    // the program ("Huffman Buffer Overflow!").
    std::size_t encoderBufferBytes = zorvcBufferLimits::defaultEncoderBytes;

    // Symbols through the lookup tables where the scan allows it.
    bool fastDecoding() const { return !referenceDecoding; }
    // Tiles coded while they are decoded and the output scan assembled from
    // those codes; they come from the fast decoder's traces, so this needs
    // fast decoding too.
    bool assemblesFromTileCodes() const { return !referenceDecoding && !referenceEncoding; }
};
