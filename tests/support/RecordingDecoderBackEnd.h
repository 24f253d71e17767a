/*
 * Turns each back-end callback into one text entry in a log the caller supplies, and keeps no
 * other state.
 */
#pragma once

// A decoder back-end that records every call with its values.

#include <string>

#include "input/zorvcZovikDecoderBackEnd.h"
#include "support/CallLog.h"

namespace kelvarn_test {

class RecordingDecoderBackEnd : public zorvcZovikDecoderBackEnd {
public:
    explicit RecordingDecoderBackEnd(CallLog& log) : log(log) {}
    ~RecordingDecoderBackEnd() override { log.add("delete back-end"); }

    void videoResolutionChanged(int width, int height) override
    {
        log.add("resolution " + std::to_string(width) + "x" + std::to_string(height));
    }
    void errorEncountered() override { log.add("error"); }
    void frameComplete() override { log.add("frameComplete"); }
    // Answers with a null target and stride 0, so callers get no pixel memory; both out pointers
    // are written unchecked and must be valid.
    void provideVideoTilePixelTarget(int a, int b, unsigned int** target, int* stride) override
    {
        log.add("pixelTarget " + std::to_string(a) + " " + std::to_string(b));
        *target = nullptr;
        *stride = 0;
    }
    void videoTileReceived() override { log.add("tile"); }

private:
    // Not owned; must outlive this object, whose destructor still adds an entry.
    CallLog& log;
};

}  // namespace kelvarn_test
