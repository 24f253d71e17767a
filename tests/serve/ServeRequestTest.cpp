// kelvarn-serve's HTTP side: methods, paths, limits and hostile clients,
// the page and /status, and the program's command line and exit statuses.

#include <gtest/gtest.h>

#include "ServeSupport.h"

namespace {

using namespace serve_test;

// One server for the request cases, on a camera that sent its stream.
class ServeRequests : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        stream = makeStream(160, 128, 6, 31);
        camera = new FakeCamera(once(stream, 10));
        server = new ServeProcess({"--camera", "hall=" + camera->url(), "--camera",
                                   "yard=http://127.0.0.1:" + std::to_string(deadPort()) + "/"});
        waitFor([] { return statusField(fetch(server->base() + "/status").body, "hall", "frames_converted") == 6; });
    }
    static void TearDownTestSuite()
    {
        delete server;
        delete camera;
        stream.reset();
    }
    static std::string base() { return server->base(); }

    static std::shared_ptr<CameraStream> stream;
    static FakeCamera* camera;
    static ServeProcess* server;
};

std::shared_ptr<CameraStream> ServeRequests::stream;
FakeCamera* ServeRequests::camera = nullptr;
ServeProcess* ServeRequests::server = nullptr;

TEST_F(ServeRequests, MethodsAndPaths)
{
    struct Case {
        const char* method;
        const char* path;
        long code;
    };
    const Case cases[] = {
        {"GET", "/nothing", 404},           {"GET", "/hall", 404},
        {"GET", "/hall/", 404},             {"GET", "/hall/other", 404},
        {"GET", "/hall/stream/x", 404},     {"GET", "/HALL/snapshot.jpg", 404},
        {"GET", "/garden/stream", 404},     {"GET", "/status/", 404},
        {"POST", "/nothing", 404},          {"GET", "/hall/snapshot.jpg", 200},
        {"GET", "/yard/snapshot.jpg", 503}, {"GET", "/status", 200},
        {"GET", "/", 200},                  {"HEAD", "/", 200},
        {"HEAD", "/status", 200},           {"HEAD", "/hall/stream", 200},
        {"POST", "/status", 405},           {"PUT", "/hall/snapshot.jpg", 405},
        {"DELETE", "/hall/stream", 405},    {"OPTIONS", "/", 405},
        {"PATCH", "/status", 405},          {"POST", "/hall/stream", 405},
    };
    for (const Case& c : cases) {
        const Reply r = fetch(base() + c.path, c.method);
        EXPECT_EQ(r.code, c.code) << c.method << " " << c.path;
        if (c.code == 405) {
            EXPECT_TRUE(r.has("Allow: GET, HEAD\r\n")) << c.method << " " << c.path;
        }
        if (std::string(c.method) == "HEAD") {
            EXPECT_TRUE(r.body.empty()) << c.path;
        }
    }
    const Reply head = fetch(base() + "/hall/snapshot.jpg", "HEAD");
    EXPECT_EQ(head.code, 200);
    EXPECT_TRUE(head.body.empty());
    EXPECT_TRUE(head.has("Content-Length: " + std::to_string(stream->jpegs.back().size()) + "\r\n")) << head.headers;
    EXPECT_EQ(fetch(base() + "/hall/snapshot.jpg").body, str(stream->jpegs.back()));
    const Reply streamHead = fetch(base() + "/hall/stream", "HEAD");
    EXPECT_TRUE(streamHead.has("Content-Type: multipart/x-mixed-replace;boundary=\"" + boundary + "\"\r\n"));
    const Reply unavailable = fetch(base() + "/yard/snapshot.jpg");
    EXPECT_TRUE(unavailable.has("Retry-After: 1\r\n"));
}

TEST_F(ServeRequests, PageShowsEveryCameraAndStatusTellsEachOne)
{
    const Reply page = fetch(base() + "/");
    EXPECT_TRUE(page.has("Content-Type: text/html"));
    EXPECT_NE(page.body.find("<img src=\"/hall/stream\""), std::string::npos) << page.body;
    EXPECT_NE(page.body.find("<img src=\"/yard/stream\""), std::string::npos) << page.body;

    StreamViewer viewer(base() + "/hall/stream");
    ASSERT_TRUE(waitFor([&] { return viewer.body().size() > stream->jpegs.back().size(); }));
    const Reply status = fetch(base() + "/status");
    EXPECT_TRUE(status.has("Content-Type: application/json"));
    const std::string& s = status.body;
    EXPECT_EQ(statusText(s, "hall", "state"), "streaming");
    EXPECT_EQ(statusText(s, "yard", "state"), "backing off");
    EXPECT_FALSE(statusText(s, "yard", "last_error").empty());
    EXPECT_EQ(statusField(s, "hall", "frames_received"), 6);
    EXPECT_EQ(statusField(s, "hall", "frames_converted"), 6);
    EXPECT_EQ(statusField(s, "hall", "viewers"), 1);
    EXPECT_EQ(statusField(s, "yard", "viewers"), 0);
    EXPECT_GE(statusField(s, "hall", "bytes_sent"), static_cast<long long>(stream->jpegs.back().size()));
    EXPECT_EQ(statusField(s, "hall", "picture_bytes"), static_cast<long long>(stream->jpegs.back().size()));
    for (const char* field : {"\"fps\": ", "\"since\": \"20", "\"viewers\": 1, \"max_viewers\": 100"})
        EXPECT_NE(s.find(field), std::string::npos) << field << " in " << s;
}

TEST_F(ServeRequests, OversizedRequestsAreRefused)
{
    {
        RawClient client(server->port());
        client.sendText("GET /status HTTP/1.1\r\nHost: x\r\nX-Filler: " + std::string(20000, 'a') + "\r\n\r\n");
        ASSERT_TRUE(client.readUntilClosed(patience));
        EXPECT_EQ(client.received.find("HTTP/1.1 200"), std::string::npos) << client.received.substr(0, 100);
    }
    {
        RawClient client(server->port());
        const std::string body(100000, 'b');
        client.sendText("POST /status HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
                        "\r\n\r\n" + body);
        ASSERT_TRUE(client.readUntilClosed(patience));
        EXPECT_EQ(client.received.find("HTTP/1.1 200"), std::string::npos) << client.received.substr(0, 100);
    }
    EXPECT_EQ(fetch(base() + "/status").code, 200) << "the server is still there";
}

// A client that never finishes its request is dropped (whether it stops
// sending or trickles), while a stream
// that has gone on for longer than the request timeout is not: its frames
// keep flowing, and a viewer of a camera that has nothing new stays too.
TEST(ServeTimeouts, UnfinishedRequestDroppedStreamKept)
{
    const auto stream = makeStream(160, 128, 100, 32);
    FakeCamera camera(once(stream, 150));  // 15 s of frames
    FakeCamera quietCamera([stream](int) {
        CameraScript s;
        s.stream = stream;
        s.toByte = stream->frameEnd(0);  // one picture, then quiet
        return s;
    });
    ServeProcess server(
        {"--camera", "hall=" + camera.url(), "--camera", "quiet=" + quietCamera.url(), "--stall-timeout", "60"});
    StreamViewer viewer(server.base() + "/hall/stream");
    StreamViewer waiting(server.base() + "/quiet/stream");
    const auto started = Clock::now();
    RawClient dawdler(server.port());
    dawdler.sendText("GET /status HTTP/1.1\r\nHost: x\r\n");
    RawClient silent(server.port());
    // One that sends a header byte every half second: each read is quick,
    // the request never ends.
    RawClient trickler(server.port());
    bool trickleClosed = false;
    std::thread trickle([&] {
        const std::string request = "GET /status HTTP/1.1\r\nHost: x\r\nX-Slow: " + std::string(200, 'a');
        for (size_t n = 0; n < request.size() && !trickleClosed; ++n) {
            trickler.sendText(request.substr(n, 1));
            trickleClosed = !trickler.readFor(500);
        }
    });
    EXPECT_TRUE(dawdler.readUntilClosed(patience));
    EXPECT_TRUE(silent.readUntilClosed(patience));
    trickle.join();
    EXPECT_TRUE(trickleClosed) << "a request trickling in was never cut off";
    EXPECT_TRUE(trickler.received.empty()) << trickler.received;
    EXPECT_TRUE(dawdler.received.empty());
    // Past the request timeout (10 s) the stream still brings frames.
    std::this_thread::sleep_until(started + std::chrono::seconds(11));
    const size_t before = viewer.parts();
    ASSERT_TRUE(waitFor([&] { return viewer.parts() > before; }));
    EXPECT_FALSE(viewer.ended());
    EXPECT_TRUE(isFilterRun(viewer.body(), filterBody(stream->bytes(), {"-s", "-l"})));
    EXPECT_FALSE(waiting.ended());
    EXPECT_EQ(waiting.body(), partStart + str(stream->jpegs[0]) + partStart);
    EXPECT_EQ(quietCamera.connections(), 1);
}

// A stream viewer that stops reading while frames come (its receive
// buffer full, the server's output waiting for it) is dropped once it has
// taken no byte for the viewer stall time, its connection closed; the
// viewer that reads beside it gets every frame, and one of a camera with
// nothing new, which has no output waiting, stays however long it waits.
TEST(ServeTimeouts, StalledViewerDroppedOthersKept)
{
    const int stallSeconds = 2;
    const auto stream = makeLargeFrameStream(320, 240, 30, 34);
    auto gate = std::make_shared<std::atomic<bool>>(false);
    FakeCamera camera([stream, gate](int) {
        CameraScript s;
        s.stream = stream;
        s.frameGapMs = 50;
        s.gate = gate;
        return s;
    });
    FakeCamera quietCamera([stream](int) {
        CameraScript s;
        s.stream = stream;
        s.toByte = stream->frameEnd(0);  // one picture, then quiet
        return s;
    });
    ServeProcess server({"--camera", "hall=" + camera.url(), "--camera", "quiet=" + quietCamera.url(),
                         "--viewer-stall-timeout", std::to_string(stallSeconds)});
    ASSERT_TRUE(waitFor([&] { return fetch(server.base() + "/quiet/snapshot.jpg").code == 200; }));
    RawClient stalled(server.port(), 4096);
    stalled.sendText("GET /hall/stream HTTP/1.1\r\nHost: x\r\n\r\n");
    StreamViewer reader(server.base() + "/hall/stream");
    StreamViewer waiting(server.base() + "/quiet/stream");
    ASSERT_TRUE(waitFor([&] { return fetch(server.base() + "/status").body.find("{\"viewers\": 3, ") == 0; }));
    const auto opened = Clock::now();
    *gate = true;

    // Not before the stall time: until the camera's frames came, nothing
    // waited for the stalled viewer.
    ASSERT_TRUE(waitFor([&] { return fetch(server.base() + "/status").body.find("{\"viewers\": 2, ") == 0; }));
    EXPECT_GE(Clock::now() - opened, std::chrono::seconds(stallSeconds));
    const std::string status = fetch(server.base() + "/status").body;
    EXPECT_EQ(statusField(status, "hall", "viewers"), 1) << status;
    EXPECT_EQ(statusField(status, "quiet", "viewers"), 1) << status;
    EXPECT_TRUE(stalled.readUntilClosed(patience)) << "the stalled viewer's connection is still open";
    EXPECT_EQ(stalled.received.compare(0, 15, "HTTP/1.1 200 OK"), 0) << stalled.received.substr(0, 100);
    EXPECT_EQ(stalled.received.find(str(stream->jpegs.back())), std::string::npos)
        << "the stalled viewer got the camera's last picture: it was never stalled";

    const std::string filter = filterBody(stream->bytes(), {"-s", "-l"});
    ASSERT_TRUE(waitFor([&] {
        const std::vector<std::string> parts = completeParts(reader.body());
        return !parts.empty() && parts.back() == str(stream->jpegs.back());
    }));
    EXPECT_EQ(wholePartsPrefix(reader.body()), wholePartsPrefix(filter)) << "the reading viewer missed frames";
    EXPECT_FALSE(reader.ended());

    // The quiet camera's viewer has waited for a new picture well past the
    // stall time, with nothing to take.
    std::this_thread::sleep_until(opened + std::chrono::seconds(2 * stallSeconds + 1));
    EXPECT_FALSE(waiting.ended());
    EXPECT_EQ(waiting.body(), partStart + str(stream->jpegs[0]) + partStart);
    EXPECT_EQ(statusField(fetch(server.base() + "/status").body, "quiet", "viewers"), 1);
}

TEST(ServeLimits, MaxViewers)
{
    const auto stream = makeStream(160, 128, 4, 33);
    FakeCamera camera(once(stream, 10));
    ServeProcess server({"--camera", "hall=" + camera.url(), "--camera", "yard=" + camera.url(), "--max-viewers", "2"});
    auto first = std::make_unique<StreamViewer>(server.base() + "/hall/stream");
    StreamViewer second(server.base() + "/yard/stream");
    ASSERT_TRUE(waitFor([&] { return fetch(server.base() + "/status").body.find("{\"viewers\": 2, ") == 0; }));
    const Reply refused = fetch(server.base() + "/hall/stream");
    EXPECT_EQ(refused.code, 503);
    EXPECT_TRUE(refused.has("Retry-After: "));
    EXPECT_EQ(fetch(server.base() + "/hall/snapshot.jpg").code, 200) << "snapshots are no viewers";
    first.reset();
    ASSERT_TRUE(waitFor([&] { return fetch(server.base() + "/status").body.find("{\"viewers\": 1, ") == 0; }));
    StreamViewer third(server.base() + "/hall/stream");
    ASSERT_TRUE(waitFor([&] {
        const std::vector<std::string> parts = completeParts(third.body());
        return !parts.empty() && parts.back() == str(stream->jpegs.back());
    }));
    EXPECT_FALSE(third.ended());
}

// Out of file descriptors, the server neither spins on its listening
// socket nor stops taking connections once some are free again.
TEST(ServeLimits, OutOfDescriptorsPausesAccepting)
{
    const auto stream = makeStream(160, 128, 4, 34);
    FakeCamera camera(once(stream, 10));
    ServeProcess server({"--camera", "hall=" + camera.url(), "--max-viewers", "10"}, true,
                        {"/usr/bin/prlimit", "--nofile=40:40", "--"});
    ASSERT_TRUE(waitFor([&] { return statusField(fetch(server.base() + "/status").body, "hall", "frames_converted") == 4; }));
    {
        std::vector<std::unique_ptr<RawClient>> crowd;
        for (int n = 0; n < 60; ++n)
            crowd.emplace_back(new RawClient(server.port()));
        ASSERT_TRUE(waitFor([&] { return server.log().find("cannot accept connections") != std::string::npos; }));
        sleepMs(1500);
    }
    ASSERT_TRUE(waitFor([&] { return fetch(server.base() + "/status").code == 200; }));
    const std::string log = server.log();
    size_t pauses = 0;
    for (size_t at = log.find("cannot accept connections"); at != std::string::npos;
         at = log.find("cannot accept connections", at + 1))
        ++pauses;
    EXPECT_LE(pauses, 10u) << log;
    EXPECT_NE(log.find("fewer than --max-viewers 10 can connect"), std::string::npos) << log;
    StreamViewer viewer(server.base() + "/hall/stream");
    ASSERT_TRUE(waitFor([&] { return viewer.parts() >= 1; }));
    EXPECT_EQ(completeParts(viewer.body()).back(), str(stream->jpegs.back()));
}

struct CommandLineCase {
    std::vector<std::string> args;
    int status;
    std::string says;  // on stderr (usage errors) or stdout (help, version)
};

TEST(ServeCommandLine, ExitStatusesAndMessages)
{
    CamerasFile open("hall http://u:topsecret@127.0.0.1:1/\n", 0644);
    CamerasFile groupReadable("hall http://u:topsecret@127.0.0.1:1/\n", 0640);
    const std::vector<CommandLineCase> cases = {
        {{"--help"}, 0, "Usage: kelvarn-serve"},
        {{"--help"}, 0, "--viewer-stall-timeout S"},
        {{"--version"}, 0, "kelvarn-serve " KELVARN_VERSION},
        {{}, 2, "no camera given"},
        {{"--cameras", open.path}, 2, "can be read by group or others"},
        {{"--cameras", groupReadable.path}, 2, "can be read by group or others"},
        {{"--camera", "hall=http://u:topsecret@127.0.0.1:1/"}, 2, "process list"},
        {{"--camera", "hall=http://127.0.0.1:1/", "--nonsense"}, 2, "unknown option"},
        {{"--camera", "hall=http://127.0.0.1:1/", "--viewer-stall-timeout", "0"}, 2,
         "--viewer-stall-timeout wants seconds from 1 to 3600"},
        {{"--camera", "hall=http://127.0.0.1:1/", "--listen", "192.0.2.1:1"}, 1, "cannot listen"},
    };
    for (const CommandLineCase& c : cases) {
        ServeProcess run(c.args, false);
        ASSERT_TRUE(waitFor([&] { return run.exited(); }));
        EXPECT_TRUE(WIFEXITED(run.waitStatus()) && WEXITSTATUS(run.waitStatus()) == c.status)
            << c.says << ": status " << run.waitStatus();
        const std::string said = run.out() + run.log();
        EXPECT_NE(said.find(c.says), std::string::npos) << said;
        EXPECT_EQ(said.find("topsecret"), std::string::npos) << said;
    }
}

}  // namespace
