// The widest instruction set the program may choose at run time, as KELVARN_SIMD names it.
#pragma once

#include <cstdio>

// The vector code is chosen at run time for the processor at hand; the
// environment variable KELVARN_SIMD can hold it below that (for tests,
// benches, and timings that should not depend on the machine). The cap
// never raises what the processor runs.
class zorvcInstructionSetCap {
public:
    // In order of width.
    enum Level { portable, sse2, avx2, avx512 };

    // The level a value names ("portable", "sse2", "avx2", "avx512");
    // null or empty is no cap (avx512). Anything else sets `known` false
    // and gives no cap.
    static Level parse(const char* value, bool& known);

    // KELVARN_SIMD's level; an unknown value gets one line on `warnings`.
    static Level fromEnvironment(std::FILE* warnings);
};
