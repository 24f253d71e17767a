// Which of the converter's paths run: the one switch for tests and benchmarks.
#pragma once

// The program always runs the fast paths. Tests and benchmarks select the
// reference paths to compare against them: the bit-serial reader for every
// symbol, and the plain encoder over the whole store for every frame.
struct zorvcConverterOptions {
    bool referenceDecoding = false;
    bool referenceEncoding = false;

    // Symbols through the lookup tables where the scan allows it.
    bool fastDecoding() const { return !referenceDecoding; }
    // Tiles coded while they are decoded and the output scan assembled from
    // those codes; they come from the fast decoder's traces, so this needs
    // fast decoding too.
    bool assemblesFromTileCodes() const { return !referenceDecoding && !referenceEncoding; }
};
