// Connecting to a camera, feeding its pipeline and reconnecting with backoff.
#include "serve/zorvcCameraConnection.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>

#include <event2/event.h>

#include "serve/zorvcCamera.h"
#include "serve/zorvcCameraPipeline.h"
#include "serve/zorvcServeLog.h"

namespace {

// Runs one camera session after another on the event loop. start() builds a pipeline and a curl
// handle, and received() feeds the camera's bytes into that pipeline. A session ends through
// transferDone(), reached from zorvcCurlMulti, or through the timer's stalled(); both drop handle
// and pipeline with endTransfer() and call backOff(), whose timer leads back to start(). The first
// converted frame clears the failure count that sets the wait, and a session without one raises
// it.
const double firstBackoff = 0.5;  // seconds
const double longestBackoff = 30.0;

struct timeval after(double seconds)
{
    struct timeval delay;
    delay.tv_sec = static_cast<time_t>(seconds);
    delay.tv_usec = static_cast<suseconds_t>((seconds - static_cast<double>(delay.tv_sec)) * 1e6);
    return delay;
}

}  // namespace

// Only creates the two timers, unarmed; nothing connects before start(). The camera and the multi
// driver are kept by reference and must outlive this object.
zorvcCameraConnection::zorvcCameraConnection(zorvcCamera& camera, zorvcCurlMulti& multi, int connectTimeout,
                                             int stallTimeout)
    : camera(camera),
      multi(multi),
      connectTimeout(connectTimeout),
      stallTimeout(stallTimeout),
      stallTimer(evtimer_new(multi.eventBase(), &zorvcCameraConnection::stalled, this)),
      retryTimer(evtimer_new(multi.eventBase(), &zorvcCameraConnection::retry, this)),
      random(std::random_device{}())
{
    errorText[0] = '\0';
}

zorvcCameraConnection::~zorvcCameraConnection()
{
    endTransfer();
    event_free(stallTimer);
    event_free(retryTimer);
}

double zorvcCameraConnection::backoffSeconds(int failures, double jitter)
{
    // Without a frame the nominal waits run 0.5, 1, 2, 4, 8, 16 and then 30 s, since 0.5 * 2^6 is
    // 32. The cap of 16 on the exponent keeps the power small however long a camera stays away.
    const double nominal = std::min(longestBackoff, firstBackoff * std::pow(2.0, std::min(failures, 16)));
    // Jitter is held to 0..1 and only shortens: a nominal 4 s becomes 3 to 4 s.
    return nominal * (1.0 - 0.25 * std::min(1.0, std::max(0.0, jitter)));
}

void zorvcCameraConnection::start()
{
    endTransfer();
    framesThisSession = false;
    errorText[0] = '\0';
    zorvcCameraPipeline::Events events;
    events.frameReceived = [this] { camera.frameReceived(); };
    events.frameConverted = [this](zorvcServeFrame frame) {
        // Streaming is reported at the first converted picture, not on connecting, so a camera
        // that answers but sends nothing usable still backs off further each time.
        if (!framesThisSession) {
            framesThisSession = true;
            failures = 0;
            camera.setState(zorvcCamera::Streaming, std::string());
        }
        camera.publish(std::move(frame));
    };
    events.resolution = [this](int width, int height) {
        // Each session announces its size; a change is news, the same again is not.
        const bool news = width != pictureWidth || height != pictureHeight;
        pictureWidth = width;
        pictureHeight = height;
        zorvcServeLog::write(news ? zorvcServeLog::Info : zorvcServeLog::Debug, "camera %s: picture size %dx%d",
                             camera.name().c_str(), width, height);
    };
    try {
        pipeline = zorvcCameraPipeline::build(camera.name(), events);
    } catch (const std::exception&) {
        // Out of memory, most likely; the camera is tried again later.
        zorvcServeLog::write(zorvcServeLog::Error, "camera %s: the conversion cannot be set up", camera.name().c_str());
        // No handle exists yet, so no transferDone() will follow; the retry has to be armed here.
        backOff("the conversion cannot be set up", "setup");
        return;
    }

    const zorvcCameraAddress& address = camera.address();
    easy = curl_easy_init();
    curl_easy_setopt(easy, CURLOPT_URL, address.url().c_str());
    if (address.hasCredentials()) {
        curl_easy_setopt(easy, CURLOPT_USERNAME, address.user().c_str());
        curl_easy_setopt(easy, CURLOPT_PASSWORD, address.password().c_str());
        curl_easy_setopt(easy, CURLOPT_HTTPAUTH, CURLAUTH_BASIC | CURLAUTH_DIGEST);
    }
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, static_cast<long>(connectTimeout));
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(easy, CURLOPT_USERAGENT, "kelvarn-serve/1.0");
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorText);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &zorvcCameraConnection::received);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
    // Cast to Transfer* before void*, because reportFinished() casts back to exactly that type and
    // a base class may sit at another address.
    curl_easy_setopt(easy, CURLOPT_PRIVATE, static_cast<void*>(static_cast<zorvcCurlMulti::Transfer*>(this)));
    camera.setState(zorvcCamera::Connecting, std::string());
    const struct timeval stall = after(stallTimeout);
    // Armed before any byte arrives, so the stall limit also covers connecting and waiting for the
    // first data.
    evtimer_add(stallTimer, &stall);
    multi.add(easy);
}

// libcurl calls this while it works on the handle, so the transfer cannot be removed here; a
// failure is signalled by the return value and cleaned up in transferDone().
size_t zorvcCameraConnection::received(char* bytes, size_t size, size_t count, void* self)
{
    zorvcCameraConnection* connection = static_cast<zorvcCameraConnection*>(self);
    const size_t total = size * count;
    const struct timeval stall = after(connection->stallTimeout);
    evtimer_add(connection->stallTimer, &stall);
    if (!connection->pipeline)
        return 0;
    if (!connection->pipeline->feed(reinterpret_cast<const unsigned char*>(bytes), total)) {
        // A camera whose every session fails the same way says so once.
        const std::string& line = connection->pipeline->fatalLine();
        // Has to be put together like kind in transferDone(), which lastEnding holds; with another
        // prefix every repeat would be logged as an error.
        const bool again = connection->lastEnding == "stream " + line;
        const zorvcServeLog::Level level = again ? zorvcServeLog::Debug : zorvcServeLog::Error;
        const char* name = connection->camera.name().c_str();
        zorvcServeLog::write(level, "camera %s: %s", name, line.c_str());
        if (connection->pipeline->failedOnPlainJpeg())
            zorvcServeLog::write(level, "camera %s: the camera sends JPEG or Motion JPEG, not a Zovik camera stream", name);
        // Anything short of the whole count makes curl end the transfer,
        // which transferDone then reports with the stream's own line.
        return 0;
    }
    return total;
}

void zorvcCameraConnection::transferDone(CURLcode result)
{
    // Both texts are made before endTransfer(), which destroys the pipeline and the handle they
    // are read from.
    std::string reason, kind;
    if (pipeline && pipeline->failed()) {
        reason = "the stream failed (" + pipeline->fatalLine() + "); session restarts";
        kind = "stream " + pipeline->fatalLine();
    } else {
        reason = describe(result);
        long code = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
        // The status code keeps HTTP errors apart: 401 and 404 both end as
        // CURLE_HTTP_RETURNED_ERROR (22), giving "curl 22 401" and "curl 22 404".
        kind = "curl " + std::to_string(result) + " " + std::to_string(code);
    }
    endTransfer();
    lastEnding = kind;
    backOff(reason, kind);
}

std::string zorvcCameraConnection::describe(CURLcode result) const
{
    if (result == CURLE_OK)
        return "the camera closed the connection";
    // libcurl's own text names the host and port, never the user or password.
    return errorText[0] != '\0' ? std::string(errorText) : std::string(curl_easy_strerror(result));
}

// The loop calls this outside libcurl, so the handle can be removed at once; a removed transfer
// gets no transferDone(), hence the backoff starts here.
void zorvcCameraConnection::stalled(int, short, void* self)
{
    zorvcCameraConnection* connection = static_cast<zorvcCameraConnection*>(self);
    connection->endTransfer();
    connection->lastEnding = "stall";
    connection->backOff("no data for " + std::to_string(connection->stallTimeout) + " s", "stall");
}

void zorvcCameraConnection::retry(int, short, void* self)
{
    static_cast<zorvcCameraConnection*>(self)->start();
}

// May be called with nothing running, as start() does on a retry; the null handle then skips the
// curl part.
void zorvcCameraConnection::endTransfer()
{
    evtimer_del(stallTimer);
    if (easy != nullptr) {
        multi.remove(easy);
        curl_easy_cleanup(easy);
        easy = nullptr;
    }
    pipeline.reset();
}

void zorvcCameraConnection::backOff(const std::string& reason, const std::string& kind)
{
    const double delay = backoffSeconds(failures, std::uniform_real_distribution<double>(0.0, 1.0)(random));
    // A session that gave frames left the count at 0, so a camera that drops out after streaming
    // is retried soon.
    if (!framesThisSession)
        ++failures;
    framesThisSession = false;
    camera.setState(zorvcCamera::BackingOff, reason, kind);
    zorvcServeLog::write(zorvcServeLog::Debug, "camera %s: next attempt in %.1f s", camera.name().c_str(), delay);
    const struct timeval wait = after(delay);
    evtimer_add(retryTimer, &wait);
}
