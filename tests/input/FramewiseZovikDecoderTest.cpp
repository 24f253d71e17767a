// What the framewise decoder hands on for well-formed and oddly formed
// frames that it accepts.

#include <gtest/gtest.h>

#include "input/FramingPipeline.h"

using namespace kelvarn_test;

namespace {

using Calls = std::vector<std::string>;

// A frame with its tables and the given frame header, empty scan.
StreamBuilder frameWithSize(int width, int height)
{
    StreamBuilder s;
    // The stream stops at EOI, which does not complete a frame by itself, so callers append an
    // SOI, an APP13 or another frame to see a sweep.
    s.frameStart().tables().sof0(width, height).sos().eoi();
    return s;
}

// Frame with tables but no SOF0, empty scan. Without SOF0 a DHT must
// follow the tables.
StreamBuilder frameWithoutSize()
{
    StreamBuilder s;
    s.frameStart().tables().dht().sos().eoi();
    return s;
}

}  // namespace

TEST(FramewiseZovikDecoder, HandsOnTablesFrameAndEventsInOrder)
{
    StreamBuilder s;
    // The two seeds give tables of 1 to 64 and 100 to 163, which differ at every position, so
    // handing the Y table to UV would show.
    s.frameStart().dqt(quantTable(1), 0).dqt(quantTable(100), 1).sof0(320, 240).dht()
        .sos().scan({0x12, 0xFF, 0x00, 0x34}).eoi().soi();
    FramingPipeline pipeline(s.data());
    pipeline.run();

    // The frame is 320 / 16 = 20 tiles wide and 240 / 16 = 15 high. The scan is logged as six
    // bytes: the four sent, with the stuffed 00 still behind its FF, and the EOI marker.
    const Calls expected = {
        "setY " + CallLog::hex(quantTable(1).data(), 64),
        "setUV " + CallLog::hex(quantTable(100).data(), 64),
        "resolution 320x240",
        "sweep 320x240 tiles 20x15 scan 6:12ff0034ffd9 bits none",
        "frameComplete",
    };
    EXPECT_EQ(pipeline.log.entries, expected);
}

TEST(FramewiseZovikDecoder, ResolutionFromFrameHeader)
{
    struct Case {
        int width, height;
        int expectWidth, expectHeight, expectTilesX, expectTilesY;
    };
    // Tile counts round up to whole 16-pixel tiles: 1000 / 16 = 62.5 gives 63, and 17 gives 2. A
    // zero is replaced for each dimension separately, so 0x32 becomes 640x32 with 40x2 tiles.
    const Case cases[] = {
        {0, 0, 640, 480, 40, 30},
        {1000, 562, 1000, 562, 63, 36},
        {16, 16, 16, 16, 1, 1},
        {17, 1, 17, 1, 2, 1},
        {0, 32, 640, 32, 40, 2},
        {65535, 65535, 65535, 65535, 4096, 4096},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        FramingPipeline pipeline(frameWithSize(c.width, c.height).soi().data());
        pipeline.run();
        // The fatal form guards the index below; a failure here also ends the test, so later cases
        // do not run.
        ASSERT_EQ(pipeline.scanDecoder->sweeps.size(), 1u);
        const RecordingScanDecoder::Sweep& sweep = pipeline.scanDecoder->sweeps[0];
        EXPECT_EQ(sweep.width, c.expectWidth);
        EXPECT_EQ(sweep.height, c.expectHeight);
        EXPECT_EQ(sweep.tilesX, c.expectTilesX);
        EXPECT_EQ(sweep.tilesY, c.expectTilesY);
    }
}

TEST(FramewiseZovikDecoder, FramesWithoutHeaderKeepSizeAndChangesAreReportedOnce)
{
    StreamBuilder s;
    // Each frame's opening SOI completes the frame before it; only the last one needs the extra
    // SOI. The fifth and sixth frames change one dimension at a time, so a comparison that looked
    // only at width or only at height would miss one.
    s.raw(frameWithoutSize().data())
        .raw(frameWithSize(320, 240).data())
        .raw(frameWithoutSize().data())
        .raw(frameWithSize(320, 240).data())
        .raw(frameWithSize(320, 241).data())
        .raw(frameWithSize(321, 241).data())
        .soi();
    FramingPipeline pipeline(s.data());
    pipeline.run();

    std::vector<std::string> events;
    // rfind with position 0 tests for a prefix. Sweep entries are cut before their scan bytes;
    // resolution entries hold no " scan", so find gives npos and substr keeps them whole.
    for (const std::string& entry : pipeline.log.entries)
        if (entry.rfind("resolution", 0) == 0 || entry.rfind("sweep", 0) == 0)
            events.push_back(entry.substr(0, entry.find(" scan")));
    // The first frame has no SOF0 yet still reports 640x480. The third and fourth frames repeat
    // 320x240 and add only a sweep. One more row, 241, needs a 16th tile row, and column 321 a
    // 21st tile column.
    const Calls expected = {
        "resolution 640x480", "sweep 640x480 tiles 40x30",
        "resolution 320x240", "sweep 320x240 tiles 20x15",
        "sweep 320x240 tiles 20x15",
        "sweep 320x240 tiles 20x15",
        "resolution 320x241", "sweep 320x241 tiles 20x16",
        "resolution 321x241", "sweep 321x241 tiles 21x16",
    };
    EXPECT_EQ(events, expected);
}

TEST(FramewiseZovikDecoder, TileMapGivesTheBitmapFromPayloadByteTwelve)
{
    struct Case {
        const char* name;
        Bytes payload;
        bool tablesFollow;
        std::string expectBits;
    };
    // The filler differs from every bitmap byte used below, so a bitmap taken from too early in
    // the payload would show as ee.
    Bytes header(12, 0xEE);
    Bytes withBitmap = header;
    withBitmap.insert(withBitmap.end(), {0xFF, 0x01});
    Bytes longBitmap = header;
    // resize fills only the 300 new bytes and leaves the 12 header bytes at 0xEE. With its two
    // length bytes the segment length is 314, or 0x013A.
    longBitmap.resize(12 + 300, 0xA5);
    // The SOS segment behind the tile map: 2 length bytes + 10 payload.
    const std::string atSos = " at -" + std::to_string(2 + 2 + 10);
    // The number after "at" counts back from the start of the scan to the bitmap: 2 bitmap bytes +
    // 14 for SOS = 16. With tables between, two DQT segments of 69 bytes and a DHT of 22 are
    // added, which makes 176.
    const Case cases[] = {
        {"bitmap of two bytes", withBitmap, false, "bits 2:ff01 at -16"},
        {"bitmap kept across the tables", withBitmap, true, "bits 2:ff01 at -" + std::to_string(16 + 2 * 69 + 22)},
        // Segment length above 255: the high length byte counts.
        {"bitmap of 300 bytes", longBitmap, false, "bits 300:" + CallLog::hex(longBitmap.data() + 12, 300) +
                                                          " at -" + std::to_string(300 + 14)},
        {"header only", header, false, "bits 0:" + atSos},
        // Too short for its header: still a bitmap, of zero bytes, that
        // points no further than the end of the payload.
        {"five bytes", Bytes(5, 0xEE), false, "bits 0:" + atSos},
        {"empty payload", Bytes{}, false, "bits 0:" + atSos},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StreamBuilder s;
        s.frameStart().com(c.payload);
        if (c.tablesFollow)
            s.tables().dht();
        s.sos().eoi().soi();
        FramingPipeline pipeline(s.data());
        pipeline.run();
        const Calls sweeps = pipeline.entriesStartingWith("sweep");
        ASSERT_EQ(sweeps.size(), 1u);
        EXPECT_EQ(sweeps[0].substr(sweeps[0].find("bits")), c.expectBits);
        // The prefix "setY" does not match "setUV" entries, so one pair of tables counts once, and
        // a tile map followed directly by SOS counts zero.
        EXPECT_EQ(pipeline.entriesStartingWith("setY").size(), c.tablesFollow ? 1u : 0u);
    }
}

TEST(FramewiseZovikDecoder, TileMapStraightToScanSetsNoTablesAndNextFrameHasNoBitmap)
{
    StreamBuilder s;
    s.frameStart().tileMap({0x01}).sos().eoi();
    s.frameStart().tables().dht().sos().eoi().soi();
    FramingPipeline pipeline(s.data());
    pipeline.run();

    // The bitmap lies 1 + 14 = 15 bytes before its scan. The second frame logs no resolution
    // because the size is still 640x480, and its "bits none" shows that the first frame's bitmap
    // is not carried over.
    const Calls expected = {
        "resolution 640x480",
        "sweep 640x480 tiles 40x30 scan 2:ffd9 bits 1:01 at -15",
        "frameComplete",
        "setY " + CallLog::hex(Bytes(64, 1).data(), 64),
        "setUV " + CallLog::hex(Bytes(64, 1).data(), 64),
        "sweep 640x480 tiles 40x30 scan 2:ffd9 bits none",
        "frameComplete",
    };
    EXPECT_EQ(pipeline.log.entries, expected);
}

TEST(FramewiseZovikDecoder, WhatFollowsEndOfImageDecidesCompletion)
{
    const Bytes frame = frameWithSize(64, 64).data();
    struct Case {
        const char* name;
        Bytes after;
        size_t expectSweeps;
    };
    // In the case cut short, length 4 promises two payload bytes but only one arrives, so the
    // frame stays open.
    const Case cases[] = {
        {"nothing", {}, 0},
        {"junk only", {0x00, 0x42}, 0},
        {"a lone 0xFF", {0xFF}, 0},
        {"next SOI", {0xFF, 0xD8}, 1},
        {"APP13 with payload", StreamBuilder().app13({7}).data(), 1},
        {"APP13 with payload, cut short", {0xFF, 0xED, 0x00, 0x04, 0x07}, 0},
        // An empty payload completes only when a byte comes behind it.
        {"empty APP13 at the end", StreamBuilder().app13({}).data(), 0},
        {"empty APP13, then SOI", StreamBuilder().app13({}).soi().data(), 1},
        {"APP13, then a whole frame and SOI", StreamBuilder().app13({7}).raw(frame).soi().data(), 2},
        // A wrong marker still completes the frame; the failure would come
        // with the next byte, but the input ends first.
        {"another marker at the end", {0xFF, 0xE1}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes stream = frame;
        stream.insert(stream.end(), c.after.begin(), c.after.end());
        FramingPipeline pipeline(stream);
        pipeline.run();
        EXPECT_EQ(pipeline.scanDecoder->sweeps.size(), c.expectSweeps);
        // Sweeps and completions must agree in number: a frame left open may produce neither.
        EXPECT_EQ(pipeline.entriesStartingWith("frameComplete").size(), c.expectSweeps);
    }
}

TEST(FramewiseZovikDecoder, ShortLengthFieldsAreEmptyPayloads)
{
    // APP0 and SOS with length fields 0, 1 and 2: all three read as an
    // empty payload, and the bytes behind the field are the next unit.
    const Bytes tail = StreamBuilder().tagged().tables().dht().data();
    Calls reference;
    // Length 2 must come first: it counts just the field itself, the regular form of an empty
    // payload, and its log becomes the reference for 0 and 1.
    for (unsigned char length : {0x02, 0x00, 0x01}) {
        SCOPED_TRACE(static_cast<int>(length));
        StreamBuilder s;
        s.soi().marker(0xE0).raw({0x00, length}).raw(tail)
            .marker(0xDA).raw({0x00, length}).scan({0x12}).eoi().soi();
        FramingPipeline pipeline(s.data());
        pipeline.run();
        const Calls sweeps = pipeline.entriesStartingWith("sweep");
        ASSERT_EQ(sweeps.size(), 1u);
        EXPECT_EQ(sweeps[0], "sweep 640x480 tiles 40x30 scan 3:12ffd9 bits none");
        // On the first pass the log is compared with itself, so the literal sweep entry above is
        // what pins that pass.
        if (reference.empty())
            reference = pipeline.log.entries;
        EXPECT_EQ(pipeline.log.entries, reference);
    }
}

TEST(FramewiseZovikDecoder, PayloadsJustLongEnoughAreAccepted)
{
    StreamBuilder s;
    s.soi().app0().com(std::string("#:J6IMG")).com(std::string("ZVF"))
        .dqt(quantTable(1)).dqt(quantTable(2))
        .segment(0xC0, Bytes{8, 0x01, 0x02, 0x03, 0x04})  // exactly precision, height, width
        .sos().eoi().soi();
    FramingPipeline pipeline(s.data());
    pipeline.run();
    ASSERT_EQ(pipeline.scanDecoder->sweeps.size(), 1u);
    // SOF0 carries height before width, and all four bytes differ, so swapped fields or swapped
    // byte order would give another number than 772x258.
    EXPECT_EQ(pipeline.scanDecoder->sweeps[0].width, 0x0304);
    EXPECT_EQ(pipeline.scanDecoder->sweeps[0].height, 0x0102);
    EXPECT_EQ(pipeline.scanDecoder->yTables, std::vector<Bytes>{quantTable(1)});
    EXPECT_EQ(pipeline.scanDecoder->uvTables, std::vector<Bytes>{quantTable(2)});
}

TEST(FramewiseZovikDecoder, FrameFillingTheWholeBufferIsAccepted)
{
    // From SOI through the D8 that completes the frame: exactly the buffer.
    const Bytes header = StreamBuilder().frameStart().tables().dht().sos().data();
    // The 4 bytes taken off are EOI and the completing SOI. The filler is 0x00, so no marker can
    // appear inside the scan.
    const int scanBytes = 0x60000 - static_cast<int>(header.size()) - 4;
    StreamBuilder s;
    s.raw(header).scan(Bytes(scanBytes, 0x00)).eoi().soi();
    ASSERT_EQ(s.size(), 0x60000u);
    FramingPipeline pipeline(s.data());
    pipeline.run();
    ASSERT_EQ(pipeline.scanDecoder->sweeps.size(), 1u);
    EXPECT_EQ(pipeline.scanDecoder->sweeps[0].scan.size(), static_cast<size_t>(scanBytes + 2));

    // Behind a completed frame, counting starts after its completing D8.
    StreamBuilder second;
    // The second frame's SOI already completed the first frame, so its two bytes no longer count
    // against the buffer and the scan can be two bytes longer. With EOI, that makes scanBytes + 4.
    second.frameStart().tables().dht().sos().eoi().raw(header).scan(Bytes(scanBytes + 2, 0x00)).eoi().soi();
    FramingPipeline afterFrame(second.data());
    afterFrame.run();
    ASSERT_EQ(afterFrame.scanDecoder->sweeps.size(), 2u);
    EXPECT_EQ(afterFrame.scanDecoder->sweeps[1].scan.size(), static_cast<size_t>(scanBytes + 4));
}

TEST(FramewiseZovikDecoder, DecodeReturnsBytesReadAndZeroOnceTheSourceIsDry)
{
    // No marker in it: only the byte counts matter.
    FramingPipeline pipeline(Bytes(25, 0x00), 3);
    // The source is set to chunks of 3, yet a call returns the full 10: decode keeps fetching
    // until it has maxBytes or the source is dry. The 25 bytes come out as 10, 10 and 5.
    EXPECT_EQ(pipeline.decoder->decode(10), 10);
    EXPECT_EQ(pipeline.decoder->decode(10), 10);
    EXPECT_EQ(pipeline.decoder->decode(10), 5);
    EXPECT_EQ(pipeline.decoder->decode(10), 0);
    EXPECT_EQ(pipeline.decoder->decode(10), 0);
}

TEST(FramewiseZovikDecoder, SharesItsBackEndAndDeletesScanDecoderBackEndSourceInOrder)
{
    FramingPipeline pipeline(Bytes{});
    EXPECT_EQ(pipeline.scanDecoder->reportsTo(), pipeline.backEnd);
    // Resetting early lets the log be read after teardown. From here on the pipeline's scanDecoder
    // and backEnd pointers dangle and must not be used.
    pipeline.decoder.reset();
    // The parentheses around the list keep the macro from splitting it at its commas.
    EXPECT_EQ(pipeline.log.entries, (Calls{"delete scan decoder", "delete back-end", "delete source"}));
}
