// stdout_buffers: what writing kelvarn's output costs with a given stdio
// buffer. Writes frames the way the converter hands them to the writer (16
// header pieces, the scan, EOI: one fwrite each) to a file or to a pipe
// read by a child process, and reports the writer's time per frame.
//
//   stdout_buffers file PATH|pipe BUFFER_BYTES FRAME_BYTES FRAMES
//
// BUFFER_BYTES 0 keeps the C library's own buffer.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

double cpuMs()
{
    rusage r{};
    getrusage(RUSAGE_SELF, &r);
    return (r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1e3 + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e3;
}

}  // namespace

int main(int argc, char** argv)
{
    const bool toPipe = argc == 5 && std::strcmp(argv[1], "pipe") == 0;
    const bool toFile = argc == 6 && std::strcmp(argv[1], "file") == 0;
    if (!toPipe && !toFile) {
        std::fprintf(stderr, "usage: stdout_buffers file PATH|pipe BUFFER_BYTES FRAME_BYTES FRAMES\n");
        return 2;
    }
    const int first = toFile ? 3 : 2;
    const long bufferBytes = std::atol(argv[first]);
    const long scanBytes = std::atol(argv[first + 1]);
    const int frames = std::atoi(argv[first + 2]);

    pid_t reader = -1;
    if (toPipe) {
        int fds[2];
        if (pipe(fds) != 0)
            return 1;
        reader = fork();
        if (reader == 0) {
            close(fds[1]);
            std::vector<char> sink(1 << 16);
            while (read(fds[0], sink.data(), sink.size()) > 0) {
            }
            _exit(0);
        }
        close(fds[0]);
        dup2(fds[1], 1);
        close(fds[1]);
    } else {
        const int fd = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0)
            return 1;
        dup2(fd, 1);
        close(fd);
    }
    static std::vector<char> buffer;
    if (bufferBytes > 0) {
        buffer.resize(static_cast<size_t>(bufferBytes));
        std::setvbuf(stdout, buffer.data(), _IOFBF, buffer.size());
    }

    const std::vector<unsigned char> data(static_cast<size_t>(scanBytes), 0x5A);
    const int headerPieces[] = {2, 18, 5, 64, 5, 64, 19, 5, 28, 5, 178, 5, 28, 5, 178, 14};
    const auto start = std::chrono::steady_clock::now();
    const double cpuStart = cpuMs();
    for (int f = 0; f < frames; ++f) {
        for (int piece : headerPieces)
            std::fwrite(data.data(), static_cast<size_t>(piece), 1, stdout);
        std::fwrite(data.data(), data.size(), 1, stdout);
        std::fwrite(data.data(), 2, 1, stdout);
    }
    std::fflush(stdout);
    const double wall = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    const double cpu = cpuMs() - cpuStart;
    close(1);
    if (reader > 0)
        waitpid(reader, nullptr, 0);
    std::fprintf(stderr, "%s buffer %ld, frame %ld bytes: %.4f ms wall, %.4f ms cpu per frame\n", argv[1], bufferBytes,
                 scanBytes, wall / frames, cpu / frames);
    return 0;
}
