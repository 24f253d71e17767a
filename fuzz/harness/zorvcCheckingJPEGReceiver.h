#pragma once

#include <string>
#include <vector>

#include "output/zorvcZovikScanToJPEGConverterBackEnd.h"

// A JPEG receiver that keeps the frames in memory and checks each one when
// it ends: the calling protocol (beginFrame, 18 pieces, endFrame), the
// fixed frame layout (SOI first, EOI last, picture size in SOF0), and,
// with decodeFrames set, that libjpeg-turbo reads the whole entropy-coded
// segment without an error or a warning. A violation is printed and the
// process aborts, so a fuzzer reports it as a crash.
class zorvcCheckingJPEGReceiver : public zorvcZovikScanToJPEGConverterBackEnd {
public:
    explicit zorvcCheckingJPEGReceiver(bool decodeFrames) : decode(decodeFrames) {}

    void beginFrame() override;
    void endFrame() override;
    void receiveJPEGBytes(unsigned char* bytes, int count) override;

    int framesEnded = 0;

    // Pictures up to this many pixels are decoded; larger ones are only
    // checked for layout (libjpeg would allocate the whole picture). So are
    // sides beyond libjpeg's limit of 65500, which SOF0 can still carry.
    static constexpr long decodeLimitPixels = 1L << 22;

private:
    [[noreturn]] void fail(const char* what);
    void checkWithLibjpeg();

    bool decode;
    bool inFrame = false;
    int pieces = 0;
    std::vector<unsigned char> frame;
    std::vector<unsigned char> rows;  // one output row of the scaled decode
};
