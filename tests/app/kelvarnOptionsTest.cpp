// The opt-in options of the program, alone and with -s, -l and -L: --help
// and --version, -q, -n, -o, -t, and the hint for a terminal on stdin. The
// oracle for each is the program's own output without the option, on the
// same input or a shorter one.

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
// GCC 12 warns of its own regex internals as maybe uninitialized when the
// sanitizers are on; the warning is about libstdc++, not this file.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <regex>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#include <set>
#include <string>
#include <vector>

#include "app/ProgramTexts.h"
#include "support/RunProgram.h"

namespace {

using namespace kelvarn_test;
using Args = std::vector<std::string>;

RunResult run(const Args& args, const Bytes& input = {})
{
    return runProgram(KELVARN_BINARY, args, input);
}

Bytes sampleStream()
{
    std::ifstream in(std::string(KELVARN_SOURCE_DIR) + "/samples/sample.zvk", std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The JPEGs of a plain conversion, cut at their SOI markers: kelvarn's
// frames hold no embedded image, so FF D8 FF starts each one.
std::vector<std::string> jpegsOf(const std::string& plain)
{
    std::vector<std::string> jpegs;
    size_t start = plain.find("\xFF\xD8\xFF");
    while (start != std::string::npos) {
        const size_t next = plain.find("\xFF\xD8\xFF", start + 3);
        jpegs.push_back(plain.substr(start, next == std::string::npos ? std::string::npos : next - start));
        start = next;
    }
    return jpegs;
}

std::string describe(const Args& args)
{
    std::string text;
    for (const std::string& a : args)
        text += (text.empty() ? "" : " ") + a;
    return text.empty() ? "(no options)" : text;
}

Args with(Args args, const Args& more)
{
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

const std::vector<Args> outputForms = {{}, {"-s"}, {"-l"}, {"-s", "-l"}, {"-s", "-L"}, {"-s", "-l", "-L"}};

// ---------------------------------------------------------------- long options

TEST(LongOptionTest, HelpAndVersionAnswerWithoutReadingInput)
{
    struct Case {
        Args args;
        std::string out;
        bool version;
    };
    const Case cases[] = {
        {{"--help"}, usageText, false},
        {{"--help", "-s"}, usageText, false},
        {{"-h", "--help"}, usageText + usageText, false},
        {{"--version"}, std::string("kelvarn ") + KELVARN_VERSION, true},
        {{"-s", "--version", "--help"}, std::string("kelvarn ") + KELVARN_VERSION, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(describe(c.args));
        // A stream on stdin that is never looked at: no table lines, no count.
        const RunResult r = run(c.args, frames(3));
        EXPECT_TRUE(r.exitedWith(0)) << r.describeStatus() << "\n" << r.err;
        if (!c.version) {
            EXPECT_EQ(r.out, c.out);
        } else {  // one line, which may carry more after the version number
            EXPECT_TRUE(startsWith(r.out, c.out + " ") || r.out == c.out + "\n") << r.out;
            EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << r.out;
        }
        EXPECT_EQ(r.err, "");
    }
}

// --version names the run copy in use, held down by KELVARN_SIMD: each cap
// names a copy at or below it (the processor may lack the wider ones).
TEST(LongOptionTest, VersionNamesTheRunCopyWithinTheCap)
{
    struct Case {
        const char* cap;
        std::vector<std::string> names;
    };
    const Case cases[] = {
        {"portable", {"portable"}},
        {"sse2", {"portable", "sse2"}},
        {"avx2", {"portable", "sse2", "ssse3", "avx2"}},
        {"avx512", {"portable", "sse2", "ssse3", "avx2", "avx512"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cap);
        RunOptions options;
        options.environment = {std::string("KELVARN_SIMD=") + c.cap};
        const RunResult r = runProgram(KELVARN_BINARY, {"--version"}, options);
        EXPECT_TRUE(r.exitedWith(0)) << r.describeStatus() << "\n" << r.err;
        const std::string prefix = std::string("kelvarn ") + KELVARN_VERSION + " (run copy: ";
        ASSERT_TRUE(startsWith(r.out, prefix)) << r.out;
        const std::string name = r.out.substr(prefix.size(), r.out.size() - prefix.size() - 2);
        EXPECT_EQ(r.out.substr(r.out.size() - 2), ")\n") << r.out;
        EXPECT_NE(std::find(c.names.begin(), c.names.end(), name), c.names.end()) << r.out;
        EXPECT_EQ(r.err, "");
    }
}

TEST(LongOptionTest, UnknownLongOptionIsReportedAndIgnored)
{
    const Bytes input = frames(3);
    for (const Args& form : outputForms) {
        SCOPED_TRACE(describe(form));
        const RunResult plain = run(form, input);
        const RunResult r = run(with(form, {"--frames-per-second"}), input);
        EXPECT_TRUE(r.exitedWith(0)) << r.describeStatus() << "\n" << r.err;
        EXPECT_EQ(r.out, plain.out);
        // The parser's own words name the option; then the run as without it.
        const size_t tables = r.err.find("zorvc: ");
        ASSERT_NE(tables, std::string::npos) << r.err;
        EXPECT_NE(r.err.substr(0, tables).find("frames-per-second"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.substr(tables), plain.err);
    }
}

// Before, "--version" was read as -v -e -r -s -i -o -n and turned on server
// push; now it is one option and nothing else happens.
TEST(LongOptionTest, LongOptionsAreNotShortOptionStrings)
{
    const RunResult r = run({"--verbose"});
    EXPECT_TRUE(r.exitedWith(0)) << r.describeStatus() << "\n" << r.err;
    EXPECT_EQ(r.out, "");
}

// ---------------------------------------------------------------- -q

// The routine lines, written down here from what the program prints.
bool routine(const std::string& line)
{
    static const std::regex routineLine(
        "zorvc: (symbols in (Y|UV)/(DC|AC) Huffman table : [0-9]+"
        "|JPG converter : reallocated coeff buffer"
        "|zorvcDefaultZovikDecoderBackEnd : video resolution changed to [0-9]+x[0-9]+\\."
        "|zorvcDefaultZovikDecoderBackEnd : ------ video frame #[0-9]+ with [0-9]+ tiles OK ------)");
    return std::regex_match(line, routineLine);
}

std::string withoutRoutineLines(const std::string& text)
{
    std::string kept;
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = text.find('\n', start);
        const std::string line = text.substr(start, end - start);
        if (!routine(line))
            kept += line + "\n";
        start = end == std::string::npos ? text.size() : end + 1;
    }
    return kept;
}

Bytes withCorruptFrame()
{
    StreamBuilder s;
    oneTileFrame(s);
    // DC 0, then four runs of 16 zeros: too many AC coefficients for one
    // block (ZRL is 11111111001 in T.81 Table K.5), so the frame is skipped.
    s.frameStart().tables().sof0(16, 16).sos().scan({0x3F, 0xCF, 0xF9, 0xFF, 0x00, 0x3F, 0xE7}).eoi();
    oneTileFrame(s);
    oneTileFrame(s);
    return s.bytes;
}

Bytes fatalAfterAFrame()
{
    StreamBuilder s;
    oneTileFrame(s);
    oneTileFrame(s).com("ZVF");
    return s.bytes;
}

TEST(QuietTest, OnlyTheLinesThatAreNotRoutineRemain)
{
    struct Case {
        const char* name;
        Bytes input;
        int status;
    };
    const Case cases[] = {
        {"Clean", frames(4), 0},
        {"Sample", sampleStream(), 0},
        {"CorruptFrame", withCorruptFrame(), 0},
        {"Fatal", fatalAfterAFrame(), 154},
        {"CutInsideAFrame", StreamBuilder().raw(frames(2)).soi().app0().bytes, 0},
    };
    for (const Case& c : cases) {
        for (const Args& form : outputForms) {
            SCOPED_TRACE(std::string(c.name) + ", " + describe(form));
            const RunResult loud = run(form, c.input);
            const RunResult quiet = run(with(form, {"-q"}), c.input);
            EXPECT_TRUE(quiet.exitedWith(c.status)) << quiet.describeStatus() << "\n" << quiet.err;
            EXPECT_EQ(quiet.out, loud.out);
            EXPECT_EQ(quiet.err, withoutRoutineLines(loud.err));
            EXPECT_NE(quiet.err, loud.err) << "nothing was left out";
        }
    }
}

TEST(QuietTest, ACleanRunSaysOnlyItsCount)
{
    const RunResult r = run({"-q"}, sampleStream());
    EXPECT_TRUE(r.exitedWith(0)) << r.describeStatus();
    EXPECT_EQ(r.err, "Frames written: 50\n");
}

// ---------------------------------------------------------------- -n

// The sample's frames as their own stream: the first `count` of them and
// the start of the next, so that without -l exactly `count` complete.
Bytes firstFramesOf(const Bytes& stream, int count, bool withNextStart)
{
    int seen = 0;
    for (size_t i = 0; i + 1 < stream.size(); ++i) {
        if (stream[i] == 0xFF && stream[i + 1] == 0xD8 && seen++ == count)
            return Bytes(stream.begin(), stream.begin() + static_cast<long>(i + (withNextStart ? 2 : 0)));
    }
    return stream;
}

TEST(FrameLimitTest, StopsAfterNFramesWithTheOutputClosedAsAtTheEnd)
{
    const Bytes sample = sampleStream();
    // Whatever follows the limit is never parsed: here it would be fatal.
    Bytes poisoned = firstFramesOf(sample, 4, false);
    const Bytes wrong = StreamBuilder().soi().com("not a frame").bytes;
    poisoned.insert(poisoned.end(), wrong.begin(), wrong.end());
    for (const Args& form : outputForms) {
        const bool live = std::find(form.begin(), form.end(), "-l") != form.end();
        for (const int n : {1, 3}) {
            SCOPED_TRACE(describe(form) + " -n " + std::to_string(n));
            const RunResult expected = run(form, firstFramesOf(sample, n, !live));
            const RunResult limited = run(with(form, {"-n", std::to_string(n)}), sample);
            EXPECT_TRUE(limited.exitedWith(0)) << limited.describeStatus() << "\n" << limited.err;
            EXPECT_EQ(limited.out, expected.out);
            EXPECT_TRUE(endsWith(limited.err, "OK ------\nFrames written: " + std::to_string(n) + "\n")) << limited.err;
            const RunResult early = run(with(form, {"-n", std::to_string(n)}), poisoned);
            EXPECT_TRUE(early.exitedWith(0)) << early.describeStatus() << "\n" << early.err;
            EXPECT_EQ(early.out, expected.out);
        }
    }
}

TEST(FrameLimitTest, FewerFramesThanTheLimitEndAsWithout)
{
    const Bytes input = frames(3);
    for (const Args& form : outputForms) {
        SCOPED_TRACE(describe(form));
        const RunResult plain = run(form, input);
        const RunResult limited = run(with(form, {"-n", "10"}), input);
        EXPECT_TRUE(limited.exitedWith(0)) << limited.describeStatus();
        EXPECT_EQ(limited.out, plain.out);
        EXPECT_EQ(limited.err, plain.err);
    }
}

// A snapshot: one live frame is one whole JPEG.
TEST(FrameLimitTest, LiveSnapshotIsTheFirstJpeg)
{
    const Bytes sample = sampleStream();
    const RunResult all = run({}, sample);
    const RunResult snapshot = run({"-l", "-n", "1"}, sample);
    ASSERT_TRUE(snapshot.exitedWith(0)) << snapshot.describeStatus();
    const std::vector<std::string> jpegs = jpegsOf(all.out);
    ASSERT_EQ(jpegs.size(), 50u);
    EXPECT_EQ(snapshot.out, jpegs[0]);
}

TEST(FrameLimitTest, ACountThatIsNotOneIsAUsageError)
{
    for (const Args& args : {Args{"-n", "0"}, Args{"-n", "-3"}, Args{"-n", "2x"}, Args{"-n", ""},
                             Args{"-n", "99999999999"}, Args{"-n"}}) {
        SCOPED_TRACE(describe(args));
        const RunResult r = run(args, frames(3));
        EXPECT_TRUE(r.exitedWith(2)) << r.describeStatus() << "\n" << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.find("zorvc:"), std::string::npos) << "the pipeline was built: " << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
}

// ---------------------------------------------------------------- -o

class FileOutputTest : public testing::Test {
protected:
    void SetUp() override
    {
        char path[] = "/tmp/kelvarn-files-XXXXXX";
        ASSERT_NE(mkdtemp(path), nullptr);
        dir = path;
    }
    void TearDown() override
    {
        for (const std::string& name : names())
            remove((dir + "/" + name).c_str());
        rmdir(dir.c_str());
    }
    std::set<std::string> names() const
    {
        std::set<std::string> found;
        if (DIR* d = opendir(dir.c_str())) {
            while (const dirent* e = readdir(d))
                if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                    found.insert(e->d_name);
            closedir(d);
        }
        return found;
    }
    std::string read(const std::string& name) const
    {
        std::ifstream in(dir + "/" + name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::string dir;
};

TEST_F(FileOutputTest, EveryJpegInAFileOfItsOwnNumberedFromOne)
{
    const Bytes sample = sampleStream();
    for (const Args& extra : {Args{}, Args{"-l"}, Args{"-n", "7"}, Args{"-l", "-q"}}) {
        SCOPED_TRACE(describe(extra));
        const RunResult plain = run(with({"-l"}, {}), sample);
        const std::vector<std::string> jpegs = jpegsOf(plain.out);
        const RunResult r = run(with({"-o", dir + "/frame-%04d.jpg"}, extra), sample);
        EXPECT_TRUE(r.exitedWith(0)) << r.describeStatus() << "\n" << r.err;
        EXPECT_EQ(r.out, "");
        const size_t expected = extra.size() == 2 && extra[0] == "-n" ? 7 : jpegs.size();
        EXPECT_TRUE(endsWith(r.err, "Frames written: " + std::to_string(expected) + "\n")) << r.err;
        const std::set<std::string> found = names();
        // Nothing else in the directory: no temporary file is left.
        ASSERT_EQ(found.size(), expected);
        for (size_t i = 0; i < expected; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "frame-%04zu.jpg", i + 1);
            ASSERT_EQ(found.count(name), 1u) << name;
            EXPECT_EQ(read(name), jpegs[i]) << name;
        }
        TearDown();
        SetUp();
    }
}

TEST_F(FileOutputTest, PatternFlagsAndPercentSigns)
{
    struct Case {
        std::string pattern;
        std::string first;
    };
    const Case cases[] = {
        {"%d.jpg", "1.jpg"},
        {"%u", "1"},
        {"f%-3i.jpg", "f1  .jpg"},
        {"100%%-%03d.jpg", "100%-001.jpg"},
        {"%+d", "+1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pattern);
        const RunResult r = run({"-n", "1", "-l", "-o", dir + "/" + c.pattern}, frames(2));
        EXPECT_TRUE(r.exitedWith(0)) << r.describeStatus() << "\n" << r.err;
        EXPECT_EQ(names(), std::set<std::string>{c.first});
        TearDown();
        SetUp();
    }
}

TEST_F(FileOutputTest, UnusablePatternIsAnErrorBeforeAnythingIsRead)
{
    const std::string file = dir + "/plain-file";
    std::ofstream(file) << "x";
    const Args cases[] = {
        {"-o", dir + "/frame.jpg"},          // no conversion
        {"-o", dir + "/%d-%d.jpg"},          // two
        {"-o", dir + "/%s.jpg"},             // not an integer
        {"-o", dir + "/%n.jpg"},             // would write to memory
        {"-o", dir + "/%ld.jpg"},            // a length modifier
        {"-o", dir + "/%.3d.jpg"},           // a precision
        {"-o", dir + "/%1000d.jpg"},         // a width beyond three digits
        {"-o", dir + "/%*d.jpg"},            // a width from an argument
        {"-o", dir + "/%d.jpg%"},            // a lone percent sign at the end
        {"-o", dir + "/%d/frame.jpg"},       // the number in a directory
        {"-o", dir + "/missing/%d.jpg"},     // no such directory
        {"-o", file + "/%d.jpg"},            // not a directory
        {"-o", dir + "/%0255d.jpg"},         // names beyond a file system's limit
        {"-o"},                              // no pattern at all
        {"-s", "-o", dir + "/%d.jpg"},       // server push goes to stdout only
        {"-o", dir + "/%d.jpg", "-L"},
        {"-o", dir + "/%d.jpg", "-t"},
        {"-h", "-o", dir + "/%d.jpg"},
    };
    for (const Args& args : cases) {
        SCOPED_TRACE(describe(args));
        const RunResult r = run(args, frames(3));
        EXPECT_TRUE(r.exitedWith(2)) << r.describeStatus() << "\n" << r.err;
        EXPECT_EQ(r.err.find("zorvc:"), std::string::npos) << "the pipeline was built: " << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        if (args.size() == 2) {
            EXPECT_NE(r.err.find("-o '"), std::string::npos) << r.err;
        }
        EXPECT_EQ(names(), std::set<std::string>{"plain-file"});
    }
}

// A frame whose name is taken by a directory cannot be renamed into place:
// it is left out, the others are written, and the run ends with status 1.
TEST_F(FileOutputTest, AFrameThatCannotBeWrittenIsReported)
{
    ASSERT_EQ(mkdir((dir + "/2.jpg").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir + "/2.jpg/inside").c_str(), 0755), 0);
    const RunResult r = run({"-l", "-o", dir + "/%d.jpg"}, frames(3));
    EXPECT_TRUE(r.exitedWith(1)) << r.describeStatus() << "\n" << r.err;
    const std::regex last("Frames written: 3\nkelvarn: writing .*/2\\.jpg failed \\([^)]+\\); 1 of 3 frames were "
                          "not written\n$");
    EXPECT_TRUE(std::regex_search(r.err, last)) << r.err;
    EXPECT_EQ(names(), (std::set<std::string>{"1.jpg", "2.jpg", "3.jpg"}));
    remove((dir + "/2.jpg/inside").c_str());
}

// ---------------------------------------------------------------- -t

double now()
{
    timeval t;
    gettimeofday(&t, nullptr);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

const std::regex stampLine("X-Timestamp: ([0-9]+)\\.([0-9]{6})\r\n");

// Takes the X-Timestamp lines out and returns their values.
std::vector<double> takeStamps(std::string& text)
{
    std::vector<double> stamps;
    std::smatch m;
    std::string rest;
    std::string left = text;
    while (std::regex_search(left, m, stampLine)) {
        stamps.push_back(std::stod(m[1].str() + "." + m[2].str()));
        rest += m.prefix();
        left = m.suffix();
    }
    text = rest + left;
    return stamps;
}

TEST(TimestampTest, EveryPartHeaderCarriesTheTimeItsFrameWasRead)
{
    const Bytes sample = sampleStream();
    struct Case {
        Args args;
        Args sameLayoutWithout;  // the output with the stamps taken out
    };
    // Live, the part header has to wait for its frame as with -L; the
    // layout without lengths is then written out here.
    const Case cases[] = {
        {{"-t"}, {"-s"}},
        {{"-s", "-t"}, {"-s"}},
        {{"-s", "-L", "-t"}, {"-s", "-L"}},
        {{"-s", "-l", "-L", "-t"}, {"-s", "-l", "-L"}},
        {{"-s", "-l", "-t"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(describe(c.args));
        const double before = now();
        const RunResult r = run(c.args, sample);
        const double after = now();
        ASSERT_TRUE(r.exitedWith(0)) << r.describeStatus() << "\n" << r.err;
        std::string out = r.out;
        const std::vector<double> stamps = takeStamps(out);
        ASSERT_EQ(stamps.size(), 50u);
        for (size_t i = 0; i < stamps.size(); ++i) {
            EXPECT_GE(stamps[i], before - 0.001);
            EXPECT_LE(stamps[i], after + 0.001);
            if (i > 0) {
                EXPECT_GE(stamps[i], stamps[i - 1]);
            }
        }
        if (!c.sameLayoutWithout.empty()) {
            EXPECT_EQ(out, run(c.sameLayoutWithout, sample).out);
            continue;
        }
        std::string expected = prologue + boundaryLine;
        for (const std::string& jpeg : jpegsOf(run({"-l"}, sample).out))
            expected += "Content-type: image/jpeg\r\n\r\n" + jpeg + boundaryLine;
        expected += "Content-type: image/jpeg\r\n\r\n" + epilogue;
        EXPECT_EQ(out, expected);
    }
}

// ---------------------------------------------------------------- terminal

// The program with a pseudo-terminal on stdin, hung up once the program
// has said its first line (before that, it might not yet have looked).
RunResult runOnTerminal(const Args& args)
{
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
        return RunResult{"", "no pseudo-terminal", -1};
    const int tty = open(ptsname(master), O_RDONLY | O_NOCTTY | O_CLOEXEC);
    int err[2];
    if (tty < 0 || pipe2(err, O_CLOEXEC) != 0)
        return RunResult{"", "no terminal or pipe", -1};
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(tty, 0);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(err[1], 2);
        std::vector<std::string> copies{KELVARN_BINARY};
        copies.insert(copies.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& a : copies)
            argv.push_back(&a[0]);
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(tty);
    close(err[1]);
    RunResult result;
    char c;
    bool hungUp = false;
    while (read(err[0], &c, 1) == 1) {
        result.err += c;
        // With the master side closed, a read on the terminal ends at once.
        if (c == '\n' && !hungUp) {
            close(master);
            hungUp = true;
        }
    }
    if (!hungUp)
        close(master);
    close(err[0]);
    waitpid(pid, &result.status, 0);
    return result;
}

TEST(TerminalTest, ATerminalOnStdinGetsAHintFirst)
{
    const std::string hint = "kelvarn: reading a Zovik stream from standard input";
    for (const Args& args : {Args{}, Args{"-q"}, Args{"-s", "-l"}}) {
        SCOPED_TRACE(describe(args));
        const RunResult r = runOnTerminal(args);
        ASSERT_NE(r.status, -1) << r.err;
        EXPECT_TRUE(r.exitedWith(0)) << r.describeStatus() << "\n" << r.err;
        ASSERT_TRUE(startsWith(r.err, hint)) << r.err;
        const std::string line = r.err.substr(0, r.err.find('\n') + 1);
        EXPECT_NE(line.find("kelvarn < file.zvk"), std::string::npos) << line;
        const std::string rest = args == Args{"-q"} ? "Frames written: 0\n" : converterStatus + "Frames written: 0\n";
        EXPECT_EQ(r.err.substr(line.size()), rest);
    }
}

}  // namespace
