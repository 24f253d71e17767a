// The byte source on standard input.
#pragma once

#include "input/zorvcStreamSource.h"

// Reads the stream from standard input, untranslated. The first read that
// delivers no data (end of input or a read error) finishes the source for
// good; no later call touches the descriptor again. An interrupted read is
// retried, and on a non-blocking descriptor a read that would block waits
// in poll() until the descriptor is readable: neither is an end.
class zorvcStreamStandardIn : public zorvcStreamSource {
public:
    // Throws zorvcIOFailure when standard input has no file descriptor.
    zorvcStreamStandardIn();
    // Leaves standard input open.
    ~zorvcStreamStandardIn() override;

    int fetchBytes(unsigned char* buffer, int maxBytes) override;

protected:
    int fd;       // descriptor of standard input, taken at construction
    bool isOpen;  // false once a read delivered no data
};
