#pragma once

#include <string>
#include <vector>

#include "input/zorvcZovikDecoderBackEnd.h"

// A decoder back-end that prints nothing and keeps the events as a string
// of letters, so a harness can check their order cheaply:
//   R  videoResolutionChanged (sizes kept in resolutions)
//   T  videoTileReceived
//   E  errorEncountered
//   C  frameComplete
// Others (a recording scan decoder) may append their own letters to the
// same log.
class zorvcRecordingDecoderBackEnd : public zorvcZovikDecoderBackEnd {
public:
    explicit zorvcRecordingDecoderBackEnd(std::string* log) : events(log) {}

    void videoResolutionChanged(int width, int height) override;
    void errorEncountered() override;
    void frameComplete() override;
    void provideVideoTilePixelTarget(int, int, unsigned int** target, int* stride) override;
    void videoTileReceived() override;

    std::vector<std::pair<int, int>> resolutions;

private:
    std::string* events;  // not owned
};
