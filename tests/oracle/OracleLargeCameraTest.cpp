// kelvarn on a 3840x2160 camera at quality 90: without -M its frames end the
// program at the buffers' limits exactly as they always have; with -M the
// same streams convert as the model says, and libjpeg-turbo reads every
// output frame back to the store.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "OracleSupport.h"

namespace {

using namespace oracle;
using zovik::FrameLayout;
using zovik::TileChoice;

const char prefetchOverflow[] = "zorvc: !!! Zovik decoder failure (prefetch buffer overflow) !!!\n";
const char encoderOverflow[] = "zorvc: Huffman Buffer Overflow!\n";
// SOI up to and including SOS: what has left before the entropy-coded data.
const std::size_t headerBytes = 623;

std::vector<zovik::Coefficients> camera4k(int frames)
{
    zovik::SceneConfig s = scene(3840, 2160, 21);
    s.noise = 4;
    s.noiseShare = 0.5;
    s.objects = 3;
    return scenePictures(s, frames, 90);
}

// A full first frame of 1.5 MB (more than the 384 KiB prefetch buffer and
// the 1 MiB encoder buffer), then the tiles that change.
const zovik::StreamSynth& fullFrames()
{
    static const zovik::StreamSynth synth = [] {
        zovik::StreamSynth s{1};
        const auto pictures = camera4k(3);
        FrameLayout full;
        full.tiles = TileChoice::NoBitmap;
        s.addFrame(pictures[0], full);
        s.addFrame(pictures[1]);
        s.addFrame(pictures[2]);
        s.appendTrailer();
        return s;
    }();
    return synth;
}

// A fifth of the tiles per frame, each frame about 310 KB: every one fits
// the prefetch buffer, but the picture they fill up codes to more than
// 1 MiB from the fifth frame on (0.998 MB after the fourth, 1.108 after the
// fifth: far from the limit either way).
const zovik::StreamSynth& partialFrames()
{
    static const zovik::StreamSynth synth = [] {
        zovik::StreamSynth s{1};
        s.keepStores(true);
        FrameLayout part;
        part.tiles = TileChoice::Random;
        part.randomShare = 0.2;
        for (const auto& picture : camera4k(5))
            s.addFrame(picture, part);
        s.appendTrailer();
        return s;
    }();
    return synth;
}

void expectConvertsAsTheModelSays(const zovik::StreamSynth& synth, const std::vector<std::string>& args,
                                  zovik::OutputForm form = zovik::OutputForm::Plain)
{
    const auto r = runKelvarn(synth.stream(), args);
    ASSERT_TRUE(r.exitedWith(0)) << r.describeStatus() << "\n" << r.err;
    EXPECT_EQ(r.err, synth.expectedStderr());
    EXPECT_TRUE(r.out == str(synth.expectedStdout(form))) << "stdout differs from the expected output";
}

TEST(LargeCamera, FullFrameOverflowsThePrefetchBufferWithoutM)
{
    const zovik::StreamSynth& synth = fullFrames();
    ASSERT_GT(synth.frames()[0].end - synth.frames()[0].begin, 1u << 20);
    const auto r = runKelvarn(synth.stream());
    EXPECT_TRUE(r.exitedWith(154)) << r.describeStatus();
    EXPECT_EQ(r.err, synth.expectedStderr(0, false) + prefetchOverflow);
    EXPECT_EQ("", r.out);
}

TEST(LargeCamera, FullFramesConvertWithM8)
{
    expectConvertsAsTheModelSays(fullFrames(), {"-M", "8"});
    expectConvertsAsTheModelSays(fullFrames(), {"-s", "-M8"}, zovik::OutputForm::ServerPush);
}

// -M N makes both buffers N MiB, no more: a 1.5 MB frame overflows 1 MiB
// of prefetch buffer, at the same point in the stream as any overflow, and
// converts with 2 MiB.
TEST(LargeCamera, MSetsBothBuffersToNMiB)
{
    const zovik::StreamSynth& synth = fullFrames();
    const auto r = runKelvarn(synth.stream(), {"-M", "1"});
    EXPECT_TRUE(r.exitedWith(154)) << r.describeStatus();
    EXPECT_EQ(r.err, synth.expectedStderr(0, false) + prefetchOverflow);
    EXPECT_EQ("", r.out);
    expectConvertsAsTheModelSays(synth, {"-M", "2"});
}

// The fifth frame's output does not fit 1 MiB: the four before it are
// written whole, then its headers, then the program stops.
TEST(LargeCamera, PartialFramesOverflowTheEncoderBufferWithoutM)
{
    const zovik::StreamSynth& synth = partialFrames();
    ASSERT_LT(synth.frames()[3].jpeg.size(), 1000000u);
    ASSERT_GT(synth.frames()[4].jpeg.size(), 1100000u);
    const auto r = runKelvarn(synth.stream());
    EXPECT_TRUE(r.exitedWith(154)) << r.describeStatus();
    const Bytes& fifth = synth.frames()[4].jpeg;
    EXPECT_TRUE(r.out == str(synth.expectedStdout(4, zovik::OutputForm::Plain, false)) +
                             std::string(fifth.begin(), fifth.begin() + headerBytes))
        << "stdout is not the four frames and the fifth one's headers";
    EXPECT_EQ(r.err, synth.expectedStderr(4, false) + encoderOverflow);
}

TEST(LargeCamera, PartialFramesConvertWithM8AndDecodeToTheStore)
{
    const zovik::StreamSynth& synth = partialFrames();
    expectConvertsAsTheModelSays(synth, {"-M", "8"});
    const auto r = runKelvarn(synth.stream(), {"-M", "8"});
    const std::vector<Bytes> jpegs = splitJpegs(r.out);
    ASSERT_EQ(jpegs.size(), synth.completedFrames());
    for (std::size_t i = 0; i < jpegs.size(); ++i) {
        SCOPED_TRACE("frame " + std::to_string(i + 1));
        const zovik::Coefficients c = zovik::readCoefficients(jpegs[i]);
        EXPECT_EQ(3840, c.width);
        EXPECT_EQ(2160, c.height);
        EXPECT_TRUE(c.coeffs == synth.frames()[i].store) << "coefficients differ from the store";
    }
}

}  // namespace
