// Payloads too short for what is read from them, through the whole
// program: each gets its one decided outcome, and the output holds exactly
// the frames it should. The framing and the converter have their own tests
// of these decisions; here they are checked end to end, where a read past a
// short payload would show as a different outcome or a different JPEG.

#include <gtest/gtest.h>

#include "support/RunProgram.h"
#include "support/StreamBuilder.h"

namespace {

using kelvarn_test::Bytes;
using kelvarn_test::RunResult;
using kelvarn_test::StreamBuilder;
using kelvarn_test::runProgram;

// One tile, every block DC 0 then end of block: 32 bits, no 0xFF.
const Bytes plainTile = {0x28, 0xA2, 0x8A, 0x00};
// One tile whose luminance DC is 3: block 0 codes category 2 with value
// +3 (011 11) and end of block (1010), blocks 1 to 3 difference 0 (00 1010),
// Cb and Cr 00 00; 35 bits, padded with 1s.
const Bytes brightTile = {0x7D, 0x14, 0x51, 0x40, 0x1F};

const std::string noGoodState = "zorvc: !!! Zovik decoder failure (no_good_state) !!!\n";

Bytes frame16(const Bytes& scan)
{
    return StreamBuilder().frameStart().tables(2, 3).sof0(16, 16).sos().scan(scan).eoi().data();
}

// What the program writes for a stream, plain, over a normal end.
std::string outputOf(const Bytes& stream)
{
    const RunResult r = runProgram(KELVARN_BINARY, {}, stream);
    EXPECT_TRUE(r.exitedWith(0)) << r.describeStatus();
    return r.out;
}

std::string lastLine(const std::string& text)
{
    if (text.empty())
        return "";
    const size_t start = text.rfind('\n', text.size() - 2);
    return start == std::string::npos ? text : text.substr(start + 1);
}

// Length fields 0 and 1 read as an empty payload: the frame converts to the
// same JPEG as with length 2, and the bytes behind the field are parsed as
// what follows the segment.
TEST(RobustShortPayloadProgram, LengthBelowTwoIsAnEmptyPayload)
{
    auto frameWith = [](unsigned char app0Length, unsigned char sosLength) {
        return StreamBuilder().soi().marker(0xE0).raw({0x00, app0Length}).tagged().tables(2, 3).sof0(16, 16)
            .marker(0xDA).raw({0x00, sosLength}).scan(plainTile).eoi().soi().data();
    };
    const std::string reference = outputOf(frameWith(2, 2));
    ASSERT_FALSE(reference.empty());
    for (unsigned char length : {0x00, 0x01}) {
        SCOPED_TRACE(static_cast<int>(length));
        EXPECT_EQ(outputOf(frameWith(length, 2)), reference);
        EXPECT_EQ(outputOf(frameWith(2, length)), reference);
    }
}

// Comments, DQT and SOF0 too short for their tag or table: a good frame
// first, so the output must hold exactly that frame and the run end with
// the one no_good_state line and status 154.
TEST(RobustShortPayloadProgram, ShortTaggedAndTablePayloadsEndTheRun)
{
    const Bytes good = frame16(brightTile);
    const std::string goodJpeg = outputOf(StreamBuilder().raw(good).soi().data());
    struct Case {
        const char* name;
        Bytes badFrame;
    };
    const Case cases[] = {
        // The byte behind each short comment would complete its tag.
        {"signature of 6 bytes", StreamBuilder().app0().com(std::string("#:J6IM")).raw({'G'}).tagged().data()},
        {"tag of 2 bytes", StreamBuilder().app0().com(std::string("ZV")).raw({'F'}).tables().data()},
        {"empty tagged comment", StreamBuilder().app0().com(Bytes{}).tables().data()},
        {"DQT of 64 bytes", StreamBuilder().app0().tagged().segment(0xDB, Bytes(64, 1)).dqt(1).sos().data()},
        {"second DQT of 1 byte", StreamBuilder().app0().tagged().dqt(1).segment(0xDB, Bytes{0}).sos().data()},
        {"SOF0 of 4 bytes", StreamBuilder().app0().tagged().tables().segment(0xC0, Bytes{8, 0, 16, 0}).sos().data()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The bad frame's SOI completes the good frame.
        const Bytes stream = StreamBuilder().raw(good).soi().raw(c.badFrame).scan(plainTile).eoi().soi().data();
        const RunResult r = runProgram(KELVARN_BINARY, {}, stream);
        EXPECT_TRUE(r.exitedWith(154)) << r.describeStatus();
        EXPECT_EQ(r.out, goodJpeg);
        EXPECT_EQ(lastLine(r.err), noGoodState);
        EXPECT_EQ(r.err.find("Frames written"), std::string::npos);
    }
}

// Payloads exactly as long as what is read from them are accepted.
TEST(RobustShortPayloadProgram, PayloadsJustLongEnoughConvert)
{
    const Bytes stream = StreamBuilder().soi().app0().com(std::string("#:J6IMG")).com(std::string("ZVF"))
                             .dqt(2).dqt(3).segment(0xC0, Bytes{8, 0, 16, 0, 16})
                             .sos().scan(plainTile).eoi().soi().data();
    const RunResult r = runProgram(KELVARN_BINARY, {}, stream);
    EXPECT_TRUE(r.exitedWith(0)) << r.describeStatus();
    EXPECT_EQ(r.out, outputOf(StreamBuilder().raw(frame16(plainTile)).soi().data()));
}

// A tile-map comment under 12 bytes holds a bitmap of zero bytes: no tile
// is carried, no bit of the scan is read, and the JPEG is that of the
// unchanged store. The bytes behind the short comment (0xFF of the next
// marker) would mark tiles if they were taken as the bitmap, and the scan
// of one byte would then run into EOI and end the run.
TEST(RobustShortPayloadProgram, TileMapUnderTwelveBytesCarriesNoTile)
{
    const Bytes first = frame16(brightTile);
    const std::string firstJpeg = outputOf(StreamBuilder().raw(first).soi().data());
    for (size_t length : {0u, 5u, 11u}) {
        SCOPED_TRACE(length);
        const Bytes stream =
            StreamBuilder().raw(first).frameStart().com(Bytes(length, 0xFF)).sos().scan({0x00}).eoi().soi().data();
        const RunResult r = runProgram(KELVARN_BINARY, {}, stream);
        EXPECT_TRUE(r.exitedWith(0)) << r.describeStatus();
        EXPECT_EQ(r.out, firstJpeg + firstJpeg);
        EXPECT_NE(r.err.find("video frame #2 with 0 tiles OK"), std::string::npos) << r.err;
    }
}

// Bitmap bits beyond the bytes the comment holds count as 0: 3 x 3 tiles
// and a one-byte bitmap 0xFF carry tiles 0 to 7, not tile 8, though the
// byte behind the comment (0xFF of the SOS marker) has its top bit set.
// The scan codes exactly eight tiles; a ninth would run into EOI.
TEST(RobustShortPayloadProgram, BitmapBitsBeyondTheCommentAreZero)
{
    Bytes eightTiles;
    for (int i = 0; i < 8; ++i)
        eightTiles.insert(eightTiles.end(), plainTile.begin(), plainTile.end());
    Bytes nineTiles = eightTiles;
    nineTiles.insert(nineTiles.end(), plainTile.begin(), plainTile.end());
    const Bytes sizeFrame = StreamBuilder().frameStart().tables(2, 3).sof0(48, 48).sos().scan(nineTiles).eoi().data();
    const Bytes stream =
        StreamBuilder().raw(sizeFrame).frameStart().tileMap({0xFF}).sos().scan(eightTiles).eoi().soi().data();
    const RunResult r = runProgram(KELVARN_BINARY, {}, stream);
    EXPECT_TRUE(r.exitedWith(0)) << r.describeStatus() << r.err;
    EXPECT_NE(r.err.find("video frame #2 with 8 tiles OK"), std::string::npos) << r.err;
    // Both frames code the same (blank) picture.
    const std::string one = outputOf(StreamBuilder().raw(sizeFrame).soi().data());
    EXPECT_EQ(r.out, one + one);
}

}  // namespace
