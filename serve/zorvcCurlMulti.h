// libcurl's multi interface driven by the server's libevent event base.
#pragma once

#include <curl/curl.h>

struct event_base;
struct event;

// Sockets and the timeout that libcurl asks for become libevent events;
// when they fire, curl_multi_socket_action runs and every finished transfer
// is reported to its owner. All on the loop's one thread.
class zorvcCurlMulti {
public:
    // Owner of a transfer, stored as the easy handle's CURLOPT_PRIVATE.
    class Transfer {
    public:
        virtual ~Transfer() {}
        // The transfer ended; the owner removes and frees the handle.
        virtual void transferDone(CURLcode result) = 0;
    };

    explicit zorvcCurlMulti(event_base* base);
    ~zorvcCurlMulti();
    zorvcCurlMulti(const zorvcCurlMulti&) = delete;
    zorvcCurlMulti& operator=(const zorvcCurlMulti&) = delete;

    // The easy handle's CURLOPT_PRIVATE must be its Transfer.
    void add(CURL* easy);
    void remove(CURL* easy);
    event_base* eventBase() const { return base; }

private:
    static int socketCallback(CURL* easy, curl_socket_t socket, int what, void* self, void* socketEvent);
    static int timerCallback(CURLM* multi, long timeoutMs, void* self);
    static void socketReady(int socket, short kind, void* self);
    static void timerFired(int, short, void* self);
    void reportFinished();

    event_base* base;
    CURLM* multi;
    event* timer;
};
