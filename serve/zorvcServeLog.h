// The server's log: one line per event on standard error, with a level.
#pragma once

#include <string>

// Lines look like "2027-01-01T10:00:00.123Z info: camera hall: streaming".
// The log is written only from the event loop's thread.
class zorvcServeLog {
public:
    enum Level { Error = 0, Warn = 1, Info = 2, Debug = 3 };

    // Parses "error", "warn", "info" or "debug"; false for anything else.
    static bool parseLevel(const std::string& text, Level& level);
    static void setLevel(Level level);
    static bool enabled(Level level);
    static void write(Level level, const char* format, ...) __attribute__((format(printf, 2, 3)));

private:
    static Level threshold;
};
