// Cameras that fail in every way a camera can, against kelvarn-serve:
// viewers stay connected, the picture goes on when the camera is back, a
// broken stream ends only its own camera's session, and no credential
// leaks.

#include <gtest/gtest.h>

#include "ServeSupport.h"

namespace {

using namespace serve_test;

long long viewersOf(const ServeProcess& server, const std::string& camera)
{
    return statusField(fetch(server.base() + "/status").body, camera, "viewers");
}

std::vector<std::string> asStrings(const std::vector<Bytes>& jpegs, size_t from = 0, size_t to = SIZE_MAX)
{
    std::vector<std::string> out;
    for (size_t i = from; i < jpegs.size() && i < to; ++i)
        out.push_back(str(jpegs[i]));
    return out;
}

// The viewer's parts are the first session's frames from some frame up to
// frame `cut`, then the second session's frames from its first on.
::testing::AssertionResult picturesGoOn(const std::vector<std::string>& parts, const CameraStream& stream, size_t cut)
{
    const std::vector<std::string> all = asStrings(stream.jpegs);
    size_t first = 0;
    while (first <= cut && (parts.empty() || all[first] != parts[0]))
        ++first;
    if (first > cut)
        return ::testing::AssertionFailure() << "the first part is no frame up to " << cut;
    std::vector<std::string> expected(all.begin() + static_cast<std::ptrdiff_t>(first),
                                      all.begin() + static_cast<std::ptrdiff_t>(cut + 1));
    expected.insert(expected.end(), all.begin(), all.end());
    if (parts.size() < expected.size())
        return ::testing::AssertionFailure() << parts.size() << " parts, expected " << expected.size();
    for (size_t i = 0; i < expected.size(); ++i)
        if (parts[i] != expected[i])
            return ::testing::AssertionFailure() << "part " << i << " differs";
    return ::testing::AssertionSuccess();
}

TEST(ServeFailure, CameraDroppedAndBackViewersStayAndThePictureGoesOn)
{
    const auto stream = makeStream(320, 240, 30, 21);
    constexpr size_t cut = 14;
    auto gate = std::make_shared<std::atomic<bool>>(false);
    FakeCamera camera([stream, gate](int n) {
        CameraScript s;
        s.stream = stream;
        s.frameGapMs = 25;
        if (n == 0) {
            s.toByte = stream->frameEnd(cut);
            s.holdAfter = false;
            s.gate = gate;
        }
        return s;
    });
    ServeProcess server({"--camera", "hall=" + camera.url()});
    StreamViewer viewer(server.base() + "/hall/stream");
    ASSERT_TRUE(waitFor([&] { return viewersOf(server, "hall") == 1; }));
    *gate = true;
    ASSERT_TRUE(waitFor([&] {
        const auto parts = completeParts(viewer.body());
        return camera.connections() >= 2 && !parts.empty() && parts.back() == str(stream->jpegs.back());
    }));
    EXPECT_FALSE(viewer.ended());
    EXPECT_TRUE(picturesGoOn(completeParts(viewer.body()), *stream, cut));
    EXPECT_EQ(camera.connections(), 2);
    const std::string log = server.log();
    const std::string closed = "warn: camera hall: backing off: the camera closed the connection";
    ASSERT_NE(log.find(closed), std::string::npos) << log;
    EXPECT_EQ(log.find(closed, log.find(closed) + 1), std::string::npos) << "logged twice";
    EXPECT_EQ(statusText(fetch(server.base() + "/status").body, "hall", "state"), "streaming");
}

TEST(ServeFailure, HttpErrorsAndAnUnreachableCameraAreRetried)
{
    const auto stream = makeStream(320, 240, 12, 22);
    auto gate = std::make_shared<std::atomic<bool>>(false);
    FakeCamera camera([stream, gate](int n) {
        CameraScript s;
        s.stream = stream;
        s.frameGapMs = 20;
        s.gate = gate;
        if (n == 0)
            s.status = 404;
        if (n == 1)
            s.status = 500;
        return s;
    });
    const int dead = deadPort();
    ServeProcess server({"--camera", "hall=" + camera.url(), "--camera",
                         "gone=http://127.0.0.1:" + std::to_string(dead) + "/x", "--connect-timeout", "2"});
    StreamViewer viewer(server.base() + "/hall/stream");
    ASSERT_TRUE(waitFor([&] { return viewersOf(server, "hall") == 1; }));
    *gate = true;
    ASSERT_TRUE(waitFor([&] { return viewer.parts() >= stream->frames(); }));
    EXPECT_EQ(completeParts(viewer.body()), asStrings(stream->jpegs));
    EXPECT_EQ(camera.connections(), 3);
    const std::string log = server.log();
    EXPECT_NE(log.find("warn: camera hall: backing off: The requested URL returned error: 404"), std::string::npos)
        << log;
    EXPECT_NE(log.find("warn: camera hall: backing off: The requested URL returned error: 500"), std::string::npos)
        << log;
    EXPECT_NE(log.find("info: camera hall: streaming"), std::string::npos) << log;

    const std::string status = fetch(server.base() + "/status").body;
    EXPECT_EQ(statusText(status, "gone", "state"), "backing off");
    EXPECT_NE(statusText(status, "gone", "last_error").find("onnect"), std::string::npos) << status;
    EXPECT_EQ(statusText(status, "hall", "state"), "streaming");
    // Before its first picture, the unreachable camera has no snapshot.
    const Reply none = fetch(server.base() + "/gone/snapshot.jpg");
    EXPECT_EQ(none.code, 503);
    EXPECT_TRUE(none.has("Retry-After: 1"));
    // Retries of one outage are logged once, not each time (by now it has
    // been tried at least twice, as hall's three connections show).
    size_t outageLines = 0;
    for (size_t at = log.find("camera gone: backing off"); at != std::string::npos;
         at = log.find("camera gone: backing off", at + 1))
        ++outageLines;
    EXPECT_EQ(outageLines, 1u) << log;
}

TEST(ServeFailure, StalledCameraIsReconnected)
{
    const auto stream = makeStream(320, 240, 12, 23);
    constexpr size_t cut = 4;
    auto gate = std::make_shared<std::atomic<bool>>(false);
    FakeCamera camera([stream, gate](int n) {
        CameraScript s;
        s.stream = stream;
        s.frameGapMs = 20;
        if (n == 0) {
            s.toByte = stream->frameEnd(cut);  // then silence, connection open
            s.gate = gate;
        }
        return s;
    });
    ServeProcess server({"--camera", "hall=" + camera.url(), "--stall-timeout", "2"});
    StreamViewer viewer(server.base() + "/hall/stream");
    ASSERT_TRUE(waitFor([&] { return viewersOf(server, "hall") == 1; }));
    *gate = true;
    ASSERT_TRUE(waitFor([&] { return camera.connections() >= 2; }));
    ASSERT_TRUE(waitFor([&] { return viewer.parts() >= cut + 1 + stream->frames(); }));
    EXPECT_TRUE(picturesGoOn(completeParts(viewer.body()), *stream, cut));
    EXPECT_NE(server.log().find("warn: camera hall: backing off: no data for 2 s"), std::string::npos)
        << server.log();
    EXPECT_FALSE(viewer.ended());
}

// The damage comes right after a frame's EOI: SOI, then a table where
// APP0 must be.
Bytes noGoodState()
{
    return {0xFF, 0xD8, 0xFF, 0xDB, 0x00, 0x43, 0x00, 0x01, 0x02, 0x03};
}

TEST(ServeFailure, MalformedStreamEndsOnlyThatCamerasSession)
{
    const auto good = makeStream(320, 240, 40, 24);
    const auto bad = makeStream(160, 128, 20, 25);
    constexpr size_t cut = 5;
    FakeCamera goodCamera([good](int) {
        CameraScript s;
        s.stream = good;
        s.frameGapMs = 30;
        return s;
    });
    auto gate = std::make_shared<std::atomic<bool>>(false);
    FakeCamera badCamera([bad, gate](int n) {
        CameraScript s;
        s.stream = bad;
        s.frameGapMs = 20;
        if (n == 0) {
            s.toByte = bad->frameEnd(cut);
            s.trailer = noGoodState();
            s.gate = gate;
        }
        return s;
    });
    ServeProcess server({"--camera", "good=" + goodCamera.url(), "--camera", "bad=" + badCamera.url()});
    StreamViewer goodViewer(server.base() + "/good/stream");
    StreamViewer badViewer(server.base() + "/bad/stream");
    ASSERT_TRUE(waitFor([&] { return viewersOf(server, "bad") == 1; }));
    *gate = true;
    ASSERT_TRUE(waitFor([&] {
        const auto parts = completeParts(goodViewer.body());
        return !parts.empty() && parts.back() == str(good->jpegs.back());
    }));
    // The good camera's viewer saw one unbroken filter run.
    EXPECT_TRUE(isFilterRun(goodViewer.body(), filterBody(good->bytes(), {"-s", "-l"})));
    EXPECT_EQ(goodCamera.connections(), 1);
    // The bad camera's session ended with the filter's line and started again.
    ASSERT_TRUE(waitFor([&] { return badViewer.parts() >= cut + 1 + bad->frames(); }));
    EXPECT_TRUE(picturesGoOn(completeParts(badViewer.body()), *bad, cut));
    EXPECT_EQ(badCamera.connections(), 2);
    const std::string log = server.log();
    EXPECT_NE(log.find("error: camera bad: zorvc: !!! Zovik decoder failure (no_good_state) !!!\n"), std::string::npos)
        << log;
    EXPECT_EQ(log.find("camera good: backing off"), std::string::npos) << log;
    EXPECT_FALSE(goodViewer.ended());
    EXPECT_FALSE(badViewer.ended());
    EXPECT_FALSE(server.exited());
}

// A camera set to send Motion JPEG instead of its Zovik stream.
TEST(ServeFailure, MotionJpegFromTheCameraIsNamed)
{
    const auto stream = makeStream(160, 128, 3, 27);
    Bytes plain;
    for (const Bytes& j : stream->jpegs)
        plain.insert(plain.end(), j.begin(), j.end());
    FakeCamera camera([plain](int) {
        CameraScript s;
        s.trailer = plain;
        s.holdAfter = true;
        return s;
    });
    ServeProcess server({"--camera", "hall=" + camera.url()});
    // Three sessions that all fail alike: said once, at error level.
    ASSERT_TRUE(waitFor([&] { return camera.connections() >= 3; }));
    const std::string log = server.log();
    const std::string line = "error: camera hall: zorvc: !!! Zovik decoder failure (no_good_state) !!!\n";
    ASSERT_NE(log.find(line), std::string::npos) << log;
    EXPECT_EQ(log.find(line, log.find(line) + 1), std::string::npos) << log;
    const std::string hint = "error: camera hall: the camera sends JPEG or Motion JPEG, not a Zovik camera stream\n";
    ASSERT_NE(log.find(hint), std::string::npos) << log;
    EXPECT_EQ(log.find(hint, log.find(hint) + 1), std::string::npos) << log;
    EXPECT_EQ(fetch(server.base() + "/hall/snapshot.jpg").code, 503);
}

TEST(ServeFailure, CredentialsReachOnlyTheCamera)
{
    const std::string password = "s3cretPW";
    const std::string basic = "Basic dmlld2VyOnMzY3JldFBX";  // viewer:s3cretPW
    const auto stream = makeStream(320, 240, 10, 26);
    auto gate = std::make_shared<std::atomic<bool>>(false);
    FakeCamera camera(
        [stream, gate](int n) {
            CameraScript s;
            s.stream = stream;
            s.frameGapMs = 20;
            s.gate = gate;
            if (n == 0)
                s.status = 500;
            return s;
        },
        basic);
    const std::string url = "http://viewer:" + password + "@127.0.0.1:" + std::to_string(camera.port()) + "/s?x=1";
    CamerasFile file("hall " + url + "\n", 0600);
    ServeProcess server({"--cameras", file.path, "--log-level", "debug"});
    // While the camera answers 500: error pages of every kind.
    std::string pages;
    ASSERT_TRUE(waitFor([&] { return camera.connections() >= 1; }));
    for (const char* path : {"/hall/snapshot.jpg", "/nothing", "/hall/nothing", "/status"})
        pages += fetch(server.base() + std::string(path)).body;
    pages += fetch(server.base() + "/hall/stream", "POST").body;
    StreamViewer viewer(server.base() + "/hall/stream");
    ASSERT_TRUE(waitFor([&] { return viewersOf(server, "hall") == 1; }));
    *gate = true;
    ASSERT_TRUE(waitFor([&] { return viewer.parts() >= stream->frames(); }));
    EXPECT_EQ(completeParts(viewer.body()), asStrings(stream->jpegs));
    const std::string status = fetch(server.base() + "/status").body;
    EXPECT_EQ(status.find("viewer:"), std::string::npos) << status;
    const std::string cmdline = kelvarn_robust::readFile("/proc/" + std::to_string(server.processId()) + "/cmdline");
    ASSERT_FALSE(cmdline.empty());
    const std::string log = server.log();
    EXPECT_NE(log.find("viewer:***@127.0.0.1"), std::string::npos) << log;
    EXPECT_NE(log.find("returned error: 500"), std::string::npos) << log;
    for (const std::string& secret : std::vector<std::string>{password, basic.substr(6)}) {
        EXPECT_EQ(log.find(secret), std::string::npos) << "in the log";
        EXPECT_EQ(status.find(secret), std::string::npos) << "in /status";
        EXPECT_EQ(pages.find(secret), std::string::npos) << "in an error page";
        EXPECT_EQ(viewer.body().find(secret), std::string::npos) << "in the stream";
        EXPECT_EQ(cmdline.find(secret), std::string::npos) << "in the process list";
        EXPECT_EQ(server.out().find(secret), std::string::npos) << "on standard output";
    }
    // The camera got them, through curl, as the credentials of the request.
    bool authorized = false;
    for (const std::string& request : camera.requests())
        authorized = authorized || request.find("Authorization: " + basic + "\r\n") != std::string::npos;
    EXPECT_TRUE(authorized);
    for (const std::string& request : camera.requests())
        EXPECT_EQ(request.find("GET /s?x=1 HTTP/1."), 0u) << request;
}

}  // namespace
