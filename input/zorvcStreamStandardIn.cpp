// Reading standard input, untranslated, waiting where it is non-blocking.
#include "input/zorvcStreamStandardIn.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "common/zorvcIOFailure.h"
#include "common/zorvc_binary_mode.h"
#include "common/zorvc_descriptor_wait.h"

namespace {

// The C library keeps reporting descriptor 0 for stdin even when the process
// was started with it closed; only the descriptor itself can tell.
bool hasDescriptor(int fd)
{
    return fd != -1 && fcntl(fd, F_GETFD) != -1;
}

}  // namespace

zorvcStreamStandardIn::zorvcStreamStandardIn()
    : fd(fileno(stdin)), isOpen(false)
{
    if (!hasDescriptor(fd))
        throw zorvcIOFailure();
    // Stream bytes such as 0x0D 0x0A and 0x1A must arrive untranslated. A
    // failing switch leaves nothing better to do, so its result is ignored.
    setmode(fd, O_BINARY);
    isOpen = true;
}

zorvcStreamStandardIn::~zorvcStreamStandardIn()
{
}

int zorvcStreamStandardIn::fetchBytes(unsigned char* buffer, int maxBytes)
{
    if (!isOpen)
        return 0;
    // A negative count must not turn into a huge unsigned one.
    const size_t wanted = maxBytes > 0 ? static_cast<size_t>(maxBytes) : 0;
    for (;;) {
        const ssize_t got = read(fd, buffer, wanted);
        if (got > 0)
            return static_cast<int>(got);
        // A non-blocking descriptor (its flag is shared with every process
        // that holds the pipe) reports a momentarily empty pipe as EAGAIN:
        // wait until bytes or the end arrive. A signal is no end either.
        if (got < 0 && zorvc::isTransientIOError(errno) && zorvc::waitForDescriptor(fd, POLLIN))
            continue;
        break;
    }
    // End of input and a real read error both end the run normally.
    isOpen = false;
    return 0;
}
