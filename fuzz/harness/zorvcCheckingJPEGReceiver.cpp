#include "fuzz/harness/zorvcCheckingJPEGReceiver.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>

#include "fuzz/harness/zorvcInProcessPipeline.h"

#include <jpeglib.h>

namespace {

// Header bytes the converter writes before its entropy-coded segment.
constexpr size_t headerBytes = 623;
// Offset of the height in SOF0: 4 + 18 (APP0) + 2 * 69 (DQT) = 160, then
// marker, length and precision.
constexpr size_t sofOffset = 2 + 18 + 2 * 69;
constexpr int piecesPerFrame = 18;

struct ErrorTrap {
    jpeg_error_mgr manager;
    std::jmp_buf escape;
    char message[JMSG_LENGTH_MAX];
};

void trapError(j_common_ptr info)
{
    auto* trap = reinterpret_cast<ErrorTrap*>(info->err);
    (*info->err->format_message)(info, trap->message);
    std::longjmp(trap->escape, 1);
}

void trapMessage(j_common_ptr info, int level)
{
    // Level -1 is a warning: corrupt data that libjpeg stepped over.
    if (level < 0) {
        auto* trap = reinterpret_cast<ErrorTrap*>(info->err);
        (*info->err->format_message)(info, trap->message);
        std::longjmp(trap->escape, 1);
    }
}

}  // namespace

void zorvcCheckingJPEGReceiver::fail(const char* what)
{
    dprintf(zorvcInProcessPipeline::diagnosticDescriptor(), "converter output broken: %s\n", what);
    std::abort();
}

void zorvcCheckingJPEGReceiver::beginFrame()
{
    if (inFrame)
        fail("beginFrame inside a frame");
    inFrame = true;
    pieces = 0;
    frame.clear();
}

void zorvcCheckingJPEGReceiver::receiveJPEGBytes(unsigned char* bytes, int count)
{
    if (!inFrame)
        fail("bytes outside a frame");
    if (count < 0)
        fail("negative byte count");
    ++pieces;
    frame.insert(frame.end(), bytes, bytes + count);
}

void zorvcCheckingJPEGReceiver::endFrame()
{
    if (!inFrame)
        fail("endFrame without beginFrame");
    if (pieces != piecesPerFrame)
        fail("frame not sent in 18 pieces");
    if (frame.size() < headerBytes + 2)
        fail("frame shorter than its headers");
    if (frame[0] != 0xFF || frame[1] != 0xD8)
        fail("frame does not start with SOI");
    if (frame[frame.size() - 2] != 0xFF || frame[frame.size() - 1] != 0xD9)
        fail("frame does not end with EOI");
    if (frame[sofOffset] != 0xFF || frame[sofOffset + 1] != 0xC0)
        fail("SOF0 not in its place");
    // The entropy-coded segment may hold no marker: every 0xFF is stuffed.
    for (size_t i = headerBytes; i + 2 < frame.size(); ++i) {
        if (frame[i] == 0xFF) {
            if (frame[i + 1] != 0x00)
                fail("unstuffed 0xFF in the entropy-coded segment");
            ++i;
        }
    }
    if (decode)
        checkWithLibjpeg();
    inFrame = false;
    ++framesEnded;
}

void zorvcCheckingJPEGReceiver::checkWithLibjpeg()
{
    const long height = frame[sofOffset + 5] * 256 + frame[sofOffset + 6];
    const long width = frame[sofOffset + 7] * 256 + frame[sofOffset + 8];
    if (width == 0 || height == 0)
        fail("zero picture size in SOF0");
    if (width * height > decodeLimitPixels || width > JPEG_MAX_DIMENSION || height > JPEG_MAX_DIMENSION)
        return;

    jpeg_decompress_struct info;
    ErrorTrap trap;
    info.err = jpeg_std_error(&trap.manager);
    trap.manager.error_exit = trapError;
    trap.manager.emit_message = trapMessage;
    trap.message[0] = '\0';
    jpeg_create_decompress(&info);
    if (setjmp(trap.escape) != 0) {
        jpeg_destroy_decompress(&info);
        dprintf(zorvcInProcessPipeline::diagnosticDescriptor(), "libjpeg-turbo: %s\n", trap.message);
        fail("libjpeg-turbo rejects the frame");
    }
    jpeg_mem_src(&info, frame.data(), static_cast<unsigned long>(frame.size()));
    jpeg_read_header(&info, TRUE);
    if (static_cast<long>(info.image_width) != width || static_cast<long>(info.image_height) != height)
        fail("libjpeg-turbo reads another picture size");
    // Every code of every block is still Huffman-decoded (libjpeg has to
    // walk the whole entropy-coded segment to find each block's end), but
    // at 1/8 scale only the DC term reaches the inverse DCT and the decoder
    // keeps one MCU row instead of the whole picture's coefficients.
    info.scale_num = 1;
    info.scale_denom = 8;
    info.dct_method = JDCT_ISLOW;
    info.do_fancy_upsampling = FALSE;
    info.out_color_space = JCS_YCbCr;
    jpeg_start_decompress(&info);
    const size_t rowBytes = static_cast<size_t>(info.output_width) * static_cast<size_t>(info.output_components);
    if (rows.size() < rowBytes)
        rows.resize(rowBytes);
    JSAMPROW row = rows.data();
    while (info.output_scanline < info.output_height)
        jpeg_read_scanlines(&info, &row, 1);
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
}
