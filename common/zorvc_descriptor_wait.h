// Waiting for input or room on a descriptor left non-blocking.
#pragma once

// Waiting on a descriptor that another process left non-blocking: reads
// and writes on it fail with EAGAIN whenever the pipe is momentarily empty
// or full, which is no end of input and no write error.

namespace zorvc {

// True when a failed read or write (result -1) left an errno that only
// says "not now": interrupted by a signal, or would block.
bool isTransientIOError(int error);

// Sleeps in poll() until fd is ready for the given events (POLLIN,
// POLLOUT), hung up or in error, retrying after signals. Returns false
// only when the descriptor cannot be polled at all; every other outcome is
// left to the next read or write, which reports it as it stands.
bool waitForDescriptor(int fd, short events);

}  // namespace zorvc
