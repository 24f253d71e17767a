#pragma once

// What the server tests share: synthesized camera streams, a fake camera on
// 127.0.0.1 that plays a script per connection, the server as a child
// process, libcurl clients and a reader of multipart bodies.

#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "oracle/OracleSupport.h"

extern char** environ;

namespace serve_test {

using Clock = std::chrono::steady_clock;
using zovik::Bytes;

const std::string boundary = "ZORAVEK_Fast_Serverpush";
const std::string partStart = "\r\n--" + boundary + "\r\nContent-type: image/jpeg\r\n\r\n";

// Hang guards: generous, never a measure of speed.
const std::chrono::seconds patience(30);

inline void sleepMs(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Polls until done() or the guard runs out; returns done().
inline bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds guard = patience)
{
    const auto end = Clock::now() + guard;
    while (!done()) {
        if (Clock::now() > end)
            return done();
        sleepMs(10);
    }
    return true;
}

// ---------------------------------------------------------------------------
// Streams

// A camera stream of a moving scene, first frame without tile map.
struct CameraStream {
    zovik::StreamSynth synth;
    std::vector<Bytes> jpegs;  // what the converter must make of each frame
    explicit CameraStream(std::uint32_t seed) : synth(seed) {}
    const Bytes& bytes() const { return synth.stream(); }
    // The byte offset just past frame i (its EOI, or its trailer).
    size_t frameEnd(size_t i) const { return synth.frames()[i].end; }
    size_t frames() const { return synth.frames().size(); }
};

inline std::shared_ptr<CameraStream> makeStream(int width, int height, int frames, std::uint32_t seed)
{
    auto stream = std::make_shared<CameraStream>(seed);
    zovik::SceneConfig config = oracle::scene(width, height, seed);
    config.objects = 2;
    const auto pictures = oracle::scenePictures(config, frames, 75);
    zovik::FrameLayout first;
    first.tiles = zovik::TileChoice::NoBitmap;
    for (size_t i = 0; i < pictures.size(); ++i)
        stream->synth.addFrame(pictures[i], i == 0 ? first : zovik::FrameLayout{});
    for (const zovik::FrameRecord& f : stream->synth.frames())
        stream->jpegs.push_back(f.jpeg);
    return stream;
}

// A stream of whole frames (no tile maps) of a noisy scene: large frames,
// so that a viewer that does not read fills its socket within one or two.
inline std::shared_ptr<CameraStream> makeLargeFrameStream(int width, int height, int frames, std::uint32_t seed)
{
    zovik::SceneConfig config = oracle::scene(width, height, seed);
    config.noise = 12;
    auto stream = std::make_shared<CameraStream>(seed);
    zovik::FrameLayout whole;
    whole.tiles = zovik::TileChoice::NoBitmap;
    for (const auto& p : oracle::scenePictures(config, frames, 90))
        stream->synth.addFrame(p, whole);
    for (const zovik::FrameRecord& f : stream->synth.frames())
        stream->jpegs.push_back(f.jpeg);
    return stream;
}

// What `kelvarn` writes for the bytes with the given options, from the
// first part on: its Content-type line is the server's response header.
inline std::string filterBody(const Bytes& input, const std::vector<std::string>& args)
{
    const kelvarn_test::RunResult r = oracle::runKelvarn(input, args);
    const size_t lineEnd = r.out.find("\r\n");
    if (lineEnd == std::string::npos)
        throw std::runtime_error("kelvarn wrote no prologue");
    return r.out.substr(lineEnd + 2);
}

// The complete parts of a body in the -s -l layout: every part followed by
// the next part's start. The bytes before the first start must be none.
inline std::vector<std::string> completeParts(const std::string& body)
{
    std::vector<std::string> parts;
    if (body.compare(0, partStart.size(), partStart) != 0)
        return parts;
    size_t at = partStart.size();
    size_t next;
    while ((next = body.find(partStart, at)) != std::string::npos) {
        parts.push_back(body.substr(at, next - at));
        at = next + partStart.size();
    }
    return parts;
}

// The body up to and including the last part start: everything a viewer
// received of whole parts.
inline std::string wholePartsPrefix(const std::string& body)
{
    const size_t last = body.rfind(partStart);
    return last == std::string::npos ? std::string() : body.substr(0, last + partStart.size());
}

// True when the bytes are the filter's output from one of the places where
// it writes the marker on, byte for byte.
inline bool isFilterRunFrom(const std::string& bytes, const std::string& filter, const std::string& marker)
{
    if (bytes.empty())
        return false;
    for (size_t at = filter.find(bytes); at != std::string::npos; at = filter.find(bytes, at + 1))
        if (filter.compare(at, marker.size(), marker) == 0)
            return true;
    return false;
}

// True when the body's whole parts are the filter's -s -l output from one
// of its part starts on, byte for byte.
inline bool isFilterRun(const std::string& body, const std::string& filter)
{
    return isFilterRunFrom(wholePartsPrefix(body), filter, partStart);
}

inline std::string str(const Bytes& b)
{
    return std::string(b.begin(), b.end());
}

// ---------------------------------------------------------------------------
// The fake camera

// What the camera does on one connection.
struct CameraScript {
    int status = 200;                      // anything else: an error page, then close
    std::shared_ptr<CameraStream> stream;  // null: headers, then silence
    size_t fromByte = 0;                   // the part of the stream to send
    size_t toByte = SIZE_MAX;
    int frameGapMs = 20;                   // pause after every frame
    bool holdAfter = true;                 // stay open and quiet at the end, else close
    Bytes trailer;                         // sent after the stream part (damage)
    // When set, the stream waits after the response headers until it is true.
    std::shared_ptr<std::atomic<bool>> gate;
};

class FakeCamera {
public:
    // script(n) says what to do on the n-th connection (from 0). With an
    // authorization ("Basic ..."), a request without it gets 401 and does
    // not count as a connection of the script.
    explicit FakeCamera(std::function<CameraScript(int)> script, std::string authorization = std::string())
        : script(std::move(script)), authorization(std::move(authorization))
    {
        listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(listener, 64) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("fake camera cannot listen");
        portNumber = ntohs(address.sin_port);
        acceptor = std::thread([this] { acceptLoop(); });
    }

    ~FakeCamera()
    {
        stopping = true;
        shutdown(listener, SHUT_RDWR);
        acceptor.join();
        close(listener);
        std::vector<std::thread> running;
        {
            std::lock_guard<std::mutex> lock(mutex);
            running.swap(workers);
        }
        for (std::thread& t : running)
            t.join();
    }

    int port() const { return portNumber; }
    std::string url(const std::string& path = "/control/faststream.jpg?stream=Zovik") const
    {
        return "http://127.0.0.1:" + std::to_string(portNumber) + path;
    }
    int connections() const { return accepted.load(); }
    int openConnections() const { return open.load(); }
    std::vector<std::string> requests() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return requestTexts;
    }

private:
    void acceptLoop()
    {
        while (!stopping) {
            pollfd p{listener, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0)
                continue;
            const int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0)
                continue;
            std::lock_guard<std::mutex> lock(mutex);
            workers.emplace_back([this, client] { serve(client); });
        }
    }

    // Sends all bytes unless the client goes or the camera stops.
    bool sendAll(int fd, const char* bytes, size_t count)
    {
        while (count > 0 && !stopping) {
            pollfd p{fd, POLLOUT, 0};
            if (poll(&p, 1, 50) <= 0)
                continue;
            const ssize_t n = send(fd, bytes, count, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            bytes += n;
            count -= static_cast<size_t>(n);
        }
        return count == 0;
    }

    // Waits up to ms, or until the client has gone (true then).
    bool clientGoneWithin(int fd, int ms)
    {
        const auto end = Clock::now() + std::chrono::milliseconds(ms);
        while (!stopping && Clock::now() < end) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 10) > 0) {
                char b[256];
                if (recv(fd, b, sizeof b, 0) <= 0)
                    return true;
            }
        }
        return stopping.load();
    }

    std::string readRequest(int fd)
    {
        std::string request;
        const auto end = Clock::now() + std::chrono::seconds(10);
        while (request.find("\r\n\r\n") == std::string::npos && Clock::now() < end && !stopping) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0)
                continue;
            char b[2048];
            const ssize_t n = recv(fd, b, sizeof b, 0);
            if (n <= 0)
                break;
            request.append(b, static_cast<size_t>(n));
        }
        return request;
    }

    void serve(int fd)
    {
        const std::string request = readRequest(fd);
        {
            std::lock_guard<std::mutex> lock(mutex);
            requestTexts.push_back(request);
        }
        if (!authorization.empty() && request.find("Authorization: " + authorization + "\r\n") == std::string::npos) {
            const std::string denied = "HTTP/1.0 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"cam\"\r\n"
                                       "Content-Length: 0\r\n\r\n";
            sendAll(fd, denied.data(), denied.size());
            close(fd);
            return;
        }
        ++open;
        const int index = accepted++;
        play(fd, script(index), request);
        --open;
        close(fd);
    }

    void play(int fd, const CameraScript& s, const std::string&)
    {
        if (s.status != 200) {
            const std::string page = "<html>camera error</html>";
            const std::string answer = "HTTP/1.0 " + std::to_string(s.status) + " Error\r\nContent-Type: text/html\r\n"
                                       "Content-Length: " + std::to_string(page.size()) + "\r\n\r\n" + page;
            sendAll(fd, answer.data(), answer.size());
            return;
        }
        const std::string head = "HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n";
        if (!sendAll(fd, head.data(), head.size()))
            return;
        while (s.gate && !*s.gate)
            if (clientGoneWithin(fd, 10))
                return;
        if (s.stream) {
            const Bytes& bytes = s.stream->bytes();
            size_t at = s.fromByte;
            const size_t end = std::min(s.toByte, bytes.size());
            for (size_t f = 0; f < s.stream->frames() && at < end; ++f) {
                const size_t frameEnd = std::min(end, s.stream->frameEnd(f));
                if (frameEnd <= at)
                    continue;
                if (!sendAll(fd, reinterpret_cast<const char*>(bytes.data() + at), frameEnd - at))
                    return;
                at = frameEnd;
                if (clientGoneWithin(fd, s.frameGapMs))
                    return;
            }
            if (at < end && !sendAll(fd, reinterpret_cast<const char*>(bytes.data() + at), end - at))
                return;
        }
        if (!s.trailer.empty() && !sendAll(fd, reinterpret_cast<const char*>(s.trailer.data()), s.trailer.size()))
            return;
        if (s.holdAfter || !s.stream)
            while (!clientGoneWithin(fd, 1000)) {
            }
    }

    std::function<CameraScript(int)> script;
    std::string authorization;
    int listener = -1;
    int portNumber = 0;
    std::atomic<bool> stopping{false};
    std::atomic<int> accepted{0};
    std::atomic<int> open{0};
    std::thread acceptor;
    mutable std::mutex mutex;
    std::vector<std::thread> workers;
    std::vector<std::string> requestTexts;
};

// A port on 127.0.0.1 where nothing listens (bound, then let go).
inline int deadPort()
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

// ---------------------------------------------------------------------------
// The server as a child process

class ServeProcess {
public:
    // Runs kelvarn-serve with the arguments and --listen 127.0.0.1:0 (unless
    // given); waits until it says where it listens.
    // A launcher (e.g. prlimit with its options) may go in front.
    explicit ServeProcess(std::vector<std::string> args, bool waitForListen = true,
                          std::vector<std::string> launcher = {})
    {
        char logPattern[] = "/tmp/kelvarn-serve-log-XXXXXX";
        const int logFd = mkstemp(logPattern);
        char outPattern[] = "/tmp/kelvarn-serve-out-XXXXXX";
        const int outFd = mkstemp(outPattern);
        if (logFd < 0 || outFd < 0)
            throw std::runtime_error("mkstemp failed");
        logPath = logPattern;
        outPath = outPattern;
        bool hasListen = false;
        for (const std::string& a : args)
            hasListen = hasListen || a == "--listen";
        std::vector<std::string> argv = launcher;
        argv.push_back(KELVARN_SERVE_BINARY);
        argv.insert(argv.end(), args.begin(), args.end());
        if (!hasListen) {
            argv.push_back("--listen");
            argv.push_back("127.0.0.1:0");
        }
        std::vector<char*> cargv;
        for (std::string& a : argv)
            cargv.push_back(&a[0]);
        cargv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, outFd, 1);
        posix_spawn_file_actions_adddup2(&actions, logFd, 2);
        if (posix_spawn(&pid, cargv[0], &actions, nullptr, cargv.data(), environ) != 0)
            throw std::runtime_error("cannot start kelvarn-serve");
        posix_spawn_file_actions_destroy(&actions);
        close(logFd);
        close(outFd);
        if (waitForListen && !waitFor([this] { return findPort() || exited(); }))
            throw std::runtime_error("kelvarn-serve did not start listening");
    }

    // A server that was started to serve must end cleanly when told to:
    // status 0, and nothing from the sanitizers in its log.
    ~ServeProcess()
    {
        const bool serving = portNumber > 0;
        stop();
        if (serving) {
            const std::string text = log();
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
                ADD_FAILURE() << "kelvarn-serve ended with wait status " << status << "; log:\n"
                              << text.substr(text.size() > 4000 ? text.size() - 4000 : 0);
            if (text.find("Sanitizer") != std::string::npos || text.find("runtime error:") != std::string::npos)
                ADD_FAILURE() << "kelvarn-serve's log:\n" << text.substr(text.find("=="));
        }
        unlink(logPath.c_str());
        unlink(outPath.c_str());
    }

    // Ends the server with SIGTERM (SIGKILL if it does not go) and returns
    // its wait status.
    int stop()
    {
        if (pid > 0 && !exited()) {
            kill(pid, SIGTERM);
            if (!waitFor([this] { return exited(); }, std::chrono::seconds(20))) {
                kill(pid, SIGKILL);
                waitFor([this] { return exited(); });
            }
        }
        return status;
    }

    // True once the child has ended (status then holds its wait status).
    bool exited()
    {
        if (pid <= 0)
            return true;
        int s = 0;
        if (waitpid(pid, &s, WNOHANG) == pid) {
            status = s;
            pid = -1;
            return true;
        }
        return false;
    }

    int processId() const { return pid; }
    std::string log() const { return kelvarn_robust::readFile(logPath); }
    std::string out() const { return kelvarn_robust::readFile(outPath); }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(portNumber); }
    int port() const { return portNumber; }
    int waitStatus() const { return status; }

private:
    bool findPort()
    {
        const std::string text = log();
        const std::string marker = "listening on http://127.0.0.1:";
        const size_t at = text.find(marker);
        if (at == std::string::npos)
            return false;
        portNumber = std::atoi(text.c_str() + at + marker.size());
        return portNumber > 0;
    }

    pid_t pid = -1;
    int status = 0;
    int portNumber = 0;
    std::string logPath;
    std::string outPath;
};

// ---------------------------------------------------------------------------
// Clients

struct Reply {
    long code = 0;
    std::string headers;
    std::string body;
    bool has(const std::string& header) const { return headers.find(header) != std::string::npos; }
};

inline size_t appendTo(char* bytes, size_t size, size_t count, void* sink)
{
    static_cast<std::string*>(sink)->append(bytes, size * count);
    return size * count;
}

// One whole request with libcurl.
inline Reply fetch(const std::string& url, const std::string& method = "GET")
{
    Reply reply;
    CURL* easy = curl_easy_init();
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &appendTo);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &reply.body);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &appendTo);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &reply.headers);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT, 30L);
    if (method == "HEAD")
        curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    else if (method != "GET")
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (curl_easy_perform(easy) == CURLE_OK)
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &reply.code);
    curl_easy_cleanup(easy);
    return reply;
}

// A viewer of a stream, reading as fast as it can on its own thread until
// stopped. It asks with HTTP/1.1 (the body comes in chunks, which libcurl
// takes apart) or with HTTP/1.0 (the body as it is).
enum class Http { V11, V10 };

class StreamViewer {
public:
    explicit StreamViewer(const std::string& url, Http version = Http::V11)
        : version(version), thread([this, url] { run(url); })
    {
    }
    ~StreamViewer() { stop(); }

    // curl asks whether to go on about once a second on a quiet stream, so
    // many viewers are best told first and joined after.
    void requestStop() { stopping = true; }
    void stop()
    {
        stopping = true;
        if (thread.joinable())
            thread.join();
    }
    std::string body() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return received;
    }
    size_t parts() const { return completeParts(body()).size(); }
    bool ended() const { return finished.load(); }
    long code() const { return responseCode.load(); }
    std::string headers() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return headerText;
    }

private:
    static size_t write(char* bytes, size_t size, size_t count, void* self)
    {
        StreamViewer* viewer = static_cast<StreamViewer*>(self);
        std::lock_guard<std::mutex> lock(viewer->mutex);
        viewer->received.append(bytes, size * count);
        return size * count;
    }
    static size_t header(char* bytes, size_t size, size_t count, void* self)
    {
        StreamViewer* viewer = static_cast<StreamViewer*>(self);
        std::lock_guard<std::mutex> lock(viewer->mutex);
        viewer->headerText.append(bytes, size * count);
        return size * count;
    }
    static int progress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
    {
        return static_cast<StreamViewer*>(self)->stopping ? 1 : 0;
    }
    void run(const std::string& url)
    {
        CURL* easy = curl_easy_init();
        curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &StreamViewer::write);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
        curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &StreamViewer::header);
        curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
        curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &StreamViewer::progress);
        curl_easy_setopt(easy, CURLOPT_XFERINFODATA, this);
        curl_easy_setopt(easy, CURLOPT_TIMEOUT, 240L);  // hang guard
        curl_easy_setopt(easy, CURLOPT_HTTP_VERSION,
                         version == Http::V10 ? CURL_HTTP_VERSION_1_0 : CURL_HTTP_VERSION_1_1);
        curl_easy_perform(easy);
        long code = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
        responseCode = code;
        curl_easy_cleanup(easy);
        finished = true;
    }

    mutable std::mutex mutex;
    std::string received;
    std::string headerText;
    std::atomic<bool> stopping{false};
    std::atomic<bool> finished{false};
    std::atomic<long> responseCode{0};
    Http version;
    std::thread thread;
};

// A raw TCP connection to the server, for clients that misbehave.
class RawClient {
public:
    explicit RawClient(int port, int receiveBuffer = 0)
    {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (receiveBuffer > 0)
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(port));
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            throw std::runtime_error("cannot connect to the server");
    }
    ~RawClient() { close(fd); }

    void sendText(const std::string& text) { ::send(fd, text.data(), text.size(), MSG_NOSIGNAL); }

    // Reads what arrives within ms; false once the server has closed.
    bool readFor(int ms)
    {
        const auto end = Clock::now() + std::chrono::milliseconds(ms);
        while (Clock::now() < end) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 10) <= 0)
                continue;
            char b[65536];
            const ssize_t n = recv(fd, b, sizeof b, 0);
            if (n <= 0)
                return false;
            received.append(b, static_cast<size_t>(n));
        }
        return true;
    }
    // Reads until the server closes or the guard runs out; true if closed.
    bool readUntilClosed(std::chrono::milliseconds guard)
    {
        const auto end = Clock::now() + guard;
        while (Clock::now() < end)
            if (!readFor(50))
                return true;
        return false;
    }

    int localPort() const
    {
        sockaddr_in address{};
        socklen_t length = sizeof address;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return -1;
        return ntohs(address.sin_port);
    }

    std::string received;
    int fd;
};

// Bytes the kernel holds unacknowledged in the send queue of the loopback
// connection from port `from` to port `to`, as /proc/net/tcp shows them
// (its tx_queue), or -1 when there is no such connection.
inline long long kernelSendQueue(int from, int to)
{
    FILE* table = std::fopen("/proc/net/tcp", "r");
    if (table == nullptr)
        return -1;
    char line[512];
    long long queued = -1;
    while (queued < 0 && std::fgets(line, sizeof line, table) != nullptr) {
        unsigned localAddress = 0, localPort = 0, remoteAddress = 0, remotePort = 0, state = 0;
        unsigned long long tx = 0, rx = 0;
        if (std::sscanf(line, " %*d: %x:%x %x:%x %x %llx:%llx", &localAddress, &localPort, &remoteAddress,
                        &remotePort, &state, &tx, &rx) == 7 &&
            static_cast<int>(localPort) == from && static_cast<int>(remotePort) == to)
            queued = static_cast<long long>(tx);
    }
    std::fclose(table);
    return queued;
}

// The value of a whole-number field of the named camera in /status.
inline long long statusField(const std::string& status, const std::string& camera, const std::string& field)
{
    const size_t at = status.find("\"name\": \"" + camera + "\"");
    if (at == std::string::npos)
        return -1;
    const size_t f = status.find("\"" + field + "\": ", at);
    if (f == std::string::npos)
        return -1;
    return std::atoll(status.c_str() + f + field.size() + 4);
}

inline std::string statusText(const std::string& status, const std::string& camera, const std::string& field)
{
    const size_t at = status.find("\"name\": \"" + camera + "\"");
    const size_t f = at == std::string::npos ? at : status.find("\"" + field + "\": \"", at);
    if (f == std::string::npos)
        return std::string();
    const size_t begin = f + field.size() + 5;
    return status.substr(begin, status.find('"', begin) - begin);
}

// A private cameras file with the given lines; removed with the object.
class CamerasFile {
public:
    CamerasFile(const std::string& text, mode_t mode)
    {
        char pattern[] = "/tmp/kelvarn-serve-cameras-XXXXXX";
        const int fd = mkstemp(pattern);
        if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
            throw std::runtime_error("cannot write cameras file");
        fchmod(fd, mode);
        close(fd);
        path = pattern;
    }
    ~CamerasFile() { unlink(path.c_str()); }
    std::string path;
};

// Every connection: the whole stream, paced, then the connection stays
// open and quiet.
inline std::function<CameraScript(int)> once(std::shared_ptr<CameraStream> stream, int gapMs)
{
    return [stream, gapMs](int) {
        CameraScript s;
        s.stream = stream;
        s.frameGapMs = gapMs;
        return s;
    };
}

}  // namespace serve_test
