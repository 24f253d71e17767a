// Each frame's coding starts from this converter's own buffer.
#include "serve/zorvcServeConverter.h"

void zorvcServeConverter::performScanSweep(zorvcFramewiseZovikDecoder::UndecodedFrameDescriptor* frame)
{
    initHuffmanEncoderBufferState();
    zorvcFramewiseZovikScanToJPEGConverterSoftwareOnly::performScanSweep(frame);
}
