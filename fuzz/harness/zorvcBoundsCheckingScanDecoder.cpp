/*
 * Tests each table and frame the stream decoder hands over, logging one letter per call.
 * checkRange holds pointers to the bytes the source has delivered and folds those bytes into a
 * checksum, so two runs over the same input can be compared; performScanSweep adds the rules on
 * picture size, scan and bitmap. The first broken rule aborts the process.
 */
#include "fuzz/harness/zorvcBoundsCheckingScanDecoder.h"

#include <cstdio>
#include <cstdlib>

#include "fuzz/harness/zorvcInProcessPipeline.h"

#include "fuzz/harness/zorvcStreamMemory.h"

zorvcBoundsCheckingScanDecoder::zorvcBoundsCheckingScanDecoder(const zorvcStreamMemory* source, std::string* log)
    : source(source), events(log)
{
}

void zorvcBoundsCheckingScanDecoder::fail(const char* what)
{
    dprintf(zorvcInProcessPipeline::diagnosticDescriptor(), "framing handed on a bad frame: %s\n", what);
    std::abort();
}

void zorvcBoundsCheckingScanDecoder::checkRange(const unsigned char* begin, long length, const char* what)
{
    if (begin == nullptr || length < 0)
        fail(what);
    const unsigned char* first = source->firstBuffer();
    const unsigned char* end = source->filledEnd();
    // A begin equal to end passes only with length 0. Comparing length with end - begin avoids
    // forming a pointer past the buffer.
    if (first == nullptr || begin < first || begin > end || length > end - begin)
        fail(what);
    // Multiplying by 31 makes the sum depend on byte order too; unsigned overflow just wraps.
    for (long i = 0; i < length; ++i)
        checksum = checksum * 31 + begin[i];
}

void zorvcBoundsCheckingScanDecoder::setYQuantizationTable(unsigned char* table)
{
    events->push_back('Y');
    checkRange(table, 64, "luminance table outside the received bytes");
}

void zorvcBoundsCheckingScanDecoder::setUVQuantizationTable(unsigned char* table)
{
    events->push_back('U');
    checkRange(table, 64, "chrominance table outside the received bytes");
}

namespace {

int tilesFor(int pixels)
{
    // Rounds up to whole 16-pixel tiles: 1080 gives 67 + 1 = 68, and 1088 gives exactly 68.
    return pixels / 16 + (pixels % 16 != 0 ? 1 : 0);
}

}  // namespace

void zorvcBoundsCheckingScanDecoder::performScanSweep(zorvcFramewiseZovikDecoder::UndecodedFrameDescriptor* frame)
{
    events->push_back('S');
    if (backEnd == nullptr)
        fail("no back-end attached");
    // SOF0 carries 16-bit sizes, and 0 stands for the default.
    if (frame->width < 1 || frame->width > 65535 || frame->height < 1 || frame->height > 65535)
        fail("picture size out of the 16-bit range");
    if (frame->tilesX != tilesFor(frame->width) || frame->tilesY != tilesFor(frame->height))
        fail("tile counts do not follow from the picture size");

    if (frame->scanBytes == nullptr)
        fail("complete frame without scan");
    // Length and range must both hold before scan[n - 2] is read below.
    if (frame->scanLength < 2)
        fail("scan shorter than its EOI");
    checkRange(frame->scanBytes, frame->scanLength, "scan outside the received bytes");
    const unsigned char* scan = frame->scanBytes;
    const int n = frame->scanLength;
    if (scan[n - 2] != 0xFF || scan[n - 1] != 0xD9)
        fail("scan does not end with EOI");
    // The last i is n - 3, whose successor is the 0xFF of the EOI, so a lone 0xFF right before it
    // fails too.
    for (int i = 0; i < n - 2; ++i) {
        if (scan[i] == 0xFF && scan[i + 1] != 0x00)
            fail("marker inside the scan");
        if (scan[i] == 0xFF)
            ++i;
    }

    if (frame->tileBits == nullptr) {
        if (frame->tileBitsLength != 0)
            fail("bitmap length without bitmap");
    } else if (frame->tileBitsLength != 0) {
        // An empty bitmap may point anywhere: nobody reads it.
        checkRange(frame->tileBits, frame->tileBitsLength, "tile bitmap outside the received bytes");
    }
}
