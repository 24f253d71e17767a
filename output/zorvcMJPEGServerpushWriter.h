#pragma once

#include <cstdio>

#include "output/zorvcZovikScanToJPEGConverterBackEnd.h"

// Writes the converter's JPEG frames to a stdio stream: back to back (a plain
// Motion JPEG file) when the boundary is empty, or as the body of a
// multipart/x-mixed-replace server-push response otherwise. Reports the
// number of frames on stderr when destroyed.
class zorvcMJPEGServerpushWriter : public zorvcZovikScanToJPEGConverterBackEnd {
public:
    // A null stream means stdout. The stream is never closed or flushed here.
    // The boundary is kept by pointer, so it must outlive the writer.
    zorvcMJPEGServerpushWriter(FILE* stream, const char* boundary);
    ~zorvcMJPEGServerpushWriter() override;

    void beginFrame() override;
    void endFrame() override;
    void receiveJPEGBytes(unsigned char* bytes, int count) override;

private:
    bool isServerPush() const { return mimeBoundary[0] != '\0'; }

    FILE* outStream;           // not owned; null after a failed write
    int framesWritten;         // endFrame calls so far, written or not
    const char* mimeBoundary;  // not owned; empty selects plain output
};
