// Standard input and output on pipes that another holder left non-blocking
// (O_NONBLOCK belongs to the pipe end, so every process holding that end
// shares it). The feeder holds the next part of the stream back until the
// program has read all there is and sleeps waiting for more; the reader
// stops reading until the program has filled the output pipe and sleeps
// waiting for room. So each pause meets the program at a read or a write
// that would block, and the run must still convert the whole stream: the
// output byte for byte as the synthesizer expects of any run, the same
// status lines, exit 0.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "robust/RobustStreams.h"
#include "robust/SpawnProgram.h"

namespace {

using namespace kelvarn_robust;

// Whether the process sleeps in poll(), from the system call the kernel
// says it is in; gone is set once it has ended.
bool sleepsInPoll(pid_t pid, bool* gone)
{
    const std::string dir = "/proc/" + std::to_string(pid);
    std::ifstream stat(dir + "/stat");
    std::string field;
    std::getline(stat, field, ')');  // pid and command name
    char state = '?';
    if (!(stat >> state) || state == 'Z' || state == 'X') {
        *gone = true;
        return false;
    }
    std::ifstream call(dir + "/syscall");
    long number = -1;
    if (!(call >> number))
        return false;  // "running"
#ifdef SYS_poll
    if (number == SYS_poll)
        return true;
#endif
    return number == SYS_ppoll;
}

int unread(int fd)
{
    int bytes = 0;
    return ioctl(fd, FIONREAD, &bytes) == 0 ? bytes : -1;
}

// Waits until the condition holds or the program has ended; true in the
// first case. The bound only turns a fault into a failure.
template <typename Condition>
bool waitFor(pid_t pid, Condition condition)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        bool gone = false;
        const bool polling = sleepsInPoll(pid, &gone);
        if (gone)
            return false;
        if (polling && condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// Writes to the test's own end of the input pipe, which is non-blocking
// too so that a program that stopped reading cannot hang the test.
bool feedAll(int fd, pid_t pid, const unsigned char* bytes, size_t count)
{
    while (count > 0) {
        const ssize_t n = write(fd, bytes, count);
        if (n > 0) {
            bytes += n;
            count -= static_cast<size_t>(n);
            continue;
        }
        bool gone = false;
        sleepsInPoll(pid, &gone);
        if (gone)
            return false;
        pollfd entry{fd, POLLOUT, 0};
        poll(&entry, 1, 10);
    }
    return true;
}

struct PipeRun {
    SpawnResult result;
    std::string out;
    int inputWaitsMet = 0;   // pauses that found the program waiting for input
    int outputWaitsMet = 0;  // pauses that found it waiting for room
    bool timedOut = false;   // killed at the run's deadline
};

// A whole run takes well under a second; a program that hangs (or stops
// reading or writing) is killed after this, which ends every wait of the
// feeder and the reader, so the test fails in seconds.
constexpr std::chrono::seconds runDeadline(20);

PipeRun runOnNonBlockingPipes(const std::vector<std::string>& args, const Bytes& stream, size_t expectedSize)
{
    PipeRun run;
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe2 failed");
    // The program's ends.
    fcntl(in[0], F_SETFL, fcntl(in[0], F_GETFL) | O_NONBLOCK);
    fcntl(out[1], F_SETFL, fcntl(out[1], F_GETFL) | O_NONBLOCK);
    fcntl(in[1], F_SETFL, fcntl(in[1], F_GETFL) | O_NONBLOCK);
    const RunningProgram program = startProgram(args, in[0], "", out[1]);
    close(out[1]);
    // in[0] stays open here so the test can see how much is still unread.
    std::atomic<bool> inputClosed{false};

    std::mutex finishing;
    std::condition_variable finishedChanged;
    bool finished = false;
    std::thread watchdog([&] {
        std::unique_lock<std::mutex> lock(finishing);
        if (!finishedChanged.wait_for(lock, runDeadline, [&] { return finished; })) {
            run.timedOut = true;
            kill(program.pid, SIGKILL);
        }
    });

    std::thread feeder([&] {
        const size_t parts = 4;
        for (size_t p = 0; p < parts; ++p) {
            const size_t from = stream.size() * p / parts, to = stream.size() * (p + 1) / parts;
            if (!feedAll(in[1], program.pid, stream.data() + from, to - from))
                break;
            if (waitFor(program.pid, [&] { return unread(in[0]) == 0; }))
                ++run.inputWaitsMet;
        }
        close(in[1]);
        inputClosed = true;
    });

    std::thread reader([&] {
        const std::vector<size_t> pauses = {0, expectedSize / 4, expectedSize / 2};
        size_t next = 0;
        char buffer[8192];
        for (;;) {
            if (next < pauses.size() && run.out.size() >= pauses[next]) {
                ++next;
                // Asleep with input (or the end) to read: waiting for room.
                if (waitFor(program.pid, [&] { return unread(in[0]) > 0 || inputClosed; }))
                    ++run.outputWaitsMet;
            }
            const ssize_t n = read(out[0], buffer, sizeof buffer);
            if (n <= 0)
                break;
            run.out.append(buffer, static_cast<size_t>(n));
        }
    });

    feeder.join();
    reader.join();
    {
        const std::lock_guard<std::mutex> lock(finishing);
        finished = true;
    }
    finishedChanged.notify_all();
    watchdog.join();
    close(in[0]);
    close(out[0]);
    run.result = waitForProgram(program);
    return run;
}

TEST(RobustNonBlockingPipe, BothEndsConvertTheWholeStreamAsABlockingRun)
{
    // Several pipe capacities of output, so that the reader's pauses fill
    // the pipe more than once.
    const StreamRecipe recipe{"nonblocking", 320, 240, 40, zovik::TileChoice::Random, false, false, 0, true, 85};
    const auto synth = synthesize(recipe, 5);
    struct Case {
        const char* name;
        std::vector<std::string> args;
        zovik::OutputForm form;
    };
    for (const Case& c : {Case{"plain", {KELVARN_BINARY}, zovik::OutputForm::Plain},
                          Case{"server push", {KELVARN_BINARY, "-s"}, zovik::OutputForm::ServerPush}}) {
        SCOPED_TRACE(c.name);
        const Bytes expected = synth.expectedStdout(c.form);
        ASSERT_GT(expected.size(), 4u * 65536u);
        const PipeRun run = runOnNonBlockingPipes(c.args, synth.stream(), expected.size());
        ASSERT_FALSE(run.timedOut) << "no end within " << runDeadline.count() << " s";
        ASSERT_FALSE(run.result.hung);
        EXPECT_TRUE(WIFEXITED(run.result.status) && WEXITSTATUS(run.result.status) == 0)
            << "status " << run.result.status;
        EXPECT_EQ(run.result.err, synth.expectedStderr());
        EXPECT_EQ(run.out.size(), expected.size());
        EXPECT_TRUE(run.out == std::string(expected.begin(), expected.end())) << "output differs";
        // The pauses met the program asleep at both ends, not spinning.
        EXPECT_GE(run.inputWaitsMet, 1);
        EXPECT_GE(run.outputWaitsMet, 1);
    }
}

}  // namespace
