// The HTTP side of kelvarn-serve: libevent's evhttp, its limits and its endpoints.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

struct event;
struct event_base;
struct evconnlistener;
struct evhttp;
struct evhttp_request;
class zorvcCamera;
class zorvcRequestDeadline;

// GET /NAME/stream, GET /NAME/snapshot.jpg, GET /status and GET /; HEAD
// for each; any other method on them 405, any other path 404. Requests are
// held to small headers and bodies and to a deadline, so that a slow or
// hostile client cannot hold the server.
class zorvcServeHttp {
public:
    // A stream viewer that takes no byte for viewerStallSeconds while
    // output waits for it is dropped.
    zorvcServeHttp(event_base* base, const std::vector<std::unique_ptr<zorvcCamera>>& cameras, int maxViewers,
                   int viewerStallSeconds);
    ~zorvcServeHttp();
    zorvcServeHttp(const zorvcServeHttp&) = delete;
    zorvcServeHttp& operator=(const zorvcServeHttp&) = delete;

    // Binds ADDR:PORT; port 0 takes one the system chooses. The port bound
    // is returned in boundPort.
    bool listen(const std::string& address, int port, int& boundPort, std::string& error);

    static const int requestTimeoutSeconds = 10;
    static const int maxHeadersBytes = 8192;
    static const int maxBodyBytes = 4096;

private:
    static void handle(evhttp_request* request, void* self);
    static void acceptFailed(evconnlistener* listener, void* unused);
    static std::map<evconnlistener*, zorvcServeHttp*>& serverOfListener();
    static void acceptAgain(int, short, void* self);
    void route(evhttp_request* request);
    zorvcCamera* findCamera(const std::string& name) const;
    void servePage(evhttp_request* request);
    void serveStatus(evhttp_request* request);
    void serveSnapshot(evhttp_request* request, zorvcCamera& camera);
    void serveStream(evhttp_request* request, zorvcCamera& camera, const char* query);
    static void sendText(evhttp_request* request, int code, const char* reason, const std::string& text,
                         const char* contentType = "text/plain; charset=utf-8");

    evhttp* http;
    std::unique_ptr<zorvcRequestDeadline> deadline;
    // Out of descriptors, the listening socket stays readable and accept
    // fails at once, again and again: new connections wait a second instead.
    evconnlistener* listener = nullptr;
    event* acceptPause;
    const std::vector<std::unique_ptr<zorvcCamera>>& cameras;
    int maxViewers;
    int viewerStallSeconds;
    int streamViewers = 0;
};
