// Camera pipelines in one process: frames of several cameras interleaved
// come out exactly as from separate filter runs, and a fatal stream ends
// only the pipeline it happened in.

#include <gtest/gtest.h>

#include <map>

#include "ServeSupport.h"
#include "serve/zorvcCameraPipeline.h"
#include "serve/zorvcServeLog.h"

namespace {

using namespace serve_test;

// A pipeline and every JPEG it handed on.
struct Session {
    std::vector<Bytes> jpegs;
    int received = 0;
    std::unique_ptr<zorvcCameraPipeline> pipeline;

    explicit Session(const std::string& name)
    {
        zorvcCameraPipeline::Events events;
        events.frameConverted = [this](zorvcServeFrame frame) { jpegs.push_back(*frame); };
        events.frameReceived = [this] { ++received; };
        pipeline = zorvcCameraPipeline::build(name, events);
    }
    bool feed(const Bytes& bytes, size_t from, size_t to)
    {
        return pipeline->feed(bytes.data() + from, to - from);
    }
};

class ServePipeline : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        zorvcServeLog::setLevel(zorvcServeLog::Error);
        zorvcCameraPipeline::installHandlers();
    }
};

// The JPEGs of the filter's live server-push output for the bytes.
std::vector<std::string> filterJpegs(const Bytes& bytes)
{
    return completeParts(filterBody(bytes, {"-s", "-l"}));
}

std::vector<std::string> asStrings(const std::vector<Bytes>& jpegs)
{
    std::vector<std::string> out;
    for (const Bytes& j : jpegs)
        out.push_back(str(j));
    return out;
}

// Two cameras of different picture sizes, fed in turns: frame by frame,
// and in pieces that end anywhere (the turns then fall inside frames, so
// one converter's frame is coded while the other holds a half-read one).
TEST_F(ServePipeline, InterleavedCamerasGiveTheFilterBytesOfSeparateRuns)
{
    const auto small = makeStream(320, 240, 12, 1);
    const auto large = makeStream(640, 480, 12, 2);
    const std::vector<std::string> smallFilter = filterJpegs(small->bytes());
    const std::vector<std::string> largeFilter = filterJpegs(large->bytes());
    // The filter itself agrees with the synthesizer's model.
    ASSERT_EQ(smallFilter.size(), small->frames());
    ASSERT_EQ(largeFilter.size(), large->frames());
    for (size_t i = 0; i < smallFilter.size(); ++i)
        ASSERT_EQ(smallFilter[i], str(small->jpegs[i])) << i;

    struct Feeding {
        const char* name;
        size_t smallPiece;  // 0: whole frames
        size_t largePiece;
    };
    for (const Feeding& f : {Feeding{"frames", 0, 0}, Feeding{"pieces", 997, 3001}, Feeding{"bytes", 1, 7}}) {
        SCOPED_TRACE(f.name);
        Session a("small"), b("large");
        size_t atA = 0, atB = 0, frameA = 0, frameB = 0;
        while (atA < small->bytes().size() || atB < large->bytes().size()) {
            if (atA < small->bytes().size()) {
                const size_t to = f.smallPiece == 0 ? small->frameEnd(frameA++)
                                                    : std::min(small->bytes().size(), atA + f.smallPiece);
                ASSERT_TRUE(a.feed(small->bytes(), atA, to));
                atA = to;
            }
            if (atB < large->bytes().size()) {
                const size_t to = f.largePiece == 0 ? large->frameEnd(frameB++)
                                                    : std::min(large->bytes().size(), atB + f.largePiece);
                ASSERT_TRUE(b.feed(large->bytes(), atB, to));
                atB = to;
            }
        }
        ASSERT_EQ(a.jpegs.size(), small->frames());
        ASSERT_EQ(b.jpegs.size(), large->frames());
        for (size_t i = 0; i < smallFilter.size(); ++i)
            EXPECT_EQ(str(a.jpegs[i]), smallFilter[i]) << "small frame " << i;
        for (size_t i = 0; i < largeFilter.size(); ++i)
            EXPECT_EQ(str(b.jpegs[i]), largeFilter[i]) << "large frame " << i;
    }
}

// A malformed stream, and scans that the converter itself cannot finish:
// the failing pipeline reports the filter's own fatal line and takes no
// more bytes; a neighbour fed between its pieces goes on unharmed, and a
// new pipeline for the failed camera starts clean.
TEST_F(ServePipeline, FatalStreamEndsOnlyItsPipeline)
{
    const auto good = makeStream(320, 240, 10, 3);
    const auto broken = makeStream(160, 128, 6, 4);
    const Bytes& b = broken->bytes();
    const zovik::FrameRecord& third = broken->synth.frames()[2];

    Bytes badMarker(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(third.begin + 2));
    badMarker.insert(badMarker.end(), {0xFF, 0xDB, 0x00, 0x04, 0x00, 0x00, 0xFF, 0xD9});
    Bytes restartInScan = b;
    size_t at = (third.scanBegin + third.eoi) / 2;
    while (restartInScan[at - 1] == 0xFF)
        ++at;
    restartInScan.insert(restartInScan.begin() + static_cast<std::ptrdiff_t>(at), {0xFF, 0xD0});
    size_t cut = (third.scanBegin + third.eoi) / 2;
    while (b[cut - 1] == 0xFF)
        ++cut;
    Bytes scanCutShort(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(cut));
    scanCutShort.insert(scanCutShort.end(), b.begin() + static_cast<std::ptrdiff_t>(third.eoi), b.end());

    const std::vector<std::string> goodFilter = filterJpegs(good->bytes());
    for (const auto& damaged : std::vector<std::pair<const char*, Bytes>>{
             {"bad marker", badMarker}, {"restart marker in scan", restartInScan}, {"scan cut short", scanCutShort}}) {
        SCOPED_TRACE(damaged.first);
        // What the filter prints and how far it gets, as the oracle.
        const kelvarn_test::RunResult filter = oracle::runKelvarn(damaged.second, {"-s", "-l"});
        ASSERT_TRUE(filter.exitedWith(154)) << filter.describeStatus();
        std::string filterLine = filter.err.substr(filter.err.rfind("zorvc: "));
        filterLine.pop_back();  // the newline
        if (filter.out.find(" !!! invalid codeword !!!\n") != std::string::npos)
            filterLine = " !!! invalid codeword !!!";
        const std::vector<std::string> filterFrames = completeParts(filter.out.substr(filter.out.find("\r\n") + 2));

        Session victim("broken"), neighbour("good");
        const Bytes& d = damaged.second;
        bool failed = false;
        size_t goodAt = 0;
        for (size_t pos = 0; pos < d.size() && !failed; pos += 500) {
            failed = !victim.feed(d, pos, std::min(d.size(), pos + 500));
            const size_t to = std::min(good->bytes().size(), goodAt + 700);
            ASSERT_TRUE(neighbour.feed(good->bytes(), goodAt, to));
            goodAt = to;
        }
        ASSERT_TRUE(failed);
        EXPECT_TRUE(victim.pipeline->failed());
        EXPECT_EQ(victim.pipeline->fatalLine(), filterLine);
        EXPECT_FALSE(victim.feed(good->bytes(), 0, good->bytes().size())) << "a failed pipeline took more bytes";
        // The frames converted before the failure are the filter's.
        ASSERT_GE(victim.jpegs.size(), filterFrames.size());
        for (size_t i = 0; i < filterFrames.size(); ++i)
            EXPECT_EQ(str(victim.jpegs[i]), filterFrames[i]) << i;
        victim.pipeline.reset();

        ASSERT_TRUE(neighbour.feed(good->bytes(), goodAt, good->bytes().size()));
        ASSERT_EQ(neighbour.jpegs.size(), good->frames());
        for (size_t i = 0; i < goodFilter.size(); ++i)
            EXPECT_EQ(str(neighbour.jpegs[i]), goodFilter[i]) << "neighbour frame " << i;

        Session again("broken");
        ASSERT_TRUE(again.feed(b, 0, b.size()));
        EXPECT_EQ(asStrings(again.jpegs), asStrings(broken->jpegs));
    }
}

}  // namespace
