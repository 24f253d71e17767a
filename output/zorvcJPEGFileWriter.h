// The JPEG receiver of -o: one file per frame.
#pragma once

// Writes every JPEG to a file of its own, named by a zorvcFramePattern.

#include <string>

#include "output/zorvcFramePattern.h"
#include "output/zorvcWriteOutcome.h"
#include "output/zorvcZovikScanToJPEGConverterBackEnd.h"

// Frames are numbered from 1. Each is written to a hidden temporary file in
// the target directory and renamed to its name once complete, so a reader
// never sees half a picture and an existing file is replaced in one step.
// A frame that cannot be written is left out and counted; the next one is
// tried again. Reports the number of frames on stderr when destroyed, as
// the stream writer does.
class zorvcJPEGFileWriter : public zorvcZovikScanToJPEGConverterBackEnd {
public:
    explicit zorvcJPEGFileWriter(const zorvcFramePattern& pattern);
    ~zorvcJPEGFileWriter() override;

    void beginFrame() override;
    void endFrame() override;
    void receiveJPEGBytes(unsigned char* bytes, int count) override;

    void reportOutcomeTo(zorvcWriteOutcome* outcome) { reportTo = outcome; }
    int getFramesWritten() const { return framesWritten; }

private:
    void fail(const std::string& target);

    zorvcFramePattern pattern;
    int framesWritten;  // endFrame calls so far, written or not
    int fileMode;       // 0666 less the umask, as open(2) would give
    int fd;             // the temporary file of the current frame, or -1
    std::string finalName;
    std::string temporaryName;
    zorvcWriteOutcome outcome;
    zorvcWriteOutcome* reportTo;  // not owned
};
