// One camera's picture, fan-out, state and status entry.
#include "serve/zorvcCamera.h"

#include <algorithm>
#include <cstdio>

#include <event2/event.h>

#include "serve/zorvcServeLog.h"
#include "serve/zorvcStreamViewer.h"

namespace {

double monotonicSeconds()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + now.tv_nsec / 1e9;
}

std::string jsonString(const std::string& text)
{
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::string isoTime(std::time_t when)
{
    struct tm utc;
    gmtime_r(&when, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

const double fpsWindow = 5.0;  // seconds

// Viewers a frame is handed to in one round of the event loop: at some
// 16 us each for a 36 KB frame on loopback, about a millisecond.
const size_t viewersPerSlice = 64;

}  // namespace

zorvcCamera::zorvcCamera(event_base* base, std::string name, zorvcCameraAddress address)
    : cameraName(std::move(name)),
      cameraAddress(std::move(address)),
      since(std::time(nullptr)),
      fanOutEvent(event_new(base, -1, 0, &zorvcCamera::offerSlice, this))
{
}

zorvcCamera::~zorvcCamera()
{
    if (fanOutEvent != nullptr)
        event_free(fanOutEvent);
}

const char* zorvcCamera::stateName(State state)
{
    switch (state) {
    case Connecting:
        return "connecting";
    case Streaming:
        return "streaming";
    case BackingOff:
        return "backing off";
    }
    return "unknown";
}

void zorvcCamera::setState(State state, const std::string& error, const std::string& kind)
{
    if (state != currentState)
        since = std::time(nullptr);
    currentState = state;
    if (!error.empty())
        lastError = error;
    // A new attempt within an outage, or the same failure again, is no news.
    const bool retry = state == Connecting && loggedState == BackingOff;
    const bool news = !retry && (state != loggedState || (state == BackingOff && kind != loggedKind));
    const zorvcServeLog::Level level =
        !news ? zorvcServeLog::Debug : state == BackingOff ? zorvcServeLog::Warn : zorvcServeLog::Info;
    const char* what = stateName(state);
    if (error.empty())
        zorvcServeLog::write(level, "camera %s: %s (%s)", cameraName.c_str(), what, cameraAddress.shown().c_str());
    else
        zorvcServeLog::write(level, "camera %s: %s: %s", cameraName.c_str(), what, error.c_str());
    if (news) {
        loggedState = state;
        loggedKind = kind;
    }
}

void zorvcCamera::publish(zorvcServeFrame frame)
{
    ++framesConverted;
    const double now = monotonicSeconds();
    recentFrames.push_back(now);
    while (!recentFrames.empty() && recentFrames.front() < now - fpsWindow)
        recentFrames.pop_front();
    latest = std::move(frame);
    // A frame that comes while the one before is still being handed out
    // takes its place: viewers it had not reached get only the newer one.
    fanOut = viewers;
    fanOutNext = 0;
    offerSlice(-1, 0, this);
}

void zorvcCamera::offerSlice(int, short, void* self)
{
    zorvcCamera* camera = static_cast<zorvcCamera*>(self);
    const size_t end = std::min(camera->fanOut.size(), camera->fanOutNext + viewersPerSlice);
    // A viewer may leave inside an offer (its connection fails in the
    // write); removeViewer then clears it from the list, which stays put.
    while (camera->fanOutNext < end) {
        zorvcStreamViewer* viewer = camera->fanOut[camera->fanOutNext++];
        if (viewer != nullptr)
            viewer->offer(camera->latest);
    }
    // The rest after a zero timeout: the loop polls its sockets first (an
    // event made active at once would run before it polls again).
    static const struct timeval now = {0, 0};
    if (camera->fanOutNext >= camera->fanOut.size() || camera->fanOutEvent == nullptr ||
        event_add(camera->fanOutEvent, &now) != 0)
        camera->fanOut.clear();
}

void zorvcCamera::addViewer(zorvcStreamViewer* viewer)
{
    viewers.push_back(viewer);
}

void zorvcCamera::removeViewer(zorvcStreamViewer* viewer)
{
    viewers.erase(std::remove(viewers.begin(), viewers.end(), viewer), viewers.end());
    std::replace(fanOut.begin(), fanOut.end(), viewer, static_cast<zorvcStreamViewer*>(nullptr));
}

double zorvcCamera::framesPerSecond() const
{
    const double now = monotonicSeconds();
    size_t count = 0;
    for (double t : recentFrames)
        count += t >= now - fpsWindow ? 1 : 0;
    if (count < 2)
        return 0.0;
    const double span = recentFrames.back() - recentFrames[recentFrames.size() - count];
    return span > 0 ? static_cast<double>(count - 1) / span : 0.0;
}

std::string zorvcCamera::statusJson() const
{
    size_t queued = 0;
    size_t largestQueue = 0;
    for (const zorvcStreamViewer* viewer : viewers) {
        const size_t bytes = viewer->queuedBytes();
        queued += bytes;
        largestQueue = std::max(largestQueue, bytes);
    }
    char figures[512];
    std::snprintf(figures, sizeof figures,
                  "\"frames_received\": %llu, \"frames_converted\": %llu, \"fps\": %.2f, \"viewers\": %zu, "
                  "\"bytes_sent\": %llu, \"frames_skipped\": %llu, \"queued_bytes\": %zu, "
                  "\"largest_viewer_queue_bytes\": %zu, \"picture_bytes\": %zu",
                  static_cast<unsigned long long>(framesReceived), static_cast<unsigned long long>(framesConverted),
                  framesPerSecond(), viewers.size(), static_cast<unsigned long long>(bytesSent),
                  static_cast<unsigned long long>(framesSkipped), queued, largestQueue, latest ? latest->size() : 0);
    // No URL: anyone who may watch may read this page, and a camera URL
    // can carry a token in its query as well as a password.
    return "{\"name\": " + jsonString(cameraName) + ", \"state\": " + jsonString(stateName(currentState)) + ", \"since\": " + jsonString(isoTime(since)) +
           ", \"last_error\": " + jsonString(lastError) + ", " + figures + "}";
}
