// Malformed streams end the run with one status line and status 666
// (154 as a POSIX parent sees it).

#include <gtest/gtest.h>

#include "common/zorvc_namespace.h"
#include "input/FramingPipeline.h"

using namespace kelvarn_test;

namespace {

const char noGoodState[] = "zorvc: !!! Zovik decoder failure \\(no_good_state\\) !!!\n";
const char invalidScanTermination[] = "zorvc: !!! Zovik decoder failure \\(invalid scan termination\\) !!!\n";
const char prefetchOverflow[] = "zorvc: !!! Zovik decoder failure \\(prefetch buffer overflow\\) !!!\n";
const char internalFailure[] = "zorvc: !!! Zovik decoder INTERNAL FAILURE !!!\n";

// Before the failure line: the completed frame was handed on in full.
const std::string afterCompletedFrame = "call: sweep [^\n]*\ncall: frameComplete\n.*";

const int exitStatusSeen = zorvc::fatalExitStatus & 0xFF;

struct Case {
    const char* name;
    Bytes stream;
    int chunkSize;  // 0: whole
    std::string expectStderr;
};

Bytes completeFrame()
{
    return StreamBuilder().frameStart().tables().dht().sos().scan({0x12}).eoi().data();
}

void expectFatal(const Case& c)
{
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(
        {
            FramingPipeline pipeline(c.stream, c.chunkSize, true);
            pipeline.run();
        },
        ::testing::ExitedWithCode(exitStatusSeen), c.expectStderr);
}

}  // namespace

TEST(FramewiseZovikDecoderDeathTest, UnexpectedSegmentsFailWithNoGoodState)
{
    const Bytes frame = completeFrame();
    const Case cases[] = {
        {"fill byte before SOI", StreamBuilder().raw({0xFF, 0xFF, 0xD8}).app0().tagged().data(), 0, noGoodState},
        {"unknown APPn for APP0", StreamBuilder().soi().segment(0xE1, Bytes{1}).tagged().data(), 0, noGoodState},
        {"comment without tag", StreamBuilder().soi().app0().com(std::string("XYZ")).tables().data(), 0, noGoodState},
        {"signature without tagged comment",
         StreamBuilder().soi().app0().signature().signature().tables().data(), 0, noGoodState},
        {"DHT before SOF0", StreamBuilder().frameStart().tables().dht().sof0(64, 64).sos().data(), 0, noGoodState},
        {"second SOF0", StreamBuilder().frameStart().tables().sof0(64, 64).sof0(64, 64).sos().data(), 0,
         noGoodState},
        {"SOS straight after the tables", StreamBuilder().frameStart().tables().sos().data(), 0, noGoodState},
        {"third DQT", StreamBuilder().frameStart().tables().dqt(1).sos().data(), 0, noGoodState},
        {"DRI in the table group", StreamBuilder().frameStart().tables().segment(0xDD, Bytes{0, 4}).data(), 0,
         noGoodState},
        {"second tile map", StreamBuilder().frameStart().tileMap({1}).tileMap({1}).sos().data(), 1, noGoodState},
        {"APP13 followed by APP0", StreamBuilder().raw(frame).app13({1}).app0().data(), 0,
         afterCompletedFrame + noGoodState},
        {"other marker after EOI, then a byte", StreamBuilder().raw(frame).marker(0xE1).raw({0x00}).data(), 0,
         afterCompletedFrame + noGoodState},
        {"other marker after EOI, then a byte, bytewise", StreamBuilder().raw(frame).marker(0xC4).raw({0x00}).data(),
         1, afterCompletedFrame + noGoodState},
    };
    for (const Case& c : cases)
        expectFatal(c);
}

TEST(FramewiseZovikDecoderDeathTest, PayloadsTooShortForWhatIsReadFromThemFail)
{
    const Case cases[] = {
        {"DQT of 64 bytes", StreamBuilder().frameStart().segment(0xDB, Bytes(64, 1)).dqt(1).sos().data(), 0,
         noGoodState},
        {"second DQT of 1 byte", StreamBuilder().frameStart().dqt(1).segment(0xDB, Bytes{0}).sos().data(), 0,
         noGoodState},
        {"DQT length field 1", StreamBuilder().frameStart().marker(0xDB).raw({0x00, 0x01}).dqt(1).sos().data(), 0,
         noGoodState},
        {"SOF0 of 4 bytes", StreamBuilder().frameStart().tables().segment(0xC0, Bytes{8, 1, 0, 1}).sos().data(), 0,
         noGoodState},
        // The byte behind each short comment would complete the tag: it
        // must not be looked at.
        {"signature one byte short",
         StreamBuilder().soi().app0().com(std::string("#:J6IM")).raw({'G'}).tagged().tables().data(), 0,
         noGoodState},
        {"tagged comment one byte short",
         StreamBuilder().soi().app0().com(std::string("ZV")).raw({'F'}).tables().data(), 0, noGoodState},
        {"empty comment", StreamBuilder().soi().app0().com(Bytes{}).tables().data(), 0, noGoodState},
    };
    for (const Case& c : cases)
        expectFatal(c);
}

TEST(FramewiseZovikDecoderDeathTest, MarkerInsideScanFailsWithInvalidScanTermination)
{
    const Bytes header = StreamBuilder().frameStart().tables().dht().sos().data();
    const Case cases[] = {
        {"restart marker", StreamBuilder().raw(header).scan({0x12, 0xFF, 0xD0, 0x34}).eoi().data(), 0,
         invalidScanTermination},
        {"restart marker, bytewise", StreamBuilder().raw(header).scan({0x12, 0xFF, 0xD7, 0x34}).eoi().data(), 1,
         invalidScanTermination},
        {"0xFF 0xFF", StreamBuilder().raw(header).scan({0xFF, 0xFF, 0x00}).eoi().data(), 0, invalidScanTermination},
        {"SOI inside the scan", StreamBuilder().raw(header).scan({0x00}).soi().data(), 2, invalidScanTermination},
    };
    for (const Case& c : cases)
        expectFatal(c);
}

TEST(FramewiseZovikDecoderDeathTest, FrameLargerThanTheBufferOverflows)
{
    // One byte more than FrameFillingTheWholeBufferIsAccepted.
    const Bytes header = StreamBuilder().frameStart().tables().dht().sos().data();
    const int scanBytes = 0x60000 - static_cast<int>(header.size()) - 4 + 1;
    const Bytes stream = StreamBuilder().raw(header).scan(Bytes(scanBytes, 0x00)).eoi().soi().data();
    expectFatal({"one byte over", stream, 0, prefetchOverflow});
    // After a completed frame the count starts behind the D8 that completed
    // it, so the next frame may be two bytes longer; one more overflows.
    const Bytes afterFrame =
        StreamBuilder().raw(completeFrame()).raw(header).scan(Bytes(scanBytes + 2, 0x00)).eoi().soi().data();
    expectFatal({"after a frame", afterFrame, 0, afterCompletedFrame + prefetchOverflow});
}

namespace {

class StateForcingDecoder : public zorvcFramewiseZovikDecoder {
public:
    using zorvcFramewiseZovikDecoder::zorvcFramewiseZovikDecoder;
    void forceState(int state) { parserState = state; }
};

}  // namespace

TEST(FramewiseZovikDecoderDeathTest, StateOutsideTheMachineIsAnInternalFailure)
{
    for (int state : {24, -1}) {
        SCOPED_TRACE(state);
        EXPECT_EXIT(
            {
                CallLog log;
                StateForcingDecoder decoder(new ChunkedByteSource(Bytes{0x00}, 0), new RecordingDecoderBackEnd(log),
                                            new RecordingScanDecoder(log));
                decoder.forceState(state);
                decoder.decode(2048);
            },
            ::testing::ExitedWithCode(exitStatusSeen), internalFailure);
    }
}
