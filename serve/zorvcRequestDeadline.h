// A deadline for the whole of a request, however slowly its bytes come.
#pragma once

#include <ctime>
#include <vector>

struct bufferevent;
struct event;
struct event_base;
struct evhttp;
struct evhttp_request;

// libevent's own timeout is per read: a client that sends a header byte
// every few seconds would hold its connection for as long as it likes. So
// every connection is watched from its first moment until its request
// reaches the router; one that has not got there within the deadline is
// shut down, and libevent then closes it as a connection the client ended.
//
// The watch holds a reference on the connection's bufferevent, so the
// object (and its descriptor) stays valid however libevent ends the
// connection meanwhile; a connection libevent has let go of has no event
// callback any more, and the watch then lets go too.
class zorvcRequestDeadline {
public:
    zorvcRequestDeadline(event_base* base, evhttp* http, int seconds);
    ~zorvcRequestDeadline();
    zorvcRequestDeadline(const zorvcRequestDeadline&) = delete;
    zorvcRequestDeadline& operator=(const zorvcRequestDeadline&) = delete;

    // The request reached the router: its connection is no longer watched.
    void requestArrived(evhttp_request* request);

private:
    struct Watch {
        bufferevent* events;
        std::time_t since;  // monotonic seconds
        bool shut;
    };

    static bufferevent* newConnection(event_base* base, void* self);
    static void sweep(int, short, void* self);
    static std::time_t now();

    int seconds;
    std::vector<Watch> watches;
    event* timer;
};
