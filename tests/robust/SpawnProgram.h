#pragma once

// Starts the program with its standard streams on whatever descriptors a
// test needs (/dev/full, a pipe whose reader has gone, a file, pipes the
// test feeds and drains itself) and waits for it, with its resource usage.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace kelvarn_robust {

struct SpawnResult {
    int status = 0;
    long maxRssKb = 0;     // peak resident set of the child
    bool hung = false;     // killed by the watchdog
    std::string err;       // what the child wrote to stderr
};

// Writes bytes to a fresh temporary file and returns its path.
inline std::string writeTempFile(const std::vector<unsigned char>& bytes)
{
    char path[] = "/tmp/kelvarn-robust-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0)
        throw std::runtime_error("mkstemp failed");
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0)
            throw std::runtime_error("write failed");
        done += static_cast<size_t>(n);
    }
    close(fd);
    return path;
}

inline std::string readFile(const std::string& path)
{
    std::string text;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        char buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0)
            text.append(buffer, n);
        std::fclose(f);
    }
    return text;
}

struct RunningProgram {
    pid_t pid = -1;
    std::string errPath;
};

// Starts argv[0] with stdin from stdinFd, or from the file inputPath when
// stdinFd is -1, and stdout on stdoutFd; stderr is collected. SIGPIPE is at
// its default in the child whatever the test process does with it. The
// child inherits no other descriptor of the test that lacks close-on-exec.
inline RunningProgram startProgram(const std::vector<std::string>& argv, int stdinFd, const std::string& inputPath,
                                   int stdoutFd)
{
    RunningProgram program;
    char errPath[] = "/tmp/kelvarn-robust-err-XXXXXX";
    const int errFd = mkstemp(errPath);
    if (errFd < 0)
        throw std::runtime_error("mkstemp failed");
    program.errPath = errPath;

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stdinFd >= 0)
        posix_spawn_file_actions_adddup2(&actions, stdinFd, 0);
    else
        posix_spawn_file_actions_addopen(&actions, 0, inputPath.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, stdoutFd, 1);
    posix_spawn_file_actions_adddup2(&actions, errFd, 2);

    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t pipeOnly, none;
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &pipeOnly);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::vector<char*> args;
    std::vector<std::string> copies = argv;
    for (std::string& a : copies)
        args.push_back(&a[0]);
    args.push_back(nullptr);

    const int rc = posix_spawn(&program.pid, args[0], &actions, &attributes, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    close(errFd);
    if (rc != 0)
        throw std::runtime_error("posix_spawn failed");
    return program;
}

// Waits for a started program. One still running after watchdogSeconds is
// killed and reported as hung: the figure is far beyond any normal run and
// only there so that a hang fails instead of blocking the suite.
inline SpawnResult waitForProgram(const RunningProgram& program, int watchdogSeconds = 120)
{
    SpawnResult result;
    rusage usage{};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(watchdogSeconds);
    for (;;) {
        const pid_t done = wait4(program.pid, &result.status, WNOHANG, &usage);
        if (done == program.pid)
            break;
        if (std::chrono::steady_clock::now() > deadline) {
            result.hung = true;
            kill(program.pid, SIGKILL);
            wait4(program.pid, &result.status, 0, &usage);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    result.maxRssKb = usage.ru_maxrss;
    result.err = readFile(program.errPath);
    unlink(program.errPath.c_str());
    return result;
}

// Runs argv[0] with stdin from inputPath, so the child never waits on the
// test, and stdout on stdoutFd.
inline SpawnResult spawnProgram(const std::vector<std::string>& argv, const std::string& inputPath, int stdoutFd,
                                int watchdogSeconds = 120)
{
    return waitForProgram(startProgram(argv, -1, inputPath, stdoutFd), watchdogSeconds);
}

}  // namespace kelvarn_robust
