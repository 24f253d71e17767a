// Status lines of the default decoder back-end.

#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "input/zorvcDefaultZovikDecoderBackEnd.h"

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

TEST(DefaultZovikDecoderBackEnd, FirstFrameWithAllTiles)
{
    zorvcDefaultZovikDecoderBackEnd backEnd;
    CaptureStderr();
    backEnd.videoResolutionChanged(640, 480);
    for (int tile = 0; tile < 1200; ++tile)
        backEnd.videoTileReceived();
    backEnd.frameComplete();
    EXPECT_EQ(GetCapturedStderr(),
              "zorvc: zorvcDefaultZovikDecoderBackEnd : video resolution changed to 640x480.\n"
              "zorvc: zorvcDefaultZovikDecoderBackEnd : ------ video frame #1 with 1200 tiles OK ------\n");
    EXPECT_EQ(backEnd.getDecodedFramesNum(), 1);
}

TEST(DefaultZovikDecoderBackEnd, CorruptFrameCountsAndTheNextStartsAfresh)
{
    zorvcDefaultZovikDecoderBackEnd backEnd;
    CaptureStderr();
    backEnd.videoTileReceived();
    backEnd.errorEncountered();
    backEnd.videoTileReceived();
    backEnd.frameComplete();
    backEnd.frameComplete();
    backEnd.videoTileReceived();
    backEnd.frameComplete();
    EXPECT_EQ(GetCapturedStderr(),
              "zorvc: @@@@@@@@ zorvcDefaultZovikDecoderBackEnd : CORRUPT FRAME\n"
              "zorvc: zorvcDefaultZovikDecoderBackEnd : ------ video frame #2 with 0 tiles OK ------\n"
              "zorvc: zorvcDefaultZovikDecoderBackEnd : ------ video frame #3 with 1 tiles OK ------\n");
    EXPECT_EQ(backEnd.getDecodedFramesNum(), 3);
}

TEST(DefaultZovikDecoderBackEnd, WidestNumbersAreNotCut)
{
    zorvcDefaultZovikDecoderBackEnd backEnd;
    CaptureStderr();
    backEnd.videoResolutionChanged(INT_MIN, INT_MIN);
    EXPECT_EQ(GetCapturedStderr(), "zorvc: zorvcDefaultZovikDecoderBackEnd : video resolution changed to "
                                   "-2147483648x-2147483648.\n");
}

TEST(DefaultZovikDecoderBackEnd, PixelTargetIsOneTileOfWritableMemory)
{
    zorvcDefaultZovikDecoderBackEnd backEnd;
    unsigned int* target = nullptr;
    int stride = -1;
    backEnd.provideVideoTilePixelTarget(3, 4, &target, &stride);
    ASSERT_NE(target, nullptr);
    EXPECT_EQ(stride, 0);
    // 16 x 16 pixels at three bytes each; a sanitizer build sees overruns.
    unsigned char* bytes = reinterpret_cast<unsigned char*>(target);
    for (int i = 0; i < 16 * 16 * 3; ++i)
        bytes[i] = static_cast<unsigned char>(i);
    unsigned int* again = nullptr;
    backEnd.provideVideoTilePixelTarget(0, 0, &again, &stride);
    EXPECT_EQ(again, target);
}
