// kelvarn against the oracle: synthesized camera streams go through the real
// program, and its stdout and stderr must equal what the model predicts byte
// for byte; every JPEG it writes must decode to the coefficients it should hold.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>

#include "OracleSupport.h"
#include "fuzz/harness/zorvcInProcessPipeline.h"

namespace {

using namespace oracle;
using zovik::FrameLayout;
using zovik::TileChoice;

struct Built {
    zovik::StreamSynth synth{1};
    std::vector<zovik::Coefficients> pictures;  // the picture behind each frame

    void add(const zovik::Coefficients& p, const FrameLayout& layout = {})
    {
        synth.addFrame(p, layout);
        pictures.push_back(p);
    }
};

FrameLayout tiles(TileChoice choice)
{
    FrameLayout l;
    l.tiles = choice;
    return l;
}

FrameLayout withoutTables(TileChoice choice = TileChoice::Changed)
{
    FrameLayout l = tiles(choice);
    l.tables = false;
    l.sof = false;
    return l;
}

struct Scenario {
    const char* name;
    std::function<void(Built&)> build;
};

std::ostream& operator<<(std::ostream& os, const Scenario& s) { return os << s.name; }

// Full first frame, then only the tiles the moving object touches.
void deltasAfterFullFrame(Built& b)
{
    zovik::SceneConfig s = scene(160, 112);
    s.objects = 2;
    const auto pictures = scenePictures(s, 8, 75);
    b.add(pictures[0], tiles(TileChoice::NoBitmap));
    for (std::size_t i = 1; i < pictures.size(); ++i)
        b.add(pictures[i]);
    b.synth.appendTrailer();
}

void oddSize1000x562(Built& b)
{
    const auto pictures = scenePictures(scene(1000, 562, 4), 3, 60);
    b.add(pictures[0], tiles(TileChoice::NoBitmap));
    b.add(pictures[1]);
    b.add(pictures[2], tiles(TileChoice::Random));
    b.synth.appendTrailer();
}

// Random subsets from the start: tiles never received stay zero blocks.
void oddSize100x50(Built& b)
{
    const auto pictures = scenePictures(scene(100, 50, 7), 5, 80);
    b.add(pictures[0], tiles(TileChoice::Random));
    for (std::size_t i = 1; i < pictures.size(); ++i)
        b.add(pictures[i], tiles(i % 2 ? TileChoice::Random : TileChoice::Changed));
    b.synth.appendTrailer();
}

// 100x50 and 97x49 both have 7x4 tiles (store kept), 130x50 has 9x4 (new
// store), 16x16 is a single tile.
void sizeChanges(Built& b)
{
    b.add(zovik::compressPicture(zovik::renderScene(scene(100, 50), 0), 75), tiles(TileChoice::NoBitmap));
    b.add(zovik::compressPicture(zovik::renderScene(scene(97, 49), 1), 75), tiles(TileChoice::Random));
    b.add(zovik::compressPicture(zovik::renderScene(scene(130, 50), 2), 75), tiles(TileChoice::Random));
    b.add(zovik::compressPicture(zovik::renderScene(scene(130, 50), 3), 75));
    b.add(zovik::compressPicture(zovik::renderScene(scene(16, 16), 4), 75), tiles(TileChoice::All));
    b.add(zovik::compressPicture(zovik::renderScene(scene(100, 50), 5), 75), tiles(TileChoice::Random));
    b.synth.appendTrailer();
}

// Quality changes re-quantize every tile; a partial frame after a change
// leaves old tiles that the output re-codes under the new tables.
void quantTablesChange(Built& b)
{
    const zovik::SceneConfig s = scene(96, 64, 3);
    b.add(zovik::compressPicture(zovik::renderScene(s, 0), 80), tiles(TileChoice::NoBitmap));
    b.add(zovik::compressPicture(zovik::renderScene(s, 1), 40), tiles(TileChoice::Random));
    b.add(zovik::compressPicture(zovik::renderScene(s, 2), 95));
    b.add(zovik::compressPicture(zovik::renderScene(s, 3), 95), withoutTables());
    b.synth.appendTrailer();
}

// Frames that carry only a tile map: tables and size stay as they were.
void framesWithoutTables(Built& b)
{
    const auto pictures = scenePictures(scene(128, 96, 5), 5, 70);
    b.add(pictures[0], tiles(TileChoice::NoBitmap));
    b.add(pictures[1], withoutTables());
    b.add(pictures[2], withoutTables(TileChoice::Random));
    b.add(pictures[3], withoutTables(TileChoice::None));
    b.add(pictures[4], withoutTables());
    b.synth.appendTrailer();
}

// Before any DQT and SOF0 the converter writes zero tables at 640x480.
void noTablesBeforeAnyFrame(Built& b)
{
    const auto pictures = scenePictures(scene(640, 480, 6), 2, 50);
    b.add(pictures[0], withoutTables(TileChoice::All));
    b.add(pictures[1]);
    b.synth.appendTrailer();
}

// APP13 after every frame; the last frame's APP13 completes it.
void app13Trailers(Built& b)
{
    const auto pictures = scenePictures(scene(64, 48, 8), 4, 75);
    for (std::size_t i = 0; i < pictures.size(); ++i) {
        FrameLayout l = tiles(i == 0 ? TileChoice::NoBitmap : TileChoice::Changed);
        l.app13 = true;
        b.add(pictures[i], l);
    }
}

// Nothing follows the last frame: it is never converted.
void lastFrameWithoutTrailer(Built& b)
{
    const auto pictures = scenePictures(scene(64, 48, 9), 3, 75);
    b.add(pictures[0], tiles(TileChoice::NoBitmap));
    b.add(pictures[1]);
    b.add(pictures[2]);
}

// A still picture: after the first frame every bitmap is all zero, and the
// output repeats the same JPEG.
void staticScene(Built& b)
{
    zovik::SceneConfig s = scene(80, 48, 10);
    s.objects = 0;
    const auto pictures = scenePictures(s, 3, 75);
    b.add(pictures[0], tiles(TileChoice::NoBitmap));
    b.add(pictures[1]);
    b.add(pictures[2], tiles(TileChoice::None));
    b.synth.appendTrailer();
}

// Junk bytes before markers, both comment forms, and the DHT layouts mixed.
void junkAndCommentForms(Built& b)
{
    const auto pictures = scenePictures(scene(96, 48, 11), 5, 75);
    for (std::size_t i = 0; i < pictures.size(); ++i) {
        FrameLayout l = tiles(i == 0 ? TileChoice::NoBitmap : TileChoice::Changed);
        l.junk = 5;
        l.comments = i % 2 ? zovik::CommentForm::Tagged : zovik::CommentForm::SignatureAndTagged;
        l.dht = i % 3 == 0 ? zovik::HuffmanSegments::Separate
                           : (i % 3 == 1 ? zovik::HuffmanSegments::Combined : zovik::HuffmanSegments::None);
        l.app13 = i == 2;
        b.add(pictures[i], l);
    }
    b.synth.appendTrailer();
}

// Noise, a lighting change and a scene cut: large deltas.
void cutLightingNoise(Built& b)
{
    zovik::SceneConfig s = scene(320, 240, 12);
    s.noise = 6;
    s.lightingChangeFrame = 2;
    s.sceneCutFrame = 3;
    const auto pictures = scenePictures(s, 4, 75);
    b.add(pictures[0], tiles(TileChoice::NoBitmap));
    for (std::size_t i = 1; i < pictures.size(); ++i)
        b.add(pictures[i]);
    b.synth.appendTrailer();
}

void largest1920x1088(Built& b)
{
    const auto pictures = scenePictures(scene(1920, 1088, 13), 2, 75);
    b.add(pictures[0], tiles(TileChoice::NoBitmap));
    b.add(pictures[1]);
    b.synth.appendTrailer();
}

const Scenario kScenarios[] = {
    {"DeltasAfterFullFrame", deltasAfterFullFrame},
    {"OddSize1000x562", oddSize1000x562},
    {"OddSize100x50", oddSize100x50},
    {"SizeChanges", sizeChanges},
    {"QuantTablesChange", quantTablesChange},
    {"FramesWithoutTables", framesWithoutTables},
    {"NoTablesBeforeAnyFrame", noTablesBeforeAnyFrame},
    {"App13Trailers", app13Trailers},
    {"LastFrameWithoutTrailer", lastFrameWithoutTrailer},
    {"StaticScene", staticScene},
    {"JunkAndCommentForms", junkAndCommentForms},
    {"CutLightingNoise", cutLightingNoise},
    {"Largest1920x1088", largest1920x1088},
};

class Oracle : public ::testing::TestWithParam<Scenario> {
protected:
    static const Built& built()
    {
        // One build per scenario, shared by its tests.
        static std::map<std::string, std::unique_ptr<Built>> cache;
        auto& slot = cache[GetParam().name];
        if (!slot) {
            slot = std::make_unique<Built>();
            slot->synth.keepStores(true);
            GetParam().build(*slot);
        }
        return *slot;
    }
};

TEST_P(Oracle, PlainOutputAndStatusLinesMatch)
{
    const Built& b = built();
    const auto r = runKelvarn(b.synth.stream());
    ASSERT_TRUE(r.exitedWith(0)) << r.describeStatus() << "\n" << r.err;
    EXPECT_EQ(r.err, b.synth.expectedStderr());
    EXPECT_EQ(r.out.size(), b.synth.expectedStdout().size());
    EXPECT_TRUE(r.out == str(b.synth.expectedStdout())) << "stdout differs from the expected Motion JPEG";
}

// KELVARN_SIMD holds the run copy down to each instruction set in turn; the
// output and the status lines stay those the model predicts.
TEST_P(Oracle, EveryInstructionSetCapGivesTheSameOutput)
{
    const Built& b = built();
    for (const char* cap : {"avx512", "avx2", "sse2", "portable", ""}) {
        const auto r = runKelvarn(b.synth.stream(), {}, 0, {std::string("KELVARN_SIMD=") + cap});
        ASSERT_TRUE(r.exitedWith(0)) << cap << ": " << r.describeStatus() << "\n" << r.err;
        EXPECT_EQ(r.err, b.synth.expectedStderr()) << cap;
        EXPECT_TRUE(r.out == str(b.synth.expectedStdout())) << cap << ": stdout differs from the expected Motion JPEG";
    }
}

TEST_P(Oracle, ServerPushOutputMatches)
{
    const Built& b = built();
    const auto r = runKelvarn(b.synth.stream(), {"-s"});
    ASSERT_TRUE(r.exitedWith(0)) << r.describeStatus() << "\n" << r.err;
    EXPECT_EQ(r.err, b.synth.expectedStderr());
    EXPECT_TRUE(r.out == str(b.synth.expectedStdout(zovik::OutputForm::ServerPush)))
        << "stdout differs from the expected server-push body";
}

TEST_P(Oracle, EveryOutputFrameDecodesToTheStore)
{
    const Built& b = built();
    const auto r = runKelvarn(b.synth.stream());
    ASSERT_TRUE(r.exitedWith(0)) << r.describeStatus();
    const std::vector<Bytes> jpegs = splitJpegs(r.out);
    ASSERT_EQ(jpegs.size(), b.synth.completedFrames());
    for (std::size_t i = 0; i < jpegs.size(); ++i) {
        SCOPED_TRACE("frame " + std::to_string(i + 1));
        const zovik::FrameRecord& f = b.synth.frames()[i];
        const zovik::Coefficients c = zovik::readCoefficients(jpegs[i]);
        EXPECT_EQ(c.width, f.width);
        EXPECT_EQ(c.height, f.height);
        EXPECT_TRUE(c.coeffs == f.store) << "coefficients differ from the store";
        if (f.storeMatchesPicture) {
            EXPECT_TRUE(c.coeffs == b.pictures[i].coeffs) << "coefficients differ from the camera picture";
        }
        const zovik::Picture pixels = zovik::decodePixels(jpegs[i]);
        EXPECT_EQ(pixels.width, f.width);
        EXPECT_EQ(pixels.height, f.height);
    }
}

// The stream arrives in chunks of fixed sizes through an in-process byte
// source, so every run cuts the stream at known places (a pipe would merge
// or split writes as it likes): frames, segments, length fields and
// stuffed bytes all get split somewhere.
TEST_P(Oracle, AnyChunkingGivesTheSameOutput)
{
    const Built& b = built();
    const std::string expected = str(b.synth.expectedStdout());
    const std::vector<std::vector<int>> patterns = {{1}, {7}, {333}, {2047, 2}, {5, 1, 2048}};
    for (const auto& pattern : patterns) {
        SCOPED_TRACE(::testing::PrintToString(pattern));
        zorvcInProcessPipeline::Options options;
        options.chunkSizes = pattern;
        options.captureConsole = true;
        const auto r = zorvcInProcessPipeline::run(b.synth.stream(), options);
        EXPECT_FALSE(r.fatal);
        EXPECT_EQ(r.statusText, b.synth.expectedStderr());
        EXPECT_TRUE(r.output == expected) << "output differs from the expected Motion JPEG";
    }
}

// The real program behind a real pipe fed in small writes: whatever reads
// those writes turn into, the output stays the same.
TEST_P(Oracle, SmallPipeWritesGiveTheSameOutput)
{
    const Built& b = built();
    const auto r = runKelvarn(b.synth.stream(), {}, 333);
    ASSERT_TRUE(r.exitedWith(0)) << r.describeStatus();
    EXPECT_EQ(r.err, b.synth.expectedStderr());
    EXPECT_TRUE(r.out == str(b.synth.expectedStdout()));
}

// The input side of each scenario: a camera sends exactly the carried tiles,
// then 1-bit padding, so libjpeg-turbo reads every camera scan without a
// warning, and a frame that carries every tile with its own tables and size
// decodes as a JPEG.
TEST_P(Oracle, CameraFramesDecodeWithoutAWarning)
{
    const Built& b = built();
    const Bytes& s = b.synth.stream();
    for (std::size_t i = 0; i < b.synth.frames().size(); ++i) {
        SCOPED_TRACE("frame " + std::to_string(i + 1));
        const zovik::FrameRecord& f = b.synth.frames()[i];
        const zovik::Coefficients& picture = b.pictures[i];
        if (f.carried.empty()) {
            EXPECT_EQ(f.scanBegin, f.eoi) << "a frame without tiles has an empty scan";
            continue;
        }
        std::vector<std::string> warnings;
        const zovik::Coefficients scan = zovik::readCoefficients(cameraScanAsJpeg(s, f), &warnings);
        EXPECT_EQ(warnings, std::vector<std::string>{});
        ASSERT_EQ(scan.tileCount(), static_cast<int>(f.carried.size()));
        for (std::size_t k = 0; k < f.carried.size(); ++k)
            ASSERT_TRUE(std::equal(scan.tile(static_cast<int>(k)), scan.tile(static_cast<int>(k)) + zovik::kTileCoeffs,
                                   picture.tile(f.carried[k])))
                << "carried tile " << f.carried[k];

        const auto segments = segmentsOf(s, f);
        auto has = [&](unsigned char code) {
            return std::any_of(segments.begin(), segments.end(), [&](const Segment& g) { return g.code == code; });
        };
        if (static_cast<int>(f.carried.size()) == picture.tileCount() && has(0xC0) && has(0xC4) && has(0xDB)) {
            // The frame's own segments without the junk between them (junk
            // is the camera's, and libjpeg-turbo rightly warns about it).
            Bytes frame;
            for (const Segment& g : segments)
                if (g.offset < f.scanBegin)
                    frame.insert(frame.end(), s.begin() + static_cast<std::ptrdiff_t>(g.offset),
                                 s.begin() + static_cast<std::ptrdiff_t>(g.offset + g.size));
            frame.insert(frame.end(), s.begin() + static_cast<std::ptrdiff_t>(f.scanBegin),
                         s.begin() + static_cast<std::ptrdiff_t>(f.eoi) + 2);
            warnings.clear();
            EXPECT_TRUE(zovik::readCoefficients(frame, &warnings).coeffs == picture.coeffs);
            EXPECT_EQ(warnings, std::vector<std::string>{});
        }
    }
}

// Live mode completes every frame at its EOI, so the last frame is
// converted too whether or not anything follows it; the output and status
// lines are otherwise those of a plain run, also over small pipe writes.
TEST_P(Oracle, LiveOutputHasEveryFrame)
{
    const Built& b = built();
    const std::size_t frames = b.synth.frames().size();
    const Bytes expected = b.synth.expectedStdout(frames, zovik::OutputForm::Plain);
    for (std::size_t chunk : {std::size_t(0), std::size_t(333)}) {
        const auto r = runKelvarn(b.synth.stream(), {"-l"}, chunk);
        ASSERT_TRUE(r.exitedWith(0)) << "chunk " << chunk << ": " << r.describeStatus();
        EXPECT_EQ(r.err, b.synth.expectedStderr(frames)) << "chunk " << chunk;
        EXPECT_TRUE(r.out == str(expected)) << "chunk " << chunk;
    }
}

INSTANTIATE_TEST_SUITE_P(Scenarios, Oracle, ::testing::ValuesIn(kScenarios),
                         [](const ::testing::TestParamInfo<Scenario>& info) { return std::string(info.param.name); });

TEST(OracleScenarios, StaticSceneRepeatsTheSameJpeg)
{
    Built b;
    staticScene(b);
    ASSERT_EQ(b.synth.frames()[1].carried.size(), 0u);
    ASSERT_EQ(b.synth.frames()[2].carried.size(), 0u);
    const auto r = runKelvarn(b.synth.stream());
    ASSERT_TRUE(r.exitedWith(0)) << r.describeStatus();
    const std::vector<Bytes> jpegs = splitJpegs(r.out);
    ASSERT_EQ(jpegs.size(), 3u);
    EXPECT_TRUE(jpegs[1] == jpegs[0]) << "a frame without tiles changed the JPEG";
    EXPECT_TRUE(jpegs[2] == jpegs[0]) << "a frame with an empty tile map changed the JPEG";
}

TEST(OracleScenarios, EmptyInputWritesNoFrame)
{
    const auto r = runKelvarn({}, {"-s"});
    ASSERT_TRUE(r.exitedWith(0)) << r.describeStatus();
    zovik::StreamSynth nothing;
    EXPECT_EQ(r.err, nothing.expectedStderr());
    EXPECT_TRUE(r.out == str(nothing.expectedStdout(zovik::OutputForm::ServerPush)));
}

}  // namespace

// A value KELVARN_SIMD does not know: one warning line before everything
// else on stderr, then the run as without it.
TEST(InstructionSetCap, UnknownValueWarnsOnceAndConvertsAsByDefault)
{
    Built b;
    deltasAfterFullFrame(b);
    const std::string warning =
        "kelvarn: KELVARN_SIMD is not one of avx512, avx2, sse2, portable; using the default\n";
    for (const char* value : {"AVX2", "avx", "neon", "avx2 ", "\x1b[2J"}) {
        const auto r = runKelvarn(b.synth.stream(), {}, 0, {std::string("KELVARN_SIMD=") + value});
        ASSERT_TRUE(r.exitedWith(0)) << r.describeStatus();
        EXPECT_EQ(r.err, warning + b.synth.expectedStderr()) << value;
        EXPECT_TRUE(r.out == str(b.synth.expectedStdout())) << value;
    }
}
