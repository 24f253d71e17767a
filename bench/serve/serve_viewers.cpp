// serve_viewers: the serve benchmark's viewers, all on one event loop (see
// zorvcViewerCrowd.h).
//
//   serve_viewers --port P --path /NAME/stream --viewers N --seconds S --log FILE
//                 [--slow K] [--slow-rate BYTES] [--ramp S]
//                 [--probes K --probe-after S --probe-interval S] [--first-id K] [--spin 0|1]
//
// Several of these, each on a core of its own, make a larger crowd: each
// numbers its viewers from K + 1 on, so that their logs can be read as one.
//
// Raises its own limit of open files to the hard limit first.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <event2/event.h>
#include <iostream>
#include <string>
#include <sys/resource.h>

#include "zorvcViewerCrowd.h"

int main(int argc, char** argv)
{
    zorvcViewerCrowd::Options options;
    std::string logFile;
    bool bad = argc % 2 == 0;
    for (int i = 1; i + 1 < argc && !bad; i += 2) {
        const std::string key = argv[i];
        const char* value = argv[i + 1];
        if (key == "--port") options.port = std::atoi(value);
        else if (key == "--path") options.path = value;
        else if (key == "--viewers") options.viewers = std::atoi(value);
        else if (key == "--seconds") options.seconds = std::atof(value);
        else if (key == "--log") logFile = value;
        else if (key == "--slow") options.slow = std::atoi(value);
        else if (key == "--slow-rate") options.slowRate = std::atoi(value);
        else if (key == "--ramp") options.rampSeconds = std::atof(value);
        else if (key == "--probes") options.probes = std::atoi(value);
        else if (key == "--probe-after") options.probeAfter = std::atof(value);
        else if (key == "--probe-interval") options.probeInterval = std::atof(value);
        else if (key == "--first-id") options.firstId = std::atoi(value);
        else if (key == "--spin") options.spin = std::atoi(value) != 0;
        else bad = true;
    }
    if (bad || options.port <= 0 || options.path.empty() || logFile.empty() || options.viewers < 0 ||
        options.slow > options.viewers || options.slowRate < 10 || options.seconds <= 0 ||
        options.firstId < 0) {
        std::cerr << "usage: serve_viewers --port P --path PATH --viewers N --seconds S --log FILE [--slow K]"
                     " [--slow-rate BYTES] [--ramp S] [--probes K --probe-after S --probe-interval S] [--first-id K] [--spin 0|1]\n";
        return 2;
    }
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
    std::FILE* log = std::fopen(logFile.c_str(), "w");
    if (!log) {
        std::cerr << "serve_viewers: cannot write " << logFile << "\n";
        return 1;
    }
    static char logBuffer[1 << 20];
    std::setvbuf(log, logBuffer, _IOFBF, sizeof logBuffer);
    std::signal(SIGPIPE, SIG_IGN);
    event_base* base = event_base_new();
    {
        zorvcViewerCrowd crowd(base, options, log);
        crowd.run();
    }
    event_base_free(base);
    return std::fclose(log) == 0 ? 0 : 1;
}
