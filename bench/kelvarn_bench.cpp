// kelvarn_bench: per-frame cost of kelvarn's conversion next to what
// libjpeg-turbo needs for the same frames, and whole-process timings.
//
//   kelvarn_bench [--quick] [--passes N] [--only SUBSTRING] [--kelvarn-only] [--shuffles]
//       prints the steady per-frame table (Markdown) on stdout; --only keeps
//       the cases whose name contains the text, --kelvarn-only times kelvarn
//       alone (for profiling)
//   kelvarn_bench --curve FILE [--quick] [--passes N]
//       steady delta-frame cost against the share of tiles carried, clustered
//       and scattered; prints the table and writes the points to FILE
//   kelvarn_bench --whole-process KELVARN JPEG_FRAMES DIR [--quick] [--runs N]
//       times the program and libjpeg-turbo processes (the jpeg_frames tool)
//       as whole processes on streams written to DIR
//   kelvarn_bench --write-stream FILE [--size WxH] [--frames N] [--kind intra|delta|block|scatter]
//                 [--dense] [--share PERCENT]
//       writes a synthesized camera stream for timing the whole program
//
// Per case (picture size x content x frame kind) four things are timed on
// the same frames: kelvarn in-process (framing, decoding, encoding, output
// into a reused buffer), libjpeg-turbo's coefficient transcode of the
// equivalent full-frame JPEG, libjpeg-turbo's pixel decode and re-encode of
// it, and a memcpy of the output bytes (the floor: what any converter pays
// to hand the frame on); kelvarn on its plain reference paths and
// libjpeg-turbo's decoding alone come along. Each is run once in a child
// process of its own so that its peak memory can be told apart from the
// others'; the times are taken in turns, one pass of each method per round,
// so that their ratios hold on a busy machine too.

#include <fcntl.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "bench/BenchCases.h"
#include "bench/Spread.h"
#include "bench/KelvarnInProcess.h"
#include "bench/LibjpegPaths.h"
#include "bench/WholeProcess.h"
#include "common/zorvcInstructionSetCap.h"
#include "scan/encode/zorvcWideRunCopy.h"

namespace kelvarn_bench {

namespace {

enum class Method { Kelvarn, Transcode, PixelRoundTrip, Memcpy, KelvarnPlain, Decode };
const Method allMethods[] = {Method::Kelvarn, Method::Transcode, Method::PixelRoundTrip, Method::Memcpy,
                             Method::KelvarnPlain, Method::Decode};
const int methodCount = 6;

// What a child reports back to the parent through a pipe.
struct Measurement {
    double msPerFrame = 0;     // median over the passes of the mean per frame
    double minMs = 0;          // fastest and slowest pass
    double maxMs = 0;
    long peakExtraKiB = 0;     // peak resident memory above the child's start
    int mismatches = 0;        // kelvarn only: frames that differ from the expected JPEG
    int errors = 0;            // kelvarn only: errorEncountered calls
    int ok = 0;
};

long readStatusKiB(const char* field)
{
    std::FILE* f = std::fopen("/proc/self/status", "r");
    if (f == nullptr)
        return 0;
    char line[256];
    long value = 0;
    const size_t n = std::strlen(field);
    while (std::fgets(line, sizeof line, f) != nullptr) {
        if (std::strncmp(line, field, n) == 0) {
            value = std::atol(line + n);
            break;
        }
    }
    std::fclose(f);
    return value;
}

// The peak a forked child starts with is the parent's; writing 5 to
// clear_refs sets it back to the current resident size.
void resetPeakRss()
{
    std::FILE* f = std::fopen("/proc/self/clear_refs", "w");
    if (f != nullptr) {
        std::fputs("5", f);
        std::fclose(f);
    }
}

double msBetween(Clock::time_point a, Clock::time_point b)
{
    return std::chrono::duration<double, std::milli>(b - a).count();
}

// The converter's status lines go to stderr; they are not what is measured
// and would bury the table, so stderr is parked on /dev/null meanwhile.
class StderrSilencer {
public:
    StderrSilencer() : saved(dup(2))
    {
        std::fflush(stderr);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 2);
        close(null);
    }
    ~StderrSilencer()
    {
        std::fflush(stderr);
        dup2(saved, 2);
        close(saved);
    }

private:
    int saved;
};

// One conversion of the case's stream; ms per timed frame. Frame 0 fills
// the store and is not timed; frame i's time is the time from the end of
// frame i-1 to the end of frame i.
double kelvarnPass(const BenchCase& bench, bool plainPaths)
{
    const KelvarnRun run = runKelvarn(bench.stream, false, plainPaths);
    if (run.frameEnds.size() < 2)
        return 0;
    return msBetween(run.frameEnds.front(), run.frameEnds.back()) / (run.frameEnds.size() - 1);
}

Measurement measureKelvarn(const BenchCase& bench, int passes, bool plainPaths)
{
    Measurement m;
    StderrSilencer quiet;
    // A first run checks the output against the expected frames; it also
    // warms up caches and the allocator like the timed runs after it.
    const KelvarnRun check = runKelvarn(bench.stream, true, plainPaths);
    m.errors = check.errors;
    if (check.jpegs.size() != bench.jpegs.size() + 1) {
        m.mismatches = -1;
    } else {
        for (size_t i = 0; i < bench.jpegs.size(); ++i)
            m.mismatches += check.jpegs[i + 1] != bench.jpegs[i];
    }

    std::vector<double> perPass;
    for (int p = 0; p < passes; ++p)
        perPass.push_back(kelvarnPass(bench, plainPaths));
    m.msPerFrame = spreadOf(perPass).median;
    return m;
}

// With passes 0: one pass, timed, without warming up.
template <typename PerFrame>
double timePasses(const BenchCase& bench, int passes, PerFrame perFrame)
{
    if (passes == 0) {
        const Clock::time_point start = Clock::now();
        for (const Bytes& jpeg : bench.jpegs)
            perFrame(jpeg);
        return msBetween(start, Clock::now()) / bench.jpegs.size();
    }
    std::vector<double> perPass;
    for (int p = 0; p < passes + 1; ++p) {
        const Clock::time_point start = Clock::now();
        for (const Bytes& jpeg : bench.jpegs)
            perFrame(jpeg);
        if (p > 0)  // the first pass only warms up
            perPass.push_back(msBetween(start, Clock::now()) / bench.jpegs.size());
    }
    return spreadOf(perPass).median;
}

Measurement measure(Method method, const BenchCase& bench, int passes)
{
    Measurement m;
    volatile size_t sink = 0;  // keeps the work from being optimized away
    switch (method) {
    case Method::Kelvarn:
        m = measureKelvarn(bench, passes, false);
        break;
    case Method::KelvarnPlain:
        m = measureKelvarn(bench, passes, true);
        break;
    case Method::Transcode: {
        LibjpegTranscoder transcoder;
        m.msPerFrame = timePasses(bench, passes, [&](const Bytes& j) { sink += transcoder.transcode(j.data(), j.size()); });
        break;
    }
    case Method::PixelRoundTrip: {
        LibjpegPixelRoundTrip roundTrip;
        m.msPerFrame = timePasses(bench, passes, [&](const Bytes& j) { sink += roundTrip.roundTrip(j.data(), j.size()); });
        break;
    }
    case Method::Decode: {
        LibjpegCoefficientDecoder decoder;
        m.msPerFrame = timePasses(bench, passes, [&](const Bytes& j) { sink += decoder.decode(j.data(), j.size()); });
        break;
    }
    case Method::Memcpy: {
        Bytes target(8u << 20);
        m.msPerFrame = timePasses(bench, passes, [&](const Bytes& j) {
            std::memcpy(target.data(), j.data(), j.size());
            sink += target[j.size() / 2];
        });
        break;
    }
    }
    return m;
}

// Times the methods in turns, one pass of each per round, so that they all
// see the same load of the machine: on a shared machine that load drifts,
// and timing one method after the other would put the drift into their
// ratios. Returns ms per frame, in the order of allMethods (0 for a method
// left out), and in *ratios the transcode / kelvarn ratio of each round.
std::vector<Spread> timeInTurns(const BenchCase& bench, int passes, bool withPlain, bool withOthers,
                                std::vector<double>* ratios = nullptr)
{
    StderrSilencer quiet;
    LibjpegTranscoder transcoder;
    LibjpegPixelRoundTrip roundTrip;
    LibjpegCoefficientDecoder decoder;
    Bytes target(8u << 20);
    volatile size_t sink = 0;
    std::vector<std::vector<double>> perPass(methodCount);
    for (int round = 0; round <= passes; ++round) {
        std::vector<double> times(methodCount);
        times[0] = kelvarnPass(bench, false);
        times[1] = timePasses(bench, 0, [&](const Bytes& j) { sink += transcoder.transcode(j.data(), j.size()); });
        if (withOthers) {
            times[2] = timePasses(bench, 0, [&](const Bytes& j) { sink += roundTrip.roundTrip(j.data(), j.size()); });
            times[3] = timePasses(bench, 0, [&](const Bytes& j) {
                std::memcpy(target.data(), j.data(), j.size());
                sink += target[j.size() / 2];
            });
            times[5] = timePasses(bench, 0, [&](const Bytes& j) { sink += decoder.decode(j.data(), j.size()); });
        }
        if (withPlain)
            times[4] = kelvarnPass(bench, true);
        if (round == 0)
            continue;  // warming up
        for (int i = 0; i < methodCount; ++i)
            perPass[static_cast<size_t>(i)].push_back(times[static_cast<size_t>(i)]);
        if (ratios != nullptr && times[0] > 0)
            ratios->push_back(times[1] / times[0]);
    }
    std::vector<Spread> result;
    for (const std::vector<double>& values : perPass)
        result.push_back(spreadOf(values));
    return result;
}

// Runs one method in a child process and returns what it measured.
Measurement measureInChild(Method method, const BenchCase& bench, int passes)
{
    int fds[2];
    if (pipe(fds) != 0) {
        std::perror("pipe");
        std::exit(1);
    }
    std::fflush(stdout);
    const pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        // Hand the parent's freed heap back first: otherwise the method would
        // reuse pages already counted as resident and look smaller than it is.
        malloc_trim(0);
        resetPeakRss();
        const long startKiB = readStatusKiB("VmRSS:");
        Measurement m = measure(method, bench, passes);
        m.peakExtraKiB = readStatusKiB("VmHWM:") - startKiB;
        m.ok = 1;
        const ssize_t written = write(fds[1], &m, sizeof m);
        _exit(written == static_cast<ssize_t>(sizeof m) ? 0 : 1);
    }
    close(fds[1]);
    Measurement m;
    if (read(fds[0], &m, sizeof m) != static_cast<ssize_t>(sizeof m))
        m = Measurement{};
    close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    return m;
}

double mib(long kib)
{
    return kib / 1024.0;
}

void printRow(const std::string& name, const BenchCase& bench, const Measurement (&m)[methodCount],
              const Spread& speedUp)
{
    const Measurement& k = m[0];
    const Measurement& t = m[1];
    const Measurement& p = m[2];
    const Measurement& c = m[3];
    const Measurement& plain = m[4];
    const Measurement& d = m[5];
    double jpegBytes = 0;
    for (const Bytes& j : bench.jpegs)
        jpegBytes += j.size();
    jpegBytes /= bench.jpegs.size();
    auto ratio = [&](double ms) { return t.msPerFrame > 0 ? ms / t.msPerFrame : 0; };
    const bool mismatch = k.mismatches != 0 || k.errors != 0 || !k.ok ||
                          (plain.ok && (plain.mismatches != 0 || plain.errors != 0));
    std::printf("| %-35s | %5.1f%% | %4.0f | %4.0f | %6.3f [%5.3f-%5.3f] | %6.3f | %6.3f | %6.3f | %6.3f | %6.4f | %5.2f | %5.2f | %5.2f | %6.2fx [%.2f-%.2f] | %5.1f | %5.1f |%s\n",
                name.c_str(), 100 * bench.carriedShare, bench.timedStreamBytes / 1024.0 / bench.jpegs.size(),
                jpegBytes / 1024.0, k.msPerFrame, k.minMs, k.maxMs, plain.msPerFrame, t.msPerFrame, d.msPerFrame,
                p.msPerFrame, c.msPerFrame, ratio(d.msPerFrame), ratio(p.msPerFrame), ratio(plain.msPerFrame),
                speedUp.median, speedUp.min, speedUp.max, mib(k.peakExtraKiB), mib(t.peakExtraKiB),
                mismatch ? " OUTPUT MISMATCH" : "");
    std::fflush(stdout);
}

// The steady cases: both sizes, both contents; full frames, moving
// objects (light content), and 2% of the tiles as one block or scattered.
std::vector<CaseSetup> tableCases(bool quick)
{
    std::vector<CaseSetup> cases;
    for (const auto& size : {std::make_pair(1280, 960), std::make_pair(1920, 1088)}) {
        const int frames = quick ? 6 : (size.first >= 1920 ? 24 : 32);
        for (Content content : {Content::Light, Content::Dense}) {
            cases.push_back({size.first, size.second, content, FrameKind::Intra, 1, frames});
            // The noise changes every frame, so with dense content the changed
            // tiles are half the picture: moving objects only on light content.
            if (content == Content::Light)
                cases.push_back({size.first, size.second, content, FrameKind::Delta, 0, frames});
            cases.push_back({size.first, size.second, content, FrameKind::Clustered, 0.02, frames});
            cases.push_back({size.first, size.second, content, FrameKind::Scattered, 0.02, frames});
        }
    }
    return cases;
}

// One row of the table: every method in a child of its own for memory and
// the check of the output, then the times, all methods in turns.
void measureRow(const std::string& name, const BenchCase& bench, int passes, bool kelvarnOnly)
{
    Measurement m[methodCount];
    for (int i = 0; i < (kelvarnOnly ? 1 : methodCount); ++i)
        m[i] = measureInChild(allMethods[i], bench, kelvarnOnly ? passes : 1);
    Spread speedUp{0, 0, 0};
    if (!kelvarnOnly) {
        std::vector<double> ratios;
        const std::vector<Spread> times = timeInTurns(bench, passes, true, true, &ratios);
        for (int i = 0; i < methodCount; ++i) {
            m[i].msPerFrame = times[static_cast<size_t>(i)].median;
            m[i].minMs = times[static_cast<size_t>(i)].min;
            m[i].maxMs = times[static_cast<size_t>(i)].max;
        }
        speedUp = spreadOf(ratios);
    }
    printRow(name, bench, m, speedUp);
}

int runTable(bool quick, int passes, const std::string& only, bool kelvarnOnly)
{
    for (Content content : {Content::Light, Content::Dense}) {
        const ContentFigures f = contentFigures(1280, 960, content);
        std::printf("%s content: %.1f bytes of scan per tile, %.2f non-zero AC coefficients per block (1280x960)\n",
                    contentName(content), f.bytesPerTile, f.nonZeroAcPerBlock);
    }
    std::printf("\n| case                                | tiles  | inKB | outKB | kelvarn ms [min-max] | plain  | transc | decode | pixel  | memcpy | d / t | p / t | n / t | transcode / kelvarn | k MiB | t MiB |\n");
    std::printf("|-------------------------------------|-------:|-----:|-----:|---------------------:|-------:|-------:|-------:|-------:|-------:|------:|------:|------:|--------------------:|------:|------:|\n");
    int lastWidth = 0;
    for (const CaseSetup& setup : tableCases(quick)) {
        if (setup.width != lastWidth)
            forgetPictures();
        lastWidth = setup.width;
        if (caseName(setup).find(only) == std::string::npos)
            continue;
        const BenchCase bench = makeCase(setup);
        measureRow(bench.name, bench, passes, kelvarnOnly);
        // Dense delta frames again with the narrower run copies, as
        // processors without the wider instructions run them (AVX2 and
        // plain code are what KELVARN_SIMD=avx2 and portable choose).
        if (setup.content != Content::Dense || setup.kind == FrameKind::Intra)
            continue;
        const zorvcWideRunCopy::Kind unlimited = zorvcWideRunCopy::chosen;
        for (const zorvcWideRunCopy::Kind narrower :
             {zorvcWideRunCopy::wideShuffles, zorvcWideRunCopy::shuffles, zorvcWideRunCopy::groupByGroup}) {
            if (narrower >= unlimited)
                continue;
            zorvcWideRunCopy::chosen = narrower;
            measureRow(bench.name + ", " + zorvcWideRunCopy::nameOf(narrower), bench, passes, kelvarnOnly);
        }
        zorvcWideRunCopy::chosen = unlimited;
    }
    std::printf("\nSteady frames in-process, ms per frame: median of %d passes taken in turns, [fastest-slowest\n"
                "pass]. tiles: share of tiles carried per timed frame; inKB/outKB: stream and output JPEG bytes per\n"
                "frame; plain: kelvarn on its plain reference paths; transc, decode, pixel: libjpeg-turbo\n"
                "coefficient transcode, its jpeg_read_coefficients alone, pixel decode+encode; memcpy of the\n"
                "output; d, p, n / t: relative to the transcode; transcode / kelvarn: pass by pass, median\n"
                "[min-max]; k MiB, t MiB: peak resident memory of the kelvarn and transcode runs above their inputs.\n"
                "Rows ending in a name: kelvarn with the run copy of that instruction set (avx2 and portable are\n"
                "what KELVARN_SIMD=avx2 and =portable choose); the run copy otherwise in use: %s.\n",
                passes, zorvcWideRunCopy::name());
    return 0;
}

// The carried-tile curve: steady delta frames (dense content) carrying a
// share of the tiles, clustered in one block or scattered, against the
// transcode of the same output frames. Writes one line per share to `path`:
// share, then for each size kelvarn block ms, kelvarn scatter ms, transcode ms.
int runCurve(const char* path, bool quick, int passes)
{
    const double shares[] = {0, 0.01, 0.02, 0.05, 0.10, 0.25, 0.50, 1.0};
    const std::pair<int, int> sizes[] = {{1280, 960}, {1920, 1088}};
    const int frames = quick ? 6 : 16;
    std::vector<std::vector<double>> rows(std::size(shares));
    std::printf("| size | tiles carried | kelvarn, one block | kelvarn, scattered | transcode | transcode / kelvarn (block, scattered) |\n");
    std::printf("|---|--:|--:|--:|--:|--:|\n");
    for (const auto& size : sizes) {
        forgetPictures();
        for (size_t i = 0; i < std::size(shares); ++i) {
            Spread k[2], t[2];
            for (int layout = 0; layout < 2; ++layout) {
                const FrameKind kind = layout == 0 ? FrameKind::Clustered : FrameKind::Scattered;
                const BenchCase bench = makeCase({size.first, size.second, Content::Dense, kind, shares[i], frames});
                const std::vector<Spread> times = timeInTurns(bench, passes, false, false);
                k[layout] = times[0];
                t[layout] = times[1];
            }
            std::printf("| %dx%d | %g%% | %.3f [%.3f-%.3f] | %.3f [%.3f-%.3f] | %.3f | %.1fx, %.1fx |\n", size.first,
                        size.second, 100 * shares[i], k[0].median, k[0].min, k[0].max, k[1].median, k[1].min,
                        k[1].max, t[0].median, t[0].median / k[0].median, t[1].median / k[1].median);
            std::fflush(stdout);
            if (rows[i].empty())
                rows[i].push_back(100 * shares[i]);
            rows[i].insert(rows[i].end(), {k[0].median, k[1].median, (t[0].median + t[1].median) / 2});
        }
    }
    std::printf("\nSteady delta frames in-process, dense content, ms per frame: median [fastest-slowest] of %d\n"
                "passes; transcode: libjpeg-turbo's coefficient transcode of the same output frames.\n",
                passes);
    std::FILE* out = std::fopen(path, "w");
    if (out == nullptr) {
        std::perror(path);
        return 1;
    }
    std::fprintf(out, "# share%%");
    for (const auto& size : sizes)
        std::fprintf(out, "\tblock_%dx%d\tscatter_%dx%d\ttranscode_%dx%d", size.first, size.second, size.first,
                     size.second, size.first, size.second);
    std::fprintf(out, "\n");
    for (const auto& row : rows) {
        for (size_t c = 0; c < row.size(); ++c)
            std::fprintf(out, c == 0 ? "%g" : "\t%.4f", row[c]);
        std::fprintf(out, "\n");
    }
    std::fclose(out);
    return 0;
}

bool parseSize(const char* text, int& width, int& height)
{
    return std::sscanf(text, "%dx%d", &width, &height) == 2 && width > 0 && height > 0;
}

int writeStream(const char* path, int width, int height, int frames, FrameKind kind, Content content, double share)
{
    const Bytes stream = makeLongStream({width, height, content, kind, share, frames});
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(stream.data()), static_cast<std::streamsize>(stream.size()));
    if (!out) {
        std::fprintf(stderr, "kelvarn_bench: cannot write %s\n", path);
        return 1;
    }
    std::printf("%s: %d frames %dx%d (%s), %zu bytes\n", path, frames, width, height, kindName(kind), stream.size());
    return 0;
}

int usage()
{
    std::fprintf(stderr,
                 "usage: kelvarn_bench [--quick] [--passes N] [--only SUBSTRING] [--kelvarn-only] [--shuffles]\n"
                 "       kelvarn_bench --curve FILE [--quick] [--passes N]\n"
                 "       kelvarn_bench --whole-process KELVARN JPEG_FRAMES DIR [--quick] [--runs N]\n"
                 "       kelvarn_bench --write-stream FILE [--size WxH] [--frames N] [--kind intra|delta|block|scatter]\n"
                 "                     [--dense] [--share PERCENT]\n");
    return 2;
}

}  // namespace

}  // namespace kelvarn_bench

int main(int argc, char** argv)
{
    using namespace kelvarn_bench;
    bool quick = false;
    bool kelvarnOnly = false;
    std::string only;
    int passes = 5;
    // As the program does: KELVARN_SIMD holds the run copy down for every section.
    zorvcWideRunCopy::capAt(zorvcInstructionSetCap::fromEnvironment(stderr));
    const char* streamPath = nullptr;
    const char* curvePath = nullptr;
    WholeProcessOptions whole;
    bool wholeProcess = false;
    int width = 1280, height = 960, frames = 300;
    FrameKind kind = FrameKind::Delta;
    Content content = Content::Light;
    double share = 0.02;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--quick") {
            quick = true;
        } else if (arg == "--only" && hasValue) {
            only = argv[++i];
        } else if (arg == "--kelvarn-only") {
            kelvarnOnly = true;
        } else if (arg == "--shuffles") {
            // The run copy by byte shuffles, also where AVX-512 could expand.
            zorvcWideRunCopy::chosen = zorvcWideRunCopy::shuffles;
        } else if (arg == "--passes" && hasValue) {
            passes = std::max(1, std::atoi(argv[++i]));
        } else if (arg == "--curve" && hasValue) {
            curvePath = argv[++i];
        } else if (arg == "--whole-process" && i + 3 < argc) {
            wholeProcess = true;
            whole.kelvarn = argv[++i];
            whole.jpegFrames = argv[++i];
            whole.workDir = argv[++i];
        } else if (arg == "--runs" && hasValue) {
            whole.runs = std::max(1, std::atoi(argv[++i]));
        } else if (arg == "--write-stream" && hasValue) {
            streamPath = argv[++i];
        } else if (arg == "--size" && hasValue) {
            if (!parseSize(argv[++i], width, height))
                return usage();
        } else if (arg == "--frames" && hasValue) {
            frames = std::max(1, std::atoi(argv[++i]));
        } else if (arg == "--kind" && hasValue) {
            const std::string k = argv[++i];
            if (k == "intra")
                kind = FrameKind::Intra;
            else if (k == "delta")
                kind = FrameKind::Delta;
            else if (k == "block")
                kind = FrameKind::Clustered;
            else if (k == "scatter")
                kind = FrameKind::Scattered;
            else
                return usage();
        } else if (arg == "--dense") {
            content = Content::Dense;
        } else if (arg == "--share" && hasValue) {
            share = std::atof(argv[++i]) / 100;
        } else {
            return usage();
        }
    }
    if (streamPath != nullptr)
        return writeStream(streamPath, width, height, frames, kind, content, share);
    if (curvePath != nullptr)
        return runCurve(curvePath, quick, passes);
    if (wholeProcess) {
        whole.quick = quick;
        return runWholeProcessTable(whole);
    }
    return runTable(quick, passes, only, kelvarnOnly);
}
