// A stream cut off anywhere is a shorter stream, not a damaged one: the
// run ends normally, and every frame completed before the cut is in the
// output byte for byte, and nothing else.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "fuzz/harness/zorvcInProcessPipeline.h"
#include "robust/RobustStreams.h"
#include "support/RunProgram.h"

namespace {

using kelvarn_robust::asString;
using kelvarn_robust::Bytes;
using kelvarn_robust::completionOffset;
using kelvarn_robust::framesCompletedBy;
using kelvarn_robust::recipes;
using kelvarn_robust::synthesize;

// Every cut offset, in-process (the byte source poisons what it did not
// deliver, so a read past the cut is an ASan report in the sanitizer build).
TEST(RobustTruncation, EveryCutKeepsTheFramesCompletedBeforeIt)
{
    for (const auto& recipe : recipes()) {
        SCOPED_TRACE(recipe.name);
        const auto synth = synthesize(recipe);
        const Bytes& stream = synth.stream();
        size_t lastCount = 0;
        for (size_t cut = 0; cut <= stream.size(); ++cut) {
            zorvcInProcessPipeline::Options options;
            options.poisonUnfilled = true;
            options.captureConsole = true;
            const auto result = zorvcInProcessPipeline::run(stream.data(), cut, options);
            const size_t frames = framesCompletedBy(synth, cut);
            ASSERT_FALSE(result.fatal) << "cut at " << cut;
            ASSERT_EQ(result.output, asString(synth.expectedStdout(frames, zovik::OutputForm::Plain)))
                << "cut at " << cut << ", " << frames << " frames complete";
            ASSERT_EQ(result.statusText, synth.expectedStderr(frames)) << "cut at " << cut;
            lastCount = frames;
        }
        // The whole stream: what the synthesizer counts as converted.
        EXPECT_EQ(lastCount, synth.completedFrames());
    }
}

// The real program, server push, at cuts around every frame completion
// and at a spread of other offsets: exit status 0 and the exact output;
// a cut between a frame's SOI and the end of its EOI is said in one more
// line.
TEST(RobustTruncation, ProgramEndsNormallyOnACutStream)
{
    const auto synth = synthesize(recipes()[2]);
    const Bytes& stream = synth.stream();
    std::set<size_t> cuts;
    for (size_t k = 0; k < synth.frames().size(); ++k) {
        const size_t at = completionOffset(synth, k);
        if (at != std::string::npos) {
            cuts.insert(at - 1);
            cuts.insert(at);
        }
        cuts.insert(synth.frames()[k].scanBegin + 1);
        cuts.insert(synth.frames()[k].eoi + 1);  // between 0xFF and 0xD9
    }
    for (size_t i = 0; i <= 16; ++i)
        cuts.insert(stream.size() * i / 16);

    for (size_t cut : cuts) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        const size_t frames = framesCompletedBy(synth, cut);
        kelvarn_test::RunOptions run;
        run.input.assign(stream.begin(), stream.begin() + static_cast<long>(cut));
        const auto r = kelvarn_test::runProgram(KELVARN_BINARY, {"-s"}, run);
        EXPECT_TRUE(r.exitedWith(0)) << r.describeStatus();
        EXPECT_EQ(r.out, asString(synth.expectedStdout(frames, zovik::OutputForm::ServerPush)));
        bool insideFrame = false;
        for (const auto& frame : synth.frames())
            insideFrame = insideFrame || (cut >= frame.begin + 2 && cut < frame.eoi + 2);
        const std::string cutLine =
            insideFrame ? "kelvarn: the input ended inside a frame; that frame was not converted\n" : "";
        EXPECT_EQ(r.err, synth.expectedStderr(frames) + cutLine);
    }
}

}  // namespace
