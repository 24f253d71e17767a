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
//   mode & 8       live: frames complete at their EOI and leave flushed (-l)
//   mode & 16      part headers carry Content-Length (-L)
//
// Built twice: fuzz_pipeline takes every picture size the stream
// announces; fuzz_pipeline_bounded (KELVARN_FUZZ_MAX_TILES set) ends a
// run at the first picture of more tiles than that. A huge announced
// picture costs up to seconds under ASan (the encoder walks every tile
// until its buffer is full, and the store's shadow is poisoned on free),
// so the bounded target spends its time on everything else, while the
// unbounded one keeps those paths in view.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "common/zorvc_namespace.h"
#include "fuzz/harness/zorvcCheckingJPEGReceiver.h"
#include "fuzz/harness/zorvcInProcessPipeline.h"

#ifndef KELVARN_FUZZ_MAX_TILES
#define KELVARN_FUZZ_MAX_TILES 0
#endif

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
    options.maxTiles = KELVARN_FUZZ_MAX_TILES;
    options.live = (mode & 8) != 0;
    options.partLength = (mode & 16) != 0;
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
        chunked.maxTiles = KELVARN_FUZZ_MAX_TILES;
        chunked.live = options.live;
        chunked.partLength = options.partLength;
        if (chunk != 0)
            chunked.chunkSizes = {chunk};
        zorvcInProcessPipeline::Options whole;
        whole.maxTiles = KELVARN_FUZZ_MAX_TILES;
        whole.live = options.live;
        whole.partLength = options.partLength;
        const auto a = zorvcInProcessPipeline::run(stream, streamSize, chunked);
        const auto b = zorvcInProcessPipeline::run(stream, streamSize, whole);
        if (a.fatal != b.fatal)
            mismatch("one ended fatally, the other not");
        if (a.areaExceeded != b.areaExceeded)
            mismatch("one stopped at the picture bound, the other not");
        if (a.output != b.output)
            mismatch("output bytes");
    }
    return 0;
}
