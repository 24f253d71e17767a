// Damaged scans: bits flipped in the entropy-coded data of one frame. Each
// run must end in one of the outcomes the program has for bad input, with
// the frames before the damage in the output untouched, and every JPEG it
// does write must still decode.

#include <gtest/gtest.h>

#include <random>

#include "fuzz/harness/zorvcCheckingJPEGReceiver.h"
#include "fuzz/harness/zorvcInProcessPipeline.h"
#include "robust/RobustOutcome.h"
#include "robust/RobustStreams.h"
#include "robust/ScanBits.h"
#include "support/RunProgram.h"
#include "support/StreamBuilder.h"

namespace {

using namespace kelvarn_robust;

struct Damage {
    size_t frame;
    Bytes stream;
};

// flips bit flips, all inside the scan of one frame picked at random
// among those whose scan holds any bytes.
Damage damageOneScan(const zovik::StreamSynth& synth, std::mt19937& rng, int flips)
{
    Damage d{0, synth.stream()};
    std::vector<size_t> withData;
    for (size_t k = 0; k < synth.frames().size(); ++k)
        if (synth.frames()[k].eoi > synth.frames()[k].scanBegin)
            withData.push_back(k);
    d.frame = withData[std::uniform_int_distribution<size_t>(0, withData.size() - 1)(rng)];
    const auto& f = synth.frames()[d.frame];
    std::uniform_int_distribution<size_t> where(f.scanBegin, f.eoi - 1);
    for (int i = 0; i < flips; ++i)
        d.stream[where(rng)] ^= static_cast<unsigned char>(1u << std::uniform_int_distribution<int>(0, 7)(rng));
    return d;
}

void expectPermittedOutcome(const zovik::StreamSynth& synth, const Damage& d, bool fatal, const std::string& out,
                            const std::string& err, const std::string& console)
{
    // Frames before the damaged one were complete before it began.
    const std::string before = asString(synth.expectedStdout(d.frame, zovik::OutputForm::Plain));
    EXPECT_EQ(out.compare(0, before.size(), before), 0) << "frames before the damage changed";
    if (fatal)
        EXPECT_EQ(checkFatalEnd(err, console), "");
    else
        EXPECT_EQ(checkNormalEnd(err, console, countJpegFrames(out)), "");
}

TEST(RobustScanDamage, FlippedBitsGiveAPermittedOutcome)
{
    std::mt19937 rng(20240611);
    int outcomes[3] = {0, 0, 0};  // clean, corrupt frame, fatal
    for (const auto& recipe : recipes()) {
        const auto synth = synthesize(recipe);
        for (int trial = 0; trial < 60; ++trial) {
            const Damage d = damageOneScan(synth, rng, 1 + trial % 4);
            SCOPED_TRACE(std::string(recipe.name) + " trial " + std::to_string(trial) + " frame " +
                         std::to_string(d.frame));
            zorvcInProcessPipeline::Options options;
            options.poisonUnfilled = true;
            options.captureConsole = true;
            const auto r = zorvcInProcessPipeline::run(d.stream, options);
            if (r.fatal) {
                EXPECT_EQ(r.fatalStatus, 666);
            }
            expectPermittedOutcome(synth, d, r.fatal, r.output, r.statusText, r.consoleText);
            ++outcomes[r.fatal ? 2 : (r.statusText.find(corruptFrameLine) != std::string::npos ? 1 : 0)];

            // The same damage into a receiver that decodes every JPEG the
            // converter finishes with libjpeg-turbo (aborts if one is bad).
            zorvcInProcessPipeline::Options checked;
            checked.captureConsole = true;
            checked.receiver = new zorvcCheckingJPEGReceiver(true);
            const auto c = zorvcInProcessPipeline::run(d.stream, checked);
            EXPECT_EQ(c.fatal, r.fatal);
        }
    }
    // Not a quota: a damage generator that never reaches the fatal path,
    // or never the corrupt-frame path, would not test what it claims to.
    EXPECT_GT(outcomes[2], 0);
    EXPECT_GT(outcomes[0] + outcomes[1], 0);
}

// The same through the real program: exit status 0 or 154, nothing else.
TEST(RobustScanDamage, ProgramExitsWithZeroOr154)
{
    std::mt19937 rng(7);
    const auto synth = synthesize(recipes()[1]);
    for (int trial = 0; trial < 30; ++trial) {
        const Damage d = damageOneScan(synth, rng, 1 + trial % 3);
        SCOPED_TRACE("trial " + std::to_string(trial) + " frame " + std::to_string(d.frame));
        const auto r = kelvarn_test::runProgram(KELVARN_BINARY, {}, d.stream);
        ASSERT_TRUE(r.exitedWith(0) || r.exitedWith(154)) << r.describeStatus();
        // stdout holds the JPEGs and, on that one fatal path, the codeword
        // line after them.
        std::string jpegs = r.out;
        if (endsWith(jpegs, invalidCodewordLine()))
            jpegs.resize(jpegs.size() - invalidCodewordLine().size());
        const std::string console = r.out.substr(jpegs.size());
        expectPermittedOutcome(synth, d, r.exitedWith(154), jpegs, r.err, console);
    }
}

// A frame given up half way leaves the tiles it had decoded in the store,
// and the next frame that succeeds must show them: whatever the encoder
// keeps between frames has to follow every change of the store, not only
// those of frames that succeeded. Picture of 2 x 1 tiles, through the
// program; the expected JPEG is that of one clean frame coding the same
// store from scratch.
TEST(RobustScanDamage, TilesOfAFailedFrameShowInTheNextJpeg)
{
    using kelvarn_test::StreamBuilder;
    namespace c = kelvarn_robust::code;
    auto frame = [](const Bytes& tileMap, const std::string& bits) {
        StreamBuilder s;
        s.frameStart();
        if (!tileMap.empty())
            s.tileMap(tileMap);
        return s.tables(2, 3).sof0(32, 16).sos().scan(packScanBits(bits)).eoi().data();
    };
    auto outputOf = [](const Bytes& stream) {
        const auto r = kelvarn_test::runProgram(KELVARN_BINARY, {}, StreamBuilder().raw(stream).soi().data());
        EXPECT_TRUE(r.exitedWith(0)) << r.describeStatus();
        return r.out;
    };
    // Tile 0 gets luminance DC 3 in all four blocks; tile 1's first block
    // then takes difference 0 (so DC 3) and four runs of sixteen zeros,
    // one too many: "too many AC coeffs!" after tile 0 and the DC of tile 1.
    const std::string brightTile = c::yDcPlus3 + c::yEob + c::yDc0 + c::yEob + c::yDc0 + c::yEob + c::yDc0 +
                                   c::yEob + c::cDc0 + c::cEob + c::cDc0 + c::cEob;
    const std::string overflowingBlock = c::yDc0 + c::yZrl + c::yZrl + c::yZrl + c::yZrl;
    const Bytes start = frame({}, c::flatTile + c::flatTile);
    const Bytes failing = frame({0xC0}, brightTile + overflowingBlock);
    // Tile 1 after the failure: block 0 DC 3, the rest 0, coded after tile 0
    // (luminance prediction from 3).
    const std::string partialTile = c::yDc0 + c::yEob + c::yDcMinus3 + c::yEob + c::yDc0 + c::yEob + c::yDc0 +
                                    c::yEob + c::cDc0 + c::cEob + c::cDc0 + c::cEob;

    struct Case {
        const char* name;
        Bytes next;       // the frame after the failed one
        Bytes reference;  // one clean frame that codes the same store
    };
    const Case cases[] = {
        {"next frame carries no tile", frame({0x00}, ""), frame({}, brightTile + partialTile)},
        {"next frame carries tile 1 anew", frame({0x40}, c::yDc0 + c::yEob + c::flatTile.substr(6)),
         frame({}, brightTile + c::yDcMinus3 + c::yEob + c::flatTile.substr(6))},
    };
    const std::string startJpeg = outputOf(start);
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const auto r = kelvarn_test::runProgram(
            KELVARN_BINARY, {}, StreamBuilder().raw(start).raw(failing).raw(k.next).soi().data());
        EXPECT_TRUE(r.exitedWith(0)) << r.describeStatus();
        EXPECT_NE(r.err.find("zorvc: too many AC coeffs!\n" + corruptFrameLine), std::string::npos) << r.err;
        EXPECT_EQ(r.out, startJpeg + outputOf(k.reference));
    }
}

}  // namespace
