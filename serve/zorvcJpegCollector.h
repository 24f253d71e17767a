// The JPEG receiver of a camera session: collects each frame into one buffer.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "output/zorvcZovikScanToJPEGConverterBackEnd.h"
#include "serve/zorvcServeFrame.h"

// At endFrame the whole JPEG is handed on as an immutable shared buffer; a
// frame that was begun but never ended (the session failed inside it) is
// dropped with the collector.
class zorvcJpegCollector : public zorvcZovikScanToJPEGConverterBackEnd {
public:
    using Sink = std::function<void(zorvcServeFrame frame)>;
    explicit zorvcJpegCollector(Sink sink) : sink(std::move(sink)) {}

    void beginFrame() override;
    void endFrame() override;
    void receiveJPEGBytes(unsigned char* bytes, int count) override;

private:
    Sink sink;
    std::shared_ptr<std::vector<unsigned char>> current;
    size_t lastSize = 0;  // the previous frame's size, reserved for the next
};
