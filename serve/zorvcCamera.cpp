// One camera's picture, fan-out, state and status entry.
#include "serve/zorvcCamera.h"

#include <algorithm>
#include <cstdio>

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

}  // namespace

zorvcCamera::zorvcCamera(std::string name, zorvcCameraAddress address)
    : cameraName(std::move(name)), cameraAddress(std::move(address)), since(std::time(nullptr))
{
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
    // A viewer may leave while frames are offered (its connection fails
    // inside the send); work on a copy of the list.
    const std::vector<zorvcStreamViewer*> offerTo = viewers;
    for (zorvcStreamViewer* viewer : offerTo)
        viewer->offer(latest);
}

void zorvcCamera::addViewer(zorvcStreamViewer* viewer)
{
    viewers.push_back(viewer);
}

void zorvcCamera::removeViewer(zorvcStreamViewer* viewer)
{
    viewers.erase(std::remove(viewers.begin(), viewers.end(), viewer), viewers.end());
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
