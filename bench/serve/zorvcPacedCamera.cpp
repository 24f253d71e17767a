// A fake camera that sends a looped stream at a steady rate and logs when each frame is out.
#include "zorvcPacedCamera.h"

#include "MonotonicNs.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <event2/event.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// A request larger than this is no camera client's.
constexpr std::size_t kMaxRequest = 16384;

}  // namespace

struct zorvcPacedCamera::Connection {
    zorvcPacedCamera* camera = nullptr;
    int fd = -1;
    int number = 0;
    event* readEvent = nullptr;
    event* writeEvent = nullptr;
    event* tick = nullptr;
    std::string request;
    bool streaming = false;
    std::string out;               // bytes not yet handed to the kernel
    std::size_t outDone = 0;       // of `out`, already written
    std::vector<std::pair<std::size_t, std::int64_t>> ends;  // offset in `out` after a frame, its SEQ
    std::int64_t seq = 0;          // the next frame to queue
    std::int64_t startNs = 0;
};

zorvcPacedCamera::zorvcPacedCamera(event_base* base, std::vector<std::string> frames, double fps, std::FILE* log)
    : base_(base), frames_(std::move(frames)), periodNs_(static_cast<std::int64_t>(1e9 / fps)), log_(log)
{
    if (frames_.empty() || fps <= 0) throw std::invalid_argument("a camera needs frames and a rate");
}

zorvcPacedCamera::~zorvcPacedCamera()
{
    for (auto& c : connections_)
        if (c->fd >= 0) close(*c);
    if (acceptEvent_) event_free(acceptEvent_);
    if (listenFd_ >= 0) ::close(listenFd_);
}

int zorvcPacedCamera::listen()
{
    listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    int on = 1;
    setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listenFd_, 1024) != 0 ||
        getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error(std::string("cannot listen: ") + std::strerror(errno));
    acceptEvent_ = event_new(base_, listenFd_, EV_READ | EV_PERSIST, &zorvcPacedCamera::onAccept, this);
    event_add(acceptEvent_, nullptr);
    return ntohs(address.sin_port);
}

void zorvcPacedCamera::onAccept(int, short, void* self) { static_cast<zorvcPacedCamera*>(self)->accept(); }

void zorvcPacedCamera::accept()
{
    connections_.erase(std::remove_if(connections_.begin(), connections_.end(),
                                      [](const std::unique_ptr<Connection>& c) { return c->fd < 0; }),
                       connections_.end());
    for (;;) {
        const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) return;
        int on = 1;
        // A frame goes out whole at once, not held back for an ACK.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        auto c = std::make_unique<Connection>();
        c->camera = this;
        c->fd = fd;
        c->number = nextNumber_++;
        c->readEvent = event_new(base_, fd, EV_READ | EV_PERSIST, &zorvcPacedCamera::onReadable, c.get());
        c->writeEvent = event_new(base_, fd, EV_WRITE, &zorvcPacedCamera::onWritable, c.get());
        c->tick = evtimer_new(base_, &zorvcPacedCamera::onTick, c.get());
        event_add(c->readEvent, nullptr);
        connections_.push_back(std::move(c));
    }
}

void zorvcPacedCamera::onReadable(int, short, void* connection)
{
    auto* c = static_cast<Connection*>(connection);
    c->camera->readRequest(*c);
}

void zorvcPacedCamera::readRequest(Connection& c)
{
    char buffer[4096];
    const ssize_t n = read(c.fd, buffer, sizeof buffer);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        close(c);
        return;
    }
    if (n < 0 || c.streaming) return;  // what a streaming client sends is ignored
    c.request.append(buffer, static_cast<std::size_t>(n));
    if (c.request.size() > kMaxRequest) {
        close(c);
        return;
    }
    if (c.request.find("\r\n\r\n") == std::string::npos) return;
    c.streaming = true;
    c.startNs = serve_bench::monotonicNs();
    std::fprintf(log_, "request %d %lld\n", c.number, static_cast<long long>(c.startNs));
    if (c.request.compare(0, 4, "GET ") != 0) {
        c.out = "HTTP/1.0 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n";
        flush(c);
        return;
    }
    c.out = "HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\nCache-Control: no-cache\r\n\r\n";
    queueFrame(c);
}

void zorvcPacedCamera::onTick(int, short, void* connection)
{
    auto* c = static_cast<Connection*>(connection);
    c->camera->queueFrame(*c);
}

void zorvcPacedCamera::queueFrame(Connection& c)
{
    if (c.outDone > 0) {  // drop what has gone out, so `out` does not grow
        c.out.erase(0, c.outDone);
        for (auto& end : c.ends) end.first -= c.outDone;
        c.outDone = 0;
    }
    c.out += frames_[static_cast<std::size_t>(c.seq % static_cast<std::int64_t>(frames_.size()))];
    c.ends.emplace_back(c.out.size(), c.seq);
    ++c.seq;
    flush(c);
    if (c.fd >= 0) scheduleNext(c);
}

void zorvcPacedCamera::scheduleNext(Connection& c)
{
    const std::int64_t wait = c.startNs + c.seq * periodNs_ - serve_bench::monotonicNs();
    timeval delay{};
    if (wait > 0) {
        delay.tv_sec = static_cast<time_t>(wait / 1000000000);
        delay.tv_usec = static_cast<suseconds_t>(wait % 1000000000 / 1000);
    }
    evtimer_add(c.tick, &delay);
}

void zorvcPacedCamera::onWritable(int, short, void* connection)
{
    auto* c = static_cast<Connection*>(connection);
    c->camera->flush(*c);
}

// Writes what the kernel takes; logs every frame whose last byte went, with
// the time just before the send() that took it: on loopback the receiver
// may have the bytes, and a fast server may have passed them on, before
// send() has returned.
void zorvcPacedCamera::flush(Connection& c)
{
    std::size_t logged = 0;
    while (c.outDone < c.out.size()) {
        const std::int64_t before = serve_bench::monotonicNs();
        const ssize_t n = send(c.fd, c.out.data() + c.outDone, c.out.size() - c.outDone, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) break;
        if (n <= 0) {
            close(c);
            return;
        }
        c.outDone += static_cast<std::size_t>(n);
        for (; logged < c.ends.size() && c.ends[logged].first <= c.outDone; ++logged)
            std::fprintf(log_, "sent %d %lld %lld\n", c.number, static_cast<long long>(c.ends[logged].second),
                         static_cast<long long>(before));
    }
    c.ends.erase(c.ends.begin(), c.ends.begin() + static_cast<std::ptrdiff_t>(logged));
    if (c.outDone < c.out.size()) event_add(c.writeEvent, nullptr);
}

void zorvcPacedCamera::close(Connection& c)
{
    if (c.streaming) std::fprintf(log_, "gone %d %lld\n", c.number, static_cast<long long>(serve_bench::monotonicNs()));
    event_free(c.readEvent);
    event_free(c.writeEvent);
    event_free(c.tick);
    ::close(c.fd);
    c.fd = -1;  // freed at the next accept: a caller up the stack may still hold it
}
