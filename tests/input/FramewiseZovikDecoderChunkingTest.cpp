// A stream cut into chunks of any size must give the calls, with the
// values, of the stream decoded at once.

#include <gtest/gtest.h>

#include <algorithm>

#include "input/FramingPipeline.h"

using namespace kelvarn_test;

namespace {

// Entropy-coded bytes without markers: every 0xFF is stuffed.
Bytes stuffedScan(int count, int seed)
{
    Bytes scan;
    for (int i = 0; i < count; ++i) {
        const unsigned char value = static_cast<unsigned char>(seed + i * 37);
        scan.push_back(value);
        if (value == 0xFF)
            scan.push_back(0x00);
    }
    return scan;
}

// Six frames; the last one is never completed.
Bytes chunkingFixture()
{
    StreamBuilder s;
    // 1: signature and tagged comment, tables, SOF0, two DHT, stuffed bytes.
    s.raw({0x00, 0x13, 0x37})
        .soi().app0().signature().tagged()
        .dqt(quantTable(1), 0).dqt(quantTable(100), 1).sof0(320, 240).dht().dht()
        .sos().scan({0x12, 0xFF, 0x00, 0x34, 0xFF, 0x00, 0xFF, 0x00, 0x56}).eoi();
    // 2: tile map straight to SOS, no tables; an APP13 trailer.
    s.soi().app0().tagged().tileMap({0xFF, 0x01, 0x80}).sos().scan({0xAB, 0xFF, 0x00}).eoi().app13({1, 2, 3, 4});
    // 3: junk between segments; tile map, then tables without SOF0.
    s.raw({0x55}).soi().raw({0x01, 0x02}).app0().tagged().raw({0x7F}).tileMap({0x0F})
        .dqt(quantTable(7)).raw({0x00}).dqt(quantTable(9)).dht().sos().scan({0x01}).eoi().raw({0x00, 0x11});
    // 4: a tile map longer than 255 bytes, a new resolution, a longer
    // scan, APP13.
    s.soi().app0().signature().tagged().tileMap(stuffedScan(284, 9))
        .dqt(quantTable(3)).dqt(quantTable(4)).sof0(1000, 562)
        .sos().scan(stuffedScan(300, 5)).eoi().app13({9});
    // 5: back to the first resolution, empty scan.
    s.soi().app0().tagged().dqt(quantTable(11)).dqt(quantTable(12)).sof0(320, 240).dht().sos().eoi();
    // 6: complete, but nothing follows it.
    s.soi().app0().tagged().dqt(quantTable(50)).dqt(quantTable(60)).dht().sos().scan({1, 2, 3}).eoi();
    return s.data();
}

}  // namespace

TEST(FramewiseZovikDecoderChunking, WholeStreamBaselineHoldsEveryCompletedFrame)
{
    FramingPipeline pipeline(chunkingFixture());
    pipeline.run({static_cast<int>(chunkingFixture().size())});

    EXPECT_EQ(pipeline.entriesStartingWith("sweep").size(), 5u);
    EXPECT_EQ(pipeline.entriesStartingWith("frameComplete").size(), 5u);
    EXPECT_EQ(pipeline.entriesStartingWith("setY").size(), 5u);
    EXPECT_EQ(pipeline.entriesStartingWith("resolution"),
              (std::vector<std::string>{"resolution 320x240", "resolution 1000x562", "resolution 320x240"}));
}

TEST(FramewiseZovikDecoderChunking, EveryChunkSizeGivesTheWholeStreamCalls)
{
    const Bytes stream = chunkingFixture();
    const std::vector<std::string> whole = wholeStreamCalls(stream);
    // decode's own limit cuts chunks too, differently on every call.
    const std::vector<std::vector<int>> maxBytesCycles = {{2048}, {1, 7, 64, 3, 500}};

    for (int chunkSize = 1; chunkSize <= static_cast<int>(stream.size()); ++chunkSize) {
        for (const std::vector<int>& cycle : maxBytesCycles) {
            FramingPipeline pipeline(stream, chunkSize);
            ASSERT_EQ(pipeline.run(cycle), static_cast<long>(stream.size())) << "chunk size " << chunkSize;
            pipeline.decoder.reset();
            ASSERT_EQ(pipeline.log.entries, whole)
                << "chunk size " << chunkSize << ", first maxBytes " << cycle.front();
        }
    }
}

namespace {

std::vector<std::string> liveStreamCalls(const Bytes& stream, int chunkSize, const std::vector<int>& cycle)
{
    FramingPipeline pipeline(stream, chunkSize);
    pipeline.decoder->setCompleteAtEOI(true);
    pipeline.run(cycle);
    pipeline.decoder.reset();
    return pipeline.log.entries;
}

}  // namespace

// Completing frames at EOI hands on the same frames with the same values,
// the last one too, and resumes at any byte just the same.
TEST(FramewiseZovikDecoderChunking, LiveCompletionGivesTheSameFramesAtEveryChunkSize)
{
    const Bytes stream = chunkingFixture();
    const std::vector<std::string> live = liveStreamCalls(stream, 0, {static_cast<int>(stream.size())});

    // The calls of a whole-stream run, plus the sixth frame just before
    // the teardown.
    std::vector<std::string> expected = wholeStreamCalls(stream);
    std::vector<std::string> sixth;  // the last sweep and its frameComplete
    for (size_t i = 0; i + 1 < live.size(); ++i) {
        if (live[i].compare(0, 5, "sweep") == 0 && live[i + 1].compare(0, 13, "frameComplete") == 0)
            sixth = {live[i], live[i + 1]};
    }
    ASSERT_FALSE(sixth.empty());
    const auto teardown = std::find_if(expected.begin(), expected.end(),
                                       [](const std::string& e) { return e.compare(0, 6, "delete") == 0; });
    expected.insert(teardown, sixth.begin(), sixth.end());
    EXPECT_EQ(live, expected);

    for (int chunkSize = 1; chunkSize <= static_cast<int>(stream.size()); ++chunkSize) {
        ASSERT_EQ(liveStreamCalls(stream, chunkSize, {1, 7, 64, 3, 500}), live) << "chunk size " << chunkSize;
    }
}

// The point of live completion: a frame is handed on by the very decode
// call that delivers its EOI, before any byte after it exists.
TEST(FramewiseZovikDecoderChunking, LiveFrameIsHandedOnWithItsEoiByte)
{
    const Bytes stream = chunkingFixture();
    FramingPipeline pipeline(stream, 1);
    pipeline.decoder->setCompleteAtEOI(true);
    size_t eois = 0;
    for (size_t offset = 0; offset < stream.size(); ++offset) {
        ASSERT_EQ(pipeline.decoder->decode(1), 1) << "offset " << offset;
        if (offset > 0 && stream[offset - 1] == 0xFF && stream[offset] == 0xD9)
            ++eois;
        ASSERT_EQ(pipeline.entriesStartingWith("sweep").size(), eois) << "after byte " << offset;
    }
    EXPECT_EQ(eois, 6u);
}
