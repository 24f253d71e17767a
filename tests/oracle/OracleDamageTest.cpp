// Damaged camera streams: kelvarn must stop with status 154 (666 as the
// shell sees it) and the expected line, after writing every frame that was
// complete before the damage byte for byte.

#include <gtest/gtest.h>

#include <functional>

#include "OracleSupport.h"

namespace {

using namespace oracle;
using zovik::FrameLayout;
using zovik::TileChoice;

// Three good frames; the damage goes into the third (index 2), so two frames
// are converted before it (the second is completed by the third's SOI).
const zovik::StreamSynth& baseStream()
{
    static const zovik::StreamSynth synth = [] {
        zovik::StreamSynth s(31);
        zovik::SceneConfig sc = scene(96, 64, 31);
        sc.objects = 2;
        const auto pictures = scenePictures(sc, 3, 75);
        FrameLayout full;
        full.tiles = TileChoice::NoBitmap;
        s.addFrame(pictures[0], full);
        s.addFrame(pictures[1]);
        FrameLayout all;
        all.tiles = TileChoice::All;  // plenty of tiles after any cut
        s.addFrame(pictures[2], all);
        s.appendTrailer();
        return s;
    }();
    return synth;
}

const zovik::FrameRecord& damaged() { return baseStream().frames()[2]; }

const std::string kNoGoodState = "zorvc: !!! Zovik decoder failure (no_good_state) !!!\n";

struct Damage {
    const char* name;
    std::function<Bytes()> stream;
    std::size_t framesBefore;  // frames written before the failure
    // Accepted endings of (stdout after the frames, stderr after their lines).
    std::vector<std::pair<std::string, std::string>> endings;
};

std::ostream& operator<<(std::ostream& os, const Damage& d) { return os << d.name; }

std::size_t segmentOffset(unsigned char code)
{
    return findSegment(segmentsOf(baseStream().stream(), damaged()), code).offset;
}

// A restart marker halfway into the scan, placed after a byte that is not
// 0xFF so it reads as FF D0 and nothing else.
Bytes restartMarkerInScan()
{
    std::size_t at = (damaged().scanBegin + damaged().eoi) / 2;
    while (baseStream().stream()[at - 1] == 0xFF)
        ++at;
    return withInsert(baseStream().stream(), at, {0xFF, 0xD0});
}

// The scan cut in half (EOI kept): the converter reads past the data.
Bytes scanCutShort()
{
    const Bytes& s = baseStream().stream();
    std::size_t cut = (damaged().scanBegin + damaged().eoi) / 2;
    while (s[cut - 1] == 0xFF)
        ++cut;
    Bytes out(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(cut));
    out.insert(out.end(), s.begin() + static_cast<std::ptrdiff_t>(damaged().eoi), s.end());
    return out;
}

Bytes dhtBeforeSof()
{
    const Bytes dht = {0xFF, 0xC4, 0x00, 0x13, 0x00, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    return withInsert(baseStream().stream(), segmentOffset(0xC0), dht);
}

Bytes thirdDqt()
{
    Bytes dqt = {0xFF, 0xDB, 0x00, 0x43, 0x02};
    dqt.resize(69, 0x10);
    return withInsert(baseStream().stream(), segmentOffset(0xC0), dqt);
}

Bytes unknownAppn()
{
    const Segment app0 = findSegment(segmentsOf(baseStream().stream(), damaged()), 0xE0);
    return withInsert(baseStream().stream(), app0.offset + app0.size, {0xFF, 0xE1, 0x00, 0x04, 'E', 'x'});
}

// A COM after EOI: the frame is completed first, then the stream is rejected.
Bytes commentAfterEoi()
{
    Bytes s = baseStream().stream();
    s.resize(damaged().eoi + 2);
    s.insert(s.end(), {0xFF, 0xFE, 0x00, 0x03, 'x'});
    return s;
}

// The camera's signature without the tagged comment after it.
Bytes signatureWithoutTag()
{
    const Segment tag = findSegment(segmentsOf(baseStream().stream(), damaged()), 0xFE);
    Bytes s = baseStream().stream();
    const Bytes sig = {0xFF, 0xFE, 0x00, 0x09, '#', ':', 'J', '6', 'I', 'M', 'G'};
    s.erase(s.begin() + static_cast<std::ptrdiff_t>(tag.offset),
            s.begin() + static_cast<std::ptrdiff_t>(tag.offset + tag.size));
    return withInsert(s, tag.offset, sig);
}

const Damage kDamages[] = {
    {"RestartMarkerInScan", restartMarkerInScan, 2,
     {{"", "zorvc: !!! Zovik decoder failure (invalid scan termination) !!!\n"}}},
    {"ScanCutShort", scanCutShort, 2,
     {{" !!! invalid codeword !!!\n", ""}, {"", "zorvc: unexpected marker encountered!\n"}}},
    {"DhtBeforeSof", dhtBeforeSof, 2, {{"", kNoGoodState}}},
    {"ThirdDqt", thirdDqt, 2, {{"", kNoGoodState}}},
    {"UnknownAppn", unknownAppn, 2, {{"", kNoGoodState}}},
    {"SignatureWithoutTag", signatureWithoutTag, 2, {{"", kNoGoodState}}},
    {"CommentAfterEoi", commentAfterEoi, 3, {{"", kNoGoodState}}},
};

class OracleDamage : public ::testing::TestWithParam<Damage> {};

void expectFailure(const Damage& d, const kelvarn_test::RunResult& r, zovik::OutputForm form)
{
    EXPECT_TRUE(r.exitedWith(154)) << r.describeStatus() << "\n" << r.err;
    const std::string out = str(baseStream().expectedStdout(d.framesBefore, form, false));
    const std::string err = baseStream().expectedStderr(d.framesBefore, false);
    bool matched = false;
    for (const auto& ending : d.endings)
        matched = matched || (r.out == out + ending.first && r.err == err + ending.second);
    EXPECT_TRUE(matched) << "stderr was:\n" << r.err << "stdout size " << r.out.size() << ", frames alone "
                         << out.size();
}

TEST_P(OracleDamage, StopsAfterTheFramesBeforeTheDamage)
{
    expectFailure(GetParam(), runKelvarn(GetParam().stream()), zovik::OutputForm::Plain);
}

TEST_P(OracleDamage, ServerPushStopsWithoutClosingBoundary)
{
    expectFailure(GetParam(), runKelvarn(GetParam().stream(), {"-s"}), zovik::OutputForm::ServerPush);
}

// Output to a file is buffered in larger blocks than output to a pipe: the
// fatal exit must still hand on every frame written before the damage.
TEST_P(OracleDamage, OutputToAFileKeepsTheFramesBeforeTheDamage)
{
    expectFailure(GetParam(), runKelvarnToFile(GetParam().stream()), zovik::OutputForm::Plain);
}

INSTANTIATE_TEST_SUITE_P(Damages, OracleDamage, ::testing::ValuesIn(kDamages),
                         [](const ::testing::TestParamInfo<Damage>& info) { return std::string(info.param.name); });

TEST(OracleDamageBase, UndamagedBaseStreamConverts)
{
    const auto r = runKelvarn(baseStream().stream());
    ASSERT_TRUE(r.exitedWith(0)) << r.describeStatus();
    EXPECT_EQ(r.err, baseStream().expectedStderr());
    EXPECT_TRUE(r.out == str(baseStream().expectedStdout()));
}

TEST(OracleDamageBase, UndamagedBaseStreamConvertsIntoAFile)
{
    for (const bool push : {false, true}) {
        SCOPED_TRACE(push ? "-s" : "plain");
        const auto form = push ? zovik::OutputForm::ServerPush : zovik::OutputForm::Plain;
        const auto r = runKelvarnToFile(baseStream().stream(), push ? std::vector<std::string>{"-s"}
                                                                    : std::vector<std::string>{});
        ASSERT_TRUE(r.exitedWith(0)) << r.describeStatus();
        EXPECT_EQ(r.err, baseStream().expectedStderr());
        EXPECT_TRUE(r.out == str(baseStream().expectedStdout(form)));
    }
}

}  // namespace
