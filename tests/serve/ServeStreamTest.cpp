// kelvarn-serve's streams and snapshots against the filter: every viewer
// gets the bytes `kelvarn -s -l` writes for the same camera bytes, from its
// first part on; many viewers share one camera connection; cameras stay
// apart; a slow viewer loses frames without holding anyone up.

#include <gtest/gtest.h>

#include "ServeSupport.h"

namespace {

using namespace serve_test;

bool endsWithPicture(const StreamViewer& viewer, const Bytes& jpeg)
{
    const std::vector<std::string> parts = completeParts(viewer.body());
    return !parts.empty() && parts.back() == str(jpeg);
}

Reply status(const ServeProcess& server)
{
    return fetch(server.base() + "/status");
}

TEST(ServeStream, ViewersAndSnapshotsGetTheFilterBytes)
{
    const auto stream = makeStream(320, 240, 40, 11);
    FakeCamera camera(once(stream, 40));
    ServeProcess server({"--camera", "hall=" + camera.url()});
    const std::string url = server.base() + "/hall/stream";
    const std::string filter = filterBody(stream->bytes(), {"-s", "-l"});
    const std::string filterWithLength = filterBody(stream->bytes(), {"-s", "-l", "-L"});

    StreamViewer first(url);
    ASSERT_TRUE(waitFor([&] { return first.parts() >= 5; }));
    StreamViewer second(url);
    ASSERT_TRUE(waitFor([&] { return first.parts() >= 12; }));
    StreamViewer withLength(url + "?length=1");
    // HTTP/1.0 gets the body unframed, each part written to the socket as
    // it is handed out; the same bytes all the same.
    StreamViewer plain10(url, Http::V10);
    StreamViewer withLength10(url + "?length=1", Http::V10);

    // A snapshot is the frame current when it is asked for.
    const long long before = statusField(status(server).body, "hall", "frames_converted");
    const Reply snapshot = fetch(server.base() + "/hall/snapshot.jpg");
    const long long after = statusField(status(server).body, "hall", "frames_converted");
    ASSERT_EQ(snapshot.code, 200);
    ASSERT_GE(before, 1);
    bool current = false;
    for (long long i = before - 1; i <= after - 1; ++i)
        current = current || snapshot.body == str(stream->jpegs[static_cast<size_t>(i)]);
    EXPECT_TRUE(current) << "the snapshot is none of frames " << before - 1 << " to " << after - 1;
    EXPECT_TRUE(snapshot.has("Content-Type: image/jpeg"));
    EXPECT_TRUE(snapshot.has("Content-Length: " + std::to_string(snapshot.body.size()) + "\r\n"));
    EXPECT_TRUE(snapshot.has("Cache-Control: no-cache, no-store"));

    const Bytes& last = stream->jpegs.back();
    ASSERT_TRUE(waitFor([&] { return endsWithPicture(first, last) && endsWithPicture(second, last); }));
    const std::string boundaryLine = "\r\n--" + boundary + "\r\n";
    ASSERT_TRUE(waitFor([&] { return endsWithPicture(plain10, last); }));
    for (const StreamViewer* v : {&withLength, &withLength10})
        ASSERT_TRUE(waitFor([&] {
            const std::string b = v->body();
            const std::string tail = str(last) + boundaryLine;
            return b.size() > tail.size() && b.compare(b.size() - tail.size(), tail.size(), tail) == 0;
        })) << "a ?length=1 viewer never got the last picture";

    EXPECT_TRUE(isFilterRun(first.body(), filter));
    EXPECT_TRUE(isFilterRun(second.body(), filter));
    EXPECT_TRUE(isFilterRun(plain10.body(), filter));
    EXPECT_GE(completeParts(plain10.body()).size(), 2u);
    EXPECT_TRUE(isFilterRunFrom(withLength10.body(), filterWithLength, boundaryLine));
    EXPECT_EQ(plain10.headers().find("Transfer-Encoding"), std::string::npos);
    EXPECT_NE(first.headers().find("Transfer-Encoding: chunked"), std::string::npos);
    EXPECT_GE(completeParts(second.body()).size(), 2u);
    EXPECT_LT(completeParts(second.body()).size(), completeParts(first.body()).size());
    // With lengths, each chunk ends with the next part's boundary line.
    EXPECT_TRUE(isFilterRunFrom(withLength.body(), filterWithLength, boundaryLine));
    for (const StreamViewer* v : {&first, &second, &withLength, &plain10, &withLength10}) {
        EXPECT_NE(v->headers().find("Content-Type: multipart/x-mixed-replace;boundary=\"" + boundary + "\"\r\n"),
                  std::string::npos);
        EXPECT_NE(v->headers().find("Cache-Control: no-cache, no-store\r\n"), std::string::npos);
    }

    // The camera has stopped: its last picture stays current.
    const Reply held = fetch(server.base() + "/hall/snapshot.jpg");
    EXPECT_EQ(held.body, str(last));
    // And a viewer that comes now gets it at once.
    StreamViewer late(url);
    ASSERT_TRUE(waitFor([&] { return late.body().size() > last.size(); }));
    EXPECT_EQ(late.body(), partStart + str(last) + partStart);
    EXPECT_EQ(camera.connections(), 1);
}

TEST(ServeStream, FiftyViewersShareOneCameraConnection)
{
    const auto stream = makeStream(320, 240, 50, 12);
    FakeCamera camera(once(stream, 40));
    ServeProcess server({"--camera", "hall=" + camera.url()});
    const std::string filter = filterBody(stream->bytes(), {"-s", "-l"});
    std::vector<std::unique_ptr<StreamViewer>> viewers;
    // Half of them with HTTP/1.0, whose parts go to the socket as they are.
    for (int n = 0; n < 50; ++n)
        viewers.emplace_back(new StreamViewer(server.base() + "/hall/stream", n % 2 ? Http::V10 : Http::V11));
    ASSERT_TRUE(waitFor([&] { return statusField(status(server).body, "hall", "viewers") == 50; }));
    for (const auto& v : viewers)
        ASSERT_TRUE(waitFor([&] { return endsWithPicture(*v, stream->jpegs.back()); }));
    for (const auto& v : viewers)
        EXPECT_TRUE(isFilterRun(v->body(), filter));
    EXPECT_EQ(camera.connections(), 1);
    EXPECT_EQ(camera.openConnections(), 1);
    const std::string s = status(server).body;
    EXPECT_EQ(statusField(s, "hall", "frames_converted"), 50);
    EXPECT_EQ(statusField(s, "hall", "frames_received"), 50);
    long long bytes = 0;
    for (const auto& v : viewers)
        bytes += static_cast<long long>(v->body().size());
    EXPECT_EQ(statusField(s, "hall", "bytes_sent"), bytes);
    for (const auto& v : viewers)
        v->requestStop();
    viewers.clear();
    EXPECT_TRUE(waitFor([&] { return statusField(status(server).body, "hall", "viewers") == 0; }));
}

// Two cameras of different picture sizes converted in one process, their
// frames interleaved in time: each camera's viewers get exactly what a
// filter of their own makes.
TEST(ServeStream, TwoCamerasAtOnceStayApart)
{
    const auto small = makeStream(320, 240, 40, 13);
    const auto large = makeStream(640, 480, 40, 14);
    // Both cameras start once all viewers are there, and then send at once.
    auto gate = std::make_shared<std::atomic<bool>>(false);
    auto gated = [gate](std::shared_ptr<CameraStream> stream, int gapMs) {
        return [gate, stream, gapMs](int) {
            CameraScript s;
            s.stream = stream;
            s.frameGapMs = gapMs;
            s.gate = gate;
            return s;
        };
    };
    FakeCamera smallCamera(gated(small, 25));
    FakeCamera largeCamera(gated(large, 30));
    ServeProcess server({"--camera", "small=" + smallCamera.url(), "--camera", "large=" + largeCamera.url()});
    StreamViewer s1(server.base() + "/small/stream"), s2(server.base() + "/small/stream");
    StreamViewer l1(server.base() + "/large/stream"), l2(server.base() + "/large/stream");
    ASSERT_TRUE(waitFor([&] { return fetch(server.base() + "/status").body.find("{\"viewers\": 4, ") == 0; }));
    *gate = true;
    for (StreamViewer* v : {&s1, &s2})
        ASSERT_TRUE(waitFor([&] { return endsWithPicture(*v, small->jpegs.back()); }));
    for (StreamViewer* v : {&l1, &l2})
        ASSERT_TRUE(waitFor([&] { return endsWithPicture(*v, large->jpegs.back()); }));
    const std::string smallFilter = filterBody(small->bytes(), {"-s", "-l"});
    const std::string largeFilter = filterBody(large->bytes(), {"-s", "-l"});
    // Every frame of each camera, from the first, exactly as its own filter run.
    for (StreamViewer* v : {&s1, &s2})
        EXPECT_EQ(wholePartsPrefix(v->body()), wholePartsPrefix(smallFilter));
    for (StreamViewer* v : {&l1, &l2})
        EXPECT_EQ(wholePartsPrefix(v->body()), wholePartsPrefix(largeFilter));
    EXPECT_EQ(fetch(server.base() + "/small/snapshot.jpg").body, str(small->jpegs.back()));
    EXPECT_EQ(fetch(server.base() + "/large/snapshot.jpg").body, str(large->jpegs.back()));
}

// A viewer that reads nothing while the camera sends: the fast viewers
// still get every frame, the slow one's share of the server stays within
// the chunk being sent and one frame waiting (and its kernel send queue
// within about two frames), and what it reads at last
// are whole, current pictures, frames skipped between them.
TEST(ServeStream, SlowViewerLosesFramesAndHoldsNoQueue)
{
    const auto stream = makeLargeFrameStream(640, 480, 60, 15);
    size_t largest = 0;
    for (const Bytes& j : stream->jpegs)
        largest = std::max(largest, j.size());

    auto gate = std::make_shared<std::atomic<bool>>(false);
    FakeCamera camera([stream, gate](int) {
        CameraScript s;
        s.stream = stream;
        s.frameGapMs = 30;
        s.gate = gate;
        return s;
    });
    ServeProcess server({"--camera", "hall=" + camera.url()});
    RawClient slow(server.port(), 4096);
    slow.sendText("GET /hall/stream HTTP/1.0\r\n\r\n");
    std::vector<std::unique_ptr<StreamViewer>> fast;
    for (int n = 0; n < 3; ++n)
        fast.emplace_back(new StreamViewer(server.base() + "/hall/stream"));
    ASSERT_TRUE(waitFor([&] { return statusField(status(server).body, "hall", "viewers") == 4; }));
    *gate = true;

    long long largestQueue = 0;
    ASSERT_TRUE(waitFor([&] {
        const std::string s = status(server).body;
        largestQueue = std::max(largestQueue, statusField(s, "hall", "largest_viewer_queue_bytes"));
        return statusField(s, "hall", "frames_converted") == 60;
    }));
    const std::string filter = filterBody(stream->bytes(), {"-s", "-l"});
    for (const auto& v : fast) {
        ASSERT_TRUE(waitFor([&] { return endsWithPicture(*v, stream->jpegs.back()); }));
        EXPECT_EQ(wholePartsPrefix(v->body()), wholePartsPrefix(filter)) << "a fast viewer missed frames";
    }
    const std::string s = status(server).body;
    largestQueue = std::max(largestQueue, statusField(s, "hall", "largest_viewer_queue_bytes"));
    EXPECT_GT(statusField(s, "hall", "frames_skipped"), 0);
    EXPECT_GT(largestQueue, 0);
    EXPECT_LE(largestQueue, static_cast<long long>(2 * (largest + 256)));
    // Nor does the kernel hold a backlog of old frames for it: its send
    // queue stays within about two frames (left to grow, it took megabytes).
    const long long kernelQueue = kernelSendQueue(server.port(), slow.localPort());
    EXPECT_GE(kernelQueue, 0) << "no such connection in /proc/net/tcp";
    EXPECT_LE(kernelQueue, static_cast<long long>(3 * (largest + 256)));

    // What the slow viewer gets when it reads at last: whole pictures in
    // the camera's order, frames left out, the last picture at the end.
    ASSERT_TRUE(waitFor([&] {
        slow.readFor(200);
        const size_t at = slow.received.find("\r\n\r\n");
        return at != std::string::npos &&
               completeParts(slow.received.substr(at + 4)).size() > 0 &&
               completeParts(slow.received.substr(at + 4)).back() == str(stream->jpegs.back());
    }));
    const std::vector<std::string> got = completeParts(slow.received.substr(slow.received.find("\r\n\r\n") + 4));
    std::vector<size_t> indices;
    for (const std::string& part : got) {
        size_t i = 0;
        while (i < stream->jpegs.size() && str(stream->jpegs[i]) != part)
            ++i;
        ASSERT_LT(i, stream->jpegs.size()) << "a part that is no frame of the camera";
        indices.push_back(i);
    }
    EXPECT_TRUE(std::is_sorted(indices.begin(), indices.end()));
    EXPECT_EQ(std::adjacent_find(indices.begin(), indices.end()), indices.end()) << "a frame sent twice";
    EXPECT_LT(got.size(), stream->jpegs.size());
}

}  // namespace
