#pragma once

// kelvarn's whole per-frame path, run inside the benchmark: the stream
// decoder frames a Zovik stream replayed from memory, the converter decodes
// and re-encodes every frame, and the JPEG bytes go to a receiver that copies
// them into one reused buffer (the cheapest thing a real receiver could do
// with them). Nothing is printed per frame: the decoder back-end only counts.

#include <chrono>
#include <cstddef>
#include <vector>

namespace kelvarn_bench {

using Clock = std::chrono::steady_clock;

struct KelvarnRun {
    std::vector<Clock::time_point> frameEnds;  // when each output JPEG was complete
    std::vector<std::vector<unsigned char>> jpegs;  // the output frames, when kept
    int errors = 0;                                 // errorEncountered calls
};

// Converts `stream` once, as kelvarn would, feeding the stream decoder in
// chunks of 2048 bytes like the program does. With keepJpegs the output
// frames are returned too (for the comparison paths and for checking);
// otherwise only the time stamps are taken. With plainPaths the converter
// runs its plain reference paths (bit-serial decoding, the 32-bit encoder
// over the whole store), the implementation before any speed-up.
KelvarnRun runKelvarn(const std::vector<unsigned char>& stream, bool keepJpegs, bool plainPaths = false);

}  // namespace kelvarn_bench
