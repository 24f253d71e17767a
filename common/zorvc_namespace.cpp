#include "common/zorvc_namespace.h"

#include <cstdio>
#include <cstdlib>

namespace zorvc {

namespace {
FatalHandler fatalHandler = nullptr;
StatusHandler statusHandler = nullptr;
}

int sendStatusMsg(const char* text, void* context)
{
    if (statusHandler != nullptr) {
        statusHandler(text, context);
        return 0;
    }
    return std::fprintf(stderr, "zorvc: %s\n", text);
}

void setStatusHandler(StatusHandler handler)
{
    statusHandler = handler;
}

void fatalExit(int status)
{
    if (fatalHandler != nullptr)
        fatalHandler(status);
    std::exit(status);
}

void setFatalHandler(FatalHandler handler)
{
    fatalHandler = handler;
}

}  // namespace zorvc
