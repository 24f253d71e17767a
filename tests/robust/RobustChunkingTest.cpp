// The whole pipeline, in-process, over synthesized streams: however the
// byte source cuts the stream into chunks, the output is the same, and it is
// what the synthesizer says the converter must write.

#include <gtest/gtest.h>

#include "fuzz/harness/zorvcInProcessPipeline.h"
#include "robust/RobustStreams.h"

namespace {

using kelvarn_robust::asString;
using kelvarn_robust::recipes;
using kelvarn_robust::synthesize;

const char* const push = "ZORAVEK_Fast_Serverpush";

TEST(RobustChunking, AnyChunkingGivesTheExpectedOutput)
{
    // Single sizes around the interesting edges (1, 2, a length field, a
    // chunk that ends inside 0xFF 0x00), odd mixes, and whole requests.
    const std::vector<std::vector<int>> patterns = {
        {1}, {2}, {3}, {5}, {7}, {64}, {255}, {2047}, {1, 2048}, {3, 1, 1, 500}, {13, 2, 17}, {}};
    for (const auto& recipe : recipes()) {
        SCOPED_TRACE(recipe.name);
        const auto synth = synthesize(recipe);
        const std::string plain = asString(synth.expectedStdout(zovik::OutputForm::Plain));
        const std::string serverPush = asString(synth.expectedStdout(zovik::OutputForm::ServerPush));
        for (const auto& pattern : patterns) {
            SCOPED_TRACE(::testing::PrintToString(pattern));
            zorvcInProcessPipeline::Options options;
            options.chunkSizes = pattern;
            options.poisonUnfilled = true;
            options.captureConsole = true;
            auto result = zorvcInProcessPipeline::run(synth.stream(), options);
            EXPECT_FALSE(result.fatal);
            EXPECT_EQ(result.output, plain);
            EXPECT_EQ(result.statusText, synth.expectedStderr());

            options.boundary = push;
            result = zorvcInProcessPipeline::run(synth.stream(), options);
            EXPECT_FALSE(result.fatal);
            EXPECT_EQ(result.output, serverPush);
        }
    }
}

// decode() is asked for less than a chunk would give: the room check and
// the fill arithmetic must hold for any request size, not only 2048.
TEST(RobustChunking, SmallDecodeRequestsGiveTheSameOutput)
{
    const auto synth = synthesize(recipes()[1]);
    const std::string plain = asString(synth.expectedStdout(zovik::OutputForm::Plain));
    for (int request : {1, 2, 9, 100}) {
        SCOPED_TRACE(request);
        zorvcInProcessPipeline::Options options;
        options.decodeSize = request;
        options.poisonUnfilled = true;
        const auto result = zorvcInProcessPipeline::run(synth.stream(), options);
        EXPECT_FALSE(result.fatal);
        EXPECT_EQ(result.output, plain);
    }
}

}  // namespace
