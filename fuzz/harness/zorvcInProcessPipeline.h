#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include "scan/zorvcConverterOptions.h"

class zorvcZovikDecoderBackEnd;
class zorvcZovikScanToJPEGConverterBackEnd;

// Runs the program's pipeline (writer, converter, byte source, back-end,
// stream decoder) over a buffer inside the calling process, the way the
// program's main loop does, and reports how the run ended.
//
// A fatal error normally ends the process. Here a fatal handler turns it
// into an exception that unwinds back to run(), which then deletes the
// pipeline so that the next run starts clean and leak checkers see every
// allocation returned. The output is taken at the moment of the fatal error,
// before the teardown adds what a dying program would never write (the
// closing boundary, the frame count).
class zorvcInProcessPipeline {
public:
    struct Options {
        const char* boundary = "";    // "" plain, else server push
        std::vector<int> chunkSizes;  // byte source pattern, cycled; empty = whole requests
        int decodeSize = 2048;        // what the main loop asks decode() for
        bool poisonUnfilled = false;  // see zorvcStreamMemory
        // Capture stderr and stdout text (status lines, the invalid
        // codeword line) by pointing descriptors 1 and 2 at temporary files
        // for the duration of the run. Sanitizer reports still reach the
        // original stderr.
        bool captureConsole = false;
        // Replace the default back-end / the Motion JPEG writer; owned by
        // the pipeline once passed. With a receiver given, output stays empty.
        zorvcZovikDecoderBackEnd* backEnd = nullptr;
        zorvcZovikScanToJPEGConverterBackEnd* receiver = nullptr;
        // Write the Motion JPEG here instead of into memory (not closed).
        FILE* outStream = nullptr;
        // The program's -l (frames complete at EOI and leave flushed) and
        // -L (part headers with Content-Length).
        bool live = false;
        bool partLength = false;
        // The converter's paths: fast ones unless told otherwise.
        zorvcConverterOptions paths;
        // With a value above 0, the run stops (as a normal end, with
        // areaExceeded set) when the stream announces a picture of more
        // tiles than this, before the converter sees that frame. Only with
        // the default back-end.
        long maxTiles = 0;
    };

    struct Result {
        bool fatal = false;      // ended through the fatal path
        int fatalStatus = 0;     // the status it would have exited with
        bool areaExceeded = false;  // stopped at a picture beyond maxTiles
        std::string output;      // what reached the output stream
        std::string statusText;  // stderr, with captureConsole
        std::string consoleText; // stdout, with captureConsole
    };

    static Result run(const unsigned char* data, size_t size, const Options& options);

    // Where a checking double reports a violation before it aborts: the
    // real stderr, also while a run captures descriptor 2.
    static int diagnosticDescriptor();
    static Result run(const std::vector<unsigned char>& data, const Options& options)
    {
        return run(data.data(), data.size(), options);
    }
};
