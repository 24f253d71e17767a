// The Motion JPEG writer, plain or as a server-push body.
#pragma once

#include <cstdio>
#include <ctime>
#include <deque>
#include <string>
#include <vector>

#include "output/zorvcPartLayout.h"
#include "output/zorvcWriteOutcome.h"
#include "output/zorvcZovikScanToJPEGConverterBackEnd.h"

// Writes the converter's JPEG frames to a stdio stream: back to back (a plain
// Motion JPEG file) when the boundary is empty, or as the body of a
// multipart/x-mixed-replace server-push response otherwise. Reports the
// number of frames on stderr when destroyed. A write that fails for good
// ends the output; on a non-blocking descriptor a write that would block
// waits in poll() for room and goes on.
class zorvcMJPEGServerpushWriter : public zorvcZovikScanToJPEGConverterBackEnd {
public:
    // A null stream means stdout. The stream is never closed here, and
    // flushed only in live mode and when a non-blocking descriptor makes it
    // unbuffered. The boundary is kept by pointer, so it must
    // outlive the writer.
    zorvcMJPEGServerpushWriter(FILE* stream, const char* boundary);
    // live: every frame leaves at once, with what a viewer needs to show it;
    // partLength: part headers carry Content-Length. Both as
    // zorvcPartLayout::choose describes; with an empty boundary, partLength
    // has nothing to apply to.
    zorvcMJPEGServerpushWriter(FILE* stream, const char* boundary, bool live, bool partLength);
    // timestamp: part headers carry X-Timestamp, the time given to
    // setFrameTime before the frame's beginFrame.
    zorvcMJPEGServerpushWriter(FILE* stream, const char* boundary, bool live, bool partLength, bool timestamp);
    ~zorvcMJPEGServerpushWriter() override;

    // The destructor copies what became of the output to *outcome (null:
    // nowhere). A frame counts as delivered once all its bytes have left
    // the stdio buffer for the descriptor; what the buffer still holds at
    // the end is for the caller to flush and account for.
    void reportOutcomeTo(zorvcWriteOutcome* outcome) { reportTo = outcome; }

    // The time for the next frame's X-Timestamp.
    void setFrameTime(const timespec& time);
    int getFramesWritten() const { return framesWritten; }

    void beginFrame() override;
    void endFrame() override;
    void receiveJPEGBytes(unsigned char* bytes, int count) override;

private:
    void writePieces(const std::string& format, int jpegLength);
    // Writes the bytes, or as much as gets through before the stream fails
    // for good (outStream null from then on).
    void writeBytes(const unsigned char* bytes, size_t count);
    void fail(int error);
    void noteDelivery();

    FILE* outStream;           // not owned; null after a failed write
    int framesWritten;         // endFrame calls so far, written or not
    const char* mimeBoundary;  // not owned; empty selects plain output
    bool waitWhenFull;         // the descriptor is non-blocking, the stream unbuffered
    zorvcPartLayout layout;
    // The layout's pieces for each place, as formats ready to print.
    std::string startPieces;
    std::string beforeJpegPieces;
    std::string afterJpegPieces;
    std::string endPieces;
    // The current JPEG while its part header waits for its length; kept at
    // the size of the largest frame so far.
    std::vector<unsigned char> heldJpeg;
    std::string piecesText;  // the last pieces printed, reused
    char frameTimeText[32];  // SECONDS.MICROSECONDS of the next frame
    // Bytes fwrite has taken so far, and where each frame not yet known to
    // have left the stdio buffer ends among them.
    long long bytesTaken;
    std::deque<long long> pendingFrameEnds;
    zorvcWriteOutcome outcome;
    zorvcWriteOutcome* reportTo;  // not owned
};
