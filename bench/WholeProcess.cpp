/*
 * Spawns the kelvarn program and the jpeg_frames tool as child processes on stream files and
 * prints two Markdown tables, one comparing wall times and one splitting kelvarn's CPU time and
 * page faults by phase. runProcess does the measuring for both; its callers gather the timings
 * round by round, leave out round 0 and reduce the rest with spreadOf. For a stream row, kelvarn's
 * output is first saved as a .mjpg file and checked, then fed to jpeg_frames, so both sides handle
 * the same frames. The files live in workDir, which must already exist. A child that cannot start
 * or fails ends the whole bench, whereas wrong output only marks its row and adds to the return
 * value.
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

// POSIX leaves it to the program to declare environ.
extern char** environ;

namespace kelvarn_bench {

namespace {

struct Timing {
    double wallMs;
    double cpuMs;
    long pageFaults;  // minor and major
};

// Runs argv with stdin from inPath and stdout on outPath (stderr dropped),
// and waits for it; `simd`, when given, is its KELVARN_SIMD.
Timing runProcess(const std::vector<std::string>& argv, const std::string& inPath, const std::string& outPath,
                  const char* simd = nullptr)
{
    // The bench's own environment, KELVARN_SIMD included unless the row sets it.
    std::vector<std::string> envStrings;
    // With simd given, an inherited KELVARN_SIMD entry is dropped before the new one is added, so
    // the child finds a single value: KELVARN_SIMD=avx2 in the shell and simd "portable" leave
    // just KELVARN_SIMD=portable.
    for (char** entry = environ; *entry != nullptr; ++entry)
        if (simd == nullptr || std::string(*entry).rfind("KELVARN_SIMD=", 0) != 0)
            envStrings.push_back(*entry);
    if (simd != nullptr)
        envStrings.push_back(std::string("KELVARN_SIMD=") + simd);
    std::vector<char*> env;
    // These pointers lead into envStrings, so they are taken only once it is complete; a later
    // push_back could move the strings and leave the pointers dangling.
    for (std::string& e : envStrings)
        env.push_back(&e[0]);
    env.push_back(nullptr);

    // The actions are carried out in the child, so the bench's own stdin, stdout and stderr stay
    // as they are.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, inPath.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // posix_spawn wants pointers to non-const char, hence writable copies, which have to live
    // until the spawn call is over.
    std::vector<std::string> copies = argv;
    std::vector<char*> args;
    for (std::string& a : copies)
        args.push_back(&a[0]);
    args.push_back(nullptr);

    // The clock starts after the arguments and environment are built and stops once the child has
    // been reaped, so wall time covers process creation, exec, the run and exit, but not the
    // preparation above.
    const auto start = std::chrono::steady_clock::now();
    pid_t pid;
    // posix_spawn does not search PATH, unlike posix_spawnp, so argv[0] has to be a usable path to
    // the program.
    if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), env.data()) != 0) {
        std::perror(args[0]);
        std::exit(1);
    }
    int status = 0;
    rusage usage{};
    // wait4 reports the usage of this one child, where getrusage with RUSAGE_CHILDREN would add up
    // all children reaped so far.
    wait4(pid, &status, 0, &usage);
    const auto end = std::chrono::steady_clock::now();
    posix_spawn_file_actions_destroy(&actions);
    // Death by a signal counts as failure too. The status printed is the raw wait status, not the
    // exit code: on Linux, exit code 1 shows as 256.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "%s failed (status %d)\n", args[0], status);
        std::exit(1);
    }
    // Seconds and microseconds to milliseconds: 1 s and 250000 us give 1000 + 250 = 1250.
    auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
    return {std::chrono::duration<double, std::milli>(end - start).count(), ms(usage.ru_utime) + ms(usage.ru_stime),
            usage.ru_minflt + usage.ru_majflt};
}

std::string readFile(const std::string& path)
{
    // A file that cannot be opened reads as an empty string, without an error.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const std::string& path, const Bytes& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

struct Stream {
    std::string label;
    CaseSetup setup;
    std::vector<std::string> args = {};  // kelvarn's options
    const char* simd = nullptr;         // KELVARN_SIMD, or the default
};

// The name leaves out the share, the label and the SIMD setting, so rows that differ only in these
// use the same files, one after the other. This works because each user writes its stream before
// running anything on it.
std::string streamPath(const WholeProcessOptions& o, const CaseSetup& setup)
{
    return o.workDir + "/" + std::to_string(setup.width) + "x" + std::to_string(setup.height) + "-" +
           contentName(setup.content) + "-" + kindName(setup.kind) + "-" + std::to_string(setup.frames);
}

// Where a whole process's time goes: start-up (an empty input), the first
// frame (a stream of that frame alone, less start-up) and the frames after
// it (the whole stream, less the first frame's stream), in CPU time and
// page faults, medians of runs taken in turns.
void printBreakdown(const WholeProcessOptions& o, int runs)
{
    std::printf("\n| stream (dense) | frames | start-up cpu ms | first frame cpu ms | the rest cpu ms | page faults: start-up, first frame, the rest | whole wall ms |\n");
    std::printf("|---|--:|--:|--:|--:|--:|--:|\n");
    // The empty file is not written here: printStartUpRow has to have run before.
    const std::string null = "/dev/null", empty = o.workDir + "/empty";
    for (const auto& size : {std::make_pair(1280, 960), std::make_pair(1920, 1088)}) {
        for (const FrameKind kind : {FrameKind::Clustered, FrameKind::Scattered}) {
            const CaseSetup whole{size.first, size.second, Content::Dense, kind, 0.02, 40};
            CaseSetup first = whole;
            first.frames = 1;
            const std::string wholePath = streamPath(o, whole) + ".zvk", firstPath = streamPath(o, first) + ".zvk";
            writeFile(wholePath, makeLongStream(whole));
            writeFile(firstPath, makeLongStream(first));
            std::vector<double> cpu[3], faults[3], wall;
            for (int r = 0; r <= runs; ++r) {
                // A braced list is evaluated left to right, so the three runs happen in this
                // order: t[0] start-up, t[1] the first frame's stream, t[2] the whole stream.
                const Timing t[3] = {runProcess({o.kelvarn}, empty, null), runProcess({o.kelvarn}, firstPath, null),
                                     runProcess({o.kelvarn}, wholePath, null)};
                if (r == 0)
                    continue;
                for (int i = 0; i < 3; ++i) {
                    cpu[i].push_back(t[i].cpuMs);
                    faults[i].push_back(static_cast<double>(t[i].pageFaults));
                }
                wall.push_back(t[2].wallMs);
            }
            // The phases printed below are differences of these medians, not medians of per-round
            // differences: medians of 2, 10 and 50 ms print as 2, 8 and 40. Noise can therefore
            // push a small phase below zero.
            const double c0 = spreadOf(cpu[0]).median, c1 = spreadOf(cpu[1]).median, c2 = spreadOf(cpu[2]).median;
            const double f0 = spreadOf(faults[0]).median, f1 = spreadOf(faults[1]).median,
                         f2 = spreadOf(faults[2]).median;
            const Spread sw = spreadOf(wall);
            std::printf("| %dx%d %s | %d | %.2f | %.2f | %.2f | %.0f, %.0f, %.0f | %.1f [%.1f-%.1f] |\n", size.first,
                        size.second, kind == FrameKind::Clustered ? "block 2%" : "scatter 2%", whole.frames, c0,
                        c1 - c0, c2 - c1, f0, f1 - f0, f2 - f1, sw.median, sw.min, sw.max);
            std::fflush(stdout);
        }
    }
    std::printf("\nCPU time (user + system, as the kernel counts it for the child) and page faults: medians of %d\n"
                "runs; first frame = the stream of the first frame alone less an empty input, the rest = the whole\n"
                "stream less the first frame's stream. The first frame carries every tile.\n",
                runs);
}

}  // namespace

namespace {

// The streams of the table: full and 2% delta frames at two sizes, the
// narrower run copies, and a 3840x2160 camera with both buffers raised.
std::vector<Stream> wholeProcessStreams(const WholeProcessOptions& o)
{
    std::vector<Stream> streams;
    for (const auto& size : {std::make_pair(1280, 960), std::make_pair(1920, 1088)}) {
        const int w = size.first, h = size.second;
        streams.push_back({"intra", {w, h, Content::Dense, FrameKind::Intra, 1, 30}});
        // With 5 frames instead of 30, start-up and the first frame make up a larger part of the
        // time.
        if (!o.quick)
            streams.push_back({"intra", {w, h, Content::Dense, FrameKind::Intra, 1, 5}});
        streams.push_back({"block 2%", {w, h, Content::Dense, FrameKind::Clustered, 0.02, 40}});
        if (!o.quick) {
            streams.push_back({"block 2%", {w, h, Content::Dense, FrameKind::Clustered, 0.02, 5}});
            streams.push_back({"scatter 2%", {w, h, Content::Dense, FrameKind::Scattered, 0.02, 40}});
            // The narrower run copies, as processors without the wider instructions run them.
            for (const char* simd : {"avx2", "portable"}) {
                streams.push_back({std::string("block 2%, ") + simd, {w, h, Content::Dense, FrameKind::Clustered, 0.02, 40}, {}, simd});
                streams.push_back({std::string("scatter 2%, ") + simd, {w, h, Content::Dense, FrameKind::Scattered, 0.02, 40}, {}, simd});
            }
        }
    }
    // A 3840x2160 camera needs both buffers raised.
    streams.push_back({"intra, -M 8", {3840, 2160, Content::Dense, FrameKind::Intra, 1, o.quick ? 3 : 10}, {"-M", "8"}});
    // A full list has 20 streams, nine for each of the two sizes and two at 3840x2160; a quick one
    // has 5.
    if (!o.quick)
        streams.push_back({"block 2%, -M 8", {3840, 2160, Content::Dense, FrameKind::Clustered, 0.02, 40}, {"-M", "8"}});
    return streams;
}

// The order matters: it has to match the table's column headings, and printStreamRow takes entry 0
// as the transcode and entry 1 as the decode for its ratios. The second string is the mode passed
// to jpeg_frames.
const std::vector<std::pair<const char*, std::string>> yardsticks = {
    {"transcode", "transcode"}, {"decode", "decode"}, {"pixel", "pixel"}, {"copy", "copy"}};

// Start-up alone: an empty input (kelvarn) and an empty Motion JPEG.
void printStartUpRow(const WholeProcessOptions& o, int runs)
{
    const std::string null = "/dev/null";
    const std::string empty = o.workDir + "/empty";
    writeFile(empty, {});
    std::vector<double> k, t, ratio;
    for (int r = 0; r <= runs; ++r) {
        const Timing tk = runProcess({o.kelvarn}, empty, null);
        const Timing tt = runProcess({o.jpegFrames, "transcode"}, empty, null);
        if (r == 0)
            continue;
        k.push_back(tk.wallMs);
        t.push_back(tt.wallMs);
        // Above 1 means kelvarn was faster: 6 ms against 2 ms gives 3.00x.
        ratio.push_back(tt.wallMs / tk.wallMs);
    }
    const Spread sk = spreadOf(k), st = spreadOf(t), sr = spreadOf(ratio);
    // The blank cells keep the columns in line; decode, pixel and copy are not run on the empty
    // input.
    std::printf("| empty input | 0 | %.2f [%.2f-%.2f] | %.2f [%.2f-%.2f] | | | | %.2fx [%.2f-%.2f] | |\n", sk.median,
                sk.min, sk.max, st.median, st.min, st.max, sr.median, sr.min, sr.max);
    std::fflush(stdout);
}

// One stream's row; false when kelvarn's output is not the expected one.
bool printStreamRow(const WholeProcessOptions& o, int runs, const Stream& s)
{
    const std::string null = "/dev/null";
    const std::string base = streamPath(o, s.setup);
    const std::string zvk = base + ".zvk", mjpg = base + ".mjpg";
    std::vector<std::string> kelvarn = {o.kelvarn};
    kelvarn.insert(kelvarn.end(), s.args.begin(), s.args.end());
    Bytes expected;
    writeFile(zvk, makeLongStream(s.setup, &expected));
    // This untimed run has to come first, as its output is both what gets checked and the input of
    // the jpeg_frames runs below. It uses the row's own SIMD setting, so the narrower run copies
    // are checked as well.
    runProcess(kelvarn, zvk, mjpg, s.simd);
    const bool same = readFile(mjpg) == std::string(expected.begin(), expected.end());

    std::vector<double> k;
    std::vector<std::vector<double>> y(yardsticks.size()), ratio(2);
    for (int r = 0; r <= runs; ++r) {
        const Timing tk = runProcess(kelvarn, zvk, null, s.simd);
        std::vector<Timing> ty;
        for (const auto& yard : yardsticks)
            ty.push_back(runProcess({o.jpegFrames, yard.second}, mjpg, null));
        if (r == 0)
            continue;  // warming up the page cache
        k.push_back(tk.wallMs);
        for (size_t i = 0; i < ty.size(); ++i)
            y[i].push_back(ty[i].wallMs);
        // Dividing within a round compares runs made close together, so a slow spell of the
        // machine tends to affect both sides. The median ratio may thus differ from the ratio of
        // the two medians printed in the row.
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
    // Flushing shows each row as soon as it is done, even when stdout goes to a file or pipe.
    std::fflush(stdout);
    return same;
}

}  // namespace

int runWholeProcessTable(const WholeProcessOptions& o)
{
    const std::vector<Stream> streams = wholeProcessStreams(o);
    // Quick mode only lowers the number of runs: 11 becomes 5, while 3 stays 3.
    const int runs = o.quick ? std::min(o.runs, 5) : o.runs;
    std::printf("| stream (dense) | frames | kelvarn ms | transcode ms | decode ms | pixel ms | copy ms | transcode / kelvarn | decode / kelvarn |\n");
    std::printf("|---|--:|--:|--:|--:|--:|--:|--:|--:|\n");
    printStartUpRow(o, runs);
    int failures = 0;
    // A mismatch adds 1 and the remaining streams still run, so the result is the number of rows
    // with wrong output.
    for (const Stream& s : streams)
        failures += !printStreamRow(o, runs, s);
    std::printf("\nWhole processes, stdin from a file, stdout to /dev/null: wall ms per run, median [min-max] of %d\n"
                "runs taken in turns (kelvarn, then each libjpeg-turbo process on kelvarn's output of the same\n"
                "stream). transcode: jpeg_read_coefficients + jpeg_write_coefficients of every frame; decode:\n"
                "jpeg_read_coefficients alone; pixel: decode to RGB + encode; copy: each frame copied and written.\n"
                "Ratios are taken run by run. The first frame of every stream carries every tile. Rows ending in\n"
                "avx2 or portable: kelvarn run with KELVARN_SIMD set so.\n",
                runs);
    printBreakdown(o, runs);
    return failures;
}

}  // namespace kelvarn_bench
