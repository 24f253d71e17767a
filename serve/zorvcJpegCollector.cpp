// Collecting one JPEG per frame and handing it on whole.
#include "serve/zorvcJpegCollector.h"

// Each frame gets a fresh buffer, with an eighth more than the last size reserved (80000 gives
// 90000). Bytes arriving before any beginFrame start a frame themselves, and an endFrame without
// one does nothing.
void zorvcJpegCollector::beginFrame()
{
    current = std::make_shared<std::vector<unsigned char>>();
    current->reserve(lastSize + lastSize / 8);
}

void zorvcJpegCollector::receiveJPEGBytes(unsigned char* bytes, int count)
{
    if (!current)
        beginFrame();
    if (count > 0)
        current->insert(current->end(), bytes, bytes + count);
}

void zorvcJpegCollector::endFrame()
{
    if (!current)
        return;
    lastSize = current->size();
    zorvcServeFrame frame = std::move(current);
    current.reset();
    sink(std::move(frame));
}
