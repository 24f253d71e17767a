#pragma once

// Runs a program as a child process, feeds it stdin bytes and collects its
// stdout, stderr and wait status:
//
//   RunResult r = runProgram(KELVARN_BINARY, {"-s"}, input);
//   EXPECT_TRUE(r.exitedWith(0));
//
// stdin, stdout and stderr are pipes served together with poll(), so a child
// that writes a lot before it reads everything cannot deadlock the test.
// A child that stops reading early (a fatal error) is no problem either:
// the remaining input is dropped. SIGPIPE stays at its default in the child.

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <fcntl.h>

#include <cerrno>
#include <cstddef>
#include <ctime>
#include <stdexcept>
#include <string>
#include <vector>

namespace kelvarn_test {

struct RunOptions {
    // Bytes written to the child's stdin, which is then closed.
    std::vector<unsigned char> input;
    // Largest single write to stdin; 0 writes everything as fast as the
    // pipe takes it. Small values make the child see short reads (as long
    // as it keeps up), which exercises resuming parsers.
    size_t writeChunk = 0;
    // Start the child with descriptor 0 closed instead of a pipe.
    bool closeStdin = false;
    // "NAME=VALUE" entries set in the child's environment on top of the test's.
    std::vector<std::string> environment;
    // Start the child with descriptor 1 closed instead of a pipe.
    bool closeStdout = false;
};

struct RunResult {
    std::string out;  // everything the child wrote to stdout
    std::string err;  // everything the child wrote to stderr
    int status = 0;   // as from waitpid

    bool exitedWith(int code) const { return WIFEXITED(status) && WEXITSTATUS(status) == code; }
    bool killedBy(int signal) const { return WIFSIGNALED(status) && WTERMSIG(status) == signal; }
    // For failure messages: "exit 0", "signal 6".
    std::string describeStatus() const
    {
        if (WIFEXITED(status))
            return "exit " + std::to_string(WEXITSTATUS(status));
        if (WIFSIGNALED(status))
            return "signal " + std::to_string(WTERMSIG(status));
        return "status " + std::to_string(status);
    }
};

namespace detail {

inline void makePipe(int fds[2])
{
    if (pipe2(fds, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe2 failed");
}

inline void closeFd(int& fd)
{
    if (fd >= 0) {
        close(fd);
        fd = -1;
    }
}

// Reads what is there; closes fd at end of file.
inline void drain(int& fd, std::string& sink)
{
    char buffer[65536];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0)
        sink.append(buffer, static_cast<size_t>(n));
    else if (n == 0 || errno != EINTR)
        closeFd(fd);
}

// The child side between fork and exec: only async-signal-safe calls.
[[noreturn]] inline void execChild(const std::string& path, char* const* argv, char* const* envp,
                                   const RunOptions& options, int inRead, int outWrite, int errWrite)
{
    sigset_t pipeOnly;
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    sigprocmask(SIG_UNBLOCK, &pipeOnly, nullptr);
    signal(SIGPIPE, SIG_DFL);

    if (options.closeStdin)
        close(0);
    else
        dup2(inRead, 0);
    if (options.closeStdout)
        close(1);
    else
        dup2(outWrite, 1);
    dup2(errWrite, 2);
    // The pipe descriptors themselves are close-on-exec.
    if (envp != nullptr)
        execve(path.c_str(), argv, envp);
    else
        execv(path.c_str(), argv);
    _exit(127);
}

// Writing into a pipe whose reader has gone raises SIGPIPE in the writer;
// the test process keeps SIGPIPE blocked while it feeds the child and
// swallows a pending one afterwards, so its own disposition never changes.
class SigpipeBlock {
public:
    SigpipeBlock()
    {
        sigset_t pipeOnly;
        sigemptyset(&pipeOnly);
        sigaddset(&pipeOnly, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipeOnly, &previous);
    }
    ~SigpipeBlock()
    {
        sigset_t pipeOnly;
        sigemptyset(&pipeOnly);
        sigaddset(&pipeOnly, SIGPIPE);
        const timespec noWait{0, 0};
        while (sigtimedwait(&pipeOnly, nullptr, &noWait) == SIGPIPE) {
        }
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    }
    SigpipeBlock(const SigpipeBlock&) = delete;
    SigpipeBlock& operator=(const SigpipeBlock&) = delete;

private:
    sigset_t previous;
};

}  // namespace detail

inline RunResult runProgram(const std::string& path, const std::vector<std::string>& args,
                            const RunOptions& options)
{
    std::vector<std::string> argStrings;
    argStrings.push_back(path);
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& s : argStrings)
        argv.push_back(&s[0]);
    argv.push_back(nullptr);

    // The environment is put together before the fork: the child may only
    // make async-signal-safe calls.
    std::vector<std::string> envStrings;
    std::vector<char*> envp;
    if (!options.environment.empty()) {
        for (char** entry = environ; *entry != nullptr; ++entry) {
            const std::string text = *entry;
            const std::string name = text.substr(0, text.find('='));
            bool replaced = false;
            for (const std::string& set : options.environment)
                replaced = replaced || set.compare(0, name.size() + 1, name + "=") == 0;
            if (!replaced)
                envStrings.push_back(text);
        }
        envStrings.insert(envStrings.end(), options.environment.begin(), options.environment.end());
        for (std::string& entry : envStrings)
            envp.push_back(&entry[0]);
        envp.push_back(nullptr);
    }

    int in[2], out[2], err[2];
    detail::makePipe(in);
    detail::makePipe(out);
    detail::makePipe(err);

    detail::SigpipeBlock sigpipeBlock;
    const pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0)
        detail::execChild(path, argv.data(), envp.empty() ? nullptr : envp.data(), options, in[0], out[1], err[1]);

    close(in[0]);
    close(out[1]);
    close(err[1]);
    int inFd = in[1], outFd = out[0], errFd = err[0];
    if (options.closeStdin || options.input.empty())
        detail::closeFd(inFd);
    else
        fcntl(inFd, F_SETFL, fcntl(inFd, F_GETFL) | O_NONBLOCK);

    RunResult result;
    size_t written = 0;
    while (outFd >= 0 || errFd >= 0) {
        pollfd fds[3] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}, {inFd, POLLOUT, 0}};
        if (poll(fds, 3, -1) < 0) {
            if (errno == EINTR)
                continue;
            throw std::runtime_error("poll failed");
        }
        if (fds[0].revents != 0)
            detail::drain(outFd, result.out);
        if (fds[1].revents != 0)
            detail::drain(errFd, result.err);
        if (inFd >= 0 && fds[2].revents != 0) {
            size_t chunk = options.input.size() - written;
            if (options.writeChunk > 0 && chunk > options.writeChunk)
                chunk = options.writeChunk;
            const ssize_t n = write(inFd, options.input.data() + written, chunk);
            if (n > 0)
                written += static_cast<size_t>(n);
            else if (n < 0 && errno != EAGAIN && errno != EINTR)
                written = options.input.size();  // the child closed its stdin
            if (written == options.input.size())
                detail::closeFd(inFd);
        }
    }
    detail::closeFd(inFd);

    while (waitpid(pid, &result.status, 0) < 0 && errno == EINTR) {
    }
    return result;
}

inline RunResult runProgram(const std::string& path, const std::vector<std::string>& args,
                            const std::vector<unsigned char>& input = {})
{
    RunOptions options;
    options.input = input;
    return runProgram(path, args, options);
}

}  // namespace kelvarn_test
