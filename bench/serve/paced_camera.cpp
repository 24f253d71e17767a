// paced_camera: the serve benchmark's fake camera (see zorvcPacedCamera.h).
//
//   paced_camera --frames-dir DIR --fps R --port-file FILE --log FILE
//
// Sends DIR/frame-*.zvk in name order, in a loop, to every connection.
// Writes the port it listens on (127.0.0.1) to FILE once it accepts; runs
// until SIGINT or SIGTERM.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <event2/event.h>
#include <fstream>
#include <iostream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>
#include <algorithm>

#include "zorvcPacedCamera.h"

namespace {

// Name order is frame order only while the numbers have equal width: frame-009 sorts before
// frame-010, but frame-1000 would sort before frame-101. A directory that can't be opened leaves
// the list empty and ends in the same exception as one with no matching file.
std::vector<std::string> readFrames(const std::string& dir)
{
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* entry = readdir(d)) {
            const std::string name = entry->d_name;
            if (name.compare(0, 6, "frame-") == 0 && name.size() > 4 && name.compare(name.size() - 4, 4, ".zvk") == 0)
                names.push_back(name);
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    std::vector<std::string> frames;
    for (const std::string& name : names) {
        std::ifstream in(dir + "/" + name, std::ios::binary);
        frames.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    if (frames.empty()) throw std::runtime_error("no frame-*.zvk in " + dir);
    return frames;
}

// Libevent calls this from the event loop, not inside the signal handler itself, so it may touch
// the base. It makes event_base_dispatch return, and main goes on to its cleanup.
void stop(evutil_socket_t, short, void* base) { event_base_loopbreak(static_cast<event_base*>(base)); }

}  // namespace

int main(int argc, char** argv)
{
    std::string dir, portFile, logFile;
    double fps = 10;
    // Options come in pairs after the program name, so a valid argc is odd: four options give 9.
    // An unknown key clears dir and ends the loop, which leads to the usage message.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string key = argv[i];
        if (key == "--frames-dir") dir = argv[i + 1];
        else if (key == "--fps") fps = std::atof(argv[i + 1]);
        else if (key == "--port-file") portFile = argv[i + 1];
        else if (key == "--log") logFile = argv[i + 1];
        else dir.clear(), i = argc;
    }
    if (dir.empty() || portFile.empty() || logFile.empty() || fps <= 0 || argc % 2 == 0) {
        std::cerr << "usage: paced_camera --frames-dir DIR --fps R --port-file FILE --log FILE\n";
        return 2;
    }
    std::FILE* log = std::fopen(logFile.c_str(), "w");
    if (!log) {
        std::cerr << "paced_camera: cannot write " << logFile << "\n";
        return 1;
    }
    // Static because the stream uses the buffer until fclose. Log lines mostly stay in memory,
    // which keeps disk writes out of the send timing.
    static char logBuffer[1 << 20];
    std::setvbuf(log, logBuffer, _IOFBF, sizeof logBuffer);
    std::signal(SIGPIPE, SIG_IGN);
    event_base* base = event_base_new();
    event* onInt = evsignal_new(base, SIGINT, stop, base);
    event* onTerm = evsignal_new(base, SIGTERM, stop, base);
    event_add(onInt, nullptr);
    event_add(onTerm, nullptr);
    int status = 0;
    try {
        // The camera lives inside the try block: its destructor logs to `log` and frees events of
        // `base`, so it must run before both are released below.
        zorvcPacedCamera camera(base, readFrames(dir), fps, log);
        const int port = camera.listen();
        // Written under another name and renamed, so that a script polling for the port file never
        // reads it half written.
        const std::string part = portFile + ".part";
        std::FILE* f = std::fopen(part.c_str(), "w");
        if (!f || std::fprintf(f, "%d\n", port) < 0 || std::fclose(f) != 0 || std::rename(part.c_str(), portFile.c_str()) != 0)
            throw std::runtime_error("cannot write " + portFile);
        event_base_dispatch(base);
    } catch (const std::exception& e) {
        std::cerr << "paced_camera: " << e.what() << "\n";
        status = 1;
    }
    std::fclose(log);
    event_free(onInt);
    event_free(onTerm);
    event_base_free(base);
    return status;
}
