#pragma once

// The benchmark's inputs: synthesized camera streams and, for every frame
// that is timed, the full-frame JPEG that kelvarn must make of it (which is
// also what the libjpeg-turbo paths get as their input).

#include <cstddef>
#include <string>
#include <vector>

namespace kelvarn_bench {

using Bytes = std::vector<unsigned char>;

enum class FrameKind {
    Intra,  // every tile carried
    Delta,  // only the tiles that changed since the previous frame
};

struct CaseSetup {
    int width;
    int height;
    FrameKind kind;
    int frames;  // timed frames
};

struct BenchCase {
    CaseSetup setup;
    std::string name;            // e.g. "1280x960 delta"
    Bytes stream;                // one untimed intra frame, then the timed ones
    std::vector<Bytes> jpegs;    // expected output of each timed frame
    double carriedShare = 0;     // carried tiles / all tiles, over the timed frames
    size_t timedStreamBytes = 0; // stream bytes of the timed frames
};

// Renders and codes the frames of one case. The first frame of the stream
// carries every tile and is not timed: it fills the converter's store, as
// the first frame of a camera stream would.
BenchCase makeCase(const CaseSetup& setup);

// A long stream for timing the whole program: one intra frame, then
// `frames` - 1 frames of the given kind, then a trailer so that every frame
// is converted.
Bytes makeLongStream(int width, int height, FrameKind kind, int frames);

const char* kindName(FrameKind kind);

}  // namespace kelvarn_bench
