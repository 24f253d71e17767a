#pragma once

// The benchmark's inputs: synthesized camera streams and, for every frame
// that is timed, the full-frame JPEG that kelvarn must make of it (which is
// also what the libjpeg-turbo paths get as their input).

#include <cstddef>
#include <string>
#include <vector>

namespace kelvarn_bench {

using Bytes = std::vector<unsigned char>;

// What the camera sees and how finely it codes it.
enum class Content {
    Light,  // quality 80, no noise: about 29 bytes per tile, 3.8 non-zero AC per block
    Dense,  // quality 85, sensor noise over the upper half: about 41 bytes per tile, 7 non-zero AC per block
};

enum class FrameKind {
    Intra,      // every tile carried
    Delta,      // the tiles the moving objects changed since the previous frame
    Clustered,  // one rectangle of `share` of the tiles, at a random place
    Scattered,  // `share` of the tiles, each chosen at random
};

struct CaseSetup {
    int width;
    int height;
    Content content;
    FrameKind kind;
    double share;  // Clustered and Scattered: share of the tiles carried
    int frames;    // timed frames
};

struct BenchCase {
    CaseSetup setup;
    std::string name;            // e.g. "1280x960 dense scatter 2%"
    Bytes stream;                // one untimed intra frame, then the timed ones
    std::vector<Bytes> jpegs;    // expected output of each timed frame
    double carriedShare = 0;     // carried tiles / all tiles, over the timed frames
    size_t timedStreamBytes = 0; // stream bytes of the timed frames
};

// Renders and codes the frames of one case. The first frame of the stream
// carries every tile and is not timed: it fills the converter's store, as
// the first frame of a camera stream would.
BenchCase makeCase(const CaseSetup& setup);

// A stream for timing the whole program: one intra frame, then
// `frames` - 1 frames of the given kind, then a trailer so that every frame
// is converted. The expected Motion JPEG goes to *expected when given.
Bytes makeLongStream(const CaseSetup& setup, Bytes* expected = nullptr);

// The camera's coding of the content: bytes of scan per tile and non-zero
// AC coefficients per block, over the first frame at the given size.
struct ContentFigures {
    double bytesPerTile;
    double nonZeroAcPerBlock;
};
ContentFigures contentFigures(int width, int height, Content content);

// Rendered and compressed pictures are kept for reuse by later cases of
// the same size; this lets them go.
void forgetPictures();

const char* kindName(FrameKind kind);
const char* contentName(Content content);
std::string caseName(const CaseSetup& setup);

}  // namespace kelvarn_bench
