// Routing kelvarn-serve's requests and answering all but the streams.
#include "serve/zorvcServeHttp.h"

#include <cerrno>
#include <cstring>
#include <map>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <event2/buffer.h>
#include <event2/event.h>
#include <event2/listener.h>
#include <event2/http.h>
#include <event2/keyvalq_struct.h>

#include "serve/zorvcCamera.h"
#include "serve/zorvcRequestDeadline.h"
#include "serve/zorvcServeLog.h"
#include "serve/zorvcStreamViewer.h"

namespace {

// Requests enter through handle and route, which takes the connection off the deadline's watch,
// picks a target from the path and calls the matching serve method. Page, status and error replies
// are built as strings and sent by sendText; a snapshot is sent straight from the shared frame,
// and a stream is passed on to zorvcStreamViewer. The one counter streamViewers stands behind both
// the viewer limit and the status reply. Apart from the requests, a failing accept disables the
// listener, and a one-shot timer enables it again.
const char noCache[] = "no-cache, no-store";

// Runs when the evbuffer has no more use for the frame's bytes. Deleting the holder gives up one
// share of the frame, which is freed only if nobody else holds it.
void releaseFrame(const void*, size_t, void* holder)
{
    delete static_cast<zorvcServeFrame*>(holder);
}

bool isGetOrHead(evhttp_request* request)
{
    const evhttp_cmd_type method = evhttp_request_get_command(request);
    return method == EVHTTP_REQ_GET || method == EVHTTP_REQ_HEAD;
}

}  // namespace

// The fields are initialized in the order they are declared, so http exists before the deadline
// hooks into it. The camera list is kept by reference and must outlive this object.
zorvcServeHttp::zorvcServeHttp(event_base* base, const std::vector<std::unique_ptr<zorvcCamera>>& cameras,
                               int maxViewers, int viewerStallSeconds)
    : http(evhttp_new(base)),
      deadline(new zorvcRequestDeadline(base, http, requestTimeoutSeconds)),
      acceptPause(evtimer_new(base, &zorvcServeHttp::acceptAgain, this)),
      cameras(cameras),
      maxViewers(maxViewers),
      viewerStallSeconds(viewerStallSeconds)
{
    evhttp_set_max_headers_size(http, maxHeadersBytes);
    evhttp_set_max_body_size(http, maxBodyBytes);
    // Each wait for a request's bytes is bounded by this, the whole request
    // by the deadline; streams replace it with their own (see
    // zorvcStreamViewer).
    evhttp_set_timeout(http, requestTimeoutSeconds);
    // Every method reaches the router, which answers 405 itself; libevent
    // would answer methods it was not told of with 501.
    evhttp_set_allowed_methods(http, EVHTTP_REQ_GET | EVHTTP_REQ_POST | EVHTTP_REQ_HEAD | EVHTTP_REQ_PUT |
                                         EVHTTP_REQ_DELETE | EVHTTP_REQ_OPTIONS | EVHTTP_REQ_TRACE |
                                         EVHTTP_REQ_CONNECT | EVHTTP_REQ_PATCH);
    // No path is given a callback of its own, so this one receives them all, and unknown paths
    // reach the 404 in route.
    evhttp_set_gencb(http, &zorvcServeHttp::handle, this);
}

// The map entry is erased first because evhttp_free also frees the listener, whose address could
// later be reused as a key. The deadline has to outlive http, which holds it as the argument of
// its connection callback.
zorvcServeHttp::~zorvcServeHttp()
{
    if (listener != nullptr)
        serverOfListener().erase(listener);
    // Closes every connection; stream viewers leave their cameras on the way.
    evhttp_free(http);
    deadline.reset();
    event_free(acceptPause);
}

// The map is created on first use, so it exists before any listener is entered.
std::map<evconnlistener*, zorvcServeHttp*>& zorvcServeHttp::serverOfListener()
{
    static std::map<evconnlistener*, zorvcServeHttp*> servers;
    return servers;
}

void zorvcServeHttp::acceptFailed(evconnlistener* listener, void*)
{
    const auto found = serverOfListener().find(listener);
    if (found == serverOfListener().end())
        return;
    zorvcServeHttp* server = found->second;
    const int error = EVUTIL_SOCKET_ERROR();
    zorvcServeLog::write(zorvcServeLog::Warn, "cannot accept connections (%s); new ones wait 1 s",
                         evutil_socket_error_to_string(error));
    evconnlistener_disable(server->listener);
    const struct timeval second = {1, 0};
    // The timer fires once. If accepting still fails after acceptAgain, acceptFailed runs again
    // and arms it anew.
    evtimer_add(server->acceptPause, &second);
}

void zorvcServeHttp::acceptAgain(int, short, void* self)
{
    zorvcServeHttp* server = static_cast<zorvcServeHttp*>(self);
    evconnlistener_enable(server->listener);
}

// On failure only error is set and boundPort is left alone.
bool zorvcServeHttp::listen(const std::string& address, int port, int& boundPort, std::string& error)
{
    evhttp_bound_socket* bound = evhttp_bind_socket_with_handle(http, address.c_str(), static_cast<ev_uint16_t>(port));
    if (bound == nullptr) {
        error = "cannot listen on " + address + ":" + std::to_string(port) + ": " + std::strerror(errno);
        return false;
    }
    listener = evhttp_bound_socket_get_listener(bound);
    // The error callback gets the argument libevent's HTTP layer gave the
    // listener, not this object, so the listener is looked up.
    serverOfListener()[listener] = this;
    evconnlistener_set_error_cb(listener, &zorvcServeHttp::acceptFailed);
    struct sockaddr_storage local;
    socklen_t length = sizeof local;
    // The requested port stands if getsockname fails; otherwise the socket's own port, stored in
    // network byte order, replaces it, which is how a request for port 0 learns the real number.
    boundPort = port;
    if (getsockname(evhttp_bound_socket_get_fd(bound), reinterpret_cast<sockaddr*>(&local), &length) == 0) {
        if (local.ss_family == AF_INET)
            boundPort = ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port);
        else if (local.ss_family == AF_INET6)
            boundPort = ntohs(reinterpret_cast<sockaddr_in6*>(&local)->sin6_port);
    }
    return true;
}

void zorvcServeHttp::handle(evhttp_request* request, void* self)
{
    static_cast<zorvcServeHttp*>(self)->route(request);
}

// The match is exact and case-sensitive. The pointer still belongs to the camera list, and null
// leads to a 404 in route.
zorvcCamera* zorvcServeHttp::findCamera(const std::string& name) const
{
    for (const std::unique_ptr<zorvcCamera>& camera : cameras)
        if (camera->name() == name)
            return camera.get();
    return nullptr;
}

void zorvcServeHttp::route(evhttp_request* request)
{
    // Done before any branch, since an entry left in the watch would have its connection shut down
    // by a later sweep, even in the middle of a stream.
    deadline->requestArrived(request);
    // One request per connection: the deadline covers the whole of it, and
    // no idle connection waits for a next one.
    evhttp_add_header(evhttp_request_get_output_headers(request), "Connection", "close");
    const evhttp_uri* uri = evhttp_request_get_evhttp_uri(request);
    const char* rawPath = uri != nullptr ? evhttp_uri_get_path(uri) : nullptr;
    const std::string path = rawPath != nullptr ? rawPath : "";
    enum { None, Page, Status, Snapshot, Stream } target = None;
    zorvcCamera* camera = nullptr;
    if (path == "/") {
        target = Page;
    } else if (path == "/status") {
        target = Status;
    } else {
        // For "/hall/stream" the second slash is at 5, which gives the name "hall" and the rest
        // "/stream". Since "/status" is compared whole, a camera named status can still be reached
        // at "/status/stream".
        const size_t slash = path.find('/', 1);
        if (path.size() > 1 && slash != std::string::npos) {
            camera = findCamera(path.substr(1, slash - 1));
            const std::string rest = path.substr(slash);
            if (camera != nullptr && rest == "/stream")
                target = Stream;
            else if (camera != nullptr && rest == "/snapshot.jpg")
                target = Snapshot;
        }
    }
    // Tested before the method, so a POST to an unknown path gets 404 and not 405. Past this point
    // Snapshot and Stream imply a camera that is not null.
    if (target == None) {
        sendText(request, 404, "Not Found", "404 Not Found\n");
        return;
    }
    if (!isGetOrHead(request)) {
        evhttp_add_header(evhttp_request_get_output_headers(request), "Allow", "GET, HEAD");
        sendText(request, 405, "Method Not Allowed", "405 Method Not Allowed\n");
        return;
    }
    switch (target) {
    case Page:
        servePage(request);
        break;
    case Status:
        serveStatus(request);
        break;
    case Snapshot:
        serveSnapshot(request, *camera);
        break;
    case Stream:
        serveStream(request, *camera, uri != nullptr ? evhttp_uri_get_query(uri) : nullptr);
        break;
    case None:
        break;
    }
}

// Headers special to one reply, such as Allow or Retry-After, must be added by the caller
// beforehand, because the reply is sent from here.
void zorvcServeHttp::sendText(evhttp_request* request, int code, const char* reason, const std::string& text,
                              const char* contentType)
{
    evkeyvalq* headers = evhttp_request_get_output_headers(request);
    evhttp_add_header(headers, "Content-Type", contentType);
    evhttp_add_header(headers, "Cache-Control", noCache);
    if (evhttp_request_get_command(request) == EVHTTP_REQ_HEAD) {
        // libevent leaves the length out when no body goes with the reply.
        evhttp_add_header(headers, "Content-Length", std::to_string(text.size()).c_str());
        evhttp_send_reply(request, code, reason, nullptr);
        return;
    }
    evbuffer* body = evbuffer_new();
    // This copies the text, so the caller's string may go away before the bytes have been written
    // to the socket.
    evbuffer_add(body, text.data(), text.size());
    evhttp_send_reply(request, code, reason, body);
    evbuffer_free(body);
}

void zorvcServeHttp::servePage(evhttp_request* request)
{
    std::string page =
        "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>kelvarn-serve</title>\n"
        "<style>body{font-family:sans-serif;margin:1em}figure{display:inline-block;margin:0 1em 1em 0}"
        "img{max-width:100%;background:#222}</style>\n</head>\n<body>\n";
    // Camera names are made of letters, digits, '_' and '-' only, so they
    // go into the markup as they are.
    for (const std::unique_ptr<zorvcCamera>& camera : cameras) {
        const std::string& name = camera->name();
        // Each image points at a stream, so a browser showing the page for 4 cameras asks for 4
        // streams, each tested against maxViewers.
        page += "<figure><img src=\"/" + name + "/stream\" alt=\"" + name + "\"><figcaption>" + name +
                "</figcaption></figure>\n";
    }
    page += "</body>\n</html>\n";
    sendText(request, 200, "OK", page, "text/html; charset=utf-8");
}

void zorvcServeHttp::serveStatus(evhttp_request* request)
{
    std::string json = "{\"viewers\": " + std::to_string(streamViewers) +
                       ", \"max_viewers\": " + std::to_string(maxViewers) + ", \"cameras\": [";
    // The separator goes before each entry but the first, so an empty camera list still gives a
    // valid array. What statusJson returns is inserted as it is and has to be a complete JSON
    // value.
    for (size_t n = 0; n < cameras.size(); ++n)
        json += (n > 0 ? ", " : "") + cameras[n]->statusJson();
    json += "]}\n";
    sendText(request, 200, "OK", json, "application/json");
}

void zorvcServeHttp::serveSnapshot(evhttp_request* request, zorvcCamera& camera)
{
    if (!camera.current()) {
        evhttp_add_header(evhttp_request_get_output_headers(request), "Retry-After", "1");
        sendText(request, 503, "Service Unavailable", "503 no picture from camera " + camera.name() + " yet\n");
        return;
    }
    evkeyvalq* headers = evhttp_request_get_output_headers(request);
    evhttp_add_header(headers, "Content-Type", "image/jpeg");
    evhttp_add_header(headers, "Cache-Control", noCache);
    if (evhttp_request_get_command(request) == EVHTTP_REQ_HEAD) {
        // libevent leaves the length out when no body goes with the reply.
        evhttp_add_header(headers, "Content-Length", std::to_string(camera.current()->size()).c_str());
        evhttp_send_reply(request, 200, "OK", nullptr);
        return;
    }
    evbuffer* body = evbuffer_new();
    // The holder is a shared pointer of its own on the heap. It keeps this frame alive while the
    // reply is being sent, even if the camera moves on to a newer one, and allows the evbuffer to
    // point at the frame's bytes instead of copying them.
    zorvcServeFrame* holder = new zorvcServeFrame(camera.current());
    if (evbuffer_add_reference(body, (*holder)->data(), (*holder)->size(), &releaseFrame, holder) != 0)
        delete holder;
    evhttp_send_reply(request, 200, "OK", body);
    evbuffer_free(body);
}

void zorvcServeHttp::serveStream(evhttp_request* request, zorvcCamera& camera, const char* query)
{
    bool partLength = false;
    if (query != nullptr) {
        evkeyvalq parameters;
        // Only the exact value 1 turns part lengths on. A missing parameter, "length=01" or a
        // query that does not parse leaves them off.
        if (evhttp_parse_query_str(query, &parameters) == 0) {
            const char* length = evhttp_find_header(&parameters, "length");
            // The value points into the parsed list, so it is compared before the list is cleared.
            partLength = length != nullptr && std::strcmp(length, "1") == 0;
            evhttp_clear_headers(&parameters);
        }
    }
    // Answered before the limit is tested, so a HEAD succeeds even when no viewer place is free.
    if (evhttp_request_get_command(request) == EVHTTP_REQ_HEAD) {
        evkeyvalq* headers = evhttp_request_get_output_headers(request);
        evhttp_add_header(headers, "Content-Type", "multipart/x-mixed-replace;boundary=\"ZORAVEK_Fast_Serverpush\"");
        evhttp_add_header(headers, "Cache-Control", noCache);
        evhttp_send_reply(request, 200, "OK", nullptr);
        return;
    }
    // With maxViewers at 100, a request that finds 99 streams is let in and one that finds 100
    // gets the 503.
    if (streamViewers >= maxViewers) {
        evhttp_add_header(evhttp_request_get_output_headers(request), "Retry-After", "5");
        sendText(request, 503, "Service Unavailable", "503 too many viewers\n");
        return;
    }
    // The viewer is given the counter's address, and this method itself only reads the count, so
    // the counter must stay valid for as long as viewers exist.
    zorvcStreamViewer::start(request, camera, partLength, &streamViewers, viewerStallSeconds);
}
