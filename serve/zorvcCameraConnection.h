// The camera side of one camera: its one HTTP transfer, reconnects and backoff.
#pragma once

#include <memory>
#include <random>
#include <string>

#include "serve/zorvcCurlMulti.h"

class zorvcCamera;
class zorvcCameraPipeline;
struct event;

// One connection to the camera, whatever the number of viewers. Its bytes
// go straight into a fresh pipeline; when the camera cannot be reached,
// answers an HTTP error, stays silent for the stall timeout, closes, or its
// stream fails, the transfer and the pipeline are dropped and a new attempt
// follows after a backoff (0.5 s doubling to 30 s, less up to a quarter at
// random so that cameras that failed together do not retry together).
class zorvcCameraConnection : public zorvcCurlMulti::Transfer {
public:
    zorvcCameraConnection(zorvcCamera& camera, zorvcCurlMulti& multi, int connectTimeout, int stallTimeout);
    ~zorvcCameraConnection() override;
    zorvcCameraConnection(const zorvcCameraConnection&) = delete;
    zorvcCameraConnection& operator=(const zorvcCameraConnection&) = delete;

    void start();
    void transferDone(CURLcode result) override;

    static double backoffSeconds(int failures, double jitter);

private:
    static size_t received(char* bytes, size_t size, size_t count, void* self);
    static void stalled(int, short, void* self);
    static void retry(int, short, void* self);
    void endTransfer();
    void backOff(const std::string& reason, const std::string& kind);
    std::string describe(CURLcode result) const;

    zorvcCamera& camera;
    zorvcCurlMulti& multi;
    int connectTimeout;
    int stallTimeout;
    CURL* easy = nullptr;
    std::unique_ptr<zorvcCameraPipeline> pipeline;
    bool framesThisSession = false;
    int failures = 0;  // attempts in a row that gave no frame
    std::string lastEnding;  // how the previous session ended, as a kind of failure
    int pictureWidth = 0;    // as the last session announced it
    int pictureHeight = 0;
    event* stallTimer;
    event* retryTimer;
    std::mt19937 random;
    char errorText[CURL_ERROR_SIZE];
};
