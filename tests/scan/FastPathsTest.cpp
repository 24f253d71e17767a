// The converter's fast paths against its plain ones.
//
// The converter decodes with lookup tables wherever the scan allows it and
// encodes from a cache of coded tiles; the bit-serial decoder and the plain
// encoder over the whole store stay in it as the reference. Every test here
// runs the same frames through a converter on its fast paths and one on its
// reference paths and wants the same of everything that can be observed:
// the JPEG bytes and receiver calls, the status lines, the back-end calls,
// the store, and for fatal errors the message, the stream it goes to and
// the exit status.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "scan/ConverterTestSupport.h"
#include "scan/LibjpegSupport.h"
#include "scan/RunCopyKinds.h"
#include "scan/decode/zorvcScanWindow.h"

using namespace kelvarn_test;

namespace {

using C = ScanBits::Component;

using PathProbe = ConverterProbe;

// The reference paths throughout, or the fast paths the program runs; the
// fast reader's copy of the scan may be cut into stretches of
// `stretchLimit` bytes, as when memory for a whole copy runs out.
zorvcConverterOptions pathsOf(bool reference, std::size_t stretchLimit = SIZE_MAX)
{
    zorvcConverterOptions options;
    options.referenceDecoding = reference;
    options.referenceEncoding = reference;
    options.decoderStretchLimit = stretchLimit;
    return options;
}

// The shortest stretches the fast reader may copy.
constexpr std::size_t shortStretches = zorvcScanWindow::minimumStretch;

// One converter with its receiver log and back-end.
struct Side {
    explicit Side(bool reference, std::size_t stretchLimit = SIZE_MAX)
    {
        ::testing::internal::CaptureStderr();
        converter.reset(new PathProbe(new RecordingJPEGReceiver(&log), pathsOf(reference, stretchLimit)));
        ::testing::internal::GetCapturedStderr();
        converter->setBackEnd(&backEnd);
    }

    // Runs one frame; returns what it wrote to stderr.
    std::string sweep(Frame frame)
    {
        // The encoder's buffer state is class-wide and follows the converter
        // constructed last; the two sides take turns, so each takes it over.
        converter->initHuffmanEncoderBufferState();
        ::testing::internal::CaptureStderr();
        converter->performScanSweep(&frame);
        return ::testing::internal::GetCapturedStderr();
    }

    std::vector<std::int16_t> store() const
    {
        if (converter->CoeffBuffer == nullptr)
            return {};
        const size_t n = static_cast<size_t>(converter->coeffBufferTilesX) * converter->coeffBufferTilesY * 384;
        return std::vector<std::int16_t>(converter->CoeffBuffer, converter->CoeffBuffer + n);
    }

    ReceiverLog log;
    RecordingDecoderBackEnd backEnd;
    std::unique_ptr<PathProbe> converter;
};

struct FrameInput {
    int tilesX = 1;
    int tilesY = 1;
    Bytes scan;
    bool hasBitmap = false;
    Bytes bitmap;
    int width = 16;
    int height = 16;

    Frame frame()
    {
        return Frame{width, height, tilesX, tilesY, scan.data(), static_cast<int>(scan.size()),
                     hasBitmap ? bitmap.data() : nullptr, hasBitmap ? static_cast<int>(bitmap.size()) : 0};
    }
};

FrameInput scanFrame(int tilesX, int tilesY, Bytes scan)
{
    FrameInput input;
    input.tilesX = tilesX;
    input.tilesY = tilesY;
    input.width = 16 * tilesX;
    input.height = 16 * tilesY;
    input.scan = std::move(scan);
    return input;
}

// The fast and the reference converter, fed the same frames.
class FastAndReference {
public:
    explicit FastAndReference(std::size_t stretchLimit = SIZE_MAX) : fast(false, stretchLimit), reference(true) {}

    // Feeds both; fails the test on the first difference.
    void sweepBoth(FrameInput input, const std::string& what)
    {
        SCOPED_TRACE(what);
        FrameInput copy = input;
        const std::string fastErr = fast.sweep(input.frame());
        const std::string referenceErr = reference.sweep(copy.frame());
        EXPECT_EQ(referenceErr, fastErr);
        EXPECT_EQ(reference.backEnd.tiles, fast.backEnd.tiles);
        EXPECT_EQ(reference.backEnd.errors, fast.backEnd.errors);
        EXPECT_EQ(reference.log.beginFrames, fast.log.beginFrames);
        EXPECT_EQ(reference.log.endFrames, fast.log.endFrames);
        ASSERT_EQ(reference.log.frames.size(), fast.log.frames.size());
        if (!reference.log.frames.empty()) {
            EXPECT_TRUE(reference.log.frames.back() == fast.log.frames.back()) << "output JPEGs differ";
        }
        EXPECT_EQ(reference.log.rows.size(), fast.log.rows.size());
        EXPECT_TRUE(reference.store() == fast.store()) << "stores differ";
    }

    Side fast;
    Side reference;
};

// The observable end of a call that may end the process.
struct ChildOutcome {
    int status = 0;
    std::string out;
    std::string err;
};

std::string readAll(int fd)
{
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<size_t>(n));
    return text;
}

// Runs body in a forked child with stdout and stderr on pipes. A body that
// returns ends the child with status 0. The outputs are small, so reading
// them one after the other once the child is gone cannot deadlock.
ChildOutcome runInChild(const std::function<void()>& body)
{
    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0)
        throw std::runtime_error("pipe failed");
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t child = fork();
    if (child == 0) {
        dup2(out[1], 1);
        dup2(err[1], 2);
        close(out[0]);
        close(err[0]);
        body();
        std::fflush(stdout);
        std::fflush(stderr);
        _exit(0);
    }
    close(out[1]);
    close(err[1]);
    ChildOutcome outcome;
    waitpid(child, &outcome.status, 0);
    outcome.out = readAll(out[0]);
    outcome.err = readAll(err[0]);
    close(out[0]);
    close(err[0]);
    return outcome;
}

// Runs the frames in a child on a fast and on a reference converter and
// wants the same ending. Returns the fast side's outcome for further checks.
ChildOutcome expectSameEnding(const std::vector<FrameInput>& frames, std::size_t stretchLimit = SIZE_MAX)
{
    auto run = [&frames, stretchLimit](bool referencePaths) {
        return runInChild([&frames, referencePaths, stretchLimit] {
            // A receiver that says how far every frame got, on stderr.
            ReceiverLog log;
            RecordingDecoderBackEnd backEnd;
            PathProbe converter(new RecordingJPEGReceiver(&log, true), pathsOf(referencePaths, stretchLimit));
            converter.setBackEnd(&backEnd);
            for (FrameInput input : frames) {
                Frame frame = input.frame();
                converter.performScanSweep(&frame);
            }
            std::fprintf(stderr, "[tiles %d errors %d]", backEnd.tiles, backEnd.errors);
        });
    };
    const ChildOutcome fast = run(false);
    const ChildOutcome reference = run(true);
    EXPECT_EQ(reference.status, fast.status);
    EXPECT_EQ(reference.out, fast.out);
    EXPECT_EQ(reference.err, fast.err);
    return fast;
}

bool exitedWith(const ChildOutcome& outcome, int code)
{
    return WIFEXITED(outcome.status) && WEXITSTATUS(outcome.status) == code;
}

// ---------------------------------------------------------------------------
// Random scans

struct ScanStyle {
    double eobChance = 0.15;      // per AC symbol
    double zrlChance = 0.04;
    double bigValueChance = 0.1;  // a size category from 6 to 10 instead of 1 to 5
    double dangleZrlChance = 0.1; // ZRL codes the encoder would not write (then EOB)
};

// Writes blocks with the symbols the camera might send, and keeps track of
// the DC predictors so that every stored DC value stays within +-1000: then
// no DC difference the encoder makes can be out of range.
class RandomScanWriter {
public:
    RandomScanWriter(std::mt19937& rng, const ScanStyle& style) : rng(rng), style(style) {}

    void tile(ScanBits& bits)
    {
        for (int b = 0; b < 6; ++b)
            block(bits, b < 4 ? C::Luma : C::Chroma, predictors[b < 4 ? 0 : b - 3]);
    }

    // A block whose AC run runs past position 63: "too many AC coeffs!".
    void overlongBlock(ScanBits& bits)
    {
        bits.dc(C::Luma, 0);
        for (int n = 0; n < 4; ++n)
            bits.zrl(C::Luma);  // 64 zeros: one too many
        bits.eob(C::Luma);
    }

private:
    int uniform(int low, int high) { return std::uniform_int_distribution<int>(low, high)(rng); }
    bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng) < p; }

    int randomValue()
    {
        const int category = chance(style.bigValueChance) ? uniform(6, 10) : uniform(1, 5);
        const int magnitude = uniform(1 << (category - 1), (1 << category) - 1);
        return chance(0.5) ? magnitude : -magnitude;
    }

    void block(ScanBits& bits, C component, int& predictor)
    {
        const int target = uniform(-1000, 1000);
        bits.dc(component, target - predictor);
        predictor = target;
        int k = 1;
        while (k < 64) {
            if (chance(style.eobChance)) {
                bits.eob(component);
                return;
            }
            if (k + 16 <= 64 && chance(style.zrlChance)) {
                bits.zrl(component);
                k += 16;
                if (k < 64 && chance(style.dangleZrlChance)) {
                    bits.eob(component);
                    return;
                }
                continue;
            }
            const int run = uniform(0, std::min(15, 63 - k));
            bits.ac(component, run, randomValue());
            k += run + 1;
        }
    }

    std::mt19937& rng;
    ScanStyle style;
    int predictors[3] = {0, 0, 0};
};

Bytes randomBitmap(std::mt19937& rng, int tiles, double share, std::vector<bool>& present)
{
    Bytes bitmap(static_cast<size_t>(tiles + 7) / 8, 0);
    present.assign(static_cast<size_t>(tiles), false);
    std::bernoulli_distribution carried(share);
    for (int t = 0; t < tiles; ++t) {
        if (carried(rng)) {
            present[static_cast<size_t>(t)] = true;
            bitmap[static_cast<size_t>(t) / 8] |= static_cast<unsigned char>(0x80u >> (t % 8));
        }
    }
    return bitmap;
}

// A frame of the given size carrying a random share of tiles (all of them,
// without bitmap, for share 1). With failAt >= 0 the present tile of that
// rank gets an overlong block instead.
FrameInput randomFrame(std::mt19937& rng, int tilesX, int tilesY, double share, const ScanStyle& style,
                       int failAt = -1)
{
    FrameInput input;
    input.tilesX = tilesX;
    input.tilesY = tilesY;
    input.width = 16 * tilesX;
    input.height = 16 * tilesY;
    const int tiles = tilesX * tilesY;
    std::vector<bool> present(static_cast<size_t>(tiles), true);
    if (share < 1) {
        input.hasBitmap = true;
        input.bitmap = randomBitmap(rng, tiles, share, present);
    }
    RandomScanWriter writer(rng, style);
    ScanBits bits;
    int rank = 0;
    for (int t = 0; t < tiles; ++t) {
        if (!present[static_cast<size_t>(t)])
            continue;
        if (rank++ == failAt) {
            writer.overlongBlock(bits);
            break;
        }
        writer.tile(bits);
    }
    input.scan = bits.finish();
    return input;
}

TEST(FastPaths, RandomFrameSequencesGiveTheSameOutputAndStore)
{
    std::mt19937 rng(20261221);
    for (int sequence = 0; sequence < 40; ++sequence) {
        FastAndReference both;
        const int tilesX = 1 + static_cast<int>(rng() % 9);
        const int tilesY = 1 + static_cast<int>(rng() % 6);
        ScanStyle style;
        style.eobChance = 0.02 + 0.3 * (rng() % 100) / 100.0;
        style.bigValueChance = (rng() % 4) * 0.2;
        for (int f = 0; f < 6; ++f) {
            const double share = f == 0 ? 1.0 : (rng() % 5) * 0.25;
            both.sweepBoth(randomFrame(rng, tilesX, tilesY, share, style),
                           "sequence " + std::to_string(sequence) + " frame " + std::to_string(f));
            if (::testing::Test::HasFailure())
                return;
        }
    }
}

// Long sequences of delta frames, their carried tiles clustered in one
// stretch of the picture or scattered one by one, with frames that carry
// nothing and full frames between: the kept scan is spliced again and again,
// runs of unchanged tiles move to new bit offsets, and the tiles after
// carried ones get new boundary codes.
class FastPathsWithRunCopy : public RunCopyKinds {};
INSTANTIATE_TEST_SUITE_P(Kinds, FastPathsWithRunCopy, allRunCopyKinds(), runCopyKindName);

TEST_P(FastPathsWithRunCopy, ClusteredAndScatteredDeltasOverManyFrames)
{
    std::mt19937 rng(81);
    for (int sequence = 0; sequence < 12; ++sequence) {
        FastAndReference both;
        const int tilesX = 3 + static_cast<int>(rng() % 8);
        const int tilesY = 2 + static_cast<int>(rng() % 5);
        const int tiles = tilesX * tilesY;
        ScanStyle style;
        style.bigValueChance = (rng() % 3) * 0.3;
        both.sweepBoth(randomFrame(rng, tilesX, tilesY, 1.0, style), "first");
        for (int f = 0; f < 25; ++f) {
            const std::string what = "sequence " + std::to_string(sequence) + " frame " + std::to_string(f);
            const int kind = static_cast<int>(rng() % 6);
            if (kind == 0) {
                both.sweepBoth(randomFrame(rng, tilesX, tilesY, f % 2 == 0 ? 1.0 : 0.0, style), what);
                continue;
            }
            std::vector<bool> present(static_cast<size_t>(tiles), false);
            if (kind <= 2) {
                const int first = static_cast<int>(rng() % static_cast<unsigned>(tiles));
                const int length = 1 + static_cast<int>(rng() % static_cast<unsigned>(tiles - first));
                for (int t = first; t < first + length; ++t)
                    present[static_cast<size_t>(t)] = true;
            } else {
                for (int n = 0; n < 1 + kind; ++n)
                    present[rng() % static_cast<unsigned>(tiles)] = true;
            }
            FrameInput input = scanFrame(tilesX, tilesY, {});
            input.hasBitmap = true;
            input.bitmap.assign(static_cast<size_t>(tiles + 7) / 8, 0);
            RandomScanWriter writer(rng, style);
            ScanBits bits;
            for (int t = 0; t < tiles; ++t) {
                if (!present[static_cast<size_t>(t)])
                    continue;
                input.bitmap[static_cast<size_t>(t) / 8] |= static_cast<unsigned char>(0x80u >> (t % 8));
                writer.tile(bits);
            }
            input.scan = bits.finish();
            both.sweepBoth(input, what);
            if (::testing::Test::HasFailure())
                return;
        }
        EXPECT_EQ(0, both.fast.converter->scanAssembler.counts().declined);
    }
}

// Values of size 10 and long runs make long codes and many 0xFF bytes: the
// lookup path has to give way to the bit-serial one around every one.
TEST(FastPaths, ScansFullOfFFBytesAndLongCodes)
{
    std::mt19937 rng(7);
    ScanStyle style;
    style.eobChance = 0.01;
    style.bigValueChance = 0.9;
    FastAndReference both;
    for (int f = 0; f < 4; ++f) {
        const FrameInput input = randomFrame(rng, 5, 4, f == 0 ? 1.0 : 0.5, style);
        int ffBytes = 0;
        for (size_t n = 0; n + 2 < input.scan.size(); ++n)  // the data, without its EOI
            ffBytes += input.scan[n] == 0xFF;
        EXPECT_GT(ffBytes, f == 0 ? 20 : 10) << "frame " << f << ": the style should make plenty of 0xFF bytes";
        both.sweepBoth(input, "frame " + std::to_string(f));
    }
}

// Codes the encoder would not write itself (ZRL codes followed by EOB, or
// filling the block): the cache must not keep the camera's form of them.
TEST(FastPaths, UncanonicalZeroRunsAreCodedAsTheEncoderCodesThem)
{
    FastAndReference both;
    FrameInput input;
    input.tilesX = 2;
    ScanBits bits;
    // Tile 0: Y0 ZRL then EOB; Y1 three ZRL up to position 48, then 15 zeros and a value at 63 ...
    bits.dc(C::Luma, 5).ac(C::Luma, 0, 3).zrl(C::Luma).eob(C::Luma);
    bits.dc(C::Luma, 1).zrl(C::Luma).zrl(C::Luma).zrl(C::Luma).ac(C::Luma, 14, -1);
    // ... Y2 with 47 zeros and then a ZRL that ends the block at 63 without EOB.
    bits.dc(C::Luma, 1).ac(C::Luma, 15, 2).ac(C::Luma, 15, 2).ac(C::Luma, 14, 2).zrl(C::Luma);
    bits.emptyBlock(C::Luma).emptyBlock(C::Chroma, 3);
    bits.dc(C::Chroma, 1).zrl(C::Chroma).eob(C::Chroma);
    bits.emptyTile(4, 0, 0, 0, 1, 1);
    input.scan = bits.finish();
    input.width = 32;
    both.sweepBoth(input, "uncanonical");
    // The next frame carries nothing: everything comes from the cache.
    FrameInput none;
    none.tilesX = 2;
    none.width = 32;
    none.hasBitmap = true;
    none.bitmap = {0x00};
    none.scan = {0xFF, 0xD9};
    both.sweepBoth(none, "from the cache");
}

// A failed frame leaves the tiles it decoded, and a partly decoded one, in
// the store; the next frame's JPEG must show them.
TEST(FastPaths, PartialTilesOfAFailedFrameShowInTheNextJpeg)
{
    std::mt19937 rng(99);
    ScanStyle style;
    for (int failAt = 0; failAt < 6; ++failAt) {
        FastAndReference both;
        both.sweepBoth(randomFrame(rng, 4, 3, 1.0, style), "first");
        both.sweepBoth(randomFrame(rng, 4, 3, 0.8, style, failAt), "failing at " + std::to_string(failAt));
        EXPECT_EQ(1, both.fast.backEnd.errors);
        both.sweepBoth(randomFrame(rng, 4, 3, 0.0, style), "nothing carried");
        both.sweepBoth(randomFrame(rng, 4, 3, 0.3, style), "some carried");
    }
}

// Scans that end without EOI run out: each of the four "exhausted" failures
// must come at the same bit, with the same partial store.
// A full frame notes each tile's place in the image as it goes, while its
// scan may still pass on whole; failing at any tile, or ending in a tile the
// encoder would code otherwise, it leaves the next frames to the image as
// it was: unchanged tiles copied in runs up to a carried one, tiles after a
// gap, nothing carried at all.
TEST(FastPaths, FullFramesBrokenAtEveryTileLeaveTheImageWhole)
{
    std::mt19937 rng(61);
    ScanStyle canonical;
    canonical.zrlChance = 0;
    ScanStyle zeroRuns;  // ZRL codes the encoder would not write
    zeroRuns.zrlChance = 0.3;
    const int tilesX = 4, tilesY = 3, tiles = tilesX * tilesY;
    for (int breakAt = 0; breakAt <= tiles; ++breakAt) {
        SCOPED_TRACE("broken at tile " + std::to_string(breakAt));
        FastAndReference both;
        both.sweepBoth(randomFrame(rng, tilesX, tilesY, 1.0, canonical), "first");
        if (breakAt < tiles) {
            both.sweepBoth(randomFrame(rng, tilesX, tilesY, 1.0, canonical, breakAt), "failing");
        } else {
            // Every tile decodes; the frame's last ones carry zero runs.
            ScanBits bits;
            RandomScanWriter plain(rng, canonical);
            RandomScanWriter runs(rng, zeroRuns);
            for (int t = 0; t < tiles; ++t)
                (t < tiles - 3 ? plain : runs).tile(bits);
            both.sweepBoth(scanFrame(tilesX, tilesY, bits.finish()), "ending in zero runs");
        }
        both.sweepBoth(randomFrame(rng, tilesX, tilesY, 0.25, canonical), "some carried");
        both.sweepBoth(randomFrame(rng, tilesX, tilesY, 0.0, canonical), "nothing carried");
        both.sweepBoth(randomFrame(rng, tilesX, tilesY, 0.5, canonical), "half carried");
        if (::testing::Test::HasFailure())
            return;
    }
}

// Data after the frame's last tile, longer than anything its tiles could
// take: the reader's copy stops short of it and still serves the assembler.
TEST(FastPaths, LongDataAfterTheLastTileIsNotCopied)
{
    std::mt19937 rng(67);
    ScanStyle style;
    style.zrlChance = 0;
    FastAndReference both;
    const zorvcScanAssembler::Counts& counts = both.fast.converter->scanAssembler.counts();
    for (int f = 0; f < 3; ++f) {
        FrameInput input = randomFrame(rng, 2, 1, f == 1 ? 0.5 : 1.0, style);
        input.scan.insert(input.scan.end() - 2, 5 * zorvcScanWindow::minimumStretch, 0x5A);
        both.sweepBoth(input, "frame " + std::to_string(f));
    }
    EXPECT_GE(counts.wholeScans, 2) << "the full frames pass on whole";
    EXPECT_EQ(0, counts.declined) << "the copy serves the assembler";
}

TEST(FastPaths, ScansCutAtEveryByteRunOutAlike)
{
    std::mt19937 rng(5);
    ScanStyle style;
    FrameInput whole = randomFrame(rng, 3, 2, 1.0, style);
    const Bytes segment(whole.scan.begin(), whole.scan.end() - 2);  // without FF D9
    FastAndReference both;
    both.sweepBoth(whole, "whole");
    for (size_t length = 1; length < segment.size(); ++length) {
        FrameInput cut = whole;
        cut.scan.assign(segment.begin(), segment.begin() + static_cast<long>(length));
        if (cut.scan.back() == 0xFF)
            continue;  // would be "not more scan bytes!", tested below
        both.sweepBoth(cut, "cut to " + std::to_string(length) + " bytes");
        if (::testing::Test::HasFailure())
            return;
    }
    EXPECT_GT(both.fast.backEnd.errors, 10);
}

// Tiles of long blocks, cut at every byte: the first tile starts less than
// its worst case before the end of the data, so its blocks are decoded one
// by one near the end, whatever the earlier ones took; the longest blocks
// (DC differences of size 11, every AC value of size 10) come within a few
// bits of a block's worst case.
TEST(FastPaths, LongBlocksCutAtEveryByteRunOutAlike)
{
    std::mt19937 rng(29);
    for (const bool longest : {false, true}) {
        SCOPED_TRACE(longest ? "longest blocks" : "long blocks");
        ScanBits bits;
        for (int tile = 0; tile < 2; ++tile) {
            for (int block = 0; block < 6; ++block) {
                const ScanBits::Component c = block < 4 ? ScanBits::Luma : ScanBits::Chroma;
                // +2000 and back, so that every stored DC value stays codable.
                bits.dc(c, longest ? (block % 2 == 0 ? 2000 : -2000) : 0);
                for (int k = 1; k < 64; ++k) {
                    const int category = longest ? 10 : std::uniform_int_distribution<int>(6, 10)(rng);
                    const int v = longest ? 1023 : std::uniform_int_distribution<int>(1 << (category - 1), (1 << category) - 1)(rng);
                    bits.ac(c, 0, k % 2 == 0 ? v : -v);
                }
            }
        }
        FrameInput whole = scanFrame(2, 1, bits.finish());
        const Bytes segment(whole.scan.begin(), whole.scan.end() - 2);  // without FF D9
        FastAndReference both;
        both.sweepBoth(whole, "whole");
        for (size_t length = 150; length < segment.size(); ++length) {
            FrameInput cut = whole;
            cut.scan.assign(segment.begin(), segment.begin() + static_cast<long>(length));
            if (cut.scan.back() == 0xFF)
                continue;  // would be "not more scan bytes!"
            both.sweepBoth(cut, "cut to " + std::to_string(length) + " bytes");
            if (::testing::Test::HasFailure())
                return;
        }
        EXPECT_GT(both.fast.backEnd.errors, 1000);
    }
}

// ---------------------------------------------------------------------------
// Scans longer than the shortest stretch of the fast reader's unstuffed
// copy: as one copy, and as stretches of the shortest length, which the
// reader takes up again from a block start shortly before each one ends

// The offset in the stuffed data where the first short stretch ends.
size_t endOfFirstStretch(const Bytes& scan)
{
    size_t end = 0;
    for (size_t plain = 0; plain < shortStretches && end < scan.size(); ++plain)
        end += scan[end] == 0xFF ? 2 : 1;
    return end;
}

const std::size_t stretchLimits[] = {SIZE_MAX, shortStretches};

std::string stretchesOf(std::size_t stretchLimit)
{
    return stretchLimit == SIZE_MAX ? "one copy" : "short stretches";
}

TEST(FastPaths, ScansLongerThanTheReadersCopy)
{
    ScanStyle everyday;
    ScanStyle ffDense;  // long codes, large values and plenty of 0xFF bytes
    ffDense.eobChance = 0.01;
    ffDense.bigValueChance = 0.9;
    struct Case {
        const char* what;
        ScanStyle style;
        int tilesX, tilesY;
    };
    const Case cases[] = {{"everyday", everyday, 32, 24}, {"0xFF-dense", ffDense, 16, 10}};
    for (const std::size_t limit : stretchLimits) {
        std::mt19937 rng(41);
        for (const Case& c : cases) {
            FastAndReference both(limit);
            const double shares[] = {1.0, 0.7, 1.0, 0.2};
            for (int f = 0; f < 4; ++f) {
                const FrameInput input = randomFrame(rng, c.tilesX, c.tilesY, shares[f], c.style);
                if (f == 0) {
                    EXPECT_GT(input.scan.size(), 3u * shortStretches) << c.what << ": several stretches";
                }
                both.sweepBoth(input, std::string(c.what) + ", frame " + std::to_string(f) + ", " + stretchesOf(limit));
            }
        }
    }
}

// Cut short near where the first short stretch ends: the block that runs
// out is decoded symbol by symbol, from the last stretch or from a short
// one taken up after a full one, and must fail at the same bit, leaving the
// same store over another frame's values.
TEST(FastPaths, LongScansCutNearTheEndOfAStretchRunOutAlike)
{
    for (const std::size_t limit : stretchLimits) {
        SCOPED_TRACE(stretchesOf(limit));
        std::mt19937 rng(43);
        ScanStyle style;
        const FrameInput old = randomFrame(rng, 20, 12, 1.0, style);
        const FrameInput whole = randomFrame(rng, 20, 12, 1.0, style);
        const size_t end = endOfFirstStretch(whole.scan);
        ASSERT_LT(end + 40, whole.scan.size() - 2) << "the frame should reach beyond its first stretch";
        FastAndReference both(limit);
        int failed = 0;
        for (size_t length = end - 240; length <= end + 40; ++length) {
            FrameInput cut = whole;
            cut.scan.assign(whole.scan.begin(), whole.scan.begin() + static_cast<long>(length));
            if (cut.scan.back() == 0xFF)
                continue;  // "not more scan bytes!"
            both.sweepBoth(old, "old values");
            const int errorsBefore = both.reference.backEnd.errors;
            both.sweepBoth(cut, "cut to " + std::to_string(length) + " bytes");
            failed += both.reference.backEnd.errors - errorsBefore;
            if (::testing::Test::HasFailure())
                return;
        }
        EXPECT_GT(failed, 200) << "nearly every cut should fail";
    }
}

TEST(FastPaths, StoreChangesOfTileCountsAndQuantizationTables)
{
    std::mt19937 rng(11);
    ScanStyle style;
    FastAndReference both;
    const int sizes[][2] = {{4, 3}, {4, 3}, {2, 2}, {4, 3}, {5, 1}, {5, 1}};
    unsigned char table[64];
    for (int f = 0; f < 6; ++f) {
        for (int k = 0; k < 64; ++k)
            table[k] = static_cast<unsigned char>(1 + (k * (f + 3)) % 97);
        both.fast.converter->setYQuantizationTable(table);
        both.reference.converter->setYQuantizationTable(table);
        both.fast.converter->setUVQuantizationTable(table);
        both.reference.converter->setUVQuantizationTable(table);
        // After a reallocation, carry only some tiles: the rest are the
        // zero tiles of the new store.
        both.sweepBoth(randomFrame(rng, sizes[f][0], sizes[f][1], f % 2 == 0 ? 0.5 : 0.25, style),
                       "frame " + std::to_string(f));
    }
}

// Every other tile carried with DC values far from its neighbours': the
// camera coded each against the carried tile before it, with short codes,
// so in the output each carried tile and the tile after it get boundary
// codes about 58 bits longer each. The room for the new image must hold
// that growth (a first assembled frame sizes it exactly, so a shortfall
// writes past it).
TEST(FastPaths, CarriedTilesWhoseBoundaryCodesAllGrow)
{
    const int tilesX = 20, tilesY = 10, tiles = tilesX * tilesY;
    FastAndReference both;
    const zorvcScanAssembler::Counts& counts = both.fast.converter->scanAssembler.counts();
    ScanBits flat;
    for (int tile = 0; tile < tiles; ++tile)
        flat.emptyTile();
    both.sweepBoth(scanFrame(tilesX, tilesY, flat.finish()), "every tile, DC 0");
    ASSERT_EQ(1, counts.wholeScans);

    ScanBits far;
    far.emptyTile(2000, 0, 0, 0, 2000, 2000);
    for (int tile = 2; tile < tiles; tile += 2)
        far.emptyTile();
    FrameInput evenTiles = scanFrame(tilesX, tilesY, far.finish());
    evenTiles.hasBitmap = true;
    evenTiles.bitmap.assign(tiles / 8, 0xAA);
    both.sweepBoth(evenTiles, "every other tile, DC 2000");
    EXPECT_EQ(1, counts.assembled);
    EXPECT_EQ(tiles / 2, counts.boundariesRecoded);
    both.sweepBoth(evenTiles, "the same again, onto the grown image");
    EXPECT_EQ(2, counts.assembled);
}

TEST(FastPaths, TilesWrittenByHandAreCodedAfresh)
{
    std::mt19937 rng(3);
    ScanStyle style;
    FastAndReference both;
    both.sweepBoth(randomFrame(rng, 3, 3, 1.0, style), "first");
    for (int round = 0; round < 5; ++round) {
        const int tile = static_cast<int>(rng() % 9);
        const int block = static_cast<int>(rng() % 6);
        const int index = 1 + static_cast<int>(rng() % 63);
        const std::int16_t value = static_cast<std::int16_t>(static_cast<int>(rng() % 4001) - 2000);
        both.fast.converter->coeff(tile, block, index) = value;
        both.reference.converter->coeff(tile, block, index) = value;
        both.sweepBoth(randomFrame(rng, 3, 3, 0.0, style), "after a write by hand");
    }
}

// A frame carrying every tile may be passed on as the camera's own scan
// bytes; only what follows its last block differs between cameras. The
// camera's padding bits (0 instead of 1), bytes after the last block, and a
// last byte that 1-padding turns into 0xFF (which then needs its stuffed
// 0x00) must all come out as the encoder writes them.
Bytes packScan(const std::string& bitText, char padBit, const Bytes& afterLastBlock)
{
    std::string text = bitText;
    while (text.size() % 8 != 0)
        text.push_back(padBit);
    Bytes out;
    for (size_t i = 0; i < text.size(); i += 8) {
        const unsigned char byte = static_cast<unsigned char>(std::stoi(text.substr(i, 8), nullptr, 2));
        out.push_back(byte);
        if (byte == 0xFF)
            out.push_back(0x00);
    }
    out.insert(out.end(), afterLastBlock.begin(), afterLastBlock.end());
    out.push_back(0xFF);
    out.push_back(0xD9);
    return out;
}

TEST(FastPaths, WholeFrameScansEndAsTheEncoderEndsThem)
{
    std::mt19937 rng(42);
    ScanStyle style;
    // Find a coding whose data ends with seven 1 bits in its last byte: with
    // 1-padding that byte becomes 0xFF, with the camera's 0-padding 0xFE.
    std::string endsInSevenOnes;
    for (int attempt = 0; attempt < 100000 && endsInSevenOnes.empty(); ++attempt) {
        RandomScanWriter writer(rng, style);
        ScanBits bits;
        writer.tile(bits);
        writer.tile(bits);
        const std::string& text = bits.text();
        if (text.size() % 8 == 7 && text.compare(text.size() - 7, 7, "1111111") == 0)
            endsInSevenOnes = text;
    }
    ASSERT_FALSE(endsInSevenOnes.empty());

    struct Case {
        const char* what;
        char padBit;
        Bytes afterLastBlock;
    };
    const Case cases[] = {
        {"padded with 0 bits", '0', {}},
        {"padded with 1 bits", '1', {}},
        {"bytes after the last block", '1', {0x00, 0x5A, 0xFF, 0x00, 0x13}},
        {"0 padding and bytes after it", '0', {0xA5}},
    };
    for (const Case& c : cases) {
        FastAndReference both;
        FrameInput input;
        input.tilesX = 2;
        input.width = 32;
        input.scan = packScan(endsInSevenOnes, c.padBit, c.afterLastBlock);
        both.sweepBoth(input, c.what);
        ASSERT_EQ(1u, both.reference.log.frames.size()) << c.what;
        // The reference encoder pads the last byte to 0xFF and stuffs it.
        const Bytes& jpeg = both.reference.log.frames.back();
        ASSERT_GE(jpeg.size(), 4u);
        EXPECT_EQ(0xFF, jpeg[jpeg.size() - 4]) << c.what;
        EXPECT_EQ(0x00, jpeg[jpeg.size() - 3]) << c.what;
        // A second frame with every tile again, and one from the cache.
        both.sweepBoth(input, std::string(c.what) + ", again");
        FrameInput none = input;
        none.hasBitmap = true;
        none.bitmap = {0x00};
        none.scan = {0xFF, 0xD9};
        both.sweepBoth(none, std::string(c.what) + ", from the cache");
    }
}

// An AC run that overruns the block by exactly one position, through each
// way a code can be taken: a short code from the lookup table inside the
// scan, a code longer than the table's lookahead, a ZRL, and codes within
// the last bytes of the data, which go through the bit-serial reader. Both
// paths must report "too many AC coeffs!" and leave the same store: a run
// check off by one in the fast path would instead store the value.
TEST(FastPaths, RunsOverrunningTheBlockByOneFailAlike)
{
    struct Case {
        const char* what;
        int filled;  // positions 1..filled hold values before the overrunning code
        int run;
        int value;   // 0: a ZRL
    };
    const Case cases[] = {
        {"short code", 62, 1, 1},
        {"long code", 62, 1, 600},
        {"run of 15", 48, 15, -3},
        {"zero run", 48, 15, 0},
    };
    std::mt19937 rng(61);
    ScanStyle style;
    for (const Case& c : cases) {
        for (bool nearTheEnd : {false, true}) {
            const std::string what = std::string(c.what) + (nearTheEnd ? " near the end of the data" : " inside the scan");
            FastAndReference both;
            // Old values in every coefficient, so that a value stored past
            // the block's end shows.
            both.sweepBoth(randomFrame(rng, 3, 1, 1.0, style), what + ", first frame");
            ScanBits bits;
            const C component = nearTheEnd ? C::Chroma : C::Luma;
            if (nearTheEnd)  // the last block of the last tile
                bits.emptyTile(0, 0, 0, 0, 0).emptyTile(0, 0, 0, 0, 0).emptyBlock(C::Luma).emptyBlock(C::Luma)
                    .emptyBlock(C::Luma).emptyBlock(C::Luma).emptyBlock(C::Chroma);
            bits.dc(component, 3);
            for (int k = 1; k <= c.filled; ++k)
                bits.ac(component, 0, k % 2 == 0 ? 2 : -1);
            if (c.value == 0)
                bits.zrl(component);
            else
                bits.ac(component, c.run, c.value);
            bits.emptyBlock(component).emptyTile().emptyTile();
            FrameInput failing = scanFrame(3, 1, bits.finish());
            both.sweepBoth(failing, what);
            EXPECT_EQ(1, both.reference.backEnd.errors) << what;
            FrameInput none = scanFrame(3, 1, Bytes{0xFF, 0xD9});
            none.hasBitmap = true;
            none.bitmap = {0x00};
            both.sweepBoth(none, what + ", the store after it");
        }
    }
}

// The fast paths are taken where they should be, seen in the assembler's
// counts (not in timings): a frame carrying every tile in camera order is
// the camera's scan as it stands; a delta frame is assembled from the tile
// codes, and only tiles after a changed one get new boundary DC codes.
TEST(FastPaths, EachFrameTakesTheScanPathItShould)
{
    std::mt19937 rng(71);
    ScanStyle style;
    style.zrlChance = 0;  // every block canonical: the camera's bits are the encoder's
    FastAndReference both;
    const zorvcScanAssembler::Counts& counts = both.fast.converter->scanAssembler.counts();
    const int tilesX = 4, tilesY = 3;

    both.sweepBoth(randomFrame(rng, tilesX, tilesY, 1.0, style), "every tile, no bitmap");
    EXPECT_EQ(1, counts.wholeScans);
    FrameInput all = randomFrame(rng, tilesX, tilesY, 1.0, style);
    all.hasBitmap = true;
    all.bitmap = {0xFF, 0xF0};
    both.sweepBoth(all, "every tile, bitmap all ones");
    EXPECT_EQ(2, counts.wholeScans);
    EXPECT_EQ(0, counts.assembled);

    // Tiles 8-11, the last row: no tile after them to recode.
    auto carrying = [&](int tiles, Bytes bitmap) {
        ScanBits bits;
        RandomScanWriter writer(rng, style);
        for (int t = 0; t < tiles; ++t)
            writer.tile(bits);
        FrameInput input = scanFrame(tilesX, tilesY, bits.finish());
        input.hasBitmap = true;
        input.bitmap = std::move(bitmap);
        return input;
    };
    const FrameInput lastRow = carrying(4, {0x00, 0xF0});
    both.sweepBoth(lastRow, "the last row");
    EXPECT_EQ(2, counts.wholeScans);
    EXPECT_EQ(1, counts.assembled);
    EXPECT_EQ(0, counts.boundariesRecoded) << "carried tiles are coded against the DC values of the tile before";
    EXPECT_GT(counts.bitsKept, 0) << "the tiles before the last row stay where they stood";

    // Tile 5 alone with new DC values: only tile 6 needs new boundary codes.
    FrameInput one = scanFrame(tilesX, tilesY, ScanBits().emptyTile(700, 0, 0, 0, 600, -600).finish());
    one.hasBitmap = true;
    one.bitmap = {0x04, 0x00};
    both.sweepBoth(one, "tile 5");
    EXPECT_EQ(2, counts.assembled);
    EXPECT_EQ(1, counts.boundariesRecoded);

    // Nothing carried, nothing changed: the last scan as it stands, twice;
    // after a write by hand it is assembled again.
    FrameInput nothing = scanFrame(tilesX, tilesY, Bytes{0xFF, 0xD9});
    nothing.hasBitmap = true;
    nothing.bitmap = {0x00, 0x00};
    both.sweepBoth(nothing, "nothing carried");
    both.sweepBoth(nothing, "nothing carried again");
    EXPECT_EQ(2, counts.unchanged);
    EXPECT_EQ(2, counts.assembled);
    both.fast.converter->coeff(7, 2, 9) = 5;
    both.reference.converter->coeff(7, 2, 9) = 5;
    both.sweepBoth(nothing, "nothing carried after a write by hand");
    EXPECT_EQ(2, counts.unchanged);
    EXPECT_EQ(3, counts.assembled);

    // Every tile but the last: not the camera's whole scan, but every
    // carried tile comes from the camera's bits, those noted while the scan
    // still looked whole too; as also when a tile in the middle is left out.
    const long fromStore = counts.tilesFromStore;
    both.sweepBoth(carrying(11, {0xFF, 0xE0}), "every tile but the last");
    EXPECT_EQ(2, counts.wholeScans);
    EXPECT_EQ(4, counts.assembled);
    EXPECT_EQ(0, counts.declined);
    EXPECT_EQ(fromStore, counts.tilesFromStore);
    both.sweepBoth(carrying(11, {0xF7, 0xF0}), "every tile but tile 4");
    EXPECT_EQ(2, counts.wholeScans);
    EXPECT_EQ(5, counts.assembled);
    EXPECT_EQ(fromStore, counts.tilesFromStore);

    // The shared state points at this converter's buffer when a second
    // converter codes a frame: that frame goes to the second converter's own
    // buffer, so this one's last scan stays and its next unchanged frame
    // still passes on whole.
    {
        ReceiverLog otherLog;
        RecordingDecoderBackEnd otherBackEnd;
        ::testing::internal::CaptureStderr();
        PathProbe other(new RecordingJPEGReceiver(&otherLog), pathsOf(true));
        other.setBackEnd(&otherBackEnd);
        both.fast.converter->initHuffmanEncoderBufferState();
        FrameInput small = randomFrame(rng, tilesX, tilesY, 1.0, style);
        Frame frame = small.frame();
        other.performScanSweep(&frame);
        ::testing::internal::GetCapturedStderr();
        ASSERT_EQ(1u, otherLog.frames.size());
    }
    both.sweepBoth(nothing, "nothing carried after another converter's plain encoder");
    EXPECT_EQ(3, counts.unchanged);

    const zorvcScanAssembler::Counts& reference = both.reference.converter->scanAssembler.counts();
    EXPECT_EQ(0, reference.wholeScans + reference.assembled) << "the reference paths never assemble";
}

// ---------------------------------------------------------------------------
// Fatal errors

TEST(FastPathsDeath, InvalidCodewordAfterEveryNumberOfTiles)
{
    std::mt19937 rng(17);
    ScanStyle style;
    for (int good = 0; good < 4; ++good) {
        RandomScanWriter writer(rng, style);
        ScanBits bits;
        for (int t = 0; t < good; ++t)
            writer.tile(bits);
        // A luminance DC code, then sixteen 1 bits: no AC codeword.
        bits.dc(C::Luma, 1).bits("1111111111111111 1");
        const ChildOutcome outcome = expectSameEnding({scanFrame(4, 1, bits.finish())});
        EXPECT_TRUE(exitedWith(outcome, 154));
        EXPECT_EQ(" !!! invalid codeword !!!\n", outcome.out);
    }
}

TEST(FastPathsDeath, MarkerInsideTheScanData)
{
    std::mt19937 rng(23);
    ScanStyle style;
    RandomScanWriter writer(rng, style);
    ScanBits bits;
    for (int t = 0; t < 3; ++t)
        writer.tile(bits);
    const Bytes segment = bits.segment();
    // An FF D0 at every byte position: the reader must stop right when it
    // finishes that FF, whichever path it is on.
    for (size_t at = 0; at + 1 < segment.size(); at += 3) {
        Bytes scan(segment.begin(), segment.begin() + static_cast<long>(at));
        scan.push_back(0xFF);
        scan.push_back(0xD0);
        scan.insert(scan.end(), segment.begin() + static_cast<long>(at), segment.end());
        scan.push_back(0xFF);
        scan.push_back(0xD9);
        const ChildOutcome outcome = expectSameEnding({scanFrame(3, 1, scan)});
        EXPECT_TRUE(exitedWith(outcome, 154)) << "at " << at;
    }
}

// The same near where the first short stretch of the reader's copy ends,
// from which the last stretch then reaches only as far as that marker; and
// there in a copy of the whole scan, which ends at the marker.
TEST(FastPathsDeath, MarkerNearTheEndOfAStretch)
{
    std::mt19937 rng(24);
    ScanStyle style;
    const FrameInput whole = randomFrame(rng, 20, 12, 1.0, style);
    const Bytes segment(whole.scan.begin(), whole.scan.end() - 2);
    const size_t end = endOfFirstStretch(segment);
    ASSERT_LT(end + 40, segment.size());
    for (size_t at = end - 230; at < end + 40; at += 9) {
        const std::size_t limit = stretchLimits[(at / 9) % 2];
        Bytes scan(segment.begin(), segment.begin() + static_cast<long>(at));
        if (!scan.empty() && scan.back() == 0xFF)
            continue;  // FF FF D0: the first 0xFF is the one left unstuffed
        scan.push_back(0xFF);
        scan.push_back(0xD0);
        scan.insert(scan.end(), segment.begin() + static_cast<long>(at), segment.end());
        scan.push_back(0xFF);
        scan.push_back(0xD9);
        FrameInput input = whole;
        input.scan = scan;
        const ChildOutcome outcome = expectSameEnding({input}, limit);
        EXPECT_TRUE(exitedWith(outcome, 154)) << "at " << at << ", " << stretchesOf(limit);
    }
}

TEST(FastPathsDeath, ScanRunningIntoTheEOIMarkerOrEndingInFF)
{
    std::mt19937 rng(29);
    ScanStyle style;
    RandomScanWriter writer(rng, style);
    ScanBits bits;
    for (int t = 0; t < 3; ++t)
        writer.tile(bits);
    // Four tiles announced, three coded: the reader goes on into the
    // padding and the EOI marker.
    {
        const ChildOutcome outcome = expectSameEnding({scanFrame(4, 1, bits.finish())});
        EXPECT_TRUE(exitedWith(outcome, 154));
    }
    // The same without EOI, but ending in a lone 0xFF.
    {
        Bytes scan = bits.segment();
        scan.push_back(0xFF);
        const ChildOutcome outcome = expectSameEnding({scanFrame(4, 1, scan)});
        EXPECT_TRUE(exitedWith(outcome, 154));
        EXPECT_NE(std::string::npos, outcome.err.find("zorvc: not more scan bytes!\n")) << outcome.err;
    }
}

// A DC difference out of range between two tiles, and one inside a tile:
// both paths stop after rows 1-16 of that frame, the frames before it sent.
TEST(FastPathsDeath, DCDifferenceOutOfRangeStopsAtTheSameFrame)
{
    auto dcOnly = [](std::vector<int> differences) {
        ScanBits bits;
        for (size_t n = 0; n < differences.size(); n += 6) {
            bits.emptyBlock(C::Luma, differences[n]).emptyBlock(C::Luma, differences[n + 1]);
            bits.emptyBlock(C::Luma, differences[n + 2]).emptyBlock(C::Luma, differences[n + 3]);
            bits.emptyBlock(C::Chroma, differences[n + 4]).emptyBlock(C::Chroma, differences[n + 5]);
        }
        return bits.finish();
    };
    // Frame 1 fine; frame 2 sets tile 1's luminance to 1500 after a tile of
    // -1000 before it is carried (its input difference is fine, the
    // output's 2500 is not); frame 3 is a tile with an internal jump of 2047.
    FrameInput first = scanFrame(2, 1, dcOnly({-1000, 0, 0, 0, 0, 0, 1000, 0, 0, 0, 0, 0}));
    FrameInput second = scanFrame(2, 1, dcOnly({1500, 0, 0, 0, 0, 0}));
    second.hasBitmap = true;
    second.bitmap = {0x40};
    FrameInput third = scanFrame(2, 1, dcOnly({0, 2047, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    ChildOutcome outcome = expectSameEnding({first, second});
    EXPECT_TRUE(exitedWith(outcome, 154));
    EXPECT_NE(std::string::npos, outcome.err.find("[end][begin]")) << "frame 1 was complete";
    EXPECT_NE(std::string::npos, outcome.err.find("[row 16]zorvc: Out of Range\n")) << outcome.err;
    outcome = expectSameEnding({first, third});
    EXPECT_TRUE(exitedWith(outcome, 154));
    EXPECT_NE(std::string::npos, outcome.err.find("[row 16]zorvc: Out of Range\n")) << outcome.err;
}


// A frame of 40 x 25 tiles that carries none.
FrameInput noTilesFrame()
{
    FrameInput none = scanFrame(40, 25, Bytes{0xFF, 0xD9});
    none.hasBitmap = true;
    none.bitmap.assign(125, 0);
    return none;
}

// Its store, allocated by a first sweep, with its first `coefficients` AC
// coefficients (tile by tile, block by block, in zigzag order) set to 1023,
// and the one after them to `lastValue`.
void fillLargeStore(PathProbe& converter, Frame& frame, int coefficients, int lastValue = 0)
{
    converter.performScanSweep(&frame);  // allocates the store
    for (int n = 0; n <= coefficients; ++n)
        converter.coeff(n / 378, n / 63 % 6, ConverterProbe::ZigZagMap[1 + n % 63]) =
            static_cast<std::int16_t>(n < coefficients ? 1023 : lastValue);
}

// That store encoded by the frame, in a child. The child writes the size of
// the entropy-coded segment on stdout if the frame completes.
ChildOutcome encodeLargeStore(int coefficients, bool referencePaths, int lastValue = 0)
{
    return runInChild([coefficients, referencePaths, lastValue] {
        ReceiverLog log;
        RecordingDecoderBackEnd backEnd;
        PathProbe converter(new RecordingJPEGReceiver(&log), pathsOf(referencePaths));
        converter.setBackEnd(&backEnd);
        FrameInput none = noTilesFrame();
        Frame frame = none.frame();
        fillLargeStore(converter, frame, coefficients, lastValue);
        converter.performScanSweep(&frame);
        std::printf("segment %zu\n", log.rows.size() == 18 ? log.rows[16].size() : 0);
    });
}

// What the assembler made of the frame of encodeLargeStore.
zorvcScanAssembler::Counts countsNearTheLimit(int coefficients)
{
    ReceiverLog log;
    RecordingDecoderBackEnd backEnd;
    PathProbe converter(new RecordingJPEGReceiver(&log), pathsOf(false));
    converter.setBackEnd(&backEnd);
    FrameInput none = noTilesFrame();
    Frame frame = none.frame();
    fillLargeStore(converter, frame, coefficients);
    const zorvcScanAssembler::Counts before = converter.scanAssembler.counts();
    converter.performScanSweep(&frame);
    zorvcScanAssembler::Counts counts = converter.scanAssembler.counts();
    counts.declined -= before.declined;
    return counts;
}

// Around the size at which the plain encoder's buffer check fires, the
// fast encoder finds the same limit, so both end alike: the same JPEG below
// the limit, "Huffman Buffer Overflow!" after rows 1-16 from the limit on.
TEST(FastPathsDeath, BufferLimitIsWhereThePlainEncoderHasIt)
{
    // The fewest coefficients with which the plain encoder overflows.
    int low = 0, high = 1000 * 378;
    ASSERT_FALSE(exitedWith(encodeLargeStore(high, true), 0));
    ASSERT_TRUE(exitedWith(encodeLargeStore(low, true), 0));
    while (high - low > 1) {
        const int middle = (low + high) / 2;
        (exitedWith(encodeLargeStore(middle, true), 0) ? low : high) = middle;
    }
    int completed = 0, overflowed = 0;
    size_t largest = 0;
    for (int coefficients = high - 12; coefficients <= high + 3; ++coefficients) {
        SCOPED_TRACE(coefficients);
        const ChildOutcome fast = encodeLargeStore(coefficients, false);
        const ChildOutcome reference = encodeLargeStore(coefficients, true);
        EXPECT_EQ(reference.status, fast.status);
        EXPECT_EQ(reference.out, fast.out);
        EXPECT_EQ(reference.err, fast.err);
        if (exitedWith(fast, 0)) {
            ++completed;
            // Within a few bytes of the end of the 1 MiB buffer.
            const size_t segment = std::stoul(fast.out.substr(8));
            EXPECT_GT(segment, 1048576u - 64u) << fast.out;
            largest = std::max(largest, segment);
        } else {
            ++overflowed;
            EXPECT_TRUE(exitedWith(fast, 154));
            EXPECT_NE(std::string::npos, fast.err.find("zorvc: Huffman Buffer Overflow!\n")) << fast.err;
        }
    }
    EXPECT_GT(completed, 0);
    EXPECT_GT(overflowed, 0);
    // Some of them end within a few bytes of the limit.
    EXPECT_GT(largest, 1048576u - 32u);
    const zorvcScanAssembler::Counts counts = countsNearTheLimit(high - 1);
    EXPECT_EQ(0, counts.declined) << "the fast path finds the limit itself";

    // A few bits at a time: after the last 1023, one coefficient of each
    // size category, so that the scan grows by 1 to 7 bits from case to case.
    for (int coefficients = high - 2; coefficients <= high; ++coefficients) {
        for (int category = 1; category <= 10; ++category) {
            SCOPED_TRACE(::testing::Message() << coefficients << " and one of category " << category);
            const int lastValue = 1 << (category - 1);
            const ChildOutcome fast = encodeLargeStore(coefficients, false, lastValue);
            const ChildOutcome reference = encodeLargeStore(coefficients, true, lastValue);
            EXPECT_EQ(reference.status, fast.status);
            EXPECT_EQ(reference.out, fast.out);
            EXPECT_EQ(reference.err, fast.err);
        }
    }
}

}  // namespace
