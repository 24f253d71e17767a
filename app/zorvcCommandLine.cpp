// Parsing kelvarn's command line: the options, their values, --help and --version.
#include "app/zorvcCommandLine.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include "output/zorvcFramePattern.h"
#include "scan/encode/zorvcWideRunCopy.h"

#ifndef KELVARN_VERSION
#define KELVARN_VERSION "unknown"
#endif

namespace {

const char* const serverPushBoundary = "ZORAVEK_Fast_Serverpush";
const int usageErrorStatus = 2;
const size_t maxFileNameLength = 255;  // NAME_MAX of the usual file systems

void usage(const char* programName, FILE* out)
{
    std::fprintf(out, "%s: Convert an Zovik stream to MJPEG\n", programName);
    std::fprintf(out, "\n");
    std::fprintf(out, "Usage: %s [options]\n", programName);
    std::fprintf(out, "\n");
    std::fprintf(out, "Options:\n");
    std::fprintf(out, "-b : Use built-in routines instead of acceleration (Note: acceleration \n");
    std::fprintf(out, "     is only available if compiled in. Currently, Intel's \"Integrated \n");
    std::fprintf(out, "     Performance Primitves\" library is supported on Windows and Linux.)\n");
    std::fprintf(out, "-h : This message\n");
    std::fprintf(out, "-s : Insert a MIME separator between JPEG frames (useful within CGI scripts)\n");
    std::fprintf(out, "\n");
    std::fprintf(out, "Examples:\n");
    std::fprintf(out, "cat file1.zvk file2.zvk | %s > file.mjpg\n", programName);
    std::fprintf(out, "curl http://<camera_ip>/control/faststream.jpg?stream=Zovik | %s -s\n", programName);
    std::fprintf(out, "C:\\> type file1.zvk | %s > file.mjpg\n", programName);
    std::fprintf(out, "\n");
}

// --help and --version end here, with status 1 if their text could not be
// written.
[[noreturn]] void exitAfterOutput()
{
    if (std::fflush(stdout) != 0) {
        std::fprintf(stderr, "kelvarn: writing standard output failed (%s)\n", std::strerror(errno));
        std::exit(1);
    }
    std::exit(0);
}

[[noreturn]] void usageError(const std::string& text)
{
    std::fprintf(stderr, "kelvarn: %s\n", text.c_str());
    std::exit(usageErrorStatus);
}

int frameLimitFrom(const char* text)
{
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    if (text[0] < '0' || text[0] > '9' || *end != '\0' || errno != 0 || value < 1 || value > INT_MAX)
        usageError(std::string("-n needs a whole number of frames from 1 on, not '") + text + "'");
    return static_cast<int>(value);
}

// -M's value: a whole number of MiB from 1 to the largest; anything else
// ends the run before any input is read.
int bufferMiB(const char* text)
{
    char* end = nullptr;
    errno = 0;
    const long mib = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || errno != 0 || mib < 1 || mib > zorvcBufferLimits::largestMiB)
        usageError("-M takes a whole number of MiB from 1 to " + std::to_string(zorvcBufferLimits::largestMiB));
    return static_cast<int>(mib);
}

// Everything that would make every frame fail is found before the first.
void checkFilePattern(const char* text)
{
    const std::string prefix = std::string("-o '") + text + "': ";
    const std::string problem = zorvcFramePattern::problemWith(text);
    if (!problem.empty())
        usageError(prefix + problem);
    const zorvcFramePattern pattern(text);
    const std::string& directory = pattern.directory();
    struct stat status;
    if (stat(directory.c_str(), &status) != 0)
        usageError(prefix + "no directory '" + directory + "' (" + std::strerror(errno) + ")");
    if (!S_ISDIR(status.st_mode))
        usageError(prefix + "'" + directory + "' is not a directory");
    if (access(directory.c_str(), W_OK | X_OK) != 0)
        usageError(prefix + "cannot write in '" + directory + "' (" + std::strerror(errno) + ")");
    const std::string longest = pattern.nameFor(INT_MAX);
    const size_t slash = longest.rfind('/');
    const size_t base = longest.size() - (slash == std::string::npos ? 0 : slash + 1);
    // The temporary name adds a dot in front and ".XXXXXX" behind.
    if (base + 8 > maxFileNameLength || longest.size() >= PATH_MAX)
        usageError(prefix + "the file names would be too long");
}

enum LongOption { HelpOption = 1000, VersionOption };

const option longOptions[] = {
    {"help", no_argument, nullptr, HelpOption},
    {"version", no_argument, nullptr, VersionOption},
    {nullptr, 0, nullptr, 0},
};

void applyOption(zorvcCommandLine& options, int option)
{
    switch (option) {
    case 'b':  // the software path is the only one, so -b is -h
    case 'h':
        usage("kelvarn", stdout);
        options.boundary = serverPushBoundary;
        break;
    case 's':
        options.boundary = serverPushBoundary;
        break;
    case 'l':
        options.live = true;
        break;
    case 'L':
        // Only a multipart body has part headers to carry a length.
        options.partLength = true;
        options.boundary = serverPushBoundary;
        break;
    case 't':
        // Nor a time.
        options.timestamps = true;
        options.boundary = serverPushBoundary;
        break;
    case 'q':
        options.quiet = true;
        break;
    case 'n':
        options.frameLimit = frameLimitFrom(optarg);
        break;
    case 'o':
        options.filePattern = optarg;
        break;
    case 'M':
        options.buffers = zorvcBufferLimits::ofMiB(bufferMiB(optarg));
        break;
    case HelpOption:
        usage("kelvarn", stdout);
        exitAfterOutput();
    case VersionOption:
        printVersion(stdout);
        exitAfterOutput();
    default:
        // The parser has already said what was wrong. An unknown option is
        // passed over; a known one without its argument cannot be.
        if (optopt == 'M')
            bufferMiB("");
        if (optopt == 'n' || optopt == 'o')
            std::exit(usageErrorStatus);
        break;
    }
}

}  // namespace

void printVersion(FILE* out)
{
    std::fprintf(out, "kelvarn %s (run copy: %s)\n", KELVARN_VERSION, zorvcWideRunCopy::name());
}

zorvcCommandLine zorvcCommandLine::parse(int argc, char** argv)
{
    zorvcCommandLine options;
    int option;
    while ((option = getopt_long(argc, argv, "bhslLqtn:o:M:", longOptions, nullptr)) != -1)
        applyOption(options, option);
    if (options.filePattern != nullptr) {
        if (options.boundary[0] != '\0')
            usageError("-o writes every frame to a file of its own; it does not go with -s, -h, -b, -L or -t");
        checkFilePattern(options.filePattern);
    }
    return options;
}
