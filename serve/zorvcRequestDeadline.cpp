// Watching connections until their request has arrived, and ending the slow ones.
#include "serve/zorvcRequestDeadline.h"

#include <sys/socket.h>

#include <event2/bufferevent.h>
#include <event2/event.h>
#include <event2/http.h>

namespace {
// Accepted connections are entered in a list with their start time and leave it when their request
// arrives or when a sweep, run twice a second, finds that libevent has dropped its callbacks. A
// sweep shuts down the socket of an entry that has waited too long but leaves the closing to
// libevent. Each entry owns one reference on its bufferevent, given back wherever the entry is
// removed.
const struct timeval sweepInterval = {0, 500000};
}

zorvcRequestDeadline::zorvcRequestDeadline(event_base* base, evhttp* http, int seconds)
    : seconds(seconds), timer(event_new(base, -1, EV_PERSIST, &zorvcRequestDeadline::sweep, this))
{
    evhttp_set_bevcb(http, &zorvcRequestDeadline::newConnection, this);
    event_add(timer, &sweepInterval);
}

zorvcRequestDeadline::~zorvcRequestDeadline()
{
    event_free(timer);
    for (const Watch& watch : watches)
        bufferevent_decref(watch.events);
}

std::time_t zorvcRequestDeadline::now()
{
    // The monotonic clock keeps waits right when the wall clock is set.
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec;
}

// Called by libevent for every accepted connection, before it sets the
// descriptor on the bufferevent returned.
bufferevent* zorvcRequestDeadline::newConnection(event_base* base, void* self)
{
    zorvcRequestDeadline* deadline = static_cast<zorvcRequestDeadline*>(self);
    bufferevent* events = bufferevent_socket_new(base, -1, BEV_OPT_CLOSE_ON_FREE);
    if (events == nullptr)
        return nullptr;
    bufferevent_incref(events);
    deadline->watches.push_back({events, now(), false});
    return events;
}

void zorvcRequestDeadline::requestArrived(evhttp_request* request)
{
    evhttp_connection* connection = evhttp_request_get_connection(request);
    bufferevent* events = connection != nullptr ? evhttp_connection_get_bufferevent(connection) : nullptr;
    for (size_t n = 0; n < watches.size(); ++n) {
        if (watches[n].events == events) {
            bufferevent_decref(events);
            // The order of entries does not matter, so the last one fills the gap.
            watches[n] = watches.back();
            watches.pop_back();
            return;
        }
    }
}

void zorvcRequestDeadline::sweep(int, short, void* self)
{
    zorvcRequestDeadline* deadline = static_cast<zorvcRequestDeadline*>(self);
    const std::time_t t = now();
    std::vector<Watch>& watches = deadline->watches;
    for (size_t n = 0; n < watches.size();) {
        Watch& watch = watches[n];
        bufferevent_event_cb eventCallback = nullptr;
        bufferevent_getcb(watch.events, nullptr, nullptr, &eventCallback, nullptr);
        if (eventCallback == nullptr) {
            // libevent has freed its side: the last reference is ours.
            bufferevent_decref(watch.events);
            // n is not advanced here, because the entry moved into this slot has not been looked
            // at yet.
            watch = watches.back();
            watches.pop_back();
            continue;
        }
        // Times are whole seconds: with a limit of 10, a connection noted at 100 is shut down by
        // the first sweep that reads 110. The shut flag keeps later sweeps from doing it again
        // while the entry waits for libevent to let go.
        if (!watch.shut && t - watch.since >= deadline->seconds) {
            const evutil_socket_t fd = bufferevent_getfd(watch.events);
            if (fd >= 0)
                shutdown(fd, SHUT_RDWR);
            watch.shut = true;
        }
        ++n;
    }
}
