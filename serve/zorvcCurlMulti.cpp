// The curl multi handle's sockets and timer as libevent events.
#include "serve/zorvcCurlMulti.h"

#include <event2/event.h>

// Joins libcurl's socket interface to the event loop in both directions. libcurl announces the
// sockets and the timeout it wants through socketCallback() and timerCallback(), which keep
// matching events; when one fires, socketReady() or timerFired() lets libcurl work, and
// reportFinished() then hands ended transfers to their owners. Owners must remove their handles
// before this object goes.
zorvcCurlMulti::zorvcCurlMulti(event_base* base) : base(base), multi(curl_multi_init())
{
    timer = evtimer_new(base, &zorvcCurlMulti::timerFired, this);
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &zorvcCurlMulti::socketCallback);
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &zorvcCurlMulti::timerCallback);
    curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
}

zorvcCurlMulti::~zorvcCurlMulti()
{
    // Every transfer has been removed by its owner by now.
    curl_multi_cleanup(multi);
    event_free(timer);
}

void zorvcCurlMulti::add(CURL* easy)
{
    curl_multi_add_handle(multi, easy);
}

void zorvcCurlMulti::remove(CURL* easy)
{
    curl_multi_remove_handle(multi, easy);
}

int zorvcCurlMulti::socketCallback(CURL*, curl_socket_t socket, int what, void* self, void* socketEvent)
{
    zorvcCurlMulti* driver = static_cast<zorvcCurlMulti*>(self);
    event* watch = static_cast<event*>(socketEvent);
    if (what == CURL_POLL_REMOVE) {
        if (watch != nullptr)
            event_free(watch);
        curl_multi_assign(driver->multi, socket, nullptr);
        return 0;
    }
    // EV_PERSIST keeps the watch active after it fires, until libcurl asks for another kind or for
    // none.
    const short kind = static_cast<short>(((what & CURL_POLL_IN) ? EV_READ : 0) |
                                          ((what & CURL_POLL_OUT) ? EV_WRITE : 0) | EV_PERSIST);
    // libcurl keeps the event pointer for each socket through curl_multi_assign; null means the
    // socket is new.
    if (watch == nullptr) {
        watch = event_new(driver->base, socket, kind, &zorvcCurlMulti::socketReady, driver);
        curl_multi_assign(driver->multi, socket, watch);
    } else {
        // An event must not be pending while it is assigned anew.
        event_del(watch);
        event_assign(watch, driver->base, socket, kind, &zorvcCurlMulti::socketReady, driver);
    }
    event_add(watch, nullptr);
    return 0;
}

int zorvcCurlMulti::timerCallback(CURLM*, long timeoutMs, void* self)
{
    zorvcCurlMulti* driver = static_cast<zorvcCurlMulti*>(self);
    // A timeout of -1 is libcurl's request for no timer.
    if (timeoutMs < 0) {
        evtimer_del(driver->timer);
        return 0;
    }
    // 1500 ms becomes 1 s and 500000 us. Zero goes through the loop too, since libcurl must not be
    // re-entered from its own callback.
    const struct timeval delay = {timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    evtimer_add(driver->timer, &delay);
    return 0;
}

void zorvcCurlMulti::socketReady(int socket, short kind, void* self)
{
    zorvcCurlMulti* driver = static_cast<zorvcCurlMulti*>(self);
    const int action = ((kind & EV_READ) ? CURL_CSELECT_IN : 0) | ((kind & EV_WRITE) ? CURL_CSELECT_OUT : 0);
    int running = 0;
    curl_multi_socket_action(driver->multi, socket, action, &running);
    driver->reportFinished();
}

void zorvcCurlMulti::timerFired(int, short, void* self)
{
    zorvcCurlMulti* driver = static_cast<zorvcCurlMulti*>(self);
    int running = 0;
    curl_multi_socket_action(driver->multi, CURL_SOCKET_TIMEOUT, 0, &running);
    driver->reportFinished();
}

void zorvcCurlMulti::reportFinished()
{
    CURLMsg* message;
    int left = 0;
    while ((message = curl_multi_info_read(multi, &left)) != nullptr) {
        if (message->msg != CURLMSG_DONE)
            continue;
        void* owner = nullptr;
        curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &owner);
        // Copied before the owner is told, because transferDone() removes the handle and the
        // message is invalid from then on.
        const CURLcode result = message->data.result;
        if (owner != nullptr)
            static_cast<Transfer*>(owner)->transferDone(result);
    }
}
