// The server's log lines, levelled, with a UTC time stamp.
#include "serve/zorvcServeLog.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>

#include <sys/time.h>

// Messages less severe than the threshold are dropped before any formatting; the others become one
// stamped line on standard error. The threshold is shared by the whole process and starts at Info.
zorvcServeLog::Level zorvcServeLog::threshold = zorvcServeLog::Info;

namespace {
// Indexed by Level, so the order must match the enum; parseLevel turns a position back into its
// level.
const char* const levelNames[] = {"error", "warn", "info", "debug"};
}

bool zorvcServeLog::parseLevel(const std::string& text, Level& level)
{
    for (int n = 0; n < 4; ++n) {
        if (text == levelNames[n]) {
            level = static_cast<Level>(n);
            return true;
        }
    }
    return false;
}

void zorvcServeLog::setLevel(Level level)
{
    threshold = level;
}

bool zorvcServeLog::enabled(Level level)
{
    // Lower values are more severe: at Info (2), Warn (1) passes and Debug (3) does not.
    return level <= threshold;
}

void zorvcServeLog::write(Level level, const char* format, ...)
{
    if (!enabled(level))
        return;
    struct timeval now;
    gettimeofday(&now, nullptr);
    struct tm utc;
    gmtime_r(&now.tv_sec, &utc);
    char stamp[40];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &utc);
    // Longer messages are cut to 1023 characters.
    char message[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(message, sizeof message, format, args);
    va_end(args);
    // One fprintf per line, so that lines of a busy log never interleave.
    std::fprintf(stderr, "%s.%03dZ %s: %s\n", stamp, static_cast<int>(now.tv_usec / 1000), levelNames[level], message);
}
