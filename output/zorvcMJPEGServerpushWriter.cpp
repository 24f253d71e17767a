#include "output/zorvcMJPEGServerpushWriter.h"

#include "common/zorvc_binary_mode.h"

zorvcMJPEGServerpushWriter::zorvcMJPEGServerpushWriter(FILE* stream, const char* boundary)
    : zorvcMJPEGServerpushWriter(stream, boundary, false, false)
{
}

zorvcMJPEGServerpushWriter::zorvcMJPEGServerpushWriter(FILE* stream, const char* boundary, bool live,
                                                       bool partLength)
    : outStream(stream != nullptr ? stream : stdout),
      framesWritten(0),
      mimeBoundary(boundary),
      layout(zorvcPartLayout::choose(boundary[0] != '\0', live, partLength)),
      startPieces(layout.format(layout.atStart, boundary)),
      beforeJpegPieces(layout.format(layout.beforeJpeg, boundary)),
      afterJpegPieces(layout.format(layout.afterJpeg, boundary)),
      endPieces(layout.format(layout.atEnd, boundary))
{
    // JPEG bytes must pass untouched; a text-mode descriptor would turn
    // every 0x0A into CR LF.
    setmode(fileno(outStream), O_BINARY);
    if (layout.prologue)
        std::fprintf(outStream, "Content-type: multipart/x-mixed-replace;boundary=\"%s\"\r\n", mimeBoundary);
    writePieces(startPieces, 0);
}

zorvcMJPEGServerpushWriter::~zorvcMJPEGServerpushWriter()
{
    writePieces(endPieces, 0);
    std::fprintf(stderr, "Frames written: %d\n", framesWritten);
}

// The CR LF that opens the first delimiter also ends the response's header
// block, so the first part needs no extra empty line. The pieces of one
// place go out in one write.
void zorvcMJPEGServerpushWriter::writePieces(const std::string& format, int jpegLength)
{
    if (outStream != nullptr && !format.empty())
        std::fprintf(outStream, format.c_str(), jpegLength);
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
        writeBytes(heldJpeg.data(), length);
    }
    writePieces(afterJpegPieces, 0);
    if (layout.flushEachFrame && outStream != nullptr && std::fflush(outStream) != 0)
        outStream = nullptr;
}

void zorvcMJPEGServerpushWriter::receiveJPEGBytes(unsigned char* bytes, int count)
{
    if (outStream == nullptr || count <= 0)
        return;
    if (layout.partLength)
        heldJpeg.insert(heldJpeg.end(), bytes, bytes + count);
    else
        writeBytes(bytes, count);
}

void zorvcMJPEGServerpushWriter::writeBytes(const unsigned char* bytes, int count)
{
    if (outStream == nullptr || count <= 0)
        return;
    // One item of count bytes, so a short write shows as 0 items. Once the
    // consumer is gone (a full disk, a closed pipe) the rest would only
    // fail again; conversion goes on so the final count stays right.
    if (std::fwrite(bytes, static_cast<size_t>(count), 1, outStream) != 1)
        outStream = nullptr;
}
