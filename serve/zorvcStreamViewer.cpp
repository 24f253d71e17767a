// Sending a camera's frames to one stream viewer, one chunk at a time.
#include "serve/zorvcStreamViewer.h"

#include <algorithm>
#include <climits>
#include <cstdio>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <event2/http.h>

#include "output/zorvcPartLayout.h"
#include "serve/zorvcCamera.h"
#include "serve/zorvcServeLog.h"

namespace {

const char boundary[] = "ZORAVEK_Fast_Serverpush";

// Input a viewer may send after its request (a stream has no use for it)
// is read up to this much, then no more.
const size_t ignoredInputLimit = 4096;

// The most libevent hands the kernel in one write: more than any frame.
const size_t singleWriteLimit = 16 << 20;

// A stream's send buffer grows in steps of this much, so that frames that
// vary a little in size do not reset it each time.
const size_t sendBufferStep = 16 << 10;

zorvcStreamViewer::Pieces makePieces(bool partLength)
{
    const zorvcPartLayout layout = zorvcPartLayout::choose(true, true, partLength);
    return {layout.format(layout.atStart, boundary), layout.format(layout.beforeJpeg, boundary),
            layout.format(layout.afterJpeg, boundary)};
}

void releaseFrame(const void*, size_t, void* holder)
{
    delete static_cast<zorvcServeFrame*>(holder);
}

}  // namespace

const zorvcStreamViewer::Pieces& zorvcStreamViewer::pieces(bool partLength)
{
    static const Pieces plain = makePieces(false);
    static const Pieces withLength = makePieces(true);
    return partLength ? withLength : plain;
}

zorvcStreamViewer::zorvcStreamViewer(evhttp_request* request, zorvcCamera& camera, bool partLength, int* viewerCount)
    : request(request),
      connection(evhttp_request_get_connection(request)),
      camera(camera),
      layout(pieces(partLength)),
      viewerCount(viewerCount)
{
}

void zorvcStreamViewer::start(evhttp_request* request, zorvcCamera& camera, bool partLength, int* viewerCount,
                              int stallSeconds)
{
    evkeyvalq* headers = evhttp_request_get_output_headers(request);
    evhttp_add_header(headers, "Content-Type",
                      (std::string("multipart/x-mixed-replace;boundary=\"") + boundary + "\"").c_str());
    evhttp_add_header(headers, "Cache-Control", "no-cache, no-store");
    evhttp_add_header(headers, "Pragma", "no-cache");
    zorvcStreamViewer* viewer = new zorvcStreamViewer(request, camera, partLength, viewerCount);
    ++*viewerCount;
    camera.addViewer(viewer);
    evhttp_connection_set_closecb(viewer->connection, &zorvcStreamViewer::connectionClosed, viewer);
    evhttp_send_reply_start(request, 200, "OK");
    // libevent frames an HTTP/1.1 body in chunks of its own; an HTTP/1.0
    // body goes as it is, and so may go to the socket straight away.
    viewer->chunked = evhttp_find_header(headers, "Transfer-Encoding") != nullptr;
    // The server's timeouts are for requests; a stream is read no more, and
    // is timed only while it has output that does not get through.
    bufferevent* events = evhttp_connection_get_bufferevent(viewer->connection);
    const struct timeval writeTimeout = {stallSeconds, 0};
    bufferevent_set_timeouts(events, nullptr, &writeTimeout);
    bufferevent_setwatermark(events, EV_READ, 0, ignoredInputLimit);
    // libevent writes at most 16 KiB per round of the loop by default, so a
    // frame took several rounds over every viewer's socket, and each
    // viewer's last byte waited for the last round. One write per frame
    // leaves the kernel's send buffer as the only limit.
    bufferevent_set_max_single_write(events, singleWriteLimit);
    // Each frame leaves as one write; without this, its last partial
    // segment (the end of the JPEG and the header that lets a browser show
    // it) would wait for the acknowledgement of the rest.
    const int on = 1;
    setsockopt(bufferevent_getfd(events), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    zorvcServeLog::write(zorvcServeLog::Debug, "camera %s: viewer joined (%zu now)", camera.name().c_str(),
                         camera.viewerCount());
    if (camera.current())
        viewer->offer(camera.current());
}

void zorvcStreamViewer::offer(const zorvcServeFrame& frame)
{
    if (inFlight) {
        if (waiting)
            camera.countFrameSkipped();
        waiting = frame;
        return;
    }
    send(frame);
}

void zorvcStreamViewer::send(const zorvcServeFrame& frame)
{
    evbuffer* chunk = evbuffer_new();
    if (chunk == nullptr)
        return;
    if (firstPart)
        evbuffer_add(chunk, layout.start.data(), layout.start.size());
    firstPart = false;
    if (!layout.beforeJpeg.empty()) {
        char header[160];
        const int length = std::snprintf(header, sizeof header, layout.beforeJpeg.c_str(),
                                         static_cast<int>(frame->size()));
        if (length > 0 && static_cast<size_t>(length) < sizeof header)
            evbuffer_add(chunk, header, static_cast<size_t>(length));
    }
    // The JPEG itself is not copied: the chunk refers to the shared frame,
    // which stays alive until libevent has written it.
    zorvcServeFrame* holder = new zorvcServeFrame(frame);
    if (evbuffer_add_reference(chunk, (*holder)->data(), (*holder)->size(), &releaseFrame, holder) != 0)
        delete holder;
    evbuffer_add(chunk, layout.afterJpeg.data(), layout.afterJpeg.size());
    camera.countBytesSent(evbuffer_get_length(chunk));
    fitSendBuffer(evbuffer_get_length(chunk));
    if (writtenWhole(chunk)) {
        evbuffer_free(chunk);
        return;
    }
    inFlight = true;
    evhttp_send_reply_chunk_with_cb(request, chunk, &zorvcStreamViewer::chunkWritten, this);
    evbuffer_free(chunk);
    writeNow();
}

// The kernel would let a connection's send buffer grow to megabytes, so a
// viewer that reads slowly held many frames there, old ones, ahead of the
// current one. Sized to the largest chunk so far (the kernel doubles what it
// is given, for its own accounting, so it is given half), it takes a whole
// frame in one write once the one before is acknowledged, and holds about
// two for a viewer that does not read: the one it takes while it has room,
// and what one more write puts beyond that.
void zorvcStreamViewer::fitSendBuffer(size_t chunkBytes)
{
    if (chunkBytes <= sendBufferBytes)
        return;
    sendBufferBytes = (chunkBytes + sendBufferStep - 1) / sendBufferStep * sendBufferStep;
    const int bytes = static_cast<int>(std::min<size_t>(sendBufferBytes / 2, INT_MAX));
    setsockopt(bufferevent_getfd(evhttp_connection_get_bufferevent(connection)), SOL_SOCKET, SO_SNDBUF, &bytes,
               sizeof bytes);
}

// An unframed body's chunk, with nothing of the connection's own waiting
// ahead of it, goes to the socket at once. Taken whole, it never passes
// through the connection's output buffer, and the connection's write event
// and its stall timeout are not armed and dropped again for it: at 1000
// viewers that was about a twentieth of a frame's hand-out. Whatever the
// kernel does not take, and any error, goes on as any chunk does (below):
// libevent writes the rest, or fails the connection.
bool zorvcStreamViewer::writtenWhole(evbuffer* chunk)
{
    if (chunked)
        return false;
    bufferevent* events = evhttp_connection_get_bufferevent(connection);
    if (evbuffer_get_length(bufferevent_get_output(events)) != 0)
        return false;
    evbuffer_write(chunk, bufferevent_getfd(events));
    return evbuffer_get_length(chunk) == 0;
}

// libevent would write the chunk when the loop next finds the socket
// writable, after this frame has been handed to every viewer, so each
// viewer's write waited for all the others' hand-overs. Writing here
// instead sends the frame while it is handed out. A chunk the kernel takes
// whole is done: its write event is dropped at once (with the event base's
// change list, before it ever reaches epoll). What the kernel does not
// take, and any error, stay with libevent, which writes the rest or closes
// the connection and reports the chunk written as before.
void zorvcStreamViewer::writeNow()
{
    bufferevent* events = evhttp_connection_get_bufferevent(connection);
    evbuffer* output = bufferevent_get_output(events);
    if (evbuffer_write(output, bufferevent_getfd(events)) < 0 || evbuffer_get_length(output) != 0)
        return;
    bufferevent_disable(events, EV_WRITE);
    inFlight = false;
}

void zorvcStreamViewer::chunkWritten(evhttp_connection*, void* self)
{
    zorvcStreamViewer* viewer = static_cast<zorvcStreamViewer*>(self);
    viewer->inFlight = false;
    if (viewer->waiting) {
        zorvcServeFrame next = std::move(viewer->waiting);
        viewer->waiting.reset();
        viewer->send(next);
    }
}

size_t zorvcStreamViewer::queuedBytes() const
{
    size_t bytes = waiting ? waiting->size() : 0;
    if (connection != nullptr) {
        bufferevent* events = evhttp_connection_get_bufferevent(connection);
        if (events != nullptr)
            bytes += evbuffer_get_length(bufferevent_get_output(events));
    }
    return bytes;
}

void zorvcStreamViewer::connectionClosed(evhttp_connection*, void* self)
{
    zorvcStreamViewer* viewer = static_cast<zorvcStreamViewer*>(self);
    viewer->camera.removeViewer(viewer);
    --*viewer->viewerCount;
    zorvcServeLog::write(zorvcServeLog::Debug, "camera %s: viewer left (%zu now)", viewer->camera.name().c_str(),
                         viewer->camera.viewerCount());
    // A connection that failed (the viewer went, or stalled) has already let
    // go of the request, which is then ours to free; one closed by the
    // server's own shutdown still holds it and frees it itself.
    if (evhttp_request_get_connection(viewer->request) == nullptr)
        evhttp_send_reply_end(viewer->request);
    delete viewer;
}
