// libFuzzer target that runs every input twice through the whole pipeline:
// once on the converter's fast paths (lookup-table decoding, the tile code
// cache, camera scans passed on as they stand) and once on its reference
// paths (bit-serial decoding, the plain encoder over the whole store). The
// two must agree on everything a user can see: the Motion JPEG bytes, the
// status lines on stderr, the text on stdout, and how the run ended (normal
// end, or which fatal exit after how much output).
//
// Input layout as for fuzz_pipeline, so the corpora can be shared: byte 0
// bit 0 selects server push, bit 3 live mode (-l), bit 4 part lengths
// (-L), byte 1 the chunk size of the byte source (0: whatever decode()
// asks for), the rest is the stream. Pictures of more
// than KELVARN_FUZZ_MAX_TILES tiles end the run (see fuzz_pipeline.cpp).

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz/harness/zorvcInProcessPipeline.h"

#ifndef KELVARN_FUZZ_MAX_TILES
#define KELVARN_FUZZ_MAX_TILES 0
#endif

namespace {

[[noreturn]] void differ(const char* what, const std::string& fast, const std::string& reference)
{
    std::fprintf(stderr, "fast and reference paths differ: %s\n", what);
    std::fprintf(stderr, "--- fast (%zu bytes):\n%.2000s\n--- reference (%zu bytes):\n%.2000s\n", fast.size(),
                 fast.c_str(), reference.size(), reference.c_str());
    std::abort();
}

// Where two byte strings first differ, for the report.
std::string firstDifference(const std::string& a, const std::string& b)
{
    size_t i = 0;
    while (i < a.size() && i < b.size() && a[i] == b[i])
        ++i;
    return "first difference at byte " + std::to_string(i);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    zorvcInProcessPipeline::Options options;
    options.boundary = (data[0] & 1) != 0 ? "ZORAVEK_Fast_Serverpush" : "";
    if (data[1] != 0)
        options.chunkSizes = {data[1]};
    options.live = (data[0] & 8) != 0;
    options.partLength = (data[0] & 16) != 0;
    options.captureConsole = true;
    options.maxTiles = KELVARN_FUZZ_MAX_TILES;

    const auto fast = zorvcInProcessPipeline::run(data + 2, size - 2, options);
    options.paths.referenceDecoding = true;
    options.paths.referenceEncoding = true;
    const auto reference = zorvcInProcessPipeline::run(data + 2, size - 2, options);

    const auto ending = [](const zorvcInProcessPipeline::Result& r) {
        return r.fatal ? "fatal exit " + std::to_string(r.fatalStatus)
                       : r.areaExceeded ? std::string("stopped at the picture bound") : std::string("normal end");
    };
    if (ending(fast) != ending(reference))
        differ("ending", ending(fast), ending(reference));
    if (fast.statusText != reference.statusText)
        differ("status lines", fast.statusText, reference.statusText);
    if (fast.consoleText != reference.consoleText)
        differ("standard output text", fast.consoleText, reference.consoleText);
    if (fast.output != reference.output)
        differ("Motion JPEG bytes", firstDifference(fast.output, reference.output),
               std::to_string(reference.output.size()) + " bytes in all");
    return 0;
}
