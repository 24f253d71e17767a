// One viewer of GET /NAME/stream: its connection, its frame in flight and at most one waiting.
#pragma once

#include <cstddef>
#include <string>

#include "serve/zorvcServeFrame.h"

struct evbuffer;
struct evhttp_request;
struct evhttp_connection;
class zorvcCamera;

// Back-pressure per connection: a frame goes out as one chunk, and the next
// only once that chunk is written to the socket (the kernel took it whole
// at once, or libevent reports the connection's output buffer empty). A
// frame that arrives meanwhile waits; a newer one replaces it. So a viewer
// holds the chunk being sent and at most one frame beyond it, a slow viewer
// loses frames, and nobody else waits for it.
//
// The viewer lives as long as its connection: it deletes itself in the
// connection's close callback.
class zorvcStreamViewer {
public:
    // Starts the multipart reply (headers, then the current picture if
    // there is one) and registers with the camera. viewerCount is the
    // server's count of stream viewers, decremented when the viewer goes.
    // A connection that takes no byte for stallSeconds is dropped; only one
    // with output pending is timed, so a viewer waiting for a camera that
    // sends nothing stays.
    static void start(evhttp_request* request, zorvcCamera& camera, bool partLength, int* viewerCount,
                      int stallSeconds);

    void offer(const zorvcServeFrame& frame);
    // Bytes this viewer holds: its connection's unsent output and the frame
    // waiting, if any.
    size_t queuedBytes() const;

    // Texts around each JPEG, as the filter's live server-push layout puts them.
    struct Pieces {
        std::string start;       // before the first part
        std::string beforeJpeg;  // printf format, %d the JPEG's length
        std::string afterJpeg;
    };
    static const Pieces& pieces(bool partLength);

private:
    zorvcStreamViewer(evhttp_request* request, zorvcCamera& camera, bool partLength, int* viewerCount);
    ~zorvcStreamViewer() = default;

    void send(const zorvcServeFrame& frame);
    bool writtenWhole(evbuffer* chunk);
    void writeNow();
    void fitSendBuffer(size_t chunkBytes);
    static void chunkWritten(evhttp_connection* connection, void* self);
    static void connectionClosed(evhttp_connection* connection, void* self);

    evhttp_request* request;
    evhttp_connection* connection;
    zorvcCamera& camera;
    const Pieces& layout;
    int* viewerCount;
    bool chunked = false;  // the body goes in HTTP/1.1 chunks
    bool firstPart = true;
    bool inFlight = false;
    size_t sendBufferBytes = 0;  // what SO_SNDBUF was last set to
    zorvcServeFrame waiting;
};
