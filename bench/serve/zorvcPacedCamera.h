#pragma once

// A fake Zovik camera on a libevent loop, for the serve benchmark: every
// connection that asks with GET gets a 200 and then the frames of the loop,
// the first at once and then one every 1/fps seconds on the connection's
// own schedule (absolute, so it does not drift), frame 0 again after the
// last. The moment each frame's last byte has been handed to the kernel is
// logged on CLOCK_MONOTONIC, the clock the viewer client logs on too.
//
// Log lines (times in nanoseconds):
//   request CONN TIME        a GET arrived
//   sent CONN SEQ TIME       frame SEQ (loop frame SEQ mod N) is out whole
//   gone CONN TIME           the client closed or the connection failed

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

struct event;
struct event_base;

class zorvcPacedCamera {
public:
    zorvcPacedCamera(event_base* base, std::vector<std::string> frames, double fps, std::FILE* log);
    ~zorvcPacedCamera();
    zorvcPacedCamera(const zorvcPacedCamera&) = delete;
    zorvcPacedCamera& operator=(const zorvcPacedCamera&) = delete;

    // Listens on 127.0.0.1, on a port the system chooses; returns it.
    int listen();

private:
    struct Connection;

    static void onAccept(int fd, short, void* self);
    static void onReadable(int fd, short, void* connection);
    static void onWritable(int fd, short, void* connection);
    static void onTick(int fd, short, void* connection);

    void accept();
    void readRequest(Connection& c);
    void queueFrame(Connection& c);
    void flush(Connection& c);
    void scheduleNext(Connection& c);
    void close(Connection& c);

    event_base* base_;
    std::vector<std::string> frames_;
    std::int64_t periodNs_;
    std::FILE* log_;
    int listenFd_ = -1;
    event* acceptEvent_ = nullptr;
    int nextNumber_ = 1;
    std::vector<std::unique_ptr<Connection>> connections_;
};
