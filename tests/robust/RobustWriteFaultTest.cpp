// Output that cannot be written: a full device, a descriptor that takes no
// writes, a reader that goes away with SIGPIPE ignored. The run converts and
// counts every frame all the same, then says on one more line what failed
// and how many frames did not get out, and exits with status 1. With
// SIGPIPE at its default a reader that goes away ends the run, and nothing
// ever hangs.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <regex>

#include "robust/RobustStreams.h"
#include "robust/SpawnProgram.h"

namespace {

using namespace kelvarn_robust;

// Enough output to overflow any stdio or pipe buffer several times over.
zovik::StreamSynth longStream()
{
    StreamRecipe r{"long", 96, 64, 40, zovik::TileChoice::Random, false, false, 0, true, 85};
    return synthesize(r, 3);
}

// Several times what a pipe holds (64 KiB), so that a reader that leaves
// early always leaves writes behind.
zovik::StreamSynth bigStream()
{
    StreamRecipe r{"big", 320, 240, 40, zovik::TileChoice::Random, false, false, 0, true, 85};
    return synthesize(r, 3);
}

// Output that fits in the stdio buffer: nothing fails before the flush at
// the end.
zovik::StreamSynth shortStream()
{
    StreamRecipe r{"short", 16, 16, 3, zovik::TileChoice::Random, false, false, 0, true, 85};
    return synthesize(r, 3);
}

std::string failureLine(const char* reason, size_t notWritten, size_t frames)
{
    return "kelvarn: writing standard output failed (" + std::string(reason) + "); " + std::to_string(notWritten) +
           " of " + std::to_string(frames) + " frames were not written\n";
}

struct FaultCase {
    const char* name;
    const char* device;  // opened as the child's stdout
    int openFlags;
    const char* reason;  // strerror of what the writes fail with
};

// A descriptor opened for reading only refuses every write with EBADF, as a
// closed standard output does.
const FaultCase faultCases[] = {
    {"FullDevice", "/dev/full", O_WRONLY, "No space left on device"},
    {"ReadOnlyDescriptor", "/dev/null", O_RDONLY, "Bad file descriptor"},
};

TEST(RobustWriteFault, EveryFrameIsCountedAndTheFailureReported)
{
    const std::vector<std::vector<std::string>> optionSets = {{}, {"-s"}, {"-l"}, {"-s", "-l"}, {"-s", "-L"}};
    for (const bool small : {false, true}) {
        const auto synth = small ? shortStream() : longStream();
        const std::string input = writeTempFile(synth.stream());
        const size_t frames = synth.completedFrames();
        for (const FaultCase& c : faultCases) {
            for (const auto& options : optionSets) {
                std::vector<std::string> argv{KELVARN_BINARY};
                argv.insert(argv.end(), options.begin(), options.end());
                std::string trace = std::string(c.name) + (small ? ", short" : ", long");
                for (const auto& o : options)
                    trace += " " + o;
                SCOPED_TRACE(trace);
                const int fd = open(c.device, c.openFlags);
                ASSERT_GE(fd, 0);
                const SpawnResult r = spawnProgram(argv, input, fd);
                close(fd);
                ASSERT_FALSE(r.hung);
                EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 1) << "status " << r.status;
                // Every frame converted and reported, then the failure.
                EXPECT_EQ(r.err, synth.expectedStderr() + failureLine(c.reason, frames, frames));
            }
        }
        unlink(input.c_str());
    }
}

// Server push writes its prologue and epilogue even without a frame; held
// in the buffer, they fail only at the end.
TEST(RobustWriteFault, NothingButFramingFailsAtTheLastFlush)
{
    const std::string input = writeTempFile({});
    const int full = open("/dev/full", O_WRONLY);
    ASSERT_GE(full, 0);
    const SpawnResult r = spawnProgram({KELVARN_BINARY, "-s"}, input, full);
    close(full);
    unlink(input.c_str());
    EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 1) << "status " << r.status;
    EXPECT_NE(r.err.find("Frames written: 0\n" + failureLine("No space left on device", 0, 0)), std::string::npos)
        << r.err;
}

// The reader takes some bytes and goes away; with SIGPIPE ignored the
// writes fail with EPIPE. What the pipe took before counts as written.
TEST(RobustWriteFault, ReaderGoneWithSigpipeIgnoredIsReported)
{
    const auto synth = bigStream();
    const std::string input = writeTempFile(synth.stream());
    const size_t frames = synth.completedFrames();
    for (const std::string option : {"", "-s", "-l"}) {
        SCOPED_TRACE("options: " + option);
        int fds[2];
        // Close-on-exec: the child must not hold the read end itself.
        ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
        const int readEnd = fds[0];
        std::thread reader([readEnd] {
            char buffer[2000];
            size_t got = 0;
            while (got < sizeof buffer) {
                const ssize_t n = read(readEnd, buffer + got, sizeof buffer - got);
                if (n <= 0)
                    break;
                got += static_cast<size_t>(n);
            }
            close(readEnd);
        });
        // The shell's empty trap is inherited as SIG_IGN across exec.
        std::vector<std::string> argv{"/bin/sh", "-c", "trap '' PIPE; exec \"$0\" \"$@\"", KELVARN_BINARY};
        if (!option.empty())
            argv.push_back(option);
        const SpawnResult r = spawnProgram(argv, input, fds[1]);
        close(fds[1]);
        reader.join();
        ASSERT_FALSE(r.hung);
        EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 1) << "status " << r.status;
        const std::string expected = synth.expectedStderr();
        ASSERT_EQ(r.err.compare(0, expected.size(), expected), 0) << r.err;
        std::smatch m;
        const std::string last = r.err.substr(expected.size());
        ASSERT_TRUE(std::regex_match(
            last, m, std::regex("kelvarn: writing standard output failed \\(Broken pipe\\); ([0-9]+) of ([0-9]+) "
                                "frames were not written\n")))
            << last;
        EXPECT_EQ(std::stoul(m[2]), frames);
        EXPECT_GE(std::stoul(m[1]), 1u);
        EXPECT_LE(std::stoul(m[1]), frames);
    }
    unlink(input.c_str());
}

TEST(RobustWriteFault, ClosedPipeEndsTheRun)
{
    const auto synth = longStream();
    const std::string input = writeTempFile(synth.stream());
    struct Case {
        const char* name;
        size_t readFirst;  // bytes the reader takes before it goes away
    };
    for (const Case& c : {Case{"reader gone at once", 0}, Case{"reader gone after a frame", 2000}}) {
        SCOPED_TRACE(c.name);
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        // The child's stdout is the write end; the test keeps only the read end.
        std::thread reader;
        const int readEnd = fds[0];
        reader = std::thread([readEnd, &c] {
            std::vector<char> buffer(c.readFirst);
            size_t got = 0;
            while (got < c.readFirst) {
                const ssize_t n = read(readEnd, buffer.data() + got, c.readFirst - got);
                if (n <= 0)
                    break;
                got += static_cast<size_t>(n);
            }
            close(readEnd);
        });
        if (c.readFirst == 0)
            reader.join();
        const SpawnResult r = spawnProgram({KELVARN_BINARY}, input, fds[1]);
        close(fds[1]);
        if (reader.joinable())
            reader.join();
        ASSERT_FALSE(r.hung);
        const bool diedOfSigpipe = WIFSIGNALED(r.status) && WTERMSIG(r.status) == SIGPIPE;
        const bool endedNormally = WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0;
        EXPECT_TRUE(diedOfSigpipe || endedNormally) << "status " << r.status;
    }
    unlink(input.c_str());
}

}  // namespace
