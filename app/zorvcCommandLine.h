// kelvarn's options, read from its command line.
#pragma once

// kelvarn's options, read from its command line.

#include <cstdio>

#include "common/zorvcBufferLimits.h"

// Parsing acts on --help and --version, and on options that cannot be used
// (a bad -n count, an unusable -o pattern or directory, -o with server
// push): those end the process here. Unknown options are reported by the C
// library's parser and otherwise ignored.
struct zorvcCommandLine {
    const char* boundary = "";        // empty for plain output
    bool live = false;                // -l: every frame leaves as soon as its EOI is read
    bool partLength = false;          // -L: Content-Length in every part header
    bool timestamps = false;          // -t: X-Timestamp in every part header
    bool quiet = false;               // -q: routine status lines left out
    int frameLimit = 0;               // -n: stop after this many frames; 0 for no limit
    const char* filePattern = nullptr;  // -o: one file per frame
    zorvcBufferLimits buffers;        // -M N: both at N MiB

    static zorvcCommandLine parse(int argc, char** argv);
};

// The one line --version prints: the version and the run copy in use.
void printVersion(FILE* out);
