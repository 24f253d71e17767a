// The scan decoder interface: its back-end, borrowed.
#include "scan/zorvcFramewiseZovikScanDecoder.h"

zorvcFramewiseZovikScanDecoder::zorvcFramewiseZovikScanDecoder()
    : backEnd(nullptr)
{
}

zorvcFramewiseZovikScanDecoder::~zorvcFramewiseZovikScanDecoder()
{
}

void zorvcFramewiseZovikScanDecoder::setBackEnd(zorvcZovikDecoderBackEnd* newBackEnd)
{
    backEnd = newBackEnd;
}
