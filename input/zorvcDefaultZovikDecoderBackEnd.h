// The default decoder back-end: frame and tile counts as status lines.
#pragma once

#include "input/zorvcZovikDecoderBackEnd.h"

// Counts frames and tiles and turns the decoder events into status lines.
class zorvcDefaultZovikDecoderBackEnd : public zorvcZovikDecoderBackEnd {
public:
    zorvcDefaultZovikDecoderBackEnd();

    void videoResolutionChanged(int width, int height) override;
    void errorEncountered() override;
    void frameComplete() override;
    void provideVideoTilePixelTarget(int, int, unsigned int** target, int* stride) override;
    void videoTileReceived() override;

    int getDecodedFramesNum();

protected:
    int decodedFramesNum;  // frames completed so far, corrupt ones included
    int tilesReceived;     // tiles reported for the current frame
    bool errorSeen;        // an error was reported for the current frame
    // One 16 x 16 tile at three bytes per pixel (768 bytes), handed out by
    // provideVideoTilePixelTarget; kept as unsigned int for its alignment.
    unsigned int tilePixels[16 * 16 * 3 / sizeof(unsigned int)];
};
