// make_numbered_stream OUT_DIR FRAMES [QUALITY]: a camera stream whose
// frames show their own number, for the live browser test.
//
// A 256x64 picture of 16 cells of 32x32 pixels: the top row gives the frame
// number in 8 bits, most significant first (white for 1, black for 0), the
// bottom row its complement, so a page that samples the cell centres can
// tell a whole frame from a torn or missing one. Each frame is written to
// OUT_DIR/frame-NNN.zvk (from its SOI up to the next frame's), the whole
// stream to OUT_DIR/stream.zvk. Frames carry only the tiles that changed.
// QUALITY (default 90) sets the JPEG quality: cameras given different ones
// send the same pictures, but no JPEG of one is a JPEG of another.

#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <string>

#include "StreamFiles.h"
#include "zovik_synth.h"

namespace {

constexpr int kCell = 32;
constexpr int kColumns = 8;
constexpr int kWidth = kCell * kColumns;
constexpr int kHeight = kCell * 2;

zovik::Picture numbered(int number)
{
    zovik::Picture picture;
    picture.width = kWidth;
    picture.height = kHeight;
    picture.rgb.resize(static_cast<size_t>(kWidth) * kHeight * 3);
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            const int bit = (number >> (kColumns - 1 - x / kCell)) & 1;
            const bool white = y < kCell ? bit == 1 : bit == 0;
            unsigned char* p = picture.rgb.data() + (static_cast<size_t>(y) * kWidth + x) * 3;
            p[0] = p[1] = p[2] = white ? 255 : 0;
        }
    }
    return picture;
}


}  // namespace

int main(int argc, char** argv)
{
    const int frames = argc == 3 || argc == 4 ? std::atoi(argv[2]) : 0;
    const int quality = argc == 4 ? std::atoi(argv[3]) : 90;
    if (frames < 1 || frames > 256 || quality < 1 || quality > 100) {
        std::cerr << "usage: make_numbered_stream OUT_DIR FRAMES (1 to 256) [QUALITY (1 to 100)]\n";
        return 2;
    }
    const std::string dir = argv[1];
    try {
        zovik::StreamSynth synth(11);
        zovik::FrameLayout first;
        first.tiles = zovik::TileChoice::NoBitmap;
        for (int f = 0; f < frames; ++f)
            synth.addFrame(zovik::compressPicture(numbered(f), quality), f == 0 ? first : zovik::FrameLayout{});
        browser_test::writeStreamFiles(dir, synth);
    } catch (const std::exception& e) {
        std::cerr << "make_numbered_stream: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
