// Binary mode for standard input and output.
#pragma once

// Binary mode for standard input and output. Platforms with a text mode
// (newline and end-of-file translation) provide setmode() and O_BINARY;
// here a descriptor is always binary, so the switch is a no-op that keeps
// the calling code the same everywhere.

#include <fcntl.h>

#ifndef O_BINARY
#define O_BINARY 0x10000
#define KELVARN_NO_TEXT_MODE 1
#endif

#ifdef KELVARN_NO_TEXT_MODE
// No text mode to leave: every byte already passes untranslated.
inline int setmode(int /*fd*/, int /*mode*/)
{
    return 0;
}
#else
#include <io.h>
#endif
