// Runs the built program as a command: options, usage text, server-push
// framing around the frames, frame count and exit status.

#include <gtest/gtest.h>
#include <csignal>

#include <ostream>
#include <string>
#include <vector>

#include "app/ProgramTexts.h"
#include "support/RunProgram.h"
#include "support/StreamBuilder.h"

namespace {

using namespace kelvarn_test;

// Feeds hand-built camera streams to the kelvarn binary and compares its standard output, standard
// error and exit status with expected texts. Tables of cases drive the parameterised tests, and
// the other tests set up their own input. Most go through this helper; tests that close a
// descriptor or set the write size fill a RunOptions and call runProgram directly. One rule fixes
// the frame numbers throughout: without -l a frame is converted only once something follows it, so
// frames(3) gives two JPEGs, while with -l it gives three.
RunResult run(const std::vector<std::string>& args, const Bytes& input = {})
{
    return runProgram(KELVARN_BINARY, args, input);
}

// What stdout holds, the options aside, when the input converts to no frame.
struct OptionCase {
    const char* name;
    std::vector<std::string> args;
    std::string expectedOutput;
};

// The strings added up here are defined earlier in the same translation unit, through the included
// header, so they are constructed before this table is. The rows show that -h and -b also switch
// server push on, that a repeated -h repeats the usage text but not the prologue, and that an
// unknown option leaves the mode as it was.
const OptionCase optionCases[] = {
    {"NoOptions", {}, ""},
    {"ServerPush", {"-s"}, prologue + epilogue},
    {"HelpThenServerPush", {"-h"}, usageText + prologue + epilogue},
    {"BuiltInIsHelp", {"-b"}, usageText + prologue + epilogue},
    {"HelpTwice", {"-h", "-h"}, usageText + usageText + prologue + epilogue},
    {"Combined", {"-hs"}, usageText + prologue + epilogue},
    {"OperandsIgnored", {"-s", "file.zvk"}, prologue + epilogue},
    {"UnknownOptionKeepsPlain", {"-x"}, ""},
    {"UnknownOptionKeepsServerPush", {"-s", "-x"}, prologue + epilogue},
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// OptionCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const OptionCase& c, std::ostream* os)
{
    *os << c.name;
}

class OptionTest : public testing::TestWithParam<OptionCase> {};

TEST_P(OptionTest, EmptyInputGivesFramingOnlyAndCountZero)
{
    const OptionCase& c = GetParam();
    const RunResult r = run(c.args);
    EXPECT_TRUE(r.exitedWith(0)) << r.describeStatus() << "\n" << r.err;
    EXPECT_EQ(r.out, c.expectedOutput);
    // Only the end is compared, because the converter's table lines come first and -x adds a line
    // from the option parser.
    EXPECT_TRUE(endsWith(r.err, "Frames written: 0\n")) << r.err;
}

// The case name becomes part of the test name, so it must be unique in its table and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(CommandLine, OptionTest, testing::ValuesIn(optionCases),
                         [](const testing::TestParamInfo<OptionCase>& info) { return info.param.name; });

TEST(CommandLineTest, ConverterReportsItsTablesFirst)
{
    const RunResult r = run({});
    ASSERT_TRUE(r.exitedWith(0)) << r.describeStatus() << "\n" << r.err;
    // The whole of standard error is compared, so any extra line on an empty run fails here.
    EXPECT_EQ(r.err, converterStatus + "Frames written: 0\n");
}

TEST(CommandLineTest, UnknownOptionIsReportedByGetopt)
{
    const RunResult r = run({"-x"});
    ASSERT_TRUE(r.exitedWith(0)) << r.describeStatus() << "\n" << r.err;
    // The wording is the C library's; it mentions the option and comes
    // before anything the pipeline prints.
    const std::string diagnostic = r.err.substr(0, r.err.find("zorvc: "));
    // If the converter printed nothing, find gives npos, the diagnostic is all of standard error,
    // and the last check below fails on an empty remainder.
    const size_t option = diagnostic.find("option");
    ASSERT_NE(option, std::string::npos) << r.err;
    // The search starts at the word "option", so an x in a program path printed ahead of it cannot
    // satisfy the check.
    EXPECT_NE(diagnostic.find('x', option), std::string::npos) << r.err;
    EXPECT_EQ(r.err.substr(diagnostic.size()), converterStatus + "Frames written: 0\n");
}

// -M takes a whole number of MiB within its range; anything else ends the
// run before a byte is read or written, with one line and status 2.
TEST(CommandLineTest, BufferSizeOutsideItsRangeEndsTheRunAtOnce)
{
    // 0 and 65 lie just outside the range, 8x has a valid number with something behind it, and the
    // twenty nines overflow a 64-bit integer, so a wrapped value would show up here.
    for (const char* value : {"0", "65", "-1", "x", "8x", "", "1.5", "99999999999999999999"}) {
        const RunResult r = run({"-s", "-M", value}, frames(2));
        EXPECT_TRUE(r.exitedWith(2)) << value << ": " << r.describeStatus();
        // An exact match also rules out the converter's table lines, which an ordinary run prints
        // first.
        EXPECT_EQ(r.err, "kelvarn: -M takes a whole number of MiB from 1 to 64\n") << value;
        // With -s even an empty input yields a prologue and an epilogue, so empty output shows
        // that the run ended before the framing began.
        EXPECT_EQ(r.out, "") << value;
    }
}

// -M at the end, without its value: the option parser's line, then the
// same ending.
TEST(CommandLineTest, BufferSizeWithoutItsValueEndsTheRunAtOnce)
{
    const RunResult r = run({"-s", "-M"}, frames(2));
    EXPECT_TRUE(r.exitedWith(2)) << r.describeStatus();
    const std::string line = "kelvarn: -M takes a whole number of MiB from 1 to 64\n";
    // The guard keeps the unsigned subtraction below from wrapping round. Being strict, it also
    // demands some text ahead of the program's own line.
    ASSERT_GT(r.err.size(), line.size()) << r.err;
    EXPECT_EQ(r.err.substr(r.err.size() - line.size()), line) << r.err;
    // The program's own line does not contain this word, so a match must come from the option
    // parser's message.
    EXPECT_NE(r.err.find("option"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
}

// Within its range -M changes nothing a small stream shows.
TEST(CommandLineTest, BufferSizeWithinItsRangeConvertsAsWithout)
{
    // The run without -M is the reference for both streams, so the accepted sizes are held to the
    // same bytes and the same messages, whatever those are.
    const RunResult without = run({"-s"}, frames(3));
    ASSERT_TRUE(without.exitedWith(0)) << without.describeStatus();
    for (const char* value : {"1", "8", "64"}) {
        const RunResult r = run({"-s", "-M", value}, frames(3));
        EXPECT_TRUE(r.exitedWith(0)) << value << ": " << r.describeStatus();
        EXPECT_EQ(r.err, without.err) << value;
        EXPECT_EQ(r.out, without.out) << value;
    }
}

// Which frames of the input are completed and so converted.
struct CountCase {
    const char* name;
    Bytes input;
    int expectedFrames;
};

// The APP13 segment is what completes the frame, so this is the shortest way here to get exactly
// one JPEG without -l. The live test uses it for its reference picture.
Bytes oneFrameThenApp13()
{
    StreamBuilder s;
    oneTileFrame(s).app13({0x00});
    return s.bytes;
}

const CountCase countCases[] = {
    {"EmptyInput", {}, 0},
    // The last frame is complete only once something follows its EOI.
    {"OneFrameNothingAfter", frames(1), 0},
    {"TwoFrames", frames(2), 1},
    {"OneFrameThenApp13", oneFrameThenApp13(), 1},
    {"ThreeFrames", frames(3), 2},
};

void PrintTo(const CountCase& c, std::ostream* os)
{
    *os << c.name;
}

class FrameCountTest : public testing::TestWithParam<CountCase> {};

TEST_P(FrameCountTest, CountsCompletedFrames)
{
    const CountCase& c = GetParam();
    const RunResult r = run({}, c.input);
    EXPECT_TRUE(r.exitedWith(0)) << r.describeStatus() << "\n" << r.err;
    EXPECT_TRUE(endsWith(r.err, "Frames written: " + std::to_string(c.expectedFrames) + "\n")) << r.err;
    // These runs have no -s, so no frames must mean no bytes at all; with -s the framing would
    // still be there.
    if (c.expectedFrames == 0)
        EXPECT_EQ(r.out, "");
    else
        EXPECT_FALSE(r.out.empty());
}

INSTANTIATE_TEST_SUITE_P(CommandLine, FrameCountTest, testing::ValuesIn(countCases),
                         [](const testing::TestParamInfo<CountCase>& info) { return info.param.name; });

TEST(CommandLineTest, PlainOutputIsTheBareJpeg)
{
    // Two frames go in so that one comes out: the second only completes the first.
    const RunResult r = run({}, frames(2));
    ASSERT_TRUE(r.exitedWith(0)) << r.describeStatus() << "\n" << r.err;
    EXPECT_TRUE(startsWith(r.out, "\xFF\xD8")) << "no SOI at the start";
    EXPECT_TRUE(endsWith(r.out, "\xFF\xD9")) << "no EOI at the end";
    EXPECT_EQ(r.out.find("ZORAVEK_Fast_Serverpush"), std::string::npos);
}

TEST(CommandLineTest, ServerPushWrapsEachFrame)
{
    const RunResult plain = run({}, frames(3));
    const RunResult push = run({"-s"}, frames(3));
    ASSERT_TRUE(plain.exitedWith(0)) << plain.describeStatus() << "\n" << plain.err;
    ASSERT_TRUE(push.exitedWith(0)) << push.describeStatus() << "\n" << push.err;
    // An empty output would pass the even-size check and make the comparisons below meaningless.
    ASSERT_FALSE(plain.out.empty());
    // Both frames show the same picture, so the plain output is one JPEG
    // twice over.
    ASSERT_EQ(plain.out.size() % 2, 0u);
    const std::string jpeg = plain.out.substr(0, plain.out.size() / 2);
    EXPECT_EQ(plain.out, jpeg + jpeg);
    // Each JPEG has one part header in front. The line break after a JPEG belongs to the next
    // header or to the epilogue, each of which starts with one.
    EXPECT_EQ(push.out, prologue + partHeader + jpeg + partHeader + jpeg + epilogue);
}

TEST(CommandLineTest, HelpComesBeforeTheServerPushBody)
{
    const RunResult r = run({"-h"}, frames(2));
    ASSERT_TRUE(r.exitedWith(0)) << r.describeStatus() << "\n" << r.err;
    ASSERT_TRUE(startsWith(r.out, usageText + prologue + partHeader + "\xFF\xD8"));
    EXPECT_TRUE(endsWith(r.out, std::string("\xFF\xD9") + epilogue));
}

TEST(CommandLineTest, InputInSmallWritesConvertsTheSame)
{
    RunOptions trickle;
    trickle.input = frames(3);
    // Markers and segment lengths take two bytes each, so writes of one byte exercise a parser
    // that has to carry its state from one read to the next.
    trickle.writeChunk = 1;
    const RunResult whole = run({"-s"}, frames(3));
    const RunResult pieces = runProgram(KELVARN_BINARY, {"-s"}, trickle);
    ASSERT_TRUE(whole.exitedWith(0)) << whole.describeStatus() << "\n" << whole.err;
    ASSERT_TRUE(pieces.exitedWith(0)) << pieces.describeStatus() << "\n" << pieces.err;
    EXPECT_EQ(pieces.out, whole.out);
    EXPECT_TRUE(endsWith(pieces.err, "Frames written: 2\n")) << pieces.err;
}

TEST(CommandLineTest, ClosedStdinEndsAbnormallyWithoutOutput)
{
    // The vector type is spelled out because a bare nested brace list has no type from which the
    // loop could deduce its elements.
    for (const std::vector<std::string>& args : {std::vector<std::string>{}, std::vector<std::string>{"-s"}}) {
        RunOptions closed;
        closed.closeStdin = true;
        const RunResult r = runProgram(KELVARN_BINARY, args, closed);
        EXPECT_TRUE(r.killedBy(SIGABRT)) << r.describeStatus() << "\n" << r.err;
        // No frame and no closing boundary; an aborted run flushes nothing.
        EXPECT_EQ(r.out.find(epilogue), std::string::npos);
        EXPECT_EQ(r.err.find("Frames written"), std::string::npos) << r.err;
        // With -s only the closing boundary is ruled out above; a prologue that did get out is
        // tolerated.
        if (args.empty()) {
            EXPECT_EQ(r.out, "");
        }
    }
}

// A closed standard output fails every write with EBADF: the run goes on,
// counts its frames, and then says that none got out. A run that writes
// nothing at all has nothing to fail.
TEST(CommandLineTest, ClosedStdoutIsReportedAfterTheCount)
{
    struct Case {
        std::vector<std::string> args;
        Bytes input;
        std::string lastLines;
        int status;
    };
    const std::string failed = "kelvarn: writing standard output failed (Bad file descriptor); ";
    // Three frames count as 2 without -l and as 3 with it, and all of them are lost. The -s run on
    // empty input loses only its framing, which is still a failed write: 0 of 0 frames, yet status
    // 1. The plain run on empty input writes nothing and ends with 0.
    const Case cases[] = {
        {{}, frames(3), "Frames written: 2\n" + failed + "2 of 2 frames were not written\n", 1},
        {{"-s", "-l"}, frames(3), "Frames written: 3\n" + failed + "3 of 3 frames were not written\n", 1},
        {{"-s"}, {}, "Frames written: 0\n" + failed + "0 of 0 frames were not written\n", 1},
        {{}, {}, converterStatus + "Frames written: 0\n", 0},
    };
    for (const Case& c : cases) {
        // These cases have no names, so the arguments identify the one that failed.
        SCOPED_TRACE(testing::PrintToString(c.args));
        RunOptions closed;
        closed.closeStdout = true;
        closed.input = c.input;
        const RunResult r = runProgram(KELVARN_BINARY, c.args, closed);
        EXPECT_TRUE(r.exitedWith(c.status)) << r.describeStatus() << "\n" << r.err;
        EXPECT_TRUE(endsWith(r.err, c.lastLines)) << r.err;
    }
}

// ---------------------------------------------------------------- wrong input

const std::string noGoodState = "zorvc: !!! Zovik decoder failure (no_good_state) !!!\n";
const std::string jpegHint = "kelvarn: the input is a JPEG or Motion JPEG, not a Zovik camera stream\n";

// A baseline JPEG as cameras and image programs write it, up to its scan.
StreamBuilder& jpegStart(StreamBuilder& s)
{
    return s.soi().app0().dqt(1, 0).dqt(1, 1).sof0(16, 16).dht().sos();
}

// The size and scan bytes are those of oneTileFrame, so what sets this input apart from a camera
// frame is its headers, not its picture.
Bytes jpegFile()
{
    StreamBuilder s;
    jpegStart(s).scan({0x28, 0xA2, 0x8A, 0x00}).eoi();
    return s.bytes;
}

Bytes motionJpeg()
{
    Bytes twice = jpegFile();
    const Bytes one = jpegFile();
    twice.insert(twice.end(), one.begin(), one.end());
    return twice;
}

struct WrongInputCase {
    const char* name;
    Bytes input;
    bool hint;  // the JPEG line follows the fatal line
};

// Takes a plain function pointer, to which the captureless lambdas in the table convert. They must
// state their reference return type, since a deduced one would be a copy and would not match. The
// bytes are copied out before the local builder goes.
Bytes builtWith(StreamBuilder& (*build)(StreamBuilder&))
{
    StreamBuilder s;
    return build(s).bytes;
}

// ExifJpeg and JpegMarkerAfterTheComment hold the same Exif segment. Only what precedes it
// differs: a bare SOI earns the hint, a camera frame's start does not.
const WrongInputCase wrongInputCases[] = {
    {"JpegFile", jpegFile(), true},
    {"MotionJpeg", motionJpeg(), true},
    {"ExifJpeg", builtWith([](StreamBuilder& s) -> StreamBuilder& { return s.soi().segment(0xE1, "Exif"); }), true},
    {"JpegWithoutApp0", builtWith([](StreamBuilder& s) -> StreamBuilder& { return s.soi().dqt(1); }), true},
    {"ProgressiveJpeg", builtWith([](StreamBuilder& s) -> StreamBuilder& { return s.soi().app0().segment(0xC2, "x"); }),
     true},
    // Camera streams that are merely damaged get no hint.
    {"WrongCommentTag", builtWith([](StreamBuilder& s) -> StreamBuilder& { return s.soi().app0().com("hello").dqt(1); }),
     false},
    {"JpegMarkerAfterTheComment",
     builtWith([](StreamBuilder& s) -> StreamBuilder& { return s.frameStart().segment(0xE1, "Exif"); }), false},
    {"SignatureWithoutTag",
     builtWith([](StreamBuilder& s) -> StreamBuilder& { return s.soi().app0().signature().dqt(1); }), false},
};

void PrintTo(const WrongInputCase& c, std::ostream* os)
{
    *os << c.name;
}

class WrongInputTest : public testing::TestWithParam<WrongInputCase> {};

TEST_P(WrongInputTest, HintFollowsTheFatalLineOnlyForJpeg)
{
    const WrongInputCase& c = GetParam();
    for (const std::vector<std::string>& args : {std::vector<std::string>{}, std::vector<std::string>{"-s", "-l"}}) {
        SCOPED_TRACE(args.empty() ? "plain" : "-s -l");
        const RunResult r = run(args, c.input);
        EXPECT_TRUE(r.exitedWith(154)) << r.describeStatus() << "\n" << r.err;
        // The match is exact, so a fatal run must print neither a frame count nor, for a damaged
        // camera stream, the hint.
        EXPECT_EQ(r.err, converterStatus + noGoodState + (c.hint ? jpegHint : ""));
        // Standard output is checked only for the plain run, because with -s the prologue may
        // already have been written.
        if (args.empty()) {
            EXPECT_EQ(r.out, "");
        }
    }
}

INSTANTIATE_TEST_SUITE_P(CommandLine, WrongInputTest, testing::ValuesIn(wrongInputCases),
                         [](const testing::TestParamInfo<WrongInputCase>& info) { return info.param.name; });

// The same JPEG as in the JpegFile case, but behind a converted frame. The fatal line must be the
// last one, which rules out the hint.
TEST(CommandLineTest, JpegAfterAGoodFrameIsDamageNotWrongInput)
{
    StreamBuilder s;
    oneTileFrame(s);
    Bytes input = s.bytes;
    const Bytes jpeg = jpegFile();
    input.insert(input.end(), jpeg.begin(), jpeg.end());
    const RunResult r = run({}, input);
    EXPECT_TRUE(r.exitedWith(154)) << r.describeStatus() << "\n" << r.err;
    EXPECT_TRUE(endsWith(r.err, "OK ------\n" + noGoodState)) << r.err;
}

// ---------------------------------------------------------------- live mode

// -l completes a frame at its EOI, before anything after it is read: the
// frame leaves first, then what follows fails exactly as without -l.
TEST(CommandLineTest, LiveFrameLeavesBeforeWhatFollowsItFails)
{
    struct Case {
        const char* name;
        Bytes after;          // bytes behind the last frame's EOI
        // The two counts differ where nothing completes the last frame for a run without -l. An
        // empty APP13 at the very end does not complete it either, so that row expects 1 and 2.
        int plainFrames;      // frames converted without -l
        int liveFrames;
        bool fatal;
        // The default lets rows whose input is not cut leave this field out.
        bool cut = false;     // the input ends inside a frame
    };
    StreamBuilder app13Then;
    app13Then.app13({0x00}).segment(0xE1, "x");
    const Case cases[] = {
        {"NothingAfter", {}, 1, 2, false},
        {"Trailer", StreamBuilder().app13({0x00}).bytes, 2, 2, false},
        {"EmptyTrailerAtTheEnd", StreamBuilder().app13({}).bytes, 1, 2, false},
        {"WrongMarker", StreamBuilder().com("ZVF").bytes, 2, 2, true},
        {"WrongMarkerAfterTrailer", app13Then.bytes, 2, 2, true},
        {"CutInsideTheNextFrame", StreamBuilder().soi().app0().bytes, 2, 2, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes input = frames(2);
        input.insert(input.end(), c.after.begin(), c.after.end());
        const RunResult plain = run({}, input);
        const RunResult live = run({"-l"}, input);
        const std::string frameOk = "OK ------\n";
        // Both modes must end the same way; -l changes when a frame leaves, not how the run
        // finishes.
        for (const RunResult* r : {&plain, &live}) {
            EXPECT_TRUE(r->exitedWith(c.fatal ? 154 : 0)) << r->describeStatus() << "\n" << r->err;
            if (c.fatal) {
                EXPECT_TRUE(endsWith(r->err, frameOk + noGoodState)) << r->err;
            }
        }
        // All the frames show the same picture, so the expected output is this one JPEG repeated
        // as often as the case has frames.
        const RunResult one = run({}, oneFrameThenApp13());
        ASSERT_FALSE(one.out.empty());
        std::string expectedLive, expectedPlain;
        for (int i = 0; i < c.liveFrames; ++i)
            expectedLive += one.out;
        for (int i = 0; i < c.plainFrames; ++i)
            expectedPlain += one.out;
        EXPECT_EQ(live.out, expectedLive);
        EXPECT_EQ(plain.out, expectedPlain);
        if (!c.fatal) {
            // A cut input is reported after the count and does not change the exit status:
            // CutInsideTheNextFrame ends with "Frames written: 2", then this line, and status 0.
            const std::string cutLine = c.cut ? inputCutLine : "";
            EXPECT_TRUE(endsWith(live.err, "Frames written: " + std::to_string(c.liveFrames) + "\n" + cutLine))
                << live.err;
            EXPECT_TRUE(endsWith(plain.err, "Frames written: " + std::to_string(c.plainFrames) + "\n" + cutLine))
                << plain.err;
        }
    }
}

}  // namespace
