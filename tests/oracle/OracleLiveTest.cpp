// Live mode and part lengths through the real program: the layouts byte for
// byte and through a strict multipart reader, and the timing property that
// makes a view live: every part can be read in full before the camera sends
// the next frame. The JPEGs to expect come from the synthesizer.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <thread>
#include <string>
#include <vector>

#include "OracleSupport.h"

extern char** environ;

namespace {

using namespace oracle;

const std::string boundary = "ZORAVEK_Fast_Serverpush";
const std::string prologue = "Content-type: multipart/x-mixed-replace;boundary=\"" + boundary + "\"\r\n";
const std::string delimiter = "\r\n--" + boundary;
const std::string boundaryLine = delimiter + "\r\n";
const std::string closing = delimiter + "--\r\n";
const std::string plainHeader = "Content-type: image/jpeg\r\n\r\n";

std::string lengthHeader(std::size_t length)
{
    return "Content-type: image/jpeg\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

// Five frames of a moving scene, with nothing after the last EOI: the
// plain run converts four of them, a live run all five.
const zovik::StreamSynth& movingScene()
{
    static const zovik::StreamSynth synth = [] {
        zovik::StreamSynth s(3);
        zovik::SceneConfig config = scene(96, 64, 5);
        config.objects = 2;
        zovik::FrameLayout first;
        first.tiles = zovik::TileChoice::NoBitmap;
        const auto pictures = scenePictures(config, 5, 75);
        for (std::size_t i = 0; i < pictures.size(); ++i)
            s.addFrame(pictures[i], i == 0 ? first : zovik::FrameLayout{});
        return s;
    }();
    return synth;
}

std::vector<std::string> expectedJpegs(std::size_t count)
{
    std::vector<std::string> jpegs;
    for (std::size_t i = 0; i < count; ++i)
        jpegs.push_back(str(movingScene().frames()[i].jpeg));
    return jpegs;
}

// A multipart body read the way a strict client reads it: the exact
// prologue, every delimiter, a header block of known headers ending in an
// empty line, a body of Content-Length bytes where one is given (and the
// delimiter right behind it), else up to the next delimiter; the closing
// delimiter last, with nothing after it. Any deviation throws.
struct Part {
    std::string headers;  // the header block, its CR LFs included
    bool hasLength = false;
    std::string body;
};

std::vector<Part> readStrictly(const std::string& out)
{
    auto expect = [&](std::size_t at, const std::string& text) {
        if (out.compare(at, text.size(), text) != 0)
            throw std::runtime_error("expected \"" + text + "\" at byte " + std::to_string(at));
        return at + text.size();
    };
    std::vector<Part> parts;
    std::size_t pos = expect(0, prologue);
    for (;;) {
        pos = expect(pos, delimiter);
        if (out.compare(pos, 4, "--\r\n") == 0) {
            if (pos + 4 != out.size())
                throw std::runtime_error("bytes after the closing delimiter");
            return parts;
        }
        pos = expect(pos, "\r\n");
        Part part;
        const std::size_t headersEnd = out.find("\r\n\r\n", pos);
        if (headersEnd == std::string::npos)
            throw std::runtime_error("header block without an empty line");
        part.headers = out.substr(pos, headersEnd + 4 - pos);
        std::size_t length = std::string::npos;
        for (std::size_t line = pos; line < headersEnd + 2;) {
            const std::size_t lineEnd = out.find("\r\n", line);
            const std::string header = out.substr(line, lineEnd - line);
            if (header.rfind("Content-Length: ", 0) == 0) {
                const std::string digits = header.substr(16);
                if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos)
                    throw std::runtime_error("bad Content-Length: " + header);
                length = std::stoul(digits);
                part.hasLength = true;
            } else if (header != "Content-type: image/jpeg") {
                throw std::runtime_error("unexpected header: " + header);
            }
            line = lineEnd + 2;
        }
        pos = headersEnd + 4;
        if (part.hasLength) {
            if (pos + length > out.size())
                throw std::runtime_error("Content-Length runs past the end");
            part.body = out.substr(pos, length);
            pos += length;
            if (out.compare(pos, delimiter.size(), delimiter) != 0)
                throw std::runtime_error("no delimiter right after Content-Length bytes");
        } else {
            const std::size_t next = out.find(delimiter, pos);
            if (next == std::string::npos)
                throw std::runtime_error("part without a delimiter after it");
            part.body = out.substr(pos, next - pos);
            pos = next;
        }
        parts.push_back(part);
    }
}

struct LayoutCase {
    const char* name;
    std::vector<std::string> args;
    bool live;
    bool partLength;
};

const LayoutCase layoutCases[] = {
    {"ServerPush", {"-s"}, false, false},
    {"ServerPushLive", {"-s", "-l"}, true, false},
    {"ServerPushLength", {"-s", "-L"}, false, true},
    {"ServerPushLiveLength", {"-s", "-l", "-L"}, true, true},
    // -L asks for part headers, so it brings server push with it.
    {"LengthAlone", {"-L"}, false, true},
    {"LiveLengthCombined", {"-lL"}, true, true},
};

std::ostream& operator<<(std::ostream& os, const LayoutCase& c) { return os << c.name; }

// The body each layout must give for these JPEGs, written out piece by
// piece in stream order.
std::string expectedBody(const LayoutCase& c, const std::vector<std::string>& jpegs)
{
    std::string out = prologue;
    if (!c.live) {
        for (const std::string& jpeg : jpegs)
            out += boundaryLine + (c.partLength ? lengthHeader(jpeg.size()) : plainHeader) + jpeg;
        return out + closing;
    }
    // Each JPEG is followed at once by the boundary, and by the next part's
    // header where that needs no length; the part opened last ends empty.
    if (!c.partLength) {
        out += boundaryLine + plainHeader;
        for (const std::string& jpeg : jpegs)
            out += jpeg + boundaryLine + plainHeader;
        return out + closing;
    }
    out += boundaryLine;
    for (const std::string& jpeg : jpegs)
        out += lengthHeader(jpeg.size()) + jpeg + boundaryLine;
    return out + lengthHeader(0) + closing;
}

class LiveLayout : public testing::TestWithParam<LayoutCase> {};

TEST_P(LiveLayout, BytesAndStrictReading)
{
    const LayoutCase& c = GetParam();
    const zovik::StreamSynth& synth = movingScene();
    const std::size_t frames = c.live ? synth.frames().size() : synth.completedFrames();
    const std::vector<std::string> jpegs = expectedJpegs(frames);

    for (std::size_t chunk : {std::size_t(0), std::size_t(1), std::size_t(97)}) {
        SCOPED_TRACE("pipe writes of " + std::to_string(chunk) + " bytes");
        const auto r = runKelvarn(synth.stream(), c.args, chunk);
        ASSERT_TRUE(r.exitedWith(0)) << r.describeStatus() << "\n" << r.err;
        EXPECT_EQ(r.err, synth.expectedStderr(frames));
        EXPECT_TRUE(r.out == expectedBody(c, jpegs)) << "stdout differs from the layout";

        std::vector<Part> parts;
        ASSERT_NO_THROW(parts = readStrictly(r.out));
        // Live output ends with the empty part its last boundary opened;
        // every other part is one JPEG, in order.
        const std::size_t emptyTail = c.live ? 1 : 0;
        ASSERT_EQ(parts.size(), jpegs.size() + emptyTail);
        for (std::size_t i = 0; i < parts.size(); ++i)
            EXPECT_EQ(parts[i].hasLength, c.partLength) << "part " << i;
        for (std::size_t i = 0; i < jpegs.size(); ++i) {
            EXPECT_TRUE(parts[i].body == jpegs[i]) << "part " << i << " is not frame " << i << "'s JPEG";
        }
        if (emptyTail) {
            EXPECT_EQ(parts.back().body, "");
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Layouts, LiveLayout, testing::ValuesIn(layoutCases),
                         [](const testing::TestParamInfo<LayoutCase>& info) { return std::string(info.param.name); });

TEST(LiveLayout, StrictReaderRejectsDamagedBodies)
{
    // The reader must be able to fail, or the checks above prove nothing.
    const std::string jpeg = str(movingScene().frames()[0].jpeg);
    const std::string good = prologue + boundaryLine + lengthHeader(jpeg.size()) + jpeg + closing;
    ASSERT_NO_THROW(readStrictly(good));
    const std::vector<std::string> damaged = {
        prologue + boundaryLine + lengthHeader(jpeg.size() + 1) + jpeg + closing,
        prologue + boundaryLine + lengthHeader(jpeg.size()) + jpeg + boundaryLine,
        prologue + boundaryLine + lengthHeader(jpeg.size()) + jpeg + closing + "\r\n",
        prologue + boundaryLine + "Content-type: image/jpeg\r\n" + jpeg + closing,
        prologue + boundaryLine + "Content-type: text/plain\r\n\r\n" + jpeg + closing,
        prologue + "\r\n--OTHER\r\n" + plainHeader + jpeg + closing,
        prologue + boundaryLine + plainHeader + jpeg,
    };
    for (const std::string& body : damaged)
        EXPECT_ANY_THROW(readStrictly(body));
}

TEST(LiveMode, PlainOutputHasEveryFrameFlushed)
{
    const zovik::StreamSynth& synth = movingScene();
    const std::size_t frames = synth.frames().size();
    std::string all;
    for (const std::string& jpeg : expectedJpegs(frames))
        all += jpeg;
    const auto r = runKelvarn(synth.stream(), {"-l"});
    ASSERT_TRUE(r.exitedWith(0)) << r.describeStatus() << "\n" << r.err;
    EXPECT_EQ(r.err, synth.expectedStderr(frames));
    EXPECT_TRUE(r.out == all);
}

// Motion JPEG given by mistake, here kelvarn's own output read back, fails
// on its first frame as any malformed stream does, plus one line that says
// what the input is.
TEST(WrongInput, MotionJpegGetsAHintAfterTheFatalLine)
{
    const Bytes mjpeg = movingScene().expectedStdout(zovik::OutputForm::Plain);
    const auto r = runKelvarn(mjpeg, {"-s"});
    EXPECT_TRUE(r.exitedWith(154)) << r.describeStatus();
    const std::string fatal = "zorvc: !!! Zovik decoder failure (no_good_state) !!!\n";
    const std::string hint = "kelvarn: the input is a JPEG or Motion JPEG, not a Zovik camera stream\n";
    EXPECT_EQ(r.err, zovik::converterStartupLines() + fatal + hint);
    EXPECT_EQ(r.out, prologue);
}

// ---------------------------------------------------------------- pacing

// kelvarn on two pipes, fed by the test as a camera would feed it.
class PipedKelvarn {
public:
    explicit PipedKelvarn(const std::vector<std::string>& args)
    {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0)
            throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        for (int fd : {in[0], in[1], out[0], out[1]})
            posix_spawn_file_actions_addclose(&actions, fd);
        std::vector<std::string> all = {KELVARN_BINARY};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& a : all)
            argv.push_back(&a[0]);
        argv.push_back(nullptr);
        const int failed = posix_spawn(&pid, KELVARN_BINARY, &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        toChild = in[1];
        fromChild = out[0];
        if (failed != 0)
            throw std::runtime_error("cannot start kelvarn");
    }
    ~PipedKelvarn()
    {
        closeInput();
        close(fromChild);
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }

    void feed(const std::string& bytes)
    {
        for (std::size_t done = 0; done < bytes.size();) {
            const ssize_t n = write(toChild, bytes.data() + done, bytes.size() - done);
            if (n <= 0)
                throw std::runtime_error("write to kelvarn failed");
            done += static_cast<std::size_t>(n);
        }
    }
    void closeInput()
    {
        if (toChild >= 0)
            close(toChild);
        toChild = -1;
    }

    // Reads until `out` holds at least `size` bytes or `milliseconds` pass
    // without them; true when they came.
    bool readUntil(std::size_t size, int milliseconds)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
        while (out.size() < size) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return false;
            pollfd p{fromChild, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0)
                continue;
            char buffer[65536];
            const ssize_t n = read(fromChild, buffer, sizeof buffer);
            if (n <= 0)
                return false;
            out.append(buffer, static_cast<std::size_t>(n));
        }
        return true;
    }

    std::string out;

private:
    pid_t pid = -1;
    int toChild = -1;
    int fromChild = -1;
};

// Against hangs only: far beyond any frame's conversion on any machine, so
// the test never depends on how fast this one is.
const int hangGuardMs = 60000;

struct PacingCase {
    const char* name;
    std::vector<std::string> args;
    LayoutCase layout;  // for the bytes a part must arrive with
};

std::ostream& operator<<(std::ostream& os, const PacingCase& c) { return os << c.name; }

class LivePacing : public testing::TestWithParam<PacingCase> {};

// Frame i is fed, and then, without anything more from the camera, the
// viewer must get the whole of part i and what a browser waits for after
// it (the boundary, and the next part's header where it can be written
// already). Only then is frame i + 1 fed, one pace period after frame i.
TEST_P(LivePacing, EveryPartArrivesBeforeTheNextFrame)
{
    const PacingCase& c = GetParam();
    const zovik::StreamSynth& synth = movingScene();
    const std::size_t frames = synth.frames().size();
    const std::string stream = str(synth.stream());
    const std::string body = expectedBody(c.layout, expectedJpegs(frames));
    std::vector<std::size_t> partEnds;  // where part i with its followers ends in the body
    {
        std::string upTo = prologue + boundaryLine + (c.layout.partLength ? "" : plainHeader);
        for (const std::string& jpeg : expectedJpegs(frames)) {
            upTo += (c.layout.partLength ? lengthHeader(jpeg.size()) : "") + jpeg + boundaryLine +
                    (c.layout.partLength ? "" : plainHeader);
            partEnds.push_back(upTo.size());
        }
        ASSERT_EQ(body.compare(0, upTo.size(), upTo), 0) << "the expected body does not hold its own parts";
    }

    PipedKelvarn kelvarn(c.args);
    const auto pace = std::chrono::milliseconds(100);
    auto nextFeed = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < frames; ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        std::this_thread::sleep_until(nextFeed);
        const zovik::FrameRecord& f = synth.frames()[i];
        const auto fed = std::chrono::steady_clock::now();
        kelvarn.feed(stream.substr(f.begin, f.end - f.begin));
        nextFeed = fed + pace;
        ASSERT_TRUE(kelvarn.readUntil(partEnds[i], hangGuardMs)) << "part " << i << " did not arrive on its own";
        const auto latency = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - fed);
        RecordProperty("part" + std::to_string(i) + "_us", static_cast<int>(latency.count()));
        EXPECT_EQ(kelvarn.out.size(), partEnds[i]) << "more than part " << i << " arrived";
    }
    kelvarn.closeInput();
    kelvarn.readUntil(body.size() + 1, hangGuardMs);
    EXPECT_TRUE(kelvarn.out == body);
}

const PacingCase pacingCases[] = {
    {"ServerPushLive", {"-s", "-l"}, layoutCases[1]},
    {"ServerPushLiveLength", {"-s", "-l", "-L"}, layoutCases[3]},
};

INSTANTIATE_TEST_SUITE_P(Layouts, LivePacing, testing::ValuesIn(pacingCases),
                         [](const testing::TestParamInfo<PacingCase>& info) { return std::string(info.param.name); });

// The contrast: without -l, the bytes of frame i alone never give part i,
// however long the viewer waits (here a generous fraction of a second, which
// can only make a slow machine pass, never fail).
TEST(LivePacing, WithoutLiveAPartWaitsForTheNextFrame)
{
    const zovik::StreamSynth& synth = movingScene();
    const std::string stream = str(synth.stream());
    const std::string jpeg0 = str(synth.frames()[0].jpeg);
    PipedKelvarn kelvarn({"-s"});
    const zovik::FrameRecord& f0 = synth.frames()[0];
    kelvarn.feed(stream.substr(f0.begin, f0.end - f0.begin));
    EXPECT_FALSE(kelvarn.readUntil(prologue.size() + 1, 300));
    EXPECT_EQ(kelvarn.out, "") << "stdio holds the prologue until there is more";
    const zovik::FrameRecord& f1 = synth.frames()[1];
    kelvarn.feed(stream.substr(f1.begin, f1.end - f1.begin));
    kelvarn.closeInput();
    ASSERT_TRUE(kelvarn.readUntil(prologue.size() + boundaryLine.size() + plainHeader.size() + jpeg0.size(), hangGuardMs));
}

}  // namespace
