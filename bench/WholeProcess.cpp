/*
 * Times kelvarn against the libjpeg-turbo yardsticks as whole processes and prints the results as
 * a Markdown table. Each synthesized stream is written to the work directory and converted once
 * untimed; that output is compared with the expected bytes and then serves as the yardsticks'
 * input. Timed rounds run every program in turn, so that a drift in machine load touches all of
 * them alike. A wrong output is counted and returned, while a process that cannot start or fails
 * ends the benchmark.
 */
#include "bench/WholeProcess.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

#include "bench/BenchCases.h"
#include "bench/Spread.h"

// POSIX leaves this declaration to the program; it is passed on so that children inherit the
// environment.
extern char** environ;

namespace kelvarn_bench {

namespace {

struct Timing {
    double wallMs;
    double cpuMs;
};

// Runs argv with stdin from inPath and stdout on outPath (stderr dropped),
// and waits for it.
Timing runProcess(const std::vector<std::string>& argv, const std::string& inPath, const std::string& outPath)
{
    // The child opens its own descriptors 0, 1 and 2 from this list, so the opening falls within
    // the measured time.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, inPath.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // posix_spawn wants writable char pointers, hence the copies. They must outlive the call and
    // stay unchanged once args points into them.
    std::vector<std::string> copies = argv;
    std::vector<char*> args;
    for (std::string& a : copies)
        args.push_back(&a[0]);
    args.push_back(nullptr);

    const auto start = std::chrono::steady_clock::now();
    pid_t pid;
    // posix_spawn does not search PATH, so the first argument has to be a usable path to the
    // program.
    if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) {
        std::perror(args[0]);
        std::exit(1);
    }
    int status = 0;
    rusage usage{};
    // wait4 also reports the resource usage of this one child, which a running total over all
    // children would not give.
    wait4(pid, &status, 0, &usage);
    const auto end = std::chrono::steady_clock::now();
    posix_spawn_file_actions_destroy(&actions);
    // Death by a signal counts as failure too; the time of a broken run must not reach the table.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "%s failed (status %d)\n", args[0], status);
        std::exit(1);
    }
    // 1 s and 250000 us become 1250 ms. The CPU figure is user plus system time.
    auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
    return {std::chrono::duration<double, std::milli>(end - start).count(), ms(usage.ru_utime) + ms(usage.ru_stime)};
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The stream is flushed and closed on return, before a child process opens the file.
void writeFile(const std::string& path, const Bytes& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

struct Stream {
    std::string label;
    CaseSetup setup;
};

}  // namespace

int runWholeProcessTable(const WholeProcessOptions& o)
{
    std::vector<Stream> streams;
    // A full run makes five streams per size, ten in all; a quick one keeps only the 30-frame
    // intra and 40-frame block streams, four in all. Start-up weighs more in the 5-frame streams.
    for (const auto& size : {std::make_pair(1280, 960), std::make_pair(1920, 1088)}) {
        const int w = size.first, h = size.second;
        streams.push_back({"intra", {w, h, Content::Dense, FrameKind::Intra, 1, 30}});
        if (!o.quick)
            streams.push_back({"intra", {w, h, Content::Dense, FrameKind::Intra, 1, 5}});
        streams.push_back({"block 2%", {w, h, Content::Dense, FrameKind::Clustered, 0.02, 40}});
        if (!o.quick) {
            streams.push_back({"block 2%", {w, h, Content::Dense, FrameKind::Clustered, 0.02, 5}});
            streams.push_back({"scatter 2%", {w, h, Content::Dense, FrameKind::Scattered, 0.02, 40}});
        }
    }
    // Quick mode only lowers the count: 20 becomes 5, but 3 stays 3.
    const int runs = o.quick ? std::min(o.runs, 5) : o.runs;
    const std::string null = "/dev/null";
    // The order is relied on below: the columns are printed in it, and the ratios take entries 0
    // and 1 as transcode and decode.
    const std::vector<std::pair<const char*, std::string>> yardsticks = {
        {"transcode", "transcode"}, {"decode", "decode"}, {"pixel", "pixel"}, {"copy", "copy"}};

    std::printf("| stream (dense) | frames | kelvarn ms | transcode ms | decode ms | pixel ms | copy ms | transcode / kelvarn | decode / kelvarn |\n");
    std::printf("|---|--:|--:|--:|--:|--:|--:|--:|--:|\n");
    int failures = 0;

    // Start-up alone: an empty input (kelvarn) and an empty Motion JPEG.
    {
        const std::string empty = o.workDir + "/empty";
        writeFile(empty, {});
        std::vector<double> k, t, ratio;
        // Runs one round more than asked and drops round 0 as a warm-up, so 5 runs mean 6 rounds
        // and 5 samples.
        for (int r = 0; r <= runs; ++r) {
            const Timing tk = runProcess({o.kelvarn}, empty, null);
            const Timing tt = runProcess({o.jpegFrames, "transcode"}, empty, null);
            if (r == 0)
                continue;
            k.push_back(tk.wallMs);
            t.push_back(tt.wallMs);
            // Dividing within a round pairs times taken close together. A value above 1 means
            // kelvarn took less time.
            ratio.push_back(tt.wallMs / tk.wallMs);
        }
        const Spread sk = spreadOf(k), st = spreadOf(t), sr = spreadOf(ratio);
        std::printf("| empty input | 0 | %.2f [%.2f-%.2f] | %.2f [%.2f-%.2f] | | | | %.2fx [%.2f-%.2f] | |\n", sk.median,
                    sk.min, sk.max, st.median, st.min, st.max, sr.median, sr.min, sr.max);
        std::fflush(stdout);
    }

    for (const Stream& s : streams) {
        // The frame count belongs in the name, as in 1280x960-dense-intra-30; without it the long
        // and short streams of a kind would share files.
        const std::string base = o.workDir + "/" + std::to_string(s.setup.width) + "x" + std::to_string(s.setup.height) +
                                 "-" + contentName(s.setup.content) + "-" + kindName(s.setup.kind) + "-" +
                                 std::to_string(s.setup.frames);
        const std::string zvk = base + ".zvk", mjpg = base + ".mjpg";
        Bytes expected;
        writeFile(zvk, makeLongStream(s.setup, &expected));
        // This run must come before the timed rounds, because the yardsticks read the Motion JPEG
        // it leaves behind.
        runProcess({o.kelvarn}, zvk, mjpg);
        const bool same = readFile(mjpg) == std::string(expected.begin(), expected.end());
        // A mismatch adds one, but the stream is still timed and its row is marked at the end.
        failures += !same;

        std::vector<double> k;
        // One list of times per yardstick, and one list of ratios each for transcode and decode.
        std::vector<std::vector<double>> y(yardsticks.size()), ratio(2);
        for (int r = 0; r <= runs; ++r) {
            const Timing tk = runProcess({o.kelvarn}, zvk, null);
            std::vector<Timing> ty;
            for (const auto& yard : yardsticks)
                ty.push_back(runProcess({o.jpegFrames, yard.second}, mjpg, null));
            if (r == 0)
                continue;  // warming up the page cache
            k.push_back(tk.wallMs);
            for (size_t i = 0; i < ty.size(); ++i)
                y[i].push_back(ty[i].wallMs);
            ratio[0].push_back(ty[0].wallMs / tk.wallMs);
            ratio[1].push_back(ty[1].wallMs / tk.wallMs);
        }
        const Spread sk = spreadOf(k);
        std::printf("| %dx%d %s | %d | %.1f [%.1f-%.1f]", s.setup.width, s.setup.height, s.label.c_str(),
                    s.setup.frames, sk.median, sk.min, sk.max);
        for (const auto& v : y) {
            const Spread sy = spreadOf(v);
            std::printf(" | %.1f [%.1f-%.1f]", sy.median, sy.min, sy.max);
        }
        for (const auto& v : ratio) {
            const Spread sr = spreadOf(v);
            std::printf(" | %.2fx [%.2f-%.2f]", sr.median, sr.min, sr.max);
        }
        std::printf(" |%s\n", same ? "" : " OUTPUT MISMATCH");
        // Shows each finished row at once, even when stdout is redirected and would otherwise be
        // held in a buffer.
        std::fflush(stdout);
    }
    std::printf("\nWhole processes, stdin from a file, stdout to /dev/null: wall ms per run, median [min-max] of %d\n"
                "runs taken in turns (kelvarn, then each libjpeg-turbo process on kelvarn's output of the same\n"
                "stream). transcode: jpeg_read_coefficients + jpeg_write_coefficients of every frame; decode:\n"
                "jpeg_read_coefficients alone; pixel: decode to RGB + encode; copy: each frame copied and written.\n"
                "Ratios are taken run by run. The first frame of every stream carries every tile.\n",
                runs);
    return failures;
}

}  // namespace kelvarn_bench
