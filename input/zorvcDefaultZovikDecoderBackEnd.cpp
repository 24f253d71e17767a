// The default decoder back-end's status lines.
#include "input/zorvcDefaultZovikDecoderBackEnd.h"

#include <cstdio>

#include "common/zorvc_namespace.h"

namespace {

const char resolutionFormat[] = "zorvcDefaultZovikDecoderBackEnd : video resolution changed to %dx%d.";
const char frameOkFormat[] = "zorvcDefaultZovikDecoderBackEnd : ------ video frame #%d with %d tiles OK ------";
const char corruptFrameText[] = "@@@@@@@@ zorvcDefaultZovikDecoderBackEnd : CORRUPT FRAME";

// Widest text of a 32-bit int: "-2147483648". Each format holds two "%d",
// so its own size plus two of these always has room for the result.
const int maxIntChars = 11;

}  // namespace

zorvcDefaultZovikDecoderBackEnd::zorvcDefaultZovikDecoderBackEnd()
    : decodedFramesNum(0), tilesReceived(0), errorSeen(false)
{
}

// zorvcFramewiseZovikDecoder calls this from completeFrame, ahead of the scan sweep and only when
// the size differs from the last one reported, so a constant size prints one line.
void zorvcDefaultZovikDecoderBackEnd::videoResolutionChanged(int width, int height)
{
    char text[sizeof(resolutionFormat) + 2 * maxIntChars];
    std::snprintf(text, sizeof(text), resolutionFormat, width, height);
    zorvc::sendStatusMsg(text, this);
}

// Only sets a flag; the message waits for frameComplete, so several errors in one frame still give
// a single corrupt line.
void zorvcDefaultZovikDecoderBackEnd::errorEncountered()
{
    errorSeen = true;
}

void zorvcDefaultZovikDecoderBackEnd::frameComplete()
{
    // Counted before the branch, so a corrupt second frame makes the next good one print as #3.
    ++decodedFramesNum;
    if (errorSeen) {
        zorvc::sendStatusMsg(corruptFrameText, this);
    } else {
        char text[sizeof(frameOkFormat) + 2 * maxIntChars];
        std::snprintf(text, sizeof(text), frameOkFormat, decodedFramesNum, tilesReceived);
        zorvc::sendStatusMsg(text, this);
    }
    // Cleared only after the text above has used the count, and on both paths, so a corrupt
    // frame's tiles don't add to the next frame's.
    tilesReceived = 0;
    errorSeen = false;
}

// Ignores the tile position: every tile shares one buffer owned by this object, and its pixels are
// never read here.
void zorvcDefaultZovikDecoderBackEnd::provideVideoTilePixelTarget(int, int, unsigned int** target, int* stride)
{
    *target = tilePixels;
    *stride = 0;
}

void zorvcDefaultZovikDecoderBackEnd::videoTileReceived()
{
    ++tilesReceived;
}

int zorvcDefaultZovikDecoderBackEnd::getDecodedFramesNum()
{
    return decodedFramesNum;
}
