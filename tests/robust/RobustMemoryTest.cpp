// Memory: the program stays clean under memcheck on a normal run and on
// the failure paths that return (a corrupt frame), and a hostile picture
// size does not make it touch the memory it asks for.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <iterator>

#include "robust/RobustStreams.h"
#include "robust/ScanBits.h"
#include "robust/SpawnProgram.h"
#include "support/StreamBuilder.h"

namespace {

using kelvarn_robust::SpawnResult;
using kelvarn_robust::spawnProgram;
using kelvarn_robust::writeTempFile;
using kelvarn_test::Bytes;
using kelvarn_test::StreamBuilder;

// One tile, every block DC 0 and end of block: 32 bits, no 0xFF.
const Bytes plainTile = {0x28, 0xA2, 0x8A, 0x00};

// First luminance block: difference 0, then four runs of sixteen zeros;
// the fourth needs 16 positions where 15 are left, so the frame is given up
// ("too many AC coeffs!").
Bytes acRunOverflowScan()
{
    namespace c = kelvarn_robust::code;
    return kelvarn_robust::packScanBits(c::yDc0 + c::yZrl + c::yZrl + c::yZrl + c::yZrl);
}

Bytes oneTileFrame(const Bytes& scan)
{
    return StreamBuilder().frameStart().tables(3, 5).sof0(16, 16).dht().sos().scan(scan).eoi().data();
}

// A picture of 65535 x 65535 pixels: 4096 x 4096 tiles, a coefficient
// store of 12.9 GB. With a tile map that marks no tile, nothing is decoded
// and the encoder codes blank tiles until its 1 MiB buffer is full.
Bytes hugePictureWithoutTiles()
{
    return StreamBuilder().frameStart().tileMap({0x00}).tables().sof0(65535, 65535).sos().eoi().soi().data();
}

// The same size, and a scan that codes one tile of the 16.7 million.
Bytes hugePictureShortScan()
{
    return StreamBuilder().frameStart().tables().sof0(65535, 65535).sos().scan(plainTile).eoi().data();
}

#ifdef KELVARN_ROBUST_SANITIZED
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif

bool haveValgrind()
{
    return access("/usr/bin/valgrind", X_OK) == 0;
}

SpawnResult runQuietly(const std::vector<std::string>& args, const Bytes& input)
{
    const std::string path = writeTempFile(input);
    const int sink = open("/dev/null", O_WRONLY);
    SpawnResult r = spawnProgram(args, path, sink, 600);
    close(sink);
    unlink(path.c_str());
    return r;
}

// Like runQuietly, with stdout collected in a file.
SpawnResult runCapturingOutput(const std::vector<std::string>& args, const Bytes& input, std::string& output)
{
    char outPath[] = "/tmp/kelvarn-robust-out-XXXXXX";
    const int out = mkstemp(outPath);
    if (out < 0)
        throw std::runtime_error("mkstemp failed");
    const std::string path = writeTempFile(input);
    SpawnResult r = spawnProgram(args, path, out, 600);
    close(out);
    unlink(path.c_str());
    output = kelvarn_robust::readFile(outPath);
    unlink(outPath);
    return r;
}

TEST(RobustMemory, MemcheckFindsNothingOnNormalAndCorruptFrameRuns)
{
    if (sanitized || !haveValgrind())
        GTEST_SKIP() << "needs valgrind and a build without sanitizers";
    struct Case {
        const char* name;
        Bytes stream;
        const char* expectInStderr;
        const char* addressSpaceKb;  // ulimit -v for the run
    };
    const auto synth = kelvarn_robust::synthesize(kelvarn_robust::recipes()[1]);
    const Case cases[] = {
        {"synthesized stream", synth.stream(), "Frames written: 4\n", "unlimited"},
        {"corrupt frame, then a good one",
         StreamBuilder().raw(oneTileFrame(acRunOverflowScan())).raw(oneTileFrame(plainTile)).soi().data(),
         "zorvc: too many AC coeffs!\n"
         "zorvc: @@@@@@@@ zorvcDefaultZovikDecoderBackEnd : CORRUPT FRAME\n"
         "zorvc: zorvcDefaultZovikDecoderBackEnd : ------ video frame #2 with 1 tiles OK ------\n"
         "Frames written: 1\n",
         "unlimited"},
        // Address space too small for the store of a huge picture (enough
        // for valgrind itself): the frame is given up, the next one converts.
        {"store allocation fails", StreamBuilder().raw(hugePictureShortScan()).raw(oneTileFrame(plainTile)).soi().data(),
         "zorvc: JPG converter : reallocated coeff buffer failed!\n"
         "zorvc: JPG converter : CoeffBuffer == NULL!\n"
         "zorvc: @@@@@@@@ zorvcDefaultZovikDecoderBackEnd : CORRUPT FRAME\n",
         "4000000"},
        {"size change between frames",
         StreamBuilder().raw(oneTileFrame(plainTile))
             .frameStart().tables().sof0(32, 16).sos().scan(plainTile).scan(plainTile).eoi()
             .raw(oneTileFrame(plainTile)).soi().data(),
         "Frames written: 3\n", "unlimited"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const SpawnResult r = runQuietly(
            {"/bin/sh", "-c", std::string("ulimit -v ") + c.addressSpaceKb + " && exec \"$@\"", "sh",
             "/usr/bin/valgrind", "--quiet", "--error-exitcode=99", "--leak-check=full",
             "--show-leak-kinds=definite,indirect,possible", "--errors-for-leak-kinds=definite,indirect,possible",
             KELVARN_MEMCHECK_BINARY},
            c.stream);
        ASSERT_FALSE(r.hung);
        EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.err;
        EXPECT_NE(r.err.find(c.expectInStderr), std::string::npos) << r.err;
        // valgrind's own lines begin with "==pid==".
        EXPECT_TRUE(r.err.rfind("==", 0) != 0 && r.err.find("\n==") == std::string::npos) << r.err;
    }
}

// Delta frames put together from the last scan, one block of tiles or
// tiles scattered over the picture, with full frames between them: the
// scan copies are not filled in when they are sized, so memcheck must find
// no byte of them that was never written deciding anything or reaching the
// output, and the output must be the expected one.
TEST(RobustMemory, MemcheckFindsNothingWhileDeltaFramesReuseTheLastScan)
{
    if (sanitized || !haveValgrind())
        GTEST_SKIP() << "needs valgrind and a build without sanitizers";
    using T = zovik::TileChoice;
    zovik::SceneConfig scene;
    scene.seed = 3;
    zovik::StreamSynth synth(3);
    const T choices[] = {T::NoBitmap, T::Block, T::Random, T::Block, T::Changed, T::NoBitmap, T::Random, T::Block};
    for (int f = 0; f < static_cast<int>(std::size(choices)); ++f) {
        zovik::FrameLayout layout;
        layout.tiles = choices[f];
        layout.randomShare = 0.05;
        synth.addFrame(zovik::compressPicture(zovik::renderScene(scene, f), 75), layout);
    }
    synth.appendTrailer();
    std::string output;
    const SpawnResult r = runCapturingOutput(
        {"/usr/bin/valgrind", "--quiet", "--error-exitcode=99", KELVARN_MEMCHECK_BINARY}, synth.stream(), output);
    ASSERT_FALSE(r.hung);
    EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.err;
    EXPECT_TRUE(r.err.rfind("==", 0) != 0 && r.err.find("\n==") == std::string::npos) << r.err;
    const Bytes expected = synth.expectedStdout(zovik::OutputForm::Plain);
    EXPECT_TRUE(output == std::string(expected.begin(), expected.end()));
}

TEST(RobustMemory, HugePictureSizeDoesNotTouchTheStore)
{
    if (sanitized)
        GTEST_SKIP() << "sanitizer shadow memory makes resident size meaningless";
    struct Case {
        const char* name;
        Bytes stream;
        const char* fatalLine;  // on stderr, or null for the stdout codeword line
    };
    const Case cases[] = {
        {"no tile carried: encoder buffer fills", hugePictureWithoutTiles(), "zorvc: Huffman Buffer Overflow!\n"},
        {"scan far too short", StreamBuilder().raw(hugePictureShortScan()).soi().data(), nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const SpawnResult r = runQuietly({KELVARN_BINARY}, c.stream);
        ASSERT_FALSE(r.hung);
        EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 154) << r.err;
        EXPECT_NE(r.err.find("zorvc: JPG converter : reallocated coeff buffer\n"), std::string::npos) << r.err;
        if (c.fatalLine != nullptr) {
            EXPECT_NE(r.err.find(c.fatalLine), std::string::npos) << r.err;
        }
        // The store is 12.9 GB of untouched zero pages; the program itself
        // needs a few MB (1 MiB encoder buffer, 384 KiB prefetch buffer).
        // A store that got written or copied would show in gigabytes.
        EXPECT_LT(r.maxRssKb, 256 * 1024) << "peak resident set " << r.maxRssKb << " kB";
    }
}

// A store that cannot be allocated gives up that frame only: its three
// lines, no JPEG for it, and the next frame converts from a new store.
TEST(RobustMemory, StoreAllocationFailureGivesUpOneFrame)
{
    if (sanitized)
        GTEST_SKIP() << "the sanitizers need more address space than the limit leaves";
    const Bytes next = oneTileFrame(plainTile);
    std::string expected;
    runCapturingOutput({KELVARN_BINARY}, StreamBuilder().raw(next).soi().data(), expected);
    ASSERT_FALSE(expected.empty());

    std::string output;
    const SpawnResult r = runCapturingOutput({"/bin/sh", "-c", "ulimit -v 1048576 && exec \"$@\"", "sh", KELVARN_BINARY},
                                             StreamBuilder().raw(hugePictureShortScan()).raw(next).soi().data(), output);
    ASSERT_FALSE(r.hung);
    EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.err;
    EXPECT_NE(r.err.find("zorvc: JPG converter : reallocated coeff buffer failed!\n"
                         "zorvc: JPG converter : CoeffBuffer == NULL!\n"
                         "zorvc: @@@@@@@@ zorvcDefaultZovikDecoderBackEnd : CORRUPT FRAME\n"
                         "zorvc: zorvcDefaultZovikDecoderBackEnd : video resolution changed to 16x16.\n"
                         "zorvc: JPG converter : reallocated coeff buffer\n"
                         "zorvc: zorvcDefaultZovikDecoderBackEnd : ------ video frame #2 with 1 tiles OK ------\n"
                         "Frames written: 1\n"),
              std::string::npos)
        << r.err;
    // Exactly the JPEG that a run of the good frame alone writes.
    EXPECT_EQ(output, expected);
}

}  // namespace
