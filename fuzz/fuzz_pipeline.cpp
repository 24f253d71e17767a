// libFuzzer target for the whole program: stream bytes through framing,
// tile decoding, JPEG emission and the writer, exactly as the main loop
// drives them, with the fatal path turned into an exception.
//
// Input layout: byte 0 picks the run mode, byte 1 the chunk size the byte
// source delivers (0: whatever decode() asks for), the rest is the stream.
//   mode % 4 == 0  Motion JPEG writer, plain, on /dev/null
//   mode % 4 == 1  Motion JPEG writer, server push, on /dev/null
//   mode % 4 == 2  checking receiver (protocol and layout of every frame)
//   mode % 4 == 3  checking receiver that also decodes every frame with
//                  libjpeg-turbo
//   mode & 4       also run the stream unsplit into memory and require the
//                  same output and the same ending as the chunked run

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "common/zorvc_namespace.h"
#include "fuzz/harness/zorvcCheckingJPEGReceiver.h"
#include "fuzz/harness/zorvcInProcessPipeline.h"

namespace {

FILE* devNull()
{
    static FILE* sink = std::fopen("/dev/null", "wb");
    return sink;
}

[[noreturn]] void mismatch(const char* what)
{
    std::fprintf(stderr, "chunked and unsplit runs differ: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    const unsigned mode = data[0];
    const int chunk = data[1];
    const unsigned char* stream = data + 2;
    const size_t streamSize = size - 2;

    zorvcInProcessPipeline::Options options;
    if (chunk != 0)
        options.chunkSizes = {chunk};
    options.poisonUnfilled = true;
    switch (mode % 4) {
    case 0:
        options.outStream = devNull();
        break;
    case 1:
        options.outStream = devNull();
        options.boundary = "ZORAVEK_Fast_Serverpush";
        break;
    default:
        options.receiver = new zorvcCheckingJPEGReceiver(mode % 4 == 3);
        break;
    }
    const zorvcInProcessPipeline::Result result = zorvcInProcessPipeline::run(stream, streamSize, options);
    if (result.fatal && result.fatalStatus != zorvc::fatalExitStatus)
        std::abort();

    if ((mode & 4) != 0) {
        zorvcInProcessPipeline::Options chunked;
        if (chunk != 0)
            chunked.chunkSizes = {chunk};
        zorvcInProcessPipeline::Options whole;
        const auto a = zorvcInProcessPipeline::run(stream, streamSize, chunked);
        const auto b = zorvcInProcessPipeline::run(stream, streamSize, whole);
        if (a.fatal != b.fatal)
            mismatch("one ended fatally, the other not");
        if (a.output != b.output)
            mismatch("output bytes");
    }
    return 0;
}
