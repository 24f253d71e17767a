/*
 * Logs decoder events as letters in a string it borrows; each R logged here also adds one entry to
 * resolutions, in the same order.
 */
#include "fuzz/harness/zorvcRecordingDecoderBackEnd.h"

void zorvcRecordingDecoderBackEnd::videoResolutionChanged(int width, int height)
{
    events->push_back('R');
    resolutions.emplace_back(width, height);
}

void zorvcRecordingDecoderBackEnd::errorEncountered()
{
    events->push_back('E');
}

void zorvcRecordingDecoderBackEnd::frameComplete()
{
    events->push_back('C');
}

// Nobody in the program asks for pixels; hand out nothing usable.
void zorvcRecordingDecoderBackEnd::provideVideoTilePixelTarget(int, int, unsigned int** target, int* stride)
{
    // Either pointer may be null; that result is then skipped.
    if (target != nullptr)
        *target = nullptr;
    if (stride != nullptr)
        *stride = 0;
}

void zorvcRecordingDecoderBackEnd::videoTileReceived()
{
    events->push_back('T');
}
