// Counting a session's frames on top of the default back-end's lines.
#include "serve/zorvcServeDecoderBackEnd.h"

void zorvcServeDecoderBackEnd::videoResolutionChanged(int width, int height)
{
    zorvcDefaultZovikDecoderBackEnd::videoResolutionChanged(width, height);
    if (onResolution)
        onResolution(width, height);
}

void zorvcServeDecoderBackEnd::frameComplete()
{
    zorvcDefaultZovikDecoderBackEnd::frameComplete();
    if (onFrameComplete)
        onFrameComplete();
}
