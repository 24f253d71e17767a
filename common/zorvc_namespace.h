// The status-line function, the quiet filter, the status and fatal handlers.
#pragma once

namespace zorvc {

// Writes text to standard error as the line "zorvc: <text>\n".
// The context is ignored; callers pass null or themselves.
int sendStatusMsg(const char* text, void* context);

// Quiet: the routine lines are left out (the converter's table lines and
// its store line, the back-end's resolution and per-frame OK lines); every
// other line, errors and fatal lines included, still goes out.
void setQuietStatus(bool quiet);
bool isRoutineStatus(const char* text);

// Receiver of status lines used instead of standard error when set: a
// program that is not a filter (the server) routes them to its own log.
// The text is valid only during the call. Unset, sendStatusMsg writes the
// line as above.
using StatusHandler = void (*)(const char* text, void* context);
void setStatusHandler(StatusHandler handler);

// Ends the process on a fatal stream or conversion error: exit(status),
// which flushes stdio so every frame already handed to the writer leaves.
// No destructor runs.
[[noreturn]] void fatalExit(int status);

// Fatal handler used instead of exit() when set, after the fatal line. The
// in-process harnesses (the fuzz targets) set one so that one input can end
// without ending the harness; the program sets one that may add a line of
// explanation before it exits. The handler must not return (it exits,
// throws or longjmps).
using FatalHandler = void (*)(int status);
void setFatalHandler(FatalHandler handler);

// Exit status of every fatal error; a POSIX parent sees 666 % 256 = 154.
constexpr int fatalExitStatus = 666;

}  // namespace zorvc
