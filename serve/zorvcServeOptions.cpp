// Parsing kelvarn-serve's options; the cameras file is read here, with its
// permissions checked on the open descriptor.
#include "serve/zorvcServeOptions.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The command line is walked with getopt_long; each value goes to a helper that checks and stores
// it, and the first failure ends the parsing with a message in error. Cameras from --camera and
// from --cameras files both pass through addCamera, so the same rules on names, addresses and
// duplicates hold for them, and only the password rule differs. Whether there is a camera at all
// is tested after the last option. The codes here start at 1000, clear of the character values
// getopt_long returns itself, such as '?'.
enum LongOnly {
    OptCamera = 1000,
    OptCameras,
    OptListen,
    OptMaxViewers,
    OptConnectTimeout,
    OptStallTimeout,
    OptViewerStallTimeout,
    OptLogLevel,
    OptHelp,
    OptVersion,
};

// The all-zero last entry is how getopt_long finds the end of the table. A new entry also needs
// its case in parse.
const struct option longOptions[] = {
    {"camera", required_argument, nullptr, OptCamera},
    {"cameras", required_argument, nullptr, OptCameras},
    {"listen", required_argument, nullptr, OptListen},
    {"max-viewers", required_argument, nullptr, OptMaxViewers},
    {"connect-timeout", required_argument, nullptr, OptConnectTimeout},
    {"stall-timeout", required_argument, nullptr, OptStallTimeout},
    {"viewer-stall-timeout", required_argument, nullptr, OptViewerStallTimeout},
    {"log-level", required_argument, nullptr, OptLogLevel},
    {"help", no_argument, nullptr, OptHelp},
    {"version", no_argument, nullptr, OptVersion},
    {nullptr, 0, nullptr, 0},
};

// A whole decimal number within [low, high].
bool parseNumber(const char* text, long low, long high, int& value)
{
    // strtol reports overflow through errno and does not clear it on success, so an old error
    // would look like a new one.
    errno = 0;
    char* end = nullptr;
    const long number = std::strtol(text, &end, 10);
    // end == text catches input without digits, and *end catches a tail such as the x in "80x".
    // The range is tested before the narrowing to int, and value is written only on success, so a
    // default survives bad input.
    if (errno != 0 || end == text || *end != '\0' || number < low || number > high)
        return false;
    value = static_cast<int>(number);
    return true;
}

// A time option's seconds, from one to an hour, or its message.
bool parseSeconds(const std::string& value, const char* option, int& seconds, std::string& error)
{
    if (parseNumber(value.c_str(), 1, 3600, seconds))
        return true;
    error = std::string(option) + " wants seconds from 1 to 3600";
    return false;
}

}  // namespace

// Names have to work as one path segment and as plain markup: zorvcServeHttp splits the path at
// the slash and writes names into its page unescaped. A name of 64 characters passes, one of 65
// does not.
bool zorvcServeOptions::validName(const std::string& name)
{
    if (name.empty() || name.size() > 64)
        return false;
    for (char c : name) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                        c == '-';
        if (!ok)
            return false;
    }
    return true;
}

// The camera is appended only after the checks have passed, so a refused one leaves the list as it
// was. Names must be unique across the command line and the files together, because a request
// finds its camera by name alone.
bool zorvcServeOptions::addCamera(const std::string& name, const std::string& url, bool fromCommandLine,
                                  std::string& error)
{
    if (!validName(name)) {
        error = "camera name '" + name + "' is not made of A-Z, a-z, 0-9, _ and - (at most 64)";
        return false;
    }
    for (const Camera& camera : cameras) {
        if (camera.name == name) {
            error = "camera '" + name + "' is given twice";
            return false;
        }
    }
    Camera camera;
    camera.name = name;
    std::string why;
    if (!zorvcCameraAddress::parse(url, camera.address, why)) {
        error = "camera '" + name + "': " + why;
        return false;
    }
    // A password on the command line is visible to every user in the
    // process list; it belongs in a --cameras file only the server can read.
    if (fromCommandLine && camera.address.hasPassword()) {
        error = "camera '" + name + "': a password on the command line shows in the process list; put the camera in a --cameras file";
        return false;
    }
    cameras.push_back(camera);
    return true;
}

namespace {

// A file systemd hands the service with LoadCredential= lies in the
// service's own $CREDENTIALS_DIRECTORY, readable by the service alone; for
// a dynamic user systemd grants that by an ACL, whose mask shows in the
// group bits. There only a file others can read is refused.
mode_t readableBeyondOwner(const std::string& path)
{
    const char* credentials = std::getenv("CREDENTIALS_DIRECTORY");
    if (credentials != nullptr && credentials[0] == '/') {
        // The added slash keeps /run/creds2/cams from matching a directory /run/creds, and the
        // "/.." test leaves a path that climbs out of it to the stricter mask. Mode 0440 therefore
        // passes inside the directory and is refused elsewhere.
        const std::string directory = std::string(credentials) + "/";
        if (path.compare(0, directory.size(), directory) == 0 && path.find("/..") == std::string::npos)
            return S_IROTH;
    }
    return S_IRGRP | S_IROTH;
}

}  // namespace

// Type and permissions are taken from the open descriptor, so they belong to the very file that is
// read, even if the path is replaced meanwhile.
bool zorvcServeOptions::readCamerasFile(const std::string& path, std::string& error)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = "cannot open cameras file " + path + ": " + std::strerror(errno);
        return false;
    }
    struct stat status;
    // Opening a directory for reading succeeds too, so the type needs its own test.
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        close(fd);
        error = "cameras file " + path + " is not a regular file";
        return false;
    }
    if ((status.st_mode & readableBeyondOwner(path)) != 0) {
        close(fd);
        error = "cameras file " + path + " can be read by group or others; it may hold passwords (chmod 600 it)";
        return false;
    }
    std::string content;
    char buffer[4096];
    ssize_t got;
    const size_t largest = 1024 * 1024;
    // The size is tested before each append, so content can pass the limit by at most one buffer
    // of 4096 bytes before the loop ends. A file of exactly 1 MiB is accepted.
    while ((got = read(fd, buffer, sizeof buffer)) > 0 && content.size() <= largest)
        content.append(buffer, static_cast<size_t>(got));
    // Saved before close, which may change errno.
    const int readError = errno;
    close(fd);
    if (got < 0 || content.size() > largest) {
        error = "cannot read cameras file " + path +
                (got < 0 ? std::string(": ") + std::strerror(readError) : std::string(" (over 1 MiB)"));
        return false;
    }
    std::istringstream lines(content);
    std::string line;
    int lineNumber = 0;
    while (std::getline(lines, line)) {
        ++lineNumber;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        std::istringstream fields(line);
        std::string name, url, extra;
        fields >> name;
        // Blank lines leave the name empty. Only a # that starts the first field makes a comment:
        // in "hall URL # note" it lands in extra, and the line is refused.
        if (name.empty() || name[0] == '#')
            continue;
        fields >> url >> extra;
        const std::string where = path + " line " + std::to_string(lineNumber) + ": ";
        if (url.empty() || !extra.empty()) {
            error = where + "expected NAME URL";
            return false;
        }
        // Cameras from earlier lines stay in the list when a later line fails, so false can mean a
        // partly filled list.
        if (!addCamera(name, url, false, error)) {
            error = where + error;
            return false;
        }
    }
    return true;
}

bool zorvcServeOptions::parseListen(const std::string& text, std::string& error)
{
    // The last colon is the one before the port, which lets IPv6 addresses through: "[::1]:8080"
    // splits at 5 into "[::1]" and 8080, and the brackets are then taken off to leave "::1".
    // ":8080" is refused for its empty address.
    const size_t colon = text.rfind(':');
    int port = 0;
    if (colon == std::string::npos || colon == 0 || !parseNumber(text.c_str() + colon + 1, 0, 65535, port)) {
        error = "--listen wants ADDR:PORT, e.g. 127.0.0.1:8080";
        return false;
    }
    std::string address = text.substr(0, colon);
    if (address.size() >= 2 && address.front() == '[' && address.back() == ']')
        address = address.substr(1, address.size() - 2);
    // Stored only once both parts have been accepted, so a refused value leaves the earlier
    // address and port in place.
    listenAddress = address;
    listenPort = port;
    return true;
}

// After Invalid, options may already hold values from earlier arguments, so they are meant for use
// only after Run. --help and --version return at once, without needing a camera or looking at what
// follows them.
zorvcServeOptions::Outcome zorvcServeOptions::parse(int argc, char** argv, zorvcServeOptions& options,
                                                    std::string& error)
{
    // getopt_long keeps its position in the global optind, so it is set back to the first
    // argument. With opterr at 0 it does not print messages of its own, which would name the
    // option as typed.
    optind = 1;
    opterr = 0;
    int option;
    while ((option = getopt_long(argc, argv, "", longOptions, nullptr)) != -1) {
        // optarg is null for options without a value, and a std::string must not be built from
        // null.
        const std::string value = optarg != nullptr ? optarg : "";
        bool ok = true;
        switch (option) {
        case OptCamera: {
            // Split at the first equals sign, so the URL may contain more of them: "hall=URL?a=1"
            // gives "hall" and "URL?a=1".
            const size_t equals = value.find('=');
            if (equals == std::string::npos) {
                error = "--camera wants NAME=URL";
                return Invalid;
            }
            ok = options.addCamera(value.substr(0, equals), value.substr(equals + 1), true, error);
            break;
        }
        case OptCameras:
            ok = options.readCamerasFile(value, error);
            break;
        case OptListen:
            ok = options.parseListen(value, error);
            break;
        case OptMaxViewers:
            ok = parseNumber(value.c_str(), 1, 1000000, options.maxViewers);
            if (!ok)
                error = "--max-viewers wants a number from 1 to 1000000";
            break;
        case OptConnectTimeout:
            ok = parseSeconds(value, "--connect-timeout", options.connectTimeout, error);
            break;
        case OptStallTimeout:
            ok = parseSeconds(value, "--stall-timeout", options.stallTimeout, error);
            break;
        case OptViewerStallTimeout:
            ok = parseSeconds(value, "--viewer-stall-timeout", options.viewerStallTimeout, error);
            break;
        case OptLogLevel:
            ok = zorvcServeLog::parseLevel(value, options.logLevel);
            if (!ok)
                error = "--log-level wants error, warn, info or debug";
            break;
        case OptHelp:
            return ShowHelp;
        case OptVersion:
            return ShowVersion;
        default:
            // Not echoed as given: a mistyped option may carry a URL.
            error = "unknown option, or an option without its value (see --help)";
            return Invalid;
        }
        if (!ok)
            return Invalid;
    }
    // When the options are used up, optind stands at the first argument that is not one, so
    // anything from there on is a stray word.
    if (optind < argc) {
        error = "no arguments are taken besides the options";
        return Invalid;
    }
    // This can only be judged after the loop, since any option may still add cameras, and a file
    // of nothing but comments adds none.
    if (options.cameras.empty()) {
        error = "no camera given (--camera NAME=URL or --cameras FILE)";
        return Invalid;
    }
    return Run;
}

void zorvcServeOptions::printUsage(const char* programName)
{
    // The text is a printf format with one %s for the program name, so a literal percent sign
    // added to it must be doubled.
    std::printf(
        "Usage: %s [options]\n"
        "Serves Zovik cameras as live Motion JPEG over HTTP: one camera connection,\n"
        "any number of viewers.\n"
        "\n"
        "  --camera NAME=URL      a camera and its Zovik stream URL (repeatable;\n"
        "                         NAME of A-Z a-z 0-9 _ -; no password here)\n"
        "  --cameras FILE         cameras as 'NAME URL' lines (# comments); the file\n"
        "                         must not be readable by group or others\n"
        "  --listen ADDR:PORT     where to serve (default 127.0.0.1:8080)\n"
        "  --max-viewers N        stream viewers at once, all cameras (default 100)\n"
        "  --connect-timeout S    camera connect timeout in seconds (default 5)\n"
        "  --stall-timeout S      reconnect after S seconds without a byte (default 10)\n"
        "  --viewer-stall-timeout S\n"
        "                         drop a stream viewer that takes no byte for S\n"
        "                         seconds while output waits for it (default 60)\n"
        "  --log-level LEVEL      error, warn, info (default) or debug\n"
        "  --help                 this text\n"
        "  --version              the version\n"
        "\n"
        "Endpoints: /NAME/stream (?length=1), /NAME/snapshot.jpg, /status, /\n",
        programName);
}
