#include "output/zorvcMJPEGServerpushWriter.h"

#include "common/zorvc_binary_mode.h"

zorvcMJPEGServerpushWriter::zorvcMJPEGServerpushWriter(FILE* stream, const char* boundary)
    : outStream(stream != nullptr ? stream : stdout), framesWritten(0), mimeBoundary(boundary)
{
    // JPEG bytes must pass untouched; a text-mode descriptor would turn
    // every 0x0A into CR LF.
    setmode(fileno(outStream), O_BINARY);
    if (isServerPush())
        std::fprintf(outStream, "Content-type: multipart/x-mixed-replace;boundary=\"%s\"\r\n", mimeBoundary);
}

zorvcMJPEGServerpushWriter::~zorvcMJPEGServerpushWriter()
{
    if (isServerPush() && outStream != nullptr)
        std::fprintf(outStream, "\r\n--%s--\r\n", mimeBoundary);
    std::fprintf(stderr, "Frames written: %d\n", framesWritten);
}

void zorvcMJPEGServerpushWriter::beginFrame()
{
    // The CR LF that opens the part header also ends the response's header
    // block, so the first part needs no extra empty line.
    if (isServerPush() && outStream != nullptr)
        std::fprintf(outStream, "\r\n--%s\r\nContent-type: image/jpeg\r\n\r\n", mimeBoundary);
}

void zorvcMJPEGServerpushWriter::endFrame()
{
    // Counted even when the stream is gone: the count reports what the
    // converter completed.
    ++framesWritten;
}

void zorvcMJPEGServerpushWriter::receiveJPEGBytes(unsigned char* bytes, int count)
{
    if (outStream == nullptr || count <= 0)
        return;
    // One item of count bytes, so a short write shows as 0 items. Once the
    // consumer is gone (a full disk, a closed pipe) the rest would only
    // fail again; conversion goes on so the final count stays right.
    if (std::fwrite(bytes, static_cast<size_t>(count), 1, outStream) != 1)
        outStream = nullptr;
}
