// The picture bound of the bounded fuzz targets: a run goes on over
// pictures up to the bound, exactly as without one, and stops as a normal
// end before the converter sees the first frame beyond it. A bound that
// fired too early would quietly take whole streams away from the fuzzers.

#include <gtest/gtest.h>

#include "fuzz/harness/zorvcInProcessPipeline.h"
#include "robust/RobustStreams.h"

namespace {

using kelvarn_robust::asString;
using kelvarn_robust::recipes;
using kelvarn_robust::synthesize;

TEST(RobustPictureBound, StopsOnlyBeyondTheBoundBeforeTheFrameIsConverted)
{
    const auto& recipe = recipes()[2];  // 100x50: 7 x 4 = 28 tiles
    ASSERT_EQ(recipe.width, 100);
    ASSERT_EQ(recipe.height, 50);
    const auto synth = synthesize(recipe);
    struct Case {
        long maxTiles;
        bool stops;
    };
    for (const Case& c : {Case{0, false}, Case{28, false}, Case{1200, false}, Case{27, true}, Case{1, true}}) {
        SCOPED_TRACE(c.maxTiles);
        zorvcInProcessPipeline::Options options;
        options.maxTiles = c.maxTiles;
        options.captureConsole = true;
        const auto result = zorvcInProcessPipeline::run(synth.stream(), options);
        EXPECT_FALSE(result.fatal);
        EXPECT_EQ(result.areaExceeded, c.stops);
        const size_t frames = c.stops ? 0 : synth.completedFrames();
        EXPECT_EQ(result.output, asString(synth.expectedStdout(frames, zovik::OutputForm::Plain)));
        EXPECT_EQ(result.statusText, synth.expectedStderr(frames));
    }
}

}  // namespace
