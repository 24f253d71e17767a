#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "output/zorvcPartLayout.h"
#include "output/zorvcZovikScanToJPEGConverterBackEnd.h"

// Writes the converter's JPEG frames to a stdio stream: back to back (a plain
// Motion JPEG file) when the boundary is empty, or as the body of a
// multipart/x-mixed-replace server-push response otherwise. Reports the
// number of frames on stderr when destroyed.
class zorvcMJPEGServerpushWriter : public zorvcZovikScanToJPEGConverterBackEnd {
public:
    // A null stream means stdout. The stream is never closed here, and
    // flushed only in live mode. The boundary is kept by pointer, so it must
    // outlive the writer.
    zorvcMJPEGServerpushWriter(FILE* stream, const char* boundary);
    // live: every frame leaves at once, with what a viewer needs to show it;
    // partLength: part headers carry Content-Length. Both as
    // zorvcPartLayout::choose describes; with an empty boundary, partLength
    // has nothing to apply to.
    zorvcMJPEGServerpushWriter(FILE* stream, const char* boundary, bool live, bool partLength);
    ~zorvcMJPEGServerpushWriter() override;

    void beginFrame() override;
    void endFrame() override;
    void receiveJPEGBytes(unsigned char* bytes, int count) override;

private:
    void writePieces(const std::string& format, int jpegLength);
    void writeBytes(const unsigned char* bytes, int count);

    FILE* outStream;           // not owned; null after a failed write
    int framesWritten;         // endFrame calls so far, written or not
    const char* mimeBoundary;  // not owned; empty selects plain output
    zorvcPartLayout layout;
    // The layout's pieces for each place, as formats ready to print.
    std::string startPieces;
    std::string beforeJpegPieces;
    std::string afterJpegPieces;
    std::string endPieces;
    // The current JPEG while its part header waits for its length; kept at
    // the size of the largest frame so far.
    std::vector<unsigned char> heldJpeg;
};
