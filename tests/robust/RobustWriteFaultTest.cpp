// Output that cannot be written: a full device keeps the run going and the
// frame count right; a reader that goes away ends the run (SIGPIPE at its
// default), and never makes it hang.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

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

TEST(RobustWriteFault, FullDeviceKeepsConvertingAndCountsEveryFrame)
{
    const auto synth = longStream();
    const std::string input = writeTempFile(synth.stream());
    const std::string count = "Frames written: " + std::to_string(synth.completedFrames()) + "\n";
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{KELVARN_BINARY}, std::vector<std::string>{KELVARN_BINARY, "-s"}}) {
        SCOPED_TRACE(args.size() == 1 ? "plain" : "server push");
        const int full = open("/dev/full", O_WRONLY);
        ASSERT_GE(full, 0);
        const SpawnResult r = spawnProgram(args, input, full);
        close(full);
        ASSERT_FALSE(r.hung);
        EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << "status " << r.status;
        // Every frame was converted and reported, written or not.
        EXPECT_EQ(r.err, synth.expectedStderr());
        EXPECT_TRUE(r.err.size() >= count.size() && r.err.compare(r.err.size() - count.size(), count.size(), count) == 0);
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
