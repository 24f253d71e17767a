// make_push_stream OUT_DIR: writes the browser test's camera stream.
//
// A 320x240 scene that turns from dark to bright while a red square moves
// from the left edge to the right one, so the first and the last frame look
// nothing alike. The stream is written whole (OUT_DIR/stream.zvk) and cut
// into one file per frame (OUT_DIR/frame-NNN.zvk), so that a fake camera can
// send it frame by frame. An APP13 trailer ends the last frame's file, so
// kelvarn converts that frame too.

#include <iostream>
#include <stdexcept>
#include <string>

#include "StreamFiles.h"
#include "zovik_synth.h"

namespace {

constexpr int kWidth = 320;
constexpr int kHeight = 240;
constexpr int kFrames = 8;
constexpr int kSquare = 64;

zovik::Picture scene(int frame)
{
    zovik::Picture picture;
    picture.width = kWidth;
    picture.height = kHeight;
    picture.rgb.resize(static_cast<size_t>(kWidth) * kHeight * 3);
    const int light = 20 + (215 * frame) / (kFrames - 1);  // 20 ... 235
    const int squareX = 8 + ((kWidth - kSquare - 16) * frame) / (kFrames - 1);
    const int squareY = (kHeight - kSquare) / 2;
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            unsigned char* p = picture.rgb.data() + (static_cast<size_t>(y) * kWidth + x) * 3;
            const bool inSquare = x >= squareX && x < squareX + kSquare && y >= squareY && y < squareY + kSquare;
            // A gentle vertical shading, so the background is not flat.
            const int shade = light - 10 + (20 * y) / kHeight;
            p[0] = static_cast<unsigned char>(inSquare ? 210 : shade);
            p[1] = static_cast<unsigned char>(inSquare ? 30 : shade);
            p[2] = static_cast<unsigned char>(inSquare ? 40 : shade);
        }
    }
    return picture;
}


}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::cerr << "usage: make_push_stream OUT_DIR\n";
        return 2;
    }
    const std::string dir = argv[1];
    try {
        zovik::StreamSynth synth(7);
        for (int f = 0; f < kFrames; ++f) synth.addFrame(zovik::compressPicture(scene(f), 85));
        synth.appendTrailer();

        browser_test::writeStreamFiles(dir, synth);
        const zovik::Bytes& stream = synth.stream();
        const auto& frames = synth.frames();
        std::cout << "test stream: " << frames.size() << " frames of " << kWidth << "x" << kHeight << ", "
                  << stream.size() << " bytes, dark to bright, square moving left to right\n";
    } catch (const std::exception& e) {
        std::cerr << "make_push_stream: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
