// The decoder back-end of a camera session: the filter's status lines, and counts.
#pragma once

#include <functional>

#include "input/zorvcDefaultZovikDecoderBackEnd.h"

// Reports every completed frame (converted or corrupt) and resolution
// change to the session, besides the status lines the filter prints.
class zorvcServeDecoderBackEnd : public zorvcDefaultZovikDecoderBackEnd {
public:
    std::function<void()> onFrameComplete;
    std::function<void(int width, int height)> onResolution;

    void videoResolutionChanged(int width, int height) override;
    void frameComplete() override;
};
