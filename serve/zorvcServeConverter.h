// The converter as the server runs it, several in one process.
#pragma once

#include "scan/zorvcFramewiseZovikScanToJPEGConverterSoftwareOnly.h"

// The converter's entropy coder keeps its output position in state shared
// by the whole class (HuffmanBufferState), aimed at the buffer of the
// converter that set it last: at construction and after each frame. With
// one converter per process that is always its own. With one per camera,
// a frame would be coded into whichever converter's buffer the state was
// left at, checked against that buffer's end, and after a session that
// failed inside a frame, aimed at freed memory. So every frame starts by
// aiming the state at this converter's own buffer, at rest. All converters
// run on one thread and each frame is coded within one performScanSweep,
// so nothing can come between that and the frame's last code word.
class zorvcServeConverter : public zorvcFramewiseZovikScanToJPEGConverterSoftwareOnly {
public:
    using zorvcFramewiseZovikScanToJPEGConverterSoftwareOnly::zorvcFramewiseZovikScanToJPEGConverterSoftwareOnly;

    void performScanSweep(zorvcFramewiseZovikDecoder::UndecodedFrameDescriptor* frame) override;
};
