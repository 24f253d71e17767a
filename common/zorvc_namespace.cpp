// Status lines to standard error or a handler, and the fatal exit.
#include "common/zorvc_namespace.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace zorvc {

namespace {

FatalHandler fatalHandler = nullptr;
StatusHandler statusHandler = nullptr;
bool quietStatus = false;

bool startsWith(const char* text, const char* prefix)
{
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

bool endsWith(const char* text, const char* suffix)
{
    const size_t length = std::strlen(text), suffixLength = std::strlen(suffix);
    return length >= suffixLength && std::strcmp(text + length - suffixLength, suffix) == 0;
}

}  // namespace

// The routine lines are told by their text, so that the classes that print
// them need not know about quiet runs.
bool isRoutineStatus(const char* text)
{
    const char backEnd[] = "zorvcDefaultZovikDecoderBackEnd : ";
    if (startsWith(text, "symbols in ") && std::strstr(text, " Huffman table : ") != nullptr)
        return true;
    if (std::strcmp(text, "JPG converter : reallocated coeff buffer") == 0)
        return true;
    if (!startsWith(text, backEnd))
        return false;
    text += sizeof backEnd - 1;
    return startsWith(text, "video resolution changed to ") ||
           (startsWith(text, "------ video frame #") && endsWith(text, " tiles OK ------"));
}

void setQuietStatus(bool quiet)
{
    quietStatus = quiet;
}

int sendStatusMsg(const char* text, void* context)
{
    if (quietStatus && isRoutineStatus(text))
        return 0;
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
