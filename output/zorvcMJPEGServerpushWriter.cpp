// Writing JPEG frames and their multipart framing to a stdio stream.
#include "output/zorvcMJPEGServerpushWriter.h"

#include <cerrno>

#include <stdio_ext.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>

#include "common/zorvc_binary_mode.h"
#include "common/zorvc_descriptor_wait.h"

namespace {

// O_NONBLOCK means nothing to a regular file, which keeps its buffering.
bool mayRefuseWrites(int fd)
{
    const int flags = fd >= 0 ? fcntl(fd, F_GETFL) : -1;
    struct stat status;
    return flags != -1 && (flags & O_NONBLOCK) != 0 && !(fstat(fd, &status) == 0 && S_ISREG(status.st_mode));
}

}  // namespace

zorvcMJPEGServerpushWriter::zorvcMJPEGServerpushWriter(FILE* stream, const char* boundary)
    : zorvcMJPEGServerpushWriter(stream, boundary, false, false)
{
}

zorvcMJPEGServerpushWriter::zorvcMJPEGServerpushWriter(FILE* stream, const char* boundary, bool live,
                                                       bool partLength)
    : zorvcMJPEGServerpushWriter(stream, boundary, live, partLength, false)
{
}

zorvcMJPEGServerpushWriter::zorvcMJPEGServerpushWriter(FILE* stream, const char* boundary, bool live,
                                                       bool partLength, bool timestamp)
    : outStream(stream != nullptr ? stream : stdout),
      framesWritten(0),
      mimeBoundary(boundary),
      waitWhenFull(false),
      layout(zorvcPartLayout::choose(boundary[0] != '\0', live, partLength, timestamp)),
      startPieces(layout.format(layout.atStart, boundary)),
      beforeJpegPieces(layout.format(layout.beforeJpeg, boundary, true)),
      afterJpegPieces(layout.format(layout.afterJpeg, boundary, true)),
      endPieces(layout.format(layout.atEnd, boundary)),
      frameTimeText{'0', '.', '0', '0', '0', '0', '0', '0', '\0'},
      bytesTaken(0),
      reportTo(nullptr)
{
    // JPEG bytes must pass untouched; a text-mode descriptor would turn
    // every 0x0A into CR LF.
    setmode(fileno(outStream), O_BINARY);
    // On a non-blocking descriptor (left so by another holder of the pipe)
    // a write fails with EAGAIN whenever the reader lags. A buffered stdio
    // stream cannot take that back: glibc empties its buffer after a failed
    // flush, bytes that never reached the descriptor included, while fwrite
    // has already counted them as taken. Unbuffered, every fwrite goes to
    // the descriptor at once and its count is exactly what got through, so
    // the rest can follow once poll() says there is room.
    if (mayRefuseWrites(fileno(outStream))) {
        std::fflush(outStream);
        std::setvbuf(outStream, nullptr, _IONBF, 0);
        waitWhenFull = true;
    }
    if (layout.prologue) {
        const std::string prologue =
            std::string("Content-type: multipart/x-mixed-replace;boundary=\"") + mimeBoundary + "\"\r\n";
        writeBytes(reinterpret_cast<const unsigned char*>(prologue.data()), prologue.size());
    }
    writePieces(startPieces, 0);
}

zorvcMJPEGServerpushWriter::~zorvcMJPEGServerpushWriter()
{
    writePieces(endPieces, 0);
    std::fprintf(stderr, "Frames written: %d\n", framesWritten);
    if (reportTo != nullptr) {
        noteDelivery();
        outcome.framesCompleted = framesWritten;
        *reportTo = outcome;
    }
}

// The CR LF that opens the first boundary (or the closing one) also ends
// the response's header block, so the first part needs no extra empty
// line. The pieces of one place go out in one write.
void zorvcMJPEGServerpushWriter::writePieces(const std::string& format, int jpegLength)
{
    if (outStream == nullptr || format.empty())
        return;
    // Printed here rather than by fprintf so that the text goes out through
    // writeBytes, which knows how much of it got through. The length comes
    // first where there is one; arguments a format has no place for are
    // ignored.
    const int length = layout.partLength ? std::snprintf(nullptr, 0, format.c_str(), jpegLength, frameTimeText)
                                         : std::snprintf(nullptr, 0, format.c_str(), frameTimeText);
    if (length <= 0)
        return;
    piecesText.resize(static_cast<size_t>(length));
    if (layout.partLength)
        std::snprintf(&piecesText[0], piecesText.size() + 1, format.c_str(), jpegLength, frameTimeText);
    else
        std::snprintf(&piecesText[0], piecesText.size() + 1, format.c_str(), frameTimeText);
    writeBytes(reinterpret_cast<const unsigned char*>(piecesText.data()), piecesText.size());
}

void zorvcMJPEGServerpushWriter::setFrameTime(const timespec& time)
{
    std::snprintf(frameTimeText, sizeof frameTimeText, "%lld.%06ld", static_cast<long long>(time.tv_sec),
                  static_cast<long>(time.tv_nsec / 1000));
}

void zorvcMJPEGServerpushWriter::beginFrame()
{
    if (layout.partLength)
        heldJpeg.clear();
    else
        writePieces(beforeJpegPieces, 0);
}

void zorvcMJPEGServerpushWriter::endFrame()
{
    // Counted even when the stream is gone: the count reports what the
    // converter completed.
    ++framesWritten;
    if (layout.partLength) {
        const int length = static_cast<int>(heldJpeg.size());
        writePieces(beforeJpegPieces, length);
        writeBytes(heldJpeg.data(), heldJpeg.size());
    }
    if (outStream != nullptr)
        pendingFrameEnds.push_back(bytesTaken);
    writePieces(afterJpegPieces, 0);
    if (layout.flushEachFrame && outStream != nullptr && std::fflush(outStream) != 0)
        fail(errno);
    noteDelivery();
}

void zorvcMJPEGServerpushWriter::receiveJPEGBytes(unsigned char* bytes, int count)
{
    if (outStream == nullptr || count <= 0)
        return;
    if (layout.partLength)
        heldJpeg.insert(heldJpeg.end(), bytes, bytes + count);
    else
        writeBytes(bytes, static_cast<size_t>(count));
}

void zorvcMJPEGServerpushWriter::writeBytes(const unsigned char* bytes, size_t count)
{
    while (outStream != nullptr && count > 0) {
        const size_t done = std::fwrite(bytes, 1, count, outStream);
        bytesTaken += static_cast<long long>(done);
        bytes += done;
        count -= done;
        if (count == 0)
            return;
        // A full pipe or a signal is no write error: wait for room and
        // write the rest. Anything else (a full disk, a closed pipe) would
        // only fail again; conversion goes on so the final count stays
        // right, but nothing more is written.
        if (waitWhenFull && std::ferror(outStream) && zorvc::isTransientIOError(errno)) {
            std::clearerr(outStream);
            if (zorvc::waitForDescriptor(fileno(outStream), POLLOUT))
                continue;
        }
        fail(errno);
    }
}

void zorvcMJPEGServerpushWriter::fail(int error)
{
    outcome.noteFailure(error, "standard output");
    outStream = nullptr;
    pendingFrameEnds.clear();
}

// Whatever fwrite has taken and the buffer no longer holds has been written
// to the descriptor.
void zorvcMJPEGServerpushWriter::noteDelivery()
{
    if (outStream == nullptr)
        return;
    const long long written = bytesTaken - static_cast<long long>(__fpending(outStream));
    while (!pendingFrameEnds.empty() && pendingFrameEnds.front() <= written) {
        pendingFrameEnds.pop_front();
        ++outcome.framesDelivered;
    }
}
