// The hub of one camera: its latest picture, its viewers and its figures.
#pragma once

#include <cstdint>
#include <ctime>
#include <deque>
#include <string>
#include <vector>

#include "serve/zorvcCameraAddress.h"
#include "serve/zorvcServeFrame.h"

class zorvcStreamViewer;
struct event;
struct event_base;

// Holds only the latest complete JPEG, never a queue: each new frame is
// offered to every viewer, and each viewer keeps at most one waiting.
// A frame is handed out a few dozen viewers at a time, with a round of the
// event loop between, so that with many viewers a request that comes
// meanwhile (a new viewer's) waits for one slice, not for all of them.
class zorvcCamera {
public:
    enum State { Connecting, Streaming, BackingOff };

    zorvcCamera(event_base* base, std::string name, zorvcCameraAddress address);
    ~zorvcCamera();
    zorvcCamera(const zorvcCamera&) = delete;
    zorvcCamera& operator=(const zorvcCamera&) = delete;

    const std::string& name() const { return cameraName; }
    const zorvcCameraAddress& address() const { return cameraAddress; }

    // The camera side reports here. A state, or a kind of failure, that
    // differs from the last one is logged once; retries that fail the same
    // way (the same kind, even if the text differs in a figure) only at
    // debug level.
    void setState(State state, const std::string& error, const std::string& kind = std::string());
    State state() const { return currentState; }
    void frameReceived() { ++framesReceived; }
    void publish(zorvcServeFrame frame);
    const zorvcServeFrame& current() const { return latest; }

    void addViewer(zorvcStreamViewer* viewer);
    void removeViewer(zorvcStreamViewer* viewer);
    size_t viewerCount() const { return viewers.size(); }
    void countBytesSent(size_t bytes) { bytesSent += bytes; }
    void countFrameSkipped() { ++framesSkipped; }

    // The camera's entry of GET /status, as one JSON object.
    std::string statusJson() const;
    static const char* stateName(State state);

private:
    double framesPerSecond() const;
    static void offerSlice(int, short, void* self);


    std::string cameraName;
    zorvcCameraAddress cameraAddress;
    State currentState = Connecting;
    std::string lastError;
    // What the log said last at info or above; -1 before anything.
    int loggedState = -1;
    std::string loggedKind;
    std::time_t since;
    zorvcServeFrame latest;
    std::vector<zorvcStreamViewer*> viewers;
    std::uint64_t framesReceived = 0;
    std::uint64_t framesConverted = 0;
    std::uint64_t framesSkipped = 0;
    std::uint64_t bytesSent = 0;
    std::deque<double> recentFrames;  // monotonic seconds of the last frames, at most 5 s back
    event* fanOutEvent;
    // The viewers the latest frame still goes to, from fanOutNext on;
    // one that leaves meanwhile is cleared from it.
    std::vector<zorvcStreamViewer*> fanOut;
    size_t fanOutNext = 0;
};
