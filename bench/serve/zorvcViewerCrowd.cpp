// Many multipart viewers on one event loop, logging when each part's last byte arrived.
#include "zorvcViewerCrowd.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <event2/event.h>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

#include "MonotonicNs.h"
#include "zorvcPartHash.h"

namespace {

timeval seconds(double s)
{
    timeval t;
    t.tv_sec = static_cast<time_t>(s);
    t.tv_usec = static_cast<suseconds_t>((s - static_cast<double>(t.tv_sec)) * 1e6);
    return t;
}

const std::string kBoundary = "--ZORAVEK_Fast_Serverpush";
const std::string kDelimiter = "\r\n" + kBoundary;
constexpr std::size_t kReadSize = 256 * 1024;
constexpr int kRefillsPerSecond = 10;
constexpr std::size_t kMaxHeader = 16384;

// The delimiter after a JPEG, looked for at each CR (memchr is far faster
// than a general substring search on entropy-coded data). Returns where it
// begins, or npos with *partial set where a delimiter may begin that the
// data ends in the middle of (else left as it was).
std::size_t findDelimiter(const char* data, std::size_t from, std::size_t length, std::size_t* partial)
{
    const char* p = data + from;
    const char* end = data + length;
    while ((p = static_cast<const char*>(std::memchr(p, '\r', static_cast<std::size_t>(end - p))))) {
        const std::size_t left = static_cast<std::size_t>(end - p);
        if (left < kDelimiter.size()) {
            if (std::memcmp(p, kDelimiter.data(), left) == 0) {
                *partial = static_cast<std::size_t>(p - data);
                return std::string::npos;
            }
        } else if (std::memcmp(p, kDelimiter.data(), kDelimiter.size()) == 0) {
            return static_cast<std::size_t>(p - data);
        }
        ++p;
    }
    return std::string::npos;
}

}  // namespace

struct zorvcViewerCrowd::Viewer {
    enum class State { Headers, Boundary, PartHeader, Jpeg };

    zorvcViewerCrowd* crowd = nullptr;
    int id = 0;
    int fd = -1;
    bool slow = false;
    bool probe = false;
    bool requestSent = false;
    event* socketEvent = nullptr;
    event* refill = nullptr;
    std::size_t budget = 0;        // bytes a slow viewer may still read before the next refill
    std::int64_t openedNs = 0;
    State state = State::Headers;
    std::string carry;             // bytes not yet cut: a possible start of what is searched for
    std::int64_t previousReadNs = 0;
    serve_bench::zorvcPartHash jpeg;
};

zorvcViewerCrowd::zorvcViewerCrowd(event_base* base, Options options, std::FILE* log)
    : base_(base), options_(std::move(options)), log_(log)
{
    // HTTP/1.0: the body comes as it is, not cut into chunks, and ends with the connection.
    request_ = "GET " + options_.path + " HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(options_.port) +
               "\r\nUser-Agent: serve_viewers\r\nAccept: */*\r\n\r\n";
}

zorvcViewerCrowd::~zorvcViewerCrowd()
{
    for (auto& v : viewers_)
        if (v->fd >= 0) finish(*v, "stopped");
    for (event* e : {ramp_, probe_, end_})
        if (e) event_free(e);
}

void zorvcViewerCrowd::run()
{
    ramp_ = event_new(base_, -1, EV_PERSIST, &zorvcViewerCrowd::onRamp, this);
    const timeval step = seconds(0.01);
    event_add(ramp_, &step);
    if (options_.probes > 0) {
        probe_ = event_new(base_, -1, EV_PERSIST, &zorvcViewerCrowd::onProbe, this);
        // The first probe after probeAfter; from then on, one every interval.
        const timeval first = seconds(options_.probeAfter);
        event_add(probe_, &first);
    }
    end_ = evtimer_new(base_, &zorvcViewerCrowd::onEnd, this);
    const timeval end = seconds(options_.seconds);
    evtimer_add(end_, &end);
    if (!options_.spin) {
        event_base_dispatch(base_);
        return;
    }
    // Polled without sleeping, so that no write of the server has to wake
    // this process up: on loopback that wake-up is done by, and counted in,
    // the writer's system call.
    while (!ended_ && event_base_loop(base_, EVLOOP_NONBLOCK) >= 0) {
    }
}

// Every 10 ms, the viewers due by then connect.
void zorvcViewerCrowd::onRamp(int, short, void* self)
{
    auto* crowd = static_cast<zorvcViewerCrowd*>(self);
    const Options& o = crowd->options_;
    const double ticks = o.rampSeconds > 0.01 ? o.rampSeconds / 0.01 : 1;
    const int due = static_cast<int>(o.viewers * (++crowd->rampTicks_ / ticks));
    while (crowd->opened_ < due && crowd->opened_ < o.viewers) {
        // The slow ones come first, so the others share the whole run with them.
        crowd->openViewer(crowd->opened_ < o.slow, false);
        ++crowd->opened_;
    }
    if (crowd->opened_ >= o.viewers) event_del(crowd->ramp_);
}

void zorvcViewerCrowd::onProbe(int, short, void* self)
{
    auto* crowd = static_cast<zorvcViewerCrowd*>(self);
    if (crowd->probesOpened_ == 0) {
        event_del(crowd->probe_);
        const timeval every = seconds(crowd->options_.probeInterval);
        event_add(crowd->probe_, &every);
    }
    crowd->openViewer(false, true);
    if (++crowd->probesOpened_ >= crowd->options_.probes) event_del(crowd->probe_);
}

void zorvcViewerCrowd::onEnd(int, short, void* self)
{
    auto* crowd = static_cast<zorvcViewerCrowd*>(self);
    crowd->ended_ = true;
    event_base_loopbreak(crowd->base_);
}

void zorvcViewerCrowd::openViewer(bool slow, bool probe)
{
    auto v = std::make_unique<Viewer>();
    v->crowd = this;
    v->id = options_.firstId + static_cast<int>(viewers_.size()) + 1;
    v->slow = slow;
    v->probe = probe;
    v->openedNs = serve_bench::monotonicNs();
    std::fprintf(log_, "open %d %lld\n", v->id, static_cast<long long>(v->openedNs));
    v->fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(options_.port));
    Viewer& viewer = *v;
    viewers_.push_back(std::move(v));
    if (viewer.fd < 0 ||
        (connect(viewer.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 && errno != EINPROGRESS)) {
        finish(viewer, std::strerror(errno));
        return;
    }
    viewer.socketEvent = event_new(base_, viewer.fd, EV_WRITE, &zorvcViewerCrowd::onSocket, &viewer);
    event_add(viewer.socketEvent, nullptr);
    if (slow) {
        viewer.refill = event_new(base_, -1, EV_PERSIST, &zorvcViewerCrowd::onRefill, &viewer);
        const timeval every = seconds(1.0 / kRefillsPerSecond);
        event_add(viewer.refill, &every);
        viewer.budget = static_cast<std::size_t>(options_.slowRate / kRefillsPerSecond);
    }
}

void zorvcViewerCrowd::onSocket(int, short what, void* viewer)
{
    auto* v = static_cast<Viewer*>(viewer);
    if (!v->requestSent && (what & EV_WRITE)) v->crowd->connected(*v);
    else if (what & EV_READ) v->crowd->readSome(*v);
}

void zorvcViewerCrowd::connected(Viewer& v)
{
    int error = 0;
    socklen_t size = sizeof error;
    getsockopt(v.fd, SOL_SOCKET, SO_ERROR, &error, &size);
    // The request is small enough to go in one send on a fresh connection.
    if (error != 0 || send(v.fd, request_.data(), request_.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request_.size())) {
        finish(v, error ? std::strerror(error) : "request not sent");
        return;
    }
    v.requestSent = true;
    event_free(v.socketEvent);
    v.socketEvent = event_new(base_, v.fd, EV_READ | EV_PERSIST, &zorvcViewerCrowd::onSocket, &v);
    if (!v.slow || v.budget > 0) event_add(v.socketEvent, nullptr);
}

void zorvcViewerCrowd::onRefill(int, short, void* viewer)
{
    auto* v = static_cast<Viewer*>(viewer);
    v->budget = static_cast<std::size_t>(v->crowd->options_.slowRate / kRefillsPerSecond);
    if (v->requestSent && v->fd >= 0) event_add(v->socketEvent, nullptr);
}

void zorvcViewerCrowd::readSome(Viewer& v)
{
    std::size_t want = kReadSize;
    if (v.slow) want = std::min(want, v.budget);
    const std::size_t carried = v.carry.size();
    if (scratch_.size() < carried + want) scratch_.resize(carried + want);
    const ssize_t n = read(v.fd, scratch_.data() + carried, want);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (n <= 0) {
        finish(v, n == 0 ? "closed" : std::strerror(errno));
        return;
    }
    const std::int64_t now = serve_bench::monotonicNs();
    if (v.slow) {
        v.budget -= static_cast<std::size_t>(n);
        if (v.budget == 0) event_del(v.socketEvent);
    }
    std::memcpy(scratch_.data(), v.carry.data(), carried);
    cut(v, scratch_.data(), carried + static_cast<std::size_t>(n), carried, now);
    v.previousReadNs = now;
}

// Cuts the body into parts: data holds the bytes carried over from earlier
// reads (`carried` of them) and then this read's. What cannot be decided
// yet is carried over again.
void zorvcViewerCrowd::cut(Viewer& v, const char* data, std::size_t length, std::size_t carried, std::int64_t now)
{
    std::size_t pos = 0;
    auto find = [&](const std::string& what) -> std::size_t {
        const void* at = length > pos ? memmem(data + pos, length - pos, what.data(), what.size()) : nullptr;
        return at ? static_cast<std::size_t>(static_cast<const char*>(at) - data) : std::string::npos;
    };
    auto carryFrom = [&](std::size_t from) { v.carry.assign(data + from, length - from); };
    for (;;) {
        switch (v.state) {
        case Viewer::State::Headers: {
            const std::size_t end = find("\r\n\r\n");
            if (end == std::string::npos) return length > kMaxHeader ? finish(v, "header too long") : carryFrom(0);
            if (std::strncmp(data, "HTTP/1.1 200", 12) != 0 && std::strncmp(data, "HTTP/1.0 200", 12) != 0) {
                char why[32];
                std::snprintf(why, sizeof why, "status=%.3s", length > 12 ? data + 9 : "???");
                return finish(v, why);
            }
            pos = end + 4;
            v.state = Viewer::State::Boundary;
            break;
        }
        case Viewer::State::Boundary: {
            const std::size_t at = find(kBoundary);
            if (at == std::string::npos) return carryFrom(std::max(pos, length - std::min(length, kBoundary.size() - 1)));
            pos = at + kBoundary.size();
            v.state = Viewer::State::PartHeader;
            break;
        }
        case Viewer::State::PartHeader: {
            const std::size_t end = find("\r\n\r\n");
            if (end == std::string::npos) return length - pos > kMaxHeader ? finish(v, "part header too long") : carryFrom(pos);
            pos = end + 4;
            v.jpeg = serve_bench::zorvcPartHash();
            v.state = Viewer::State::Jpeg;
            break;
        }
        case Viewer::State::Jpeg: {
            std::size_t safe = length;
            const std::size_t at = findDelimiter(data, pos, length, &safe);
            if (at == std::string::npos) {
                // From `safe` on, the bytes may be the start of the delimiter: they wait for the next read.
                v.jpeg.add(reinterpret_cast<const unsigned char*>(data + pos), safe - pos);
                return carryFrom(safe);
            }
            v.jpeg.add(reinterpret_cast<const unsigned char*>(data + pos), at - pos);
            // The JPEG's last byte came with this read, or was carried over from the one before.
            partDone(v, at > carried ? now : v.previousReadNs);
            if (v.fd < 0) return;
            pos = at + kDelimiter.size();
            v.state = Viewer::State::PartHeader;
            break;
        }
        }
    }
}

void zorvcViewerCrowd::partDone(Viewer& v, std::int64_t arrived)
{
    std::fprintf(log_, "part %d %lld %llx %zu\n", v.id, static_cast<long long>(arrived),
                 static_cast<unsigned long long>(v.jpeg.value()), v.jpeg.size());
    if (v.probe) {
        std::fprintf(log_, "probe %d %lld %lld\n", v.id, static_cast<long long>(v.openedNs),
                     static_cast<long long>(arrived));
        finish(v, "probe done");
    }
}

void zorvcViewerCrowd::finish(Viewer& v, const char* why)
{
    if (v.fd < 0) return;
    std::fprintf(log_, "end %d %lld %s\n", v.id, static_cast<long long>(serve_bench::monotonicNs()), why);
    if (v.socketEvent) event_free(v.socketEvent);
    if (v.refill) event_free(v.refill);
    v.socketEvent = v.refill = nullptr;
    ::close(v.fd);
    v.fd = -1;
    v.carry = std::string();
}
