// Writing each JPEG to a temporary file and renaming it into place.
#include "output/zorvcJPEGFileWriter.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

zorvcJPEGFileWriter::zorvcJPEGFileWriter(const zorvcFramePattern& pattern)
    : pattern(pattern), framesWritten(0), fileMode(0644), fd(-1), reportTo(nullptr)
{
    const mode_t mask = umask(0);
    umask(mask);
    fileMode = static_cast<int>(0666 & ~mask);
}

zorvcJPEGFileWriter::~zorvcJPEGFileWriter()
{
    if (fd >= 0) {  // a frame begun and never ended
        close(fd);
        unlink(temporaryName.c_str());
    }
    std::fprintf(stderr, "Frames written: %d\n", framesWritten);
    if (reportTo != nullptr) {
        outcome.framesCompleted = framesWritten;
        *reportTo = outcome;
    }
}

void zorvcJPEGFileWriter::beginFrame()
{
    finalName = pattern.nameFor(framesWritten + 1);
    const size_t slash = finalName.rfind('/');
    const size_t base = slash == std::string::npos ? 0 : slash + 1;
    temporaryName = finalName.substr(0, base) + "." + finalName.substr(base) + ".XXXXXX";
    std::vector<char> name(temporaryName.begin(), temporaryName.end());
    name.push_back('\0');
    fd = mkstemp(name.data());
    if (fd < 0) {
        temporaryName.clear();
        fail(finalName);
        return;
    }
    temporaryName = name.data();
    if (fchmod(fd, static_cast<mode_t>(fileMode)) != 0)
        fail(finalName);
}

void zorvcJPEGFileWriter::receiveJPEGBytes(unsigned char* bytes, int count)
{
    size_t left = count > 0 ? static_cast<size_t>(count) : 0;
    while (fd >= 0 && left > 0) {
        const ssize_t done = write(fd, bytes, left);
        if (done < 0 && errno == EINTR)
            continue;
        if (done <= 0) {
            fail(finalName);
            return;
        }
        bytes += done;
        left -= static_cast<size_t>(done);
    }
}

void zorvcJPEGFileWriter::endFrame()
{
    ++framesWritten;
    if (fd < 0)
        return;
    const int closed = close(fd);
    fd = -1;
    if (closed != 0 || std::rename(temporaryName.c_str(), finalName.c_str()) != 0) {
        fail(finalName);
        return;
    }
    ++outcome.framesDelivered;
}

// The frame is given up; its temporary file goes.
void zorvcJPEGFileWriter::fail(const std::string& target)
{
    outcome.noteFailure(errno, target);
    if (fd >= 0) {
        close(fd);
        fd = -1;
    }
    if (!temporaryName.empty())
        unlink(temporaryName.c_str());
}
