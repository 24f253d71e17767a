#pragma once

// Whole-process timings: kelvarn as a program on synthesized streams, from
// exec to exit (start-up, the first frame and writing included), next to
// libjpeg-turbo processes that work through kelvarn's own output frames.

#include <string>

namespace kelvarn_bench {

struct WholeProcessOptions {
    std::string kelvarn;     // the program
    std::string jpegFrames;  // the jpeg_frames tool
    std::string workDir;     // streams and outputs are written here
    int runs = 11;           // timed runs of every command
    bool quick = false;      // fewer streams and runs
};

// Prints the table (Markdown) on stdout; returns non-zero if kelvarn's
// output differed from the expected Motion JPEG on any stream.
int runWholeProcessTable(const WholeProcessOptions& options);

}  // namespace kelvarn_bench
