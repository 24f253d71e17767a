// The receiver of decoder events.
#pragma once

// Receiver of decoder events, called by the stream decoder and by the scan
// decoder. Per frame: possibly videoResolutionChanged, then any number of
// videoTileReceived and errorEncountered, then exactly one frameComplete.
class zorvcZovikDecoderBackEnd {
public:
    virtual ~zorvcZovikDecoderBackEnd() {}

    virtual void videoResolutionChanged(int width, int height) = 0;
    virtual void errorEncountered() = 0;
    virtual void frameComplete() = 0;
    virtual void provideVideoTilePixelTarget(int, int, unsigned int** target, int*) = 0;
    virtual void videoTileReceived() = 0;
};
