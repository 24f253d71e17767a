#include "output/zorvcMJPEGServerpushWriter.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

std::string readAll(FILE* file)
{
    std::fflush(file);
    std::rewind(file);
    std::string content;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0)
        content.append(buffer, n);
    return content;
}

// Sends descriptor fd to a temporary file while it lives; text() ends the
// capture and returns what arrived.
class FdCapture {
public:
    explicit FdCapture(int fd) : fd(fd), file(std::tmpfile()), saved(dup(fd))
    {
        std::fflush(nullptr);
        dup2(fileno(file), fd);
    }
    ~FdCapture()
    {
        restore();
        std::fclose(file);
    }
    std::string text()
    {
        restore();
        return readAll(file);
    }

private:
    void restore()
    {
        if (saved < 0)
            return;
        std::fflush(nullptr);
        dup2(saved, fd);
        close(saved);
        saved = -1;
    }
    int fd;
    FILE* file;
    int saved;
};

// One frame as the converter hands it over: any number of pieces.
using Frame = std::vector<Bytes>;

void sendFrames(zorvcMJPEGServerpushWriter& writer, const std::vector<Frame>& frames)
{
    for (const Frame& frame : frames) {
        writer.beginFrame();
        for (Bytes piece : frame)
            writer.receiveJPEGBytes(piece.data(), static_cast<int>(piece.size()));
        writer.endFrame();
    }
}

struct FramingCase {
    const char* name;
    const char* boundary;
    std::vector<Frame> frames;
    std::string expectedOutput;
    std::string expectedCount;
    bool live = false;        // -l
    bool partLength = false;  // -L
};

// Newline, carriage return, Ctrl-Z and NUL must all pass untouched.
const Frame frameA{{0xFF, 0xD8, 0x0A, 0x0D}, {0x1A, 0x00}, {0xFF, 0xD9}};
const Frame frameB{{0xFF, 0xD8, 0xFF, 0xD9}};
const std::string bytesA("\xFF\xD8\x0A\x0D\x1A\x00\xFF\xD9", 8);
const std::string bytesB("\xFF\xD8\xFF\xD9", 4);
const std::string pushPart = "\r\n--ZORAVEK_Fast_Serverpush\r\nContent-type: image/jpeg\r\n\r\n";
const std::string prologueB = "Content-type: multipart/x-mixed-replace;boundary=\"B\"\r\n";
const std::string partB = "\r\n--B\r\nContent-type: image/jpeg\r\n\r\n";
const std::string closeB = "\r\n--B--\r\n";

std::string lengthHeader(const std::string& jpeg)
{
    return "\r\nContent-type: image/jpeg\r\nContent-Length: " + std::to_string(jpeg.size()) + "\r\n\r\n";
}

const FramingCase framingCases[] = {
    {"PlainNoFrames", "", {}, "", "Frames written: 0\n"},
    {"PlainFramesBackToBack", "", {frameA, frameB}, bytesA + bytesB, "Frames written: 2\n"},
    {"ServerPushNoFrames",
     "ZORAVEK_Fast_Serverpush",
     {},
     "Content-type: multipart/x-mixed-replace;boundary=\"ZORAVEK_Fast_Serverpush\"\r\n"
     "\r\n--ZORAVEK_Fast_Serverpush--\r\n",
     "Frames written: 0\n"},
    {"ServerPushTwoFrames",
     "ZORAVEK_Fast_Serverpush",
     {frameA, frameB},
     "Content-type: multipart/x-mixed-replace;boundary=\"ZORAVEK_Fast_Serverpush\"\r\n" + pushPart + bytesA +
         pushPart + bytesB + "\r\n--ZORAVEK_Fast_Serverpush--\r\n",
     "Frames written: 2\n"},
    // The boundary goes in verbatim: no quoting, no escaping.
    {"BoundaryVerbatim",
     "a \"b\" %d",
     {frameB},
     "Content-type: multipart/x-mixed-replace;boundary=\"a \"b\" %d\"\r\n"
     "\r\n--a \"b\" %d\r\nContent-type: image/jpeg\r\n\r\n" +
         bytesB + "\r\n--a \"b\" %d--\r\n",
     "Frames written: 1\n"},
    // Empty pieces write nothing and leave the stream in use.
    {"EmptyPiecesWriteNothing", "", {{{}, {0xFF, 0xD8}, {}, {0xFF, 0xD9}}, {{}}}, bytesB, "Frames written: 2\n"},

    // Live: the next part's header follows each JPEG at once, so the end
    // closes an empty part.
    {"LiveNoFrames", "B", {}, prologueB + partB + closeB, "Frames written: 0\n", true},
    {"LiveTwoFrames", "B", {frameA, frameB}, prologueB + partB + bytesA + partB + bytesB + partB + closeB,
     "Frames written: 2\n", true},
    {"LivePlainIsBackToBack", "", {frameA, frameB}, bytesA + bytesB, "Frames written: 2\n", true},
    // Part lengths: the header waits for its JPEG; the pieces are counted
    // together, the empty one too.
    {"LengthNoFrames", "B", {}, prologueB + closeB, "Frames written: 0\n", false, true},
    {"LengthTwoFrames", "B", {frameA, frameB, {{}}},
     prologueB + "\r\n--B" + lengthHeader(bytesA) + bytesA + "\r\n--B" + lengthHeader(bytesB) + bytesB + "\r\n--B" +
         lengthHeader("") + closeB,
     "Frames written: 3\n", false, true},
    // Live with lengths: only the boundary can go ahead of the next JPEG;
    // the part it opened last ends with a length of 0.
    {"LiveLengthNoFrames", "B", {}, prologueB + "\r\n--B" + lengthHeader("") + closeB, "Frames written: 0\n", true,
     true},
    {"LiveLengthTwoFrames", "B", {frameA, frameB},
     prologueB + "\r\n--B" + lengthHeader(bytesA) + bytesA + "\r\n--B" + lengthHeader(bytesB) + bytesB + "\r\n--B" +
         lengthHeader("") + closeB,
     "Frames written: 2\n", true, true},
    // A '%' in the boundary is text, also where a length is printed.
    {"LiveLengthBoundaryVerbatim", "%d%s", {frameB},
     "Content-type: multipart/x-mixed-replace;boundary=\"%d%s\"\r\n\r\n--%d%s" + lengthHeader(bytesB) + bytesB +
         "\r\n--%d%s" + lengthHeader("") + "\r\n--%d%s--\r\n",
     "Frames written: 1\n", true, true},
    // With plain output there are no part headers to carry a length.
    {"LengthPlainIsBackToBack", "", {frameA, frameB}, bytesA + bytesB, "Frames written: 2\n", false, true},
};

void PrintTo(const FramingCase& c, std::ostream* os)
{
    *os << c.name;
}

class WriterFramingTest : public testing::TestWithParam<FramingCase> {};

TEST_P(WriterFramingTest, WritesExactBytesAndCount)
{
    const FramingCase& c = GetParam();
    FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    FdCapture err(STDERR_FILENO);
    {
        zorvcMJPEGServerpushWriter writer(out, c.boundary, c.live, c.partLength);
        sendFrames(writer, c.frames);
    }
    const std::string countLine = err.text();
    EXPECT_EQ(readAll(out), c.expectedOutput);
    EXPECT_EQ(countLine, c.expectedCount);
    std::fclose(out);
}

INSTANTIATE_TEST_SUITE_P(Writer, WriterFramingTest, testing::ValuesIn(framingCases),
                         [](const testing::TestParamInfo<FramingCase>& info) { return info.param.name; });

// What has reached the descriptor, past the stream's buffer.
std::string onDescriptor(FILE* file)
{
    std::string content;
    char buffer[4096];
    ssize_t n;
    off_t offset = 0;
    while ((n = pread(fileno(file), buffer, sizeof buffer, offset)) > 0) {
        content.append(buffer, static_cast<size_t>(n));
        offset += n;
    }
    return content;
}

TEST(WriterTest, LiveFrameLeavesTheBufferWithItsFollowers)
{
    struct Case {
        const char* boundary;
        bool live;
        bool partLength;
        std::string afterFirstFrame;  // on the descriptor right after endFrame
    };
    const Case cases[] = {
        {"B", true, false, prologueB + partB + bytesA + partB},
        {"B", true, true, prologueB + "\r\n--B" + lengthHeader(bytesA) + bytesA + "\r\n--B\r\n"},
        {"", true, false, bytesA},
        // Without live mode the frame stays in the stream's buffer.
        {"B", false, false, ""},
        {"", false, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.boundary) + (c.live ? " live" : "") + (c.partLength ? " length" : ""));
        FILE* out = std::tmpfile();
        ASSERT_NE(out, nullptr);
        FdCapture err(STDERR_FILENO);
        {
            zorvcMJPEGServerpushWriter writer(out, c.boundary, c.live, c.partLength);
            sendFrames(writer, {frameA});
            EXPECT_EQ(onDescriptor(out), c.afterFirstFrame);
        }
        std::fclose(out);
    }
}

TEST(WriterTest, PrologueIsWrittenAtConstruction)
{
    FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    FdCapture err(STDERR_FILENO);
    auto* writer = new zorvcMJPEGServerpushWriter(out, "B");
    EXPECT_EQ(readAll(out), "Content-type: multipart/x-mixed-replace;boundary=\"B\"\r\n");
    std::fseek(out, 0, SEEK_END);
    delete writer;
    EXPECT_EQ(err.text(), "Frames written: 0\n");
    std::fclose(out);
}

TEST(WriterTest, NonPositiveCountNeverTouchesTheBytes)
{
    FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    FdCapture err(STDERR_FILENO);
    {
        zorvcMJPEGServerpushWriter writer(out, "");
        writer.receiveJPEGBytes(nullptr, 0);
        writer.receiveJPEGBytes(nullptr, -5);
        unsigned char byte = 0x42;
        writer.receiveJPEGBytes(&byte, 1);
    }
    EXPECT_EQ(readAll(out), "B");
    std::fclose(out);
}

TEST(WriterTest, NullStreamMeansStdout)
{
    FdCapture out(STDOUT_FILENO);
    std::string countLine;
    {
        FdCapture err(STDERR_FILENO);
        {
            zorvcMJPEGServerpushWriter writer(nullptr, "X");
            sendFrames(writer, {frameB});
        }
        countLine = err.text();
    }
    EXPECT_EQ(out.text(), "Content-type: multipart/x-mixed-replace;boundary=\"X\"\r\n"
                          "\r\n--X\r\nContent-type: image/jpeg\r\n\r\n" +
                              bytesB + "\r\n--X--\r\n");
    EXPECT_EQ(countLine, "Frames written: 1\n");
}

// A stream whose writes succeed until failAfter calls have been made; every
// call, failed or not, is recorded.
struct CountingSink {
    int failAfter;
    std::vector<std::string> writes;
};

ssize_t countingWrite(void* cookie, const char* data, size_t size)
{
    auto* sink = static_cast<CountingSink*>(cookie);
    sink->writes.emplace_back(data, size);
    // A cookie writer reports an error as 0 bytes written; glibc
    // mishandles a negative result.
    if (static_cast<int>(sink->writes.size()) > sink->failAfter)
        return 0;
    return static_cast<ssize_t>(size);
}

FILE* openCountingStream(CountingSink& sink)
{
    cookie_io_functions_t io{};
    io.write = countingWrite;
    FILE* stream = fopencookie(&sink, "w", io);
    // Unbuffered, so each fwrite reaches the sink (and fails) at once.
    if (stream != nullptr)
        std::setvbuf(stream, nullptr, _IONBF, 0);
    return stream;
}

TEST(WriterTest, FailedWriteStopsAllOutputButCountingGoesOn)
{
    // Prologue, part header and the first piece of frame one succeed; its
    // second piece fails.
    CountingSink sink{3, {}};
    FILE* stream = openCountingStream(sink);
    ASSERT_NE(stream, nullptr);
    FdCapture err(STDERR_FILENO);
    {
        zorvcMJPEGServerpushWriter writer(stream, "B");
        sendFrames(writer, {{{0x01}, {0x02}, {0x03}}, frameA, frameB});
    }
    const std::string countLine = err.text();
    std::fclose(stream);

    // Nothing was attempted after the failed piece: no third piece, no
    // further part headers or frames, no epilogue.
    ASSERT_EQ(sink.writes.size(), 4u);
    EXPECT_EQ(sink.writes[0], "Content-type: multipart/x-mixed-replace;boundary=\"B\"\r\n");
    EXPECT_EQ(sink.writes[1], "\r\n--B\r\nContent-type: image/jpeg\r\n\r\n");
    EXPECT_EQ(sink.writes[2], "\x01");
    EXPECT_EQ(sink.writes[3], "\x02");
    // No message about the failure, and every completed frame counted.
    EXPECT_EQ(countLine, "Frames written: 3\n");
}

// What the writer reports of its output: a frame counts as delivered once
// its last byte has left the stdio buffer; the first failure is kept.
TEST(WriterTest, OutcomeCountsTheFramesThatGotOutWhole)
{
    struct Case {
        int failAfter;      // writes that succeed (each piece is one write)
        int delivered;
        bool failed;
    };
    // Three frames of three pieces each, plain output.
    const Case cases[] = {{0, 0, true}, {2, 0, true}, {3, 1, true}, {5, 1, true}, {8, 2, true}, {9, 3, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE("writes that succeed: " + std::to_string(c.failAfter));
        CountingSink sink{c.failAfter, {}};
        FILE* stream = openCountingStream(sink);
        ASSERT_NE(stream, nullptr);
        zorvcWriteOutcome outcome;
        FdCapture err(STDERR_FILENO);
        {
            zorvcMJPEGServerpushWriter writer(stream, "");
            writer.reportOutcomeTo(&outcome);
            sendFrames(writer, {frameA, frameA, frameA});
        }
        err.text();
        std::fclose(stream);
        EXPECT_EQ(outcome.framesCompleted, 3);
        EXPECT_EQ(outcome.framesDelivered, c.delivered);
        EXPECT_EQ(outcome.failed(), c.failed);
        EXPECT_EQ(outcome.framesNotWritten(), 3 - c.delivered);
    }
}

// Frames still in the stdio buffer when the writer goes are not delivered
// yet: the caller's last flush decides.
TEST(WriterTest, OutcomeLeavesBufferedFramesToTheLastFlush)
{
    CountingSink sink{1000, {}};
    cookie_io_functions_t io{};
    io.write = countingWrite;
    FILE* stream = fopencookie(&sink, "w", io);
    ASSERT_NE(stream, nullptr);
    static char buffer[1 << 16];
    std::setvbuf(stream, buffer, _IOFBF, sizeof buffer);
    zorvcWriteOutcome outcome;
    FdCapture err(STDERR_FILENO);
    {
        zorvcMJPEGServerpushWriter writer(stream, "");
        writer.reportOutcomeTo(&outcome);
        sendFrames(writer, {frameA, frameA});
    }
    // The capture's own flush is the first to reach the sink.
    err.text();
    EXPECT_FALSE(sink.writes.empty());
    EXPECT_EQ(outcome.framesCompleted, 2);
    EXPECT_EQ(outcome.framesDelivered, 0);
    EXPECT_FALSE(outcome.failed());
    std::fclose(stream);
}

TEST(WriterTest, EachPieceIsOneWrite)
{
    CountingSink sink{1000, {}};
    FILE* stream = openCountingStream(sink);
    ASSERT_NE(stream, nullptr);
    FdCapture err(STDERR_FILENO);
    {
        zorvcMJPEGServerpushWriter writer(stream, "");
        sendFrames(writer, {frameA});
    }
    std::fclose(stream);
    EXPECT_EQ(sink.writes, (std::vector<std::string>{"\xFF\xD8\x0A\x0D", std::string("\x1A\x00", 2), "\xFF\xD9"}));
}

TEST(WriterTest, FullDeviceEndsOutputQuietly)
{
    FILE* full = std::fopen("/dev/full", "w");
    if (full == nullptr)
        GTEST_SKIP() << "/dev/full not available";
    std::setvbuf(full, nullptr, _IONBF, 0);
    FdCapture err(STDERR_FILENO);
    {
        zorvcMJPEGServerpushWriter writer(full, "");
        sendFrames(writer, {frameA, frameB, frameB});
    }
    EXPECT_EQ(err.text(), "Frames written: 3\n");
    std::fclose(full);
}

}  // namespace
