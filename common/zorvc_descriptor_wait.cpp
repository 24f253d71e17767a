// Waiting for input or room on a descriptor left non-blocking, by poll.
#include "common/zorvc_descriptor_wait.h"

#include <cerrno>

#include <poll.h>

namespace zorvc {

bool isTransientIOError(int error)
{
    return error == EINTR || error == EAGAIN || error == EWOULDBLOCK;
}

bool waitForDescriptor(int fd, short events)
{
    pollfd entry{fd, events, 0};
    for (;;) {
        const int ready = poll(&entry, 1, -1);
        // poll() also counts a descriptor that is not open as ready, marking it POLLNVAL.
        if (ready > 0)
            return (entry.revents & POLLNVAL) == 0;
        if (ready < 0 && errno != EINTR && errno != EAGAIN)
            return false;
    }
}

}  // namespace zorvc
