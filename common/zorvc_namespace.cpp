/*
 * Prints status lines and ends the process, through a process-wide handler when one is set.
 */
#include "common/zorvc_namespace.h"

#include <cstdio>
#include <cstdlib>

namespace zorvc {

namespace {
FatalHandler fatalHandler = nullptr;
}

int sendStatusMsg(const char* text, void* /*context*/)
{
    return std::fprintf(stderr, "zorvc: %s\n", text);
}

void fatalExit(int status)
{
    // A handler that returned would fall through to std::exit.
    if (fatalHandler != nullptr)
        fatalHandler(status);
    std::exit(status);
}

void setFatalHandler(FatalHandler handler)
{
    fatalHandler = handler;
}

}  // namespace zorvc
