#pragma once

// Many viewers of one server-push stream on one libevent loop, for the
// serve benchmark: each reads the multipart/x-mixed-replace body, cuts it
// at the boundary and logs, per part, the CLOCK_MONOTONIC time at which the
// read that brought the JPEG's last byte returned, with the JPEG's
// fingerprint (zorvcPartHash.h) and size. Some viewers may be slow (they read
// at a fixed byte rate); probes are new viewers that come during the run,
// take their first part and leave, for the time to the first picture.
//
// Log lines (times in nanoseconds):
//   open VIEWER TIME                   connecting (the request's start)
//   part VIEWER TIME HASH SIZE         a whole part
//   end VIEWER TIME WHY                the stream ended (closed, status N, error)
//   probe VIEWER REQUEST_TIME FIRST_PART_TIME

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

struct event;
struct event_base;

class zorvcViewerCrowd {
public:
    struct Options {
        int port = 0;               // on 127.0.0.1
        std::string path;           // the stream's path and query
        int viewers = 1;
        int slow = 0;               // of the viewers, this many read slowly
        int slowRate = 1024;        // bytes per second a slow viewer reads
        double rampSeconds = 1;     // the viewers connect evenly over this time
        int probes = 0;
        double probeAfter = 0;      // seconds from the start to the first probe
        double probeInterval = 0.5;
        double seconds = 10;        // then every viewer leaves and run() returns
        int firstId = 0;            // the log numbers viewers from firstId + 1 on
        bool spin = false;          // poll the sockets without ever sleeping
    };

    zorvcViewerCrowd(event_base* base, Options options, std::FILE* log);
    ~zorvcViewerCrowd();
    zorvcViewerCrowd(const zorvcViewerCrowd&) = delete;
    zorvcViewerCrowd& operator=(const zorvcViewerCrowd&) = delete;

    void run();

private:
    struct Viewer;

    static void onRamp(int, short, void* self);
    static void onProbe(int, short, void* self);
    static void onEnd(int, short, void* self);
    static void onSocket(int, short what, void* viewer);
    static void onRefill(int, short, void* viewer);

    void openViewer(bool slow, bool probe);
    void connected(Viewer& v);
    void readSome(Viewer& v);
    void cut(Viewer& v, const char* data, std::size_t length, std::size_t carried, std::int64_t now);
    void partDone(Viewer& v, std::int64_t arrived);
    void finish(Viewer& v, const char* why);

    event_base* base_;
    Options options_;
    std::FILE* log_;
    std::string request_;
    event* ramp_ = nullptr;
    event* probe_ = nullptr;
    event* end_ = nullptr;
    bool ended_ = false;
    int opened_ = 0;
    int rampTicks_ = 0;
    int probesOpened_ = 0;
    std::vector<std::unique_ptr<Viewer>> viewers_;
    std::vector<char> scratch_;  // one read at a time, behind the bytes a viewer carried over
};
